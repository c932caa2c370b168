// Every message layout against a corpus of bytes recorded once and kept under
// tests/codec/corpus/: the encode of each value must give the recorded bytes and the recorded
// field trace (the names a capture shows), and the decode of the recorded bytes must give the
// recorded fields and values. A change to the codec that moves one byte, renames one field or
// keeps one value less shows here, which a round trip through the same codec cannot show.
//
// To record the corpus anew after a deliberate change of a layout, run the case with
// MQ4410_RECORD_CORPUS=1 and review the diff of the corpus file like any other change.
#include "codec/codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Bytes are read as unsigned char, so the shift yields an index from 0 to 15 even for values above
// 0x7f, where a signed char could index below the table. The byte 0xfe gives "fe", high digit
// first, and n of 0 gives an empty string.
std::string Hex(const void* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Reverses Hex two digits at a time. The loop condition needs a full pair, so the last digit of an
// odd-length input is dropped. A pair that does not start with a hex digit makes std::stoi throw,
// which ends the test rather than decoding wrong bytes.
std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The quotes keep an absent string (null) apart from an empty one ("") and from a string that
// spells null. The text is put in raw, and the corpus keeps one line per field, so a value shown
// here must not contain a newline.
std::string Text(const std::optional<std::string>& t) { return t ? "\"" + *t + "\"" : "null"; }

// Writes down every field the codec reports, one entry each.
class CTrace final : public wire::CFieldObserver {
  public:
    void begin(wire::Direction dir, const char* message) override {
        add(dir, std::string("begin ") + message);
    }
    void word(wire::Direction dir, const char* name, int32_t value) override {
        add(dir, std::string(name) + "=" + std::to_string(value));
    }
    // The text is written as hex, so a NUL or a newline in it cannot upset the one-line trace. For
    // name s, len 4 and text "abc" the entry is s/4=61626300. Hex reads len bytes, so a text that
    // is not null must have that many readable; a null text gives "-".
    void string(wire::Direction dir, const char* name, uint32_t len, const char* text) override {
        add(dir, std::string(name) + "/" + std::to_string(len) + "=" + (text ? Hex(text, len) : "-"));
    }
    void bytes(wire::Direction dir, const char* name, const void* data, size_t n) override {
        add(dir, std::string(name) + ":" + Hex(data, n));
    }
    void end(wire::Direction dir, bool ok) override { add(dir, ok ? "end" : "end short"); }
    std::string str() const { return m_text; }

  private:
    // The direction's numeric value picks its label, so this array must stay in the order of the
    // enumerators of wire::Direction. The separator goes before an entry and not after it, which
    // leaves no trailing " | " in the recorded line.
    void add(wire::Direction dir, const std::string& s) {
        static const char* names[] = {"request", "reply", "image"};
        if (!m_text.empty()) m_text += " | ";
        m_text += std::string(names[static_cast<int>(dir)]) + " " + s;
    }
    std::string m_text;
};

// One side's link over memory.
struct Memory {
    // The source is built from the buffer of bytes, so bytes has to be declared before it: members
    // are initialised in declaration order, whatever the initialiser list says. The link then
    // takes raw pointers to members of this same object, so a Memory must stay where it was built
    // for as long as its link is used.
    explicit Memory(const std::string& in = "") : bytes(in), source(bytes.data(), bytes.size()) {
        link.in = &source;
        link.out = &sink;
        link.text = text.get();
        link.observer = &trace;
    }
    std::string out() const { return std::string(sink.bytes().begin(), sink.bytes().end()); }

    std::string bytes;
    wire::CMemorySource source;
    wire::CMemorySink sink;
    std::unique_ptr<char[]> text = std::make_unique<char[]>(wire::kTextSize);
    CTrace trace;
    wire::Link link;
};

// The code indexes the table, so its order must match the enumerators of DecodeResult::Code. The
// count of unread bytes is part of the result: a decode that takes too few or too many bytes
// changes the line even when its values come out the same.
std::string Result(const wire::DecodeResult& r, const Memory& m) {
    static const char* codes[] = {"ok", "short", "over_bound"};
    std::string s = std::string("result ") + codes[static_cast<int>(r.code)];
    // The value and the limit are printed along with the name of the bound, so a result without
    // one stays at "result ok left 0" or "result short left 0".
    if (r.bound != nullptr)
        s += std::string(" ") + r.bound + " " + std::to_string(r.value) + " " + std::to_string(r.limit);
    return s + " left " + std::to_string(m.source.left());
}

// Field by field, for the value line of a decode.
struct Show {
    std::string s;
    Show& operator()(const char* name, int64_t v) { return add(name, std::to_string(v)); }
    Show& operator()(const char* name, const std::optional<std::string>& t) { return add(name, Text(t)); }
    Show& add(const char* name, const std::string& v) {
        s += (s.empty() ? "" : " ") + std::string(name) + "=" + v;
        return *this;
    }
};

std::string Words(const std::vector<SANE_Word>& words) {
    std::string s = "[";
    for (SANE_Word w : words)
        s += (s.size() > 1 ? "," : "") + std::to_string(w);
    return s + "]";
}

std::string ShowDescriptors(const wire::DescriptorList& m) {
    Show s;
    // The decoded count and the number of descriptors kept are shown apart, because they can
    // differ: a refused list carries the count -1 and no descriptors.
    s("count", m.count)("kept", static_cast<int64_t>(m.descriptors.size()));
    for (const wire::Descriptor& d : m.descriptors) {
        s("flag", d.flag)("name", d.name)("title", d.title)("desc", d.desc)("type", d.type)("unit", d.unit);
        s("size", d.size)("cap", d.cap)("constraint", d.constraint_type)("range flag", d.range_flag);
        // The range, the words and the strings are printed whatever the constraint type says, so a
        // value decoded into the wrong member also shows in the corpus.
        s("min", d.range.min)("max", d.range.max)("quant", d.range.quant).add("words", Words(d.words));
        std::string strings;
        // The comma depends on the text gathered so far being non-empty. That holds after an empty
        // first string too, since Text turns it into two quote characters.
        for (const auto& t : d.strings)
            strings += (strings.empty() ? "" : ",") + Text(t);
        s.add("strings", "[" + strings + "]");
    }
    return s.s;
}

// One entry of the corpus: the bytes, the encode's trace (when the case encodes) and the decode's
// trace with the values it kept.
struct Entry {
    std::string bytes;
    std::string encode;
    std::string decode;
};

struct Case {
    std::string name;
    // Encodes the case's value; null for a case that only decodes bytes no encode gives.
    std::function<bool(const wire::Link&)> encode;
    // For a decode-only case, its bytes.
    std::function<std::string()> bytes;
    // Decodes from the memory's link and returns the kept values.
    std::function<std::string(Memory&)> decode;
};

template <typename M> std::function<bool(const wire::Link&)> Encoding(M m) {
    // The message is captured by value, so the temporary passed in may go away before the case
    // runs. A pointer inside the message is copied as a pointer, and what it points at must
    // outlive the case.
    return [m](const wire::Link& l) { return wire::Encode(l, m); };
}

// A request's decode, as the simulator does it: the procedure word, then the layout.
template <typename M, typename ShowFn> std::function<std::string(Memory&)> RequestDecode(ShowFn show) {
    return [show](Memory& mem) {
        // The start value -1 is no procedure, whereas 0 would read as INIT if the word could not
        // be decoded.
        int32_t procedure = -1;
        wire::DecodeResult r = wire::DecodeProcedure(mem.link, procedure);
        // Value-initialised because show(m) below runs after a failed decode too. What the message
        // holds at that point is recorded, and it must be the same on every run.
        M m{};
        if (r.ok()) r = wire::Decode(mem.link, m);
        return "procedure=" + std::to_string(procedure) + " " + show(m) + " " + Result(r, mem);
    };
}

// Replies carry no procedure word, so the layout is decoded from the first byte.
template <typename M, typename ShowFn> std::function<std::string(Memory&)> ReplyDecode(ShowFn show) {
    return [show](Memory& mem) {
        M m{};
        const wire::DecodeResult r = wire::Decode(mem.link, m);
        return show(m) + " " + Result(r, mem);
    };
}

std::string ShowInit(const wire::InitRequest& m) { return Show()("version", m.version)("user", m.user).s; }
std::string ShowOpen(const wire::OpenRequest& m) { return Show()("name", m.name)("fits", m.name_fits).s; }
std::string ShowHandle(const wire::HandleRequest& m) { return Show()("handle", m.handle).s; }

wire::ControlRequest Control(int32_t option, int32_t action, int32_t type, int32_t size, SANE_Word word = 0,
                             const char* text = nullptr, size_t text_len = 0) {
    wire::ControlRequest m;
    m.option = option;
    m.action = action;
    m.type = type;
    m.size = size;
    // Any action other than a get sets the flag, so SANE_ACTION_SET_AUTO goes out with 1 as well.
    m.set_flag = action == SANE_ACTION_GET_VALUE ? 0 : 1;
    m.word = word;
    m.text = text;
    m.text_len = text_len;
    return m;
}

std::function<std::string(Memory&)> ControlRequestDecode(size_t capacity) {
    return [capacity](Memory& mem) {
        int32_t procedure = -1;
        wire::DecodeResult r = wire::DecodeProcedure(mem.link, procedure);
        wire::ControlRequest m;
        // The decode is told capacity and not the real size, which is one byte more. A byte that
        // it counts in len without writing it shows up as 23, the hex of '#'.
        std::vector<char> value(capacity + 1, '#');
        size_t len = 0;
        // The length stays 0 when the procedure word fails, so the value is then printed as empty.
        if (r.ok()) r = wire::Decode(mem.link, m, value.data(), capacity, len);
        Show s;
        s("procedure", procedure)("handle", m.handle)("option", m.option)("action", m.action)("type", m.type);
        s("size", m.size)("set flag", m.set_flag)("word", m.word).add("value", Hex(value.data(), len));
        return s.s + " " + Result(r, mem);
    };
}

wire::ControlReply ControlWords(int32_t type, int32_t size, std::vector<SANE_Word> words, int32_t info = 0,
                                std::optional<std::string> resource = std::nullopt) {
    wire::ControlReply m;
    m.info = info;
    m.type = type;
    m.size = size;
    // The count has to be taken before the vector is moved on the next line. It is independent of
    // size: the words 150, -2 and 3 with size 12 give a count of 3.
    m.count = static_cast<int32_t>(words.size());
    m.words = std::move(words);
    m.resource = std::move(resource);
    return m;
}

wire::ControlReply ControlString(int32_t size, std::string bytes, int32_t status = 0) {
    wire::ControlReply m;
    m.status = status;
    m.type = SANE_TYPE_STRING;
    m.size = size;
    // Counts the bytes given, a NUL among them included, and like the words above is read before
    // the move.
    m.count = static_cast<int32_t>(bytes.size());
    m.bytes = std::move(bytes);
    return m;
}

// For types whose reply has neither words nor bytes here. The count is free, so a case can send
// one that nothing in the message backs up.
wire::ControlReply ControlOther(int32_t type, int32_t size, int32_t count) {
    wire::ControlReply m;
    m.type = type;
    m.size = size;
    m.count = count;
    return m;
}

std::function<std::string(Memory&)> ControlReplyDecode(size_t capacity) {
    return [capacity](Memory& mem) {
        wire::ControlReply m;
        const wire::DecodeResult r = wire::Decode(mem.link, m, capacity);
        Show s;
        s("status", m.status)("info", m.info)("type", m.type)("size", m.size)("count", m.count);
        // Both forms of the value are printed for any type, so a string that landed in words, or
        // words that landed in bytes, would change the line.
        s.add("words", Words(m.words))
            .add("bytes", Hex(m.bytes.data(), m.bytes.size()))("resource", m.resource);
        return s.s + " " + Result(r, mem);
    };
}

wire::Descriptor Described(std::optional<std::string> name, int32_t type, int32_t size, int32_t ctype) {
    wire::Descriptor d;
    d.name = std::move(name);
    d.title = "Title";
    // An empty description, not an absent one. The group in EveryConstraint replaces it with null,
    // so the list covers both.
    d.desc = "";
    d.type = type;
    d.unit = SANE_UNIT_DPI;
    d.size = size;
    d.cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    d.constraint_type = ctype;
    return d;
}

// One descriptor of every constraint form, the odd values a program may send among them.
wire::DescriptorList EveryConstraint() {
    wire::DescriptorList list;
    // The references taken from emplace_back are finished with before the next descriptor is
    // appended, since growth of a vector invalidates them. Keep that order when adding an entry.
    auto& group =
        list.descriptors.emplace_back(Described(std::nullopt, SANE_TYPE_GROUP, 0, SANE_CONSTRAINT_NONE));
    group.title = "Geometry";
    group.desc = std::nullopt;
    list.descriptors.push_back(Described("preview", SANE_TYPE_BOOL, 4, SANE_CONSTRAINT_NONE));
    auto& range = list.descriptors.emplace_back(Described("br-x", SANE_TYPE_FIXED, 4, SANE_CONSTRAINT_RANGE));
    // SANE fixed-point words have 16 fraction bits: 215 << 16 is 215.0 and appears in the trace as
    // 14090240, 1 << 16 is a step of 1.0. The minimum is the raw word -5, which tests the sign and
    // is not -5.0.
    range.range = {-5, 215 << 16, 1 << 16};
    range.unit = SANE_UNIT_MM;
    auto& flagged =
        list.descriptors.emplace_back(Described("flagged", SANE_TYPE_INT, 4, SANE_CONSTRAINT_RANGE));
    // The range form again, this time with its flag set to 1 and no range filled in.
    flagged.range_flag = 1;
    auto& words =
        list.descriptors.emplace_back(Described("resolution", SANE_TYPE_INT, 4, SANE_CONSTRAINT_WORD_LIST));
    // A SANE word list begins with the number of words that follow, hence the 3 before three
    // resolutions.
    words.words = {3, 150, 300, 600};
    auto& empty =
        list.descriptors.emplace_back(Described("empty", SANE_TYPE_INT, 4, SANE_CONSTRAINT_WORD_LIST));
    // A word list constraint without any words, not even a leading count, and the one entry here
    // that sets the descriptor's own flag to 1.
    empty.flag = 1;
    auto& strings =
        list.descriptors.emplace_back(Described("mode", SANE_TYPE_STRING, 16, SANE_CONSTRAINT_STRING_LIST));
    // The null entry stands before the end, so a reader that took it for the end of the list would
    // lose the last two strings from the decode line.
    strings.strings = {"Color", std::nullopt, "", "Gray"};
    list.descriptors.push_back(Described("scan", SANE_TYPE_BUTTON, 0, SANE_CONSTRAINT_NONE));
    // Type 9, size -5 and constraint 7 lie outside what SANE defines, so this entry records how
    // the codec treats values that fit none of its known forms.
    list.descriptors.push_back(Described("odd", 9, -5, 7));
    // Set last, so that it covers all the descriptors appended above.
    list.count = static_cast<int32_t>(list.descriptors.size());
    return list;
}

// Builds a word in network byte order without the codec, so the decode-only cases do not depend on
// the code they test. The conversion to unsigned keeps the shifts free of sign: 258 gives 00 00 01
// 02, -2 gives ff ff ff fe.
std::string WordBytes(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
            static_cast<char>(u)};
}

