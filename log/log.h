// The diagnostic log: one time-stamped, thread-stamped line per call, appended to a fixed file.
// Logging is on for the whole process when that file exists at the first log call, off otherwise.
#pragma once

// The directory of the log file, a build setting (backend/settings.cpp).
const char* LogDirectory();

void WriteLog_init(const char* name);
void WriteLog_uninit();
bool IsLogMode();
int WriteLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int WriteErrorLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Like WriteLog, but drops the line instead of waiting when another thread holds the log lock:
// for paths that may run in a signal handler.
int WriteLogNoWait(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int WriteLogToFile(const char* text, long error);
// Readability test: the path can be opened for reading.
bool FileExists(const char* path);
