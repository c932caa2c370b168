// The message codec over memory: every layout's encode against bytes built apart from it
// (tests/support/messages.h), its decode of those bytes, replies cut short at every byte, counts
// at and past their bounds, the observer's view of a conversation, and the descriptor transport's
// reads and waits on a socket.
#include "codec/codec.h"
#include "tests/peer/script.h"
#include "tests/support/messages.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/unique_fd.h"

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using peer::Hex;

namespace {

// Copies by length, so zero bytes inside a message survive.
std::string Str(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

// One side's link over memory: decodes read `in`, encodes append to the sink.
struct MemoryLink {
    explicit MemoryLink(const std::string& in = "") : source(in.data(), in.size()), bytes(in) {
        // The link holds bare pointers to the other members, so the object has to stay where it
        // was built while the link is in use.
        link.in = &source;
        link.out = &sink;
        link.text = text.get();
    }
    std::string out() const { return Str(sink.bytes()); }

    // Room for one string of the longest length a decode accepts; decoded texts are put here and
    // stay until the next string overwrites them.
    std::unique_ptr<char[]> text = std::make_unique<char[]>(wire::kTextSize);
    wire::CMemorySource source;
    wire::CMemorySink sink;
    std::string bytes; // keeps the source's bytes alive
    wire::Link link;
};

// MemoryLink's source points into its own copy.
struct Decoding {
    // The members are built in the order they are declared, so bytes is complete before its
    // address goes to the source. With the two swapped the source would point into a string that
    // does not exist yet.
    explicit Decoding(std::string b) : bytes(std::move(b)), source(bytes.data(), bytes.size()) {
        // There is no sink: this link serves decodes alone.
        link.in = &source;
        link.text = text.get();
    }
    std::string bytes;
    wire::CMemorySource source;
    std::unique_ptr<char[]> text = std::make_unique<char[]>(wire::kTextSize);
    wire::Link link;
};

// Uses a new link for each message, so the result holds that message and nothing before it. A
// failed encode is reported but still returns what was written, and the caller's comparison then
// shows how far it got.
template <typename M> std::string Encoded(const M& m) {
    MemoryLink l;
    EXPECT_TRUE(wire::Encode(l.link, m));
    return l.out();
}

// Title, unit and capability are the same for each descriptor, and the description is absent.
// SampleListBytes writes the same values by hand, so a change here needs one there.
wire::Descriptor Described(std::optional<std::string> name, int32_t type, int32_t size, int32_t ctype) {
    wire::Descriptor d;
    d.name = std::move(name);
    d.title = "Title";
    // Absent and not empty, so that the null form of a string is part of each sample descriptor.
    d.desc = std::nullopt;
    d.type = type;
    d.unit = SANE_UNIT_DPI;
    d.size = size;
    d.cap = SANE_CAP_SOFT_SELECT;
    d.constraint_type = ctype;
    return d;
}

// The descriptor list of the table rows: one descriptor of every constraint form.
wire::DescriptorList SampleList() {
    wire::DescriptorList list;
    list.descriptors.push_back(Described("none", SANE_TYPE_BOOL, 4, SANE_CONSTRAINT_NONE));
    auto& range =
        list.descriptors.emplace_back(Described("range", SANE_TYPE_FIXED, 4, SANE_CONSTRAINT_RANGE));
    // Raw words. As SANE fixed-point numbers with 16 fraction bits, 100 << 16 is 100.0 and 1 << 16
    // a step of 1.0, while -5 is a tiny negative fraction that tests the sign.
    range.range = {-5, 100 << 16, 1 << 16};
    auto& flagged =
        list.descriptors.emplace_back(Described("flagged", SANE_TYPE_INT, 4, SANE_CONSTRAINT_RANGE));
    // With the flag set no range follows on the wire: the byte form of this descriptor ends at the
    // 1, where the one before goes on with three words.
    flagged.range_flag = 1;
    auto& words =
        list.descriptors.emplace_back(Described(std::nullopt, SANE_TYPE_INT, 4, SANE_CONSTRAINT_WORD_LIST));
    // A SANE word list carries its own length in front, so 2 is the number of values and the
    // vector has three entries.
    words.words = {2, 150, 300};
    auto& strings =
        list.descriptors.emplace_back(Described("mode", SANE_TYPE_STRING, 16, SANE_CONSTRAINT_STRING_LIST));
    // A text, a missing string and an empty one: the last two must stay different through encode
    // and decode.
    strings.strings = {"Color", std::nullopt, ""};
    // A type, a size and a constraint type outside the usual values. They are carried as they are,
    // and after this constraint type no fields follow.
    list.descriptors.push_back(Described("odd", 9, -5, 4));
    // The count is a field of its own and is not taken from the vector, so it is set once the list
    // is complete: six here.
    list.count = static_cast<int32_t>(list.descriptors.size());
    return list;
}

// The same list, built byte by byte.
msg::Bytes SampleListBytes() {
    using msg::Bytes;
    // The part that each descriptor begins with, in wire order: flag word, name, title, missing
    // description, then type, unit, size and capability. The constraint type comes after it and is
    // written by each line below.
    auto head = [](const char* name, int32_t type, int32_t size) {
        return Bytes().word(0).string(name).string("Title").string(nullptr).words(
            {type, SANE_UNIT_DPI, size, SANE_CAP_SOFT_SELECT});
    };
    // The leading 6 is written by hand and not counted, so this list shares no logic with
    // SampleList; a descriptor added there has to be added here too.
    return Bytes()
        .word(6)
        .append(head("none", SANE_TYPE_BOOL, 4).word(SANE_CONSTRAINT_NONE))
        .append(head("range", SANE_TYPE_FIXED, 4).words({SANE_CONSTRAINT_RANGE, 0, -5, 100 << 16, 1 << 16}))
        .append(head("flagged", SANE_TYPE_INT, 4).words({SANE_CONSTRAINT_RANGE, 1}))
        .append(head(nullptr, SANE_TYPE_INT, 4).word(SANE_CONSTRAINT_WORD_LIST).word_array({2, 150, 300}))
        .append(head("mode", SANE_TYPE_STRING, 16)
                    .word(SANE_CONSTRAINT_STRING_LIST)
                    .word(3)
                    .string("Color")
                    .string(nullptr)
                    .string(""))
        .append(head("odd", 9, -5).word(4));
}

// Compares field by field. A field added to the descriptor and left out here would go wrong in a
// decode without a test noticing.
bool Same(const wire::Descriptor& a, const wire::Descriptor& b) {
    return a.flag == b.flag && a.name == b.name && a.title == b.title && a.desc == b.desc &&
           a.type == b.type && a.unit == b.unit && a.size == b.size && a.cap == b.cap &&
           a.constraint_type == b.constraint_type && a.range_flag == b.range_flag &&
           a.range.min == b.range.min && a.range.max == b.range.max && a.range.quant == b.range.quant &&
           a.words == b.words && a.strings == b.strings;
}

// The size is chosen apart from the text, so that a row can announce more room than the text needs
// or less.
wire::ControlRequest SetString(const char* text, int32_t size) {
    wire::ControlRequest m;
    m.option = 2;
    m.action = SANE_ACTION_SET_VALUE;
    m.type = SANE_TYPE_STRING;
    m.size = size;
    m.set_flag = 1;
    m.text = text;
    // Without the terminator: "Gray" has length 4, and with size 16 the encoder adds 12 zeros.
    m.text_len = std::strlen(text);
    return m;
}

wire::ControlReply WordsReply(std::vector<SANE_Word> words, int32_t size) {
    wire::ControlReply m;
    m.info = SANE_INFO_INEXACT;
    m.type = SANE_TYPE_INT;
    m.size = size;
    // Read before the move below, which empties the argument; in the other order the count would
    // be 0.
    m.count = static_cast<int32_t>(words.size());
    m.words = std::move(words);
    return m;
}

wire::ControlReply StringReply(std::string bytes, int32_t size) {
    wire::ControlReply m;
    m.type = SANE_TYPE_STRING;
    m.size = size;
    // Counts the bytes as given, a zero at the end included: "ab" with its terminator makes 3. As
    // above, it has to be taken before the move.
    m.count = static_cast<int32_t>(bytes.size());
    m.bytes = std::move(bytes);
    return m;
}

// The encode is stored and not run, so that it happens inside the loop, under the row's name, and
// a failure in it can be told apart.
struct EncodeRow {
    const char* name;
    std::function<std::string()> encode;
    std::string bytes;
};

} // namespace

// Each layout's encode gives exactly the bytes written apart from the codec.
TEST(Codec, EncodesEveryMessageAsItsFixedBytes) {
    // The -1 for lines is SANE's value for a length not known beforehand; it has to pass as a
    // signed word.
    const SANE_Parameters params{SANE_FRAME_RGB, SANE_TRUE, 300, 100, -1, 8};
    const EncodeRow rows[] = {
        {"INIT request",
         [] {
             return Encoded(wire::InitRequest{0, "alice"});
         },
         msg::InitRequest("alice")},
        {"INIT request without a user", [] { return Encoded(wire::InitRequest{}); },
         msg::InitRequest(nullptr)},
        {"OPEN request",
         [] {
             return Encoded(wire::OpenRequest{"libusb:002:010", true});
         },
         msg::OpenRequest("libusb:002:010")},
        {"CLOSE",
         [] {
             return Encoded(wire::HandleRequest{wire::SANE_NET_CLOSE, 0});
         },
         msg::CloseRequest()},
        {"GET_OPTION_DESCRIPTORS",
         [] { return Encoded(wire::HandleRequest{wire::SANE_NET_GET_OPTION_DESCRIPTORS}); },
         msg::GetOptionDescriptorsRequest()},
        {"GET_PARAMETERS", [] { return Encoded(wire::HandleRequest{wire::SANE_NET_GET_PARAMETERS}); },
         msg::GetParametersRequest()},
        {"START", [] { return Encoded(wire::HandleRequest{wire::SANE_NET_START}); }, msg::StartRequest()},
        {"CANCEL", [] { return Encoded(wire::HandleRequest{wire::SANE_NET_CANCEL}); }, msg::CancelRequest()},
        {"EXIT", [] { return Encoded(wire::ExitRequest{}); }, msg::ExitRequest()},
        {"CONTROL_OPTION get",
         [] {
             // The flag that says a value follows is 0, so the 99 must not appear in the bytes;
             // the expected request ends after the flag.
             return Encoded(wire::ControlRequest{0, 1, SANE_ACTION_GET_VALUE, SANE_TYPE_INT, 4, 0, 99});
         },
         msg::ControlOptionRequest(1, SANE_ACTION_GET_VALUE, SANE_TYPE_INT, 4)},
        {"CONTROL_OPTION set of a word",
         [] {
             // The same request with the flag at 1, and now the word is sent, here a negative one.
             return Encoded(wire::ControlRequest{0, 1, SANE_ACTION_SET_VALUE, SANE_TYPE_FIXED, 4, 1, -7});
         },
         msg::ControlOptionRequest(1, SANE_ACTION_SET_VALUE, SANE_TYPE_FIXED, 4).word(-7)},
        {"CONTROL_OPTION set of a string: its text, then zeros up to the size",
         [] { return Encoded(SetString("Gray", 16)); },
         msg::ControlOptionRequest(2, SANE_ACTION_SET_VALUE, SANE_TYPE_STRING, 16)
             .raw(std::string("Gray") + std::string(12, '\0'))},
        {"CONTROL_OPTION set of a string longer than its size",
         [] { return Encoded(SetString("Lineart", 4)); },
         msg::ControlOptionRequest(2, SANE_ACTION_SET_VALUE, SANE_TYPE_STRING, 4).raw("Line")},
        {"CONTROL_OPTION set of a button",
         [] {
             // A value is announced but has size 0, so the message ends with the flag and has no
             // value bytes.
             return Encoded(wire::ControlRequest{0, 3, SANE_ACTION_SET_VALUE, SANE_TYPE_BUTTON, 0, 1});
         },
         msg::ControlOptionRequest(3, SANE_ACTION_SET_VALUE, SANE_TYPE_BUTTON, 0)},
        {"INIT reply",
         [] {
             return Encoded(wire::InitReply{SANE_STATUS_GOOD, msg::kVersion});
         },
         msg::InitReply()},
        {"OPEN reply",
         [] {
             // The missing resource is the null form of a string, which the expected bytes give as
             // nullptr; other rows send an empty one.
             return Encoded(wire::OpenReply{SANE_STATUS_DEVICE_BUSY, 0, std::nullopt});
         },
         msg::OpenReply(SANE_STATUS_DEVICE_BUSY, nullptr)},
        {"GET_OPTION_DESCRIPTORS reply", [] { return Encoded(SampleList()); }, SampleListBytes()},
        {"GET_OPTION_DESCRIPTORS refusal", [] { return Encoded(wire::DescriptorList{}); },
         msg::Bytes().word(0)},
        {"CONTROL_OPTION reply with words",
         [] {
             return Encoded(WordsReply({300, 600}, 8));
         },
         msg::ControlWordsReply({300, 600}, SANE_TYPE_INT, 8, SANE_INFO_INEXACT, 0, nullptr)},
        {"CONTROL_OPTION reply with a string",
         [] { return Encoded(StringReply(std::string("ab\0", 3), 16)); },
         msg::ControlStringReply(std::string("ab\0", 3), 16, 0, 0, nullptr)},
        {"CONTROL_OPTION reply of another type",
         [] {
             wire::ControlReply m;
             // A type whose value has no known form. Size and count are sent as plain words, and
             // their odd numbers show that nothing is worked out from them and that no value
             // follows.
             m.type = 7;
             m.size = 111;
             m.count = 222;
             m.resource = "";
             return Encoded(m);
         },
         msg::ControlOtherReply(7, 111, 222)},
        {"GET_PARAMETERS reply",
         [&] {
             return Encoded(wire::ParametersReply{SANE_STATUS_INVAL, params.format, params.last_frame,
                                                  params.bytes_per_line, params.pixels_per_line, params.lines,
                                                  params.depth});
         },
         msg::ParametersReply(SANE_STATUS_INVAL, params)},
        {"START reply",
         [] {
             return Encoded(wire::StartReply{SANE_STATUS_GOOD, 5, msg::kByteOrder, ""});
         },
         msg::StartReply(SANE_STATUS_GOOD, 5)},
        {"CANCEL reply", [] { return Encoded(wire::CancelReply{SANE_STATUS_GOOD}); }, msg::CancelReply()},
        {"record header",
         [] {
             // Image records have no link and no text buffer, so this encode writes to a sink
             // directly.
             wire::CMemorySink s;
             EXPECT_TRUE(wire::Encode(s, wire::RecordHeader{6}));
             return Str(s.bytes());
         },
         msg::Bytes().word(6)},
        {"end marker",
         [] {
             wire::CMemorySink s;
             // The one header with something behind its length word: a single status byte.
             EXPECT_TRUE(wire::Encode(s, wire::RecordHeader{wire::kEndMarker, SANE_STATUS_EOF}));
             return Str(s.bytes());
         },
         msg::ImageStream().end(SANE_STATUS_EOF)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Compared as hex text, so that a failure shows the place of the first wrong byte.
        EXPECT_EQ(Hex(row.encode()), Hex(row.bytes));
    }
    // Five bytes is the longest header: a length word and, for the end marker alone, the status.
    unsigned char header[5];
    EXPECT_EQ(wire::PutRecordHeader(header, {0x01020304}), 4u);
    // Highest byte first, which an equal-looking length such as 1 or 6 with its zeros would show
    // less clearly.
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(header), 4)), "01 02 03 04");
    EXPECT_EQ(wire::PutRecordHeader(header, {wire::kEndMarker, SANE_STATUS_JAMMED}), 5u);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(header), 5)), "FF FF FF FF 06");
}

