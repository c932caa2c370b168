// A backend program that stays alive but stops answering, at each request in turn: every cancel
// source ends the blocked call within its bound (CANCELLED for start and read, IO_ERROR for the
// other exchanges, null for the fetch) and costs no processor time while it waits, the handle is
// given up with a log line naming the cause, and nothing is left running after close. Before open has
// returned there is no handle to cancel: open then waits through signals of either kind until the program
// ends.
#include "proxy/control_channel.h"
#include "tests/scan/cancel_sources.h"
#include "tests/scan/scan_fixture.h"
#include "tests/support/log_lines.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <thread>
#include <tuple>

// The monotonic clock as the library reads it. Once a thread is picked, every reading it makes
// after its first is moved on by g_jump_ns: as if it lost the processor for that long just after
// its first reading.
std::atomic<pid_t> g_jump_tid{0};
std::atomic<int64_t> g_jump_ns{0};
thread_local int t_readings = 0;

extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock, timespec* ts) {
    using ClockGettime = int (*)(clockid_t, timespec*);
    static const auto real = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
    const int r = real(clock, ts);
    if (r != 0 || clock != CLOCK_MONOTONIC || g_jump_tid.load() == 0) return r;
    if (g_jump_tid.load() != static_cast<pid_t>(::syscall(SYS_gettid)) || t_readings++ == 0) return r;
    const int64_t ns = static_cast<int64_t>(ts->tv_sec) * 1000000000 + ts->tv_nsec + g_jump_ns.load();
    ts->tv_sec = static_cast<time_t>(ns / 1000000000);
    ts->tv_nsec = static_cast<long>(ns % 1000000000);
    return r;
}

namespace scan_test {
namespace {

using cancel_sources::CCanceller;
using cancel_sources::Source;
using Clock = std::chrono::steady_clock;

enum class Stop { fetch, control_get, control_set, parameters, start, mid_stream, cancel };

const char* Name(Stop s) {
    switch (s) {
    case Stop::fetch: return "Descriptors";
    case Stop::control_get: return "ControlGet";
    case Stop::control_set: return "ControlSet";
    case Stop::parameters: return "Parameters";
    case Stop::start: return "Start";
    case Stop::mid_stream: return "MidStream";
    case Stop::cancel: return "Cancel";
    }
    return "?";
}

double ThreadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A settable integer option beside the option count.
Bytes Options() {
    return Descriptors({CountOption(), NoConstraint(Desc("level", "Level", "", SANE_TYPE_INT, SANE_UNIT_NONE,
                                                         4, SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT))});
}

// Answers normally up to the request of the row, then stops answering.
peer::Script ScriptFor(Stop stop) {
    peer::Script s;
    s.handshake();
    if (stop == Stop::control_get || stop == Stop::control_set)
        s.expect(GetOptionDescriptorsRequest()).write(Options());
    if (stop == Stop::mid_stream || stop == Stop::cancel)
        s.start(ImageStream().record(Pattern(100, 1)).end(), SANE_STATUS_GOOD,
                peer::ChannelEnd{4 + 10, true});
    s.stop_answering();
    return s;
}

// The cancel bounds a case runs on. Short ones by default: a program that stops answering then
// costs a fraction of a second instead of 5 s or 10 s, and they still lie far above a wake-up's
// latency. The cwd flavour of the library takes them from MQ4410_TEST_CANCEL_BOUNDS_MS when it is
// loaded, which the fixture does after this base is made. kOnRealBounds keeps the real ones.
constexpr std::chrono::milliseconds kShortWake{400}, kShortReply{800};
constexpr const char* kOnRealBounds = "EachCancelSourceEndsTheBlockedCallWithinItsBound/ParametersThread";

class CancelBoundsEnv {
  public:
    CancelBoundsEnv() {
        const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
        m_real = t != nullptr && std::strcmp(t->name(), kOnRealBounds) == 0;
        if (m_real)
            ::unsetenv("MQ4410_TEST_CANCEL_BOUNDS_MS");
        else
            ::setenv("MQ4410_TEST_CANCEL_BOUNDS_MS",
                     (std::to_string(kShortWake.count()) + "," + std::to_string(kShortReply.count())).c_str(),
                     1);
    }
    ~CancelBoundsEnv() { ::unsetenv("MQ4410_TEST_CANCEL_BOUNDS_MS"); }
    CancelBoundsEnv(const CancelBoundsEnv&) = delete;
    CancelBoundsEnv& operator=(const CancelBoundsEnv&) = delete;

