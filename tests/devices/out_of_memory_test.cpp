// The registry when memory runs out in the middle of a rebuild: every allocation of the scan in
// turn fails once. Each failure must leave the registry Empty (no half-listed array, no records)
// and no lsusb behind; the program replaces operator new for that, so it runs on its own.
#include "devices/devices.h"
#include "tests/devices/devices_access.h"
#include "tests/proxy/proxy_support.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {

// Allocations left before one fails; -1: none fails.
thread_local long t_allocations_left = -1;

} // namespace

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

TEST(RegistryOutOfMemory, AScanCutShortLeavesTheRegistryEmpty) {
    testing_support::TestDir dir;
    testing_support::FakeLsusb(
        {"Bus 001 Device 004: ID 7e3a:2b07 Orvix mq-4410", "Bus 003 Device 002: ID 7e3a:2b07 Orvix mq-4410"});
    int failures = 0;
    bool listed = false;
    for (long n = 0; n < 10000 && !listed; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        COrvixDevices registry(ModelTable());
        t_allocations_left = n;
        try {
            const SANE_Device** list = registry.get_devices();
            t_allocations_left = -1;
            listed = true;
            ASSERT_NE(list[0], nullptr);
            ASSERT_NE(list[1], nullptr);
            EXPECT_EQ(list[2], nullptr);
        } catch (const std::bad_alloc&) {
            t_allocations_left = -1;
            ++failures;
            EXPECT_TRUE(DevicesTestAccess::Array(registry).empty()) << "a half-listed array";
            EXPECT_TRUE(DevicesTestAccess::Records(registry).empty()) << "records left behind";
        }
        EXPECT_TRUE(proxy_support::NoChildren()) << "lsusb was not collected";
    }
    EXPECT_TRUE(listed);
    EXPECT_GT(failures, 2);
}
