// The backend program's life after its handle: its own process group, the end of a program that
// will not end (SIGTERM and SIGKILL through its pidfd, never by pid), when parked programs are
// checked, and an exit that leaves none behind. The bounds are shortened through their seam where
// a case would otherwise wait 30 s.
#include "log/log.h"
#include "proxy/open_device.h"
#include "tests/support/device_probe.h"
#include "tests/proxy/proxy_support.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

using namespace proxy_support;
using peer::OnSignal;
using peer::Script;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// True once pid, a child of ours, has ended (and is not yet collected).
bool Ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

template <typename F> bool Eventually(F f, int timeout_ms = 10000) {
    const auto deadline = Clock::now() + milliseconds(timeout_ms);
    while (!f()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// A program that ignores CLOSE, EXIT and end of file: it reads on to the end and stays (for 20 s
// at most, so that a failed case does not leave it holding the test's output open for long).
Script WillNotEnd(std::optional<OnSignal> on_term = std::nullopt) {
    Script s;
    s.lifetime(20);
    if (on_term) s.on_signal(SIGTERM, *on_term);
    return s.handshake().read_eof().sleep(20000);
}

std::string Pid(int pid) { return "backend process " + std::to_string(pid); }

size_t CountWith(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& l) { return l.find(text) != l.npos; }));
}

// The library's own copy of the unit, with the log on and the bounds put back after the case.
class Lifecycle : public ::testing::Test {
  protected:
    void SetUp() override { WriteLog_init("mq4410"); }
    void TearDown() override {
        SetEndBounds(CEndBounds{});
        EXPECT_EQ(PendingBackendCount(), 0u);
        EXPECT_TRUE(NoChildren());
    }
    static COpenDevice* OpenPeer() {
        DeviceLookup lookup;
        lookup.status = SANE_STATUS_GOOD;
        lookup.name = kName;
        lookup.model = kModel;
        COpenDevice* dev = nullptr;
        EXPECT_EQ(OpenDevice(lookup, &dev), SANE_STATUS_GOOD);
        return dev;
    }
    // What sane_mq4410_close does with the handle.
    static void Close(COpenDevice* dev) {
        dev->close();
        dev->send_exit();
        delete dev;
        ReapPendingBackends();
    }

    PeerCase m_case;
};

} // namespace

// Ctrl-C and Ctrl-Z from a terminal go to the front-end's process group; the program is not in it.
TEST_F(Lifecycle, ProgramRunsInAProcessGroupOfItsOwn) {
    Script().handshake().save();
    COpenDevice* dev = OpenPeer();
    ASSERT_NE(dev, nullptr);
    const int pid = COpenDeviceProbe::process(*dev).pid();
    Close(dev);
    const peer::Record r = peer::Peer(1);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.pid, pid);
    EXPECT_EQ(r.pgid, pid);
    EXPECT_NE(r.pgid, ::getpgrp());
    EXPECT_TRUE(r.eof);
    EXPECT_EQ(r.stdio[2].id, peer::DescriptorId(2));
}

