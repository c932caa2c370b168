// The transport seam under the codec: a decode pulls its bytes from a CSource, an encode pushes
// them into a CSink. The codec never touches a descriptor itself, so the same message code runs
// over a socket (the library, the simulator), over memory (codec tests, fuzzing) and over
// whatever records or replays a conversation.
//
//   CFdTransport   a descriptor, both ways: one transfer per call, so over the socket every field
//                  is one read or write, and a read never takes a byte past what it was asked for
//   CReadAhead     a descriptor, reading: one read takes whatever has come, up to its buffer, and
//                  the fields are handed out of it (the library's replies); what it holds past one
//                  message is the start of the next, so it lives as long as the descriptor
//   CGatherSink    a descriptor, writing: gathers a message and sends it in as few writes as fit
//                  its buffer (the simulator's replies); the bytes are the same
//   CMemorySource  a byte span, reading; CMemorySink a byte vector, writing
//   CBufferSink    a fixed buffer of the caller's, writing, without allocating
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wire {

class CSource {
  public:
    virtual ~CSource() = default;
    // Reads exactly n bytes into buf; false when fewer arrived (end of data, an error, or the
    // transfer was given up). n == 0 always succeeds and touches nothing.
    [[nodiscard]] virtual bool doRead(void* buf, size_t n) = 0;
};

class CSink {
  public:
    virtual ~CSink() = default;
    // Takes all n bytes; false when they could not all go out.
    [[nodiscard]] virtual bool doWrite(const void* data, size_t n) = 0;
    // Ends one message: a buffering sink sends what it holds. False when any part came up short.
    [[nodiscard]] virtual bool flush() { return true; }
};

// The one place where a transfer on a descriptor waits. Without a policy a transfer blocks in
// read() or send() as the descriptor's mode says, and retries EINTR and EAGAIN at once. A policy
// is asked before every call on the descriptor (the first one and each retry after EINTR or
// EAGAIN): it may wait (poll, epoll) on the descriptor beside descriptors of its own, and re-check
// whatever state should end the transfer. Returning false gives the transfer up: it then fails
// like a short one.
class CWaitPolicy {
  public:
    enum class Reason {
        first,       // no call has been made for these bytes yet
        partial,     // the last call moved some of them
        interrupted, // the last call failed with EINTR
        would_block, // the last call failed with EAGAIN (a non-blocking descriptor)
    };
    virtual ~CWaitPolicy() = default;
    // events is POLLIN for a read and POLLOUT for a write.
    [[nodiscard]] virtual bool await_ready(int fd, short events, Reason why) = 0;
};

class CFdTransport final : public CSource, public CSink {
  public:
    explicit CFdTransport(int fd, CWaitPolicy* wait = nullptr) : m_fd(fd), m_wait(wait) {}

    // One read() loop for the n bytes, never more than n.
    [[nodiscard]] bool doRead(void* buf, size_t n) override;
    // Reads what has come, at least one byte and at most max (waiting, as read does, while
    // nothing has); returns how many, or 0 when none arrived.
    [[nodiscard]] size_t read_some(void* buf, size_t max);
    // One send() loop (MSG_NOSIGNAL, so a closed peer raises no SIGPIPE; write() where fd is not a
    // socket).
    [[nodiscard]] bool doWrite(const void* data, size_t n) override;

    int fd() const { return m_fd; }

  private:
    int m_fd;
    CWaitPolicy* m_wait;
};

// The bytes read ahead of the decode. It does not hold the descriptor: each read names the
// transport (with the wait of the moment) that refills it.
class CReadAhead {
  public:
    CReadAhead() = default;
    CReadAhead(const CReadAhead&) = delete;
    CReadAhead& operator=(const CReadAhead&) = delete;

    // Exactly n bytes: first those held, then from the transport; a request at least as large as
    // the buffer is read straight into buf.
    [[nodiscard]] bool doRead(CFdTransport& from, void* buf, size_t n);
    // Bytes received and not yet handed out.
    size_t held() const { return m_len - m_pos; }

  private:
    size_t m_pos = 0;
    size_t m_len = 0;
    // A reply of words alone fits whole, and a descriptor list comes in a few reads.
    unsigned char m_buf[512];
};

// One reader's view of a CReadAhead over a transport, for the codec.
class CReadAheadSource final : public CSource {
  public:
    CReadAheadSource(CReadAhead& ahead, CFdTransport& from) : m_ahead(ahead), m_from(from) {}
    [[nodiscard]] bool doRead(void* buf, size_t n) override { return m_ahead.doRead(m_from, buf, n); }

  private:
    CReadAhead& m_ahead;
    CFdTransport& m_from;
};

class CGatherSink final : public CSink {
  public:
    explicit CGatherSink(CSink& out) : m_out(out) {}
    CGatherSink(const CGatherSink&) = delete;
    CGatherSink& operator=(const CGatherSink&) = delete;

    [[nodiscard]] bool doWrite(const void* data, size_t n) override;
    [[nodiscard]] bool flush() override;

  private:
    CSink& m_out;
    bool m_ok = true;
    size_t m_len = 0;
    unsigned char m_buf[512];
};

class CMemorySource final : public CSource {
  public:
    explicit CMemorySource(std::span<const unsigned char> bytes) : m_bytes(bytes) {}
    CMemorySource(const void* data, size_t n) : m_bytes(static_cast<const unsigned char*>(data), n) {}

    // A read past the end takes nothing and fails, as end of file would.
    [[nodiscard]] bool doRead(void* buf, size_t n) override;
    size_t consumed() const { return m_pos; }
    size_t left() const { return m_bytes.size() - m_pos; }

  private:
    std::span<const unsigned char> m_bytes;
    size_t m_pos = 0;
};

class CMemorySink final : public CSink {
  public:
    [[nodiscard]] bool doWrite(const void* data, size_t n) override;
    const std::vector<unsigned char>& bytes() const { return m_bytes; }

  private:
    std::vector<unsigned char> m_bytes;
};

// A buffer of the caller's, of a fixed size: what does not fit fails the write. It allocates
// nothing, so a cancel in a signal handler can encode its request into one on its stack.
class CBufferSink final : public CSink {
  public:
    CBufferSink(unsigned char* buf, size_t size) : m_buf(buf), m_size(size) {}
    [[nodiscard]] bool doWrite(const void* data, size_t n) override;
    size_t size() const { return m_len; }

  private:
    unsigned char* m_buf;
    size_t m_size;
    size_t m_len = 0;
};

} // namespace wire
