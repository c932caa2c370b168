/*
 * Moves words, strings and raw bytes over a descriptor, with one transfer loop beneath both
 * directions. Reads and the free write functions go straight to that loop, while Writer gathers
 * bytes in its own buffer and reaches it only when the buffer fills or send is called. A failure
 * is reported once as false and nothing is rolled back: bytes already moved stay moved, so the
 * stream may stop in the middle of a field.
 */
#include "proxy/wire.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wire {

namespace {

ssize_t sendSome(int fd, const char* buf, size_t n) {
    ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK) r = ::write(fd, buf, n);
    return r;
}

// The loop both directions share: EINTR retries, EAGAIN retries after the port's wait, anything
// else ends the transfer.
template <typename Byte, typename Op> bool Transfer(Port port, short events, Byte* buf, unsigned n, Op op) {
    unsigned done = 0;
    while (done < n) {
        ssize_t r = op(buf + done, n - done);
        if (r > 0) {
            done += static_cast<unsigned>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // With no Wait the loop simply calls op again, so a non-blocking descriptor would spin
            // here until it is ready.
            if (port.wait != nullptr && !port.wait->wait(port.fd, events)) return false;
        } else {
            // A result of 0 lands here too: for a read it is end of file, even when part of the n
            // bytes has arrived.
            return false;
        }
    }
    return true;
}

} // namespace

bool doWrite(Port port, const char* buf, unsigned n) {
    const int fd = port.fd;
    return Transfer(port, POLLOUT, buf, n, [fd](const char* p, size_t k) { return sendSome(fd, p, k); });
}

bool doRead(Port port, char* buf, unsigned n) {
    const int fd = port.fd;
    return Transfer(port, POLLIN, buf, n, [fd](char* p, size_t k) { return ::read(fd, p, k); });
}

bool writeWord(Port fd, int32_t value) {
    unsigned char b[4];
    putWord(b, value);
    return doWrite(fd, reinterpret_cast<const char*>(b), 4);
}

bool writeString(Port fd, const char* text) {
    if (text == nullptr) return writeWord(fd, 0);
    size_t len = 0;
    while (text[len] != '\0')
        ++len;
    // The length counts the NUL: "abc" goes out as 4 and four bytes, an empty text as 1 and a lone
    // NUL, which keeps it apart from null's 0.
    return writeWord(fd, static_cast<int32_t>(len + 1)) && writeBytes(fd, text, len + 1);
}

bool writeBytes(Port fd, const void* data, size_t n) {
    return doWrite(fd, static_cast<const char*>(data), static_cast<unsigned>(n));
}

void Writer::put(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0 && m_ok) {
        // A field may straddle two sends: with 510 bytes held, a word puts 2 bytes in, the full
        // 512 go out, and its other 2 open the next piece.
        if (m_len == sizeof m_buf) m_ok = send();
        const size_t chunk = n < sizeof m_buf - m_len ? n : sizeof m_buf - m_len;
        std::memcpy(m_buf + m_len, p, chunk);
        m_len += chunk;
        p += chunk;
        n -= chunk;
    }
}

Writer& Writer::word(int32_t value) {
    unsigned char b[4];
    putWord(b, value);
    put(b, 4);
    return *this;
}

Writer& Writer::string(const char* text) {
    if (text == nullptr) return word(0);
    const size_t len = std::strlen(text);
    word(static_cast<int32_t>(len + 1));
    put(text, len + 1);
    return *this;
}

Writer& Writer::bytes(const void* data, size_t n) {
    put(data, n);
    return *this;
}

bool Writer::send() {
    if (m_ok && m_len > 0)
        m_ok = doWrite(m_port, reinterpret_cast<const char*>(m_buf), static_cast<unsigned>(m_len));
    // Emptied on failure too; m_ok stays false, so later puts add nothing and each later send
    // returns false.
    m_len = 0;
    return m_ok;
}

bool readWord(Port fd, int32_t& value) {
    unsigned char b[4] = {0, 0, 0, 0};
    if (!doRead(fd, reinterpret_cast<char*>(b), 4)) return false;
    value = getWord(b);
    return true;
}

bool readBytes(Port fd, void* data, size_t n) {
    return doRead(fd, static_cast<char*>(data), static_cast<unsigned>(n));
}

bool skipBytes(Port fd, size_t n) {
    char scratch[512];
    while (n > 0) {
        size_t chunk = n < sizeof scratch ? n : sizeof scratch;
        if (!doRead(fd, scratch, static_cast<unsigned>(chunk))) return false;
        n -= chunk;
    }
    return true;
}

StringResult readString(Port fd, char* text, uint32_t& len) {
    int32_t word = 0;
    if (!readWord(fd, word)) return StringResult::short_transfer;
    len = static_cast<uint32_t>(word);
    // Being unsigned, a negative length word is refused here as well: -1 reads as 4294967295.
    // Exactly 4096 passes, and its last byte is text[4095].
    if (len > kTextSize) return StringResult::too_long;
    text[0] = '\0';
    if (len == 0) return StringResult::ok;
    if (!doRead(fd, text, len)) {
        text[0] = '\0';
        return StringResult::short_transfer;
    }
    // The encoding carries the NUL as the last byte; a text without one ends there all the same.
    text[len - 1] = '\0';
    return StringResult::ok;
}

} // namespace wire
