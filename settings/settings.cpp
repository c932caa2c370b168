#include "settings/settings.h"

#include <cstdio>
#include <cstdlib>

const char* BackendRoot() { return MQ4410_BACKEND_ROOT; }
const char* LogDirectory() { return MQ4410_LOG_DIR; }

bool TestCancelBounds(long long& wake_ms, long long& reply_ms) {
#ifdef MQ4410_TEST_SEAMS
    const char* text = std::getenv("MQ4410_TEST_CANCEL_BOUNDS_MS");
    long long wake = 0, reply = 0;
    // At most an hour each, so that the bounds in nanoseconds stay far inside their range.
    constexpr long long kMaxTestBoundMs = 3600 * 1000;
    if (text == nullptr || std::sscanf(text, "%lld,%lld", &wake, &reply) != 2 || wake <= 0 || reply <= 0 ||
        wake > kMaxTestBoundMs || reply > kMaxTestBoundMs)
        return false;
    wake_ms = wake;
    reply_ms = reply;
    return true;
#else
    (void)wake_ms;
    (void)reply_ms;
    return false;
#endif
}
