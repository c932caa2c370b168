// A GUI closing its window mid-scan, as skanlite does: close on one thread, with or without a
// cancel just before, while a worker thread is inside read or start; the worker's call ends with
// SANE_STATUS_CANCELLED, and its later cancel and read on the closed handle return at once with a
// log line. The backend program takes seconds to end. Nothing touches freed memory (the
// AddressSanitizer and ThreadSanitizer builds run these), no descriptor leaks, nothing stays
// running.
#include "proxy/control_channel.h"
#include "tests/scan/cancel_sources.h"
#include "tests/scan/scan_fixture.h"
#include "tests/support/log_lines.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <tuple>

namespace scan_test {
namespace {

enum class Inside { read, start };

class CloseWhileInside : public ScanCase, public ::testing::WithParamInterface<std::tuple<bool, Inside>> {};

TEST_P(CloseWhileInside, WorkerEndsCancelledAndItsLaterCallsFindTheHandleClosed) {
    const auto [cancel_first, inside] = GetParam();
    constexpr int kSlowEndMs = 3000;
    const int base = OpenDescriptorCount();
    peer::Script s;
    s.handshake();
    if (inside == Inside::read)
        s.start(ImageStream().record(Pattern(100, 1)).end(), SANE_STATUS_GOOD,
                peer::ChannelEnd{4 + 10, true});
    else
        s.expect(StartRequest()); // never answered
    s.slow_end(kSlowEndMs);
    Open(s, true);
    testing_support::Watchdog watchdog(60);
    const SANE_Handle h = m_h;
    if (inside == Inside::read) {
        ASSERT_EQ(m_lib.start(h), SANE_STATUS_GOOD);
        ASSERT_EQ(Read(10).len, 10);
    }
    const pid_t program = PeerNow().pid;

    std::atomic<long> tid{0};
    std::atomic<bool> closed{false};
    SANE_Status first = SANE_STATUS_GOOD, later = SANE_STATUS_GOOD;
    SANE_Int later_len = -1;
    std::thread worker([&] {
        tid = ::syscall(SYS_gettid);
        unsigned char buf[10];
        SANE_Int len = -1;
        first = inside == Inside::read ? m_lib.read(h, buf, 10, &len) : m_lib.start(h);
        while (!closed)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_lib.cancel(h);
        later = m_lib.read(h, buf, 10, &later_len);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((tid == 0 || !testing_support::WaitingOn(tid, -1)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));

    if (cancel_first) m_lib.cancel(h);
    const auto t0 = std::chrono::steady_clock::now();
    m_lib.close(h);
    const auto took = std::chrono::steady_clock::now() - t0;
    m_h = nullptr;
    closed = true;
    worker.join();

    EXPECT_EQ(first, SANE_STATUS_CANCELLED);
    EXPECT_EQ(later, SANE_STATUS_CANCELLED);
    EXPECT_EQ(later_len, 0);
    // close woke the worker at once; then it waits a second for the program before it lets it be.
    EXPECT_LT(took, kCancelWakeBound) << "close waited for a reply";
    const auto lines = log_lines::Messages(testing_support::ReadLog());
    char closed_line[96];
    for (const char* fn : {"sane_mq4410_cancel", "sane_mq4410_read"}) {
        std::snprintf(closed_line, sizeof closed_line, "%s: handle 0x%x is closed", fn,
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)));
        EXPECT_NE(std::find(lines.begin(), lines.end(), closed_line), lines.end()) << closed_line;
    }

    // The slow program is collected once it has ended, at a later call.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kSlowEndMs / 1000 + 10);
    while (!cancel_sources::Gone(program, 0) && std::chrono::steady_clock::now() < end) {
        m_lib.exit();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(cancel_sources::Gone(program, 0)) << "the backend program was never collected";
    EXPECT_EQ(OpenDescriptorCount(), base);
}

INSTANTIATE_TEST_SUITE_P(Scan, CloseWhileInside,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Inside::read, Inside::start)),
                         [](const auto& i) {
                             return std::string(std::get<0>(i.param) ? "CancelThenClose" : "CloseAlone") +
                                    (std::get<1>(i.param) == Inside::read ? "InRead" : "InStart");
                         });

// Every entry point on a handle after its close returns at once, without touching the device:
// read SANE_STATUS_CANCELLED, the others SANE_STATUS_INVAL (a descriptor: null; close and cancel:
// nothing), each with its log line.
TEST_F(ScanCase, EveryCallOnAClosedHandleReturnsAtOnceWithALogLine) {
    peer::Script s;
    s.handshake();
    Open(s, true);
    const SANE_Handle h = m_h;
    m_lib.close(h);
    m_h = nullptr;
    const std::string requests = peer::Peer(1).input;

    SANE_Word value = 4242;
    SANE_Parameters p{};
    SANE_Int fd = 4242, len = 4242;
    unsigned char buf[4];
    const struct {
        const char* fn;
        std::function<SANE_Status()> call;
        SANE_Status want;
    } calls[] = {
        {"sane_mq4410_get_option_descriptor",
         [&] { return m_lib.get_option_descriptor(h, 0) == nullptr ? SANE_STATUS_INVAL : SANE_STATUS_GOOD; },
         SANE_STATUS_INVAL},
        {"sane_mq4410_control_option",
         [&] { return m_lib.control_option(h, 0, SANE_ACTION_GET_VALUE, &value, nullptr); },
         SANE_STATUS_INVAL},
        {"sane_mq4410_get_parameters", [&] { return m_lib.get_parameters(h, &p); }, SANE_STATUS_INVAL},
        {"sane_mq4410_start", [&] { return m_lib.start(h); }, SANE_STATUS_INVAL},
        {"sane_mq4410_read", [&] { return m_lib.read(h, buf, sizeof buf, &len); }, SANE_STATUS_CANCELLED},
        {"sane_mq4410_get_select_fd", [&] { return m_lib.get_select_fd(h, &fd); }, SANE_STATUS_INVAL},
        {"sane_mq4410_cancel",
         [&] {
             m_lib.cancel(h);
             return SANE_STATUS_GOOD;
         },
         SANE_STATUS_GOOD},
        {"sane_mq4410_close",
         [&] {
             m_lib.close(h);
             return SANE_STATUS_GOOD;
         },
         SANE_STATUS_GOOD},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.fn);
        EXPECT_EQ(c.call(), c.want);
        char line[96];
        std::snprintf(line, sizeof line, "%s: handle 0x%x is closed", c.fn,
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)));
        const auto lines = log_lines::Messages(testing_support::ReadLog());
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
    EXPECT_EQ(value, 4242);
    EXPECT_EQ(fd, 4242);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(peer::Peer(1).input, requests) << "a call on the closed handle reached the program";
}

} // namespace
} // namespace scan_test
