#include "proxy/open_device.h"

#include "log/log.h"
#include "settings/settings.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <new>

extern char** environ;

namespace {

std::mutex g_pendingmt;
std::list<CBackendProcess> g_pending;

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

SANE_Status run_backend_process(const char* model, const char* name, UniqueFD& fd, CBackendProcess& process) {
    WriteLog("%s(%s, %s, 0x%x, 0x%x) start", "run_backend_process", model ? model : "(null)",
             name ? name : "(null)", Low32(&fd), Low32(&process));
    if (model == nullptr || model[0] == '\0' || name == nullptr || name[0] == '\0') return SANE_STATUS_INVAL;

    const std::string norm = NormaliseModel(model);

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

    char path[256] = {};
    std::snprintf(path, sizeof path, "%s/%s/orvixsc_backend%s", BackendRoot(), norm.c_str(), norm.c_str());
    if (!FileExists(path))
        std::snprintf(path, sizeof path, "%s/%s/%s/orvixsc_backend%s", BackendRoot(), "mq4410", norm.c_str(),
                      norm.c_str());
    WriteLog("execl(%s -libusb %s -name %s -backend %s NULL);", path, name, model, "BACEND_NAME");

    // The child gets the socket on 0 and 1 and keeps the front-end's stderr and own descriptors;
    // the library's descriptors are all close-on-exec.
    posix_spawn_file_actions_t actions;
    int err = posix_spawn_file_actions_init(&actions);
    const bool initialised = err == 0;
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, theirs.get(), 0);
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, theirs.get(), 1);
    if (err != 0) {
        if (initialised) posix_spawn_file_actions_destroy(&actions);
        WriteLog("fork() error %s", std::strerror(err));
        return SANE_STATUS_IO_ERROR;
    }

    // Not typos: the backend program expects exactly "-libusb" as argument zero, and "-bacend".
    char arg0[] = "-libusb", arg2[] = "-name", arg4[] = "-bacend", arg5[] = "BACEND_NAME";
    std::string name_arg = name, model_arg = model;
    char* argv[] = {arg0, name_arg.data(), arg2, model_arg.data(), arg4, arg5, nullptr};

    pid_t pid = 0;
    err = ::posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        // EAGAIN is the one error that only process creation gives (the process limit); any other
        // is taken for the program's exec.
        WriteLog(err == EAGAIN ? "fork() error %s" : "execl() error %s", std::strerror(err));
        return SANE_STATUS_IO_ERROR;
    }

    // No flags: PIDFD_NONBLOCK needs a newer kernel and the waits never block anyway.
    UniqueFD pidfd = AboveStdio(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
    if (!pidfd.isValid()) WriteLog("pidfd_open(%d) error %s", static_cast<int>(pid), std::strerror(errno));
    process = CBackendProcess(pid, std::move(pidfd));
    fd = std::move(ours);
    return SANE_STATUS_GOOD;
}

// Without a pidfd (pidfd_open failed, say for want of descriptors) the child is still ours to
// collect: poll waitpid on its pid instead, so it never stays behind as a zombie.
bool CBackendProcess::reap_by_pid(int timeout_ms) {
    for (int waited = 0;; waited += 10) {
        int st = 0;
        const pid_t w = ::waitpid(m_pid, &st, WNOHANG);
        if (w == m_pid || (w < 0 && errno == ECHILD)) break;
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 || waited >= timeout_ms) return false;
        ::usleep(10000);
    }
    m_pid_collected = true;
    return true;
}

bool CBackendProcess::reap(int timeout_ms) {
    if (!m_pidfd.isValid()) return m_pid <= 0 || m_pid_collected || reap_by_pid(timeout_ms);
    pollfd p{m_pidfd.get(), POLLIN, 0};
    // Signals restart the wait, never its bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int r;
    for (int left = timeout_ms;;) {
        r = ::poll(&p, 1, left);
        if (r >= 0 || errno != EINTR) break;
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        left = rest.count() > 0 ? static_cast<int>(rest.count()) : 0;
    }
    if (r <= 0) return false;
    siginfo_t info{};
    int w;
    do {
        w = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd.get()), &info,
                     WEXITED | WNOHANG);
    } while (w < 0 && errno == EINTR);
    // A kernel with pidfd_open but without P_PIDFD waits: collect by pid, as without a pidfd.
    if (w < 0 && errno == EINVAL) {
        m_pidfd.reset();
        return reap_by_pid(0);
    }
    // ECHILD: the front-end collected it itself.
    if (w < 0 && errno != ECHILD) return false;
    if (w == 0 && info.si_pid == 0) return false;
    m_pidfd.reset();
    m_pid_collected = true;
    return true;
}

void ReapPendingBackends() {
    std::lock_guard lock(g_pendingmt);
    g_pending.remove_if([](CBackendProcess& p) { return p.reap(0); });
}

void ReapOrPark(CBackendProcess process) noexcept {
    if (process.reap(1000)) return;
    WriteLog("backend process %d still running, collected later", process.pid());
    std::lock_guard lock(g_pendingmt);
    // Called from destructors: out of memory for the list must not end the host process. The
    // process then stays uncollected, which is the lesser harm.
    try {
        g_pending.push_back(std::move(process));
    } catch (const std::bad_alloc&) {
    }
}

size_t PendingBackendCount() {
    std::lock_guard lock(g_pendingmt);
    return g_pending.size();
}
