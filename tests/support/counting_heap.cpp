/*
 * Replaces the global new and delete so that each block's usable size is added to a shared atomic
 * total when it is handed out and taken off when it is released. A second atomic keeps the highest
 * total reached, and the heap functions read the two or restart the peak from the present total.
 */
#include "tests/support/counting_heap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void* Counted(std::size_t n) {
    // malloc(0) may return null, which the next line would take for exhaustion.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    const long long live = g_live += static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load();
    // A failed exchange reloads peak, so the loop ends once this total or a higher one is stored.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}
void Uncounted(void* p) noexcept {
    if (p == nullptr) return;
    // Must be read before free, while the block still exists.
    g_live -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}

} // namespace

namespace heap {

long long Live() { return g_live.load(); }
long long Peak() { return g_peak.load(); }
long long ResetPeak() {
    const long long live = g_live.load();
    g_peak = live;
    return live;
}

} // namespace heap

void* operator new(std::size_t n) { return Counted(n); }
void* operator new[](std::size_t n) { return Counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return Counted(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { Uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Uncounted(p); }
