// Ctrl-C in a terminal: SIGINT goes to the front-end's whole process group. The front-end's handler
// cancels the page; the backend program is in a group of its own and never sees the signal, so
// whether it would ignore SIGINT or die of it, the page ends with SANE_STATUS_CANCELLED and the
// handle scans again.
#include "tests/scan/scan_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace scan_test {
namespace {

using peer::ImageStream;
using peer::OnSignal;

testing_support::Library* g_lib = nullptr;
SANE_Handle g_handle = nullptr;
std::atomic<int> g_interrupts{0};

// As scanimage's handler does: cancel the scan, let the read in progress end.
void OnInterrupt(int) {
    const int saved = errno;
    if (g_interrupts++ == 0) g_lib->cancel(g_handle);
    errno = saved;
}

struct InterruptCase {
    const char* name;
    OnSignal program_on_sigint;
    friend void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }
};

class Interrupt : public ScanCase, public ::testing::WithParamInterface<InterruptCase> {
  protected:
    void SetUp() override {
        // The case's own process group, so that the signal reaches this process (and whatever the
        // library leaves in its group) and nothing else of the test run.
        if (::getpgrp() != ::getpid()) {
            ASSERT_EQ(::setpgid(0, 0), 0);
        }
        g_interrupts = 0;
        struct sigaction sa {};
        sa.sa_handler = OnInterrupt;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(::sigaction(SIGINT, &sa, nullptr), 0);
    }
    void TearDown() override { ::signal(SIGINT, SIG_DFL); }
};

TEST_P(Interrupt, CtrlCDuringAPageCancelsItAndTheHandleScansAgain) {
    const std::string first = Pattern(100, 3);
    peer::Script s;
    s.on_signal(SIGINT, GetParam().program_on_sigint);
    s.handshake().start(ImageStream().record(first).end(), SANE_STATUS_GOOD, peer::ChannelEnd{4 + 10, true});
    Cancel(s);
    s.start(ImageStream().record("again").end());
    Open(s);
    g_lib = &m_lib;
    g_handle = m_h;
    testing_support::Watchdog watchdog(30);

    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    EXPECT_EQ(Read(10).bytes, first.substr(0, 10));
    // Ctrl-C: to the whole process group. The handler runs on this thread before kill returns.
    ASSERT_EQ(::kill(0, SIGINT), 0);
    EXPECT_EQ(g_interrupts.load(), 1);
    const ReadResult r = Read(10);
    EXPECT_EQ(r.status, SANE_STATUS_CANCELLED);
    EXPECT_EQ(r.len, 0);

    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    const ReadResult again = ReadToEnd(10);
    EXPECT_EQ(again.bytes, "again");
    EXPECT_EQ(again.status, SANE_STATUS_EOF);
    EXPECT_EQ(CloseAndRequests(), StartRequest() + CancelRequest() + StartRequest() + CloseAndExit());
    const peer::Record rec = peer::Peer(1);
    EXPECT_FALSE(rec.got_signal(SIGINT)) << "the program saw the front-end's Ctrl-C";
    EXPECT_NE(rec.pgid, ::getpgrp());
}

INSTANTIATE_TEST_SUITE_P(Programs, Interrupt,
                         ::testing::Values(InterruptCase{"ignores_sigint", OnSignal::record},
                                           InterruptCase{"dies_on_sigint", OnSignal::die}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace scan_test
