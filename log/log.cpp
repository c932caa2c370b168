#include "log/log.h"

#include "settings/settings.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

char LOG_FILENAME[32];

// 0: not decided yet, 1: off, 2: on. Written only by the first checks, so a plain atomic is
// enough for concurrent first use; it is also safe to read from a signal handler.
std::atomic<int> g_logstate{0};

std::mutex g_logmt;

constexpr size_t kMessageSize = 2048;

void LogPath(char* out, size_t size) { std::snprintf(out, size, "%s/%s", LogDirectory(), LOG_FILENAME); }

// The log sits at a fixed name in a world-writable directory, where anyone can plant a symlink,
// a hard link or a file of their own. Only a regular file of our own with a single link is used.
LogFileState PlainFileState(int fd, uid_t owner) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return LogFileState::not_plain;
    if (st.st_uid != owner) return LogFileState::other_owner;
    return st.st_nlink == 1 ? LogFileState::usable : LogFileState::linked;
}

bool IsOwnPlainFile(int fd) { return PlainFileState(fd, ::geteuid()) == LogFileState::usable; }

// No allocation: the first check may come from a line written in a signal handler.
bool LogFileUsable() {
    char path[512];
    LogPath(path, sizeof path);
    return ExamineLogFile(path, ::geteuid()) == LogFileState::usable;
}

// Formats and appends one line under the log lock; without wait, a taken lock drops the line.
__attribute__((format(printf, 3, 0))) int LogLine(bool wait, long error, const char* fmt, va_list ap) {
    std::unique_lock lock(g_logmt, std::defer_lock);
    if (wait)
        lock.lock();
    else if (!lock.try_lock())
        return 0;
    char message[kMessageSize];
    std::vsnprintf(message, sizeof message, fmt, ap);
    return WriteLogToFile(message, error);
}

} // namespace

std::string LogFilePath() {
    char path[512];
    LogPath(path, sizeof path);
    return path;
}

LogFileState ExamineLogFile(const char* path, uid_t owner) {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return LogFileState::absent;
        return errno == ELOOP ? LogFileState::not_plain : LogFileState::unreadable;
    }
    const LogFileState state = PlainFileState(fd, owner);
    ::close(fd);
    return state;
}

void WriteLog_init(const char* name) {
    // A repeated init while other threads log must not rewrite the name under them: the name only
    // changes when it is different.
    char fresh[sizeof LOG_FILENAME];
    std::snprintf(fresh, sizeof fresh, "libsane-%s.log", name);
    if (std::strcmp(fresh, LOG_FILENAME) != 0) std::memcpy(LOG_FILENAME, fresh, sizeof fresh);
}

void WriteLog_uninit() {}

bool IsLogMode() {
    int state = g_logstate.load(std::memory_order_acquire);
    if (state == 0) {
        state = LogFileUsable() ? 2 : 1;
        int expected = 0;
        if (!g_logstate.compare_exchange_strong(expected, state, std::memory_order_acq_rel)) state = expected;
    }
    return state == 2;
}

int WriteLog(const char* fmt, ...) {
    if (!IsLogMode()) return 0;
    va_list ap;
    va_start(ap, fmt);
    int r = LogLine(true, 0, fmt, ap);
    va_end(ap);
    return r;
}

int WriteErrorLog(const char* fmt, ...) {
    if (!IsLogMode()) return 0;
    va_list ap;
    va_start(ap, fmt);
    int r = LogLine(true, 1, fmt, ap);
    va_end(ap);
    return r;
}

int WriteLogNoWait(const char* fmt, ...) {
    if (!IsLogMode()) return 0;
    va_list ap;
    va_start(ap, fmt);
    int r = LogLine(false, 0, fmt, ap);
    va_end(ap);
    return r;
}

int WriteLogToFile(const char* text, long error) {
    char path[512];
    LogPath(path, sizeof path);
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return 0;
    if (IsOwnPlainFile(fd)) {
        auto tid = static_cast<unsigned>(pthread_self());
        time_t now = std::time(nullptr);
        char stamp[64] = "";
        ctime_r(&now, stamp);
        size_t n = std::strlen(stamp);
        if (n > 0) stamp[n - 1] = '\0';
        char line[kMessageSize + 128];
        int len = std::snprintf(line, sizeof line, error ? "[ERROR]%s [0x%x]%s\r\n" : "%s [0x%x]%s\r\n",
                                stamp, tid, text);
        if (len > 0) {
            size_t total =
                static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line - 1;
            // One write in append mode, so lines of several processes never interleave.
            ssize_t w = ::write(fd, line, total);
            (void)w;
        }
    }
    ::close(fd);
    return 0;
}

bool FileExists(const char* path) {
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}
