// The codec's primitives (a field writer and reader over a descriptor transport) on real bytes
// over a real socket pair: fixed byte tables both ways, the string limit, transfers cut short,
// zero counts and interrupted reads.
#include "codec/codec.h"
#include "tests/peer/script.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

using peer::Bytes;
using peer::Hex;

namespace {

// Both ends of a socket pair; the far end stands for the backend program.
struct Pair {
    int ours = -1, far = -1;
    Pair() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            ours = sv[0];
            far = sv[1];
        }
    }
    ~Pair() {
        if (ours >= 0) ::close(ours);
        closeFar();
    }
    void closeFar() {
        if (far >= 0) ::close(far);
        far = -1;
    }
    void send(const std::string& b) const { ASSERT_EQ(::write(far, b.data(), b.size()), ssize_t(b.size())); }
    // Everything the far end has received so far (without waiting).
    std::string received() const { return left(far); }
    // Everything that has arrived on fd so far (without waiting).
    std::string left(int fd) const {
        std::string out;
        char buf[8192];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.append(buf, size_t(n));
        return out;
    }
};

struct WordRow {
    int32_t value;
    const char* bytes;
};

const WordRow kWords[] = {
    {wire::SANE_NET_CONTROL_OPTION, "00 00 00 05"},
    {-2, "FF FF FF FE"},
    {-1, "FF FF FF FF"},
    {0, "00 00 00 00"},
    {0x01020304, "01 02 03 04"},
    {INT32_MAX, "7F FF FF FF"},
    {INT32_MIN, "80 00 00 00"},
};

// One message's writer straight on our end of the pair.
struct Writer {
    explicit Writer(int fd) : transport(fd), w(transport, nullptr, wire::Direction::request, "test") {}
    wire::CFdTransport transport;
    wire::CWriter w;
};

// One message's reader straight on our end of the pair, with its text buffer.
struct Reader {
    explicit Reader(int fd) : transport(fd), r(transport, nullptr, wire::Direction::reply, "test") {}
    wire::CFdTransport transport;
    wire::CReader r;
};

} // namespace

TEST(Primitives, WordsBothWays) {
    for (const auto& row : kWords) {
        Pair p;
        Writer out(p.ours);
        out.w.writeWord("w", row.value);
        ASSERT_TRUE(out.w.finish());
        EXPECT_EQ(Hex(p.received()), row.bytes) << row.value;

        p.send(Bytes().word(row.value));
        Reader in(p.ours);
        EXPECT_EQ(in.r.readWord("w"), row.value) << row.bytes;
        EXPECT_TRUE(in.r.finish().ok());
    }
}

TEST(Primitives, StringsGoOutWithLengthAndNul) {
    struct Row {
        const char* text;
        const char* bytes;
    } rows[] = {
        {"abc", "00 00 00 04 61 62 63 00"},
        {nullptr, "00 00 00 00"},
        {"", "00 00 00 01 00"},
    };
    for (const auto& row : rows) {
        Pair p;
        Writer out(p.ours);
        out.w.writeString("s", row.text);
        ASSERT_TRUE(out.w.finish());
        EXPECT_EQ(Hex(p.received()), row.bytes);
    }
}

