// The message codec that the library and the simulated backend program share: one definition per
// message layout, each with its encode and its decode, over the field reader and writer below and
// the transport seam of codec/transport.h.
//
// The encoding's primitives are CWriter's writeWord, writeString and bytes, and CReader's readWord,
// readString and bytes, over a transport's doWrite and doRead (a CFdTransport where the library
// holds a descriptor).
//
// A decode pulls its fields one by one, in the order of the layout, and stops at the first one
// that fails: from then on the reader moves nothing and every later field reads as 0, so a reply
// is never read past its end nor past a bound. The decode ends in one DecodeResult; nothing that
// a caller keeps is valid unless that result is ok.
#pragma once

#include "codec/observer.h"
#include "codec/transport.h"
#include "codec/wire.h"

#include <sane/sane.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wire {

// Bounds on what a backend program's reply may make the library hold or read. Each sits far
// above what any real backend sends, and a reply past one is refused like a reply cut short.
//
// Real backends have tens of options, rarely more than a few hundred.
inline constexpr int32_t kMaxDescriptors = 4096;
// Resolution and similar lists run to a few hundred values.
inline constexpr int32_t kMaxWordListEntries = 16384;
// Source, mode and paper lists have tens of entries.
inline constexpr int32_t kMaxStringListEntries = 4096;
// Everything one descriptor list keeps (texts, lists, records), so that the counts above cannot
// multiply into gigabytes.
inline constexpr int64_t kMaxDescriptorBytes = 8 << 20;
// What one kept piece (a text, a list, a block of the option store) counts against a bound: its
// bytes and a fixed overhead for what holds it (a container's node, malloc's headers). The one
// rule for the decoder's budget and the option store's.
inline constexpr int64_t kPieceOverhead = 96;
constexpr int64_t PieceCost(size_t bytes) { return static_cast<int64_t>(bytes) + kPieceOverhead; }
// The largest option value: a 16-bit gamma table of 65536 words takes 256 KiB.
inline constexpr int32_t kMaxOptionSize = 4 << 20;
// Words in one control reply: as many as the largest option holds.
inline constexpr int32_t kMaxValueCount = kMaxOptionSize / 4;
// Bytes of a string value in one control reply: as many as the largest option holds.
inline constexpr int32_t kMaxValueLength = kMaxOptionSize;

// How one decode ended.
struct [[nodiscard]] DecodeResult {
    enum class Code { ok, short_transfer, over_bound };
    Code code = Code::ok;
    // For over_bound: the name of the bound, the value received and the bound's value.
    const char* bound = nullptr;
    int64_t value = 0;
    int64_t limit = 0;

    bool ok() const { return code == Code::ok; }
    explicit operator bool() const { return ok(); }
};

// One side's ends of a connection: where decodes read, where encodes write, the buffer every
// received string lands in (kTextSize bytes), and an observer that sees every field (or null).
// Requests go out and replies come in on the library's side; the simulator's is the other way.
struct Link {
    CSource* in = nullptr;
    CSink* out = nullptr;
    char* text = nullptr;
    CFieldObserver* observer = nullptr;
};

// Reads the fields of one message; failure is sticky within it.
class CReader {
  public:
    CReader(const Link& link, Direction dir, const char* message);
    // A reader without a text buffer, for layouts that carry no string (the image records).
    CReader(CSource& in, CFieldObserver* observer, Direction dir, const char* message);
    CReader(const CReader&) = delete;
    CReader& operator=(const CReader&) = delete;

    int32_t readWord(const char* name);
    // One string into the link's text buffer; returns its length word (0 after a failure). The text
    // is NUL-terminated within its bytes. A length over kTextSize fails the reader before any of
    // its bytes is read.
    uint32_t readString(const char* name);
    // The same, but a string over kTextSize is read and dropped (fits false) instead of failing.
    uint32_t readStringOrSkip(const char* name, bool& fits);
    // The received string as a kept text: null for a length of 0, else the text up to its NUL.
    std::optional<std::string> text(const char* name);
    bool bytes(const char* name, void* out, size_t n);
    // Reads and drops n bytes.
    bool skip(const char* name, size_t n);
    // A count or size from the peer against its bound: past it the reader fails with that bound.
    bool within(const char* bound, int64_t value, int64_t limit);

    bool ok() const { return m_result.ok(); }
    const char* text_buffer() const { return m_text; }
    // Ends the message for the observer and gives its result.
    DecodeResult finish();

