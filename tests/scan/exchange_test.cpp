// GET_PARAMETERS, START and CANCEL on the socket, the data channel that start opens through
// /proc, and the select descriptor in every state of the channel.
#include "tests/scan/scan_fixture.h"
#include "tests/support/log_lines.h"

#include "codec/wire.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace scan_test {
namespace {

using peer::Bytes;
using peer::ImageStream;

const SANE_Parameters kParams = {SANE_FRAME_RGB, SANE_TRUE, 300, 100, -1, 8};

bool Same(const SANE_Parameters& a, const SANE_Parameters& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string Show(const SANE_Parameters& p) {
    return std::to_string(p.format) + " " + std::to_string(p.last_frame) + " " +
           std::to_string(p.bytes_per_line) + " " + std::to_string(p.pixels_per_line) + " " +
           std::to_string(p.lines) + " " + std::to_string(p.depth);
}

// A record that no reply can produce, to see whether a call wrote it.
SANE_Parameters Untouched() {
    SANE_Parameters p;
    std::memset(&p, 0x5A, sizeof p);
    return p;
}

using Exchange = ScanCase;

// Each request is its procedure number and the handle word 0. Cancel does not wait for its reply
// word; the next call reads it first, so the parameters reply after it is read in step.
TEST_F(Exchange, RequestsOnTheWireAndTheNextCallReadsCancelsWord) {
    const SANE_Parameters later = {SANE_FRAME_GRAY, SANE_FALSE, 7, 7, 7, 1};
    peer::Script s;
    s.handshake();
    Parameters(s, 0, kParams);
    s.start(ImageStream().record("ab").end());
    s.read(8).sleep(300).write(CancelReply(0x11111111));
    Parameters(s, 0, later);
    Open(s);

    SANE_Parameters p{};
    ASSERT_EQ(m_lib.get_parameters(m_h, &p), SANE_STATUS_GOOD);
    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    const auto t0 = std::chrono::steady_clock::now();
    m_lib.cancel(m_h);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250))
        << "cancel waited for the backend's answer";
    ASSERT_EQ(m_lib.get_parameters(m_h, &p), SANE_STATUS_GOOD);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250))
        << "get_parameters did not wait for the cancel's word";
    EXPECT_TRUE(Same(p, later)) << Show(p);

    EXPECT_EQ(peer::Hex(CloseAndRequests()),
              peer::Hex(GetParametersRequest() + StartRequest() + CancelRequest() + GetParametersRequest() +
                        CloseAndExit()));
    EXPECT_EQ(peer::Hex(GetParametersRequest()), "00 00 00 06 00 00 00 00");
    EXPECT_EQ(peer::Hex(StartRequest()), "00 00 00 07 00 00 00 00");
    EXPECT_EQ(peer::Hex(CancelRequest()), "00 00 00 08 00 00 00 00");
}

// The status word of the parameters reply is read and not used: a backend may flag its estimates
// before a scan. Every word goes into the record unchecked, lines -1 included.
TEST_F(Exchange, ParametersFillTheRecordWhateverTheStatusWord) {
    const int32_t statuses[] = {0, SANE_STATUS_INVAL, -1, 1000};
    SANE_Parameters odd = {SANE_FRAME_GRAY, -5, -1, 0, 0x7FFFFFFF, 16};
    const int32_t frame = 77; // no SANE_Frame: passed on all the same
    std::memcpy(&odd.format, &frame, sizeof frame);
    peer::Script s;
    s.handshake();
    for (int32_t st : statuses)
        Parameters(s, st, kParams);
    Parameters(s, 0, odd);
    Open(s);

    for (int32_t st : statuses) {
        SANE_Parameters p = Untouched();
        EXPECT_EQ(m_lib.get_parameters(m_h, &p), SANE_STATUS_GOOD) << "status word " << st;
        EXPECT_TRUE(Same(p, kParams)) << "status word " << st << ": " << Show(p);
    }
    SANE_Parameters p = Untouched();
    EXPECT_EQ(m_lib.get_parameters(m_h, &p), SANE_STATUS_GOOD);
    EXPECT_TRUE(Same(p, odd)) << Show(p);
    EXPECT_EQ(CloseAndRequests(), GetParametersRequest() + GetParametersRequest() + GetParametersRequest() +
                                      GetParametersRequest() + GetParametersRequest() + CloseAndExit());
}

// A parameters reply cut short, anywhere in its 28 bytes: SANE_STATUS_IO_ERROR, and the record is
// left as it was. The connection is out of step then, so later exchanges fail at once too.
class ParametersCut : public ScanCase, public ::testing::WithParamInterface<size_t> {};

