// What a front-end holds for an open device: a small shell around the COpenDevice. It counts the
// calls inside the device, so that close can wait until they have left before it frees it, and it
// outlives the device: a call on a handle after its close (a front-end fault, but one that GUIs
// make when a worker thread is still inside read as the window closes) finds the shell closed and
// returns at once, never touching freed memory.
//
// Concurrency: every member is an atomic or written before the handle is given out. enter() and
// leave() may run on any thread and in a signal handler (cancel); begin_close(), wait_idle() and
// mark_closed() run on the one thread that closes. A closed shell is freed no sooner than
// kClosedHandleGrace after its close, by RetireShell's sweeps, so a late call still finds it, and
// never while a call that close gave up waiting for is still inside.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

class COpenDevice;

// How long a closed shell stays untouched: a worker thread that was inside a call when its handle
// closed makes its last calls within moments; minutes leave room for a machine under load.
inline constexpr std::chrono::minutes kClosedHandleGrace{10};

class CHandleShell {
  public:
    CHandleShell() = default;
    CHandleShell(const CHandleShell&) = delete;
    CHandleShell& operator=(const CHandleShell&) = delete;

    // Set once, before the handle is given out.
    void attach(COpenDevice* dev) { m_dev = dev; }

    // A call begins: the device while the handle is open (the caller then calls leave()), null
    // once close has begun. Async-signal-safe.
    COpenDevice* enter();
    void leave() { m_inside.fetch_sub(1); }

    // Close begins; false when it had begun already (a second close).
    bool begin_close();
    // Waits until no call is inside, at most bound; true once none is.
    bool wait_idle(std::chrono::milliseconds bound) const;
    COpenDevice* device() const { return m_dev; }
    // The device is gone; the shell answers every later call as closed.
    void mark_closed() { m_state.store(kClosed); }

  private:
    enum State { kOpen, kClosing, kClosed };
    std::atomic<int> m_state{kOpen};
    std::atomic<int> m_inside{0};
    COpenDevice* m_dev = nullptr;
    std::chrono::steady_clock::time_point m_closed_at;
    friend void RetireShell(CHandleShell* shell, std::chrono::steady_clock::time_point now);
    friend size_t SweepClosedShells(std::chrono::steady_clock::time_point now);
};

// Keeps a closed shell for the grace period; shells retired longer ago than that are freed now.
void RetireShell(CHandleShell* shell,
                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Frees the shells whose grace period has passed by now; returns how many are still kept.
size_t SweepClosedShells(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
