// mq4410-stream-peer: a backend program for the read-path benchmark. It answers the handshake,
// START, CANCEL, CLOSE and EXIT, and streams one record of 32 KiB, built once, over and over
// (MQ4410_BENCH_RECORDS times, default 32768) through a large pipe, so that the library always
// finds data waiting and what is measured is the library's own cost per record.
#include "codec/codec.h"
#include "base/unique_fd.h"

#include <sane/sane.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr size_t kRecord = 32 * 1024;

// Writes all n bytes to the non-blocking fd; false once stop is set or the pipe fails.
bool WriteAll(int fd, const unsigned char* p, size_t n, const std::atomic<bool>& stop) {
    while (n > 0) {
        if (stop) return false;
        const ssize_t r = ::write(fd, p, n);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
        } else if (r < 0 && errno == EAGAIN) {
            pollfd w{fd, POLLOUT, 0};
            (void)::poll(&w, 1, 20);
        } else if (!(r < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

void Stream(int fd, long records, const std::atomic<bool>& stop) {
    std::vector<unsigned char> rec(4 + kRecord, 0x5A);
    (void)wire::PutRecordHeader(rec.data(), {kRecord});
    for (long i = 0; i < records; ++i)
        if (!WriteAll(fd, rec.data(), rec.size(), stop)) return;
    unsigned char tail[5];
    const size_t n = wire::PutRecordHeader(tail, {wire::kEndMarker, SANE_STATUS_EOF});
    (void)WriteAll(fd, tail, n, stop);
}

struct Page {
    UniqueFD read, write;
    std::atomic<bool> stop{false};
    std::thread thread;
    void end() {
        stop = true;
        if (thread.joinable()) thread.join();
        write.reset();
        read.reset();
        stop = false;
    }
};

} // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    const char* n = std::getenv("MQ4410_BENCH_RECORDS");
    const long records = n != nullptr ? std::atol(n) : 32768;
    wire::CFdTransport in(0), out(1);
    wire::CGatherSink gather(out);
    char text[wire::kTextSize];
    const wire::Link link{&in, &gather, text, nullptr};
    Page page;
    for (;;) {
        int32_t proc = 0;
        if (!wire::DecodeProcedure(link, proc)) break;
        bool ok = true;
        switch (proc) {
        case wire::SANE_NET_INIT: {
            wire::InitRequest request;
            ok = wire::Decode(link, request) &&
                 wire::Encode(link, wire::InitReply{SANE_STATUS_GOOD, SANE_VERSION_CODE(1, 0, 3)});
            break;
        }
        case wire::SANE_NET_OPEN: {
            wire::OpenRequest request;
            ok = wire::Decode(link, request) && wire::Encode(link, wire::OpenReply{SANE_STATUS_GOOD, 0, ""});
            break;
        }
        case wire::SANE_NET_START: {
            wire::HandleRequest request{proc, 0};
            ok = static_cast<bool>(wire::Decode(link, request));
            page.end();
            int p[2];
            if (!ok || ::pipe2(p, O_CLOEXEC) != 0) return 1;
            page.read.reset(p[0]);
            page.write.reset(p[1]);
            // Room for many records, so the reader never has to wait for the writer.
            (void)::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
            (void)::fcntl(p[1], F_SETFL, O_NONBLOCK);
            page.thread = std::thread(Stream, p[1], records, std::cref(page.stop));
            ok = wire::Encode(link, wire::StartReply{SANE_STATUS_GOOD, p[0], 0x1234, ""});
            break;
        }
        case wire::SANE_NET_CANCEL: {
            wire::HandleRequest request{proc, 0};
            ok = static_cast<bool>(wire::Decode(link, request));
            page.end();
            ok = ok && wire::Encode(link, wire::CancelReply{SANE_STATUS_GOOD});
            break;
        }
        case wire::SANE_NET_CLOSE: {
            wire::HandleRequest request{proc, 0};
            ok = static_cast<bool>(wire::Decode(link, request));
            break;
        }
        default: ok = false; break;
        }
        if (!ok) break;
    }
    page.end();
    return 0;
}
