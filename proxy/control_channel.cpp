#include "proxy/control_channel.h"

#include "log/log.h"
#include "settings/settings.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int64_t Ns(std::chrono::milliseconds ms) { return static_cast<int64_t>(ms.count()) * 1000000; }

// The bounds in force, in milliseconds, set as the library is loaded: a test flavour may start on
// shorter ones.
int64_t InitialBoundMs(bool wake) {
    long long wake_ms = 0, reply_ms = 0;
    if (TestCancelBounds(wake_ms, reply_ms)) return wake ? wake_ms : reply_ms;
    return std::chrono::milliseconds(wake ? kCancelWakeBound : kCancelReplyBound).count();
}
const int64_t g_wake_ms = InitialBoundMs(true);
const int64_t g_reply_ms = InitialBoundMs(false);

int64_t WakeBoundNs() { return Ns(std::chrono::milliseconds(g_wake_ms)); }
int64_t ReplyBoundNs() { return Ns(std::chrono::milliseconds(g_reply_ms)); }

// "5 s" for whole seconds, as the log has always said, else "250 ms".
void BoundText(int64_t ms, char* out, size_t size) {
    if (ms % 1000 == 0)
        std::snprintf(out, size, "%lld s", static_cast<long long>(ms / 1000));
    else
        std::snprintf(out, size, "%lld ms", static_cast<long long>(ms));
}

// CANCEL and its handle word.
constexpr size_t kCancelRequestBytes = 8;

} // namespace

int64_t MonotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

CControlChannel::CControlChannel(std::unique_ptr<CProgramLink> link)
    : m_link(std::move(link)), m_wake(AboveStdio(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))),
      m_text(new char[wire::kTextSize]) {
    m_text[0] = '\0';
    if (!m_wake.owns()) {
        m_setup_errno = errno;
        m_setup_call = "eventfd()";
        return;
    }
    m_epoll = AboveStdio(::epoll_create1(EPOLL_CLOEXEC));
    // The socket is watched for its edges, and for room to write as well as bytes to read: the
    // program reading our request frees room, and that wakes a wait for the reply as soon as the
    // program has the request, while it works on the answer. The wake-up of this thread, slow
    // when it sleeps on another processor than the program, then overlaps the program's work
    // instead of following its reply. Every wait tries its transfer first, so an edge that came
    // before the wait is never needed, and one that comes for nothing costs one retry. The wake
    // descriptor stays readable until it is drained.
    epoll_event socket_events{};
    socket_events.events = EPOLLIN | EPOLLOUT | EPOLLET;
    socket_events.data.fd = m_link->fd();
    epoll_event wake_events{};
    wake_events.events = EPOLLIN;
    wake_events.data.fd = m_wake.get();
    if (!m_epoll.owns()) {
        m_setup_call = "epoll_create1()";
    } else if ((m_link->fd() >= 0 &&
                ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, m_link->fd(), &socket_events) != 0) ||
               ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, m_wake.get(), &wake_events) != 0) {
        m_setup_call = "epoll_ctl()";
    }
    if (m_setup_call != nullptr) m_setup_errno = errno;
}

void CControlChannel::wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake.get(), &one, sizeof one);
}

void CControlChannel::clear_wake() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(m_wake.get(), &count, sizeof count);
}

void CControlChannel::give_up(const char* cause, bool from_handler) {
    if (m_broken.exchange(true)) return;
    // Nothing more can be read in step with the program. A wait on the socket wakes at end of
    // file; the number stays ours until the handle is destroyed.
    m_link->stop_receiving();
    if (from_handler)
        WriteLogNoWait("handle given up: %s", cause);
    else
        WriteLog("handle given up: %s", cause);
}

void CControlChannel::cancel(bool from_handler) {
    // The time first: a wait that sees the count move also sees when.
    m_cancel_ns.store(MonotonicNs());
    const bool send = !m_broken.load() && !m_closing.load();
    // Owed to the program before it counts: a call that takes the count while it holds the
    // socket then sends every cancel it has counted ahead of its own request.
    if (send) m_unsent.fetch_add(1);
    m_cancels.fetch_add(1);
    wake();
    if (send && !m_owner.exchange(true)) release(nullptr, from_handler);
}

