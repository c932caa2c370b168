// The handle shell on its own: calls inside an open handle are counted, close waits for them
// within its bound, a closed shell turns every call away, and it is freed only after its grace
// period.
#include "backend/handle_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

COpenDevice* Fake() {
    static int device;
    return reinterpret_cast<COpenDevice*>(&device);
}

TEST(HandleShell, CallsGetTheDeviceUntilCloseBegins) {
    auto* shell = new CHandleShell;
    shell->attach(Fake());
    ASSERT_EQ(shell->enter(), Fake());
    shell->leave();
    ASSERT_TRUE(shell->begin_close());
    EXPECT_EQ(shell->enter(), nullptr);
    EXPECT_FALSE(shell->begin_close()) << "a second close began";
    EXPECT_TRUE(shell->wait_idle(0ms));
    shell->mark_closed();
    EXPECT_EQ(shell->enter(), nullptr);
    RetireShell(shell);
}

// Close waits for a call that is still inside, and gives up on one that stays past the bound.
TEST(HandleShell, CloseWaitsForTheCallsInsideWithinItsBound) {
    CHandleShell shell;
    shell.attach(Fake());
    std::atomic<bool> leave{false};
    ASSERT_EQ(shell.enter(), Fake());
    std::thread inside([&] {
        while (!leave)
            std::this_thread::sleep_for(1ms);
        shell.leave();
    });
    ASSERT_TRUE(shell.begin_close());
    EXPECT_FALSE(shell.wait_idle(100ms)) << "close did not see the call inside";
    const auto t0 = std::chrono::steady_clock::now();
    std::thread later([&] {
        std::this_thread::sleep_for(200ms);
        leave = true;
    });
    EXPECT_TRUE(shell.wait_idle(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
    later.join();
    inside.join();
}

TEST(HandleShell, ClosedShellsStayForTheirGracePeriod) {
    const auto now = std::chrono::steady_clock::now() + 24h; // later than any shell of other cases
    const size_t kept = SweepClosedShells(now);
    auto* shell = new CHandleShell;
    shell->attach(Fake());
    ASSERT_TRUE(shell->begin_close());
    shell->mark_closed();
    RetireShell(shell, now);
    EXPECT_EQ(SweepClosedShells(now + kClosedHandleGrace - 1s), kept + 1);
    EXPECT_EQ(shell->enter(), nullptr); // still there to turn the call away
    EXPECT_EQ(SweepClosedShells(now + kClosedHandleGrace), kept);
}

// A call that close gave up waiting for still holds the shell: it is freed only once that call
// has left, however long after the grace period.
TEST(HandleShell, ClosedShellWithACallInsideStaysUntilItLeaves) {
    const auto now = std::chrono::steady_clock::now() + 48h; // later than any shell of other cases
    const size_t kept = SweepClosedShells(now);
    auto* shell = new CHandleShell;
    shell->attach(Fake());
    ASSERT_EQ(shell->enter(), Fake());
    ASSERT_TRUE(shell->begin_close());
    EXPECT_FALSE(shell->wait_idle(0ms));
    shell->mark_closed();
    RetireShell(shell, now);
    EXPECT_EQ(SweepClosedShells(now + kClosedHandleGrace + 1h), kept + 1) << "freed under a call";
    shell->leave();
    EXPECT_EQ(SweepClosedShells(now + kClosedHandleGrace + 1h), kept);
}

} // namespace
