// Cancel from a signal handler, as scanimage does on Ctrl-C: the read it interrupts ends with
// SANE_STATUS_CANCELLED, the handle scans again, the backend program never sees the front-end's
// Ctrl-C, and with logging on the handler never waits for the log lock that the interrupted
// thread may hold.
#include "tests/scan/scan_fixture.h"
#include "tests/support/log_lines.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <memory>
#include <random>
#include <thread>

namespace scan_test {
namespace {

using peer::ImageStream;

// What the signal handler works on. The handler runs on the thread that the signal is sent to.
testing_support::Library* g_lib = nullptr;
SANE_Handle g_handle = nullptr;
std::atomic<bool> g_armed{false};
std::atomic<int> g_cancels{0};
std::atomic<int> g_limit{1};

void OnSignal(int) {
    const int saved = errno;
    if (g_armed.load() && g_cancels.load() < g_limit.load()) {
        g_lib->cancel(g_handle);
        ++g_cancels;
    }
    errno = saved;
}

void InstallHandlerFor(int sig, bool restart) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = restart ? SA_RESTART : 0;
    ASSERT_EQ(::sigaction(sig, &sa, nullptr), 0);
}
void InstallHandler(bool restart) { InstallHandlerFor(SIGUSR1, restart); }

// A helper thread that is stopped and joined however the case ends, a failed assertion included.
class Helper {
  public:
    template <typename F> explicit Helper(F&& f) : m_thread([this, f] { f(m_stop); }) {}
    ~Helper() { join(); }
    void join() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

