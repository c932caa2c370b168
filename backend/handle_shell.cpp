#include "backend/handle_shell.h"

#include <time.h>

#include <list>
#include <mutex>
#include <new>

namespace {

std::mutex g_shellmt;

// Closed shells in their grace period. Those left when the library unloads go with it: nothing
// can call into it any more.
struct CClosedShells : std::list<CHandleShell*> {
    ~CClosedShells() {
        for (CHandleShell* s : *this)
            delete s;
    }
} g_closed;

} // namespace

COpenDevice* CHandleShell::enter() {
    // Counted before the state is looked at: a close that begins after this sees the call inside
    // and waits for it.
    m_inside.fetch_add(1);
    if (m_state.load() != kOpen) {
        m_inside.fetch_sub(1);
        return nullptr;
    }
    return m_dev;
}

bool CHandleShell::begin_close() {
    int open = kOpen;
    return m_state.compare_exchange_strong(open, kClosing);
}

bool CHandleShell::wait_idle(std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (m_inside.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        const timespec ms{0, 1000000};
        ::nanosleep(&ms, nullptr);
    }
    return true;
}

size_t SweepClosedShells(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(g_shellmt);
    g_closed.remove_if([now](CHandleShell* s) {
        if (now - s->m_closed_at < kClosedHandleGrace) return false;
        delete s;
        return true;
    });
    return g_closed.size();
}

void RetireShell(CHandleShell* shell, std::chrono::steady_clock::time_point now) {
    shell->m_closed_at = now;
    (void)SweepClosedShells(now);
    std::lock_guard lock(g_shellmt);
    // Out of memory for the list: the shell is simply never freed, the lesser harm.
    try {
        g_closed.push_back(shell);
    } catch (const std::bad_alloc&) {
    }
}
