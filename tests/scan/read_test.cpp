// The image record stream through read: record boundaries, the end marker and its status byte,
// buffer sizes, a channel that ends early anywhere, and reads without a channel.
#include "tests/scan/scan_fixture.h"

#include "codec/wire.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <random>

namespace scan_test {
namespace {

using peer::Bytes;
using peer::ImageStream;

using ReadCase = ScanCase;

// One call reads at most one record header and delivers bytes of one record only; the end
// marker's status byte is the result, and the channel is closed after it. Reads use no exchange.
TEST_F(ReadCase, RecordsEndMarkerAndAfter) {
    peer::Script s;
    s.handshake().start(ImageStream().record("0123456789").record("abcdef").end(SANE_STATUS_EOF));
    Open(s);
    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);

    const struct {
        SANE_Status status;
        const char* bytes;
    } calls[] = {{SANE_STATUS_GOOD, "01234567"}, {SANE_STATUS_GOOD, "89"},    {SANE_STATUS_GOOD, "abcdef"},
                 {SANE_STATUS_EOF, ""},          {SANE_STATUS_CANCELLED, ""}, {SANE_STATUS_CANCELLED, ""}};
    for (const auto& c : calls) {
        ReadResult r = Read(8);
        EXPECT_EQ(r.status, c.status) << c.bytes;
        EXPECT_EQ(r.len, static_cast<SANE_Int>(std::string(c.bytes).size())) << c.bytes;
        EXPECT_EQ(r.bytes, c.bytes);
    }
    EXPECT_EQ(CloseAndRequests(), StartRequest() + CloseAndExit());
}

// The status byte reaches the caller unchanged, also 0 (SANE_STATUS_GOOD with length 0: the
// channel is closed all the same) and values outside the enumeration.
TEST_F(ReadCase, StatusByteIsTheResult) {
    const int bytes[] = {
        SANE_STATUS_GOOD, SANE_STATUS_EOF, SANE_STATUS_JAMMED, SANE_STATUS_NO_DOCS, 200, 255};
    peer::Script s;
    s.handshake();
    for (int b : bytes)
        s.start(ImageStream().record("x").end(b));
    Open(s);
    for (int b : bytes) {
        ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
        EXPECT_EQ(Read(8).bytes, "x");
        ReadResult r = Read(8);
        EXPECT_EQ(static_cast<int>(r.status), b);
        EXPECT_EQ(r.len, 0);
        SANE_Int fd = 4242;
        EXPECT_EQ(m_lib.get_select_fd(m_h, &fd), SANE_STATUS_INVAL) << "status byte " << b;
        EXPECT_EQ(Read(8).status, SANE_STATUS_CANCELLED) << "status byte " << b;
    }
}

// A record of length 0 gives one call with SANE_STATUS_GOOD and length 0. A max_len of 0 or less
// delivers nothing but still takes a header, or the end marker with its status byte; a null
// buffer is fine then. A null length pointer is never written.
TEST_F(ReadCase, EmptyRecordsAndBufferSizes) {
    peer::Script s;
    s.handshake().start(ImageStream().record("").record("abc").record("defg").record("hi").end());
    Open(s);
    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);

