// The test peer itself, driven over a real socket pair without the library: what every other
// test reads from its records must be what really crossed the socket.
#include "capture/format.h"
#include "base/unique_fd.h"
#include "codec/wire.h"
#include "tests/peer/script.h"
#include "tests/support/library_case.h"
#include "tests/support/support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

extern char** environ;

namespace {

using peer::Bytes;

// One peer started the way the library starts a backend program: the socket on 0 and 1.
class PeerProcess {
  public:
    PeerProcess() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw std::runtime_error("socketpair");
        m_fd.reset(sv[0]);
        const UniqueFD theirs(sv[1]);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
        posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
        std::string path = testing_support::PeerPath();
        char a0[] = "-libusb", a1[] = "with space";
        char* argv[] = {a0, a1, nullptr};
        int err = ::posix_spawn(&m_pid, path.c_str(), &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        if (err != 0) throw std::runtime_error("spawn");
    }
    ~PeerProcess() {
        m_fd.reset();
        wait();
    }
    void send(const std::string& b) {
        ASSERT_EQ(::write(m_fd.get(), b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    std::string receive(size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::read(m_fd.get(), out.data() + got, n - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }
    void hangup() { m_fd.reset(); }
    // Whether anything arrives within ms.
    bool readable(int ms) {
        pollfd p{m_fd.get(), POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    // Exit status, once.
    int wait() {
        if (m_pid <= 0) return m_status;
        int st = 0;
        ::waitpid(m_pid, &st, 0);
        m_pid = 0;
        m_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return m_status;
    }
    pid_t pid() const { return m_pid; }

  private:
    UniqueFD m_fd;
    pid_t m_pid = 0;
    int m_status = -1;
};

TEST(Peer, RecordsBytesArgvDescriptorsAndEndOfFile) {
    testing_support::TestDir dir;
    peer::Script().read(4).read_string().reply({7, -2}).write(Bytes().string("ok")).save();
    PeerProcess p;
    const std::string request = Bytes().word(2).string("libusb:002:010");
    p.send(request);
    EXPECT_EQ(peer::Hex(p.receive(15)), peer::Hex(Bytes().words({7, -2}).string("ok")));
    p.send("tail");
    p.hangup();
    EXPECT_EQ(p.wait(), 0);

    peer::Record r = peer::Peer(1);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.input, request + "tail"); // the implicit read to end of file took the rest
    EXPECT_TRUE(r.eof);
    EXPECT_EQ(r.argv, (std::vector<std::string>{"-libusb", "with space"}));
    EXPECT_EQ(r.stdio[0].type, "socket");
    EXPECT_EQ(r.stdio[0].id, r.stdio[1].id);
    EXPECT_EQ(r.stdio[2].id, peer::DescriptorId(2));
    EXPECT_EQ(peer::PeerCount(), 1);
}

TEST(Peer, ChannelCutReplyExitAndPerInstanceScript) {
    testing_support::TestDir dir;
    const std::string stream = peer::ImageStream().record("abc").record("").end();
    // The second peer to start gets its own script; the first takes the common one.
    peer::Script().start(stream).read(1).write_cut(Bytes().words({1, 2}), 6).exit(3).save();
    peer::Script().exit(4).save(2);

    PeerProcess p;
    p.send(msg::StartRequest());
    std::string reply = p.receive(12);
    ASSERT_EQ(reply.size(), 12u);
    const int32_t port = wire::getWord(reinterpret_cast<const unsigned char*>(reply.data() + 4));
    EXPECT_EQ(reply.substr(0, 4), Bytes().word(0).str());
    std::string path = "/proc/" + std::to_string(p.pid()) + "/fd/" + std::to_string(port);
    int data = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(data, 0) << path;
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = ::read(data, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    ::close(data);
    EXPECT_EQ(peer::Hex(got), peer::Hex(stream));
    EXPECT_EQ(p.receive(5), Bytes().string("").str()); // rest of the START reply
    p.send("x");
    EXPECT_EQ(peer::Hex(p.receive(100)), "00 00 00 01 00 00"); // cut after 6 bytes, then end of file
    EXPECT_EQ(p.wait(), 3);

    PeerProcess second;
    EXPECT_EQ(second.wait(), 4);

    peer::Record r = peer::Peer(1);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_FALSE(r.eof);
    EXPECT_TRUE(r.has_event("channel 1 wrote " + std::to_string(stream.size()) + " closed"));
    EXPECT_EQ(peer::Peer(2).exit_status, 4);
}

} // namespace

namespace {

TEST(Peer, WatchdogEndsAForgottenPeer) {
    testing_support::TestDir dir;
    peer::Script().lifetime(1).read_eof().save();
    PeerProcess p; // never hangs up
    EXPECT_EQ(p.wait(), 99);
    peer::Record r = peer::Peer(1, 0);
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(r.has_event("watchdog"));
    EXPECT_EQ(peer::PeerWithPid(r.pid, 0).instance, 1);
}

} // namespace

namespace {

TEST(Peer, DroppedChannelIsNoLongerReachable) {
    testing_support::TestDir dir;
    peer::Script().channel("abc").drop_channel().port().read_eof().save();
    PeerProcess p;
    std::string reply = p.receive(4);
    ASSERT_EQ(reply.size(), 4u);
    const int32_t port = wire::getWord(reinterpret_cast<const unsigned char*>(reply.data()));
    EXPECT_GT(port, 2);
    std::string path = "/proc/" + std::to_string(p.pid()) + "/fd/" + std::to_string(port);
    EXPECT_LT(::open(path.c_str(), O_RDONLY | O_CLOEXEC), 0);
    p.hangup();
    EXPECT_EQ(p.wait(), 0);
}

} // namespace

namespace {

// A small capture: INIT, START with two records and the end marker, CLOSE and EXIT. Line numbers
// matter to the cases: START's procedure word is line 11, its handle word line 12.
std::string Capture(const std::string& records = "0.000040 < image record 3 fnv1a64 0000000000000000\n"
                                                 "0.000041 < image record 2 fnv1a64 0000000000000000\n",
                    const char* data = "no") {
    return std::string(
               "# the program's side of one open, start and close\n"
               "mq4410-capture 1 device libusb:002:010 model mq-4410 started 2026-12-24T01:00:00Z data ") +
           data +
           "\n"
           "0.000001 > INIT\n"
           "0.000002 >   word procedure 0\n"
           "0.000002 >   word version 0\n"
           "0.000003 >   string user 5 \"root\"\n"
           "0.000010 < INIT\n"
           "0.000011 <   word status 0\n"
           "0.000011 <   word version 16777219\n"
           "0.000020 > START\n"
           "0.000021 >   word procedure 7\n"
           "0.000021 >   word handle 0\n"
           "0.000030 < START\n"
           "0.000031 <   word status 0\n"
           "0.000031 <   word port 9\n"
           "0.000031 <   word byte_order 4660\n"
           "0.000032 <   string resource 1 \"\"\n"
           "0.000033 - channel open\n" +
           records +
           "0.000042 < image end 5\n"
           "0.000050 > CLOSE\n"
           "0.000051 >   word procedure 3\n"
           "0.000051 >   word handle 0\n"
           "0.000052 > EXIT\n"
           "0.000053 >   word procedure 10\n";
}

void SaveReplay(const std::string& capture) {
    testing_support::WriteFile("recorded.capture", capture);
    peer::Script().replay("recorded.capture").save();
}

// Runs START against a replaying peer and returns what its channel carried.
std::string StartAndReadChannel(PeerProcess& p) {
    p.send(msg::StartRequest());
    const std::string reply = p.receive(17);
    if (reply.size() != 17) return "no START reply";
    EXPECT_EQ(reply.substr(0, 4), msg::Word(0));
    EXPECT_EQ(reply.substr(8), Bytes().word(4660).string("").str());
    const int32_t port = wire::getWord(reinterpret_cast<const unsigned char*>(reply.data() + 4));
    const std::string path = "/proc/" + std::to_string(p.pid()) + "/fd/" + std::to_string(port);
    const UniqueFD data(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!data.owns()) return "no channel at " + path;
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = ::read(data.get(), buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

// The replay answers a library whose login name differs from the recording's, gives its own
// channel for the recorded one, and fills records kept without their bytes.
TEST(PeerReplay, AnswersAMatchingConversationAsRecorded) {
    const std::string abc_sum = [] {
        char hex[17];
        capture::CText t(hex, sizeof hex);
        t.hex(capture::Checksum(capture::kChecksumStart, "abc", 3), 16).ch('\0');
        return std::string(hex);
    }();
    struct Row {
        const char* name;
        std::string capture;
        std::string channel;
    } rows[] = {
        {"filler of the recorded lengths", Capture(),
         msg::ImageStream().record("\x7f\x7f\x7f").record("\x7f\x7f").end(5)},
        {"the recorded bytes",
         Capture("0.000040 < image data 616263\n0.000040 < image record 3 fnv1a64 " + abc_sum + "\n", "yes"),
         msg::ImageStream().record("abc").end(5)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing_support::TestDir dir;
        SaveReplay(row.capture);
        PeerProcess p;
        p.send(msg::InitRequest("someone-else"));
        EXPECT_EQ(peer::Hex(p.receive(8)), peer::Hex(msg::InitReply(0, 16777219)));
        EXPECT_EQ(peer::Hex(StartAndReadChannel(p)), peer::Hex(row.channel));
        p.send(msg::CloseAndExit());
        p.hangup();
        EXPECT_EQ(p.wait(), 0);
        const peer::Record r = peer::Peer(1);
        EXPECT_TRUE(r.has_event("replay done")) << testing_support::ReadFile("peer.1.info");
        EXPECT_FALSE(r.has_event("replay differs"));
    }
}

// The first difference ends the replay, named by the capture's line and the request's byte, with
// both sides.
TEST(PeerReplay, FailsAtTheFirstDifferenceWithBothSides) {
    struct Row {
        const char* name;
        std::string requests; // after INIT
        const char* event;
    } rows[] = {
        {"another handle", msg::StartRequest(1),
         "replay differs at line 12 (START, byte 16): recorded word handle 0, received word handle 1"},
        {"another request", msg::GetParametersRequest(),
         "replay differs at line 11 (START, byte 12): recorded word procedure 7, received word procedure 6"},
        {"a hang-up", "",
         "replay differs at line 11 (START, byte 12): recorded word procedure 7, received end of file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing_support::TestDir dir;
        SaveReplay(Capture());
        PeerProcess p;
        p.send(msg::InitRequest(nullptr));
        EXPECT_EQ(p.receive(8).size(), 8u);
        if (!row.requests.empty()) p.send(row.requests);
        p.hangup();
        EXPECT_EQ(p.wait(), 0);
        const peer::Record r = peer::Peer(1);
        EXPECT_TRUE(r.has_event(row.event)) << testing_support::ReadFile("peer.1.info");
        EXPECT_FALSE(r.has_event("replay done"));
    }

    // More than the recording said: the difference is at its end.
    testing_support::TestDir dir;
    SaveReplay(Capture());
    PeerProcess p;
    p.send(msg::InitRequest(nullptr));
    EXPECT_EQ(p.receive(8).size(), 8u);
    (void)StartAndReadChannel(p);
    p.send(msg::CloseAndExit() + msg::GetParametersRequest());
    p.hangup();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_TRUE(peer::Peer(1).has_event("replay differs at line 26 (end of the conversation): recorded "
                                        "nothing more, received bytes 00 00 00 06 00 00 00 00"))
        << testing_support::ReadFile("peer.1.info");
}

// A reply that was cut short when it was recorded is cut at the same field again.
TEST(PeerReplay, CutsAReplyWhereTheRecordingWasCut) {
    testing_support::TestDir dir;
    std::string capture = Capture();
    // The program went away after INIT's status word: nothing the library sent got through since.
    const std::string whole = "0.000011 <   word version 16777219\n";
    capture.replace(capture.find(whole), whole.size(), "0.000011 <   short\n");
    capture.erase(capture.find("0.000020 > START"));
    SaveReplay(capture);
    PeerProcess p;
    p.send(msg::InitRequest(nullptr));
    EXPECT_EQ(peer::Hex(p.receive(8)), peer::Hex(msg::Word(0)));
    EXPECT_EQ(p.wait(), 0);
    const peer::Record r = peer::Peer(1);
    EXPECT_TRUE(r.has_event("replay cut at line 9 as recorded")) << testing_support::ReadFile("peer.1.info");
}

// The silent and the slow program: after its first reply the peer answers nothing more, records
// what comes, and takes its time to end once the socket closes.
TEST(Peer, StopsAnsweringThenEndsSlowly) {
    testing_support::TestDir dir;
    peer::Script().read(4).reply({1}).slow_end(1500).save();
    PeerProcess p;
    p.send(Bytes().word(6));
    EXPECT_EQ(p.receive(4), Bytes().word(1).str());
    p.send(Bytes().words({7, 0}));
    EXPECT_FALSE(p.readable(300)) << "a peer that stopped answering answered";
    const auto t0 = std::chrono::steady_clock::now();
    p.hangup();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
    peer::Record r = peer::Peer(1, 0);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.input, Bytes().words({6, 7, 0}).str());
    EXPECT_TRUE(r.eof);
}

} // namespace

namespace {

// An expect step answers the request it names; any other bytes, or a hang-up inside them, stop
// the script where it stands (the reply and the exit after it never come), and reading the
// record fails the test with both sides in hex, once.
TEST(PeerExpect, StopsAtAnotherRequestAndFailsTheTestWithBothSides) {
    struct Row {
        const char* name;
        std::string sent;
        std::string failure; // empty where the request matches
    } rows[] = {
        {"the expected request", msg::StartRequest(), ""},
        {"another procedure", msg::GetParametersRequest(),
         "expect differs at step 0, byte 3 of 8: expected 00 00 00 07 00 00 00 00, received 00 00 00 06 00 "
         "00 "
         "00 00"},
        {"another handle", msg::StartRequest(3),
         "expect differs at step 0, byte 7 of 8: expected 00 00 00 07 00 00 00 00, received 00 00 00 07 00 "
         "00 "
         "00 03"},
        {"a hang-up inside it", msg::Word(msg::START),
         "expect differs at step 0, byte 4 of 8: expected 00 00 00 07 00 00 00 00, received 00 00 00 07 then "
         "end of file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing_support::TestDir dir;
        peer::Script().expect(msg::StartRequest()).reply({5}).exit(7).save();
        PeerProcess p;
        p.send(row.sent);
        if (row.sent.size() < 8) p.hangup();
        const bool matches = row.failure.empty();
        if (matches) {
            EXPECT_EQ(peer::Hex(p.receive(4)), peer::Hex(msg::Word(5)));
            EXPECT_EQ(p.wait(), 7);
            EXPECT_EQ(peer::Peer(1).mismatch, "");
            continue;
        }
        EXPECT_EQ(p.receive(4), "") << "the peer answered a request it does not expect";
        EXPECT_EQ(p.wait(), 0) << "the script went on past the difference";
        peer::Record r;
        EXPECT_NONFATAL_FAILURE(r = peer::Peer(1), row.failure);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.mismatch, row.failure);
        EXPECT_EQ(r.input, row.sent);
        // Reported once: neither a second reading nor the fixtures' sweep fails the case again.
        (void)peer::Peer(1);
        peer::ReportMismatches();
    }
}

// Through the loaded library: a session whose request is not the one the script expects ends
// with the call failing, the library's close returning, and the fixtures' sweep failing the
// case with the request the library sent.
TEST(PeerExpect, TheLibrarySideSeesTheStopAndTheSweepReportsIt) {
    testing_support::LibraryCase c(testing_support::CaseSetup().peer());
    peer::Script().handshake().expect(msg::GetParametersRequest()).write(msg::ParametersReply(0, {})).save();
    SANE_Handle h = nullptr;
    ASSERT_EQ(c.lib.open(testing_support::kDeviceName, &h), SANE_STATUS_GOOD);
    EXPECT_EQ(c.lib.start(h), SANE_STATUS_IO_ERROR);
    c.lib.close(h);
    EXPECT_NONFATAL_FAILURE(
        peer::ReportMismatches(),
        "peer 1 got a request other than the one its script expects: expect differs at step 6, "
        "byte 3 of 8: expected 00 00 00 06 00 00 00 00, received 00 00 00 07 00 00 00 00");
}

} // namespace
