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

// Local time's offset from UTC, in seconds. localtime_r takes glibc's time zone lock, and a line
// of WriteLogNoWait may come from a signal handler that interrupted the front-end inside
// localtime, mktime or strftime: it would wait on that lock for good. So every stamp is worked
// out from this offset, and only the lines that may wait (and init) look the offset up again.
// A no-wait line just after a change to or from summer time may be an hour off.
std::atomic<long> g_utcoffset{0};

void RefreshUtcOffset() {
    const time_t now = std::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr) g_utcoffset.store(local.tm_gmtoff, std::memory_order_relaxed);
}

// ctime's text of the local time at t ("Tue Dec 22 16:27:33 2026"), from the offset alone: days
// to a civil date by the proleptic Gregorian calendar.
void FormatStamp(time_t t, char* out, size_t size) {
    static const char kDays[][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char kMonths[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const long long local = static_cast<long long>(t) + g_utcoffset.load(std::memory_order_relaxed);
    long long days = local / 86400, secs = local % 86400;
    if (secs < 0) secs += 86400, --days;
    const long long weekday = ((days % 7) + 11) % 7; // 1970-01-01 was a Thursday
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    std::snprintf(out, size, "%.3s %.3s%3lld %.2lld:%.2lld:%.2lld %lld", kDays[weekday], kMonths[month - 1],
                  day, secs / 3600, secs / 60 % 60, secs % 60, year);
}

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

// Formats one line in its own buffer and appends it with one write. WriteLog holds g_logmt for
// the whole line; a line that may come from a signal handler takes no lock at all (the handler may
// have interrupted this very thread inside the lock), and needs none to stay whole: a single
// write to a file opened for appending is never mixed with another.
__attribute__((format(printf, 3, 0))) int LogLine(bool wait, long error, const char* fmt, va_list ap) {
    std::unique_lock lock(g_logmt, std::defer_lock);
    if (wait) {
        lock.lock();
        RefreshUtcOffset();
    }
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
    RefreshUtcOffset();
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
        char stamp[64] = "";
        FormatStamp(std::time(nullptr), stamp, sizeof stamp);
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