  private:
    bool pull(void* out, size_t n);
    uint32_t take_string(const char* name, bool skip_long, bool& fits);

    CSource& m_in;
    char* m_text;
    CFieldObserver* m_observer;
    Direction m_dir;
    DecodeResult m_result;
};

// Writes the fields of one message; failure is sticky within it.
class CWriter {
  public:
    CWriter(const Link& link, Direction dir, const char* message);
    CWriter(CSink& out, CFieldObserver* observer, Direction dir, const char* message);
    CWriter(const CWriter&) = delete;
    CWriter& operator=(const CWriter&) = delete;

    CWriter& writeWord(const char* name, int32_t value);
    // Length word (text length + 1), text and NUL; a null text is the length word 0 alone.
    CWriter& writeString(const char* name, const char* text);
    CWriter& writeString(const char* name, const std::optional<std::string>& text);
    CWriter& bytes(const char* name, const void* data, size_t n);
    // n zero bytes, without a buffer of that size.
    CWriter& zeros(const char* name, size_t n);
    // Ends the message: flushes the sink; false when any part came up short.
    [[nodiscard]] bool finish();

  private:
    CSink& m_out;
    CFieldObserver* m_observer;
    Direction m_dir;
    bool m_ok = true;
};

// --- Requests: the library encodes them, the simulator decodes them after reading the procedure
// word (DecodeProcedure). A request string too long for the text buffer is read and dropped.

[[nodiscard]] DecodeResult DecodeProcedure(const Link& link, int32_t& procedure);

struct InitRequest {
    int32_t version = 0;
    std::optional<std::string> user;
};
[[nodiscard]] bool Encode(const Link& link, const InitRequest& m);
[[nodiscard]] DecodeResult Decode(const Link& link, InitRequest& m);

struct OpenRequest {
    std::optional<std::string> name;
    bool name_fits = true; // decode: false when the name was too long for the text buffer
};
[[nodiscard]] bool Encode(const Link& link, const OpenRequest& m);
[[nodiscard]] DecodeResult Decode(const Link& link, OpenRequest& m);

// The requests that are a procedure number and the handle word alone: CLOSE,
// GET_OPTION_DESCRIPTORS, GET_PARAMETERS, START and CANCEL.
struct HandleRequest {
    int32_t procedure = 0;
    int32_t handle = 0;
};
[[nodiscard]] bool Encode(const Link& link, const HandleRequest& m);
// Reads the handle word; procedure is what DecodeProcedure gave.
[[nodiscard]] DecodeResult Decode(const Link& link, HandleRequest& m);

// EXIT: the procedure number alone.
struct ExitRequest {};
[[nodiscard]] bool Encode(const Link& link, const ExitRequest& m);

struct ControlRequest {
    int32_t handle = 0;
    int32_t option = 0;
    int32_t action = 0;
    int32_t type = 0;
    int32_t size = 0;
    int32_t set_flag = 0;
    // The value, sent when action is not SANE_ACTION_GET_VALUE: one word for BOOL, INT and FIXED;
    // for STRING, size raw bytes: text_len bytes of text, then zeros.
    SANE_Word word = 0;
    const char* text = nullptr;
    size_t text_len = 0;
};
[[nodiscard]] bool Encode(const Link& link, const ControlRequest& m);
// A string value lands in value (capacity bytes) when its size fits, and value_len says how many
// bytes; one larger is read and dropped (value_len 0).
[[nodiscard]] DecodeResult Decode(const Link& link, ControlRequest& m, char* value, size_t capacity,
                                  size_t& value_len);

// --- Replies: the simulator encodes them, the library decodes them. A reply string over kTextSize
// is refused. A resource string is read into the link's text buffer and nothing else is kept of
// it (a decode leaves resource empty), so that reading one costs no allocation.

struct InitReply {
    int32_t status = 0;
    int32_t version = 0;
};
[[nodiscard]] bool Encode(const Link& link, const InitReply& m);
[[nodiscard]] DecodeResult Decode(const Link& link, InitReply& m);

struct OpenReply {
    int32_t status = 0;
    int32_t handle = 0;
    std::optional<std::string> resource;
};
[[nodiscard]] bool Encode(const Link& link, const OpenReply& m);
[[nodiscard]] DecodeResult Decode(const Link& link, OpenReply& m);

