// mq4410-peer: a scripted stand-in for the backend program. The library starts it with its end of
// the socket pair on descriptors 0 and 1; it runs the steps of ./peer.<n>.script (or ./peer.script)
// from the working directory it inherited, and records what it saw for the test to read back:
//
//   peer.<n>.in    every byte received on the socket, in order
//   peer.<n>.info  one line per fact: pid, argv, descriptors 0 to 2, inherited descriptors, then
//                  one line per event (eof, failed writes, channels, exit) and "end" once complete
//
// A peer ends itself after 60 seconds (the "watchdog" event) unless a lifetime step says otherwise.
//
// <n> counts the peers of one working directory from 1 in the order they started. The script
// format is written by tests/peer/script.cpp; see script.h for the meaning of each step.
//
// An expect step reads one request and compares it with the bytes the script gives; the first
// difference ends the script with an "expect differs at step <n>, byte <k> ..." event that shows
// both sides in hex.
//
// A replay step plays the program's side of a capture, as the maintainer's replay tool does
// (tools/replay/replay.h), with its outcome among the events.
#include "tests/support/messages.h"
#include "tools/replay/replay.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSocketIn = 0;
constexpr int kSocketOut = 1;

// The info record's descriptor, for the watchdog's last line.
int g_infofd = -1;

// The two record files. Every line goes out with its own write, so that whatever happens to the
// peer, the test finds everything up to that moment.
class CRecord {
  public:
    bool create() {
        for (int n = 1; n < 100000; ++n) {
            std::string info = "peer." + std::to_string(n) + ".info";
            int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 && errno == EEXIST) continue;
            if (fd < 0) return false;
            m_info = fd;
            g_infofd = fd;
            m_instance = n;
            std::string in = "peer." + std::to_string(n) + ".in";
            m_in = ::open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            return m_in >= 0;
        }
        return false;
    }
    int instance() const { return m_instance; }

    void line(const std::string& text) {
        std::lock_guard lock(m_mutex);
        std::string l = text + "\n";
        writeAll(m_info, l.data(), l.size());
    }
    void input(const char* data, size_t n) {
        std::lock_guard lock(m_mutex);
        writeAll(m_in, data, n);
    }

  private:
    static void writeAll(int fd, const char* p, size_t n) {
        while (n > 0) {
            ssize_t r = ::write(fd, p, n);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            p += r;
            n -= static_cast<size_t>(r);
        }
    }

    std::mutex m_mutex;
    int m_info = -1;
    int m_in = -1;
    int m_instance = 0;
};

CRecord g_record;

// A peer never outlives a broken test for long: one whose library never hangs up would otherwise
// keep the test runner's pipes open and linger after the case.
constexpr unsigned kLifetimeSeconds = 60;

void Watchdog(int) {
    static const char text[] = "watchdog\nend\n";
    if (g_infofd >= 0) (void)!::write(g_infofd, text, sizeof text - 1);
    ::_exit(99);
}

// The signals that a "signal ... die" step named: recorded, then taken at their default action.
sigset_t g_dying;

// Records "signal <n>"; a signal the script lets end the peer then ends it as it would have.
void RecordSignal(int sig) {
    const int saved = errno;
    char text[16] = "signal ";
    size_t n = 7;
    if (sig >= 10) text[n++] = static_cast<char>('0' + sig / 10);
    text[n++] = static_cast<char>('0' + sig % 10);
    text[n++] = '\n';
    if (g_infofd >= 0) (void)!::write(g_infofd, text, n);
    if (sigismember(&g_dying, sig) == 1) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    errno = saved;
}

const char* TypeName(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFSOCK: return "socket";
    case S_IFIFO: return "pipe";
    case S_IFREG: return "file";
    case S_IFCHR: return "chr";
    case S_IFDIR: return "dir";
    default: return "other";
    }
}

