#include "sim/page_stream.h"

#include "codec/codec.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <vector>

namespace sim {

namespace {

// What the pipe holds: a few records, and far less than a page, so a cancelled page leaves
// little behind.
constexpr int kPipeBytes = 256 * 1024;

// Writes all of iov[0..n) to the non-blocking fd, waiting for room, and uses the entries up on
// the way; false when stopfd fires first or the pipe fails.
bool write_all(int fd, int stopfd, iovec* iov, size_t n) {
    while (n > 0) {
        const ssize_t r = ::writev(fd, iov, static_cast<int>(std::min<size_t>(n, IOV_MAX)));
        if (r >= 0) {
            auto written = static_cast<size_t>(r);
            for (; n > 0 && written >= iov->iov_len; ++iov, --n)
                written -= iov->iov_len;
            if (n > 0) {
                iov->iov_base = static_cast<unsigned char*>(iov->iov_base) + written;
                iov->iov_len -= written;
            }
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return false;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stopfd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents != 0) return false;
    }
    return true;
}

bool stop_requested(int stopfd) {
    pollfd fds{stopfd, POLLIN, 0};
    return ::poll(&fds, 1, 0) > 0;
}

} // namespace

int CPageStream::start(const PageSettings& settings) {
    stop();
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -1;
    m_read.reset(p[0]);
    m_write.reset(p[1]);
    m_stop.reset(::eventfd(0, EFD_CLOEXEC));
    // A larger pipe lets the writer run ahead of the reader by a few records (best effort).
    ::fcntl(m_write.get(), F_SETPIPE_SZ, kPipeBytes);
    if (!m_stop.owns() || ::fcntl(m_write.get(), F_SETFL, O_NONBLOCK) != 0) {
        stop();
        return -1;
    }
    m_done = false;
    try {
        m_thread = std::thread(run, settings, m_write.get(), m_stop.get(), std::ref(m_done));
    } catch (const std::system_error&) {
        m_done = true;
        stop();
        return -1;
    }
    return m_read.get();
}

void CPageStream::stop() {
    if (m_thread.joinable()) {
        // Wakes the writer wherever it waits; an eventfd takes this 8-byte write whole.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_stop.get(), &one, sizeof one);
        m_thread.join();
    }
    m_done = true;
    m_stop.reset();
    m_write.reset();
    m_read.reset();
}

void CPageStream::run(const PageSettings& settings, int out, int stopfd, std::atomic<bool>& done) {
    CPageLines page(settings);
    const SANE_Parameters& params = page.parameters();
    const auto bpl = static_cast<size_t>(params.bytes_per_line);
    const size_t per_record = bpl == 0 ? 1 : std::max<size_t>(1, kRecordBytes / bpl);
    // A record goes out as its length and its lines straight from the page, copied only into
    // the pipe.
    unsigned char head[5]; // room for any record header
    std::vector<iovec> record(1 + per_record);

    bool ok = true;
    for (int y = 0; ok && y < params.lines;) {
        if (stop_requested(stopfd)) {
            ok = false;
            break;
        }
        const int count =
            static_cast<int>(std::min<size_t>(per_record, static_cast<size_t>(params.lines - y)));
        record[0] = {head,
                     wire::PutRecordHeader(head, {static_cast<uint32_t>(static_cast<size_t>(count) * bpl)})};
        for (int i = 0; i < count; ++i)
            record[static_cast<size_t>(i) + 1] = {const_cast<unsigned char*>(page.line(y + i)), bpl};
        ok = write_all(out, stopfd, record.data(), static_cast<size_t>(count) + 1);
        y += count;
    }
    if (ok) {
        // Done before the end marker goes out: a front-end that has read it may set options at
        // once, and must not find the page still streaming.
        done = true;
        unsigned char tail[5];
        iovec end{tail, wire::PutRecordHeader(tail, {wire::kEndMarker, SANE_STATUS_EOF})};
        static_cast<void>(write_all(out, stopfd, &end, 1));
    }
    done = true;
}

} // namespace sim
