// The capture's text format on fixed text: what the writing side makes of values, and what the
// reading side makes of lines, including the lines it must refuse.
#include "tools/replay/capture_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using capture::CText;
using capture::Field;

// The text is copied out by data() and size() before buf goes out of scope, so a NUL inside it
// would count too. No spill function is given, so a row has to fit in 256 bytes. The rows' lambdas
// convert to this plain function pointer because they capture nothing.
std::string Build(void (*fill)(CText&)) {
    char buf[256];
    CText t(buf, sizeof buf);
    fill(t);
    return std::string(t.data(), t.size());
}

TEST(CaptureText, WritesValuesAsTheFormatShowsThem) {
    // seconds() takes microseconds: 1234567 becomes 1.234567, and 5 is padded to 0.000005. The 12
    // given to quoted() counts the bytes after the compiler has read the escapes, so the NUL in
    // the middle is a byte to write and does not end the text.
    struct Row {
        void (*fill)(CText&);
        const char* text;
    } rows[] = {
        {[](CText& t) { t.number(0); }, "0"},
        {[](CText& t) { t.number(INT32_MIN); }, "-2147483648"},
        {[](CText& t) { t.number(INT64_MIN); }, "-9223372036854775808"},
        {[](CText& t) { t.number(4660); }, "4660"},
        {[](CText& t) { t.hex(0xcbf29ce484222325ull, 16); }, "cbf29ce484222325"},
        {[](CText& t) { t.hex_bytes("\x00\x7f\xff", 3); }, "007fff"},
        {[](CText& t) { t.seconds(1234567); }, "1.234567"},
        {[](CText& t) { t.seconds(5); }, "0.000005"},
        {[](CText& t) { t.quoted("a\"b\\\n\r\t\0\x01\x7f~ ", 12); }, R"("a\"b\\\n\r\t\0\x01\x7f~ ")"},
        {[](CText& t) { t.quoted("", 0); }, R"("")"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Build(row.fill), row.text);
}

TEST(CaptureText, FullBufferSpillsOrDrops) {
    // The three writers below share these four bytes, so what one left here has to be checked
    // before the next one writes.
    char small[4];
    CText dropped(small, sizeof small);
    dropped.text("abcdef");
    EXPECT_TRUE(dropped.overflowed());
    EXPECT_EQ(std::string(dropped.data(), dropped.size()), "abcd");
    // Cutting the text back to one byte also clears the overflow mark, so a writer can be used
    // again after a line that did not fit.
    dropped.truncate(1);
    EXPECT_FALSE(dropped.overflowed());

    std::string spilled;
    CText spilling(
        small, sizeof small,
        [](void* out, const char* d, size_t n) {
            // out is the &spilled handed over as the last argument; returning true tells the
            // writer that the bytes were taken.
            static_cast<std::string*>(out)->append(d, n);
            return true;
        },
        &spilled);
    spilling.text("abcdefghij");
    // The tail of the ten letters is still in the buffer, as nothing has forced it out yet.
    // Without this append the end of the text would be missing from the comparison.
    spilled.append(spilling.data(), spilling.size());
    EXPECT_EQ(spilled, "abcdefghij");
    EXPECT_FALSE(spilling.overflowed());

    // A spill function that refuses its bytes leaves the writer not ok() and also overflowed(), so
    // either question shows that text was lost.
    CText failing(small, sizeof small, [](void*, const char*, size_t) { return false; });
    failing.text("abcdefghij");
    EXPECT_FALSE(failing.ok());
    EXPECT_TRUE(failing.overflowed());
}

TEST(CaptureText, NamesEveryRequest) {
    // A known name does not go through buf: GET_OPTION_DESCRIPTORS has 22 characters and would not
    // fit in 16 bytes. Numbers next to the known range, 11 and -1 here, come out as PROC and the
    // number, sign included.
    char buf[16];
    EXPECT_STREQ(capture::MessageName(0, buf), "INIT");
    EXPECT_STREQ(capture::MessageName(4, buf), "GET_OPTION_DESCRIPTORS");
    EXPECT_STREQ(capture::MessageName(10, buf), "EXIT");
    EXPECT_STREQ(capture::MessageName(11, buf), "PROC11");
    EXPECT_STREQ(capture::MessageName(-1, buf), "PROC-1");
}

const std::string kHeader =
    "mq4410-capture 1 device libusb:002:010 model mq-4410 started 2026-12-24T01:00:00Z data no\n";

// One message of one field, parsed.
Field ParseField(const std::string& line, std::string& error) {
    capture::Conversation c;
    if (!capture::Parse(kHeader + "0.1 < OPEN\n0.2 <   " + line + "\n", c, error)) return {};
    if (c.messages.size() != 1 || c.messages[0].fields.size() != 1) {
        error = "not one field";
        return {};
    }
    return c.messages[0].fields[0];
}

TEST(CaptureParse, ReadsEveryKindOfField) {
    // A string's length counts its closing NUL: "root" with 5 gives five bytes, the last a NUL,
    // while "ab" with 2 has none. With 4097 and an empty text, data stays empty and length alone
    // keeps the number.
    struct Row {
        const char* line;
        Field::Kind kind;
        int32_t value;
        uint32_t length;
        std::string data;
    } rows[] = {
        {"word status -2", Field::word, -2, 0, ""},
        {"word handle 2147483647", Field::word, INT32_MAX, 0, ""},
        {R"(string user 5 "root")", Field::string, 0, 5, std::string("root\0", 5)},
        {R"(string resource 0 "")", Field::string, 0, 0, ""},
        {R"(string resource 1 "")", Field::string, 0, 1, std::string("\0", 1)},
        // No NUL at its end: the length says so.
        {R"(string title 2 "ab")", Field::string, 0, 2, "ab"},
        // A length beyond the text: the bytes were never read.
        {R"(string resource 4097 "")", Field::string, 0, 4097, ""},
        {R"(string name 4 "a\"\x01")", Field::string, 0, 4, std::string("a\"\x01\0", 4)},
        {R"(bytes value 4 "Gr\0\0")", Field::bytes, 0, 4, std::string("Gr\0\0", 4)},
        {R"(bytes value 0 "")", Field::bytes, 0, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        std::string error;
        const Field f = ParseField(row.line, error);
        // This has to stop the row: after an error f is an empty Field, and the comparisons below
        // would only add noise.
        ASSERT_EQ(error, "");
        EXPECT_EQ(f.kind, row.kind);
        EXPECT_EQ(f.value, row.value);
        EXPECT_EQ(f.length, row.length);
        EXPECT_EQ(f.data, row.data);
        EXPECT_EQ(f.line, 3);
        // Reports show a field as the capture does.
        EXPECT_EQ(capture::Describe(f), row.line);
    }
}

