// The simulator on its own, as a child process spoken to in raw bytes over a socket pair: what it
// answers to requests the library would never send, and the image stream it puts on the pipe.
#include "codec/unique_fd.h"
#include "codec/wire.h"
#include "sim/options.h"
#include "sim/pattern.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Each case gets its own simulator process, with the socket pair's other end as its standard input
// and output. The helpers write request words and read replies field by field. The stream has no
// framing to recover by, so a case must read a reply to its last field before the next request, or
// the leftover words are taken for the next answer.
class SimRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        int sv[2];
        // Close-on-exec removes both original descriptors from the simulator, while the copies
        // dup2 makes on 0 and 1 stay open. If the child kept sv[0], it would hold the test's end
        // open itself and not see end of file when the test closes it.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        m_pid = ::fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            ::dup2(sv[1], 0);
            ::dup2(sv[1], 1);
            // execl returns only when it fails. The child then leaves with 127 through _exit,
            // without running the test program's own exit handlers, and TearDown reports that
            // status.
            const std::string sim = testing_support::SimulatorPath();
            ::execl(sim.c_str(), "-libusb", "libusb:002:010", "-name", "mq-4410", "-bacend", "BACEND_NAME",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(sv[1]);
        // The parent has closed its copy of the child's end, so if the simulator dies, reads here
        // see end of file instead of waiting.
        m_fd.reset(sv[0]);
    }

    // Closing the socket is the signal to stop for a simulator that was not sent EXIT. Either way
    // it has to leave by itself with status 0, which makes a crash during a case show up here.
    void TearDown() override {
        m_fd.reset();
        int status = 0;
        // A simulator that does not end at end of file fails the case instead of stalling it.
        if (!e2e::WaitFor(m_pid, 5000, status)) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            // The killed child has been reaped by now, so it is not left behind as a zombie. FAIL
            // returns from TearDown, and the status check below is skipped.
            FAIL() << "the simulator did not end at end of file";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "simulator ended with status " << status;
    }

    // A failed ASSERT leaves only this helper, not the case that called it: the test is marked as
    // failed but runs on.
    void Send(std::initializer_list<int32_t> words) {
        for (int32_t w : words)
            ASSERT_TRUE(wire::writeWord(m_fd.get(), w));
    }
    void SendString(const std::string& s) { ASSERT_TRUE(wire::writeString(m_fd.get(), s.c_str())); }

    // One reply word, failing the case when none comes within a few seconds.
    int32_t Word() {
        pollfd p{m_fd.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 5000), 1) << "no reply";
        // Zero would read as SANE_STATUS_GOOD, so the word starts from a value that no check
        // expects.
        int32_t v = -12345;
        EXPECT_TRUE(wire::readWord(m_fd.get(), v));
        return v;
    }
    // Strings travel as a length word followed by that many bytes. A length of 0 has no bytes
    // after it and gives an empty string.
    std::string String() {
        const int32_t len = Word();
        std::string s(static_cast<size_t>(len > 0 ? len : 0), '\0');
        if (len > 0) {
            EXPECT_TRUE(wire::readBytes(m_fd.get(), s.data(), s.size()));
        }
        return s;
    }

    // Does the handshake up to an open device. INIT answers with a status and a version word, OPEN
    // with a status, a handle and a resource string; the fields of no interest are still read to
    // stay in step.
    void Open() {
        Send({wire::SANE_NET_INIT, 0});
        SendString("tester");
        ASSERT_EQ(Word(), SANE_STATUS_GOOD);
        Word();
        Send({wire::SANE_NET_OPEN});
        SendString("libusb:002:010");
        ASSERT_EQ(Word(), SANE_STATUS_GOOD);
        Word();
        String();
    }

    // A CONTROL_OPTION exchange of a word option: the reply's status, info and value.
    struct Control {
        // The type decides how ReadControl reads what follows; value keeps 0 unless the reply
        // carries words.
        int32_t status, info, type, value;
    };
    // Builds the request in wire order: handle 0, option, action, type, a size of 4 bytes, one
    // element, and the element itself. The action can be replaced to send requests that are not
    // plain sets.
    Control SetWord(int32_t option, int32_t type, int32_t value, int32_t action = SANE_ACTION_SET_VALUE) {
        Send({wire::SANE_NET_CONTROL_OPTION, 0, option, action, type, 4, 1, value});
        return ReadControl();
    }
    Control ReadControl() {
        // The elements of a braced initializer are evaluated from left to right, so the three
        // reads come in wire order. As arguments of an ordinary function call their order would
        // not be fixed.
        Control c{Word(), Word(), Word(), 0};
        // The word types BOOL, INT and FIXED are numbered in a row, so a range check covers them.
        // They carry a size, a count and that many words, of which the last is kept.
        if (c.type >= SANE_TYPE_BOOL && c.type <= SANE_TYPE_FIXED) {
            Word(); // size
            const int32_t count = Word();
            for (int32_t i = 0; i < count; ++i)
                c.value = Word();
        } else if (c.type == SANE_TYPE_STRING) {
            // A string reply has its size, then a length and the bytes. The text is read only to
            // get past it.
            Word();
            const int32_t len = Word();
            std::string bytes(static_cast<size_t>(len), '\0');
            EXPECT_TRUE(wire::readBytes(m_fd.get(), bytes.data(), bytes.size()));
        } else {
            // Types without a value still have two words here, which must be taken off the stream
            // before the resource string.
            Word();
            Word();
        }
        String(); // resource
        return c;
    }

    // GET_PARAMETERS: the status and the six words.
    std::vector<int32_t> Parameters() {
        // The words come back as status, frame format, last-frame flag, bytes per line, pixels per
        // line, lines and depth. Index 4 is therefore the width in pixels.
        Send({wire::SANE_NET_GET_PARAMETERS, 0});
        std::vector<int32_t> v;
        for (int i = 0; i < 7; ++i)
            v.push_back(Word());
        return v;
    }

    pid_t m_pid = -1;
    UniqueFD m_fd;
};

