// mq4410-replay: a stand-in for the backend program that replays a capture to the library. Put it
// where the library looks for the program and name the capture in MQ4410_REPLAY; the library then
// starts it as it would start the program, with its end of the socket pair on descriptors 0 and
// 1. The outcome goes to standard error, one "mq4410-replay: ..." line each (see replay.h), and
// the exit status is 0 only when the replay went through.
#include "tools/replay/replay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int kSocketIn = 0;
constexpr int kSocketOut = 1;

void WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        p += r;
        n -= static_cast<size_t>(r);
    }
}

class CSocketSide final : public replay::CProgramSide {
  public:
    std::string receive(size_t n) override {
        std::string out;
        char buf[65536];
        while (out.size() < n && !m_closed) {
            const ssize_t r = ::read(kSocketIn, buf, std::min(n - out.size(), sizeof buf));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    void send(const std::string& bytes) override {
        size_t done = 0;
        while (done < bytes.size() && !m_closed) {
            const ssize_t r = ::send(kSocketOut, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                event(std::string("write failed: ") + std::strerror(errno));
                return;
            }
            done += static_cast<size_t>(r);
        }
    }
    // The read end stays open in this process for the library to reach through /proc; a thread
    // fills the write end, and closes it after the bytes unless the channel is held open.
    int open_channel(std::string data, bool hold, bool failed) override {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
            event(std::string("pipe failed: ") + std::strerror(errno));
            return -1;
        }
        const int port = p[0];
        if (failed) ::close(p[0]);
        std::thread([wr = p[1], data = std::move(data), hold] {
            WriteAll(wr, data.data(), data.size());
            if (!hold) ::close(wr);
        }).detach();
        return port;
    }
    void event(const std::string& text) override {
        std::fprintf(stderr, "mq4410-replay: %s\n", text.c_str());
        if (text == "replay done") m_done = true;
    }
    void hang_up() override {
        ::close(kSocketIn);
        ::close(kSocketOut);
        m_closed = true;
    }
    bool done() const { return m_done; }

  private:
    bool m_closed = false;
    bool m_done = false;
};

} // namespace

int main() {
    // A library that has gone away shows as a failed write, not as the end of this process.
    ::signal(SIGPIPE, SIG_IGN);
    const char* path = std::getenv("MQ4410_REPLAY");
    if (path == nullptr || *path == '\0') {
        std::fprintf(stderr, "mq4410-replay: MQ4410_REPLAY names no capture file\n");
        return 2;
    }
    CSocketSide side;
    replay::Replay(path, side);
    return side.done() ? 0 : 1;
}