TEST_P(ParametersCut, GivesIoErrorAndLeavesTheRecord) {
    const size_t k = GetParam();
    peer::Script s;
    s.handshake().expect(GetParametersRequest()).write_cut(ParametersReply(SANE_STATUS_GOOD, kParams), k);
    Open(s);

    SANE_Parameters p = Untouched();
    EXPECT_EQ(m_lib.get_parameters(m_h, &p), SANE_STATUS_IO_ERROR);
    EXPECT_TRUE(Same(p, Untouched())) << Show(p);
    EXPECT_EQ(m_lib.get_parameters(m_h, &p), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(m_lib.start(m_h), SANE_STATUS_IO_ERROR);
    m_lib.cancel(m_h);
    EXPECT_TRUE(Same(p, Untouched())) << Show(p);
    peer::Record r = peer::Peer(1);
    EXPECT_TRUE(r.finished);
}

INSTANTIATE_TEST_SUITE_P(Scan, ParametersCut, ::testing::Values(0, 3, 4, 16, 27));

struct StartRow {
    const char* name;
    int32_t status;
    // 0 or less: that port word; 1: a real channel of the peer; 2: a number the peer has not open.
    int32_t port;
    int32_t result;
    bool channel;
};

class Start : public ScanCase, public ::testing::WithParamInterface<StartRow> {};

// What start returns and whether a channel is open afterwards: the select descriptor and a read
// tell. A status without a channel is returned as it came (a sheetfed scanner says why it offers
// none); a status of 0 without a channel is an I/O error.
TEST_P(Start, ResultAndChannel) {
    const StartRow& row = GetParam();
    const std::string stream = ImageStream().record("page").end();
    peer::Script s;
    s.handshake();
    if (row.port == 1)
        s.start(stream, row.status);
    else
        StartWithoutChannel(s, row.status, row.port == 2 ? 999 : row.port);
    Open(s);

    EXPECT_EQ(static_cast<int32_t>(m_lib.start(m_h)), row.result);
    SANE_Int fd = 4242;
    if (row.channel) {
        ASSERT_EQ(m_lib.get_select_fd(m_h, &fd), SANE_STATUS_GOOD);
        EXPECT_EQ(OwnLink(fd), PeerLink(ChannelPort(1)));
        ReadResult r = ReadToEnd(64);
        EXPECT_EQ(r.bytes, "page");
        EXPECT_EQ(r.status, SANE_STATUS_EOF);
    } else {
        EXPECT_EQ(m_lib.get_select_fd(m_h, &fd), SANE_STATUS_INVAL);
        EXPECT_EQ(fd, 4242);
        ReadResult r = Read(64);
        EXPECT_EQ(r.status, SANE_STATUS_CANCELLED);
        EXPECT_EQ(r.len, 0);
    }
    EXPECT_EQ(CloseAndRequests(), StartRequest() + CloseAndExit());
}

INSTANTIATE_TEST_SUITE_P(
    Scan, Start,
    ::testing::Values(StartRow{"Good", 0, 1, SANE_STATUS_GOOD, true},
                      StartRow{"NoDocsWithChannel", SANE_STATUS_NO_DOCS, 1, SANE_STATUS_NO_DOCS, true},
                      StartRow{"GoodWithoutPort", 0, 0, SANE_STATUS_IO_ERROR, false},
                      StartRow{"NoDocs", SANE_STATUS_NO_DOCS, 0, SANE_STATUS_NO_DOCS, false},
                      StartRow{"Jammed", SANE_STATUS_JAMMED, -1, SANE_STATUS_JAMMED, false},
                      StartRow{"CoverOpen", SANE_STATUS_COVER_OPEN, 0, SANE_STATUS_COVER_OPEN, false},
                      StartRow{"UnknownStatus", 1000, -7, 1000, false},
                      StartRow{"GoodNegativePort", 0, -1, SANE_STATUS_IO_ERROR, false},
                      StartRow{"PortNotOpen", 0, 2, SANE_STATUS_IO_ERROR, false},
                      StartRow{"NoDocsPortNotOpen", SANE_STATUS_NO_DOCS, 2, SANE_STATUS_IO_ERROR, false}),
    [](const ::testing::TestParamInfo<StartRow>& i) { return std::string(i.param.name); });

// The port word names a descriptor in the backend program's process: the library opens exactly
// that one (not another channel of the same peer), read-only, blocking, close-on-exec, above the
// standard descriptors.
TEST_F(Exchange, ChannelIsThePeersDescriptorOpenedReadOnly) {
    peer::Script s;
    s.handshake()
        .expect(StartRequest())
        .channel(ImageStream().record("other").end())
        .channel(ImageStream().record("mine").end());
    s.reply({0}).port().write(Bytes().word(kByteOrder).string(""));
    Open(s);

    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    SANE_Int fd = -1;
    ASSERT_EQ(m_lib.get_select_fd(m_h, &fd), SANE_STATUS_GOOD);
    EXPECT_GT(fd, 2);
    EXPECT_NE(OwnLink(fd), "");
    EXPECT_EQ(OwnLink(fd), PeerLink(ChannelPort(2)));
    EXPECT_NE(OwnLink(fd), PeerLink(ChannelPort(1)));
    const int fl = ::fcntl(fd, F_GETFL);
    EXPECT_EQ(fl & O_ACCMODE, O_RDONLY);
    // The library waits for it in poll, where a cancel can wake it; read still blocks for the caller.
    EXPECT_NE(fl & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(ReadToEnd(100).bytes, "mine");
}

// The channel's states as start, read, cancel and a failed open move it, with the select
// descriptor and the count of our open descriptors at each step: a new start closes the old
// channel, whatever its reply (one without a port word too), a cancelled scan shows no descriptor and
// the next read closes it, and no state leaks a descriptor.
TEST_F(Exchange, ChannelStatesAndTheSelectDescriptor) {
    peer::Script s;
    s.handshake();
    s.start(ImageStream().record("first").end());
    s.start(ImageStream().record("second").end());
    StartWithoutChannel(s, SANE_STATUS_NO_DOCS, 0);
    s.start(ImageStream().record("third").end());
    Cancel(s);
    s.start(ImageStream().record("fourth").end());
    StartWithoutChannel(s, 0, 999);
    s.start(ImageStream().record("fifth").end());
    Open(s);

    int base = OpenDescriptorCount();
    auto select_fd = [&](SANE_Status want, int port) {
        SANE_Int fd = 4242;
        EXPECT_EQ(m_lib.get_select_fd(m_h, &fd), want);
        if (want == SANE_STATUS_GOOD)
            EXPECT_EQ(OwnLink(fd), PeerLink(ChannelPort(port))) << "channel " << port;
        else
            EXPECT_EQ(fd, 4242) << "the variable was written";
        EXPECT_EQ(OpenDescriptorCount(), base + (want == SANE_STATUS_GOOD ? 1 : 0));
    };

    select_fd(SANE_STATUS_INVAL, 0); // None
    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    select_fd(SANE_STATUS_GOOD, 1); // Open
    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    select_fd(SANE_STATUS_GOOD, 2); // the first channel closed, the second open
    EXPECT_EQ(m_lib.start(m_h), SANE_STATUS_NO_DOCS);
    select_fd(SANE_STATUS_INVAL, 0); // no port word: the second channel closed all the same
    EXPECT_EQ(Read(10).status, SANE_STATUS_CANCELLED);
    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    select_fd(SANE_STATUS_GOOD, 3);
    m_lib.cancel(m_h);
    {
        SANE_Int fd = 4242;
        EXPECT_EQ(m_lib.get_select_fd(m_h, &fd), SANE_STATUS_INVAL); // cancelled, not yet closed
        EXPECT_EQ(fd, 4242);
    }
    EXPECT_EQ(Read(10).status, SANE_STATUS_CANCELLED);
    select_fd(SANE_STATUS_INVAL, 0); // None again
    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    select_fd(SANE_STATUS_GOOD, 4);
    EXPECT_EQ(m_lib.start(m_h), SANE_STATUS_IO_ERROR);
    select_fd(SANE_STATUS_INVAL, 0); // Failed, the fourth channel closed
    EXPECT_EQ(Read(10).status, SANE_STATUS_CANCELLED);
    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    EXPECT_EQ(ReadToEnd(100).bytes, "fifth");
    EXPECT_EQ(OpenDescriptorCount(), base);

    EXPECT_EQ(CloseAndRequests(), StartRequest() + StartRequest() + StartRequest() + StartRequest() +
                                      CancelRequest() + StartRequest() + StartRequest() + StartRequest() +
                                      CloseAndExit());
}

// Null pointers are first checks: nothing is sent or read, only the start line is logged, and
// read reports a length of 0. A read that then passes the checks finds the record untouched.
TEST_F(Exchange, NullPointersAreRefusedBeforeAnythingMoves) {
    peer::Script s;
    s.handshake().start(ImageStream().record("abc").end());
    Open(s, true);
    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    const size_t from = log_lines::Messages(testing_support::ReadLog()).size();

    EXPECT_EQ(m_lib.get_parameters(m_h, nullptr), SANE_STATUS_INVAL);
    SANE_Int len = 99;
    EXPECT_EQ(m_lib.read(m_h, nullptr, 8, &len), SANE_STATUS_INVAL);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(m_lib.read(m_h, nullptr, 8, nullptr), SANE_STATUS_INVAL);
    EXPECT_EQ(m_lib.get_select_fd(m_h, nullptr), SANE_STATUS_INVAL);

    std::vector<std::string> lines = log_lines::Messages(testing_support::ReadLog());
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(from));
    EXPECT_EQ(lines, (std::vector<std::string>{"sane_mq4410_get_parameters start", "sane_mq4410_read start",
                                               "sane_mq4410_read start", "sane_mq4410_get_select_fd start"}));

    ReadResult r = ReadToEnd(8);
    EXPECT_EQ(r.bytes, "abc");
    EXPECT_EQ(r.status, SANE_STATUS_EOF);
    EXPECT_EQ(CloseAndRequests(), StartRequest() + CloseAndExit());
}

// The log lines of a scan. The entry points' lines, which users read, in order: the end line on
// every path past the first checks. Of the handle's own tracing, only how many of each a call
// writes (its end line only on its normal path), not where among the others: that is for the
// code to arrange.
TEST_F(Exchange, LogLinesOfAScan) {
    peer::Script s;
    s.handshake();
    Parameters(s, SANE_STATUS_INVAL, kParams);
    StartWithoutChannel(s, 0, 0);
    s.start(ImageStream().record("abc").end());
    Cancel(s);
    Open(s, true);
    const size_t from = log_lines::Messages(testing_support::ReadLog()).size();

    SANE_Parameters p{};
    EXPECT_EQ(m_lib.get_parameters(m_h, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(m_lib.start(m_h), SANE_STATUS_IO_ERROR);
    SANE_Int fd = 0;
    EXPECT_EQ(m_lib.get_select_fd(m_h, &fd), SANE_STATUS_INVAL);
    EXPECT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    EXPECT_EQ(m_lib.get_select_fd(m_h, &fd), SANE_STATUS_GOOD);
    EXPECT_EQ(Read(8).bytes, "abc");
    EXPECT_EQ(Read(8).status, SANE_STATUS_EOF);
    EXPECT_EQ(Read(8).status, SANE_STATUS_CANCELLED);
    m_lib.cancel(m_h);

    std::vector<std::string> lines = log_lines::Messages(testing_support::ReadLog());
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(from));
    std::vector<std::string> entry_points;
    std::map<std::string, int> tracing;
    for (const std::string& l : lines) {
        if (l.rfind("COpenDevice::", 0) == 0)
            ++tracing[l];
        else
            entry_points.push_back(l);
    }
    const std::string& blank = log_lines::kBlank;
    const std::vector<std::string> expected = {
        "sane_mq4410_get_parameters start",
        "sane_mq4410_get_parameters end",
        blank,
        "sane_mq4410_start start",
        "sane_mq4410_start end",
        "sane_mq4410_get_select_fd start",
        "sane_mq4410_get_select_fd end",
        blank,
        "sane_mq4410_start start",
        "sane_mq4410_start end",
        "sane_mq4410_get_select_fd start",
        "sane_mq4410_get_select_fd end",
        blank,
        "sane_mq4410_read start",
        "sane_mq4410_read end",
        "sane_mq4410_read start",
        "sane_mq4410_read end",
        "sane_mq4410_read start",
        "sane_mq4410_read end",
        "sane_mq4410_cancel start",
        "sane_mq4410_cancel end",
        blank,
    };
    EXPECT_EQ(entry_points, expected);
    // The start without a channel, the read at the end marker and the one after it end off their
    // normal paths.
    const std::map<std::string, int> counts = {
        {"COpenDevice::get_parameters() start", 1}, {"COpenDevice::get_parameters() end", 1},
        {"COpenDevice::start() start", 2},          {"COpenDevice::start() end", 1},
        {"COpenDevice::get_select_fd() start", 2},  {"COpenDevice::get_select_fd() end", 2},
        {"COpenDevice::read() start", 3},           {"COpenDevice::read() end", 1},
        {"COpenDevice::cancel() start", 1},         {"COpenDevice::cancel() end", 1},
    };
    EXPECT_EQ(tracing, counts);
}

} // namespace
} // namespace scan_test
