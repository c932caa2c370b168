#include "proxy/backend_process.h"

#include "log/log.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <mutex>
#include <new>

namespace {

using Clock = std::chrono::steady_clock;

// A closed handle's process that did not end within the reap bound.
struct CParked {
    CBackendProcess process;
    Clock::time_point exited; // when close began to wait for it, just after EXIT
    Clock::time_point termed; // when SIGTERM went out
    bool sent_term = false;
    bool sent_kill = false;
    bool told_unsignalled = false; // the "no pidfd" line was written
};

std::mutex g_pendingmt;
// Guarded by g_pendingmt. A check takes the whole list out and puts back what is left, so that
// no lock is held while it signals or waits.
std::list<CParked> g_pending;
CEndBounds g_bounds;

CEndBounds Bounds() {
    std::lock_guard lock(g_pendingmt);
    return g_bounds;
}

std::list<CParked> TakeParked() {
    std::lock_guard lock(g_pendingmt);
    std::list<CParked> out;
    out.splice(out.end(), g_pending);
    return out;
}

void PutBack(std::list<CParked>& left) {
    std::lock_guard lock(g_pendingmt);
    g_pending.splice(g_pending.end(), left);
}

long long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

void LogCollected(const CBackendProcess& p) {
    if (p.end_code() == CLD_EXITED)
        WriteLog("backend process %d collected, exit status %d", p.pid(), p.end_status());
    else if (p.end_code() == CLD_KILLED || p.end_code() == CLD_DUMPED)
        WriteLog("backend process %d collected, ended by signal %d", p.pid(), p.end_status());
    else
        WriteLog("backend process %d collected", p.pid());
}

void Signal(CParked& p, int sig) {
    if (!p.process.send_signal(sig))
        WriteLog("pidfd_send_signal(%d, %s) error %s", p.process.pid(), sigabbrev_np(sig),
                 std::strerror(errno));
}

// One pass over the list at time now: collects what has ended, and signals what has outlived
// its bound (at exit, SIGTERM is due at once for all). Returns the time the next signal is due.
Clock::time_point Pass(std::list<CParked>& parked, Clock::time_point now, const CEndBounds& b, bool at_exit) {
    Clock::time_point next = Clock::time_point::max();
    for (auto it = parked.begin(); it != parked.end();) {
        CParked& p = *it;
        if (p.process.reap(0)) {
            LogCollected(p.process);
            it = parked.erase(it);
            continue;
        }
        const int pid = p.process.pid();
        if (!p.process.can_signal()) {
            if (!p.told_unsignalled && (at_exit || now >= p.exited + b.term)) {
                WriteLog("backend process %d still running, not signalled without a pidfd", pid);
                p.told_unsignalled = true;
            }
        } else if (!p.sent_term) {
            if (at_exit || now >= p.exited + b.term) {
                if (at_exit)
                    WriteLog("backend process %d still running at exit, sending SIGTERM", pid);
                else
                    WriteLog("backend process %d still running %lld ms after EXIT, sending SIGTERM", pid,
                             Ms(now - p.exited));
                Signal(p, SIGTERM);
                p.sent_term = true;
                p.termed = now;
                next = std::min(next, now + b.kill);
            } else {
                next = std::min(next, p.exited + b.term);
            }
        } else if (!p.sent_kill) {
            if (now >= p.termed + b.kill) {
                WriteLog("backend process %d still running %lld ms after SIGTERM, sending SIGKILL", pid,
                         Ms(now - p.termed));
                Signal(p, SIGKILL);
                p.sent_kill = true;
            } else {
                next = std::min(next, p.termed + b.kill);
            }
        }
        ++it;
    }
    return next;
}

// Waits until one of the parked processes with a pidfd that match ends, or until the deadline.
// False when there is nothing to wait for.
template <typename Match>
bool WaitForOne(const std::list<CParked>& parked, Clock::time_point until, Match match) {
    // One poll covers this many processes; the rest, if ever that many are parked, are still
    // collected and signalled by each pass, only not woken for.
    constexpr size_t kWaitAtOnce = 64;
    std::array<pollfd, kWaitAtOnce> fds{};
    nfds_t n = 0;
    for (const CParked& p : parked)
        if (n < fds.size() && p.process.can_signal() && match(p))
            fds[n++] = pollfd{p.process.pidfd(), POLLIN, 0};
    if (n == 0) return false;
    // Rounded up, so that the wait never ends just short of a due signal and spins.
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const long long left = std::max(0LL, static_cast<long long>(rest));
    (void)::poll(fds.data(), n, static_cast<int>(std::min<long long>(left, INT_MAX)));
    return true;
}

bool Killed(const CParked& p) { return p.sent_kill; }

// After a SIGKILL: waits up to the collect bound for the killed ones, together.
void CollectKilled(std::list<CParked>& parked, const CEndBounds& b) {
    const auto until = Clock::now() + b.collect;
    while (Clock::now() < until && WaitForOne(parked, until, Killed))
        (void)Pass(parked, Clock::now(), b, false);
}

} // namespace

