#include "proxy/image_channel.h"

#include "log/log.h"
#include "codec/codec.h"
#include "base/sane_words.h"

#include "elf/elf.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Waits for the channel, or until the scan it belongs to is cancelled.
class CChannelWait final : public wire::CWaitPolicy {
  public:
    CChannelWait(CControlChannel& cancels, uint32_t epoch) : m_cancels(cancels), m_epoch(epoch) {}
    bool cancelled() const { return m_cancels.cancel_count() != m_epoch; }

    bool await_ready(int fd, short events, Reason why) override {
        for (;;) {
            if (cancelled()) return false;
            // The channel is non-blocking: read it first, and wait only when it would block.
            if (why != Reason::would_block) return true;
            pollfd p[2] = {{fd, events, 0}, {m_cancels.wake_fd(), POLLIN, 0}};
            const int r = ::poll(p, 2, -1);
            if (r < 0 && errno != EINTR) return false;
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

// The "Uid:" or "Gid:" line of a process's status (real, effective, saved, file), "" if unread.
// The file is readable for any process, dumpable or not.
std::string StatusLine(int pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // A status file is a few dozen short lines; nothing here reads past that.
    constexpr int kStatusLines = 128;
    std::string line;
    for (int i = 0; i < kStatusLines && std::getline(in, line); ++i)
        if (line.rfind(key, 0) == 0) return line;
    return {};
}

// Whether a "Uid:" or "Gid:" line shows real and effective ids that differ.
bool SplitIds(const std::string& line) {
    unsigned real = 0, effective = 0;
    return std::sscanf(line.c_str(), "%*s %u %u", &real, &effective) == 2 && real != effective;
}

// The file's own reasons for a non-dumpable program: a file that this user may run but not read,
// set-user-ID or set-group-ID bits, file capabilities.
void FileCauses(const std::string& file, const char* what, std::vector<std::string>& out) {
    struct stat st {};
    if (file.empty() || ::stat(file.c_str(), &st) != 0) return;
    const unsigned mode = static_cast<unsigned>(st.st_mode & 07777);
    char text[PATH_MAX + 160];
    if (::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) != 0) {
        std::snprintf(text, sizeof text, "%s %s may be executed but not read (mode %04o)", what, file.c_str(),
                      mode);
        out.emplace_back(text);
    }
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) {
        std::snprintf(text, sizeof text, "%s %s is %s (mode %04o)", what, file.c_str(),
                      (st.st_mode & S_ISUID) != 0 ? "set-user-ID" : "set-group-ID", mode);
        out.emplace_back(text);
    }
    if (::getxattr(file.c_str(), "security.capability", nullptr, 0) >= 0) {
        std::snprintf(text, sizeof text, "%s %s has file capabilities", what, file.c_str());
        out.emplace_back(text);
    }
}

// Why the kernel keeps this front-end out of the program's descriptors: the program was made
// non-dumpable at its exec, or it is another user's process.
std::vector<std::string> UnreachableCauses(const CBackendProcess& process) {
    std::vector<std::string> out;
    const int pid = process.pid();
    const std::string uid = StatusLine(pid, "Uid:"), gid = StatusLine(pid, "Gid:");
    if (SplitIds(uid) || SplitIds(gid))
        out.push_back("its real and effective ids differ (" + uid + ", " + gid + ")");
    else if (uid.empty() && (::getuid() != ::geteuid() || ::getgid() != ::getegid()))
        out.emplace_back("this front-end's real and effective ids differ");
    FileCauses(process.program(), "the program", out);
    if (const elf::Program p = elf::ReadFile(process.program());
        !p.interpreter.empty() && p.format != elf::Format::other)
        FileCauses(p.interpreter, "its loader", out);
    struct stat st {};
    const std::string dir = "/proc/" + std::to_string(pid);
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid != ::geteuid())
        out.push_back("backend process " + std::to_string(pid) + " belongs to uid " +
                      std::to_string(st.st_uid) + ", not to this front-end's " + std::to_string(::geteuid()));
    return out;
}

} // namespace

SANE_Status CImageChannel::open(const CBackendProcess& process, int port, uint32_t epoch) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", process.pid(), port);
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
    const int64_t n = m_left < want ? m_left : want;
    if (!wire::DecodeRecordData(channel, buf, static_cast<size_t>(n), cancels.observer())) return ended();
    m_left -= n;
    if (len != nullptr) *len = static_cast<int>(n);
    return SANE_STATUS_GOOD;
}