// The refusals follow each other on one connection, so a reply that is a word too long or too
// short spoils the checks after it.
TEST_F(SimRequests, RefusesRequestsOutOfTurn) {
    // Nothing open yet: every request gets an error status in its own reply layout.
    EXPECT_EQ(Parameters(), (std::vector<int32_t>{SANE_STATUS_INVAL, 0, 0, 0, 0, 0, 0}));
    // A START reply keeps its four fields when refused: status, port, byte order and resource
    // string.
    Send({wire::SANE_NET_START, 0});
    EXPECT_EQ(Word(), SANE_STATUS_INVAL);
    EXPECT_EQ(Word(), 0) << "port";
    Word();
    String();
    // This reply has no status field, so a count of 0 is the only way to refuse it.
    Send({wire::SANE_NET_GET_OPTION_DESCRIPTORS, 0});
    EXPECT_EQ(Word(), 0) << "descriptor count";
    Send({wire::SANE_NET_CANCEL, 0});
    EXPECT_EQ(Word(), SANE_STATUS_INVAL);
    Send({wire::SANE_NET_OPEN});
    SendString("libusb:002:010");
    EXPECT_EQ(Word(), SANE_STATUS_INVAL) << "OPEN before INIT";
    Word();
    String();

    Send({wire::SANE_NET_INIT, 0});
    SendString("");
    EXPECT_EQ(Word(), SANE_STATUS_GOOD);
    EXPECT_EQ(Word(), SANE_VERSION_CODE(1, 0, 3));
    // The first name is well formed but belongs to another device, the second does not fit the
    // buffer. Its 5000 bytes must still be consumed, or the rest would be read as request words.
    const std::string names[] = {"libusb:009:009", std::string(5000, 'x')};
    for (const std::string& name : names) {
        Send({wire::SANE_NET_OPEN});
        SendString(name); // the long one is read and dropped, past the text buffer's 4096 bytes
        EXPECT_EQ(Word(), SANE_STATUS_INVAL) << name.substr(0, 20);
        Word();
        String();
    }
    // Sends a second INIT on the same connection, which must be accepted, and then opens the
    // device despite the failed attempts before.
    Open();
    Send({wire::SANE_NET_OPEN});
    SendString("libusb:002:010");
    EXPECT_EQ(Word(), SANE_STATUS_DEVICE_BUSY);
    Word();
    String();
    // A handle word other than 0 names no open device.
    Send({wire::SANE_NET_GET_PARAMETERS, 7});
    // A refused GET_PARAMETERS is as long as a good one, so its six further words have to be read
    // too.
    EXPECT_EQ(Word(), SANE_STATUS_INVAL);
    for (int i = 0; i < 6; ++i)
        Word();
    // Procedures it does not serve, GET_DEVICES among them, get a bare status.
    Send({wire::SANE_NET_GET_DEVICES});
    EXPECT_EQ(Word(), SANE_STATUS_UNSUPPORTED);
    // An unknown procedure has no known arguments to skip, so just its number is sent; a word
    // after it would be taken as the next request.
    Send({42});
    EXPECT_EQ(Word(), SANE_STATUS_UNSUPPORTED);
    EXPECT_EQ(Parameters()[0], SANE_STATUS_GOOD) << "out of step after the refusals";
    Send({wire::SANE_NET_EXIT});
}