// Outside the terminal's foreground group, a program that writes to the standard error it keeps
// would be stopped by SIGTTOU on a terminal set to tostop, and the front-end would wait on it for
// good. A front-end in a session of its own, in the foreground of such a terminal, starts a
// program that writes a line there and ends with a status of its own.
TEST_F(Lifecycle, ALineOnATostopTerminalDoesNotStopTheProgram) {
    std::ofstream("writes-to-stderr") << "#!/bin/sh\necho a line from the program >&2\nexit 7\n";
    ASSERT_EQ(::chmod("writes-to-stderr", 0755), 0);
    testing_support::InstallBackend((std::filesystem::current_path() / "writes-to-stderr").string());

    const UniqueFD pty(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(pty.owns());
    ASSERT_EQ(::grantpt(pty.get()), 0);
    ASSERT_EQ(::unlockpt(pty.get()), 0);
    const std::string terminal = ::ptsname(pty.get());

    enum : int { kEnded = 0, kNoLaunch = 10, kStopped = 11, kOtherEnd = 12, kNoTerminal = 13 };
    const pid_t front = ::fork();
    ASSERT_GE(front, 0);
    if (front == 0) {
        // The first terminal a session leader opens becomes its controlling one, with the
        // leader's group in the foreground.
        if (::setsid() < 0) ::_exit(kNoTerminal);
        const int tty = ::open(terminal.c_str(), O_RDWR);
        termios mode{};
        if (tty < 0 || ::tcgetattr(tty, &mode) != 0) ::_exit(kNoTerminal);
        mode.c_lflag |= TOSTOP;
        if (::tcsetattr(tty, TCSANOW, &mode) != 0 || ::dup2(tty, 2) != 2) ::_exit(kNoTerminal);
        UniqueFD fd;
        CBackendProcess process;
        if (run_backend_process(kModel, kName, fd, process) != SANE_STATUS_GOOD) ::_exit(kNoLaunch);
        if (!process.reap(5000)) {
            (void)process.send_signal(SIGKILL);
            (void)process.reap(1000);
            ::_exit(kStopped);
        }
        ::_exit(process.end_code() == CLD_EXITED && process.end_status() == 7 ? kEnded : kOtherEnd);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(front, &status, 0), front);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kEnded) << "10: no launch, 11: the program was stopped, 12: it ended "
                                              "otherwise, 13: no terminal";
    std::string shown;
    char buf[256];
    for (pollfd p{pty.get(), POLLIN, 0}; ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);) {
        const ssize_t n = ::read(pty.get(), buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(shown.find("a line from the program"), std::string::npos) << shown;
}

struct EndCase {
    const char* name;
    std::optional<OnSignal> on_term; // the program's own SIGTERM handling (none: the default)
    bool front_end_blocks_term;      // SIGTERM blocked in the thread that opens
    bool front_end_ignores_term;     // SIGTERM ignored by the front-end
    bool needs_kill;
    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class LifecycleEnd : public Lifecycle, public ::testing::WithParamInterface<EndCase> {};

TEST_P(LifecycleEnd, ProgramThatWillNotEndIsSignalledThroughItsPidfdThenCollected) {
    const EndCase& c = GetParam();
    SetEndBounds({milliseconds(100), std::chrono::hours(1), std::chrono::hours(1), milliseconds(5000)});
    WillNotEnd(c.on_term).save();

    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(c.front_end_blocks_term ? SIG_BLOCK : SIG_UNBLOCK, &term, &old), 0);
    if (c.front_end_ignores_term) ::signal(SIGTERM, SIG_IGN);
    COpenDevice* dev = OpenPeer();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (c.front_end_ignores_term) ::signal(SIGTERM, SIG_DFL);
    ASSERT_NE(dev, nullptr);
    const int pid = COpenDeviceProbe::process(*dev).pid();

    const auto t0 = Clock::now();
    Close(dev);
    // One that waited for the program would wait out its 20 s life.
    EXPECT_LT(Seconds(t0), 10.0) << "close waited past its bound";
    EXPECT_EQ(PendingBackendCount(), 1u);
    EXPECT_TRUE(m_case.logged(Pid(pid) + " still running, collected later"));

    // Within the term bound: left alone.
    ReapPendingBackends();
    EXPECT_FALSE(Ended(pid));
    EXPECT_EQ(CountWith(m_case.messages(), "SIGTERM"), 0u);

    // Past it: SIGTERM.
    SetEndBounds({milliseconds(100), milliseconds(0), std::chrono::hours(1), milliseconds(5000)});
    ReapPendingBackends();
    auto m = m_case.messages();
    ASSERT_EQ(CountWith(m, "sending SIGTERM"), 1u);
    EXPECT_NE(m.back().find(" ms after EXIT, sending SIGTERM"), std::string::npos) << m.back();
    if (c.on_term) {
        EXPECT_TRUE(Eventually([] { return peer::Peer(1, 0).got_signal(SIGTERM); }));
    }

    if (c.needs_kill) {
        EXPECT_FALSE(Ended(pid));
        ReapPendingBackends();
        EXPECT_EQ(CountWith(m_case.messages(), "SIGKILL"), 0u) << "SIGKILL before its bound";
        SetEndBounds({milliseconds(100), milliseconds(0), milliseconds(0), milliseconds(5000)});
    } else {
        ASSERT_TRUE(Eventually([pid] { return Ended(pid); })) << "SIGTERM did not end it";
    }
    ReapPendingBackends();
    m = m_case.messages();
    EXPECT_EQ(CountWith(m, "SIGKILL"), c.needs_kill ? 1u : 0u);
    EXPECT_EQ(m.back(), Pid(pid) + " collected, ended by signal " + std::to_string(c.needs_kill ? 9 : 15));
    EXPECT_EQ(PendingBackendCount(), 0u);
    EXPECT_FALSE(Uncollected(pid));
}

INSTANTIATE_TEST_SUITE_P(
    Programs, LifecycleEnd,
    ::testing::Values(EndCase{"ends_on_sigterm", OnSignal::die, false, false, false},
                      EndCase{"ignores_sigterm", OnSignal::record, false, false, true},
                      EndCase{"front_end_blocks_sigterm", OnSignal::die, true, false, false},
                      EndCase{"front_end_ignores_sigterm", std::nullopt, false, true, false}),
    [](const auto& p) { return std::string(p.param.name); });

// Where no pidfd could be had, the pid may by now name another process: the program is only ever
// collected, never signalled, not even at exit.
TEST_F(Lifecycle, WithoutAPidfdNothingIsSignalled) {
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        static int s_out;
        s_out = pipefd[1];
        struct sigaction sa {};
        sa.sa_handler = [](int sig) { (void)!::write(s_out, &sig, sizeof sig); };
        // One handler at a time, so that signals are written in the order they are delivered.
        sigfillset(&sa.sa_mask);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGWINCH})
            ::sigaction(sig, &sa, nullptr);
        for (;;)
            ::pause();
    }
    ::close(pipefd[1]);
    const UniqueFD signals(pipefd[0]);
    // A failed assertion below must not leave the child paused for good.
    struct CKillOnFailure {
        pid_t pid;
        ~CKillOnFailure() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
    } guard{pid};

    SetEndBounds({milliseconds(50), milliseconds(0), milliseconds(0), milliseconds(100)});
    ReapOrPark(CBackendProcess(pid, UniqueFD(-1)));
    ASSERT_EQ(PendingBackendCount(), 1u);
    ReapPendingBackends();
    ReapPendingBackends();
    EndParkedBackends();
    // A signal is delivered when the child next runs, not when it is sent. Linux delivers pending
    // standard signals lowest number first, and the handler blocks the others: a marker of a
    // higher number than any the library might have sent is written after every one of them.
    static_assert(SIGWINCH > SIGTERM && SIGWINCH > SIGINT && SIGWINCH > SIGHUP);
    ASSERT_EQ(::kill(pid, SIGWINCH), 0);
    int sig = 0;
    ASSERT_EQ(::read(signals.get(), &sig, sizeof sig), static_cast<ssize_t>(sizeof sig));
    EXPECT_EQ(sig, SIGWINCH) << "signal " << sig << " was sent";
    EXPECT_FALSE(Ended(pid));
    EXPECT_EQ(PendingBackendCount(), 1u);
    auto m = m_case.messages();
    EXPECT_EQ(CountWith(m, "sending"), 0u);
    EXPECT_EQ(CountWith(m, Pid(pid) + " still running, not signalled without a pidfd"), 1u);
    EXPECT_EQ(m.back(), Pid(pid) + " left running at exit");

    // Once it has ended, the next check collects it.
    guard.pid = 0;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(Eventually([pid] { return Ended(pid); }));
    ReapPendingBackends();
    EXPECT_EQ(m_case.messages().back(), Pid(pid) + " collected, ended by signal 9");
}

