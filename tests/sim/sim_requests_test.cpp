// The simulator on its own, as a child process spoken to in raw bytes over a socket pair: what it
// answers to requests the library would never send, what its replies carry, and the image stream
// it puts on the pipe. Requests are built and replies read apart from the product's codec.
#include "codec/codec.h"
#include "base/unique_fd.h"
#include "sim/options.h"
#include "sim/pattern.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/messages.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using msg::Bytes;

// Reads exactly n bytes, waiting at most a few seconds for each piece.
bool ReadExactly(int fd, void* out, size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 5000) != 1) return false;
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

int32_t BigEndian(const unsigned char* b) {
    return static_cast<int32_t>(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
}

class SimRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        m_pid = ::fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            ::dup2(sv[1], 0);
            ::dup2(sv[1], 1);
            const std::string sim = testing_support::SimulatorPath();
            ::execl(sim.c_str(), "-libusb", "libusb:002:010", "-name", "mq-4410", "-bacend", "BACEND_NAME",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(sv[1]);
        m_fd.reset(sv[0]);
    }

    void TearDown() override {
        m_fd.reset();
        int status = 0;
        // A simulator that does not end at end of file fails the case instead of stalling it.
        if (!e2e::WaitFor(m_pid, 5000, status)) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            FAIL() << "the simulator did not end at end of file";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "simulator ended with status " << status;
    }

    void Send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t r = ::write(m_fd.get(), bytes.data() + done, bytes.size() - done);
            ASSERT_GT(r, 0) << "the simulator stopped reading";
            done += static_cast<size_t>(r);
        }
    }

    // One reply word, failing the case when none comes within a few seconds.
    int32_t Word() {
        unsigned char b[4] = {};
        EXPECT_TRUE(ReadExactly(m_fd.get(), b, 4)) << "no reply";
        return BigEndian(b);
    }
    std::string Raw(int32_t len) {
        std::string s(static_cast<size_t>(len > 0 ? len : 0), '\0');
        if (len > 0) {
            EXPECT_TRUE(ReadExactly(m_fd.get(), s.data(), s.size()));
        }
        return s;
    }
    std::string String() { return Raw(Word()); }

    void Open() {
        Send(msg::InitRequest("tester"));
        ASSERT_EQ(Word(), SANE_STATUS_GOOD);
        Word();
        Send(msg::OpenRequest("libusb:002:010"));
        ASSERT_EQ(Word(), SANE_STATUS_GOOD);
        Word();
        String();
    }

    // A CONTROL_OPTION reply: status, info, type, and the value (its last word, or its raw bytes).
    struct Control {
        int32_t status, info, type, value;
        std::string text;
    };
    Control SetWord(int32_t option, int32_t type, int32_t value, int32_t action = SANE_ACTION_SET_VALUE) {
        Send(msg::ControlOptionRequest(option, action, type, 4).word(value));
        return ReadControl();
    }
    // A string set with a value buffer of size bytes: the text, then NULs.
    Control SetText(int32_t option, const std::string& text, int32_t size) {
        std::string value = text;
        value.resize(static_cast<size_t>(size), '\0');
        Send(msg::ControlOptionRequest(option, SANE_ACTION_SET_VALUE, SANE_TYPE_STRING, size).raw(value));
        return ReadControl();
    }
    Control ReadControl() {
        Control c{Word(), Word(), Word(), 0, {}};
        if (c.type >= SANE_TYPE_BOOL && c.type <= SANE_TYPE_FIXED) {
            Word(); // size
            const int32_t count = Word();
            for (int32_t i = 0; i < count; ++i)
                c.value = Word();
        } else if (c.type == SANE_TYPE_STRING) {
            Word();
            c.text = Raw(Word());
        } else {
            Word();
            Word();
        }
        String(); // resource
        return c;
    }

    // GET_PARAMETERS: the status and the six words.
    std::vector<int32_t> Parameters() {
        Send(msg::GetParametersRequest());
        std::vector<int32_t> v;
        for (int i = 0; i < 7; ++i)
            v.push_back(Word());
        return v;
    }

    // START: the status and the port; the byte order and resource are read and dropped.
    std::pair<int32_t, int32_t> Start() {
        Send(msg::StartRequest());
        const int32_t status = Word();
        const int32_t port = Word();
        Word();
        String();
        return {status, port};
    }

    UniqueFD OpenChannel(int32_t port) {
        return UniqueFD(::open(("/proc/" + std::to_string(m_pid) + "/fd/" + std::to_string(port)).c_str(),
                               O_RDONLY | O_CLOEXEC));
    }

    pid_t m_pid = -1;
    UniqueFD m_fd;
};

