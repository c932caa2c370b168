// Feeds arbitrary bytes to an open device as its backend program's replies, and arbitrary image
// records through a real pipe as its image channel, and runs a whole front-end session over them:
// nothing may crash, hang or end the process, whatever the program sends.
#include "fuzz/fuzz_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Conversation c = fuzz::Split(data, size);
    fuzz::CChannelHolder& holder = fuzz::CChannelHolder::instance();
    fuzz::Expect(holder.hold(fuzz::FilledPipe(c.image, c.image_size)), "image channel handed to its holder");

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    // The program: all its replies, then end of file, while it drains the requests until the
    // device closes its end.
    std::thread peer([fd = sv[1], &c] {
        size_t off = 0;
        while (off < c.replies_size) {
            const ssize_t n = ::send(fd, c.replies + off, c.replies_size - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char sink[4096];
        for (ssize_t n = 1; n > 0 || (n < 0 && errno == EINTR);)
            n = ::read(fd, sink, sizeof sink);
        ::close(fd);
    });
    {
        COpenDevice dev(nullptr, "libusb:002:010", UniqueFD(sv[0]), CBackendProcess{});
        dev.m_pid = holder.pid();
        fuzz::Exercise(dev);
    }
    peer.join();
    return 0;
}
