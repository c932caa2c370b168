/*
 * Opens a backend program's image descriptor through /proc and reads one scan from it as records,
 * each a header followed by the data bytes it announces. open stores the cancel count the scan
 * belongs to, and read builds its wait from that count, so a later cancel ends a blocked transfer.
 * The unread rest of a record carries over between reads, and a new header is decoded only when it
 * reaches zero. An end record, a cancel or a failed transfer closes the channel, and reads then
 * return SANE_STATUS_CANCELLED until the next open.
 */
#include "proxy/image_channel.h"

#include "log/log.h"
#include "codec/codec.h"
#include "base/sane_words.h"
#include "proxy/unreachable.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Waits for the channel, or until the scan it belongs to is cancelled.
class CChannelWait final : public wire::CWaitPolicy {
  public:
    CChannelWait(CControlChannel& cancels, uint32_t epoch) : m_cancels(cancels), m_epoch(epoch) {}
    // The handle's close moves this count as well as a cancel does, so one comparison covers both.
    bool cancelled() const { return m_cancels.cancel_count() != m_epoch; }

    bool await_ready(int fd, short events, Reason why) override {
        for (;;) {
            if (cancelled()) return false;
            // The channel is non-blocking: read it first, and wait only when it would block.
            if (why != Reason::would_block) return true;
            pollfd p[2] = {{fd, events, 0}, {m_cancels.wake_fd(), POLLIN, 0}};
            const int r = ::poll(p, 2, -1);
            if (r < 0 && errno != EINTR) return false;
            // After a signal the loop reads the count again, which catches a cancel made in the
            // handler.
            if (r <= 0) continue;
            if (p[0].revents != 0) return true;
            // Set by a cancel from before this scan: nothing for it.
            if (!cancelled()) m_cancels.clear_wake();
        }
    }

  private:
    CControlChannel& m_cancels;
    const uint32_t m_epoch;
};

} // namespace

SANE_Status CImageChannel::open(const CBackendProcess& process, int port, uint32_t epoch) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", process.pid(), port);
    // Done before the open, so that even a failed one leaves no earlier scan's descriptor or
    // leftover byte count.
    close();
    // Non-blocking, so that every wait on it is a poll that a cancel can wake; the front-end's
    // reads still block until there is data.
    UniqueFD data = AboveStdio(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!data.owns()) {
        const int err = errno;
        WriteLog("open(%s) error %s", path, std::strerror(err));
        if (err == EACCES && IsLogMode()) {
            const std::vector<std::string> causes = UnreachableCauses(process);
            for (const std::string& cause : causes)
                WriteLog("backend process unreachable: %s", cause.c_str());
            if (causes.empty())
                WriteLog(
                    "backend process unreachable: no cause found (it may have made itself non-dumpable)");
        }
        return SANE_STATUS_IO_ERROR;
    }
    m_datafd = std::move(data);
    m_epoch = epoch;
    return SANE_STATUS_GOOD;
}

void CImageChannel::close() {
    m_datafd.reset();
    m_left = 0;
}

SANE_Status CImageChannel::read(unsigned char* buf, int max_len, int* len, CControlChannel& cancels) {
    if (!m_datafd.owns()) return SANE_STATUS_CANCELLED;
    CChannelWait wait(cancels, m_epoch);
    // A wait ended by a cancel reaches the codec as a failed transfer; the count tells it from a
    // real failure.
    const auto ended = [&] {
        close();
        if (wait.cancelled()) return SANE_STATUS_CANCELLED;
        WriteLog("image channel ended before its end marker");
        return SANE_STATUS_IO_ERROR;
    };
    if (wait.cancelled()) {
        close();
        return SANE_STATUS_CANCELLED;
    }
    wire::CFdTransport channel(m_datafd.get(), &wait);
    if (m_left == 0) {
        wire::RecordHeader header;
        if (!wire::Decode(channel, header, cancels.observer())) return ended();
        if (header.end()) {
            close();
            if (wait.cancelled()) return SANE_STATUS_CANCELLED;
            return StatusFromWire(header.status);
        }
        m_left = header.length;
    }
    const int64_t want = max_len > 0 ? max_len : 0;
    // A read never crosses a record: with 1000 bytes in one and max_len 400, reads give 400, 400
    // and 200, then the next decodes a header.
    const int64_t n = m_left < want ? m_left : want;
    if (!wire::DecodeRecordData(channel, buf, static_cast<size_t>(n), cancels.observer())) return ended();
    m_left -= n;
    if (len != nullptr) *len = static_cast<int>(n);
    return SANE_STATUS_GOOD;
}