  private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Signals the calling thread once it is blocked in a read on fd (-1: any descriptor), and again
// until the handler has run, since a signal may arrive just before the read blocks. seen_blocked
// tells whether the thread was ever seen blocked.
std::unique_ptr<Helper> SignalWhenBlocked(int fd, std::atomic<bool>& seen_blocked) {
    const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    const pthread_t self = ::pthread_self();
    return std::make_unique<Helper>([tid, self, fd, &seen_blocked](const std::atomic<bool>& stop) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        seen_blocked = testing_support::AwaitWaiting(tid, fd, &stop);
        while (!stop && g_cancels.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            ::pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

class SignalCase : public ScanCase {
  protected:
    void SetUp() override {
        g_armed = false;
        g_cancels = 0;
        g_limit = 1;
    }
    void TearDown() override {
        g_armed = false;
        ::signal(SIGUSR1, SIG_DFL);
    }
    // Opens the handle on the script and points the signal handler at it.
    void OpenForSignals(const peer::Script& s, bool log, bool restart) {
        Open(s, log);
        g_lib = &m_lib;
        g_handle = m_h;
        InstallHandler(restart);
    }
};

// Parameters: SA_RESTART on the handler, logging on.
class SignalCancel : public SignalCase, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

// Who sends the signal that cancels a page.
enum class Sender {
    // Ctrl-C in a terminal: SIGINT to the front-end's whole process group, handled on this thread
    // before kill returns, between two reads. The backend program is in a group of its own and
    // never sees it, whether it would ignore SIGINT or die of it.
    process_group,
    // SIGUSR1 to this thread from another, once the read is seen blocked on the channel.
    blocked_read,
};

struct PageSignalCase {
    const char* name;
    Sender sender;
    // What the program does with a SIGINT, were it to get one.
    peer::OnSignal program_on_sigint;
    bool restart; // SA_RESTART on the handler
    bool log;
    friend void PrintTo(const PageSignalCase& c, std::ostream* os) { *os << c.name; }
};

class PageSignal : public SignalCase, public ::testing::WithParamInterface<PageSignalCase> {
  protected:
    void TearDown() override {
        SignalCase::TearDown();
        ::signal(SIGINT, SIG_DFL);
    }
};

// A signal during a page: the read it lands in or before ends with SANE_STATUS_CANCELLED, the
// channel is gone, and the handle scans again. The peer holds its channel open after part of a
// record, so the second read blocks in the library.
TEST_P(PageSignal, CancelsThePageAndTheHandleScansAgain) {
    const PageSignalCase& row = GetParam();
    const bool group = row.sender == Sender::process_group;
    // The case's own process group, so that Ctrl-C reaches this process (and whatever the library
    // leaves in its group) and nothing else of the test run.
    if (group && ::getpgrp() != ::getpid()) {
        ASSERT_EQ(::setpgid(0, 0), 0);
    }
    const std::string first = Pattern(100, 1);
    peer::Script s;
    s.on_signal(SIGINT, row.program_on_sigint);
    s.handshake().start(ImageStream().record(first).end(), SANE_STATUS_GOOD, peer::ChannelEnd{4 + 10, true});
    Cancel(s);
    s.start(ImageStream().record("again").end());
    OpenForSignals(s, row.log, row.restart);
    if (group) InstallHandlerFor(SIGINT, row.restart);
    testing_support::Watchdog watchdog(30);

    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    SANE_Int fd = -1;
    ASSERT_EQ(m_lib.get_select_fd(m_h, &fd), SANE_STATUS_GOOD);
    EXPECT_EQ(Read(10).bytes, first.substr(0, 10));

    g_armed = true;
    ReadResult r;
    if (group) {
        ASSERT_EQ(::kill(0, SIGINT), 0);
        EXPECT_EQ(g_cancels.load(), 1) << "the handler did not run before kill returned";
        r = Read(10);
    } else {
        std::atomic<bool> seen_blocked{false};
        auto sender = SignalWhenBlocked(fd, seen_blocked);
        r = Read(10);
        sender->join();
        EXPECT_TRUE(seen_blocked) << "the read never blocked on the channel";
    }
    g_armed = false;

    EXPECT_EQ(g_cancels.load(), 1);
    EXPECT_EQ(r.status, SANE_STATUS_CANCELLED);
    EXPECT_EQ(r.len, 0);
    EXPECT_EQ(m_lib.get_select_fd(m_h, &fd), SANE_STATUS_INVAL);
    EXPECT_EQ(Read(10).status, SANE_STATUS_CANCELLED);

    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    r = ReadToEnd(10);
    EXPECT_EQ(r.bytes, "again");
    EXPECT_EQ(r.status, SANE_STATUS_EOF);
    EXPECT_EQ(CloseAndRequests(), StartRequest() + CancelRequest() + StartRequest() + CloseAndExit());
    const peer::Record rec = peer::Peer(1);
    EXPECT_FALSE(rec.got_signal(SIGINT)) << "the program saw the front-end's signal";
    EXPECT_NE(rec.pgid, ::getpgrp());
    if (row.log) {
        // The handler's own entry-point line, written without waiting for the log lock.
        const auto lines = log_lines::Messages(testing_support::ReadLog());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "sane_mq4410_cancel end"), lines.end());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scan, PageSignal,
    ::testing::Values(
        PageSignalCase{"CtrlCProgramIgnoresSigint", Sender::process_group, peer::OnSignal::record, false,
                       false},
        PageSignalCase{"CtrlCProgramDiesOfSigint", Sender::process_group, peer::OnSignal::die, false, false},
        PageSignalCase{"CtrlCLogged", Sender::process_group, peer::OnSignal::die, true, true},
        PageSignalCase{"BlockedReadNoRestartQuiet", Sender::blocked_read, peer::OnSignal::record, false,
                       false},
        PageSignalCase{"BlockedReadNoRestartLogged", Sender::blocked_read, peer::OnSignal::record, false,
                       true},
        PageSignalCase{"BlockedReadRestartQuiet", Sender::blocked_read, peer::OnSignal::record, true, false},
        PageSignalCase{"BlockedReadRestartLogged", Sender::blocked_read, peer::OnSignal::record, true, true}),
    [](const auto& p) { return std::string(p.param.name); });

// Ctrl-C while start waits for the program (the sheet feeds): the cancel is held until the START
// reply is complete, then sent, so neither reply is read out of step; start gives
// SANE_STATUS_CANCELLED with no channel, and the handle scans again.
TEST_P(SignalCancel, CancelDuringStartIsHeldUntilItsReply) {
    const auto [restart, log] = GetParam();
    peer::Script s;
    // The program answers START only once the handler has run, so the signal surely comes while
    // start waits.
    s.handshake()
        .read(8)
        .wait_file("signalled")
        .channel(ImageStream().record("page").end())
        .reply({SANE_STATUS_GOOD});
    s.port().write(Bytes().word(kByteOrder).string(""));
    Cancel(s);
    s.start(ImageStream().record("again").end());
    OpenForSignals(s, log, restart);
    testing_support::Watchdog watchdog(30);

    std::atomic<bool> seen_blocked{false};
    g_armed = true;
    auto sender = SignalWhenBlocked(-1, seen_blocked);
    Helper release([](const std::atomic<bool>& stop) {
        while (!stop && g_cancels.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::ofstream("signalled") << "";
    });
    const SANE_Status started = m_lib.start(m_h);
    sender->join();
    release.join();
    g_armed = false;

    EXPECT_TRUE(seen_blocked) << "start never waited for its reply";
    EXPECT_EQ(g_cancels.load(), 1);
    EXPECT_EQ(started, SANE_STATUS_CANCELLED);
    SANE_Int fd = 4242;
    EXPECT_EQ(m_lib.get_select_fd(m_h, &fd), SANE_STATUS_INVAL);
    EXPECT_EQ(fd, 4242);
    EXPECT_EQ(Read(10).status, SANE_STATUS_CANCELLED);

    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    const ReadResult r = ReadToEnd(10);
    EXPECT_EQ(r.bytes, "again");
    EXPECT_EQ(r.status, SANE_STATUS_EOF);
    EXPECT_EQ(CloseAndRequests(), StartRequest() + CancelRequest() + StartRequest() + CloseAndExit());
}

INSTANTIATE_TEST_SUITE_P(Scan, SignalCancel, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& i) {
                             return std::string(std::get<0>(i.param) ? "Restart" : "NoRestart") +
                                    (std::get<1>(i.param) ? "Logged" : "Quiet");
                         });

// With logging on, the interrupted thread is most of the time inside a log line, holding the log
// lock. A cancel from the handler that waited for that lock would never return.
TEST_F(SignalCase, HandlerNeverWaitsForTheLogLock) {
    constexpr int kCancels = 200;
    peer::Script s;
    s.handshake();
    for (int i = 0; i < kCancels; ++i)
        Cancel(s);
    OpenForSignals(s, true, true);
    testing_support::Watchdog watchdog(60);
    g_limit = kCancels;

    const pthread_t self = ::pthread_self();
    g_armed = true;
    Helper sender([&](const std::atomic<bool>& stop) {
        while (!stop && g_cancels.load() < kCancels) {
            ::pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_cancels.load() < kCancels && std::chrono::steady_clock::now() < deadline) {
        SANE_Int fd = 4242;
        EXPECT_EQ(m_lib.get_select_fd(m_h, &fd), SANE_STATUS_INVAL);
    }
    sender.join();
    g_armed = false;

    ASSERT_EQ(g_cancels.load(), kCancels);
    std::string expected;
    for (int i = 0; i < kCancels; ++i)
        expected += CancelRequest();
    EXPECT_EQ(CloseAndRequests(), expected + CloseAndExit());
}

// Cancels at random moments of many scans, from the handler while the scan reads: around
// headers, records, the end marker and its status byte. Every read delivers the image's next
// bytes or ends with SANE_STATUS_EOF or SANE_STATUS_CANCELLED, never an I/O error, and after a
// cancel the next read is SANE_STATUS_CANCELLED.
TEST_P(SignalCancel, CancelAtRandomMomentsOfManyScans) {
    const auto [restart, log] = GetParam();
    constexpr int kScans = 100;
    std::mt19937 rng(6);
    std::vector<std::string> images;
    peer::Script s;
    s.handshake();
    for (int i = 0; i < kScans; ++i) {
        images.push_back(Pattern(8000 + rng() % 8000, static_cast<unsigned>(i)));
        ImageStream st;
        for (size_t pos = 0; pos < images.back().size();) {
            size_t n = std::min<size_t>(images.back().size() - pos, rng() % 700);
            st.record(std::string_view(images.back()).substr(pos, n));
            pos += n;
        }
        s.start(st.end()).read(8).write(CancelReply()).drop_channel();
    }
    OpenForSignals(s, log, restart);
    testing_support::Watchdog watchdog(90);

    const pthread_t self = ::pthread_self();
    std::atomic<int> scan{-1};
    // How long a whole scan takes here, so that the signals fall anywhere within one.
    std::atomic<long> scan_ns{200000};
    Helper sender([&](const std::atomic<bool>& stop) {
        std::mt19937 r(9);
        int last = -1;
        while (!stop) {
            const int now = scan.load();
            if (now == last || !g_armed) {
                std::this_thread::yield();
                continue;
            }
            last = now;
            const auto at = std::chrono::steady_clock::now() +
                            std::chrono::nanoseconds(static_cast<long>(r() % 1000) * scan_ns.load() / 500);
            while (std::chrono::steady_clock::now() < at && !stop)
                ;
            ::pthread_kill(self, SIGUSR1);
        }
    });

    int cancelled = 0, ended = 0;
    for (int i = 0; i < kScans; ++i) {
        SCOPED_TRACE("scan " + std::to_string(i));
        g_cancels = 0;
        ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
        const auto t0 = std::chrono::steady_clock::now();
        g_armed = true;
        scan = i;
        std::string got;
        ReadResult r;
        for (int calls = 0; calls < 100000; ++calls) {
            r = Read(512);
            if (r.status != SANE_STATUS_GOOD) break;
            got += r.bytes;
        }
        g_armed = false;
        if (r.status == SANE_STATUS_EOF)
            scan_ns = static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                    .count());
        else
            scan_ns = scan_ns.load() * 5 / 4;
        ASSERT_TRUE(r.status == SANE_STATUS_EOF || r.status == SANE_STATUS_CANCELLED) << r.status;
        if (r.status == SANE_STATUS_CANCELLED) {
            EXPECT_EQ(g_cancels.load(), 1) << "cancelled without a cancel";
        }
        EXPECT_EQ(r.len, 0);
        ASSERT_LE(got.size(), images[static_cast<size_t>(i)].size());
        EXPECT_TRUE(got == images[static_cast<size_t>(i)].substr(0, got.size())) << "wrong image bytes";
        if (r.status == SANE_STATUS_EOF) {
            EXPECT_EQ(got.size(), images[static_cast<size_t>(i)].size());
        }
        if (g_cancels.load() == 0) {
            m_lib.cancel(m_h); // every scan ends with one cancel, as the script has it
            ++ended;
        } else {
            ++cancelled;
        }
        EXPECT_EQ(Read(512).status, SANE_STATUS_CANCELLED);
    }
    sender.join();
    std::printf("%d scans cancelled from the handler, %d ended first\n", cancelled, ended);
    EXPECT_GT(cancelled, 0);
    EXPECT_GT(ended, 0);
    // Every cancel went out whole, between the exchanges.
    std::string expected;
    for (int i = 0; i < kScans; ++i)
        expected += StartRequest() + CancelRequest();
    EXPECT_EQ(CloseAndRequests(), expected + CloseAndExit());
}

} // namespace
} // namespace scan_test
