// The library's exported SANE entry points under the backend name mq4410.
#pragma once

#include <sane/sane.h>

// Gives the entry points unmangled names and default visibility, so a loader can find them with
// dlsym. Calls run from init through open, which yields the handle the per-scan calls take, to
// close and exit.
#define MQ4410_EXPORT __attribute__((visibility("default")))

extern "C" {

MQ4410_EXPORT extern int sanei_debug_mq4410;

// The authorize callback is ignored; version_code may be null.
MQ4410_EXPORT SANE_Status sane_mq4410_init(SANE_Int* version_code, SANE_Auth_Callback authorize);
MQ4410_EXPORT void sane_mq4410_exit(void);
MQ4410_EXPORT SANE_Status sane_mq4410_get_devices(const SANE_Device*** device_list, SANE_Bool local_only);
MQ4410_EXPORT SANE_Status sane_mq4410_open(SANE_String_Const devicename, SANE_Handle* handle);
// Blocks for a bounded time while calls in other threads leave the handle.
MQ4410_EXPORT void sane_mq4410_close(SANE_Handle handle);
MQ4410_EXPORT const SANE_Option_Descriptor* sane_mq4410_get_option_descriptor(SANE_Handle handle,
                                                                              SANE_Int option);
MQ4410_EXPORT SANE_Status sane_mq4410_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                                     void* value, SANE_Int* info);
MQ4410_EXPORT SANE_Status sane_mq4410_get_parameters(SANE_Handle handle, SANE_Parameters* params);
MQ4410_EXPORT SANE_Status sane_mq4410_start(SANE_Handle handle);
// On a closed handle this returns SANE_STATUS_CANCELLED with a length of 0, where the other
// status-returning handle calls give SANE_STATUS_INVAL.
MQ4410_EXPORT SANE_Status sane_mq4410_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max_length,
                                           SANE_Int* length);
// Restores errno, since it may run in a signal handler.
MQ4410_EXPORT void sane_mq4410_cancel(SANE_Handle handle);
MQ4410_EXPORT SANE_Status sane_mq4410_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking);
MQ4410_EXPORT SANE_Status sane_mq4410_get_select_fd(SANE_Handle handle, SANE_Int* fd);
// Codes 0 to 11 have texts; -1 turns into a huge unsigned value and gives "Unknown error".
MQ4410_EXPORT SANE_String_Const sane_strstatus(SANE_Status status);

} // extern "C"
