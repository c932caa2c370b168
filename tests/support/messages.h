// The messages between the library and its backend program, byte by byte, as the tests expect
// them: requests the library must send, replies a scripted program answers with, the option
// descriptor layout and the image record stream.
//
// Written apart from the product's codec on purpose (nothing here includes codec/wire.h): a test
// that built its bytes with the codec would only restate it, and a wrong word there would pass.
#pragma once

#include <sane/sane.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace msg {

// Procedure numbers, the first word of every request.
enum Proc : int32_t {
    INIT = 0,
    GET_DEVICES = 1,
    OPEN = 2,
    CLOSE = 3,
    GET_OPTION_DESCRIPTORS = 4,
    CONTROL_OPTION = 5,
    GET_PARAMETERS = 6,
    START = 7,
    CANCEL = 8,
    AUTHORIZE = 9,
    EXIT = 10,
};

// Record length that ends an image record stream; one status byte follows it.
inline constexpr uint32_t kEndOfImage = 0xFFFFFFFFu;
// The byte-order word that START replies carry (the library ignores it).
inline constexpr int32_t kByteOrder = 0x1234;
// The version code that the INIT replies of the scripted program carry.
inline constexpr int32_t kVersion = SANE_VERSION_CODE(1, 0, 3);

// A big-endian 32-bit word.
inline std::string Word(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                       static_cast<char>(u)};
    return std::string(b, 4);
}

// The word that starts at b, unsigned.
inline uint32_t WordAt(const unsigned char* b) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// Bytes in the wire encoding, built field by field.
class Bytes {
  public:
    Bytes() = default;
    Bytes& word(int32_t v) { return raw(Word(v)); }
    Bytes& words(std::initializer_list<int32_t> vs) {
        for (int32_t v : vs)
            word(v);
        return *this;
    }
    // Length word (text length + 1), the text and its NUL; a null text is the word 0 alone.
    Bytes& string(const char* text) {
        if (text == nullptr) return word(0);
        const std::string_view t(text);
        word(static_cast<int32_t>(t.size() + 1));
        m_bytes += t;
        m_bytes += '\0';
        return *this;
    }
    // A string whose length word is len: len - 1 bytes of 'x' and a NUL (nothing for len 0).
    // Lengths above 1 MiB go out as the length word alone, since no reader may get that far.
    Bytes& string_of_length(uint32_t len) {
        word(static_cast<int32_t>(len));
        if (len == 0 || len > (1u << 20)) return *this;
        m_bytes.append(len - 1, 'x');
        m_bytes += '\0';
        return *this;
    }
    // Count word, then each element.
    Bytes& word_array(const std::vector<int32_t>& vs) {
        word(static_cast<int32_t>(vs.size()));
        for (int32_t v : vs)
            word(v);
        return *this;
    }
    Bytes& string_array(const std::vector<const char*>& texts) {
        word(static_cast<int32_t>(texts.size()));
        for (const char* t : texts)
            string(t);
        return *this;
    }
    Bytes& raw(std::string_view bytes) {
        m_bytes += bytes;
        return *this;
    }
    Bytes& append(const Bytes& other) { return raw(other.str()); }

    const std::string& str() const { return m_bytes; }
    size_t size() const { return m_bytes.size(); }
    operator const std::string&() const { return m_bytes; }

  private:
    std::string m_bytes;
};

inline std::string operator+(const Bytes& a, const Bytes& b) { return a.str() + b.str(); }
inline std::string operator+(const std::string& a, const Bytes& b) { return a + b.str(); }
inline std::string operator+(const Bytes& a, const std::string& b) { return a.str() + b; }

// ---- Requests, as the library must send them (handle 0 unless a case says otherwise).

// INIT: procedure, version code, user name.
inline Bytes InitRequest(const char* user, int32_t version = 0) {
    return Bytes().words({INIT, version}).string(user);
}
// OPEN: procedure, device name.
inline Bytes OpenRequest(const char* name) { return Bytes().word(OPEN).string(name); }
inline Bytes CloseRequest(int32_t handle = 0) { return Bytes().words({CLOSE, handle}); }
inline Bytes ExitRequest() { return Bytes().word(EXIT); }
// What the close of a handle puts on the wire: CLOSE with its handle, then EXIT.
inline Bytes CloseAndExit(int32_t handle = 0) { return CloseRequest(handle).append(ExitRequest()); }
// The requests that are a procedure and a handle word alone.
inline Bytes HandleRequest(Proc proc, int32_t handle = 0) { return Bytes().words({proc, handle}); }
inline Bytes GetOptionDescriptorsRequest(int32_t handle = 0) {
    return HandleRequest(GET_OPTION_DESCRIPTORS, handle);
}
inline Bytes GetParametersRequest(int32_t handle = 0) { return HandleRequest(GET_PARAMETERS, handle); }
inline Bytes StartRequest(int32_t handle = 0) { return HandleRequest(START, handle); }
inline Bytes CancelRequest(int32_t handle = 0) { return HandleRequest(CANCEL, handle); }
// CONTROL_OPTION up to its set flag (1 for every action but a get); the value of a set follows:
// one word for a word type, the value's size in raw bytes for a string.
inline Bytes ControlOptionRequest(int32_t option, int32_t action, int32_t type, int32_t size,
                                  int32_t handle = 0) {
    return Bytes().words(
        {CONTROL_OPTION, handle, option, action, type, size, action == SANE_ACTION_GET_VALUE ? 0 : 1});
}