TEST_F(SimRequests, RefusesRequestsOutOfTurn) {
    // Nothing open yet: every request gets an error status in its own reply layout.
    EXPECT_EQ(Parameters(), (std::vector<int32_t>{SANE_STATUS_INVAL, 0, 0, 0, 0, 0, 0}));
    const auto [status, port] = Start();
    EXPECT_EQ(status, SANE_STATUS_INVAL);
    EXPECT_EQ(port, 0);
    Send(msg::GetOptionDescriptorsRequest());
    EXPECT_EQ(Word(), 0) << "descriptor count";
    Send(msg::CancelRequest());
    EXPECT_EQ(Word(), SANE_STATUS_INVAL);
    Send(msg::OpenRequest("libusb:002:010"));
    EXPECT_EQ(Word(), SANE_STATUS_INVAL) << "OPEN before INIT";
    Word();
    String();

    Send(msg::InitRequest(""));
    EXPECT_EQ(Word(), SANE_STATUS_GOOD);
    EXPECT_EQ(Word(), SANE_VERSION_CODE(1, 0, 3));
    const std::string names[] = {"libusb:009:009", std::string(5000, 'x')};
    for (const std::string& name : names) {
        // The long one is read and dropped, past the text buffer's 4096 bytes.
        Send(msg::OpenRequest(name.c_str()));
        EXPECT_EQ(Word(), SANE_STATUS_INVAL) << name.substr(0, 20);
        Word();
        String();
    }
    Open();
    Send(msg::OpenRequest("libusb:002:010"));
    EXPECT_EQ(Word(), SANE_STATUS_DEVICE_BUSY);
    Word();
    String();
    // A handle word other than 0 names no open device.
    Send(msg::GetParametersRequest(7));
    EXPECT_EQ(Word(), SANE_STATUS_INVAL);
    for (int i = 0; i < 6; ++i)
        Word();
    // Procedures it does not serve, GET_DEVICES among them, get a bare status.
    Send(Bytes().word(msg::GET_DEVICES));
    EXPECT_EQ(Word(), SANE_STATUS_UNSUPPORTED);
    Send(Bytes().word(42));
    EXPECT_EQ(Word(), SANE_STATUS_UNSUPPORTED);
    EXPECT_EQ(Parameters()[0], SANE_STATUS_GOOD) << "out of step after the refusals";
    Send(msg::ExitRequest());
}

