// The control channel of one handle: the link to its backend program (the socket, in the product;
// proxy/program_link.h), whose turn it is on it,
// the cancels and the CANCEL replies still owed, the wake descriptor and the set its waits poll,
// and the broken state.
//
// Contexts: the handle's calls (one at a time, on any thread); cancel (any thread, or a signal
// handler that interrupted anything, one of the handle's own calls included); close (one thread,
// once the other calls have left).
//
//  - m_link: set at construction (the socket's m_fd inside it), closed only as the handle is
//    destroyed (close_socket, once nothing else is inside). Its holder (one Exchange at a time, see
//    m_owner) reads and writes it; cancel writes a CANCEL request on it only when it can take the
//    socket itself, never waiting, and may stop its receiving. Nothing else closes or replaces it.
//  - m_wake: an eventfd, open from construction to destruction. cancel and close write it; a wait
//    that it woke drains it and reads the counts again, which say what happened. A cancel counts
//    itself before it writes, and a wait reads the count before it polls, so a cancel that lands
//    just before a wait begins is not lost. One wait at a time drains it: the calls come one at a
//    time, and neither cancel nor close waits on it.
//  - m_epoll: the set every wait polls, the socket and m_wake, open from construction to
//    destruction and never changed; only the socket's holder waits on it, one wait at a time.
//  - m_owner, m_unsent, m_replies_owed, m_cancels, m_cancel_ns, m_broken, m_closing: atomics, any
//    context. m_cancels counts the cancels; a call takes the count once it holds the socket and is
//    cancelled once it has moved. m_unsent counts the CANCEL requests not yet sent (a cancel adds
//    one before it counts itself), m_replies_owed the CANCEL replies not yet read.
//  - m_text: the reply text buffer, the socket holder's alone (so are the link's bytes read
//    ahead). m_observer, m_capture: written before the handle is first used,
//    read only after. m_close_epoch, m_kept: close's.
//
// cancel never waits for the CANCEL reply: it counts it as owed, and the next holder of the
// socket reads owed replies before its own request, all of them within one kCancelReplyBound. A
// call that a cancel woke waits for its own reply only until kCancelWakeBound after that cancel.
// Past either bound the handle is given up: the socket stops receiving and every later exchange
// fails at once.
#pragma once

#include "capture/capture.h"
#include "codec/codec.h"
#include "base/unique_fd.h"
#include "proxy/program_link.h"

#include <sane/sane.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

// How long a call that a cancel woke may still wait for the reply it is owed: a program that
// answers a request at all does so within moments once it has been told to cancel.
inline constexpr std::chrono::seconds kCancelWakeBound{5};
// How long the CANCEL replies owed may take, all of them together from the first: a sheetfed
// program may first eject the sheet, which takes a few seconds for a long page at the slowest
// feed, and answers the cancels that came meanwhile at once.
inline constexpr std::chrono::seconds kCancelReplyBound{10};

// The cancel bounds in force are these, except in the cwd flavour that the tests load, which
// may start on shorter ones (TestCancelBounds in settings.h): cases of a program that stops
// answering then need not wait 5 s and 10 s. Nothing changes them once the library is loaded.

class CControlChannel {
  public:
    // link is not null; the channel owns it from here on.
    explicit CControlChannel(std::unique_ptr<CProgramLink> link);
    CControlChannel(const CControlChannel&) = delete;
    CControlChannel& operator=(const CControlChannel&) = delete;

    // Null when the channel could be set up; else the call that failed (the wake descriptor, or
    // the set that waits poll), with its errno: the handle cannot be used.
    const char* setup_error(int& error) const {
        error = m_setup_errno;
        return m_setup_call;
    }
    // Only for the handle's destruction, once nothing else is inside: the program then sees end of
    // file and may be collected.
    void close_socket() { m_link->close(); }

    // The work of sane_cancel here: records the cancel and its time, wakes every wait, and sends
    // CANCEL when the socket is free and takes the request at once (otherwise the socket's next
    // holder sends it). Async-signal-safe; never waits, closes or replaces a descriptor.
    void cancel(bool from_handler);
    // close's cancel: wakes every wait for good and sends nothing, since CLOSE follows.
    void interrupt_for_close();

    // Cancels so far.
    uint32_t cancel_count() const { return m_cancels.load(); }
    // Whether a cancel came in since the count was epoch, or close began: a call that took the
    // count then ends as cancelled.
    bool cancelled_since(uint32_t epoch) const { return cancel_count() != epoch || closing(); }
    int wake_fd() const { return m_wake.get(); }
    // Reads the wake descriptor empty, so that the next wait sleeps until the next wake; for the
    // wait that it woke. The counts, read again after it, say what happened.
    void clear_wake();
    bool closing() const { return m_closing.load(); }
    wire::CFieldObserver* observer() const { return m_observer; }
    // Records every field of the conversation from now on; before the handle is first used.
    void capture(capture::CCapture* c) {
        m_capture = c;
        m_observer = c;
    }

    bool broken() const { return m_broken.load(); }
    // Stops receiving for good and logs why; the first cause is the one logged.
    void give_up(const char* cause, bool from_handler = false);