    std::chrono::milliseconds wake() const { return m_real ? kCancelWakeBound : kShortWake; }
    std::chrono::milliseconds reply() const { return m_real ? kCancelReplyBound : kShortReply; }
    // The bound as the log line names it: whole seconds as "5 s", else "400 ms".
    static std::string Text(std::chrono::milliseconds b) {
        return b.count() % 1000 == 0 ? std::to_string(b.count() / 1000) + " s"
                                     : std::to_string(b.count()) + " ms";
    }

  private:
    bool m_real = false;
};

class SilentProgram : public CancelBoundsEnv,
                      public ScanCase,
                      public ::testing::WithParamInterface<std::tuple<Stop, Source>> {};

TEST_P(SilentProgram, EachCancelSourceEndsTheBlockedCallWithinItsBound) {
    const auto [stop, source] = GetParam();
    Open(ScriptFor(stop), true);
    testing_support::Watchdog watchdog(60);
    const pid_t program = PeerNow().pid;

    SANE_Int fd = -1;
    if (stop == Stop::control_get || stop == Stop::control_set) {
        ASSERT_NE(m_lib.get_option_descriptor(m_h, 1), nullptr);
    }
    CCanceller canceller(m_lib, m_h, source);
    if (stop == Stop::mid_stream || stop == Stop::cancel) {
        ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
        ASSERT_EQ(m_lib.get_select_fd(m_h, &fd), SANE_STATUS_GOOD);
        ASSERT_EQ(Read(10).len, 10);
        // The read waits on the channel; its cancel ends it at once and sends CANCEL, which the
        // program never answers.
        canceller.when_blocked(fd);
        EXPECT_EQ(Read(10).status, SANE_STATUS_CANCELLED);
        const auto returned = Clock::now();
        canceller.join();
        EXPECT_LT(returned - canceller.last_cancel(), std::chrono::seconds(2));
        fd = -1;
    }
    if (stop == Stop::mid_stream) {
        m_lib.close(m_h);
        m_h = nullptr;
        EXPECT_TRUE(cancel_sources::Gone(program, 5000)) << "the program outlived its handle";
        return;
    }

    // The call that waits for the reply that never comes (for the cancel row: the CANCEL reply
    // owed to the next call), until a cancel.
    canceller.when_blocked(fd);
    const double cpu_before = ThreadCpuSeconds();
    SANE_Status status = SANE_STATUS_GOOD;
    const SANE_Option_Descriptor* d = reinterpret_cast<const SANE_Option_Descriptor*>(1);
    SANE_Word value = 5;
    SANE_Parameters p{};
    switch (stop) {
    case Stop::fetch: d = m_lib.get_option_descriptor(m_h, 0); break;
    case Stop::control_get:
        status = m_lib.control_option(m_h, 0, SANE_ACTION_GET_VALUE, &value, nullptr);
        break;
    case Stop::control_set:
        status = m_lib.control_option(m_h, 1, SANE_ACTION_SET_VALUE, &value, nullptr);
        break;
    case Stop::parameters: status = m_lib.get_parameters(m_h, &p); break;
    case Stop::start:
    case Stop::cancel: status = m_lib.start(m_h); break;
    case Stop::mid_stream: break;
    }
    const auto returned = Clock::now();
    const double cpu = ThreadCpuSeconds() - cpu_before;
    canceller.join();
    ASSERT_TRUE(canceller.seen_blocked()) << "the call never waited";
    // Seconds of waiting, before the cancel and after it: a wait that sleeps costs next to nothing,
    // one that spins costs all of them.
    EXPECT_LT(cpu, 0.25) << "the waiting call used the processor";
    const auto after_cancel = returned - canceller.last_cancel();
    EXPECT_LT(after_cancel, wake() + std::chrono::seconds(3)) << "the call outlived its bound";
    EXPECT_GE(after_cancel, wake() - std::chrono::milliseconds(100)) << "the call gave up early";
    if (stop == Stop::fetch)
        EXPECT_EQ(d, nullptr);
    else if (stop == Stop::start || stop == Stop::cancel)
        EXPECT_EQ(status, SANE_STATUS_CANCELLED);
    else
        EXPECT_EQ(status, SANE_STATUS_IO_ERROR);

    // Given up: later exchanges fail at once, and the log says why.
    const auto t0 = Clock::now();
    EXPECT_EQ(m_lib.get_parameters(m_h, &p), SANE_STATUS_IO_ERROR);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
    const auto lines = log_lines::Messages(testing_support::ReadLog());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "handle given up: no reply within " + Text(wake()) + " of a cancel"),
              lines.end())
        << testing_support::ReadLog();