std::string ImageDecode(Memory& mem) {
    std::string s;
    // There are three ways out: a header that cannot be read, the end marker, and record data cut
    // short. A stream without an end marker therefore stops at the first header it cannot supply.
    for (;;) {
        wire::RecordHeader h;
        wire::DecodeResult r = wire::Decode(mem.source, h, &mem.trace);
        if (!r.ok()) return s + " " + Result(r, mem);
        if (h.end()) return s + " end status=" + std::to_string(h.status) + " " + Result(r, mem);
        // Sized from the header and filled with NULs, so the hex below is defined even if the read
        // stops early. A record of length 0 still leaves its trace as "record 0=".
        std::string data(h.length, '\0');
        r = wire::DecodeRecordData(mem.source, data.data(), data.size(), &mem.trace);
        // Written before the result is checked, so the corpus also shows the buffer of a record
        // that was cut short.
        s += " record " + std::to_string(h.length) + "=" + Hex(data.data(), data.size());
        if (!r.ok()) return s + " " + Result(r, mem);
    }
}

std::vector<Case> Cases() {
    using W = wire::Link;
    // Two characters more than fit beside a NUL. With a text buffer of 4096 bytes this is 4097
    // characters, and the length word, which counts the NUL, is 4098.
    const std::string long_name(wire::kTextSize + 1, 'x');
    static const char color[] = "Color"; // outlives the cases that point at it
    std::vector<Case> c;
    auto init = RequestDecode<wire::InitRequest>(ShowInit);
    c.push_back({"INIT request", Encoding(wire::InitRequest{SANE_VERSION_CODE(1, 0, 3), "carol"}), {}, init});
    c.push_back({"INIT request, null user", Encoding(wire::InitRequest{0, std::nullopt}), {}, init});
    c.push_back({"INIT request, empty user", Encoding(wire::InitRequest{-1, ""}), {}, init});
    c.push_back({"INIT request, user past the text buffer",
                 {},
                 [=] {
                     // The bytes are the INIT procedure word 0, a version word of 3, then the
                     // length, the text and its NUL. The lambda copies long_name, which is gone by
                     // the time the case runs.
                     return WordBytes(0) + WordBytes(3) +
                            WordBytes(static_cast<int32_t>(long_name.size() + 1)) + long_name + '\0';
                 },
                 init});
    auto open = RequestDecode<wire::OpenRequest>(ShowOpen);
    c.push_back({"OPEN request", Encoding(wire::OpenRequest{"libusb:002:010", true}), {}, open});
    c.push_back({"OPEN request, null name", Encoding(wire::OpenRequest{std::nullopt, true}), {}, open});
    // The longest name that fits: kTextSize - 1 characters and the NUL fill the buffer exactly. It
    // is the accepted side of the limit that the next case crosses.
    c.push_back({"OPEN request, name of the whole text buffer",
                 Encoding(wire::OpenRequest{std::string(wire::kTextSize - 1, 'n'), true}),
                 {},
                 open});
    c.push_back({"OPEN request, name past the text buffer",
                 {},
                 [=] {
                     return WordBytes(2) + WordBytes(static_cast<int32_t>(long_name.size() + 1)) + long_name +
                            '\0';
                 },
                 open});
    // The first entry names std::pair so that the element type can be deduced for the plain braces
    // after it; a list of bare braces alone would not compile.
    for (auto [name, p] : {std::pair{"CLOSE", wire::SANE_NET_CLOSE},
                           {"GET_OPTION_DESCRIPTORS", wire::SANE_NET_GET_OPTION_DESCRIPTORS},
                           {"GET_PARAMETERS", wire::SANE_NET_GET_PARAMETERS},
                           {"START", wire::SANE_NET_START},
                           {"CANCEL", wire::SANE_NET_CANCEL}})
        c.push_back({std::string(name) + " request",
                     Encoding(wire::HandleRequest{p, 0}),
                     {},
                     RequestDecode<wire::HandleRequest>(ShowHandle)});
    // The requests above use handle 0, which a decode that dropped the field would also show. A
    // handle of 7 proves that the value travels.
    c.push_back({"handle request, handle 7",
                 Encoding(wire::HandleRequest{wire::SANE_NET_CLOSE, 7}),
                 {},
                 RequestDecode<wire::HandleRequest>(ShowHandle)});
    // This request is the procedure word alone, so the decode has no layout to read after it, and
    // any extra byte would show in the "left" count.
    c.push_back({"EXIT request", Encoding(wire::ExitRequest{}), {}, [](Memory& mem) {
                     int32_t p = -1;
                     const wire::DecodeResult r = wire::DecodeProcedure(mem.link, p);
                     return "procedure=" + std::to_string(p) + " " + Result(r, mem);
                 }});

    auto control = ControlRequestDecode(16);
    c.push_back({"CONTROL_OPTION request, get int",
                 Encoding(Control(2, SANE_ACTION_GET_VALUE, SANE_TYPE_INT, 4)),
                 {},
                 control});
    c.push_back({"CONTROL_OPTION request, get string",
                 Encoding(Control(3, SANE_ACTION_GET_VALUE, SANE_TYPE_STRING, 16)),
                 {},
                 control});
    c.push_back({"CONTROL_OPTION request, set bool",
                 Encoding(Control(1, SANE_ACTION_SET_VALUE, SANE_TYPE_BOOL, 4, 1)),
                 {},
                 control});
    c.push_back({"CONTROL_OPTION request, set int",
                 Encoding(Control(2, SANE_ACTION_SET_VALUE, SANE_TYPE_INT, 4, -300)),
                 {},
                 control});
    c.push_back({"CONTROL_OPTION request, set fixed",
                 Encoding(Control(4, SANE_ACTION_SET_VALUE, SANE_TYPE_FIXED, 4, 7 << 16)),
                 {},
                 control});
    c.push_back({"CONTROL_OPTION request, auto int",
                 Encoding(Control(2, SANE_ACTION_SET_AUTO, SANE_TYPE_INT, 4)),
                 {},
                 control});
    // The text supplies 6 bytes, "Color" and its NUL, for a size of 8, which leaves it 2 short.
    c.push_back({"CONTROL_OPTION request, set string padded",
                 Encoding(Control(3, SANE_ACTION_SET_VALUE, SANE_TYPE_STRING, 8, 0, color, 6)),
                 {},
                 control});
    // Here the size is below the 6 bytes of text, so the NUL and the last letters lie beyond it.
    c.push_back({"CONTROL_OPTION request, set string cut to its size",
                 Encoding(Control(3, SANE_ACTION_SET_VALUE, SANE_TYPE_STRING, 3, 0, color, 6)),
                 {},
                 control});
    c.push_back({"CONTROL_OPTION request, set string of size 0",
                 Encoding(Control(3, SANE_ACTION_SET_VALUE, SANE_TYPE_STRING, 0, 0, color, 6)),
                 {},
                 control});
    // The size of 20 is above the 16 that ControlRequestDecode was given. The encode knows nothing
    // of that capacity, so the limit is met on the decode side.
    c.push_back({"CONTROL_OPTION request, set string past the capacity",
                 Encoding(Control(3, SANE_ACTION_SET_VALUE, SANE_TYPE_STRING, 20, 0, color, 6)),
                 {},
                 control});
    // The word is set to 99 although a button has no value: if the layout wrote it, the bytes
    // would show 63 hex.
    c.push_back({"CONTROL_OPTION request, press button",
                 Encoding(Control(5, SANE_ACTION_SET_VALUE, SANE_TYPE_BUTTON, 0, 99)),
                 {},
                 control});
    c.push_back({"CONTROL_OPTION request, odd type",
                 Encoding(Control(6, SANE_ACTION_SET_VALUE, -1, 4, 99)),
                 {},
                 control});

    auto init_reply = ReplyDecode<wire::InitReply>(
        [](const wire::InitReply& m) { return Show()("status", m.status)("version", m.version).s; });
    c.push_back({"INIT reply", Encoding(wire::InitReply{0, SANE_VERSION_CODE(1, 0, 3)}), {}, init_reply});
    c.push_back(
        {"INIT reply, refused", Encoding(wire::InitReply{SANE_STATUS_ACCESS_DENIED, -2}), {}, init_reply});
    auto open_reply = ReplyDecode<wire::OpenReply>([](const wire::OpenReply& m) {
        return Show()("status", m.status)("handle", m.handle)("resource", m.resource).s;
    });
    c.push_back({"OPEN reply", Encoding(wire::OpenReply{0, 0, std::nullopt}), {}, open_reply});
    c.push_back({"OPEN reply, with a resource",
                 Encoding(wire::OpenReply{SANE_STATUS_ACCESS_DENIED, 3, "res"}),
                 {},
                 open_reply});
    c.push_back({"OPEN reply, resource past the text buffer",
                 {},
                 [=] {
                     return WordBytes(0) + WordBytes(0) +
                            WordBytes(static_cast<int32_t>(long_name.size() + 1)) + long_name + '\0';
                 },
                 open_reply});

    auto list = ReplyDecode<wire::DescriptorList>(ShowDescriptors);
    c.push_back({"GET_OPTION_DESCRIPTORS reply", Encoding(EveryConstraint()), {}, list});
    c.push_back({"GET_OPTION_DESCRIPTORS reply, empty", Encoding(wire::DescriptorList{}), {}, list});
    // A count of -1 with no descriptors, to record how a negative count is written and read back.
    c.push_back({"GET_OPTION_DESCRIPTORS reply, refused", Encoding(wire::DescriptorList{-1, {}}), {}, list});

    // The encode does not depend on the capacity, so the bytes are the same in all three rounds
    // and just the decode can differ. Three words take 12 bytes: they fit in 16, but not in 4 or
    // 0. The capacity goes into the name because names key the corpus.
    for (size_t capacity : {size_t{16}, size_t{4}, size_t{0}}) {
        const std::string at = ", capacity " + std::to_string(capacity);
        auto reply = ControlReplyDecode(capacity);
        c.push_back({"CONTROL_OPTION reply, int words" + at,
                     Encoding(ControlWords(SANE_TYPE_INT, 12, {150, -2, 3}, SANE_INFO_INEXACT)),
                     {},
                     reply});
        c.push_back({"CONTROL_OPTION reply, string" + at,
                     Encoding(ControlString(16, std::string("Gray\0", 5))),
                     {},
                     reply});
    }
    auto reply = ControlReplyDecode(16);
    c.push_back({"CONTROL_OPTION reply, bool with a resource",
                 Encoding(ControlWords(SANE_TYPE_BOOL, 4, {1}, SANE_INFO_RELOAD_OPTIONS, "auth")),
                 {},
                 reply});
    c.push_back(
        {"CONTROL_OPTION reply, fixed", Encoding(ControlWords(SANE_TYPE_FIXED, 4, {5 << 15})), {}, reply});
    c.push_back({"CONTROL_OPTION reply, no words", Encoding(ControlWords(SANE_TYPE_INT, 4, {})), {}, reply});
    c.push_back({"CONTROL_OPTION reply, refused string",
                 Encoding(ControlString(8, "", SANE_STATUS_INVAL)),
                 {},
                 reply});
    c.push_back({"CONTROL_OPTION reply, button", Encoding(ControlOther(SANE_TYPE_BUTTON, 0, 0)), {}, reply});
    // A size of 7 and a count of 9 with no data behind them: a decode that trusted the count would
    // run out of bytes.
    c.push_back({"CONTROL_OPTION reply, group", Encoding(ControlOther(SANE_TYPE_GROUP, 7, 9)), {}, reply});
    c.push_back({"CONTROL_OPTION reply, odd type", Encoding(ControlOther(-3, 4, 2)), {}, reply});

    c.push_back({"GET_PARAMETERS reply",
                 Encoding(wire::ParametersReply{0, SANE_FRAME_RGB, SANE_TRUE, 7650, 2550, -1, 8}),
                 {},
                 ReplyDecode<wire::ParametersReply>([](const wire::ParametersReply& m) {
                     return Show()("status", m.status)("format", m.format)("last frame", m.last_frame)(
                                "bytes per line", m.bytes_per_line)("pixels per line", m.pixels_per_line)(
                                "lines", m.lines)("depth", m.depth)
                         .s;
                 })});
    auto start = ReplyDecode<wire::StartReply>([](const wire::StartReply& m) {
        return Show()("status", m.status)("port", m.port)("byte order", m.byte_order)("resource", m.resource)
            .s;
    });
    // The byte order word is 0x1234 here and 0x4321 in the next case. The trace and the values
    // print words in decimal, so look for 4660 and 17185 in the corpus.
    c.push_back({"START reply", Encoding(wire::StartReply{0, 5, 0x1234, std::nullopt}), {}, start});
    c.push_back({"START reply, with a resource",
                 Encoding(wire::StartReply{SANE_STATUS_NO_DOCS, -1, 0x4321, "r"}),
                 {},
                 start});
    c.push_back({"CANCEL reply",
                 Encoding(wire::CancelReply{SANE_STATUS_GOOD}),
                 {},
                 ReplyDecode<wire::CancelReply>(
                     [](const wire::CancelReply& m) { return Show()("status", m.status).s; })});
    // The status reply is read back as a CancelReply, which works as long as both layouts are the
    // one status word.
    c.push_back({"status reply",
                 Encoding(wire::StatusReply{SANE_STATUS_UNSUPPORTED}),
                 {},
                 ReplyDecode<wire::CancelReply>(
                     [](const wire::CancelReply& m) { return Show()("status", m.status).s; })});

    // The image record stream: records, an empty one, and the end with its status byte.
    auto stream = [](std::vector<std::string> records, uint8_t status) {
        // The records and the status are captured by copy, because the returned function runs long
        // after the call to stream.
        return [=](const W& l) {
            bool ok = true;
            for (const std::string& r : records) {
                // Once a write fails, ok stays false and nothing more is sent, the end marker
                // included.
                ok = ok &&
                     wire::Encode(*l.out, wire::RecordHeader{static_cast<uint32_t>(r.size())}, l.observer);
                // The data goes straight to the sink past the observer, so the encode trace holds
                // the headers alone, while the decode trace is also offered the data.
                ok = ok && l.out->doWrite(r.data(), r.size());
            }
            return ok && wire::Encode(*l.out, wire::RecordHeader{wire::kEndMarker, status}, l.observer);
        };
    };
    c.push_back({"image records",
                 stream({"abcdef", "", std::string("\0\xff", 2)}, SANE_STATUS_EOF),
                 {},
                 ImageDecode});
    c.push_back({"image records, jammed", stream({"x"}, SANE_STATUS_JAMMED), {}, ImageDecode});
    c.push_back({"image record headers, put",
                 {},
                 [] {
                     unsigned char b[16];
                     size_t n = wire::PutRecordHeader(b, {3});
                     // The first header takes 4 bytes and 3 are left free for the data, so the end
                     // header starts at offset 7. The + 3 at the end adds that gap to the total
                     // length.
                     n += wire::PutRecordHeader(b + n + 3, {wire::kEndMarker, SANE_STATUS_EOF}) + 3;
                     std::memcpy(b + 4, "xyz", 3);
                     return std::string(reinterpret_cast<char*>(b), n);
                 },
                 ImageDecode});
    return c;
}

