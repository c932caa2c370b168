// The control channel's way to its backend program: the library's end of the socket pair in the
// product (CSocketLink), or what a test or fuzz harness gives it. The channel takes one at
// construction and talks to nothing else, so no path through it knows which it has.
//
// Contexts: doRead and doWrite run for the socket's holder only (one exchange at a time, see
// CControlChannel); send_at_once and stop_receiving may run in a cancel, on any thread or in a
// signal handler, beside a holder's transfer on another thread; close runs once nothing else is
// inside.
#pragma once

#include "base/unique_fd.h"
#include "codec/transport.h"

#include <cstddef>

class CProgramLink {
  public:
    enum class Sent { whole, would_block, failed, partly };

    virtual ~CProgramLink() = default;
    // The descriptor that a wait polls beside the wake descriptor; -1 for a link that never blocks.
    virtual int fd() const noexcept = 0;
    // Exactly n reply bytes, or all n request bytes. wait is asked before every call that moves
    // bytes, as a descriptor transport asks its policy; false when it gave up or the bytes did not
    // all move.
    [[nodiscard]] virtual bool doRead(void* buf, size_t n, wire::CWaitPolicy& wait) = 0;
    [[nodiscard]] virtual bool doWrite(const void* data, size_t n, wire::CWaitPolicy& wait) = 0;
    // Ends one request; the socket sends every field as it comes, so has nothing to do here.
    [[nodiscard]] virtual bool flush() { return true; }
    // n bytes in one piece, at once or not at all: for a cancel, which may not wait. Never waits
    // and allocates nothing; async-signal-safe.
    virtual Sent send_at_once(const void* data, size_t n) noexcept = 0;
    // Nothing more is received: a wait on the link wakes at end of file. Async-signal-safe.
    virtual void stop_receiving() noexcept = 0;
    // The program sees end of file.
    virtual void close() noexcept = 0;
};

// The library's end of the socket pair. Only our end is made non-blocking (the program's keeps its
// own mode): every wait is then a poll that a cancel can wake.
//
//  - m_fd: set at construction, closed only by close, as the handle is destroyed. Nothing else
//    closes, replaces or reuses the number; a cancel may send on it or shut its reading side.
//  - m_ahead: the reply bytes read ahead (a reply of words is one read, not one per word); the
//    socket holder's alone. What it holds past one reply is the start of the next.
class CSocketLink final : public CProgramLink {
  public:
    explicit CSocketLink(UniqueFD fd);

    int fd() const noexcept override { return m_fd.get(); }
    [[nodiscard]] bool doRead(void* buf, size_t n, wire::CWaitPolicy& wait) override;
    [[nodiscard]] bool doWrite(const void* data, size_t n, wire::CWaitPolicy& wait) override;
    Sent send_at_once(const void* data, size_t n) noexcept override;
    void stop_receiving() noexcept override;
    void close() noexcept override { m_fd.reset(); }

  private:
    UniqueFD m_fd;
    wire::CReadAhead m_ahead;
};
