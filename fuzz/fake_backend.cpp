// The backend program of the entry-point target. It answers whatever the requests are with the
// replies of the conversation file that $MQ4410_FUZZ_CONVERSATION names (the fuzz input: a length
// word, the replies, the image records), and offers the records on a pipe at descriptor 9. It
// reads the requests until the library closes the socket. It links nothing of the library, so
// that starting it stays cheap.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kImageFd = 9;

std::vector<unsigned char> ReadAll(const char* path) {
    std::vector<unsigned char> out;
    const int fd = path != nullptr ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return out;
    unsigned char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.insert(out.end(), buf, buf + n);
    ::close(fd);
    return out;
}

} // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    ::close_range(3, ~0U, 0);
    // A START reply may name any descriptor as the channel: the standard error it inherited would
    // be the fuzzer's own output, which never ends while the fuzzer runs.
    if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    const std::vector<unsigned char> input = ReadAll(std::getenv("MQ4410_FUZZ_CONVERSATION"));
    size_t replies = input.size(), at = 0;
    if (input.size() >= 4) {
        const uint32_t declared = static_cast<uint32_t>(input[0]) << 24 |
                                  static_cast<uint32_t>(input[1]) << 16 |
                                  static_cast<uint32_t>(input[2]) << 8 | input[3];
        at = 4;
        replies = declared < input.size() - 4 ? declared : input.size() - 4;
    }
    const unsigned char* reply = input.data() + at;
    const unsigned char* image = reply + replies;
    size_t image_left = input.size() - at - replies;

    int p[2];
    if (::pipe(p) != 0 || ::dup2(p[0], kImageFd) < 0) return 1;
    ::close(p[0]);
    int image_fd = p[1];
    ::fcntl(image_fd, F_SETFL, O_NONBLOCK);
    bool replying = true;
    for (;;) {
        if (replying && replies == 0) {
            ::shutdown(STDOUT_FILENO, SHUT_WR);
            replying = false;
        }
        if (image_fd >= 0 && image_left == 0) {
            ::close(image_fd);
            image_fd = -1;
        }
        pollfd fds[3] = {
            {STDIN_FILENO, POLLIN, 0}, {replying ? STDOUT_FILENO : -1, POLLOUT, 0}, {image_fd, POLLOUT, 0}};
        if (::poll(fds, 3, -1) < 0) continue;
        if (fds[0].revents != 0) {
            char sink[4096];
            if (::read(STDIN_FILENO, sink, sizeof sink) <= 0) return 0;
        }
        if (fds[1].revents & (POLLERR | POLLHUP))
            replying = false;
        else if (fds[1].revents & POLLOUT) {
            const ssize_t n = ::send(STDOUT_FILENO, reply, replies, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) reply += n, replies -= static_cast<size_t>(n);
        }
        if (fds[2].revents & (POLLERR | POLLHUP))
            image_left = 0;
        else if (fds[2].revents & POLLOUT) {
            const ssize_t n = ::write(image_fd, image, image_left);
            if (n > 0) image += n, image_left -= static_cast<size_t>(n);
        }
    }
}