// Through the loaded library at its real bounds: close waits its second and no more; exit sends
// SIGTERM to every parked program together, SIGKILL to the ones left after the kill bound, and
// returns with none of them running.
TEST(LifecycleExit, EndsEveryParkedProgramAtOnce) {
    PeerCase c;
    WillNotEnd(OnSignal::record).save(1);
    WillNotEnd(OnSignal::die).save(2);
    WillNotEnd(OnSignal::record).save(3);
    auto& lib = c.lib;
    SANE_Handle h[3] = {};
    int pids[3] = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(lib.open(kName, &h[i]), SANE_STATUS_GOOD);
        pids[i] = peer::Peer(i + 1, 0).pid;
        ASSERT_GT(pids[i], 0);
    }
    const double reap = std::chrono::duration<double>(kReapBound).count();
    for (SANE_Handle handle : h) {
        const auto t0 = Clock::now();
        lib.close(handle);
        const double took = Seconds(t0);
        EXPECT_GE(took, reap * 0.9);
        // Room for a loaded machine; one that waited for the program would wait out its 20 s life.
        EXPECT_LT(took, reap + 5.0) << "close waited past its bound";
    }

    const auto t0 = Clock::now();
    lib.exit();
    const double took = Seconds(t0);
    const double kill = std::chrono::duration<double>(kKillBound).count();
    const double collect = std::chrono::duration<double>(kCollectBound).count();
    EXPECT_GE(took, kill * 0.9) << "SIGKILL came before its bound";
    // Room for a loaded machine, short of three kill bounds one after the other.
    EXPECT_LT(took, kill + collect + 4.0) << "exit took longer than its worst case";
    for (int pid : pids)
        EXPECT_FALSE(Uncollected(pid)) << pid;
    EXPECT_TRUE(NoChildren());

    const auto m = c.messages();
    // The index of the first line of this process that ends so; m.size() if none.
    const auto line = [&m](int pid, const std::string& end) {
        return std::find_if(m.begin(), m.end(),
                            [&](const std::string& l) {
                                return l.rfind(Pid(pid) + " ", 0) == 0 && l.size() >= end.size() &&
                                       l.compare(l.size() - end.size(), end.size(), end) == 0;
                            }) -
               m.begin();
    };
    // All three SIGTERMs before the first SIGKILL: not one program after another.
    long first_kill = static_cast<long>(m.size());
    for (int pid : {pids[0], pids[2]}) {
        const long at = line(pid, " ms after SIGTERM, sending SIGKILL");
        EXPECT_LT(at, static_cast<long>(m.size())) << pid;
        first_kill = std::min(first_kill, at);
    }
    for (int pid : pids)
        EXPECT_LT(line(pid, " still running at exit, sending SIGTERM"), first_kill) << pid;
    EXPECT_LT(line(pids[1], " collected, ended by signal 15"), first_kill);
    EXPECT_LT(line(pids[0], " collected, ended by signal 9"), static_cast<long>(m.size()));
    EXPECT_LT(line(pids[2], " collected, ended by signal 9"), static_cast<long>(m.size()));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(peer::Peer(i + 1, 0).got_signal(SIGTERM)) << i;
}