// Length of the INIT and OPEN requests at the start of what a program received (each is its
// words and one string), or of all of it when it is shorter.
inline size_t HandshakeLength(const std::string& in) {
    auto string_at = [&](size_t at) -> size_t {
        if (in.size() < at + 4) return in.size();
        return at + 4 + WordAt(reinterpret_cast<const unsigned char*>(in.data() + at));
    };
    size_t pos = string_at(8); // INIT: procedure, version code, user name
    pos = string_at(pos + 4);  // OPEN: procedure, device name
    return pos < in.size() ? pos : in.size();
}

// ---- Replies, as a backend program writes them.

// INIT: status, version code.
inline Bytes InitReply(int32_t status = SANE_STATUS_GOOD, int32_t version = kVersion) {
    return Bytes().words({status, version});
}
// OPEN: status, handle, resource string.
inline Bytes OpenReply(int32_t status = SANE_STATUS_GOOD, const char* resource = "", int32_t handle = 0) {
    return Bytes().words({status, handle}).string(resource);
}
// CANCEL: one word.
inline Bytes CancelReply(int32_t word = 0) { return Bytes().word(word); }
// GET_PARAMETERS: status, then format, last frame, bytes per line, pixels per line, lines, depth.
inline Bytes ParametersReply(int32_t status, const SANE_Parameters& p) {
    return Bytes().words(
        {status, p.format, p.last_frame, p.bytes_per_line, p.pixels_per_line, p.lines, p.depth});
}
// START: status, port, byte order, resource string.
inline Bytes StartReply(int32_t status, int32_t port, int32_t byte_order = kByteOrder,
                        const char* resource = "") {
    return Bytes().words({status, port, byte_order}).string(resource);
}
// CONTROL_OPTION with a word value: status, info, type, value size, the word array, resource.
inline Bytes ControlWordsReply(const std::vector<int32_t>& words, int32_t type = SANE_TYPE_INT,
                               int32_t size = 4, int32_t info = 0, int32_t status = SANE_STATUS_GOOD,
                               const char* resource = "") {
    return Bytes().words({status, info, type, size}).word_array(words).string(resource);
}
// CONTROL_OPTION with a string value: status, info, type 3, value size, then the value's length
// word and raw bytes, resource.
inline Bytes ControlStringReply(const std::string& bytes, int32_t size, int32_t info = 0,
                                int32_t status = SANE_STATUS_GOOD, const char* resource = "") {
    return Bytes()
        .words({status, info, SANE_TYPE_STRING, size, static_cast<int32_t>(bytes.size())})
        .raw(bytes)
        .string(resource);
}
// CONTROL_OPTION with a value type outside 0..3: status, info, type, two words, resource.
inline Bytes ControlOtherReply(int32_t type, int32_t first, int32_t second, int32_t info = 0) {
    return Bytes().words({SANE_STATUS_GOOD, info, type, first, second}).string("");
}

// ---- Option descriptors, as GET_OPTION_DESCRIPTORS replies carry them.

// One descriptor up to its constraint: the pointer flag, name, title, description, then type,
// unit, size and capabilities. The constraint follows through one of the helpers below.
inline Bytes Desc(const char* name, const char* title, const char* desc, int32_t type, int32_t unit,
                  int32_t size, int32_t cap) {
    return Bytes().word(0).string(name).string(title).string(desc).words({type, unit, size, cap});
}
inline Bytes NoConstraint(const Bytes& d) { return Bytes(d).word(SANE_CONSTRAINT_NONE); }
// A range: constraint type, the range's pointer flag, min, max, quant.
inline Bytes Range(const Bytes& d, int32_t min, int32_t max, int32_t quant) {
    return Bytes(d).words({SANE_CONSTRAINT_RANGE, 0, min, max, quant});
}
inline Bytes WordList(const Bytes& d, const std::vector<int32_t>& words) {
    return Bytes(d).word(SANE_CONSTRAINT_WORD_LIST).word_array(words);
}
inline Bytes StringList(const Bytes& d, const std::vector<const char*>& texts) {
    return Bytes(d).word(SANE_CONSTRAINT_STRING_LIST).string_array(texts);
}
// The whole reply: the count word, then the descriptors.
inline Bytes Descriptors(const std::vector<Bytes>& descs) {
    Bytes b;
    b.word(static_cast<int32_t>(descs.size()));
    for (const auto& d : descs)
        b.append(d);
    return b;
}
// The option-count option that every backend puts first.
inline Bytes CountOption() {
    return NoConstraint(Desc("", "Number of options",
                             "Read-only option that specifies how many options a "
                             "specific device supports.",
                             SANE_TYPE_INT, SANE_UNIT_NONE, 4, SANE_CAP_SOFT_DETECT));
}

// ---- The image record stream of a data channel: records of a 4-byte length and their bytes,
// then the end marker FF FF FF FF and one status byte.
class ImageStream : public Bytes {
  public:
    ImageStream& record(std::string_view bytes) {
        word(static_cast<int32_t>(bytes.size()));
        return raw(bytes);
    }
    ImageStream& end(int status = SANE_STATUS_EOF) {
        word(static_cast<int32_t>(kEndOfImage));
        return raw(std::string(1, static_cast<char>(status)));
    }
    ImageStream& raw(std::string_view bytes) {
        Bytes::raw(bytes);
        return *this;
    }
};

} // namespace msg