// Sends the simulator values the library would have corrected or stopped. Where the library turns
// a resolution of 50 into 100, the simulator itself refuses 50.
TEST_F(SimRequests, RejectsBadOptionControlsAndStaysInStep) {
    Open();
    struct Row {
        const char* what;
        int32_t option, type, value, action, status;
    };
    const Row rows[] = {
        {"unknown option", 99, SANE_TYPE_INT, 1, SANE_ACTION_SET_VALUE, SANE_STATUS_INVAL},
        {"negative option", -1, SANE_TYPE_INT, 1, SANE_ACTION_GET_VALUE, SANE_STATUS_INVAL},
        {"option count is read-only", 0, SANE_TYPE_INT, 3, SANE_ACTION_SET_VALUE, SANE_STATUS_INVAL},
        {"group has no value", 1, SANE_TYPE_GROUP, 0, SANE_ACTION_GET_VALUE, SANE_STATUS_INVAL},
        {"wrong type", sim::OPT_RESOLUTION, SANE_TYPE_FIXED, 300, SANE_ACTION_SET_VALUE, SANE_STATUS_INVAL},
        {"nothing is automatic", sim::OPT_RESOLUTION, SANE_TYPE_INT, 0, SANE_ACTION_SET_AUTO,
         SANE_STATUS_INVAL},
        {"unknown action", sim::OPT_RESOLUTION, SANE_TYPE_INT, 300, 7, SANE_STATUS_INVAL},
        {"below the list", sim::OPT_RESOLUTION, SANE_TYPE_INT, 50, SANE_ACTION_SET_VALUE, SANE_STATUS_INVAL},
        {"beyond the sheet", sim::OPT_BR_X, SANE_TYPE_FIXED, SANE_FIX(216), SANE_ACTION_SET_VALUE,
         SANE_STATUS_INVAL},
        {"negative sheets", sim::OPT_SHEETS, SANE_TYPE_INT, -1, SANE_ACTION_SET_VALUE, SANE_STATUS_INVAL},
    };
    for (const Row& r : rows) {
        // A get has an element count of 0 and no value after it, so it cannot go through SetWord,
        // which sends one element. The comma operator makes sure the request is out before the
        // reply is read.
        const Control c =
            r.action == SANE_ACTION_GET_VALUE
                ? (Send({wire::SANE_NET_CONTROL_OPTION, 0, r.option, 0, r.type, 4, 0}), ReadControl())
                : SetWord(r.option, r.type, r.value, r.action);
        EXPECT_EQ(c.status, r.status) << r.what;
        EXPECT_EQ(c.info, 0) << r.what;
    }
    // A string value longer than any buffer is read and dropped.
    Send({wire::SANE_NET_CONTROL_OPTION, 0, sim::OPT_MODE, SANE_ACTION_SET_VALUE, SANE_TYPE_STRING, 100000,
          1});
    // The size word announced 100000 bytes, so exactly that many must follow for the next request
    // to be found.
    ASSERT_TRUE(wire::writeBytes(m_fd.get(), std::string(100000, 'G').data(), 100000));
    EXPECT_EQ(ReadControl().status, SANE_STATUS_INVAL);

    // Still in step, and nothing was changed: the default frame.
    const std::vector<int32_t> p = Parameters();
    EXPECT_EQ(p[0], SANE_STATUS_GOOD);
    EXPECT_EQ(p[4], sim::pixels_for(sim::kMaxWidth, 150));
    // A good set answers with the adjusted value and its info bits.
    const Control c = SetWord(sim::OPT_RESOLUTION, SANE_TYPE_INT, 280);
    EXPECT_EQ(c.status, SANE_STATUS_GOOD);
    EXPECT_EQ(c.info, SANE_INFO_INEXACT | SANE_INFO_RELOAD_PARAMS);
    EXPECT_EQ(c.value, 300);
    Send({wire::SANE_NET_EXIT});
}

