// The registry when memory runs out in the middle of a rebuild: every allocation of the scan in
// turn fails once. Each failure must leave the registry Empty (no half-listed array, no records)
// and no lsusb behind; the program replaces operator new for that (failing_heap.cpp), so it runs
// on its own.
#include "devices/devices.h"
#include "tests/devices/devices_access.h"
#include "tests/proxy/proxy_support.h"
#include "tests/support/failing_heap.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <new>

TEST(RegistryOutOfMemory, AScanCutShortLeavesTheRegistryEmpty) {
    testing_support::TestDir dir;
    testing_support::FakeLsusb(
        {"Bus 001 Device 004: ID 7e3a:2b07 Orvix mq-4410", "Bus 003 Device 002: ID 7e3a:2b07 Orvix mq-4410"});
    int failures = 0;
    bool listed = false;
    for (long n = 0; n < 10000 && !listed; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        COrvixDevices registry(ModelTable());
        heap::FailAfter(n);
        try {
            const SANE_Device** list = registry.get_devices();
            heap::FailNone();
            listed = true;
            ASSERT_NE(list[0], nullptr);
            ASSERT_NE(list[1], nullptr);
            EXPECT_EQ(list[2], nullptr);
        } catch (const std::bad_alloc&) {
            heap::FailNone();
            ++failures;
            EXPECT_TRUE(DevicesTestAccess::Array(registry).empty()) << "a half-listed array";
            EXPECT_TRUE(DevicesTestAccess::Records(registry).empty()) << "records left behind";
        }
        EXPECT_TRUE(proxy_support::NoChildren()) << "lsusb was not collected";
    }
    EXPECT_TRUE(listed);
    EXPECT_GT(failures, 2);
}
