// The capture file's text format: one handle's conversation with its backend program, one field a
// line, so that a person can read it and diff two of them. The library writes it (capture.h); the
// maintainer's replay tool reads it back (tools/replay/capture_file.h) and replays it. Format 1:
//
//   mq4410-capture 1 device <name> model <model> started <UTC time> data <yes|no>
//   <seconds> <dir> <what>
//
// <seconds> counts from the start of the capture, to the microsecond. <dir> is '>' for what the library
// sent the program, '<' for what it received, '-' for the library's own notes. <what> is one of:
//
//   <MESSAGE>                         a request (>) or its reply (<) begins: INIT, OPEN, START, ...
//                                     (REQUEST for one whose procedure word never went out)
//     word <field> <value>            a word, as a signed number
//     string <field> <length> "<text>"  a string: its length word and the bytes that came with it,
//                                     escaped, without the final NUL (so <length> is one more than
//                                     the text). 0 is the null text. A length beyond the text means
//                                     the bytes were never read (a string too long to take).
//     bytes <field> <count> "<bytes>" a block without a length word of its own (a long one may take
//                                     several lines, read back as one)
//     short                           the message stopped here: its next field did not go out or
//                                     come in whole (end of file, an error), or passed a bound
//   image record <length> fnv1a64 <hex> [partial <read>]  one record of the image channel and the
//                                     FNV-1a checksum of the bytes read of it
//   image data <hex>                  its bytes, 32 a line, ahead of the record line (data yes only)
//   image end <status>                the end marker and its status byte
//   image cut                         the channel ended before its end marker
//   channel open | channel failed     (-) the library opened, or could not open, START's channel
//   lost <n>                          (-) n cancels whose lines could not be kept
//
// Text escapes: \" \\ \n \r \t, \0 for a NUL, \xHH for any other byte outside ' ' to '~'. Lines
// starting with '#' are comments, and field names never hold a space. The writing side below
// (CText) runs in signal handlers too: it never allocates and calls nothing that is not
// async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace capture {

inline constexpr int kFormatVersion = 1;
inline constexpr char kMagic[] = "mq4410-capture";
// Image bytes per data line.
inline constexpr size_t kDataPerLine = 32;

enum class Direction : char { to_program = '>', from_program = '<', note = '-' };

// The name of a request by its procedure number ("PROC<n>" for one the library never sends, in
// buf, which must hold 16 bytes).
const char* MessageName(int32_t procedure, char* buf);

// FNV-1a, 64 bits: cheap enough for every byte of a page, and enough to tell two pages apart.
inline constexpr uint64_t kChecksumStart = 0xcbf29ce484222325ull;
inline uint64_t Checksum(uint64_t sum, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i)
        sum = (sum ^ p[i]) * 0x100000001b3ull;
    return sum;
}

// Text built into a fixed buffer without allocating. When the buffer fills up, a spill function
// (if any) takes what is there and the buffer starts again; without one the rest is dropped and
// overflowed() says so.
class CText {
  public:
    using Spill = bool (*)(void* context, const char* data, size_t n);
    CText(char* data, size_t capacity, Spill spill = nullptr, void* context = nullptr)
        : m_data(data), m_capacity(capacity), m_spill(spill), m_context(context) {}

    CText& text(const char* s);
    CText& text(const char* s, size_t n);
    CText& ch(char c);
    CText& number(int64_t v);
    CText& hex(uint64_t v, int digits);
    // Bytes as two hexadecimal digits each.
    CText& hex_bytes(const void* data, size_t n);
    // Bytes in double quotes with the escapes above.
    CText& quoted(const void* data, size_t n);
    // Microseconds as seconds with six decimals.
    CText& seconds(int64_t micros);

    const char* data() const { return m_data; }
    size_t size() const { return m_len; }
    bool overflowed() const { return m_overflowed; }
    // False once a spill has failed.
    bool ok() const { return m_ok; }
    void clear() { truncate(0); }
    // Back to an earlier size: drops what was added since, and the overflow with it.
    void truncate(size_t n) {
        if (n < m_len) m_len = n;
        m_overflowed = false;
    }

  private:
    char* m_data;
    size_t m_capacity;
    size_t m_len = 0;
    Spill m_spill;
    void* m_context;
    bool m_overflowed = false;
    bool m_ok = true;
};

} // namespace capture