// Parked programs are checked at open, close, get_devices and exit, and never from cancel (it may
// run in a signal handler) nor from read (its path takes no lock): a program that has ended since
// it was parked is collected by the first and left to the next check by the others.
struct CheckCase {
    const char* name;
    bool collects;
    friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
};

class LifecycleChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(LifecycleChecks, CollectOnlyWhereTheyMay) {
    const std::string entry = GetParam().name;
    PeerCase c;
    // The handle the entry point works on, then one whose program ends 1.5 s after EXIT.
    Script s;
    s.handshake();
    if (entry == "cancel") s.expect(CancelRequest()).reply({0});
    s.save(1);
    Script().handshake().read_eof().sleep(1500).save(2);
    Script().handshake().save(3);
    auto& lib = c.lib;
    SANE_Handle other = nullptr, slow = nullptr;
    ASSERT_EQ(lib.open(kName, &other), SANE_STATUS_GOOD);
    ASSERT_EQ(lib.open(kName, &slow), SANE_STATUS_GOOD);
    const int pid = peer::Peer(2, 0).pid;
    ASSERT_GT(pid, 0);
    lib.close(slow);
    ASSERT_TRUE(c.logged(Pid(pid) + " still running, collected later"));
    ASSERT_TRUE(Eventually([pid] { return Ended(pid); }));