// What a socket is, as "<domain>-<protocol>" ("unix-stream", "inet-tcp", "inet6-udp"); "-" for
// anything else.
std::string SocketKind(int fd, mode_t mode) {
    if ((mode & S_IFMT) != S_IFSOCK) return "-";
    int domain = -1, type = -1, protocol = -1;
    socklen_t len = sizeof domain;
    (void)::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
    len = sizeof type;
    (void)::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    len = sizeof protocol;
    (void)::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len);
    const std::string family = domain == AF_UNIX    ? "unix"
                               : domain == AF_INET  ? "inet"
                               : domain == AF_INET6 ? "inet6"
                                                    : "family" + std::to_string(domain);
    if (domain == AF_UNIX) return family + (type == SOCK_STREAM ? "-stream" : "-other");
    return family + (protocol == IPPROTO_TCP   ? "-tcp"
                     : protocol == IPPROTO_UDP ? "-udp"
                                               : "-proto" + std::to_string(protocol));
}

// "<dev>:<ino> <type> <socket kind> <link>" of one open descriptor, or "closed".
std::string Describe(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "closed";
    char link[512] = {};
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n < 0) n = 0;
    link[n] = '\0';
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " + TypeName(st.st_mode) + " " +
           SocketKind(fd, st.st_mode) + " " + link;
}

// Taken before the peer opens anything of its own.
std::vector<std::string> SnapshotDescriptors() {
    std::vector<std::string> lines;
    for (int fd = 0; fd <= 2; ++fd)
        lines.push_back("fd " + std::to_string(fd) + " " + Describe(fd));
    std::vector<int> others;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int fd = std::atoi(e->d_name);
            if (fd > 2 && fd != own) others.push_back(fd);
        }
        ::closedir(d);
    }
    for (int fd : others)
        lines.push_back("inherited " + std::to_string(fd) + " " + Describe(fd));
    return lines;
}

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

// Digit by digit: an expected request may be megabytes long.
std::string Unhex(const std::string& hex) {
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(Nibble(hex[i]) << 4 | Nibble(hex[i + 1])));
    return out;
}

// One image channel: a pipe whose write end a thread fills, so that a full pipe never holds up
// the peer's replies on the socket. The read end stays open in the peer (the library opens it
// through /proc) until the script drops it or ends.
struct CChannel {
    int number = 0;
    int port = -1; // the read end's number, kept after a drop
    int rd = -1;
    int wr = -1;
    std::string data;
    size_t limit = 0;
    bool hold = false;
    std::atomic<bool> done{false};
};

void FillChannel(CChannel* ch) {
    size_t sent = 0;
    int err = 0;
    while (sent < ch->limit) {
        size_t chunk = std::min<size_t>(ch->limit - sent, 65536);
        ssize_t r = ::write(ch->wr, ch->data.data() + sent, chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            err = errno;
            break;
        }
        sent += static_cast<size_t>(r);
    }
    std::string what = "channel " + std::to_string(ch->number) + " wrote " + std::to_string(sent);
    if (err != 0) what += std::string(" error ") + std::strerror(err);
    if (!ch->hold) {
        ::close(ch->wr);
        ch->wr = -1;
        what += " closed";
    } else {
        what += " held";
    }
    g_record.line(what);
    ch->done = true;
}

