/*
 * Gives the fuzz targets a scratch folder, a log, input splitting, an image channel and a complete
 * device session. The log directory and the backend root both derive from ScratchDir(), so the
 * library's files stay in one folder that is removed at exit. For the image channel, a pipe from
 * FilledPipe() goes through CChannelHolder::hold() over a socket to a forked process running
 * ServeHolder(), which answers each handover with one byte. Fatal() reports setup that failed,
 * Fail() an expectation that did not hold.
 */
#include "fuzz/fuzz_support.h"

#include "log/log.h"
#include "settings/settings.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The fuzz builds' settings: backend programs and the log live in the scratch folder.
bool TestCancelBounds(long long&, long long&) { return false; }
const char* LogDirectory() { return fuzz::ScratchDir().c_str(); }
const char* BackendRoot() {
    static const std::string root = fuzz::ScratchDir() + "/opt";
    return root.c_str();
}

namespace fuzz {

namespace {

// Prints the text of errno, so call it straight after the failing call, before anything else can
// change errno.
[[noreturn]] void Fatal(const char* what) {
    std::fprintf(stderr, "fuzz harness: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// FTW_DEPTH visits a folder after its contents, so remove() finds it empty. FTW_PHYS keeps the
// walk from following symbolic links: the link goes, its target stays.
void RemoveScratch() { ::nftw(ScratchDir().c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

// libFuzzer's timer interrupts blocking calls now and then.
template <typename F> ssize_t Retry(F call) {
    ssize_t r;
    do
        r = call();
    while (r < 0 && errno == EINTR);
    return r;
}

std::string LogPath() { return ScratchDir() + "/libsane-mq4410.log"; }

// The holder's side: tells its pid, then keeps each received descriptor at kImageFd,
// acknowledges it, and ends when the fuzzer's end of the socket closes.
[[noreturn]] void ServeHolder(int inherited) {
    // The socket moves above kImageFd, and nothing else of the fuzzer stays open in here.
    const int sock = ::fcntl(inherited, F_DUPFD_CLOEXEC, kImageFd + 1);
    // _exit() skips the exit handlers inherited through fork; with exit(), RemoveScratch could
    // delete the folder the fuzzer is still using. With sock at 10, the two calls below close 3 to
    // 9 and 11 upward, the inherited copy included.
    if (sock < 0) ::_exit(1);
    ::close_range(3, static_cast<unsigned>(sock) - 1, 0);
    ::close_range(static_cast<unsigned>(sock) + 1, ~0U, 0);
    const int self = ::getpid();
    if (::send(sock, &self, sizeof self, MSG_NOSIGNAL) != sizeof self) ::_exit(1);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd)
        if (null >= 0 && null != fd) ::dup2(null, fd);
    // If one of 0 to 2 was closed, open() may have returned that number, and then it must stay
    // open.
    if (null > 2) ::close(null);
    for (;;) {
        char byte = 0;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        // recvmsg() overwrites this length, which is why the header is rebuilt for every message.
        msg.msg_controllen = sizeof control;
        if (Retry([&] { return ::recvmsg(sock, &msg, 0); }) <= 0) ::_exit(0);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (c != nullptr && c->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            // A descriptor arriving as 3 is copied to 9, which also closes the pipe held there
            // before, and then 3 is closed.
            if (fd != kImageFd) {
                ::dup2(fd, kImageFd);
                ::close(fd);
            }
        }
        // Acknowledged only once the descriptor is in place, so hold() cannot return while
        // kImageFd still names the previous pipe.
        if (::send(sock, &byte, 1, MSG_NOSIGNAL) != 1) ::_exit(0);
    }
}

} // namespace

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

const std::string& ScratchDir() {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ =
            std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/mq4410-fuzz-XXXXXX";
        // mkdtemp() replaces the X's in place, so it needs a writable, terminated copy.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr) Fatal("mkdtemp");
        return std::string(buf.data());
    }();
    // Registered after dir is constructed: exit runs in reverse order, so RemoveScratch still
    // finds the string alive.
    static const bool registered = std::atexit(RemoveScratch) == 0;
    (void)registered;
    return dir;
}

void FreshLog() {
    static const bool enabled = [] {
        const int fd = ::open(LogPath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) Fatal("log file");
        ::close(fd);
        WriteLog_init("mq4410");
        return IsLogMode();
    }();
    Expect(enabled, "the log is on");
    (void)::truncate(LogPath().c_str(), 0);
}

Conversation Split(const uint8_t* data, size_t size) {
    Conversation c;
    if (size < 4) {
        c.replies = data;
        c.replies_size = size;
        return c;
    }
    // Unsigned, so a negative word counts as a huge length: -1 becomes 4294967295 and is cut to
    // what the input holds.
    const auto declared = static_cast<uint32_t>(wire::getWord(data));
    c.replies = data + 4;
    // For 20 bytes, a word of 10 gives 10 bytes of replies and 6 of image; a word of 100 gives 16
    // and none. Both pointers refer into data, which must outlive the result.
    c.replies_size = declared < size - 4 ? declared : size - 4;
    c.image = c.replies + c.replies_size;
    c.image_size = size - 4 - c.replies_size;
    return c;
}

UniqueFD FilledPipe(const uint8_t* data, size_t size) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return UniqueFD();
    UniqueFD read_end(p[0]);
    UniqueFD write_end(p[1]);
    // Nobody reads yet, so a blocking write to a full pipe would hang; this way it fails and ends
    // the loop. The read end stays blocking.
    if (::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) != 0) return UniqueFD();
    size_t done = 0;
    while (done < size && done < kPipeBytes) {
        const ssize_t n = ::write(write_end.get(), data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return read_end;
}

CChannelHolder& CChannelHolder::instance() {
    static CChannelHolder holder;
    return holder;
}

CChannelHolder::CChannelHolder() {
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, so the pid and each acknowledgement arrive whole.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) Fatal("socketpair");
    // Started through a middle process that ends at once, so that the holder is no child of ours.
    const pid_t middle = ::fork();
    if (middle < 0) Fatal("fork");
    if (middle == 0) {
        ::close(sv[0]);
        const pid_t holder = ::fork();
        if (holder == 0) ServeHolder(sv[1]);
        ::_exit(holder > 0 ? 0 : 1);
    }
    ::close(sv[1]);
    // With our copy of sv[1] closed, a holder that dies makes recv() return 0 instead of waiting
    // forever.
    m_socket = UniqueFD(sv[0]);
    int status = 0;
    if (Retry([&] { return static_cast<ssize_t>(::waitpid(middle, &status, 0)); }) != middle ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fatal("holder start");
    int pid = -1;
    if (Retry([&] { return ::recv(m_socket.get(), &pid, sizeof pid, 0); }) != sizeof pid) Fatal("holder pid");
    m_pid = pid;
}

// The message carries a duplicate, so the caller still owns fd and may close it once this returns.
bool CChannelHolder::hold(const UniqueFD& fd) {
    char byte = 'f';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int raw = fd.get();
    std::memcpy(CMSG_DATA(c), &raw, sizeof raw);
    if (Retry([&] { return ::sendmsg(m_socket.get(), &msg, MSG_NOSIGNAL); }) == 1 &&
        Retry([&] { return ::recv(m_socket.get(), &byte, 1, 0); }) == 1)
        return true;
    // Saved first, because fprintf() and kill() can change errno. Signal 0 only tests whether the
    // process exists.
    const int err = errno;
    std::fprintf(stderr, "channel holder: %s (fd %d, socket %d); holder %d %s\n", std::strerror(err), raw,
                 m_socket.get(), m_pid, ::kill(m_pid, 0) == 0 ? "still there" : "gone");
    return false;
}

// Results are mostly ignored: arbitrary replies may fail any step, and the later calls must cope
// with the state that leaves.
void Exercise(COpenDevice& dev, const std::function<void(Phase)>& mark) {
    auto at = [&](Phase p) {
        if (mark) mark(p);
    };
    (void)dev.init("fuzz");
    (void)dev.open();
    at(Phase::before_descriptors);
    const bool listed = dev.get_option_descriptor(0) != nullptr;
    at(Phase::after_descriptors);
    for (int i = 0; listed && i < COpenDeviceProbe::options(dev).count() && i < 64; ++i) {
        const SANE_Option_Descriptor* d = dev.get_option_descriptor(i);
        if (d == nullptr || d->size < 0 || d->size > 65536) continue;
        // The extra word covers the rounding and keeps data() usable for size 0: with 4-byte
        // words, a size of 10 gives 3 words.
        std::vector<SANE_Word> value(static_cast<size_t>(d->size) / sizeof(SANE_Word) + 1);
        SANE_Int info = 0;
        (void)dev.control_option(i, SANE_ACTION_GET_VALUE, value.data(), &info);
        (void)dev.control_option(i, SANE_ACTION_SET_VALUE, value.data(), &info);
        (void)dev.control_option(i, SANE_ACTION_SET_AUTO, nullptr, nullptr);
    }
    SANE_Parameters p{};
    (void)dev.get_parameters(&p);
    at(Phase::before_start);
    if (dev.start() == SANE_STATUS_GOOD) {
        int fd = -1;
        (void)dev.get_select_fd(&fd);
    }
    at(Phase::after_start);
    // Must hold the largest of kReadLengths, 4096. The reads run even when start() failed.
    unsigned char buf[4096];
    for (int i = 0; i < kMaxReads; ++i) {
        int len = 0;
        const int want = kReadLengths[static_cast<size_t>(i) % std::size(kReadLengths)];
        if (dev.read(buf, want, &len) != SANE_STATUS_GOOD) break;
    }
    dev.cancel();
    dev.close();
    dev.send_exit();
}

} // namespace fuzz