TEST_F(SimRequests, StreamsWholeLinesInRecordsEndedByEof) {
    Open();
    // Padded to the 8 bytes announced in the request, which is the length of "Lineart", the
    // longest mode, with its NUL.
    const char gray[] = "Gray\0\0\0\0";
    Send({wire::SANE_NET_CONTROL_OPTION, 0, sim::OPT_MODE, SANE_ACTION_SET_VALUE, SANE_TYPE_STRING, 8, 1});
    ASSERT_TRUE(wire::writeBytes(m_fd.get(), gray, 8));
    EXPECT_EQ(ReadControl().info, SANE_INFO_RELOAD_PARAMS);
    EXPECT_EQ(SetWord(sim::OPT_BR_X, SANE_TYPE_FIXED, SANE_FIX(100)).status, SANE_STATUS_GOOD);
    EXPECT_EQ(SetWord(sim::OPT_BR_Y, SANE_TYPE_FIXED, SANE_FIX(50)).status, SANE_STATUS_GOOD);
    const std::vector<int32_t> before = Parameters();

    Send({wire::SANE_NET_START, 0});
    ASSERT_EQ(Word(), SANE_STATUS_GOOD);
    // Not a network port: the number is a descriptor in the simulator's own process. It must be
    // above 2, as 0 to 2 are the standard streams.
    const int32_t port = Word();
    Word();
    String();
    ASSERT_GT(port, 2);
    EXPECT_EQ(Parameters(), before) << "parameters changed with the start";
    // Opening the pipe through /proc gives the test a read end of its own, without passing a
    // descriptor over the socket.
    UniqueFD data(::open(("/proc/" + std::to_string(m_pid) + "/fd/" + std::to_string(port)).c_str(),
                         O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(data.isValid());

    // Fields not set here keep their PageSettings defaults, which must equal those of a freshly
    // opened simulator for the comparisons to hold.
    sim::PageSettings settings;
    settings.mode = sim::Mode::gray;
    settings.br_x = SANE_FIX(100);
    settings.br_y = SANE_FIX(50);
    settings.device = "libusb:002:010";
    const SANE_Parameters want = sim::parameters_for(settings);
    EXPECT_EQ(before, (std::vector<int32_t>{SANE_STATUS_GOOD, SANE_FRAME_GRAY, 1, want.bytes_per_line,
                                            want.pixels_per_line, want.lines, 8}));
    std::string image;
    int records = 0;
    // A record is a length word and that many bytes. The end marker takes the place of a length
    // and is followed by one status byte, so it has to be tested before the word is used as a
    // size.
    for (;;) {
        unsigned char head[4];
        ASSERT_TRUE(wire::readBytes(data.get(), head, 4));
        const auto len = static_cast<uint32_t>(wire::getWord(head));
        if (len == wire::kEndMarker) break;
        ++records;
        EXPECT_LE(len, 32u * 1024);
        EXPECT_EQ(len % static_cast<uint32_t>(want.bytes_per_line), 0u) << "a record that splits a line";
        std::string chunk(len, '\0');
        ASSERT_TRUE(wire::readBytes(data.get(), chunk.data(), len));
        image += chunk;
    }
    unsigned char end = 0;
    ASSERT_TRUE(wire::readBytes(data.get(), &end, 1));
    EXPECT_EQ(end, SANE_STATUS_EOF);
    // 100 by 50 mm at 150 dpi is about 590 by 295 gray bytes, some 174,000. With at most 32,768 in
    // a record that takes at least six, so the loop has really seen record boundaries.
    EXPECT_GT(records, 1);
    ASSERT_EQ(image.size(), static_cast<size_t>(want.bytes_per_line) * static_cast<size_t>(want.lines));
    EXPECT_EQ(sim::fnv1a64(image.data(), image.size()), sim::page_checksum(settings));

    // One sheet was loaded: the feeder is empty now.
    Send({wire::SANE_NET_START, 0});
    EXPECT_EQ(Word(), SANE_STATUS_NO_DOCS);
    EXPECT_EQ(Word(), 0);
    Word();
    String();
    Send({wire::SANE_NET_EXIT});
}

TEST_F(SimRequests, AnswersCancelWhileThePipeIsFull) {
    Open();
    Send({wire::SANE_NET_START, 0}); // a full colour page, megabytes that nobody reads
    ASSERT_EQ(Word(), SANE_STATUS_GOOD);
    const int32_t port = Word();
    Word();
    String();
    // The pipe is opened but left unread, so the page's writer gets stuck on it while requests
    // must still be answered.
    UniqueFD data(::open(("/proc/" + std::to_string(m_pid) + "/fd/" + std::to_string(port)).c_str(),
                         O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(data.isValid());
    EXPECT_EQ(SetWord(sim::OPT_RESOLUTION, SANE_TYPE_INT, 300).status, SANE_STATUS_DEVICE_BUSY)
        << "set mid-page";

    Send({wire::SANE_NET_CANCEL, 0});
    EXPECT_EQ(Word(), SANE_STATUS_GOOD);
    // The writer has stopped and both its ends are closed: what the pipe held, then end of file.
    size_t rest = 0;
    char buf[65536];
    // Only a read that returns 0 passes the check after the loop. If poll runs out of time, n
    // stays at -1 or at the last byte count, so a pipe that was not closed fails the case.
    ssize_t n = -1;
    pollfd p{data.get(), POLLIN, 0};
    while (::poll(&p, 1, 5000) == 1 && (n = ::read(data.get(), buf, sizeof buf)) > 0)
        rest += static_cast<size_t>(n);
    EXPECT_EQ(n, 0) << "the pipe did not end";
    // The default page is 1275 by 2100 pixels of 3 bytes, about 8 MB. Less than 1 MiB left over
    // shows that the cancel cut it short.
    EXPECT_LT(rest, 1024u * 1024);
    Send({wire::SANE_NET_EXIT});
}

// Neither CANCEL nor EXIT is sent, so the closed socket is the only notice the simulator gets.
TEST_F(SimRequests, EndsAtEndOfFileInTheMiddleOfAPage) {
    Open();
    Send({wire::SANE_NET_START, 0});
    ASSERT_EQ(Word(), SANE_STATUS_GOOD);
    // TearDown closes the socket with the writer stuck on the full pipe; the program must end.
}

// Needs no fixture, since the program should leave before it serves a request. The command lacks
// the last pair of arguments that SetUp passes, and 2>&1 catches the usage text on either stream.
TEST(SimCommandLine, RefusesAnythingButTheBackendProgramsArguments) {
    const std::string sim = testing_support::SimulatorPath();
    std::string out;
    EXPECT_EQ(testing_support::Run("'" + sim + "' -libusb libusb:002:010 -name mq-4410 2>&1", &out), 2);
    EXPECT_NE(out.find("usage"), std::string::npos) << out;
}

} // namespace