// Each row: what arrives, what the reader makes of the string, and what it must leave unread for
// the next field (a reader that takes more than the layout loses step with the program).
TEST(Primitives, ReadStringLimitAndStep) {
    const std::string tail = "NEXT";
    struct Row {
        const char* what;
        std::string wire;
        bool cut; // the far end closes after sending
        wire::DecodeResult::Code result;
        uint32_t len;         // on ok the length word; over the bound the length refused
        std::string text;     // text on ok
        std::string leftover; // bytes still to read afterwards
    } rows[] = {
        {"abc", Bytes().string("abc").raw(tail), false, wire::DecodeResult::Code::ok, 4, "abc", tail},
        {"length 0", Bytes().word(0).raw(tail), false, wire::DecodeResult::Code::ok, 0, "", tail},
        {"empty", Bytes().string("").raw(tail), false, wire::DecodeResult::Code::ok, 1, "", tail},
        {"length 4096", Bytes().string_of_length(4096).raw(tail), false, wire::DecodeResult::Code::ok, 4096,
         std::string(4095, 'x'), tail},
        // Over the limit: refused before any byte of the string is read.
        {"length 4097", Bytes().string_of_length(4097), false, wire::DecodeResult::Code::over_bound, 4097, "",
         std::string(4096, 'x') + '\0'},
        {"length FFFFFFFF", Bytes().word(-1).raw(tail), false, wire::DecodeResult::Code::over_bound,
         0xFFFFFFFFu, "", tail},
        {"length 80000000", Bytes().word(INT32_MIN).raw(tail), false, wire::DecodeResult::Code::over_bound,
         0x80000000u, "", tail},
        // No NUL among the bytes: the text still ends within them.
        {"no NUL", Bytes().word(3).raw("abc").raw(tail), false, wire::DecodeResult::Code::ok, 3, "ab", tail},
        {"cut in the bytes", Bytes().word(5).raw("ab"), true, wire::DecodeResult::Code::short_transfer, 5, "",
         ""},
        {"cut in the length", std::string("\0\0", 2), true, wire::DecodeResult::Code::short_transfer, 0, "",
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Pair p;
        p.send(row.wire);
        if (row.cut) p.closeFar();
        auto text = std::make_unique<char[]>(wire::kTextSize);
        std::memset(text.get(), '#', wire::kTextSize);
        wire::CFdTransport transport(p.ours);
        wire::Link link;
        link.in = &transport;
        link.text = text.get();
        wire::CReader r(link, wire::Direction::reply, "test");
        const uint32_t len = r.readString("s");
        const wire::DecodeResult result = r.finish();
        EXPECT_EQ(result.code, row.result);
        if (row.result == wire::DecodeResult::Code::ok) {
            EXPECT_EQ(len, row.len);
            EXPECT_EQ(std::string(text.get()), row.text);
        }
        if (row.result == wire::DecodeResult::Code::over_bound) {
            EXPECT_EQ(result.value, int64_t{row.len});
            EXPECT_EQ(result.limit, int64_t{wire::kTextSize});
            EXPECT_EQ(text[1], '#') << "nothing of an over-long string lands in the buffer";
        }
        if (row.result == wire::DecodeResult::Code::short_transfer && row.len > 0) {
            EXPECT_EQ(text[0], '\0') << "a text cut short is left empty";
        }
        if (!row.cut) {
            EXPECT_EQ(Hex(p.left(p.ours)), Hex(row.leftover));
        }
    }
}

// A gathered message carries exactly the bytes of the word-by-word forms, also when it is larger
// than the gathering buffer, and reports a peer that is gone.
TEST(Primitives, GatheredMessageHasTheSameBytes) {
    const std::string big(5000, 'y');
    Pair p;
    {
        wire::CFdTransport fd(p.ours);
        wire::CGatherSink gather(fd);
        wire::CWriter w(gather, nullptr, wire::Direction::request, "test");
        w.writeWord("a", wire::SANE_NET_INIT)
            .writeWord("b", -2)
            .writeString("c", "abc")
            .writeString("d", nullptr);
        ASSERT_TRUE(w.finish());
    }
    EXPECT_EQ(Hex(p.received()), "00 00 00 00 FF FF FF FE 00 00 00 04 61 62 63 00 00 00 00 00");

    // Large enough that the far end must drain while the message goes out.
    std::string got;
    std::thread drain([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(p.far, buf, sizeof buf)) > 0)
            got.append(buf, size_t(n));
    });
    {
        wire::CFdTransport fd(p.ours);
        wire::CGatherSink gather(fd);
        wire::CWriter w(gather, nullptr, wire::Direction::reply, "test");
        w.writeWord("a", 5).bytes("b", big.data(), 700).zeros("c", 3000).writeString("d", big.c_str());
        EXPECT_TRUE(w.finish());
    }
    ::shutdown(p.ours, SHUT_WR);
    drain.join();
    EXPECT_EQ(got,
              Bytes().word(5).raw(big.substr(0, 700)).raw(std::string(3000, '\0')).string(big.c_str()).str());

    ::signal(SIGPIPE, SIG_DFL);
    Pair gone;
    gone.closeFar();
    wire::CFdTransport fd(gone.ours);
    {
        wire::CGatherSink gather(fd);
        wire::CWriter w(gather, nullptr, wire::Direction::reply, "test");
        w.writeWord("a", 10);
        EXPECT_FALSE(w.finish());
    }
    wire::CGatherSink gather(fd);
    // The first full buffer already fails.
    EXPECT_FALSE(gather.doWrite(big.data(), 2000));
    EXPECT_FALSE(gather.flush());
}

// A word cut short fails the message, and every later field reads as 0.
TEST(Primitives, ShortWordIsReportedAndLaterWordsReadZero) {
    for (size_t k = 0; k < 4; ++k) {
        Pair p;
        p.send(std::string("\x12\x34\x56", k));
        p.closeFar();
        Reader in(p.ours);
        EXPECT_EQ(in.r.readWord("a"), 0) << k;
        EXPECT_EQ(in.r.readWord("b"), 0) << k;
        EXPECT_EQ(in.r.finish().code, wire::DecodeResult::Code::short_transfer) << k;
    }
}

TEST(Primitives, WriteToClosedPeerFailsWithoutSigpipe) {
    // SIGPIPE keeps its default action here: a write that raised it would end the test process.
    ::signal(SIGPIPE, SIG_DFL);
    Pair p;
    p.closeFar();
    Writer word(p.ours);
    word.w.writeWord("w", 10);
    EXPECT_FALSE(word.w.finish());
    Writer text(p.ours);
    text.w.writeString("s", "abc");
    EXPECT_FALSE(text.w.finish());
}

TEST(Primitives, ZeroCountMakesNoCall) {
    char buf[4] = {1, 2, 3, 4};
    // A call on descriptor -1 would fail with EBADF, so success means no call was made.
    wire::CFdTransport none(-1);
    EXPECT_TRUE(none.doWrite(buf, 0));
    EXPECT_TRUE(none.doRead(buf, 0));
    EXPECT_FALSE(none.doWrite(buf, 1));
    EXPECT_FALSE(none.doRead(buf, 1));
    EXPECT_EQ(buf[0], 1);
}

namespace {
std::atomic<int> g_signals{0};
void CountSignal(int) { ++g_signals; }
} // namespace

TEST(Primitives, InterruptedReadIsRepeated) {
    // Without SA_RESTART, a signal that arrives while read waits makes it fail with EINTR.
    struct sigaction sa {};
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, nullptr), 0);

    Pair p;
    std::atomic<bool> done{false};
    bool ok = false;
    char buf[8] = {};
    std::thread reader([&] {
        ok = wire::CFdTransport(p.ours).doRead(buf, 8);
        done = true;
    });
    const pthread_t t = reader.native_handle();
    for (int i = 0; i < 5 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ::pthread_kill(t, SIGUSR1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done) << "the read gave up on a signal";
    p.send("abcd");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ::pthread_kill(t, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    p.send("efgh");
    reader.join();
    EXPECT_GE(g_signals.load(), 5);
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
}
