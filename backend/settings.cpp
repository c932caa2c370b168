// The two build settings of a library flavour. The installed library keeps the defaults.
#include "log/log.h"
#include "proxy/open_device.h"

const char* LogDirectory() { return MQ4410_LOG_DIR; }
const char* BackendRoot() { return MQ4410_BACKEND_ROOT; }