void CControlChannel::interrupt_for_close() {
    m_close_epoch = m_cancels.load();
    // Before the count moves, so that every wait it wakes gives up at once.
    m_closing.store(true);
    m_cancel_ns.store(MonotonicNs());
    m_cancels.fetch_add(1);
    wake();
}

bool CControlChannel::send_cancel_at_once(bool from_handler) {
    // Encoded by the codec like every request, so that a capture sees its fields as the layout
    // lists them, into the cancel buffer (the scope) and into a buffer on this stack: a cancel in a
    // signal handler allocates nothing, and sends the request in one piece or not at all, since it
    // could not finish half of it without waiting.
    capture::CCapture::CCancelScope scope(m_capture);
    unsigned char request[kCancelRequestBytes];
    wire::CBufferSink bytes(request, sizeof request);
    if (!wire::Encode(wire::Link{nullptr, &bytes, nullptr, m_observer},
                      wire::HandleRequest{wire::SANE_NET_CANCEL, 0})) {
        scope.discard();
        return false;
    }
    const CProgramLink::Sent sent = m_link->send_at_once(request, bytes.size());
    if (sent == CProgramLink::Sent::whole) {
        m_replies_owed.fetch_add(1);
        return true;
    }
    // Not sent: the capture keeps no line of it.
    scope.discard();
    if (sent == CProgramLink::Sent::would_block) return false;
    give_up(sent == CProgramLink::Sent::failed ? "CANCEL could not be sent" : "CANCEL sent only in part",
            from_handler);
    return false;
}

void CControlChannel::release(Exchange* holder, bool from_handler) {
    for (;;) {
        bool stuck = false;
        while (!stuck && m_unsent.load() > 0 && !m_broken.load() && !m_closing.load()) {
            m_unsent.fetch_sub(1);
            if (holder != nullptr ? holder->send_cancel() : send_cancel_at_once(from_handler)) continue;
            // Not sent: left to the socket's next holder (a broken handle sends nothing more).
            m_unsent.fetch_add(1);
            stuck = true;
        }
        m_owner.store(false);
        // A cancel that came in just before the socket was let go found it held: take it back and
        // send that one, unless it has since taken the socket itself.
        if (stuck || m_unsent.load() == 0 || m_broken.load() || m_closing.load() || m_owner.exchange(true))
            return;
    }
}

void CControlChannel::take_socket() {
    // Only a cancel on another thread, which never waits, or a call on another thread can hold it
    // here; one from a signal handler on this thread has let go before this code runs on.
    for (int i = 0; m_owner.exchange(true); ++i) {
        if (i < 100) {
            ::sched_yield();
        } else {
            const timespec ms{0, 1000000};
            ::nanosleep(&ms, nullptr);
        }
    }
}

CControlChannel::Exchange::Exchange(CControlChannel& channel)
    : m_channel(channel), m_io(*channel.m_link, *this), m_for_close(false) {
    m_channel.take_socket();
    m_epoch = m_channel.m_cancels.load();
    m_ok = !m_channel.broken() && read_owed();
}

CControlChannel::Exchange::Exchange(CControlChannel& channel, ForClose)
    : m_channel(channel), m_io(*channel.m_link, *this), m_epoch(channel.m_close_epoch), m_for_close(true) {
    if (!m_channel.m_kept) m_channel.take_socket();
    m_channel.m_kept = true;
}

CControlChannel::Exchange::~Exchange() {
    if (!m_for_close) m_channel.release(this, false);
}

bool CControlChannel::Exchange::send_cancel() {
    if (!send(wire::HandleRequest{wire::SANE_NET_CANCEL, 0})) return false;
    m_channel.m_replies_owed.fetch_add(1);
    return true;
}

bool CControlChannel::Exchange::read_owed() {
    // Cancels that could not go out at once go first, then every reply owed, oldest first.
    while (m_channel.m_unsent.load() > 0) {
        m_channel.m_unsent.fetch_sub(1);
        if (!send_cancel()) return false;
    }
    // One deadline for all of them: n owed replies must not stretch the bound n times.
    if (m_channel.m_replies_owed.load() > 0) m_reply_deadline_ns = MonotonicNs() + ReplyBoundNs();
    while (m_channel.m_replies_owed.load() > 0) {
        wire::CancelReply reply;
        const wire::DecodeResult r = wire::Decode(link(), reply);
        if (!r) {
            m_reply_deadline_ns = 0;
            (void)fail(r);
            return false;
        }
        m_channel.m_replies_owed.fetch_sub(1);
    }
    m_reply_deadline_ns = 0;
    return true;
}

