/*
 * Returns two strings that macros fix when the library is compiled.
 */
#include "settings/settings.h"

const char* BackendRoot() { return MQ4410_BACKEND_ROOT; }
const char* LogDirectory() { return MQ4410_LOG_DIR; }