TEST(CaptureParse, JoinsABlockInPiecesAndMarksAShortMessage) {
    capture::Conversation c;
    std::string error;
    ASSERT_TRUE(capture::Parse(kHeader + "0.1 > CONTROL_OPTION\n0.1 >   word set_flag 1\n"
                                         "0.1 >   bytes value 2 \"ab\"\n0.1 >   bytes value 3 \"\\0\\0\\0\"\n"
                                         "0.2 < CONTROL_OPTION\n0.2 <   word status 0\n0.2 <   short\n",
                               c, error))
        << error;
    ASSERT_EQ(c.messages.size(), 2u);
    ASSERT_EQ(c.messages[0].fields.size(), 2u);
    // The two value lines of 2 and 3 bytes become one field of 5, so the request has two fields,
    // not three.
    EXPECT_EQ(c.messages[0].fields[1].length, 5u);
    EXPECT_EQ(c.messages[0].fields[1].data, std::string("ab\0\0\0", 5));
    EXPECT_FALSE(c.messages[0].cut);
    EXPECT_EQ(c.messages[1].fields.size(), 1u);
    EXPECT_TRUE(c.messages[1].cut);
    EXPECT_EQ(c.messages[1].cut_line, 8);
}

TEST(CaptureParse, RefusesWhatIsNotACaptureNamingTheLine) {
    struct Row {
        const char* name;
        std::string text;
        const char* error;
    } rows[] = {
        {"no header", "0.1 > INIT\n", "line 1: not a capture of format 1"},
        {"another version", "mq4410-capture 2 device x\n", "line 1: not a capture of format 1"},
        {"nothing at all", "# only a comment\n", "line 1: empty capture"},
        {"a field outside a message", kHeader + "0.1 >   word procedure 0\n",
         "line 2: field outside a message of its direction"},
        {"a reply field under a request", kHeader + "0.1 > INIT\n0.2 <   word status 0\n",
         "line 3: field outside a message of its direction"},
        {"no direction", kHeader + "0.1 INIT\n", "line 2: no direction"},
        {"no time", kHeader + "> INIT\n", "line 2: no time"},
        {"a bad escape", kHeader + "0.1 > OPEN\n0.1 >   string name 3 \"a\\q\"\n", "line 3: bad field"},
        {"text longer than its length", kHeader + "0.1 > OPEN\n0.1 >   string name 2 \"abc\"\n",
         "line 3: bad field"},
        {"a word out of range", kHeader + "0.1 > OPEN\n0.1 >   word w 2147483648\n", "line 3: bad field"},
        {"image without START", kHeader + "0.1 < image end 5\n", "line 2: image line without START"},
        {"image data that is not its record's",
         kHeader + "0.1 < START\n0.1 < image data 616263\n0.1 < image record 3 fnv1a64 0000000000000000\n",
         "line 4: image data does not match its record"},
        {"image data without its record", kHeader + "0.1 < START\n0.1 < image data 6162\n0.1 < image end 5\n",
         "line 3: image data without its record"},
        {"an unknown line", kHeader + "0.1 > hello there\n", "line 2: unknown line"},
        {"a block shorter than its count", kHeader + "0.1 > OPEN\n0.1 >   bytes value 3 \"ab\"\n",
         "line 3: bad field"},
        {"a field after the message stopped", kHeader + "0.1 < OPEN\n0.1 <   short\n0.1 <   word handle 0\n",
         "line 4: field after the message stopped short"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        capture::Conversation c;
        std::string error;
        EXPECT_FALSE(capture::Parse(row.text, c, error));
        EXPECT_EQ(error, row.error);
    }
}

TEST(CaptureParse, GivesEachStartItsChannelAndRecords) {
    // The sum is made with the parser's own Checksum, so this test shows that data and record are
    // compared, not that the sum follows a published definition.
    const uint64_t sum = capture::Checksum(capture::kChecksumStart, "abcd", 4);
    char hex[17];
    CText t(hex, sizeof hex);
    // Sixteen digits are written without a closing NUL, hence the explicit length where the string
    // is built from hex below.
    t.hex(sum, 16);
    const std::string text = kHeader +
                             "0.1 < START\n0.1 <   word status 0\n0.1 <   word port 5\n"
                             "0.1 - channel open\n"
                             "0.1 < image data 6162\n0.1 < image data 6364\n"
                             "0.1 < image record 4 fnv1a64 " +
                             std::string(hex, 16) +
                             "\n"
                             "0.1 > GET_PARAMETERS\n0.1 >   word procedure 6\n"
                             "0.2 < image record 9 fnv1a64 0000000000000001 partial 2\n"
                             "0.3 < START\n0.3 - channel failed\n"
                             "0.4 < START\n0.4 <   word port 0\n0.5 - lost 2\n";
    capture::Conversation c;
    std::string error;
    ASSERT_TRUE(capture::Parse(text, c, error)) << error;
    EXPECT_EQ(c.device, "libusb:002:010");
    EXPECT_EQ(c.model, "mq-4410");
    EXPECT_FALSE(c.data);
    EXPECT_EQ(c.lost, 2);
    // Three STARTs and the GET_PARAMETERS between them make four messages. The record after
    // GET_PARAMETERS still belongs to the first START, whose channel is the open one.
    ASSERT_EQ(c.messages.size(), 4u);
    const capture::Message& first = c.messages[0];
    EXPECT_EQ(first.channel, capture::Message::Channel::open);
    ASSERT_EQ(first.image.size(), 2u);
    EXPECT_EQ(first.image[0].data, "abcd");
    EXPECT_EQ(first.image[0].checksum, sum);
    EXPECT_TRUE(first.image[0].has_data);
    EXPECT_EQ(first.image[1].length, 9u);
    EXPECT_EQ(first.image[1].read, 2u);
    EXPECT_FALSE(first.image[1].has_data);
    EXPECT_EQ(c.messages[2].channel, capture::Message::Channel::failed);
    // A START whose reply is followed by no channel line keeps none, which differs from the failed
    // of the START before it.
    EXPECT_EQ(c.messages[3].channel, capture::Message::Channel::none);
    EXPECT_TRUE(c.messages[3].image.empty());
}

} // namespace
