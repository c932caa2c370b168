// mq4410-check: the troubleshooting steps as checks, each giving one verdict line. The checks
// read the system (stat, access, extended attributes, the lsusb listing) and never open the
// scanner or start the backend program.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// The user whose front-ends the checks are for.
class CUser {
  public:
    // The caller itself, by its real ids: the user whose front-ends it starts.
    static CUser Current();
    // Another user (saned, say), with the groups the system gives that user at login.
    static std::optional<CUser> Named(const char* name);

    // The kernel's answer for the current user (access(2) for the real ids); for another user
    // worked out from the owner, group, mode and ACL of the path and every directory above it.
    // mode is a mask of R_OK, W_OK and X_OK.
    bool may(const std::string& path, int mode) const;
    bool in_group(gid_t gid) const;
    // The first folder above path that the user may not search, or empty.
    std::string closed_folder(const std::string& path) const;

    const std::string& name() const { return m_name; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }
    // The caller itself, whom the kernel answers for directly.
    bool is_current() const { return m_current; }

  private:
    std::string m_name;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::vector<gid_t> m_groups;
    bool m_current = false;
};

// The permissions of a file as ls -l and getfacl show them: "crw-rw----+ root:scanner
// user:alice:rw- mask::rw-". Empty when the file cannot be looked at.
std::string DescribeAccess(const std::string& path);

enum class Verdict { ok, fail, info, skip };

struct CheckLine {
    Verdict verdict = Verdict::ok;
    std::string name;
    std::string detail;
    std::string fix; // only for a failed check
};

// The environment that a service gives the backend: saned@.service's Environment= lines.
struct ServiceEnvironment {
    bool applies = false;                                  // the user is the service's
    std::vector<std::string> files;                        // the unit and its drop-ins that were read
    std::vector<std::pair<std::string, std::string>> vars; // set by them, in order
};

// saned@.service as systemd would load it under root (/etc, /run, then /lib and /usr/lib, each
// with its saned@.service.d drop-ins), for the user name: it applies when the unit runs saned
// as that user, or, without a unit, for the user saned.
ServiceEnvironment SanedEnvironment(const std::string& root, const std::string& user);
// Sets this process's SANE_CONFIG_DIR, PATH and LD_LIBRARY_PATH to those saned gets (systemd's
// default PATH and /etc/sane.d where the unit sets none; absolute folders of SANE_CONFIG_DIR
// under root), so that every check reads what saned reads. Returns the "environment" line.
CheckLine UseServiceEnvironment(const ServiceEnvironment& env, const std::string& root);

struct CheckSettings {
    std::string root; // prefixed to every fixed system path; empty for the real system
    CUser user;
    // The kernel's, and so never under root.
    std::string binfmt_dir = "/proc/sys/fs/binfmt_misc";
    // Printed first: the environment the checks used, when it is a service's.
    std::vector<CheckLine> preface;
};

// The program file at path (host path, under the root), read and never run: what it is and
// whether this machine starts it (the "interpreter" line), and the libraries it needs, found as
// the dynamic loader finds them (the "libraries" line).
void CheckProgramFile(const CheckSettings& set, const std::string& model, const std::string& path,
                      std::vector<CheckLine>& out);

// One binfmt_misc entry with a magic (extension entries never match a program path of ours).
struct BinfmtEntry {
    std::string name;
    bool enabled = false;
    std::string interpreter;
    std::string flags;
    size_t offset = 0;
    std::vector<unsigned char> magic, mask;
};
std::vector<BinfmtEntry> ReadBinfmt(const std::string& dir);
// The first enabled entry whose magic the file's first bytes match, or null.
const BinfmtEntry* MatchBinfmt(const std::vector<BinfmtEntry>& entries,
                               const std::vector<unsigned char>& head);

// The troubleshooting steps in order: lsusb, the dll loader (SANE_CONFIG_DIR, the entry, the
// library), the backend program of each found model, the device node of each found scanner,
// the log.
std::vector<CheckLine> RunChecks(const CheckSettings& settings);

// One line of output: verdict, name, detail and, for a failed check, the fix.
std::string FormatLine(const CheckLine& line);