// One option descriptor as it travels.
struct Descriptor {
    int32_t flag = 0; // pointer flag ahead of the descriptor; the descriptor always follows
    std::optional<std::string> name;
    std::optional<std::string> title;
    std::optional<std::string> desc;
    int32_t type = 0;
    int32_t unit = 0;
    int32_t size = 0;
    int32_t cap = 0;
    int32_t constraint_type = 0;
    // SANE_CONSTRAINT_RANGE: the pointer flag ahead of the range; min, max and quant follow only
    // when it is 0.
    int32_t range_flag = 0;
    SANE_Range range{};
    // SANE_CONSTRAINT_WORD_LIST: the words after the count word, as they came (by SANE's rule the
    // first of them is the number of values).
    std::vector<SANE_Word> words;
    // SANE_CONSTRAINT_STRING_LIST: the strings after the count word; null for a length of 0.
    std::vector<std::optional<std::string>> strings;
};

// The GET_OPTION_DESCRIPTORS reply. A count of 0 or less carries nothing more (a refusal).
struct DescriptorList {
    int32_t count = 0;
    std::vector<Descriptor> descriptors;
};
[[nodiscard]] bool Encode(const Link& link, const DescriptorList& m);
// Bounded by kMaxDescriptors, kMaxWordListEntries, kMaxStringListEntries and kMaxDescriptorBytes;
// nothing is reserved by a received count. May throw std::bad_alloc.
[[nodiscard]] DecodeResult Decode(const Link& link, DescriptorList& m);

struct ControlReply {
    int32_t status = 0;
    int32_t info = 0;
    int32_t type = 0;
    // The two words that open the value reply: for BOOL, INT and FIXED the value size and the word
    // count; for STRING an unused word and the byte length; for any other type two unused words.
    int32_t size = 0;
    int32_t count = 0;
    // The value. Encode: words for the word types, bytes for STRING, their count and length sent
    // as count. Decode: only what fits the capacity it was given; the rest is read and dropped.
    std::vector<SANE_Word> words;
    std::string bytes;
    std::optional<std::string> resource;
};
[[nodiscard]] bool Encode(const Link& link, const ControlReply& m);
// Bounded by kMaxValueCount and kMaxValueLength. May throw std::bad_alloc.
[[nodiscard]] DecodeResult Decode(const Link& link, ControlReply& m, size_t capacity);

struct ParametersReply {
    int32_t status = 0;
    int32_t format = 0;
    int32_t last_frame = 0;
    int32_t bytes_per_line = 0;
    int32_t pixels_per_line = 0;
    int32_t lines = 0;
    int32_t depth = 0;
};
[[nodiscard]] bool Encode(const Link& link, const ParametersReply& m);
[[nodiscard]] DecodeResult Decode(const Link& link, ParametersReply& m);

struct StartReply {
    int32_t status = 0;
    int32_t port = 0;
    int32_t byte_order = 0;
    std::optional<std::string> resource;
};
[[nodiscard]] bool Encode(const Link& link, const StartReply& m);
[[nodiscard]] DecodeResult Decode(const Link& link, StartReply& m);

struct CancelReply {
    int32_t status = 0;
};
[[nodiscard]] bool Encode(const Link& link, const CancelReply& m);
[[nodiscard]] DecodeResult Decode(const Link& link, CancelReply& m);

// A reply whose layout the simulator does not know: a bare status word.
struct StatusReply {
    int32_t status = 0;
};
[[nodiscard]] bool Encode(const Link& link, const StatusReply& m);

// --- The image record stream on the data channel: records of a length word and their bytes, then
// the end marker and one status byte.

struct RecordHeader {
    uint32_t length = 0; // image bytes in the record; kEndMarker for the end
    uint8_t status = 0;  // after the end marker
    bool end() const { return length == kEndMarker; }
};
// The 4 bytes of a record's length, or for the end the marker and its status byte (5 bytes).
// Returns the number of bytes written into out (at least 5 bytes long).
size_t PutRecordHeader(unsigned char* out, const RecordHeader& h);
[[nodiscard]] bool Encode(CSink& out, const RecordHeader& h, CFieldObserver* observer = nullptr);
// One read for the length word and, after the end marker, one for the status byte.
[[nodiscard]] DecodeResult Decode(CSource& in, RecordHeader& h, CFieldObserver* observer = nullptr);
// n bytes of a record's data, straight into buf.
[[nodiscard]] DecodeResult DecodeRecordData(CSource& in, void* buf, size_t n,
                                            CFieldObserver* observer = nullptr);

} // namespace wire
