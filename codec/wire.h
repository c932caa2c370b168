// The wire encoding's primitives: the SANE network protocol's procedure numbers, big-endian 32-bit
// words, strings with their length and NUL, raw bytes, over the descriptor transfer loops. The
// messages themselves are laid out once, in codec/codec.h; these fd-level forms serve code that
// frames bytes itself (the test peer, byte-level tests).
#pragma once

#include <sane/sane.h>

#include <cstddef>
#include <cstdint>

namespace wire {

// Procedure numbers of the SANE network protocol. 1 (GET_DEVICES) and 9 (AUTHORIZE) are never sent.
enum Procedure : int32_t {
    SANE_NET_INIT = 0,
    SANE_NET_GET_DEVICES = 1,
    SANE_NET_OPEN = 2,
    SANE_NET_CLOSE = 3,
    SANE_NET_GET_OPTION_DESCRIPTORS = 4,
    SANE_NET_CONTROL_OPTION = 5,
    SANE_NET_GET_PARAMETERS = 6,
    SANE_NET_START = 7,
    SANE_NET_CANCEL = 8,
    SANE_NET_AUTHORIZE = 9,
    SANE_NET_EXIT = 10,
};

// Every procedure by number, with the name that logs and captures show for it.
struct ProcedureInfo {
    Procedure number;
    const char* name;
};
inline constexpr ProcedureInfo kProcedures[] = {
    {SANE_NET_INIT, "INIT"},
    {SANE_NET_GET_DEVICES, "GET_DEVICES"},
    {SANE_NET_OPEN, "OPEN"},
    {SANE_NET_CLOSE, "CLOSE"},
    {SANE_NET_GET_OPTION_DESCRIPTORS, "GET_OPTION_DESCRIPTORS"},
    {SANE_NET_CONTROL_OPTION, "CONTROL_OPTION"},
    {SANE_NET_GET_PARAMETERS, "GET_PARAMETERS"},
    {SANE_NET_START, "START"},
    {SANE_NET_CANCEL, "CANCEL"},
    {SANE_NET_AUTHORIZE, "AUTHORIZE"},
    {SANE_NET_EXIT, "EXIT"},
};
// The name of a procedure number; null for a number outside the protocol.
constexpr const char* ProcedureName(int32_t procedure) {
    for (const ProcedureInfo& p : kProcedures)
        if (p.number == procedure) return p.name;
    return nullptr;
}

// The value types that travel as one word per value: SANE_TYPE_BOOL, SANE_TYPE_INT and
// SANE_TYPE_FIXED. A type is any word a program sends, so a negative one is none of them.
constexpr bool IsWordType(int32_t type) { return static_cast<uint32_t>(type) <= SANE_TYPE_FIXED; }

// Size of the per-device reply text buffer; a received string may be at most this long.
inline constexpr uint32_t kTextSize = 4096;
// Record length that ends the image record stream; a status byte follows it.
inline constexpr uint32_t kEndMarker = 0xFFFFFFFFu;

// Transfer loops (codec/transport.h's CFdTransport without a wait policy): move all n bytes,
// retrying on EAGAIN and EINTR. They return false when the
// transfer came up short (end of file, or any other error); n == 0 makes no call at all.
// doWrite sends with MSG_NOSIGNAL, so a closed peer never raises SIGPIPE; on a descriptor that
// is not a socket it falls back to write.
[[nodiscard]] bool doWrite(int fd, const char* buf, unsigned n);
[[nodiscard]] bool doRead(int fd, char* buf, unsigned n);

// Byte-level forms of a word, for codec tests and for code that frames words itself.
inline void putWord(unsigned char* out, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    out[0] = static_cast<unsigned char>(u >> 24);
    out[1] = static_cast<unsigned char>(u >> 16);
    out[2] = static_cast<unsigned char>(u >> 8);
    out[3] = static_cast<unsigned char>(u);
}
inline int32_t getWord(const unsigned char* in) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i)
        u = (u << 8) | in[i];
    return static_cast<int32_t>(u);
}

[[nodiscard]] bool writeWord(int fd, int32_t value);
// A null text goes out as the length word 0 alone.
[[nodiscard]] bool writeString(int fd, const char* text);
[[nodiscard]] bool writeBytes(int fd, const void* data, size_t n);

[[nodiscard]] bool readWord(int fd, int32_t& value);
[[nodiscard]] bool readBytes(int fd, void* data, size_t n);

enum class StringResult { ok, short_transfer, too_long };

// Reads one string into text (kTextSize bytes). len is the received length word (unsigned);
// 0 stands for a null text. A length above kTextSize is refused before any of its bytes is
// read: the stream is then out of step and the caller must give the connection up. The text
// is always NUL-terminated within its len bytes (or text[0] is NUL for len 0).
[[nodiscard]] StringResult readString(int fd, char* text, uint32_t& len);

} // namespace wire
