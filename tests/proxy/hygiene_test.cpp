// What open and close leave in the front-end's process: no descriptors, no zombies, no children
// of the front-end's own collected behind its back, and a close that never waits long.
#include "proxy/backend_process.h"
#include "tests/proxy/proxy_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>

using namespace proxy_support;
using peer::Script;
using testing_support::Library;

namespace {

using Clock = std::chrono::steady_clock;

// True while pid is a child of this process that has not ended yet.
bool Running(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// Waits until pid has ended, and leaves it to be collected.
bool Ended(pid_t pid) {
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r == 0;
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

// A program that outlives the wait of close is collected later, without blocking: close waits
// its whole bound and gives up while the program still runs; a later open collects it.
TEST(Hygiene, SlowProgramIsCollectedLater) {
    PeerCase c;
    // It ends long after close's wait, so that a loaded machine still tells the two apart.
    Script().handshake().read_eof().sleep(2500).save(1);
    Script().handshake().save(2);
    SANE_Handle h = nullptr;
    ASSERT_EQ(c.lib.open(kName, &h), SANE_STATUS_GOOD);
    const int pid = peer::Peer(1, 0).pid;
    ASSERT_GT(pid, 0);
    const auto t0 = Clock::now();
    c.lib.close(h);
    EXPECT_GE(Clock::now() - t0, kReapBound);
    EXPECT_TRUE(Running(pid)) << "close waited for the program to end";
    EXPECT_TRUE(c.logged("backend process " + std::to_string(pid) + " still running, collected later"));

    ASSERT_TRUE(peer::Peer(1, 5000).finished);
    ASSERT_TRUE(Ended(pid));
    EXPECT_TRUE(Uncollected(pid));
    ASSERT_EQ(c.lib.open(kName, &h), SANE_STATUS_GOOD);
    EXPECT_FALSE(Uncollected(pid)) << "the next open left it a zombie";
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
    Clock::duration closing{};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(c.lib.open(kName, &h), SANE_STATUS_GOOD);
        const auto t0 = Clock::now();
        c.lib.close(h);
        closing += Clock::now() - t0;
    }
    // A close that waited for a program already gone would wait its whole bound: three of them
    // could not stay under two bounds, which leaves a loaded machine ample room.
    EXPECT_LT(closing, 2 * kReapBound);
    for (const auto& m : c.messages())
        EXPECT_EQ(m.find("still running"), std::string::npos) << m;
    ::signal(SIGCHLD, SIG_DFL);
    EXPECT_TRUE(NoChildren());
}
