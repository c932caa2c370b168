// The wire codec: the SANE network protocol's encoding (big-endian 32-bit words, strings with
// their length and NUL, arrays, pointer flags, raw bytes) over the two transfer loops. Every
// message of the library and of the simulated scanner is written and read through it.
#pragma once

#include <cstdint>
#include <cstddef>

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

// Size of the per-device reply text buffer; a received string may be at most this long.
inline constexpr uint32_t kTextSize = 4096;
// Record length that ends the image record stream; a status byte follows it.
inline constexpr uint32_t kEndMarker = 0xFFFFFFFFu;

// The one blocking step of a transfer on a non-blocking descriptor: waits until fd is ready for
// events (POLLIN or POLLOUT); false ends the transfer as failed.
class Wait {
  public:
    virtual bool wait(int fd, short events) = 0;

  protected:
    virtual ~Wait() = default;
};

// A descriptor to transfer on, and what to do when it would block: a plain descriptor (blocking)
// retries, one with a Wait waits there.
struct Port {
    Port(int descriptor) : fd(descriptor) {} // NOLINT: a plain descriptor is a port
    Port(int descriptor, Wait* w) : fd(descriptor), wait(w) {}
    int fd;
    Wait* wait = nullptr;
};

// Transfer loops: move all n bytes, retrying on EINTR, and on EAGAIN after the port's wait (at
// once without one). They return false when the transfer came up short (end of file, a failed
// wait, or any other error); n == 0 makes no call at all. doWrite sends with MSG_NOSIGNAL, so a
// closed peer never raises SIGPIPE; on a descriptor that is not a socket it falls back to write.
[[nodiscard]] bool doWrite(Port port, const char* buf, unsigned n);
[[nodiscard]] bool doRead(Port port, char* buf, unsigned n);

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

[[nodiscard]] bool writeWord(Port fd, int32_t value);
// A null text goes out as the length word 0 alone.
[[nodiscard]] bool writeString(Port fd, const char* text);
[[nodiscard]] bool writeBytes(Port fd, const void* data, size_t n);

[[nodiscard]] bool readWord(Port fd, int32_t& value);
[[nodiscard]] bool readBytes(Port fd, void* data, size_t n);
// Reads and drops n bytes.
[[nodiscard]] bool skipBytes(Port fd, size_t n);

// Gathers one message and hands it to doWrite in as few pieces as fit its buffer, so the reader
// wakes once per message rather than once per word; the bytes are exactly those of the word-by-word
// forms above. The simulated scanner sends its replies through it; the library itself moves every
// field with its own transfer.
class Writer {
  public:
    explicit Writer(Port port) : m_port(port) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Writer& word(int32_t value);
    // A null text goes out as the length word 0 alone.
    Writer& string(const char* text);
    Writer& bytes(const void* data, size_t n);
    // Sends what is gathered; false when any part of the message came up short.
    [[nodiscard]] bool send();

  private:
    void put(const void* data, size_t n);

    Port m_port;
    bool m_ok = true;
    size_t m_len = 0;
    unsigned char m_buf[512];
};

enum class StringResult { ok, short_transfer, too_long };

// Reads one string into text (kTextSize bytes). len is the received length word (unsigned);
// 0 stands for a null text. A length above kTextSize is refused before any of its bytes is
// read: the stream is then out of step and the caller must give the connection up. The text
// is always NUL-terminated within its len bytes (or text[0] is NUL for len 0).
[[nodiscard]] StringResult readString(Port fd, char* text, uint32_t& len);

} // namespace wire
