#include "proxy/unreachable.h"

#include "elf/elf.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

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

} // namespace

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