    // Holds the socket for one request and its reply, from construction to destruction. It first
    // sends the cancels that could not go out and reads the CANCEL replies owed; on the way out it
    // sends the cancels that came in meanwhile. close's exchanges (for_close) keep the socket for
    // good instead, so that a cancel from then on sends nothing (the program would take its request
    // for part of CLOSE), and leave owed replies unread, since nothing after CLOSE is read.
    class Exchange : private wire::CWaitPolicy {
      public:
        // A call's exchange. It takes the cancel count once it holds the socket, before it sends
        // the cancels still to go: every cancel it does not count has then gone out ahead of its
        // request, and every one it counts came during the exchange.
        explicit Exchange(CControlChannel& channel);
        struct ForClose {};
        // close's exchange, with the count from before close's own cancel.
        Exchange(CControlChannel& channel, ForClose);
        ~Exchange();
        Exchange(const Exchange&) = delete;
        Exchange& operator=(const Exchange&) = delete;

        // False when the handle is broken (or was given up while owed replies were read): the
        // call fails at once.
        bool ok() const { return m_ok; }
        // The socket as the codec sees it, with this exchange's wait for when it would block:
        // requests out, replies in, strings into the reply text buffer.
        wire::Link link() { return wire::Link{&m_io, &m_io, m_channel.m_text.get(), m_channel.m_observer}; }
        // Sends one request; a transfer that comes up short gives the handle up.
        template <typename Request> [[nodiscard]] bool send(const Request& request) {
            if (wire::Encode(link(), request)) return true;
            (void)fail();
            return false;
        }
        // A transfer came up short: gives the handle up, with the cause, and returns
        // SANE_STATUS_IO_ERROR.
        SANE_Status fail();
        // The same for a decode that failed; a bound that a reply passed is named in the log.
        SANE_Status fail(const wire::DecodeResult& r);
        // The cancel count that this exchange took.
        uint32_t epoch() const { return m_epoch; }
        // Whether a cancel came in since (or close began).
        bool cancelled() const { return m_channel.cancelled_since(m_epoch); }

      private:
        enum class Why { none, closing, cancel_bound, reply_bound, failed };
        bool await_ready(int fd, short events, Reason why) override;
        // The deadline that holds now (0: none) and why; false once this exchange must give up
        // (past its deadline only when it would wait).
        bool may_go_on(int64_t& deadline, bool& cancelled, bool waiting);
        bool send_cancel();
        bool read_owed();

        // The link as the codec sees it, with this exchange's wait.
        class CIo final : public wire::CSource, public wire::CSink {
          public:
            CIo(CProgramLink& link, wire::CWaitPolicy& wait) : m_link(link), m_wait(wait) {}
            [[nodiscard]] bool doRead(void* buf, size_t n) override { return m_link.doRead(buf, n, m_wait); }
            [[nodiscard]] bool doWrite(const void* data, size_t n) override {
                return m_link.doWrite(data, n, m_wait);
            }
            [[nodiscard]] bool flush() override { return m_link.flush(); }

          private:
            CProgramLink& m_link;
            wire::CWaitPolicy& m_wait;
        };

        CControlChannel& m_channel;
        CIo m_io;
        uint32_t m_epoch = 0;
        const bool m_for_close;
        bool m_ok = true;
        // Why the last wait gave up, for the log line.
        Why m_why = Why::none;
        int64_t m_cancel_deadline_ns = 0;
        int64_t m_reply_deadline_ns = 0;
        friend class CControlChannel;
    };

  private:
    void take_socket();
    // Run by the socket's holder as it lets go: the cancels counted meanwhile go out, through the
    // holder's wait, or at once without one (a cancel holds the socket); those the socket cannot
    // take at once wait for its next holder.
    void release(Exchange* holder, bool from_handler);
    // One CANCEL request, at once or not at all, by a cancel that holds the socket; false when it
    // did not go out.
    bool send_cancel_at_once(bool from_handler);
    void wake() const;

    // Sees every field of the conversation (the capture, when there is one); it must keep to
    // async-signal-safe work, since a cancel may send from a signal handler. A CANCEL that a
    // cancel sends at once is seen inside m_capture's cancel scope.
    wire::CFieldObserver* m_observer = nullptr;
    capture::CCapture* m_capture = nullptr;

    std::unique_ptr<CProgramLink> m_link;
    UniqueFD m_wake;
    UniqueFD m_epoll;
    const char* m_setup_call = nullptr;
    int m_setup_errno = 0;
    std::unique_ptr<char[]> m_text;
    std::atomic<bool> m_owner{false};
    std::atomic<int> m_unsent{0};
    std::atomic<int> m_replies_owed{0};
    std::atomic<uint32_t> m_cancels{0};
    std::atomic<int64_t> m_cancel_ns{0};
    std::atomic<bool> m_broken{false};
    std::atomic<bool> m_closing{false};
    // close's thread only: the cancel count before its cancel, and whether it holds the socket.
    uint32_t m_close_epoch = 0;
    bool m_kept = false;
};

// Nanoseconds of CLOCK_MONOTONIC; async-signal-safe.
int64_t MonotonicNs();
