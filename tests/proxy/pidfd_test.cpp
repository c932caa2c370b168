// The pidfd of a backend program names that program and nothing else. A front-end that collects
// its own children (here: SIGCHLD ignored) may collect a program that ended at once before the
// library watches it, and its pid may then be another process's. In a private pid namespace the
// case hands that pid to a decoy on purpose, between the spawn and the pidfd, and counts every
// signal that reaches the decoy.
#include "log/log.h"
#include "proxy/launch.h"
#include "tests/proxy/proxy_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

using namespace proxy_support;
namespace fs = std::filesystem;

namespace {

// Who takes the program's pid: a child of the front-end's, another process's child, or nobody
// (the pid stays free, so the pidfd cannot be had at all).
enum class Decoy { ours, others, none };

// Where the decoys write each signal they get; and the decoy (and its parent, when the decoy is
// not the front-end's own child) of the current launch.
int g_signals[2] = {-1, -1};
pid_t g_decoy = -1, g_decoy_parent = -1;
Decoy g_decoy_kind = Decoy::ours;
std::string g_problem;

void RecordSignal(int sig) {
    const int n = sig;
    [[maybe_unused]] const ssize_t w = ::write(g_signals[1], &n, sizeof n);
}

// A process that records every signal it gets and otherwise waits to be killed.
[[noreturn]] void RunDecoy() {
    struct sigaction sa {};
    sa.sa_handler = RecordSignal;
    for (int sig = 1; sig < 32; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD) ::sigaction(sig, &sa, nullptr);
    for (;;)
        ::pause();
}

// The next process made in this pid namespace gets pid (needs CAP_SYS_ADMIN there).
bool NextPidIs(pid_t pid) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = std::to_string(pid - 1);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// After the spawn: waits until the kernel has collected the program (it exits at once, and
// SIGCHLD is ignored), then starts a decoy under its pid: a child of ours in our process group, or
// the child of another process of ours.
void HandThePidOn(int pid) {
    const uid_t euid = ::geteuid();
    if (euid != 0 && ::seteuid(0) != 0) g_problem = "cannot act as root again";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (g_decoy_kind == Decoy::none) {
        if (::kill(pid, 0) == 0) g_problem = "the program was not collected";
    } else if (g_decoy_kind == Decoy::ours) {
        if (!NextPidIs(pid)) g_problem = "ns_last_pid not writable";
        g_decoy = ::fork();
        if (g_decoy == 0) RunDecoy();
    } else {
        int ready[2];
        if (::pipe(ready) != 0) g_problem = "pipe";
        g_decoy_parent = ::fork();
        if (g_decoy_parent == 0) {
            ::signal(SIGCHLD, SIG_DFL);
            if (NextPidIs(pid)) {
                const pid_t d = ::fork();
                if (d == 0) RunDecoy();
                [[maybe_unused]] const ssize_t w = ::write(ready[1], &d, sizeof d);
            }
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        if (::read(ready[0], &g_decoy, sizeof g_decoy) != sizeof g_decoy) g_decoy = -1;
        ::close(ready[0]);
    }
    if (g_decoy_kind != Decoy::none && g_decoy != pid)
        g_problem = "the decoy got pid " + std::to_string(g_decoy) + ", not " + std::to_string(pid);
    if (euid != 0 && ::seteuid(euid) != 0) g_problem = "cannot act as the user again";
}

// The front-end, as the namespace's first process: opens many times, each program ending at once
// and its pid handed to a decoy; closes (which parks what it takes for a running program) and
// exits (which sends SIGTERM to every parked program at once). Returns what went wrong.
std::string FrontEnd(Decoy decoy, bool split_ids) {
    ::signal(SIGCHLD, SIG_IGN);
    g_decoy_kind = decoy;
    if (::pipe2(g_signals, O_CLOEXEC | O_NONBLOCK) != 0) return "pipe";
    // SIGTERM at once for what is parked, SIGKILL soon after: a wrongly signalled decoy records
    // the SIGTERM, and no wait outlasts the case.
    SetEndBounds({std::chrono::milliseconds(100), std::chrono::milliseconds(0),
                  std::chrono::milliseconds(200), std::chrono::milliseconds(100)});
    SetAfterSpawnHook(HandThePidOn);
    if (split_ids && (::setegid(65534) != 0 || ::seteuid(65534) != 0)) return "cannot act as nobody";
    std::string out;
    constexpr int kOpens = 10;
    int gone_lines = 0;
    for (int i = 0; i < kOpens && out.empty(); ++i) {
        UniqueFD fd;
        CBackendProcess process;
        if (run_backend_process(kModel, kName, fd, process) != SANE_STATUS_GOOD) return "launch failed";
        if (!g_problem.empty()) return g_problem;
        if (process.can_signal() && !split_ids)
            out = "open " + std::to_string(i) + ": a pidfd that names the decoy; ";
        fd.reset();
        (void)ReapOrPark(std::move(process));
        EndParkedBackends();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int sig = 0;
        while (::read(g_signals[0], &sig, sizeof sig) == sizeof sig)
            out += "the decoy got signal " + std::to_string(sig) + "; ";
        if (PendingBackendCount() != 0) out += "a program is still parked; ";
        if (g_decoy > 0) {
            if (::kill(g_decoy, 0) != 0) out += "the decoy was killed; ";
            ::kill(g_decoy, SIGKILL);
        }
        if (g_decoy_parent > 0) ::kill(g_decoy_parent, SIGKILL);
        g_decoy = g_decoy_parent = -1;
    }
    if (split_ids && (::seteuid(0) != 0 || ::setegid(0) != 0)) out += "ids not restored; ";
    for (const std::string& m : log_lines::Messages(testing_support::ReadLog()))
        if (m.find("was collected by the front-end before the library could watch it; taken as gone") !=
            std::string::npos)
            ++gone_lines;
    // The pidfd taken with the child names the ended program, which needs no line.
    if (!split_ids && gone_lines != kOpens) out += "gone lines: " + std::to_string(gone_lines) + "; ";
    return out;
}

TEST(Pidfd, NoSignalReachesAProcessThatTookTheProgramsPid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a pid namespace";
    const struct {
        const char* what;
        Decoy decoy;
        bool split;
    } rows[] = {
        {"posix_spawn; the decoy is another child of the front-end", Decoy::ours, false},
        {"posix_spawn; the decoy is another process's child", Decoy::others, false},
        {"posix_spawn; nobody takes the pid, so no pidfd can be had", Decoy::none, false},
        {"clone for split ids; the decoy is another child of the front-end", Decoy::ours, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        testing_support::TestDir dir;
        ASSERT_EQ(::chmod(".", 0777), 0);
        WriteLog_init("mq4410");
        testing_support::EnableLog();
        fs::create_directories("opt/mq4410");
        fs::create_symlink("/bin/true", "opt/mq4410/orvixsc_backendmq4410");
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t outer = ::fork();
        ASSERT_GE(outer, 0);
        if (outer == 0) {
            if (::unshare(CLONE_NEWPID) != 0) ::_exit(3);
            const pid_t init = ::fork();
            if (init == 0) {
                ::close(report[0]);
                const std::string problem = FrontEnd(row.decoy, row.split);
                [[maybe_unused]] const ssize_t w = ::write(report[1], problem.data(), problem.size());
                ::_exit(0);
            }
            int st = 0;
            ::waitpid(init, &st, 0);
            ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 4);
        }
        ::close(report[1]);
        std::string problem;
        char buf[512];
        for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
            problem.append(buf, static_cast<size_t>(n));
        ::close(report[0]);
        int st = 0;
        ASSERT_EQ(::waitpid(outer, &st, 0), outer);
        if (WIFEXITED(st) && WEXITSTATUS(st) == 3) GTEST_SKIP() << "no private pid namespace";
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        EXPECT_EQ(problem, "") << testing_support::ReadLog();
    }
}

} // namespace
