// Who may use a file: the kernel's answer for the caller, the owner, group, mode and ACL bits for
// anybody else, and their description for the verdict lines.
#include "check/check.h"

#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <endian.h>

#include <cstdint>
#include <cstring>

namespace {

// A POSIX ACL of this size holds 511 entries, far more than any device node or program carries;
// a larger one is taken as none rather than read without bound.
constexpr size_t kMaxAclBytes = 4096;
// Enough for the supplementary groups of any login on Debian (NGROUPS_MAX is 65536, but a real
// user has a handful).
constexpr int kMaxGroups = 1024;

struct AclEntry {
    unsigned tag;
    unsigned perm;
    uint32_t id;
};

// The access ACL of a file; empty when it has none (or only the entries its mode already shows).
std::vector<AclEntry> ReadAcl(const std::string& path) {
    std::vector<AclEntry> acl;
    char buf[kMaxAclBytes];
    const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", buf, sizeof buf);
    if (n < static_cast<ssize_t>(sizeof(posix_acl_xattr_header))) return acl;
    posix_acl_xattr_header header;
    std::memcpy(&header, buf, sizeof header);
    if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) return acl;
    for (size_t at = sizeof header; at + sizeof(posix_acl_xattr_entry) <= static_cast<size_t>(n);
         at += sizeof(posix_acl_xattr_entry)) {
        posix_acl_xattr_entry e;
        std::memcpy(&e, buf + at, sizeof e);
        acl.push_back({le16toh(e.e_tag), le16toh(e.e_perm), le32toh(e.e_id)});
    }
    return acl;
}

// ACL permission bits and access(2)'s mode bits agree: read 4, write 2, execute 1.
static_assert(ACL_READ == R_OK && ACL_WRITE == W_OK && ACL_EXECUTE == X_OK);

// Whether owner, group, mode and ACL give user every access in mode, the way the kernel decides.
bool Grants(const struct stat& st, const std::vector<AclEntry>& acl, const CUser& user, int mode) {
    const int bits = static_cast<int>(st.st_mode);
    const auto has = [mode](int granted) { return (granted & mode) == mode; };
    if (user.uid() == 0) {
        // Root reads and writes anything, and runs what anybody may run.
        return (mode & X_OK) == 0 || S_ISDIR(st.st_mode) || (bits & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    }
    if (st.st_uid == user.uid()) return has((bits >> 6) & 7);
    if (acl.empty()) return has(user.in_group(st.st_gid) ? (bits >> 3) & 7 : bits & 7);

    // A named user entry, else the group entries (one of those that match must grant it all),
    // else other; the mask limits the named and group entries.
    int mask = 7, other = bits & 7;
    for (const AclEntry& e : acl) {
        if (e.tag == ACL_MASK) mask = static_cast<int>(e.perm);
        if (e.tag == ACL_OTHER) other = static_cast<int>(e.perm);
    }
    for (const AclEntry& e : acl)
        if (e.tag == ACL_USER && e.id == user.uid()) return has(static_cast<int>(e.perm) & mask);
    bool matched = false;
    for (const AclEntry& e : acl) {
        const bool group = (e.tag == ACL_GROUP_OBJ && user.in_group(st.st_gid)) ||
                           (e.tag == ACL_GROUP && user.in_group(static_cast<gid_t>(e.id)));
        if (!group) continue;
        if (has(static_cast<int>(e.perm) & mask)) return true;
        matched = true;
    }
    return !matched && has(other);
}

bool PathGrants(const std::string& path, const CUser& user, int mode) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && Grants(st, ReadAcl(path), user, mode);
}

std::string Perms(unsigned bits) {
    std::string s = "---";
    if (bits & R_OK) s[0] = 'r';
    if (bits & W_OK) s[1] = 'w';
    if (bits & X_OK) s[2] = 'x';
    return s;
}

std::string UserName(uid_t uid) {
    if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
    return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    if (const group* gr = ::getgrgid(gid)) return gr->gr_name;
    return std::to_string(gid);
}

char TypeLetter(mode_t mode) {
    if (S_ISCHR(mode)) return 'c';
    if (S_ISBLK(mode)) return 'b';
    if (S_ISDIR(mode)) return 'd';
    if (S_ISLNK(mode)) return 'l';
    if (S_ISFIFO(mode)) return 'p';
    if (S_ISSOCK(mode)) return 's';
    return '-';
}

std::vector<gid_t> CurrentGroups() {
    std::vector<gid_t> groups(kMaxGroups);
    const int n = ::getgroups(kMaxGroups, groups.data());
    groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return groups;
}

} // namespace

CUser CUser::Current() {
    CUser u;
    u.m_uid = ::getuid();
    u.m_gid = ::getgid();
    u.m_name = UserName(u.m_uid);
    u.m_groups = CurrentGroups();
    u.m_current = true;
    return u;
}

std::optional<CUser> CUser::Named(const char* name) {
    const passwd* pw = ::getpwnam(name);
    if (pw == nullptr) return std::nullopt;
    CUser u;
    u.m_name = pw->pw_name;
    u.m_uid = pw->pw_uid;
    u.m_gid = pw->pw_gid;
    int n = kMaxGroups;
    u.m_groups.resize(kMaxGroups);
    if (::getgrouplist(pw->pw_name, pw->pw_gid, u.m_groups.data(), &n) < 0) n = 0;
    u.m_groups.resize(static_cast<size_t>(n));
    return u;
}

bool CUser::in_group(gid_t gid) const {
    if (gid == m_gid) return true;
    for (gid_t g : m_groups)
        if (g == gid) return true;
    return false;
}

bool CUser::may(const std::string& path, int mode) const {
    if (m_current) return ::access(path.c_str(), mode) == 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // Every directory on the way must let the user through.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (!PathGrants(dir, *this, X_OK)) return false;
    }
    return PathGrants(path, *this, mode);
}

std::string CUser::closed_folder(const std::string& path) const {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (m_current ? ::access(dir.c_str(), X_OK) != 0 : !PathGrants(dir, *this, X_OK)) return dir;
    }
    return "";
}

std::string DescribeAccess(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";
    const std::vector<AclEntry> acl = ReadAcl(path);
    std::string s(1, TypeLetter(st.st_mode));
    for (int shift : {6, 3, 0})
        s += Perms((st.st_mode >> shift) & 7);
    if (!acl.empty()) s += '+';
    s += " " + UserName(st.st_uid) + ":" + GroupName(st.st_gid);
    // The named entries and the mask: the others are the mode bits already shown.
    for (const AclEntry& e : acl) {
        if (e.tag == ACL_USER) s += " user:" + UserName(e.id) + ":" + Perms(e.perm);
        if (e.tag == ACL_GROUP) s += " group:" + GroupName(e.id) + ":" + Perms(e.perm);
        if (e.tag == ACL_MASK) s += " mask::" + Perms(e.perm);
    }
    return s;
}