Entry RunCase(const Case& c, const std::string* recorded) {
    Entry e;
    // A case must set either encode or bytes. With both empty, the call below would throw
    // std::bad_function_call.
    if (c.encode) {
        Memory enc;
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns an Entry. The name is given here since recording runs without a
        // SCOPED_TRACE.
        EXPECT_TRUE(c.encode(enc.link)) << c.name;
        e.bytes = Hex(enc.out().data(), enc.out().size());
        e.encode = enc.trace.str();
    } else {
        const std::string b = c.bytes();
        e.bytes = Hex(b.data(), b.size());
    }
    // The decode reads the recorded bytes when there are any, so that it meets the old bytes and not
    // only what the codec of the day writes.
    Memory dec(Unhex(recorded != nullptr ? *recorded : e.bytes));
    // The decode has to finish before the trace is read on the next line, as it is what fills the
    // trace.
    const std::string values = c.decode(dec);
    e.decode = dec.trace.str() + " || " + values;
    return e;
}

std::string CorpusFile() { return std::string(MQ4410_CORPUS_DIR) + "/messages.corpus"; }

// A line belongs to the case name last seen, and lines with no known prefix, such as comments and
// blanks, are skipped. A file that cannot be opened yields an empty map, which the size check in
// the test then reports.
std::map<std::string, Entry> ReadCorpus() {
    std::map<std::string, Entry> corpus;
    std::ifstream in(CorpusFile());
    std::string line, name;
    while (std::getline(in, line)) {
        // rfind with position 0 matches the prefix at the start of the line alone, so "case "
        // inside a value is not taken for a new case.
        if (line.rfind("case ", 0) == 0)
            name = line.substr(5);
        else if (line.rfind("bytes ", 0) == 0)
            corpus[name].bytes = line.substr(6);
        else if (line.rfind("encode ", 0) == 0)
            corpus[name].encode = line.substr(7);
        else if (line.rfind("decode ", 0) == 0)
            corpus[name].decode = line.substr(7);
    }
    return corpus;
}

} // namespace

