// The backend process unit: one backend program that the library started, and what becomes of it
// once its handle is closed. The launch itself (run_backend_process) is launch.h's.
//
// A program is told to end with EXIT and the close of its socket. close waits kReapBound for it;
// one still running then is parked, and each later check collects it once it has ended:
//
//   parked --kTermBound after EXIT--> SIGTERM --kKillBound--> SIGKILL --> collected
//
// Signals go through the pidfd only, never to a bare pid that may by now name another process.
// The launch hands over a pidfd only when it surely names the program (taken with the child, or
// confirmed as our uncollected child); without one a program is only ever collected, never
// signalled, and one that was collected elsewhere first counts as ended (Gone).
//
// Who touches what: the parked list is private to backend_process.cpp, behind its own mutex. It is
// checked from open, close, get_devices and exit only; never from cancel, which may run in a signal
// handler (the mutex is not async-signal-safe), nor from read, whose path takes no lock. A
// CBackendProcess itself belongs to one owner at a time (a handle, then the list).
#pragma once

#include "base/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

// close's wait for a program that was told to end: one that answers EXIT ends in milliseconds,
// and close must not hold the front-end up for longer.
inline constexpr std::chrono::milliseconds kReapBound{1000};
// A parked program still running this long after its EXIT gets SIGTERM: long enough for a real
// program to finish the sheet in its feeder and release the device.
inline constexpr std::chrono::milliseconds kTermBound{30000};
// ... and SIGKILL this long after SIGTERM: ample for a program that handles SIGTERM to release
// the device; one that has not ended by then is not going to.
inline constexpr std::chrono::milliseconds kKillBound{5000};
// How long a killed program is waited for: SIGKILL ends it at once unless it is stuck in the
// kernel, and no call of the front-end may wait on such a one for good.
inline constexpr std::chrono::milliseconds kCollectBound{1000};

// The bounds in force. Tests shorten them through SetEndBounds instead of waiting 30 s.
struct CEndBounds {
    std::chrono::milliseconds reap = kReapBound;
    std::chrono::milliseconds term = kTermBound;
    std::chrono::milliseconds kill = kKillBound;
    std::chrono::milliseconds collect = kCollectBound;
};
void SetEndBounds(const CEndBounds& bounds);

// One backend process started by the library. It is reaped and signalled through its pidfd,
// never by a bare pid that may by now belong to another child of the front-end; only when no
// pidfd could be had (or the kernel cannot wait on one) is it collected by its pid, and then it is
// never signalled. A moved-from object holds no pid, so that fallback never runs for a process
// that another object now owns.
class CBackendProcess {
  public:
    CBackendProcess() = default;
    CBackendProcess(int pid, UniqueFD pidfd, std::string program = {})
        : m_pid(pid), m_pidfd(std::move(pidfd)), m_program(std::move(program)) {}
    // A process that someone else collected before the library could watch it: its pid may be
    // another process's by now, so it is never signalled nor waited for, and counts as ended.
    static CBackendProcess Gone(int pid, std::string program) {
        CBackendProcess p(pid, UniqueFD(-1), std::move(program));
        p.m_pid_collected = true;
        return p;
    }
    CBackendProcess(CBackendProcess&& other) noexcept { *this = std::move(other); }
    CBackendProcess& operator=(CBackendProcess&& other) noexcept {
        if (this != &other) {
            m_pid = std::exchange(other.m_pid, 0);
            m_pidfd = std::move(other.m_pidfd);
            m_pid_collected = std::exchange(other.m_pid_collected, false);
            m_program = std::move(other.m_program);
            m_code = std::exchange(other.m_code, 0);
            m_status = std::exchange(other.m_status, 0);
        }
        return *this;
    }

    int pid() const { return m_pid; }
    // The program file it runs, as the launch chose it ("" when unknown).
    const std::string& program() const { return m_program; }
    // Waits up to timeout_ms for the process to end and collects it; true once it is gone.
    bool reap(int timeout_ms);
    // Only a process with a pidfd can be signalled.
    bool can_signal() const { return m_pidfd.owns(); }
    // Sends sig through the pidfd; false without one, or when the kernel refuses.
    bool send_signal(int sig);
    // Readable once the process has ended; -1 without a pidfd.
    int pidfd() const { return m_pidfd.get(); }
    // How a collected process ended: CLD_EXITED with its exit status, or CLD_KILLED / CLD_DUMPED
    // with the signal; 0 when it is unknown (the front-end collected it itself).
    int end_code() const { return m_code; }
    int end_status() const { return m_status; }

  private:
    bool reap_by_pid(int timeout_ms);

    int m_pid = 0;
    UniqueFD m_pidfd;
    bool m_pid_collected = false;
    int m_code = 0;
    int m_status = 0;
    std::string m_program;
};

// How close's wait saw a process end: collected, with CBackendProcess's end_code and end_status,
// or parked (collected is false).
struct CProcessEnd {
    bool collected = false;
    int code = 0;
    int status = 0;
};

// close's path: waits the reap bound for a process that was told to end; one that is still
// running then is parked and logged. Never throws, since it runs in destructors.
CProcessEnd ReapOrPark(CBackendProcess process) noexcept;
// The check at open, close and get_devices: collects the parked processes that have ended and
// signals those past their bounds. Waits only after a SIGKILL, at most the collect bound.
void ReapPendingBackends() noexcept;
// The check at exit: every parked process still running gets SIGTERM at once, and SIGKILL
// together after the kill bound; returns within kill + collect bounds (6 s), however many are
// parked. A process without a pidfd that has not ended by then is left parked and logged.
void EndParkedBackends() noexcept;
// Number of parked processes (for tests).
size_t PendingBackendCount();