    bool closed = false, exited = false;
    if (entry == "open") {
        SANE_Handle third = nullptr;
        ASSERT_EQ(lib.open(kName, &third), SANE_STATUS_GOOD);
        lib.close(third);
    } else if (entry == "close") {
        lib.close(other);
        closed = true;
    } else if (entry == "get_devices") {
        const SANE_Device** list = nullptr;
        ASSERT_EQ(lib.get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
    } else if (entry == "exit") {
        lib.exit();
        exited = true;
    } else if (entry == "cancel") {
        lib.cancel(other);
    } else if (entry == "read") {
        SANE_Byte buf[16];
        SANE_Int len = 0;
        (void)lib.read(other, buf, sizeof buf, &len);
    }
    EXPECT_EQ(Uncollected(pid), !GetParam().collects);

    // The next check that may collect does.
    if (!closed) lib.close(other);
    if (!exited) lib.exit();
    EXPECT_FALSE(Uncollected(pid));
    EXPECT_TRUE(NoChildren());
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, LifecycleChecks,
                         ::testing::Values(CheckCase{"open", true}, CheckCase{"close", true},
                                           CheckCase{"get_devices", true}, CheckCase{"exit", true},
                                           CheckCase{"cancel", false}, CheckCase{"read", false}),
                         [](const auto& p) { return std::string(p.param.name); });

// A real front-end in a pipeline: the program inherits scanimage's standard error, so while it
// runs the pipeline cannot end. One that ignores EXIT and SIGTERM is killed at exit, and the
// pipeline ends within close's and exit's bounds.
TEST(LifecycleExit, ScanimagePipelineEndsThoughTheProgramWillNot) {
    PeerCase c;
    const Bytes descriptors = Descriptors({NoConstraint(Desc(
        nullptr, "Number of options", nullptr, SANE_TYPE_INT, SANE_UNIT_NONE, 4, SANE_CAP_SOFT_DETECT))});
    Script s;
    // scanimage reads the option count twice.
    s.lifetime(30).on_signal(SIGTERM, OnSignal::record).handshake().expect(GetOptionDescriptorsRequest());
    s.write(descriptors);
    for (int i = 0; i < 2; ++i)
        s.expect(ControlOptionRequest(0, SANE_ACTION_GET_VALUE, SANE_TYPE_INT, 4))
            .write(ControlWordsReply({1}));
    s.read_eof().sleep(30000).save();

    std::string out;
    const auto t0 = Clock::now();
    const int rc = testing_support::Run(
        testing_support::FrontendEnv() + " scanimage -d mq4410:" + kName + " -n 2>&1 | cat", &out);
    const double took = Seconds(t0);
    EXPECT_EQ(rc, 0) << out;
    const double bound = std::chrono::duration<double>(kReapBound + kKillBound + kCollectBound).count();
    // Room for a loaded machine, well short of the program's 30 s.
    EXPECT_LT(took, bound + 8.0) << "the pipeline waited for the program";
    EXPECT_GE(took, std::chrono::duration<double>(kKillBound).count() * 0.9);
    const peer::Record r = peer::Peer(1, 0);
    ASSERT_GT(r.pid, 0);
    EXPECT_TRUE(r.got_signal(SIGTERM));
    EXPECT_FALSE(r.finished) << "the program ended by itself";
    EXPECT_EQ(::kill(r.pid, 0), -1) << "the program outlived the front-end";
}