void SetEndBounds(const CEndBounds& bounds) {
    std::lock_guard lock(g_pendingmt);
    g_bounds = bounds;
}

// Without a pidfd (pidfd_open failed, say for want of descriptors) the child is still ours to
// collect: poll waitpid on its pid instead, so it never stays behind as a zombie.
bool CBackendProcess::reap_by_pid(int timeout_ms) {
    // By the clock, not by a count of naps: on a loaded machine each nap runs long.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int st = 0;
        const pid_t w = ::waitpid(m_pid, &st, WNOHANG);
        if (w == m_pid) {
            m_code = WIFEXITED(st) ? CLD_EXITED : WIFSIGNALED(st) ? CLD_KILLED : 0;
            m_status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? WTERMSIG(st) : 0;
            break;
        }
        if (w < 0 && errno == ECHILD) break;
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 || Clock::now() >= deadline) return false;
        ::usleep(10000);
    }
    m_pid_collected = true;
    return true;
}

bool CBackendProcess::reap(int timeout_ms) {
    if (!m_pidfd.owns()) return m_pid <= 0 || m_pid_collected || reap_by_pid(timeout_ms);
    pollfd p{m_pidfd.get(), POLLIN, 0};
    // Signals restart the wait, never its bound.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int r;
    for (int left = timeout_ms;;) {
        r = ::poll(&p, 1, left);
        if (r >= 0 || errno != EINTR) break;
        left = static_cast<int>(std::max(0LL, Ms(deadline - Clock::now())));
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
    if (w == 0) {
        m_code = info.si_code;
        m_status = info.si_status;
    }
    m_pidfd.reset();
    m_pid_collected = true;
    return true;
}

bool CBackendProcess::send_signal(int sig) {
    if (!m_pidfd.owns()) return false;
    return ::syscall(SYS_pidfd_send_signal, m_pidfd.get(), sig, nullptr, 0u) == 0;
}

CProcessEnd ReapOrPark(CBackendProcess process) noexcept {
    const CEndBounds b = Bounds();
    const auto exited = Clock::now();
    if (process.reap(static_cast<int>(b.reap.count())))
        return {true, process.end_code(), process.end_status()};
    WriteLog("backend process %d still running, collected later", process.pid());
    // Called from destructors: out of memory for the list must not end the host process. The
    // process then stays uncollected, which is the lesser harm.
    try {
        std::list<CParked> one;
        one.push_back(CParked{std::move(process), exited, {}});
        PutBack(one);
    } catch (const std::bad_alloc&) {
    }
    return {};
}

void ReapPendingBackends() noexcept {
    const CEndBounds b = Bounds();
    std::list<CParked> parked = TakeParked();
    if (parked.empty()) return;
    const size_t killed_before = static_cast<size_t>(std::count_if(parked.begin(), parked.end(), Killed));
    (void)Pass(parked, Clock::now(), b, false);
    if (static_cast<size_t>(std::count_if(parked.begin(), parked.end(), Killed)) > killed_before)
        CollectKilled(parked, b);
    PutBack(parked);
}

void EndParkedBackends() noexcept {
    const CEndBounds b = Bounds();
    std::list<CParked> parked = TakeParked();
    if (parked.empty()) return;
    const auto begun = Clock::now();
    const auto until = begun + b.kill + b.collect;
    Clock::time_point next = Pass(parked, begun, b, true);
    const auto any = [](const CParked&) { return true; };
    for (;;) {
        const auto now = Clock::now();
        if (now >= until) break;
        if (!WaitForOne(parked, std::min(next, until), any)) break;
        next = Pass(parked, Clock::now(), b, false);
    }
    for (const CParked& p : parked)
        WriteLog("backend process %d left running at exit", p.process.pid());
    PutBack(parked);
}

size_t PendingBackendCount() {
    std::lock_guard lock(g_pendingmt);
    return g_pending.size();
}