    m_lib.close(m_h);
    m_h = nullptr;
    EXPECT_TRUE(cancel_sources::Gone(program, 5000)) << "the program outlived its handle";
}

INSTANTIATE_TEST_SUITE_P(Scan, SilentProgram,
                         ::testing::Combine(::testing::Values(Stop::fetch, Stop::control_get,
                                                              Stop::control_set, Stop::parameters,
                                                              Stop::start, Stop::mid_stream, Stop::cancel),
                                            ::testing::ValuesIn(cancel_sources::kSources)),
                         [](const auto& i) {
                             return std::string(Name(std::get<0>(i.param))) +
                                    cancel_sources::Name(std::get<1>(i.param));
                         });

// The call that a cancel woke loses the processor between the reading that finds its bound still
// ahead and the one that works out how long to wait, long enough for the bound to pass: it must
// give up at once, not wait for good.
TEST_F(ScanCase, CancelBoundHoldsWhenTheBoundPassesJustBeforeTheWait) {
    Open(ScriptFor(Stop::parameters), true);
    testing_support::Watchdog watchdog(60);
    CCanceller canceller(m_lib, m_h, Source::thread);
    std::atomic<bool> returned{false}, rescued{false};
    // Only for a call that waits for good: a second cancel wakes it, and it then gives up.
    std::jthread rescue([&] {
        for (int i = 0; i < 300 && !returned.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (returned.load()) return;
        rescued = true;
        m_lib.cancel(m_h);
    });
    g_jump_ns = std::chrono::nanoseconds(kCancelWakeBound + std::chrono::seconds(1)).count();
    t_readings = 0;
    g_jump_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    canceller.when_blocked(-1);
    SANE_Parameters p{};
    const SANE_Status status = m_lib.get_parameters(m_h, &p);
    g_jump_tid = 0;
    returned = true;
    canceller.join();
    rescue.join();
    ASSERT_TRUE(canceller.seen_blocked()) << "the call never waited";
    EXPECT_FALSE(rescued.load()) << "the call waited past its bound until a second cancel";
    EXPECT_EQ(status, SANE_STATUS_IO_ERROR);
    const auto lines = log_lines::Messages(testing_support::ReadLog());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "handle given up: no reply within 5 s of a cancel"),
              lines.end());
    m_lib.close(m_h);
    m_h = nullptr;
}

// Whether one of our sockets (the library's end of the pair) has at least n bytes to read.
bool SocketHolds(int n) {
    bool holds = false;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            char link[64] = "";
            const ssize_t k = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link - 1);
            int avail = 0;
            if (k > 7 && std::strncmp(link, "socket:", 7) == 0 &&
                ::ioctl(std::atoi(e->d_name), FIONREAD, &avail) == 0 && avail >= n)
                holds = true;
        }
        ::closedir(d);
    }
    return holds;
}

// A bound ends a wait, not a transfer: the owed CANCEL reply that has come already is read even
// when the clock says its bound has passed by the time the call looks, and the call goes on.
TEST_F(ScanCase, OwedReplyThatHasComeIsReadPastItsBound) {
    const SANE_Parameters params = {SANE_FRAME_GRAY, SANE_TRUE, 10, 10, 10, 8};
    peer::Script s;
    s.handshake().start(ImageStream().record("page").end());
    Cancel(s);
    Parameters(s, 0, params);
    Open(s, true);
    testing_support::Watchdog watchdog(60);
    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    m_lib.cancel(m_h);
    for (int i = 0; i < 1000 && !SocketHolds(4); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(SocketHolds(4)) << "the CANCEL reply never came";

    g_jump_ns = std::chrono::nanoseconds(kCancelReplyBound + std::chrono::seconds(1)).count();
    t_readings = 0;
    g_jump_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    SANE_Parameters p{};
    const SANE_Status status = m_lib.get_parameters(m_h, &p);
    g_jump_tid = 0;
    EXPECT_EQ(status, SANE_STATUS_GOOD);
    EXPECT_EQ(p.pixels_per_line, params.pixels_per_line);
    const auto lines = log_lines::Messages(testing_support::ReadLog());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "handle given up: no reply to CANCEL within 10 s"),
              lines.end());
    EXPECT_EQ(peer::Hex(CloseAndRequests()),
              peer::Hex(StartRequest() + CancelRequest() + GetParametersRequest() + CloseAndExit()));
}