TEST_F(SimRequests, RejectsBadOptionControlsAndStaysInStep) {
    Open();
    struct Row {
        const char* what;
        int32_t option, type, value, action;
        const char* text; // a string value instead of the word
    };
    const Row rows[] = {
        {"unknown option", 99, SANE_TYPE_INT, 1, SANE_ACTION_SET_VALUE, nullptr},
        {"negative option", -1, SANE_TYPE_INT, 1, SANE_ACTION_GET_VALUE, nullptr},
        {"option count is read-only", 0, SANE_TYPE_INT, 3, SANE_ACTION_SET_VALUE, nullptr},
        {"group has no value", 1, SANE_TYPE_GROUP, 0, SANE_ACTION_GET_VALUE, nullptr},
        {"wrong type", sim::OPT_RESOLUTION, SANE_TYPE_FIXED, 300, SANE_ACTION_SET_VALUE, nullptr},
        {"nothing is automatic", sim::OPT_RESOLUTION, SANE_TYPE_INT, 0, SANE_ACTION_SET_AUTO, nullptr},
        {"unknown action", sim::OPT_RESOLUTION, SANE_TYPE_INT, 300, 7, nullptr},
        {"unknown string", sim::OPT_MODE, SANE_TYPE_STRING, 0, SANE_ACTION_SET_VALUE, "Sepia"},
        {"a prefix of two entries", sim::OPT_SOURCE, SANE_TYPE_STRING, 0, SANE_ACTION_SET_VALUE, "adf"},
        {"longer than any entry", sim::OPT_MODE, SANE_TYPE_STRING, 0, SANE_ACTION_SET_VALUE, "Colors"},
        {"an empty string", sim::OPT_MODE, SANE_TYPE_STRING, 0, SANE_ACTION_SET_VALUE, ""},
        {"an inactive option's set", sim::OPT_THRESHOLD, SANE_TYPE_INT, 100, SANE_ACTION_SET_VALUE, nullptr},
        {"an inactive option's get", sim::OPT_THRESHOLD, SANE_TYPE_INT, 0, SANE_ACTION_GET_VALUE, nullptr},
    };
    for (const Row& r : rows) {
        const Control c = r.text != nullptr ? SetText(r.option, r.text, 8)
                          : r.action == SANE_ACTION_GET_VALUE
                              ? (Send(msg::ControlOptionRequest(r.option, 0, r.type, 4)), ReadControl())
                              : SetWord(r.option, r.type, r.value, r.action);
        EXPECT_EQ(c.status, SANE_STATUS_INVAL) << r.what;
        EXPECT_EQ(c.info, 0) << r.what;
    }
    // A string value longer than any buffer is read and dropped.
    EXPECT_EQ(SetText(sim::OPT_MODE, std::string(100000, 'G'), 100000).status, SANE_STATUS_INVAL);

    // Still in step, and nothing was changed: the default frame and mode.
    const std::vector<int32_t> p = Parameters();
    EXPECT_EQ(p[0], SANE_STATUS_GOOD);
    EXPECT_EQ(p[1], SANE_FRAME_RGB);
    EXPECT_EQ(p[4], sim::pixels_for(sim::kMaxWidth, 150));
    Send(msg::ExitRequest());
}

TEST_F(SimRequests, RepliesCarryTheValueTaken) {
    Open();
    // The adjusted word, and the listed string whole with its NUL whatever the request's buffer:
    // cutting it to the caller's text is the library's business.
    const Control resolution = SetWord(sim::OPT_RESOLUTION, SANE_TYPE_INT, 280);
    EXPECT_EQ(resolution.status, SANE_STATUS_GOOD);
    EXPECT_EQ(resolution.info, SANE_INFO_INEXACT | SANE_INFO_RELOAD_PARAMS);
    EXPECT_EQ(resolution.value, 300);
    const Control mode = SetText(sim::OPT_MODE, "gr", 3);
    EXPECT_EQ(mode.status, SANE_STATUS_GOOD);
    EXPECT_EQ(mode.info, SANE_INFO_RELOAD_PARAMS);
    EXPECT_EQ(mode.text, std::string("Gray", 5));
    const Control sheets = SetWord(sim::OPT_SHEETS, SANE_TYPE_INT, 500);
    EXPECT_EQ(sheets.info, SANE_INFO_INEXACT);
    EXPECT_EQ(sheets.value, sim::kMaxSheets);
    Send(msg::ControlOptionRequest(sim::OPT_SHEETS, SANE_ACTION_GET_VALUE, SANE_TYPE_INT, 4));
    EXPECT_EQ(ReadControl().value, sim::kMaxSheets) << "the value read back is the one taken";
    Send(msg::ExitRequest());
}

