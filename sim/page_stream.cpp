#include "sim/page_stream.h"

#include "codec/codec.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <vector>

namespace sim {

namespace {

// Writes all n bytes to the non-blocking fd, waiting for room; false when stopfd fires first
// or the pipe fails.
bool write_all(int fd, int stopfd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN) return false;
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
    if (!m_stop.isValid() || ::fcntl(m_write.get(), F_SETFL, O_NONBLOCK) != 0) {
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
    const CPagePainter painter(settings);
    const SANE_Parameters& params = painter.parameters();
    const auto bpl = static_cast<size_t>(params.bytes_per_line);
    const size_t per_record = bpl == 0 ? 1 : std::max<size_t>(1, kRecordBytes / bpl);
    std::vector<unsigned char> record(4 + per_record * bpl);

    bool ok = true;
    for (int y = 0; ok && y < params.lines;) {
        if (stop_requested(stopfd)) {
            ok = false;
            break;
        }
        const int count =
            static_cast<int>(std::min<size_t>(per_record, static_cast<size_t>(params.lines - y)));
        const size_t length = static_cast<size_t>(count) * bpl;
        (void)wire::PutRecordHeader(record.data(), {static_cast<uint32_t>(length)});
        for (int i = 0; i < count; ++i)
            painter.render_line(y + i, record.data() + 4 + static_cast<size_t>(i) * bpl);
        ok = write_all(out, stopfd, record.data(), 4 + length);
        y += count;
    }
    if (ok) {
        unsigned char tail[5];
        const size_t n = wire::PutRecordHeader(tail, {wire::kEndMarker, SANE_STATUS_EOF});
        static_cast<void>(write_all(out, stopfd, tail, n));
    }
    done = true;
}

} // namespace sim
