#include "proxy/launch.h"

#include "devices/devices.h"
#include "elf/elf.h"
#include "log/log.h"
#include "settings/settings.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

// What the child starts with, released on every way out. It gets the socket on 0 and 1, the
// front-end's standard error on 2 (or /dev/null where the front-end has none, so that the
// program's first open file does not become its standard error), and nothing else: the front-end's
// files, sockets and connections (a network client's, under saned) are not the program's to hold,
// and a program parked after close would keep them open. It starts in a process group of its own,
// so that a terminal's Ctrl-C or Ctrl-Z meant for the front-end never reaches it, and with SIGTERM
// at its default and unblocked, so that the library's SIGTERM for a program that will not end is
// not lost to the front-end's own signal settings. Its one blocked signal is SIGTTOU: outside the
// terminal's foreground group, a write to the inherited standard error on a terminal set to tostop
// would otherwise stop the program, and the front-end would wait for its reply for good; with
// SIGTTOU blocked the write goes through.
struct CSpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool have_actions = false;
    bool have_attr = false;

    CSpawnSetup() = default;
    CSpawnSetup(const CSpawnSetup&) = delete;
    CSpawnSetup& operator=(const CSpawnSetup&) = delete;
    ~CSpawnSetup() {
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
        if (have_attr) posix_spawnattr_destroy(&attr);
    }

    // 0, or the error number of the step that failed. The program's standard error is a duplicate
    // of stderr_fd, or /dev/null when that is -1. The child runs the file actions in this order,
    // once it is in its own process group and before its signal mask is set.
    int init(int socket, int stderr_fd) {
        int err = posix_spawn_file_actions_init(&actions);
        have_actions = err == 0;
        if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, socket, 0);
        if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, socket, 1);
        if (err == 0)
            err = stderr_fd >= 0 ? posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2)
                                 : posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        if (err == 0) err = posix_spawnattr_init(&attr);
        have_attr = have_actions && err == 0;
        sigset_t blocked, term;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTTOU);
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        if (err == 0) err = posix_spawnattr_setpgroup(&attr, 0);
        if (err == 0) err = posix_spawnattr_setsigmask(&attr, &blocked);
        if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &term);
        if (err == 0)
            err = posix_spawnattr_setflags(
                &attr,
                static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
        return err;
    }
};

} // namespace

std::string NormaliseModel(const char* model) {
    std::string out;
    if (const char* w = std::strstr(model, "w/")) {
        out = w + 2;
    } else {
        out = WithoutDashes(model);
    }
    if (out.size() > 63) out.resize(63);
    return out;
}

std::array<std::string, 2> BackendProgramPaths(const char* model, const char* root) {
    const std::string norm = NormaliseModel(model);
    // Bounded as the launch's path buffer always was.
    char first[256] = {}, second[256] = {};
    std::snprintf(first, sizeof first, "%s/%s/orvixsc_backend%s", root, norm.c_str(), norm.c_str());
    std::snprintf(second, sizeof second, "%s/%s/%s/orvixsc_backend%s", root, "mq4410", norm.c_str(),
                  norm.c_str());
    return {first, second};
}

SANE_Status run_backend_process(const char* model, const char* name, UniqueFD& fd, CBackendProcess& process) {
    WriteLog("%s(%s, %s, 0x%x, 0x%x) start", "run_backend_process", model ? model : "(null)",
             name ? name : "(null)", Low32(&fd), Low32(&process));
    if (model == nullptr || model[0] == '\0' || name == nullptr || name[0] == '\0') return SANE_STATUS_INVAL;

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, PF_UNIX, sv) != 0) {
        WriteLog("socketpair() error %s", std::strerror(errno));
        return SANE_STATUS_IO_ERROR;
    }
    UniqueFD ours = AboveStdio(sv[0]);
    UniqueFD theirs = AboveStdio(sv[1]);
    if (!ours.isValid() || !theirs.isValid()) {
        WriteLog("socketpair() error %s", std::strerror(errno));
        return SANE_STATUS_IO_ERROR;
    }

    const std::array<std::string, 2> paths = BackendProgramPaths(model, BackendRoot());
    const char* path = FileExists(paths[0].c_str()) ? paths[0].c_str() : paths[1].c_str();
    // The log's texts name execl() and fork(), as they have from the first version on (users and
    // their notes search for them), though the program starts through posix_spawn.
    WriteLog("execl(%s -libusb %s -name %s -backend %s NULL);", path, name, model, "BACEND_NAME");

    // The front-end's standard error as it is at this moment, taken as a copy: the program gets on
    // 2 that very file, or /dev/null, whatever another thread of the front-end closes or opens on
    // 2 meanwhile. Only EBADF means there is none; a copy that failed for want of descriptors
    // leaves 2 to be passed on as it stands.
    const UniqueFD stderr_copy(::fcntl(2, F_DUPFD_CLOEXEC, 3));
    const int stderr_fd = stderr_copy.isValid() ? stderr_copy.get() : errno == EBADF ? -1 : 2;
    CSpawnSetup setup;
    if (const int e = setup.init(theirs.get(), stderr_fd); e != 0) {
        WriteLog("fork() error %s", std::strerror(e));
        return SANE_STATUS_IO_ERROR;
    }

    // Not typos: the backend program expects exactly "-libusb" as argument zero, and "-bacend".
    char arg0[] = "-libusb", arg2[] = "-name", arg4[] = "-bacend", arg5[] = "BACEND_NAME";
    std::string name_arg = name, model_arg = model;
    char* argv[] = {arg0, name_arg.data(), arg2, model_arg.data(), arg4, arg5, nullptr};

    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, path, &setup.actions, &setup.attr, argv, environ);
    if (err != 0) {
        // EAGAIN is the one error that only process creation gives (the process limit); any other
        // is taken for the program's exec.
        WriteLog(err == EAGAIN ? "fork() error %s" : "execl() error %s", std::strerror(err));
        // A program file that is there but will not start: say what in it stands in the way.
        if ((err == ENOENT || err == ENOEXEC) && IsLogMode() && ::access(path, F_OK) == 0)
            if (const std::string cause = elf::ExecFailureCause(path); !cause.empty())
                WriteLog("%s", cause.c_str());
        return SANE_STATUS_IO_ERROR;
    }

    // No flags: PIDFD_NONBLOCK needs a newer kernel and the waits never block anyway.
    UniqueFD pidfd = AboveStdio(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
    if (!pidfd.isValid()) WriteLog("pidfd_open(%d) error %s", static_cast<int>(pid), std::strerror(errno));
    process = CBackendProcess(pid, std::move(pidfd));
    fd = std::move(ours);
    return SANE_STATUS_GOOD;
}