TEST(Codec, EveryMessageGivesTheRecordedBytesAndDecodesThemBack) {
    const std::vector<Case> cases = Cases();
    // Being set is what counts, not the value: MQ4410_RECORD_CORPUS=0 records too.
    if (std::getenv("MQ4410_RECORD_CORPUS") != nullptr) {
        // Opening the stream empties the old corpus before the first case runs, so a run that
        // breaks off leaves a partial file.
        std::ofstream out(CorpusFile());
        out << "# Every message layout as the codec wrote and read it; see tests/codec/corpus_test.cpp.\n"
               "# bytes: the encoded message (or the bytes a decode-only case feeds in), in hex.\n"
               "# encode, decode: the fields the codec reported, then (after ||) the values a decode kept.\n";
        for (const Case& c : cases) {
            const Entry e = RunCase(c, nullptr);
            out << "\ncase " << c.name << "\nbytes " << e.bytes << "\n";
            if (c.encode) out << "encode " << e.encode << "\n";
            out << "decode " << e.decode << "\n";
        }
        ASSERT_TRUE(out.good());
        // The skip also leaves the test here, so freshly recorded entries are not compared with
        // themselves and reported as a pass.
        GTEST_SKIP() << "recorded " << cases.size() << " cases into " << CorpusFile();
    }
    const std::map<std::string, Entry> corpus = ReadCorpus();
    // Together with the lookup below this catches differences both ways: a case not yet recorded,
    // and an entry whose case is gone. Two cases sharing a name also fail here, since the map
    // keeps one entry for them.
    ASSERT_EQ(corpus.size(), cases.size()) << "the corpus and the cases must name the same messages";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto it = corpus.find(c.name);
        ASSERT_NE(it, corpus.end()) << "not in the corpus";
        const Entry e = RunCase(c, &it->second.bytes);
        // For a decode-only case this compares the bytes the case builds with the recorded ones,
        // so a change to the test's own input shows as well.
        EXPECT_EQ(e.bytes, it->second.bytes);
        if (c.encode) {
            EXPECT_EQ(e.encode, it->second.encode);
        }
        EXPECT_EQ(e.decode, it->second.decode);
    }
}
