#include "codec/transport.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wire {

namespace {

ssize_t SendSome(int fd, const void* buf, size_t n) {
    ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
    // ENOTSOCK means that send moved nothing, so repeating the same bytes with write duplicates
    // none.
    if (r < 0 && errno == ENOTSOCK) r = ::write(fd, buf, n);
    return r;
}

// The loop both directions share: EAGAIN and EINTR retry, anything else ends the transfer. The
// wait policy, when there is one, is asked before every call. Moves at least `least` of the n
// bytes, as many as the calls give; returns how many, or 0 when it came up short.
template <typename Byte, typename Op>
size_t Transfer(int fd, short events, CWaitPolicy* wait, Byte* buf, size_t n, size_t least, Op op) {
    size_t done = 0;
    auto why = CWaitPolicy::Reason::first;
    while (done < least) {
        if (wait != nullptr && !wait->await_ready(fd, events, why)) return 0;
        const ssize_t r = op(buf + done, n - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            why = CWaitPolicy::Reason::partial;
        } else if (r < 0 && errno == EINTR) {
            why = CWaitPolicy::Reason::interrupted;
        } else if (r < 0 && errno == EAGAIN) {
            why = CWaitPolicy::Reason::would_block;
        } else {
            return 0;
        }
    }
    return done;
}

} // namespace

bool CFdTransport::doRead(void* buf, size_t n) {
    return n == 0 || Transfer(m_fd, POLLIN, m_wait, static_cast<char*>(buf), n, n,
                              [fd = m_fd](char* p, size_t k) { return ::read(fd, p, k); }) == n;
}

size_t CFdTransport::read_some(void* buf, size_t max) {
    // Without this, least would be 1 with no room for a byte, and the policy could wait for
    // nothing.
    if (max == 0) return 0;
    return Transfer(m_fd, POLLIN, m_wait, static_cast<char*>(buf), max, 1,
                    [fd = m_fd](char* p, size_t k) { return ::read(fd, p, k); });
}

bool CFdTransport::doWrite(const void* data, size_t n) {
    return n == 0 || Transfer(m_fd, POLLOUT, m_wait, static_cast<const char*>(data), n, n,
                              [fd = m_fd](const char* p, size_t k) { return SendSome(fd, p, k); }) == n;
}

bool CReadAhead::doRead(CFdTransport& from, void* buf, size_t n) {
    auto* out = static_cast<unsigned char*>(buf);
    for (;;) {
        const size_t k = n < held() ? n : held();
        if (k > 0) std::memcpy(out, m_buf + m_pos, k);
        m_pos += k;
        out += k;
        n -= k;
        if (n == 0) return true;
        // Empty from here on.
        m_pos = m_len = 0;
        if (n >= sizeof m_buf) return from.doRead(out, n);
        m_len = from.read_some(m_buf, sizeof m_buf);
        if (m_len == 0) return false;
    }
}

bool CGatherSink::doWrite(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0 && m_ok) {
        if (m_len == sizeof m_buf) m_ok = flush();
        const size_t chunk = n < sizeof m_buf - m_len ? n : sizeof m_buf - m_len;
        std::memcpy(m_buf + m_len, p, chunk);
        m_len += chunk;
        p += chunk;
        n -= chunk;
    }
    return m_ok;
}

bool CGatherSink::flush() {
    if (m_ok && m_len > 0) m_ok = m_out.doWrite(m_buf, m_len);
    m_len = 0;
    return m_ok;
}

bool CMemorySource::doRead(void* buf, size_t n) {
    if (n > left()) {
        m_pos = m_bytes.size();
        return false;
    }
    if (n > 0) std::memcpy(buf, m_bytes.data() + m_pos, n);
    m_pos += n;
    return true;
}

bool CMemorySink::doWrite(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    m_bytes.insert(m_bytes.end(), p, p + n);
    return true;
}

bool CBufferSink::doWrite(const void* data, size_t n) {
    if (n > m_size - m_len) return false;
    std::memcpy(m_buf + m_len, data, n);
    m_len += n;
    return true;
}

} // namespace wire