namespace {

// The bytes are a plain string, so a row can be decoded more than once and cut at will; the decode
// function makes a new message each time it is called.
struct DecodeRow {
    const char* name;
    std::string bytes;
    // Decodes from the link and checks the fields.
    std::function<wire::DecodeResult(const wire::Link&)> decode;
};

} // namespace

// The library's decode of bytes built apart from the codec, and the simulator's decode of the
// requests: every field lands where the layout puts it, and exactly the message is consumed.
TEST(Codec, DecodesFixedBytesFieldByField) {
    const SANE_Parameters params{SANE_FRAME_GRAY, SANE_TRUE, 300, 100, -1, 8};
    const DecodeRow rows[] = {
        {"INIT reply", msg::InitReply(SANE_STATUS_ACCESS_DENIED, 0x01000003),
         [](const wire::Link& l) {
             wire::InitReply m;
             // The result is kept and returned after the checks, so that the loop below can test
             // it for each row in the same way.
             auto r = wire::Decode(l, m);
             EXPECT_EQ(m.status, SANE_STATUS_ACCESS_DENIED);
             EXPECT_EQ(m.version, 0x01000003);
             return r;
         }},
        {"OPEN reply", msg::OpenReply(77, "resource", 3),
         [](const wire::Link& l) {
             wire::OpenReply m;
             auto r = wire::Decode(l, m);
             EXPECT_EQ(m.status, 77);
             EXPECT_EQ(m.handle, 3);
             // The reply itself has no member for the string in these checks: it is read from the
             // link's buffer, and so it must be used before the next string is decoded.
             EXPECT_STREQ(l.text, "resource") << "the resource lands in the text buffer";
             return r;
         }},
        {"GET_OPTION_DESCRIPTORS reply", SampleListBytes(),
         [](const wire::Link& l) {
             wire::DescriptorList m;
             auto r = wire::Decode(l, m);
             const wire::DescriptorList want = SampleList();
             EXPECT_EQ(m.count, want.count);
             EXPECT_EQ(m.descriptors.size(), want.descriptors.size());
             // Bounded by both sizes, because the size check above reports a difference but does
             // not stop the row.
             for (size_t i = 0; i < m.descriptors.size() && i < want.descriptors.size(); ++i)
                 EXPECT_TRUE(Same(m.descriptors[i], want.descriptors[i])) << "descriptor " << i;
             return r;
         }},
        {"GET_OPTION_DESCRIPTORS with a negative count", msg::Bytes().word(-3),
         [](const wire::Link& l) {
             wire::DescriptorList m;
             auto r = wire::Decode(l, m);
             // Kept as it came and taken as a list without entries: nothing after the count is
             // read.
             EXPECT_EQ(m.count, -3);
             EXPECT_TRUE(m.descriptors.empty());
             return r;
         }},
        {"CONTROL_OPTION reply: words past the capacity are read and dropped",
         msg::ControlWordsReply({1, 2, 3}, SANE_TYPE_INT, 12, SANE_INFO_RELOAD_OPTIONS, SANE_STATUS_INVAL,
                                "x"),
         [](const wire::Link& l) {
             wire::ControlReply m;
             // The capacity is in bytes: 9 has room for two whole words of four, so 1 and 2 are
             // kept. The third must still be read off the source, or the resource string after it
             // would start in the wrong place.
             auto r = wire::Decode(l, m, 9);
             EXPECT_EQ(m.status, SANE_STATUS_INVAL);
             EXPECT_EQ(m.info, SANE_INFO_RELOAD_OPTIONS);
             EXPECT_EQ(m.size, 12);
             // The count stays what the sender announced, 3, although two words were kept; a
             // caller must go by the size of the vector.
             EXPECT_EQ(m.count, 3);
             EXPECT_EQ(m.words, (std::vector<SANE_Word>{1, 2}));
             return r;
         }},
        {"CONTROL_OPTION reply: string bytes past the capacity are read and dropped",
         msg::ControlStringReply("abcdef", 32),
         [](const wire::Link& l) {
             wire::ControlReply m;
             // Four of the six bytes fit. The other two are read and dropped, and the count below
             // still says 6.
             auto r = wire::Decode(l, m, 4);
             EXPECT_EQ(m.type, SANE_TYPE_STRING);
             EXPECT_EQ(m.count, 6);
             EXPECT_EQ(m.bytes, "abcd");
             return r;
         }},
        {"CONTROL_OPTION reply of a negative type: two words", msg::ControlOtherReply(-1, 5, 6),
         [](const wire::Link& l) {
             wire::ControlReply m;
             // The capacity of 64 shows that the values are missing because of the type and not
             // for want of room. The size and the count, 5 and 6, are consumed all the same.
             auto r = wire::Decode(l, m, 64);
             EXPECT_EQ(m.type, -1);
             EXPECT_TRUE(m.words.empty());
             EXPECT_TRUE(m.bytes.empty());
             return r;
         }},
        {"GET_PARAMETERS reply", msg::ParametersReply(SANE_STATUS_INVAL, params),
         [&](const wire::Link& l) {
             wire::ParametersReply m;
             auto r = wire::Decode(l, m);
             EXPECT_EQ(m.status, SANE_STATUS_INVAL);
             EXPECT_EQ(m.format, SANE_FRAME_GRAY);
             EXPECT_EQ(m.last_frame, SANE_TRUE);
             EXPECT_EQ(m.bytes_per_line, 300);
             EXPECT_EQ(m.pixels_per_line, 100);
             EXPECT_EQ(m.lines, -1);
             EXPECT_EQ(m.depth, 8);
             return r;
         }},
        {"START reply", msg::StartReply(SANE_STATUS_NO_DOCS, 7, 0x4321, ""),
         [](const wire::Link& l) {
             wire::StartReply m;
             auto r = wire::Decode(l, m);
             EXPECT_EQ(m.status, SANE_STATUS_NO_DOCS);
             EXPECT_EQ(m.port, 7);
             // Handed on as it arrived; the decode does not judge the value.
             EXPECT_EQ(m.byte_order, 0x4321);
             return r;
         }},
        {"CANCEL reply", msg::CancelReply(-2),
         [](const wire::Link& l) {
             wire::CancelReply m;
             auto r = wire::Decode(l, m);
             EXPECT_EQ(m.status, -2);
             return r;
         }},
        {"INIT request after its procedure word", msg::InitRequest("bob", 5).str().substr(4),
         [](const wire::Link& l) {
             // The caller has read the procedure word already to choose this decode, so the row
             // cuts the first four bytes off.
             wire::InitRequest m;
             auto r = wire::Decode(l, m);
             EXPECT_EQ(m.version, 5);
             EXPECT_EQ(m.user, "bob");
             return r;
         }},
        {"OPEN request with a name too long for the text buffer: read and dropped",
         msg::Bytes().string_of_length(wire::kTextSize + 1),
         [](const wire::Link& l) {
             wire::OpenRequest m;
             auto r = wire::Decode(l, m);
             // A request with a name that is too long is consumed whole and reported by this flag,
             // so the stream stays in step. A reply with such a string is refused instead, as the
             // bounds test shows.
             EXPECT_FALSE(m.name_fits);
             EXPECT_FALSE(m.name.has_value());
             return r;
         }},
        {"CONTROL_OPTION set of a string, after its procedure word",
         msg::ControlOptionRequest(2, SANE_ACTION_SET_VALUE, SANE_TYPE_STRING, 8)
             .raw(std::string("Gray\0\0\0\0", 8))
             .str()
             .substr(4),
         [](const wire::Link& l) {
             wire::ControlRequest m;
             char value[8] = {};
             size_t len = 0;
             // A string value goes to the caller's buffer, and len tells how many bytes were put
             // there: 8, the four letters and their padding.
             auto r = wire::Decode(l, m, value, sizeof value, len);
             EXPECT_EQ(m.option, 2);
             EXPECT_EQ(m.action, SANE_ACTION_SET_VALUE);
             EXPECT_EQ(m.size, 8);
             EXPECT_EQ(m.set_flag, 1);
             EXPECT_EQ(len, 8u);
             EXPECT_STREQ(value, "Gray");
             return r;
         }},
        {"CONTROL_OPTION set of a word, after its procedure word",
         msg::ControlOptionRequest(1, SANE_ACTION_SET_AUTO, SANE_TYPE_INT, 4).word(-9).str().substr(4),
         [](const wire::Link& l) {
             wire::ControlRequest m;
             size_t len = 0;
             // A word needs no buffer, so null and 0 are accepted: the value lands in the message,
             // and len is 0.
             auto r = wire::Decode(l, m, nullptr, 0, len);
             EXPECT_EQ(m.action, SANE_ACTION_SET_AUTO);
             EXPECT_EQ(m.word, -9);
             EXPECT_EQ(len, 0u);
             return r;
         }},
        {"record header", msg::Bytes().word(10),
         [](const wire::Link& l) {
             wire::RecordHeader h;
             // Takes the source itself, as headers carry no strings and need no text buffer.
             auto r = wire::Decode(*l.in, h);
             EXPECT_EQ(h.length, 10u);
             EXPECT_FALSE(h.end());
             return r;
         }},
        {"end marker and its status byte", msg::ImageStream().end(0x80),
         [](const wire::Link& l) {
             wire::RecordHeader h;
             auto r = wire::Decode(*l.in, h);
             EXPECT_TRUE(h.end());
             // Compared as 128: read as a signed char the byte would give -128.
             EXPECT_EQ(h.status, 0x80);
             return r;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Decoding d(row.bytes);
        // A decode that failed partway would leave bytes behind, and one that read too little
        // would too; the two lines together pin down where the message ends.
        EXPECT_TRUE(row.decode(d.link).ok());
        EXPECT_EQ(d.source.left(), 0u) << "the whole message and nothing more";
    }
}

// A reply cut short at any byte fails as a short transfer, and the decode never asks for more
// than the bytes there were.
TEST(Codec, EveryReplyCutShortAtEveryByteFails) {
    const SANE_Parameters params{};
    const DecodeRow rows[] = {
        {"INIT reply", msg::InitReply(),
         [](const wire::Link& l) {
             wire::InitReply m;
             return wire::Decode(l, m);
         }},
        {"OPEN reply", msg::OpenReply(0, "abc"),
         [](const wire::Link& l) {
             wire::OpenReply m;
             return wire::Decode(l, m);
         }},
        {"GET_OPTION_DESCRIPTORS reply", SampleListBytes(),
         [](const wire::Link& l) {
             wire::DescriptorList m;
             return wire::Decode(l, m);
         }},
        {"CONTROL_OPTION reply with words", msg::ControlWordsReply({1, 2, 3}, SANE_TYPE_INT, 12, 0, 0, "r"),
         [](const wire::Link& l) {
             wire::ControlReply m;
             auto r = wire::Decode(l, m, 4);
             // The capacity is met long before the end of this reply, and its resource string
             // comes last. A cut in that string must not leave the words behind as if the reply
             // had been complete.
             EXPECT_TRUE(r.ok() || m.words.empty()) << "nothing is handed over from a reply cut short";
             return r;
         }},
        {"CONTROL_OPTION reply with a string", msg::ControlStringReply("abcdef", 8),
         [](const wire::Link& l) {
             wire::ControlReply m;
             auto r = wire::Decode(l, m, 4);
             // As with the words: the bytes are read before the resource, so a cut in the resource
             // must still give nothing.
             EXPECT_TRUE(r.ok() || m.bytes.empty()) << "nothing is handed over from a reply cut short";
             return r;
         }},
        {"GET_PARAMETERS reply", msg::ParametersReply(0, params),
         [](const wire::Link& l) {
             wire::ParametersReply m;
             return wire::Decode(l, m);
         }},
        {"START reply", msg::StartReply(0, 5),
         [](const wire::Link& l) {
             wire::StartReply m;
             return wire::Decode(l, m);
         }},
        {"CANCEL reply", msg::CancelReply(),
         [](const wire::Link& l) {
             wire::CancelReply m;
             return wire::Decode(l, m);
         }},
        {"end marker", msg::ImageStream().end(),
         [](const wire::Link& l) {
             // After four bytes the length word is complete and says end, but the status is
             // missing, so the header has to fail all the same.
             wire::RecordHeader h;
             return wire::Decode(*l.in, h);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts at 0, an empty source, and stops one byte before the whole message.
        for (size_t k = 0; k < row.bytes.size(); ++k) {
            SCOPED_TRACE("cut after " + std::to_string(k) + " bytes");
            // A new source for each cut, since a decode uses it up. The copy ends exactly at byte
            // k, so the missing rest is really absent.
            Decoding d(row.bytes.substr(0, k));
            const wire::DecodeResult r = row.decode(d.link);
            // The kind of failure matters: a cut must not be taken for a count out of bounds,
            // which callers can tell apart by this code.
            EXPECT_EQ(r.code, wire::DecodeResult::Code::short_transfer);
        }
        // Shows that the uncut bytes do decode, so the failures above come from the cuts and not
        // from a bad fixture.
        Decoding whole(row.bytes);
        EXPECT_TRUE(row.decode(whole.link).ok());
    }
}

namespace {

// A descriptor with its texts and words, then the constraint's own fields.
msg::Bytes Plain() { return msg::Desc("o", "", "", SANE_TYPE_INT, SANE_UNIT_NONE, 4, 0); }

// A reply with one count or size put at its bound or one past it, and what the decode should say
// about it.
struct BoundRow {
    const char* name;
    msg::Bytes bytes;
    std::function<wire::DecodeResult(const wire::Link&)> decode;
    // Compared as text with the name that the decode reports, so a reply refused by a different
    // bound fails the row.
    const char* bound; // null: the reply is accepted
    // Bytes the decode may have consumed when it refused the reply.
    size_t consumed;
};

wire::DecodeResult DecodeList(const wire::Link& l) {
    wire::DescriptorList m;
    return wire::Decode(l, m);
}
wire::DecodeResult DecodeControl(const wire::Link& l) {
    wire::ControlReply m;
    // Four bytes of room hold one word. The bound on the count is tested apart from that: a reply
    // with the highest count is still accepted, its surplus dropped.
    return wire::Decode(l, m, 4);
}

// Writes the count and really as many descriptors, so the row at the bound can be read to its end.
msg::Bytes Minimal(int32_t n) {
    msg::Bytes b;
    b.word(n);
    for (int32_t i = 0; i < n; ++i)
        b.append(msg::NoConstraint(Plain()));
    return b;
}
msg::Bytes Words(int32_t n) {
    // A list of one descriptor, and then the two words that matter, the constraint type and the
    // count. The n entries follow, so at the bound nothing is missing.
    msg::Bytes b = msg::Bytes().word(1).append(Plain()).words({SANE_CONSTRAINT_WORD_LIST, n});
    for (int32_t i = 0; i < n; ++i)
        b.word(i);
    return b;
}
msg::Bytes Strings(int32_t n, uint32_t len) {
    // The entries get a length of their own, so the same builder tests the number of strings and,
    // with long ones, the bytes they take together.
    msg::Bytes b = msg::Bytes().word(1).append(Plain()).words({SANE_CONSTRAINT_STRING_LIST, n});
    for (int32_t i = 0; i < n; ++i)
        b.string_of_length(len);
    return b;
}
msg::Bytes ValueWords(int32_t n) {
    // Status, info, type, size and count, 20 bytes in all; that is the number the rows past the
    // bound give as the furthest place to read.
    msg::Bytes b = msg::Bytes().words({0, 0, SANE_TYPE_INT, 4, n});
    for (int32_t i = 0; i < n; ++i)
        b.word(i);
    // The resource string ends a control reply, so without it the accepted row would fail as cut
    // short.
    return b.string("");
}
msg::Bytes ValueBytes(int32_t n) {
    // The size word says 4 whatever n is: the count alone decides how many bytes follow.
    return msg::Bytes()
        .words({0, 0, SANE_TYPE_STRING, 4, n})
        .raw(std::string(static_cast<size_t>(n), 'v'))
        .string("");
}

} // namespace

// Counts and sizes at their bound are accepted; one past it refuses the reply at that word,
// before anything it announces is read or reserved.
TEST(Codec, CountsAndSizesAtAndPastTheirBounds) {
    const size_t head = Plain().size() + 4 + 8; // count, one descriptor, constraint type and its count
    const BoundRow rows[] = {
        {"descriptors at the bound", Minimal(wire::kMaxDescriptors), DecodeList, nullptr, 0},
        {"descriptors past the bound", Minimal(wire::kMaxDescriptors + 1), DecodeList, "kMaxDescriptors", 4},
        {"a descriptor count of 2^31-1", msg::Bytes().word(INT32_MAX).append(Minimal(3)), DecodeList,
         "kMaxDescriptors", 4},
        {"word list at the bound", Words(wire::kMaxWordListEntries), DecodeList, nullptr, 0},
        {"word list past the bound", Words(wire::kMaxWordListEntries + 1), DecodeList, "kMaxWordListEntries",
         head},
        {"string list at the bound", Strings(wire::kMaxStringListEntries, 2), DecodeList, nullptr, 0},
        {"string list past the bound", Strings(wire::kMaxStringListEntries + 1, 2), DecodeList,
         "kMaxStringListEntries", head},
        {"a string list of 10^9",
         msg::Bytes().word(1).append(Plain()).words({SANE_CONSTRAINT_STRING_LIST, 1000000000}), DecodeList,
         "kMaxStringListEntries", head},
        // 4096-byte entries: 1900 keep about 7.8 MB, 2100 pass the 8 MiB that one list may keep.
        {"descriptor texts under their budget", Strings(1900, wire::kTextSize), DecodeList, nullptr, 0},
        {"descriptor texts past their budget", Strings(2100, wire::kTextSize), DecodeList,
         "kMaxDescriptorBytes", head + 2100 * (4 + wire::kTextSize)},
        {"a reply string at the text buffer's size",
         msg::Bytes()
             .words({1, 0})
             .string_of_length(wire::kTextSize)
             .string("")
             .string("")
             .words({SANE_TYPE_INT, SANE_UNIT_NONE, 4, 0, SANE_CONSTRAINT_NONE}),
         DecodeList, nullptr, 0},
        {"a reply string past the text buffer",
         msg::Bytes().word(1).word(0).string_of_length(wire::kTextSize + 1), DecodeList, "kTextSize", 12},
        {"value words at the bound", ValueWords(wire::kMaxValueCount), DecodeControl, nullptr, 0},
        {"value words past the bound", ValueWords(wire::kMaxValueCount + 1), DecodeControl, "kMaxValueCount",
         20},
        {"value bytes at the bound", ValueBytes(wire::kMaxValueLength), DecodeControl, nullptr, 0},
        {"value bytes past the bound", ValueBytes(wire::kMaxValueLength + 1), DecodeControl,
         "kMaxValueLength", 20},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Decoding d(row.bytes);
        const wire::DecodeResult r = row.decode(d.link);
        if (row.bound == nullptr) {
            EXPECT_TRUE(r.ok());
            // An accepted reply must also be used up, which shows that the entries were read and
            // not just the count believed.
            EXPECT_EQ(d.source.left(), 0u);
            continue;
        }
        // Rows such as the count of 2^31-1 have few bytes behind them, so a decode that tried to
        // read the entries would end with a short transfer and not with this code.
        EXPECT_EQ(r.code, wire::DecodeResult::Code::over_bound);
        EXPECT_STREQ(r.bound, row.bound);
        // The result carries the number that was too large and the bound it broke, so a message to
        // the user can give both.
        EXPECT_GT(r.value, r.limit);
        // At most up to the offending word. For a descriptor count that is 4 bytes, the count
        // itself.
        EXPECT_LE(d.source.consumed(), row.consumed) << "read on past the bound";
    }
}

namespace {

// Writes down every field it is shown, and rebuilds the wire bytes from them: a capture that
// misses or reorders a field gives other bytes.
class CRecorder final : public wire::CFieldObserver {
  public:
    // Starts a message in the log but adds no bytes, as it has no counterpart on the wire.
    void begin(wire::Direction dir, const char* message) override {
        line(dir, "begin " + std::string(message));
    }
    void word(wire::Direction dir, const char* name, int32_t value) override {
        line(dir, std::string(name) + "=" + std::to_string(value));
        // Written with the test's own builder and not with the codec, so the rebuilt bytes are a
        // separate witness.
        m_bytes[dir] += msg::Word(value);
    }
    // The length is given apart from the text because a string can be shown without its text; then
    // the log has an empty one and the length word alone is rebuilt.
    void string(wire::Direction dir, const char* name, uint32_t len, const char* text) override {
        line(dir, std::string(name) + "=\"" + (text ? text : "") + "\"/" + std::to_string(len));
        // On the wire the length comes before the text, and it counts the terminator: "ok" is sent
        // with 3.
        m_bytes[dir] += msg::Word(static_cast<int32_t>(len));
        if (text != nullptr) m_bytes[dir].append(text, len);
    }
    // Used for values and record data, which have no length word here: the size they came with is
    // already in an earlier field.
    void bytes(wire::Direction dir, const char* name, const void* data, size_t n) override {
        line(dir, std::string(name) + ":" + std::to_string(n));
        m_bytes[dir].append(static_cast<const char*>(data), n);
    }
    // Marks the end of each message, complete or not, so that a capture can tell a finished
    // message from one that broke off.
    void end(wire::Direction dir, bool ok) override { line(dir, ok ? "end" : "end short"); }

    std::vector<std::string> lines;
    // One string per direction, as requests, replies and image data travel as separate streams;
    // the first access creates an empty one.
    std::map<wire::Direction, std::string> m_bytes;

  private:
    void line(wire::Direction dir, const std::string& text) {
        // Indexed by the value of the direction, so the order must stay that of the enum: request,
        // reply, image.
        static const char* names[] = {"request", "reply", "image"};
        lines.push_back(std::string(names[static_cast<int>(dir)]) + " " + text);
    }
};

} // namespace

// The observer sees every field in order with its direction, so a capture rebuilds exactly the
// bytes of the conversation, dropped value bytes and image records included.
TEST(Codec, ObserverSeesEveryFieldInOrder) {
    CRecorder rec;
    MemoryLink out;
    out.link.observer = &rec;
    // A size of 6 for four letters, so that the text and its padding appear as two fields, value:4
    // and value:2.
    ASSERT_TRUE(wire::Encode(out.link, SetString("Gray", 6)));
    EXPECT_EQ(rec.lines,
              (std::vector<std::string>{"request begin CONTROL_OPTION request", "request procedure=5",
                                        "request handle=0", "request option=2", "request action=1",
                                        "request type=3", "request size=6", "request set flag=1",
                                        "request value:4", "request value:2", "request end"}));
    // The recorder's bytes against the sink's: they match just when no field was left out,
    // repeated or moved.
    EXPECT_EQ(Hex(rec.m_bytes[wire::Direction::request]), Hex(out.out()));

    rec.lines.clear();
    // Three messages in one source, one behind the other, as they would follow on a connection.
    // Each decode has to stop exactly at its end for the next one to begin well.
    const std::string reply = msg::ControlWordsReply({1, 2, 3}, SANE_TYPE_INT, 12, 0, 0, "ok") +
                              SampleListBytes() + msg::ImageStream().record("abcdef").end().str();
    Decoding in(reply);
    in.link.observer = &rec;
    wire::ControlReply control;
    // With room for one word the other two are dropped, but the observer is still shown them as
    // one field of 8 bytes.
    ASSERT_TRUE(wire::Decode(in.link, control, 4).ok());
    wire::DescriptorList list;
    ASSERT_TRUE(wire::Decode(in.link, list).ok());
    // The first ten lines are the control reply from begin to end; the descriptor list that
    // follows is tested by its bytes further down.
    EXPECT_EQ(std::vector<std::string>(rec.lines.begin(), rec.lines.begin() + 10),
              (std::vector<std::string>{"reply begin CONTROL_OPTION reply", "reply status=0", "reply info=0",
                                        "reply type=1", "reply size=12", "reply count=3", "reply word=1",
                                        "reply dropped words:8", "reply resource=\"ok\"/3", "reply end"}));
    wire::RecordHeader h;
    // The observer is an argument here, because record headers and record data are read from a
    // source without a link.
    ASSERT_TRUE(wire::Decode(in.source, h, &rec).ok());
    // As long as the record "abcdef", whose header has just been read.
    char data[6];
    ASSERT_TRUE(wire::DecodeRecordData(in.source, data, sizeof data, &rec).ok());
    // The second header is the end marker; its status byte has to be shown too for the image bytes
    // below to match.
    ASSERT_TRUE(wire::Decode(in.source, h, &rec).ok());
    EXPECT_TRUE(h.end());
    EXPECT_EQ(Hex(rec.m_bytes[wire::Direction::reply]),
              Hex(msg::ControlWordsReply({1, 2, 3}, SANE_TYPE_INT, 12, 0, 0, "ok") + SampleListBytes()));
    EXPECT_EQ(Hex(rec.m_bytes[wire::Direction::image]), Hex(msg::ImageStream().record("abcdef").end()));

    // A message that stops short says so.
    rec.lines.clear();
    // Six bytes hold the status word and half of the version. The status is shown, the broken
    // version is not, and the message ends as short.
    Decoding cut(msg::InitReply().str().substr(0, 6));
    cut.link.observer = &rec;
    wire::InitReply init;
    EXPECT_FALSE(wire::Decode(cut.link, init).ok());
    EXPECT_EQ(rec.lines,
              (std::vector<std::string>{"reply begin INIT reply", "reply status=0", "reply end short"}));
}

namespace {

// Both ends of a socket pair.
struct Pair {
    Pair() {
        int sv[2];
        // On failure both ends stay empty, and the first send of the test reports it.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            ours.reset(sv[0]);
            far.reset(sv[1]);
        }
    }
    void send(const std::string& b) const {
        // One write for all of the bytes, so they are waiting in the socket together before the
        // test reads.
        ASSERT_EQ(::write(far.get(), b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    // Takes what is still in the socket without waiting, so an empty result means that nothing is
    // left. The bytes are gone afterwards.
    std::string left() const {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(ours.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    UniqueFD ours, far;
};

// Counts the transfers a decode asks of its source.
class CCounting final : public wire::CSource {
  public:
    explicit CCounting(wire::CSource& in) : m_in(in) {}
    bool doRead(void* buf, size_t n) override {
        // Noted before the call is passed on, so a read that fails is counted as well.
        sizes.push_back(n);
        return m_in.doRead(buf, n);
    }
    std::vector<size_t> sizes;

  private:
    wire::CSource& m_in;
};

} // namespace

// Over a socket a decode makes one read per field (a string: its length word, then its bytes)
// and leaves whatever follows the reply unread.
TEST(Codec, OverASocketOneReadPerFieldAndNothingPastTheReply) {
    Pair p;
    // Two replies and the start of something else in one go, so that reading too far would be
    // possible and would show.
    p.send(msg::OpenReply(0, "abc") + msg::ControlStringReply("xyz", 8) + std::string("NEXT"));
    wire::CFdTransport fd(p.ours.get());
    CCounting counting(fd);
    // On the heap, as in the other helpers, and shared by both decodes, whose strings replace each
    // other in it.
    auto text = std::make_unique<char[]>(wire::kTextSize);
    // Source, sink, text buffer and observer, in that order; there is nothing to write and nobody
    // to watch.
    const wire::Link link{&counting, nullptr, text.get(), nullptr};
    wire::OpenReply open;
    ASSERT_TRUE(wire::Decode(link, open).ok());
    // Status, handle, length of the string, and "abc" with its terminator, four bytes each.
    EXPECT_EQ(counting.sizes, (std::vector<size_t>{4, 4, 4, 4}));
    counting.sizes.clear();
    wire::ControlReply control;
    ASSERT_TRUE(wire::Decode(link, control, 8).ok());
    // Five words up to the count, the 3 bytes of the value, then the length of the resource and
    // its single byte, the terminator of an empty string.
    EXPECT_EQ(counting.sizes, (std::vector<size_t>{4, 4, 4, 4, 4, 3, 4, 1}));
    EXPECT_EQ(control.bytes, "xyz");
    // Proof from the socket itself: the bytes after the second reply were not taken.
    EXPECT_EQ(p.left(), "NEXT");
}

namespace {

// Records why the transport asked, and on a would-block lets the far end send what it holds.
class CWaits final : public wire::CWaitPolicy {
  public:
    // Returning false tells the transport to stop. Each question is recorded first, so the refused
    // one is in the list as well.
    bool await_ready(int fd, short events, Reason why) override {
        reasons.push_back(why);
        EXPECT_EQ(fd, m_fd);
        m_events = events;
        // The far end sends one piece each time the transport finds the socket empty. Test and
        // peer share one thread, and this is where the peer gets its turn.
        if (why == Reason::would_block && !pending.empty()) {
            const std::string b = pending.front();
            // Taken out before it is sent, so the next would-block gets the next piece.
            pending.erase(pending.begin());
            if (::write(m_far, b.data(), b.size()) != static_cast<ssize_t>(b.size())) return false;
        }
        // With a limit of 2 the first question is answered yes, as 1 is below 2, and the second
        // no. The default of 100 stops a transfer that would otherwise ask for ever.
        return reasons.size() < m_give_up_after;
    }
    CWaits(int fd, int far, size_t give_up_after = 100)
        : m_fd(fd), m_far(far), m_give_up_after(give_up_after) {}
    std::vector<Reason> reasons;
    std::vector<std::string> pending;
    // The events of the latest question, which show whether the transport waits to read or to
    // write.
    short m_events = 0;

  private:
    int m_fd, m_far;
    size_t m_give_up_after;
};

} // namespace

// The descriptor transport asks its wait policy before every call on the descriptor: first, after
// a partial transfer, after EAGAIN; a policy that says no ends the transfer as a short one.
TEST(Codec, TransferAsksItsWaitPolicyBeforeEveryCall) {
    using Reason = wire::CWaitPolicy::Reason;
    Pair p;
    // Without this a read on the empty socket would block the one thread there is, and the
    // would-block case could not be reached.
    ASSERT_EQ(::fcntl(p.ours.get(), F_SETFL, O_NONBLOCK), 0);
    CWaits waits(p.ours.get(), p.far.get());
    waits.pending = {"ab", "cd"};
    wire::CFdTransport fd(p.ours.get(), &waits);
    char buf[4];
    // Traced: first, the socket is empty; would-block brings "ab"; those two bytes are partial,
    // and the socket is empty again; would-block brings "cd" and the read is complete.
    ASSERT_TRUE(fd.doRead(buf, 4));
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(waits.reasons, (std::vector<Reason>{Reason::first, Reason::would_block, Reason::partial,
                                                  Reason::would_block}));
    EXPECT_EQ(waits.m_events, POLLIN);

    waits.reasons.clear();
    // The socket has room for four bytes, so one question and one call are enough.
    ASSERT_TRUE(fd.doWrite("wxyz", 4));
    EXPECT_EQ(waits.reasons, (std::vector<Reason>{Reason::first}));
    EXPECT_EQ(waits.m_events, POLLOUT);

    // Given up after the first would-block: nothing more is read, the transfer fails.
    CWaits refusing(p.ours.get(), p.far.get(), 2);
    wire::CFdTransport gives_up(p.ours.get(), &refusing);
    // The list of questions has two entries: the limit of 2 is reached at the would-block, and
    // with no bytes come the read has to fail.
    EXPECT_FALSE(gives_up.doRead(buf, 4));
    EXPECT_EQ(refusing.reasons, (std::vector<Reason>{Reason::first, Reason::would_block}));
    // Without a policy a zero-byte transfer makes no call at all, even on a closed descriptor.
    EXPECT_TRUE(wire::CFdTransport(-1).doRead(buf, 0));
    // One byte needs a real call, which fails on the closed descriptor; this shows that the line
    // above succeeded for want of a call and not because errors go unseen.
    EXPECT_FALSE(wire::CFdTransport(-1).doRead(buf, 1));
}

// The read-ahead: one read takes every byte that has come, up to its buffer; each reader takes
// its message from it and leaves the rest, whole, to the next reader; a read as large as the
// buffer goes straight to the caller; a reply cut short fails.
TEST(Codec, ReadAheadHandsEachReaderItsOwnMessage) {
    using Reason = wire::CWaitPolicy::Reason;
    Pair p;
    ASSERT_EQ(::fcntl(p.ours.get(), F_SETFL, O_NONBLOCK), 0);
    CWaits waits(p.ours.get(), p.far.get());
    wire::CFdTransport fd(p.ours.get(), &waits);
    // Outlives the sources made on it below, since it holds the bytes that one reader leaves for
    // the next.
    wire::CReadAhead ahead;
    auto text = std::make_unique<char[]>(wire::kTextSize);
    // Ends with the first half of a word, so that a later read has to join held bytes with new
    // ones.
    p.send(msg::OpenReply(0, "abc") + msg::ControlStringReply("xyz", 8) + std::string("NE"));
    {
        // A source of its own for each reader, gone at the end of its block; what it did not use
        // stays in the read-ahead.
        wire::CReadAheadSource first(ahead, fd);
        wire::OpenReply open;
        ASSERT_TRUE(wire::Decode(wire::Link{&first, nullptr, text.get(), nullptr}, open).ok());
        EXPECT_EQ(std::string(text.get()), "abc");
    }
    // All of it came in one read, the last two bytes included.
    EXPECT_EQ(waits.reasons, (std::vector<Reason>{Reason::first}));
    // The socket is empty, so the second reply below can come from nowhere but the read-ahead.
    EXPECT_EQ(p.left(), "");
    {
        wire::CReadAheadSource second(ahead, fd);
        wire::ControlReply control;
        ASSERT_TRUE(wire::Decode(wire::Link{&second, nullptr, text.get(), nullptr}, control, 8).ok());
        EXPECT_EQ(control.bytes, "xyz");
    }
    // The "NE" that belongs to neither reply, kept for whoever reads next.
    EXPECT_EQ(ahead.held(), 2u);

    // Held bytes first, then a read that waits for the rest; then a large read straight through.
    waits.reasons.clear();
    // Sent when the transport reports an empty socket, which happens once the two held bytes are
    // used.
    waits.pending = {"XT"};
    std::string big(3000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    char word[4];
    ASSERT_TRUE(ahead.doRead(fd, word, 4));
    EXPECT_EQ(std::string(word, 4), "NEXT");
    // The held bytes cost no question. The first is for the missing two, the socket is found
    // empty, and the would-block brings them.
    EXPECT_EQ(waits.reasons, (std::vector<Reason>{Reason::first, Reason::would_block}));
    p.send("12" + big);
    char two[2];
    // A small read in front of the large one: it fills the buffer with more than it needs, so the
    // large read begins with held bytes and takes the rest from the socket.
    ASSERT_TRUE(ahead.doRead(fd, two, 2));
    std::string got(big.size(), '\0');
    // As many bytes as were sent, so neither a gap nor a repeat where the held bytes meet the new
    // ones could go unseen.
    ASSERT_TRUE(ahead.doRead(fd, got.data(), got.size()));
    EXPECT_EQ(got, big);
    // Nothing was read beyond the 3000 bytes, and nothing of them is left behind.
    EXPECT_EQ(ahead.held(), 0u);

    // Cut short: the bytes that came are taken, the read fails at the end of the stream.
    p.send("abc");
    // Closes the far end after its last three bytes, so the read meets the end of the stream. With
    // the end still open it would go on asking the wait policy for the fourth byte.
    p.far.reset();
    EXPECT_FALSE(ahead.doRead(fd, word, 4));
}