TEST_F(SimRequests, StreamsWholeLinesInRecordsEndedByEof) {
    Open();
    EXPECT_EQ(SetText(sim::OPT_MODE, "Gray", 8).info, SANE_INFO_RELOAD_PARAMS);
    EXPECT_EQ(SetWord(sim::OPT_BR_X, SANE_TYPE_FIXED, SANE_FIX(100)).status, SANE_STATUS_GOOD);
    EXPECT_EQ(SetWord(sim::OPT_BR_Y, SANE_TYPE_FIXED, SANE_FIX(50)).status, SANE_STATUS_GOOD);
    const std::vector<int32_t> before = Parameters();

    const auto [status, port] = Start();
    ASSERT_EQ(status, SANE_STATUS_GOOD);
    ASSERT_GT(port, 2);
    EXPECT_EQ(Parameters(), before) << "parameters changed with the start";
    UniqueFD data = OpenChannel(port);
    ASSERT_TRUE(data.owns());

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
    wire::CFdTransport channel(data.get());
    wire::RecordHeader h;
    for (;;) {
        ASSERT_TRUE(wire::Decode(channel, h).ok());
        if (h.end()) break;
        ++records;
        EXPECT_LE(h.length, 32u * 1024);
        EXPECT_EQ(h.length % static_cast<uint32_t>(want.bytes_per_line), 0u) << "a record that splits a line";
        std::string chunk(h.length, '\0');
        ASSERT_TRUE(wire::DecodeRecordData(channel, chunk.data(), chunk.size()).ok());
        image += chunk;
    }
    EXPECT_EQ(h.status, SANE_STATUS_EOF);
    EXPECT_GT(records, 1);
    ASSERT_EQ(image.size(), static_cast<size_t>(want.bytes_per_line) * static_cast<size_t>(want.lines));
    EXPECT_EQ(sim::fnv1a64(image.data(), image.size()), sim::page_checksum(settings));

    // One sheet was loaded: the feeder is empty now, and refilled once it has said so.
    EXPECT_EQ(Start(), std::make_pair(int32_t{SANE_STATUS_NO_DOCS}, int32_t{0}));
    EXPECT_EQ(Start().first, SANE_STATUS_GOOD);
    Send(msg::ExitRequest());
}

TEST_F(SimRequests, AnswersCancelWhileThePipeIsFull) {
    Open();
    const auto [status, port] = Start(); // a full colour page, megabytes that nobody reads
    ASSERT_EQ(status, SANE_STATUS_GOOD);
    UniqueFD data = OpenChannel(port);
    ASSERT_TRUE(data.owns());
    EXPECT_EQ(SetWord(sim::OPT_RESOLUTION, SANE_TYPE_INT, 300).status, SANE_STATUS_DEVICE_BUSY)
        << "set mid-page";

    Send(msg::CancelRequest());
    EXPECT_EQ(Word(), SANE_STATUS_GOOD);
    // The writer has stopped and both its ends are closed: what the pipe held, then end of file.
    size_t rest = 0;
    char buf[65536];
    ssize_t n = -1;
    pollfd p{data.get(), POLLIN, 0};
    while (::poll(&p, 1, 5000) == 1 && (n = ::read(data.get(), buf, sizeof buf)) > 0)
        rest += static_cast<size_t>(n);
    EXPECT_EQ(n, 0) << "the pipe did not end";
    EXPECT_LT(rest, 1024u * 1024);
    Send(msg::ExitRequest());
}

TEST_F(SimRequests, EndsAtEndOfFileInTheMiddleOfAPage) {
    Open();
    EXPECT_EQ(Start().first, SANE_STATUS_GOOD);
    // TearDown closes the socket with the writer stuck on the full pipe; the program must end.
}

TEST(SimCommandLine, RefusesAnythingButTheBackendProgramsArguments) {
    const std::string sim = testing_support::SimulatorPath();
    std::string out;
    EXPECT_EQ(testing_support::Run("'" + sim + "' -libusb libusb:002:010 -name mq-4410 2>&1", &out), 2);
    EXPECT_NE(out.find("usage"), std::string::npos) << out;
}

} // namespace