    ReadResult r = Read(8); // the empty record
    EXPECT_EQ(r.status, SANE_STATUS_GOOD);
    EXPECT_EQ(r.len, 0);
    r = Read(0); // takes the header of "abc"
    EXPECT_EQ(r.status, SANE_STATUS_GOOD);
    EXPECT_EQ(r.len, 0);
    r = Read(-1);
    EXPECT_EQ(r.status, SANE_STATUS_GOOD);
    EXPECT_EQ(r.len, 0);
    EXPECT_EQ(Read(8).bytes, "abc");
    SANE_Int len = 99;
    EXPECT_EQ(m_lib.read(m_h, nullptr, INT_MIN, &len), SANE_STATUS_GOOD); // the header of "defg"
    EXPECT_EQ(len, 0);
    SANE_Byte buf[8] = {};
    EXPECT_EQ(m_lib.read(m_h, buf, 2, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "de");
    EXPECT_EQ(Read(8).bytes, "fg");
    EXPECT_EQ(Read(8).bytes, "hi");
    r = Read(0); // the end marker and its status byte
    EXPECT_EQ(r.status, SANE_STATUS_EOF);
    EXPECT_EQ(r.len, 0);
    EXPECT_EQ(Read(8).status, SANE_STATUS_CANCELLED);
}

// Record lengths are unsigned 32-bit counts: 0xFFFFFFFE and 0x80000000 are huge records, not
// negative ones. Only the bytes that arrived are delivered; the channel then ends early.
TEST_F(ReadCase, RecordLengthsAboveTwoGigabytes) {
    const uint32_t lengths[] = {0xFFFFFFFEu, 0x80000000u};
    peer::Script s;
    s.handshake();
    for (uint32_t l : lengths)
        s.start(ImageStream().raw(Bytes().word(static_cast<int32_t>(l)).str()).raw("0123456789"));
    Open(s);
    for (uint32_t l : lengths) {
        ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
        ReadResult r = Read(8);
        EXPECT_EQ(r.status, SANE_STATUS_GOOD) << l;
        EXPECT_EQ(r.bytes, "01234567") << l;
        r = Read(8);
        EXPECT_EQ(r.status, SANE_STATUS_IO_ERROR) << l;
        EXPECT_EQ(r.len, 0) << l;
        EXPECT_EQ(Read(8).status, SANE_STATUS_CANCELLED) << l;
    }
}

// A channel whose writer stops after k bytes, for every k of a small stream: inside a header,
// inside a record, between records, inside the end marker and before the status byte. Every read
// up to the cut delivers exactly what arrived; the read that meets the cut gives
// SANE_STATUS_IO_ERROR with length 0 and closes the channel. Never SANE_STATUS_GOOD without end,
// never a hang.
TEST_F(ReadCase, ChannelCutAtEveryByte) {
    const std::string stream = ImageStream().record("abcde").record("").record("xyz").end(SANE_STATUS_EOF);
    ASSERT_EQ(stream.size(), 25u);
    // The reads of max_len 4 and the stream bytes each one needs.
    const struct {
        size_t needs;
        const char* bytes;
    } reads[] = {{8, "abcd"}, {9, "e"}, {13, ""}, {20, "xyz"}};

    peer::Script s;
    s.handshake();
    for (size_t k = 0; k <= stream.size(); ++k)
        s.start(stream, SANE_STATUS_GOOD, peer::ChannelEnd{static_cast<long long>(k), false});
    Open(s);

    for (size_t k = 0; k <= stream.size(); ++k) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " bytes");
        ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
        size_t i = 0;
        for (; i < std::size(reads) && reads[i].needs <= k; ++i) {
            ReadResult r = Read(4);
            EXPECT_EQ(r.status, SANE_STATUS_GOOD);
            EXPECT_EQ(r.bytes, reads[i].bytes);
        }
        ReadResult r = Read(4);
        EXPECT_EQ(r.status, k == stream.size() ? SANE_STATUS_EOF : SANE_STATUS_IO_ERROR);
        EXPECT_EQ(r.len, 0);
        SANE_Int fd = 4242;
        EXPECT_EQ(m_lib.get_select_fd(m_h, &fd), SANE_STATUS_INVAL);
        EXPECT_EQ(Read(4).status, SANE_STATUS_CANCELLED);
    }
}