class CPeer final : private replay::CProgramSide {
  public:
    // Runs the script; returns the exit status.
    int run(std::istream& script) {
        std::string text;
        int step = 0;
        while (std::getline(script, text)) {
            if (text.empty()) continue;
            std::istringstream in(text);
            std::string op;
            in >> op;
            m_step = step++;
            if (op == "read") {
                size_t n = 0;
                in >> n;
                readExactly(n);
            } else if (op == "expect") {
                std::string hex;
                in >> hex;
                if (!expect(Unhex(hex))) return 0;
            } else if (op == "read_string") {
                readString();
            } else if (op == "read_eof") {
                readToEnd();
            } else if (op == "write") {
                std::string hex;
                in >> hex;
                send(Unhex(hex));
            } else if (op == "close") {
                closeSocket();
                event("closed");
            } else if (op == "exit") {
                int status = 0;
                in >> status;
                event("exit " + std::to_string(status));
                return status;
            } else if (op == "sleep") {
                int ms = 0;
                in >> ms;
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            } else if (op == "wait_file") {
                std::string name;
                in >> name;
                for (int i = 0; i < 3000 && ::access(name.c_str(), F_OK) != 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else if (op == "signal") {
                int sig = 0;
                std::string action;
                in >> sig >> action;
                onSignal(sig, action);
            } else if (op == "lifetime") {
                unsigned seconds = kLifetimeSeconds;
                in >> seconds;
                ::alarm(seconds);
            } else if (op == "channel") {
                std::string hex;
                long long limit = -1;
                int hold = 0;
                in >> hex >> limit >> hold;
                if (hex == "-") hex.clear();
                openChannel(Unhex(hex), limit, hold != 0);
            } else if (op == "port") {
                send(msg::Word(m_channels.empty() ? 0 : m_channels.back()->port));
            } else if (op == "replay") {
                std::string path;
                std::getline(in >> std::ws, path);
                replay::Replay(path, *this);
                return 0;
            } else if (op == "drop_channel") {
                if (!m_channels.empty() && m_channels.back()->rd >= 0) {
                    ::close(m_channels.back()->rd);
                    m_channels.back()->rd = -1;
                }
                event("dropped channel");
            } else {
                event("bad step " + text.substr(0, 80));
                return 101;
            }
        }
        // Unless the script ended the conversation itself, take in whatever else the library
        // sends until it closes its end, so that the record holds every byte of the session.
        if (!m_closed && !m_eof) readToEnd();
        return 0;
    }

    // Lets the channel threads finish (their readers gone, a write fails), then ends them.
    void finish() {
        for (auto& ch : m_channels)
            if (ch->rd >= 0) ::close(ch->rd);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (auto& ch : m_channels)
            while (!ch->done && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

  private:
    void event(const std::string& what) override { g_record.line(what + " step " + std::to_string(m_step)); }

    // Reads up to n bytes, recording them; false at end of file.
    bool readExactly(size_t n) {
        char buf[65536];
        while (n > 0 && !m_eof) {
            ssize_t r = ::read(kSocketIn, buf, std::min(n, sizeof buf));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                m_eof = true;
                event(r == 0 ? "eof" : std::string("eof error ") + std::strerror(errno));
                break;
            }
            g_record.input(buf, static_cast<size_t>(r));
            n -= static_cast<size_t>(r);
        }
        return n == 0;
    }

    void readString() {
        unsigned char b[4];
        size_t got = 0;
        while (got < 4 && !m_eof) {
            ssize_t r = ::read(kSocketIn, b + got, 4 - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                m_eof = true;
                event("eof");
                return;
            }
            g_record.input(reinterpret_cast<char*>(b + got), static_cast<size_t>(r));
            got += static_cast<size_t>(r);
        }
        if (got == 4) readExactly(msg::WordAt(b));
    }

    // The largest part of a request that a difference shows: a whole request of the usual kind,
    // and around the first differing byte of a longer one.
    static constexpr size_t kShownBytes = 96;

    // Reads as many bytes as the request the script expects and compares them. The first
    // difference ends the script as a replay's does: recorded with both sides in hex (the test
    // side reports it as a failure), then the socket closed, so the library meets a program gone.
    bool expect(const std::string& want) {
        const std::string got = receive(want.size());
        if (got == want) return true;
        if (m_eof) event("eof");
        size_t at = 0;
        while (at < got.size() && got[at] == want[at])
            ++at;
        size_t from = 0;
        if (want.size() > kShownBytes && at > kShownBytes / 4) from = (at - kShownBytes / 4) & ~size_t{3};
        auto shown = [&](const std::string& b) {
            std::string out = from > 0 ? "... " : "";
            out += replay::Hex(b.substr(std::min(from, b.size()), kShownBytes));
            if (b.size() > from + kShownBytes) out += " ...";
            return out;
        };
        std::string text = "expect differs at step " + std::to_string(m_step) + ", byte " +
                           std::to_string(at) + " of " + std::to_string(want.size()) + ": expected " +
                           shown(want) + ", received " + (got.empty() ? std::string("nothing") : shown(got));
        if (got.size() < want.size()) text += " then end of file";
        g_record.line(text);
        closeSocket();
        return false;
    }

    void readToEnd() {
        if (m_closed) return;
        while (!m_eof)
            readExactly(65536);
    }

    void send(const std::string& bytes) override {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t r = ::send(kSocketOut, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                event("write failed after " + std::to_string(done) + " " + std::strerror(errno));
                return;
            }
            done += static_cast<size_t>(r);
        }
    }

    void closeSocket() {
        ::close(kSocketIn);
        ::close(kSocketOut);
        m_closed = true;
    }

    void openChannel(std::string data, long long limit, bool hold) {
        auto ch = std::make_unique<CChannel>();
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
            event(std::string("pipe failed ") + std::strerror(errno));
            return;
        }
        ch->number = static_cast<int>(m_channels.size()) + 1;
        ch->rd = p[0];
        ch->port = p[0];
        ch->wr = p[1];
        ch->limit = limit < 0 ? data.size() : std::min(data.size(), static_cast<size_t>(limit));
        ch->data = std::move(data);
        ch->hold = hold;
        event("channel " + std::to_string(ch->number) + " fd " + std::to_string(ch->rd));
        std::thread(FillChannel, ch.get()).detach();
        m_channels.push_back(std::move(ch));
    }

    // The program's side of a replay.
    int open_channel(std::string data, bool hold, bool failed) override {
        openChannel(std::move(data), -1, hold);
        if (m_channels.empty()) return 0;
        CChannel& ch = *m_channels.back();
        if (failed && ch.rd >= 0) {
            ::close(ch.rd);
            ch.rd = -1;
        }
        return ch.port;
    }
    void hang_up() override { closeSocket(); }

    // Up to n bytes of the library's requests, recorded as every other input is.
    std::string receive(size_t n) override {
        std::string out;
        char buf[65536];
        while (out.size() < n && !m_eof && !m_closed) {
            ssize_t r = ::read(kSocketIn, buf, std::min(n - out.size(), sizeof buf));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                m_eof = true;
                break;
            }
            g_record.input(buf, static_cast<size_t>(r));
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }

    // ignore: SIG_IGN; record: recorded and otherwise ignored; die: recorded, then the default.
    void onSignal(int sig, const std::string& action) {
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sa.sa_handler = action == "ignore" ? SIG_IGN : RecordSignal;
        if (action == "die") sigaddset(&g_dying, sig);
        ::sigaction(sig, &sa, nullptr);
        event("on signal " + std::to_string(sig) + " " + action);
    }

    int m_step = 0;
    bool m_eof = false;
    bool m_closed = false;
    std::vector<std::unique_ptr<CChannel>> m_channels;
};

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> descriptors = SnapshotDescriptors();
    // A library that has gone away must show as a failed write in the record, not kill the peer.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGALRM, Watchdog);
    sigemptyset(&g_dying);
    ::alarm(kLifetimeSeconds);
    if (!g_record.create()) return 100;

    g_record.line("pid " + std::to_string(::getpid()));
    g_record.line("pgid " + std::to_string(::getpgrp()));
    uid_t ru = 0, eu = 0, su = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    ::getresuid(&ru, &eu, &su);
    ::getresgid(&rg, &eg, &sg);
    g_record.line("ids uid " + std::to_string(ru) + " " + std::to_string(eu) + " " + std::to_string(su) +
                  " gid " + std::to_string(rg) + " " + std::to_string(eg) + " " + std::to_string(sg));
    for (int i = 0; i < argc; ++i)
        g_record.line("arg " + std::to_string(i) + " " + argv[i]);
    for (const auto& l : descriptors)
        g_record.line(l);

    std::string own = "peer." + std::to_string(g_record.instance()) + ".script";
    std::ifstream script(own);
    if (!script) script.open("peer.script");
    if (!script) {
        g_record.line("no script");
        g_record.line("end");
        return 100;
    }
    CPeer peer;
    int status = peer.run(script);
    peer.finish();
    g_record.line("end");
    // Channel threads may still sit in a write; leave without running destructors under them.
    std::fflush(nullptr);
    ::_exit(status);
}
