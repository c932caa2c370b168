/*
 * Prepares a case's folder for a scan, starts commands as child processes and accounts for those
 * processes afterwards. Spawn hands back a process ID, which WaitFor polls for when the caller
 * wants the exit status; AllChildrenGone then collects whatever is left, so it belongs at the end
 * of a case. Because InstallSimulator makes this process a subreaper, orphaned descendants end up
 * in that last sweep too. Processes are found by scanning /proc, either by parent or by name and
 * working directory.
 */
#include "tests/e2e/e2e_support.h"

#include "tests/support/support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

void InstallSimulator() {
    testing_support::FakeLsusbOneScanner();
    testing_support::InstallBackend(testing_support::SimulatorPath());
    testing_support::DllConfig();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Through env(1), which takes the quoted assignments of FrontendEnv as assignments, as the shell
// would not.
std::string Env() { return "env " + testing_support::FrontendEnv(); }

sim::PageSettings Settings(sim::Mode mode, int dpi, double left, double top, double width, double height,
                           int page, sim::Side side, const std::string& device) {
    sim::PageSettings s;
    s.mode = mode;
    s.resolution = dpi;
    // Corners are SANE fixed-point words with 16 fraction bits, and the far edge is summed before
    // converting: left 10 and width 50 give 60 mm, stored as 60 * 65536 = 3932160.
    s.tl_x = SANE_FIX(left);
    s.tl_y = SANE_FIX(top);
    s.br_x = SANE_FIX(left + width);
    s.br_y = SANE_FIX(top + height);
    s.page = page;
    s.side = side;
    s.device = device;
    return s;
}

uint64_t Checksum(const std::string& bytes) { return sim::fnv1a64(bytes.data(), bytes.size()); }

pid_t Spawn(const std::string& command, const std::string& out, const std::string& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The shell applies redirections in the command after these, so a command with its own "<
    // file" still reads that file.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means the child's own process ID becomes its group ID, so a caller can signal the
    // command and its helpers with kill(-pid).
    posix_spawnattr_setpgroup(&attr, 0);
    // Only the first simple command survives exec: with "a; b", b would not run.
    const std::string line = "exec " + command;
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // This covers a shell that could not be started. A command that the shell can't find shows up
    // later, as exit status 127.
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    return pid;
}

// Success also collects the child, so its status can be had just once. False means either a
// timeout or a waitpid error, such as ECHILD for a process that is not our child.
bool WaitFor(pid_t pid, int timeout_ms, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<pid_t> Children() {
    std::vector<pid_t> kids;
    const std::string me = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        // A process may vanish during the scan; the line then stays empty, no ')' is found and the
        // entry is skipped.
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...; comm may hold spaces, so read after the last ')'.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == me) kids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return kids;
}

namespace {

// An unreadable link gives an empty string instead of throwing, so a process that has just ended
// matches no folder.
std::string ReadLink(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::read_symlink(p, ec).string();
}

} // namespace

// Matching the working directory keeps simulators of cases in other folders out, and finds those
// that are not our children.
std::vector<pid_t> SimulatorsHere() {
    const std::string here = std::filesystem::current_path().string();
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmd(entry.path() / "cmdline");
        std::string arg0;
        // Arguments in cmdline end with NUL, so this reads argument zero alone. An ended but
        // uncollected process has an empty cmdline and is not counted.
        std::getline(cmd, arg0, '\0');
        if (arg0 == "-libusb" && ReadLink(entry.path() / "cwd") == here)
            pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

int SimulatorsRunningHere() { return static_cast<int>(SimulatorsHere().size()); }

bool AllChildrenGone(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(-1, &status, WNOHANG);
        if (r > 0) continue;
        // ECHILD means no child is left, running or ended; a result of 0 means some still run.
        if (r < 0 && errno == ECHILD) return true;
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (pid_t kid : Children()) {
        std::ifstream cmd("/proc/" + std::to_string(kid) + "/cmdline");
        std::string line;
        std::getline(cmd, line);
        // Without this, printing would stop at the NUL after the first argument.
        for (char& c : line)
            if (c == '\0') c = ' ';
        std::fprintf(stderr, "still running: %d %s\n", kid, line.c_str());
        ::kill(kid, SIGKILL);
    }
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    // Still a failure although the children were killed: they did not end by themselves in time.
    return false;
}

} // namespace e2e
