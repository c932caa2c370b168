// Helpers of the device proxy cases: a case folder with the test peer installed as the backend
// program, the requests the library sends, and the process-wide resources a case must not leak.
#pragma once

#include "tests/peer/script.h"
#include "tests/support/library_case.h"
#include "tests/support/log_lines.h"
#include "tests/support/messages.h"
#include "tests/support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace proxy_support {

using namespace msg;

inline constexpr const char* kName = testing_support::kDeviceName;
inline constexpr char kModel[] = "mq-4410";

// The handshake of every session as the library sends it from this process: INIT with this
// process's login name, OPEN with the case's device.
inline std::string Handshake(const char* name = kName) {
    return InitRequest(testing_support::LoginName()) + OpenRequest(name);
}

// A case folder with logging on, one scanner listed, the peer as its backend program and the
// library loaded and initialised.
struct PeerCase : testing_support::LibraryCase {
    explicit PeerCase(bool log = true) : LibraryCase(testing_support::CaseSetup().log(log).peer()) {}
    std::vector<std::string> messages() const { return log_lines::Messages(testing_support::ReadLog()); }
    bool logged(const std::string& m) const {
        auto all = messages();
        return std::find(all.begin(), all.end(), m) != all.end();
    }
    // Before the case's folder goes.
    peer::SweepAtEnd sweep;
};

// The open descriptors of this process and their close-on-exec flag.
inline std::map<int, bool> OpenDescriptors() {
    std::map<int, bool> out;
    std::vector<int> fds;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds.push_back(std::atoi(e->d_name));
        ::closedir(d);
    }
    for (int fd : fds) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) out[fd] = (flags & FD_CLOEXEC) != 0;
    }
    return out;
}

// True when this process has no child at all, running or waiting to be collected.
inline bool NoChildren() {
    siginfo_t info{};
    int r = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    return r < 0 && errno == ECHILD;
}

// True when pid is still a child of this process that nobody has collected.
inline bool Uncollected(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

} // namespace proxy_support