bool CControlChannel::Exchange::may_go_on(int64_t& deadline, bool& cancelled, bool waiting) {
    CControlChannel& ch = m_channel;
    // close still says goodbye on a broken handle: the program may still be listening.
    if (!m_for_close && ch.m_broken.load()) {
        m_why = Why::failed;
        return false;
    }
    // close takes the handle down: nothing is owed to a call that close woke.
    if (!m_for_close && ch.m_closing.load()) {
        m_why = Why::closing;
        return false;
    }
    cancelled = ch.m_cancels.load() != m_epoch;
    deadline = m_reply_deadline_ns;
    Why why = Why::reply_bound;
    if (cancelled) {
        if (m_cancel_deadline_ns == 0) m_cancel_deadline_ns = ch.m_cancel_ns.load() + WakeBoundNs();
        if (deadline == 0 || m_cancel_deadline_ns < deadline) {
            deadline = m_cancel_deadline_ns;
            why = Why::cancel_bound;
        }
    }
    if (waiting && deadline != 0 && deadline <= MonotonicNs()) {
        m_why = why;
        return false;
    }
    return true;
}

bool CControlChannel::Exchange::await_ready(int /*fd*/, short /*events*/, Reason why) {
    CControlChannel& ch = m_channel;
    for (;;) {
        int64_t deadline = 0;
        bool cancelled = false;
        // The descriptor is non-blocking: try it first, and wait only when it would block. A
        // bound ends a wait, not a transfer: bytes that have come are taken however late.
        if (!may_go_on(deadline, cancelled, why == Reason::would_block)) return false;
        if (why != Reason::would_block) return true;
        int timeout = -1;
        if (deadline != 0) {
            // Never below 0: the deadline may pass after may_go_on read the clock (this thread
            // lost the processor), and a negative timeout would wait for good.
            const int64_t left = deadline - MonotonicNs();
            timeout = left > 0 ? static_cast<int>((left + 999999) / 1000000) : 0;
        }
        // The wake descriptor is watched after this call's cancel too: close may still come. Any
        // news on the socket, whichever way, sends the transfer back to try again.
        epoll_event ready[2];
        const int r = ::epoll_wait(ch.m_epoll.get(), ready, 2, timeout);
        if (r < 0 && errno != EINTR) {
            m_why = Why::failed;
            return false;
        }
        bool socket = false;
        for (int i = 0; i < r; ++i) {
            if (ready[i].data.fd == ch.m_wake.get())
                ch.clear_wake(); // the counts, read again above, say what happened
            else
                socket = true;
        }
        if (socket) return true;
    }
}

SANE_Status CControlChannel::Exchange::fail() {
    switch (m_why) {
    case Why::closing: break; // close closes the socket anyway
    case Why::cancel_bound:
    case Why::reply_bound: {
        const bool cancel = m_why == Why::cancel_bound;
        char bound[32], cause[96];
        BoundText(cancel ? g_wake_ms : g_reply_ms, bound, sizeof bound);
        std::snprintf(cause, sizeof cause,
                      cancel ? "no reply within %s of a cancel" : "no reply to CANCEL within %s", bound);
        m_channel.give_up(cause);
        break;
    }
    case Why::none:
    case Why::failed:
        // A reply cut short: out of step for good, but no news worth a line of its own.
        if (!m_channel.m_broken.exchange(true)) m_channel.m_link->stop_receiving();
        break;
    }
    m_why = Why::none;
    return SANE_STATUS_IO_ERROR;
}

SANE_Status CControlChannel::Exchange::fail(const wire::DecodeResult& r) {
    if (r.code == wire::DecodeResult::Code::over_bound && std::strcmp(r.bound, "kTextSize") == 0)
        WriteLog("reply string length %lld exceeds %u bytes", static_cast<long long>(r.value),
                 wire::kTextSize);
    else if (r.code == wire::DecodeResult::Code::over_bound)
        WriteLog("reply refused: %lld is past %s (%lld)", static_cast<long long>(r.value), r.bound,
                 static_cast<long long>(r.limit));
    return fail();
}
