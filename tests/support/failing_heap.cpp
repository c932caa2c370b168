#include "tests/support/failing_heap.h"

#include <cstdlib>
#include <new>

namespace {

// Allocations left before one fails; -1: none fails.
thread_local long t_allocations_left = -1;

} // namespace

namespace heap {

void FailAfter(long n) { t_allocations_left = n; }
void FailNone() { t_allocations_left = -1; }

} // namespace heap

// Out of line, all three: inlined into the delete of an object from the standard operator new,
// g++ (at -O2) would see free() meet that operator new's pointer and warn of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) {
    if (t_allocations_left == 0) {
        t_allocations_left = -1;
        throw std::bad_alloc();
    }
    if (t_allocations_left > 0) --t_allocations_left;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