// The CANCEL replies do not all come and nothing cancels the next call: it waits for the owed
// replies within one kCancelReplyBound, however many are owed and however late one of them came,
// then gives the handle up with the cause in the log.
class UnansweredCancels : public CancelBoundsEnv,
                          public ScanCase,
                          public ::testing::WithParamInterface<int> {};

TEST_P(UnansweredCancels, GiveTheHandleUpWithinOneReplyBound) {
    const int cancels = GetParam();
    peer::Script s;
    s.handshake().start(ImageStream().record("page").end());
    // With more than one owed, the first reply comes late: a bound per reply would wait on.
    if (cancels > 1)
        s.read(8 * static_cast<size_t>(cancels))
            .sleep(static_cast<int>(reply().count() * 6 / 10))
            .reply({SANE_STATUS_GOOD});
    s.stop_answering();
    Open(s, true);
    testing_support::Watchdog watchdog(60);
    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    for (int i = 0; i < cancels; ++i)
        m_lib.cancel(m_h);
    const auto t0 = Clock::now();
    SANE_Parameters p{};
    EXPECT_EQ(m_lib.get_parameters(m_h, &p), SANE_STATUS_IO_ERROR);
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, reply() - std::chrono::milliseconds(100)) << "gave up early";
    EXPECT_LT(took, reply() + std::chrono::seconds(3)) << "waited past the bound";
    const auto lines = log_lines::Messages(testing_support::ReadLog());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "handle given up: no reply to CANCEL within " + Text(reply())),
        lines.end());
    auto sent = StartRequest();
    for (int i = 0; i < cancels; ++i)
        sent.append(CancelRequest());
    EXPECT_EQ(peer::Hex(CloseAndRequests()), peer::Hex(sent + CloseAndExit()));
}

INSTANTIATE_TEST_SUITE_P(Scan, UnansweredCancels, ::testing::Values(1, 3),
                         [](const auto& row) { return std::to_string(row.param) + "Owed"; });

// Silent at INIT or OPEN: the front-end holds no handle yet, so nothing can cancel. Signals of
// either kind interrupt the wait without ending it; open fails once the program ends (here its
// own watchdog), and leaves nothing behind.
class SilentAtOpen : public ScanCase, public ::testing::WithParamInterface<std::tuple<bool, Source>> {};

TEST_P(SilentAtOpen, OpenWaitsThroughSignalsUntilTheProgramEnds) {
    const auto [at_open, source] = GetParam();
    constexpr unsigned kLifetime = 2;
    testing_support::FakeLsusbOneScanner();
    testing_support::InstallBackend(testing_support::PeerPath());
    testing_support::EnableLog();
    peer::Script s;
    if (at_open) s.init();
    s.lifetime(kLifetime).stop_answering().save();
    ASSERT_EQ(m_lib.init(nullptr, nullptr), SANE_STATUS_GOOD);
    // Listed first, so that open runs no lsusb of its own for the signals to fall into.
    const SANE_Device** list = nullptr;
    ASSERT_EQ(m_lib.get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
    testing_support::Watchdog watchdog(60);

    // No handle: the handler's cancel has nothing to aim at, so it keeps being sent. The signals
    // begin in the wait for the reply that never comes: at OPEN, open has waited for INIT's first.
    CCanceller signals(m_lib, nullptr, source);
    const std::string init = InitRequest(testing_support::LoginName()).str();
    signals.when_blocked(-1, at_open ? init + OpenRequest(kDevice) : init);
    const auto t0 = Clock::now();
    SANE_Handle h = reinterpret_cast<SANE_Handle>(0x1234);
    EXPECT_EQ(m_lib.open(kDevice, &h), SANE_STATUS_IO_ERROR);
    EXPECT_GE(Clock::now() - t0, std::chrono::seconds(kLifetime) - std::chrono::milliseconds(300))
        << "open gave up before the program ended";
    signals.join();
    EXPECT_TRUE(signals.seen_blocked());
    EXPECT_EQ(h, reinterpret_cast<SANE_Handle>(0x1234));
    const auto lines = log_lines::Messages(testing_support::ReadLog());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), at_open ? "sopendev->open() error" : "opendev->init() error"),
        lines.end());
    EXPECT_TRUE(cancel_sources::Gone(PeerNow().pid, 5000));
}

INSTANTIATE_TEST_SUITE_P(Scan, SilentAtOpen,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Source::handler_restart, Source::handler)),
                         [](const auto& i) {
                             return std::string(std::get<0>(i.param) ? "AtOpen" : "AtInit") +
                                    cancel_sources::Name(std::get<1>(i.param));
                         });

} // namespace
} // namespace scan_test
