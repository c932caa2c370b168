// The diagnostic log: one time-stamped, thread-stamped line per call, appended to a fixed file.
// Logging is on for the whole process when that file exists at the first log call, off otherwise.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// The low 32 bits of an address: how log lines print handles and pointers.
inline unsigned Low32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

void WriteLog_init(const char* name);
void WriteLog_uninit();
bool IsLogMode();
int WriteLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int WriteErrorLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Like WriteLog, but takes no lock: the line is formatted on the stack and appended with one
// write, whole and never dropped. For paths that may run in a signal handler.
int WriteLogNoWait(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int WriteLogToFile(const char* text, long error);
// The log file's path: the directory and the name given to WriteLog_init.
std::string LogFilePath();

// What a log file at path means for a process of the user owner: only a usable one switches
// logging on. mq4410-check reports it.
enum class LogFileState { usable, absent, unreadable, not_plain, other_owner, linked };
LogFileState ExamineLogFile(const char* path, uid_t owner);

// Readability test: the path can be opened for reading.
bool FileExists(const char* path);