// The backend program dies while read waits on its channel: the read returns
// SANE_STATUS_IO_ERROR once the channel ends, cancel still returns, and the handle reports the
// lost connection from then on.
TEST_F(ReadCase, BackendDiesDuringARead) {
    const std::string stream = ImageStream().record(std::string(100, 'p')).end();
    peer::Script s;
    s.handshake().start(stream, SANE_STATUS_GOOD, peer::ChannelEnd{4 + 30, true}).sleep(300).exit(9);
    Open(s);
    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    EXPECT_EQ(Read(30).bytes, std::string(30, 'p'));
    const auto t0 = std::chrono::steady_clock::now();
    ReadResult r = Read(30);
    EXPECT_EQ(r.status, SANE_STATUS_IO_ERROR);
    EXPECT_EQ(r.len, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    m_lib.cancel(m_h);
    SANE_Parameters p{};
    EXPECT_EQ(m_lib.get_parameters(m_h, &p), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(m_lib.start(m_h), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(Read(30).status, SANE_STATUS_CANCELLED);
    EXPECT_EQ(peer::Peer(1).exit_status, 9);
}

// A megabyte in records of random sizes, read with random buffer sizes while the peer's writer
// keeps the pipe full: the bytes arrive complete and in order, each call within its record.
TEST_F(ReadCase, LongStreamRandomRecordsAndBuffers) {
    std::mt19937 rng(4410);
    const std::string image = Pattern(1 << 20, 7);
    ImageStream stream;
    std::vector<size_t> bounds; // end offset of each record in the image
    for (size_t pos = 0; pos < image.size();) {
        size_t n = std::min<size_t>(image.size() - pos, rng() % 3 == 0 ? rng() % 16 : rng() % 150000);
        stream.record(std::string_view(image).substr(pos, n));
        pos += n;
        bounds.push_back(pos);
    }
    stream.end();
    peer::Script s;
    s.handshake().start(stream);
    Open(s);
    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);

    std::string got;
    SANE_Status st = SANE_STATUS_GOOD;
    for (int calls = 0; calls < 1000000 && st == SANE_STATUS_GOOD; ++calls) {
        const auto max_len = static_cast<SANE_Int>(rng() % 3 == 0 ? rng() % 8 : rng() % 100000);
        ReadResult r = Read(max_len);
        st = r.status;
        ASSERT_LE(r.len, std::max(max_len, 0));
        // No call crosses the end of a record.
        const size_t from = got.size();
        got += r.bytes;
        auto b = std::upper_bound(bounds.begin(), bounds.end(), from);
        if (b != bounds.end()) {
            ASSERT_LE(got.size(), *b);
        }
    }
    EXPECT_EQ(st, SANE_STATUS_EOF);
    ASSERT_EQ(got.size(), image.size());
    EXPECT_TRUE(got == image) << "the image bytes differ";
}

// Without a channel, read returns SANE_STATUS_CANCELLED and touches no descriptor: not even the
// front-end's standard input, which a descriptor of 0 would name.
TEST_F(ReadCase, NoChannelReadsNoDescriptor) {
    peer::Script s;
    s.handshake().start(ImageStream().record("abc").end());
    Cancel(s);
    Open(s);

    int saved = ::dup(0);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], "zzzz", 4), 4);
    ASSERT_EQ(::dup2(p[0], 0), 0);
    ::close(p[0]);
    auto waiting = [] {
        int n = -1;
        ::ioctl(0, FIONREAD, &n);
        return n;
    };

    ReadResult r = Read(4); // before any start
    EXPECT_EQ(r.status, SANE_STATUS_CANCELLED);
    EXPECT_EQ(r.len, 0);
    SANE_Int fd = 4242;
    EXPECT_EQ(m_lib.get_select_fd(m_h, &fd), SANE_STATUS_INVAL);
    EXPECT_EQ(waiting(), 4);
    ASSERT_EQ(m_lib.start(m_h), SANE_STATUS_GOOD);
    m_lib.cancel(m_h);
    r = Read(4); // after cancel
    EXPECT_EQ(r.status, SANE_STATUS_CANCELLED);
    EXPECT_EQ(r.len, 0);
    EXPECT_EQ(waiting(), 4);

    ::dup2(saved, 0);
    ::close(saved);
    ::close(p[1]);
    EXPECT_EQ(CloseAndRequests(), StartRequest() + CancelRequest() + CloseAndExit());
}

// With the front-end's standard input closed, the open of the channel lands on descriptor 0;
// the channel must still work and never sit on a standard descriptor.
TEST_F(ReadCase, ChannelWithStandardInputClosed) {
    peer::Script s;
    s.handshake().start(ImageStream().record("abc").end());
    Open(s);
    int saved = ::dup(0);
    ::close(0);
    const SANE_Status st = m_lib.start(m_h);
    SANE_Int fd = -1;
    const SANE_Status sel = m_lib.get_select_fd(m_h, &fd);
    const bool zero_free = ::fcntl(0, F_GETFD) < 0;
    ReadResult r = ReadToEnd(8);
    ::dup2(saved, 0);
    ::close(saved);

    EXPECT_EQ(st, SANE_STATUS_GOOD);
    EXPECT_EQ(sel, SANE_STATUS_GOOD);
    EXPECT_GT(fd, 2);
    EXPECT_TRUE(zero_free) << "descriptor 0 was left taken";
    EXPECT_EQ(r.bytes, "abc");
    EXPECT_EQ(r.status, SANE_STATUS_EOF);
}

} // namespace
} // namespace scan_test
