// What open and close leave in the front-end's process: no descriptors, no zombies, no children
// of the front-end's own collected behind its back, and a close that never waits long.
#include "tests/proxy/proxy_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

using namespace proxy_support;
using peer::Script;
using testing_support::Library;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

} // namespace

TEST(Hygiene, ManyCyclesLeaveNothingBehind) {
    PeerCase c(false);
    // One round first, so that whatever the library sets up once (the registry) is in place.
    Script().handshake().save();
    SANE_Handle h = nullptr;
    ASSERT_EQ(c.lib.open(kName, &h), SANE_STATUS_GOOD);
    c.lib.close(h);
    const auto before = OpenDescriptors();
    ASSERT_TRUE(NoChildren());

    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(c.lib.open(kName, &h), SANE_STATUS_GOOD) << i;
        c.lib.close(h);
    }
    // Failed opens too: a refused INIT and a program that dies before the OPEN reply.
    Script().init(SANE_STATUS_ACCESS_DENIED).save();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(c.lib.open(kName, &h), SANE_STATUS_ACCESS_DENIED) << i;
    Script().init().expect(OpenRequest(kName)).exit(0).save();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(c.lib.open(kName, &h), SANE_STATUS_IO_ERROR) << i;

    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_TRUE(NoChildren());
    EXPECT_EQ(peer::PeerCount(), 241);
}

// A program that outlives the wait of close is collected later, without blocking.
TEST(Hygiene, SlowProgramIsCollectedLater) {
    PeerCase c;
    Script().handshake().read_eof().sleep(1500).save(1);
    Script().handshake().save(2);
    SANE_Handle h = nullptr;
    ASSERT_EQ(c.lib.open(kName, &h), SANE_STATUS_GOOD);
    const int pid = peer::Peer(1, 0).pid;
    ASSERT_GT(pid, 0);
    auto t0 = Clock::now();
    c.lib.close(h);
    const double waited = Seconds(t0);
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 1.45);
    EXPECT_TRUE(c.logged("backend process " + std::to_string(pid) + " still running, collected later"));
    EXPECT_TRUE(Uncollected(pid));

    ASSERT_TRUE(peer::Peer(1, 5000).finished);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // from its last record line to its end
    t0 = Clock::now();
    ASSERT_EQ(c.lib.open(kName, &h), SANE_STATUS_GOOD);
    EXPECT_LT(Seconds(t0), 0.5);
    EXPECT_FALSE(Uncollected(pid));
    c.lib.close(h);
    EXPECT_TRUE(NoChildren());
}

// The front-end's own children are its business: the library collects only its own programs.
TEST(Hygiene, OtherChildrenAreLeftAlone) {
    PeerCase c(false);
    Script().handshake().save();
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) ::_exit(7);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0); // now a zombie
    SANE_Handle h = nullptr;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(c.lib.open(kName, &h), SANE_STATUS_GOOD);
        c.lib.close(h);
    }
    Script().init(SANE_STATUS_ACCESS_DENIED).save();
    EXPECT_EQ(c.lib.open(kName, &h), SANE_STATUS_ACCESS_DENIED);
    c.lib.exit();

    info = {};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOHANG), 0);
    EXPECT_EQ(info.si_pid, other);
    EXPECT_EQ(info.si_status, 7);
    EXPECT_TRUE(NoChildren());
}

// A front-end that lets the system collect its children (SIGCHLD ignored): the library finds its
// program gone (ECHILD) and does not wait for it.
TEST(Hygiene, FrontEndIgnoringSigchld) {
    PeerCase c;
    Script().handshake().save();
    ::signal(SIGCHLD, SIG_IGN);
    SANE_Handle h = nullptr;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(c.lib.open(kName, &h), SANE_STATUS_GOOD);
        auto t0 = Clock::now();
        c.lib.close(h);
        EXPECT_LT(Seconds(t0), 0.5);
    }
    for (const auto& m : c.messages())
        EXPECT_EQ(m.find("still running"), std::string::npos) << m;
    ::signal(SIGCHLD, SIG_DFL);
    EXPECT_TRUE(NoChildren());
}
