// The troubleshooting steps. The listing and the program paths come from the library's own code
// (devices/, proxy/launch.cpp), so the checks see what the backend would see.
#include "check/check.h"

#include "check/lists.h"

#include "devices/devices.h"
#include "log/log.h"
#include "proxy/launch.h"
#include "settings/settings.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>

namespace {

using check::Elements;
using check::Join;

const char kBackendName[] = "mq4410";
const char kLibrary[] = "libsane-mq4410.so.1";
// Debian's dll loader searches its own directory for backends and reads /etc/sane.d by default.
const char kSaneLibDir[] = MQ4410_SANE_LIBDIR;
const char kSaneConfigDir[] = "/etc/sane.d";
// Where this build installs the library, for the remedy when the loader does not find it there.
const char kInstalledLibDir[] = MQ4410_INSTALLED_SANE_LIBDIR;

// A dll.d holds a handful of files of a few lines each; anything beyond is not the loader's
// configuration and is not read on. A line is read in pieces of a path's length at most, so that
// a file of one endless line costs neither memory nor more than the lines' worth of reading.
constexpr int kMaxConfigFiles = 256;
constexpr int kMaxConfigLines = 4096;
constexpr size_t kConfigLineSize = 4096;

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool IsRegular(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What a configuration file says about this backend, in the loader's syntax: a backend name per
// line, everything after a # ignored.
enum class Entry { none, commented, enabled };

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

Entry ReadEntry(const std::string& file) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "re"), std::fclose);
    if (!in) return Entry::none;
    Entry found = Entry::none;
    char piece[kConfigLineSize];
    for (int n = 0; n < kMaxConfigLines && std::fgets(piece, sizeof piece, in.get()) != nullptr; ++n) {
        const std::string line = piece;
        const size_t hash = line.find('#');
        if (Trim(line.substr(0, hash)) == kBackendName) return Entry::enabled;
        // "# mq4410" or "#mq4410": the entry, switched off.
        if (hash != std::string::npos && Trim(line.substr(0, hash)).empty()) {
            const size_t name = line.find_first_not_of("# \t", hash);
            if (name != std::string::npos &&
                Trim(line.substr(name, line.find('#', name) - name)) == kBackendName)
                found = Entry::commented;
        }
    }
    return found;
}

// The files of a dll.d that the loader reads: regular files, no dot files, no backups.
std::vector<std::string> DlldFiles(const std::string& dlld) {
    std::vector<std::string> files;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dlld.c_str()), ::closedir);
    if (!dir) return files;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name.back() == '~' || name.back() == '#') continue;
        if (IsRegular(dlld + "/" + name)) files.push_back(dlld + "/" + name);
        if (static_cast<int>(files.size()) >= kMaxConfigFiles) break;
    }
    return files;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The loader's configuration directories: SANE_CONFIG_DIR's, and the defaults (the working
// directory, then /etc/sane.d) when it is unset or ends with a colon.
struct ConfigPath {
    std::vector<std::string> dirs;
    const char* env = nullptr;
    bool has_defaults = true;
};

ConfigPath LoaderConfigPath(const std::string& root) {
    ConfigPath p;
    p.env = std::getenv("SANE_CONFIG_DIR");
    std::string value = p.env != nullptr ? p.env : ":";
    p.has_defaults = !value.empty() && value.back() == ':';
    if (p.has_defaults) value.pop_back();
    if (p.env != nullptr) p.dirs = Elements(value, ":");
    if (p.has_defaults) {
        p.dirs.push_back(".");
        p.dirs.push_back(root + kSaneConfigDir);
    }
    return p;
}

// Where the loader reads its backend list: the dll.d of the first directory that has one, and
// the dll.conf of the first that has one.
struct LoaderConfig {
    std::string dlld;
    std::string conf;
    std::vector<std::string> files; // what it reads, dll.d's files first
};

LoaderConfig ReadLoaderConfig(const std::vector<std::string>& dirs) {
    LoaderConfig c;
    for (const std::string& d : dirs)
        if (c.dlld.empty() && IsDirectory(d + "/dll.d")) c.dlld = d + "/dll.d";
    for (const std::string& d : dirs)
        if (c.conf.empty() && IsRegular(d + "/dll.conf")) c.conf = d + "/dll.conf";
    if (!c.dlld.empty()) c.files = DlldFiles(c.dlld);
    if (!c.conf.empty()) c.files.push_back(c.conf);
    return c;
}

CheckLine Fail(std::string name, std::string detail, std::string fix) {
    return {Verdict::fail, std::move(name), std::move(detail), std::move(fix)};
}

CheckLine Ok(std::string name, std::string detail) {
    return {Verdict::ok, std::move(name), std::move(detail), ""};
}

// A command run as the user: plain for the caller, through runuser for another user.
std::string AsUser(const CUser& user, const std::string& command) {
    return user.is_current() ? command : "sudo runuser -u " + user.name() + " -- " + command;
}

CheckLine CheckLsusb(const LsusbRun& run) {
    const int code = run.started && WIFEXITED(run.wait_status) ? WEXITSTATUS(run.wait_status) : -1;
    if (!run.started)
        return Fail("lsusb", "lsusb could not be started", "free some memory or processes and retry");
    if (code == 127)
        return Fail("lsusb", "lsusb is not on PATH", "install usbutils: sudo apt install usbutils");
    if (code == 126)
        return Fail("lsusb", "lsusb cannot be run",
                    "reinstall usbutils: sudo apt install --reinstall usbutils");
    if (run.found.empty()) {
        std::string detail = "lsusb lists no mq-4410";
        if (code != 0) detail += " (lsusb ended with status " + std::to_string(code) + ")";
        return Fail("lsusb", detail,
                    "connect the scanner and switch it on (cable, power, hub), then run this again");
    }
    std::vector<std::string> seen;
    for (const ListedScanner& s : run.found) {
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "bus %03d device %03d", s.bus, s.device);
        seen.push_back(std::string(s.model) + " on " + numbers + " as " + kBackendName + ":" + s.name);
    }
    return Ok("lsusb", Join(seen, ", "));
}

// The loader's best entry for this backend among the files it reads, and the file that holds it.
struct FoundEntry {
    Entry entry = Entry::none;
    std::string file;
};

FoundEntry FindEntry(const LoaderConfig& config) {
    FoundEntry found;
    for (const std::string& f : config.files) {
        const Entry e = ReadEntry(f);
        if (e > found.entry) found = {e, f};
        if (found.entry == Entry::enabled) break;
    }
    return found;
}

// The first file of a configuration directory that enables this backend, or empty.
std::string EnablingFileIn(const std::string& dir) {
    for (const std::string& f : ReadLoaderConfig({dir}).files)
        if (ReadEntry(f) == Entry::enabled) return f;
    return "";
}

// SANE_CONFIG_DIR set without the defaults hides /etc/sane.d, where the package put its entry:
// a fault only when that hides the entry.
CheckLine ConfigDirLine(const ConfigPath& path, const FoundEntry& found, const std::string& default_dir) {
    if (path.env == nullptr) return Ok("SANE_CONFIG_DIR", "not set: the loader reads ./ and " + default_dir);
    const std::string env = path.env;
    if (path.has_defaults)
        return Ok("SANE_CONFIG_DIR", env + ": the loader reads these, then ./ and " + default_dir);
    if (found.entry == Entry::enabled || EnablingFileIn(default_dir).empty())
        return Ok("SANE_CONFIG_DIR", env + ": the loader reads only these, not " + default_dir);
    return Fail("SANE_CONFIG_DIR", env + " leaves out " + default_dir,
                "end the value with a colon to keep the default directories: export SANE_CONFIG_DIR='" + env +
                    ":'");
}

CheckLine DllEntryLine(const ConfigPath& path, const LoaderConfig& config, const FoundEntry& found,
                       const std::string& default_dir) {
    const std::string backend = kBackendName;
    if (found.entry == Entry::enabled) return Ok("dll entry", backend + " enabled in " + found.file);
    if (found.entry == Entry::commented)
        return Fail("dll entry", backend + " is commented out in " + found.file,
                    "remove the # before " + backend + " in " + found.file);
    // An entry the loader does not read: in another configuration directory, shadowed by an
    // earlier dll.d, or in /etc/sane.d that SANE_CONFIG_DIR leaves out.
    std::vector<std::string> others = path.dirs;
    if (!path.has_defaults) others.push_back(default_dir);
    std::string elsewhere;
    for (const std::string& d : others)
        if (elsewhere.empty()) elsewhere = EnablingFileIn(d);
    // What the loader reads: its files, or an empty dll.d.
    std::vector<std::string> sources = config.files;
    if (sources.empty() && !config.dlld.empty()) sources.push_back(config.dlld + "/ (empty)");
    const std::string read = sources.empty() ? "no dll.d or dll.conf in " + Join(path.dirs, ", ")
                                             : "no " + backend + " line in " + Join(sources, ", ");
    if (elsewhere.empty())
        return Fail(
            "dll entry", read,
            "reinstall the package (sudo apt install --reinstall libsane-mq4410), or write the line " +
                backend + " into " + default_dir + "/dll.d/" + kBackendName);
    const std::string reads = config.dlld.empty() ? config.conf : config.dlld;
    return Fail("dll entry", read + "; " + elsewhere + " is not read",
                path.has_defaults
                    ? "add the line " + backend + " to a file in " + reads + ", or remove that directory"
                    : "end SANE_CONFIG_DIR with a colon, or unset it");
}

// The dll loader tries LD_LIBRARY_PATH's directories before its own.
CheckLine LibraryLine(const CheckSettings& set) {
    std::vector<std::string> libdirs = check::BackendLibraryPath();
    libdirs.push_back(set.root + kSaneLibDir);
    for (const std::string& d : libdirs) {
        const std::string lib = d + "/" + kLibrary;
        if (!Exists(lib)) continue;
        if (set.user.may(lib, R_OK)) return Ok("library", "the loader finds " + lib);
        return Fail("library",
                    lib + " cannot be read by " + set.user.name() + " (" + DescribeAccess(lib) + ")",
                    "sudo chmod a+r " + lib);
    }
    std::string fix =
        "install with the /usr prefix (the package does), or set LD_LIBRARY_PATH to the lib/sane "
        "directory of the install";
    if (std::string(kInstalledLibDir) != kSaneLibDir)
        fix += " (" + std::string(kInstalledLibDir) + " for this build)";
    return Fail("library", std::string(kLibrary) + " is in none of " + Join(libdirs, ", "), fix);
}

// The dll loader's three lines: where it reads its configuration, this backend's entry there,
// and the library the entry makes it load.
void CheckLoader(const CheckSettings& set, std::vector<CheckLine>& out) {
    const ConfigPath path = LoaderConfigPath(set.root);
    const LoaderConfig config = ReadLoaderConfig(path.dirs);
    const std::string default_dir = set.root + kSaneConfigDir;
    const FoundEntry found = FindEntry(config);
    out.push_back(ConfigDirLine(path, found, default_dir));
    out.push_back(DllEntryLine(path, config, found, default_dir));
    out.push_back(LibraryLine(set));
}

// What lies at a path for the user: nothing (ENOENT), something behind a folder the user may
// not search (EACCES), or a file of a kind.
enum class Lies { nothing, closed, regular, other };

Lies LookAt(const CUser& user, const std::string& path) {
    struct stat st {};
    if (!user.closed_folder(path).empty())
        return ::stat(path.c_str(), &st) == 0 || errno == EACCES ? Lies::closed : Lies::nothing;
    if (::stat(path.c_str(), &st) != 0) return errno == EACCES ? Lies::closed : Lies::nothing;
    return S_ISREG(st.st_mode) ? Lies::regular : Lies::other;
}

// The one chmod that lets the user read and run the file at path, or enter its folder.
std::string ProgramPermissionFix(const CUser& user, const std::string& path) {
    const std::string closed = user.closed_folder(path);
    if (!closed.empty()) return "sudo chmod a+x " + closed;
    const bool r = user.may(path, R_OK), x = user.may(path, X_OK);
    return std::string("sudo chmod a+") + (r ? "" : "r") + (x ? "" : "x") + " " + path;
}

const char kProgramMissing[] = "the package's program is missing: reinstall the Orvix scanner driver package";

std::string Kind(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return S_ISDIR(st.st_mode)                          ? "a directory"
           : S_ISFIFO(st.st_mode)                       ? "a FIFO"
           : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                        : "no regular file";
}

// The program line; run is set to the file the launch runs when it is there to read.
CheckLine CheckProgram(const CheckSettings& set, const char* model, std::string& run_file) {
    const std::string root = set.root + BackendRoot();
    const std::array<std::string, 2> paths = BackendProgramPaths(model, root.c_str());
    const std::string name = std::string("program ") + model;
    const std::string& who = set.user.name();
    // The launch runs the first path when it can read it, else the second without a test.
    const bool first = set.user.may(paths[0], R_OK);
    const std::string& run = first ? paths[0] : paths[1];
    const Lies at_first = LookAt(set.user, paths[0]), at_run = LookAt(set.user, run);
    std::string why;
    if (!first) {
        const std::string closed = set.user.closed_folder(paths[0]);
        why = paths[0] +
              (at_first == Lies::nothing ? " does not exist"
               : !closed.empty()
                   ? " cannot be reached by " + who + " (" + closed + " is not searchable for " + who + ")"
                   : " cannot be read by " + who) +
              ", so the backend runs " + run;
    }
    if (at_run == Lies::nothing || at_run == Lies::closed) {
        if (at_first == Lies::nothing && at_run == Lies::nothing)
            return Fail(name, "neither " + paths[0] + " nor " + paths[1] + " exists",
                        "install the Orvix scanner driver package");
        if (at_first == Lies::regular)
            return Fail(name, why + ", which does not exist", ProgramPermissionFix(set.user, paths[0]));
        if (at_first == Lies::other)
            return Fail(name, why + "; " + paths[0] + " is " + Kind(paths[0]), kProgramMissing);
        return Fail(name, why + ", which does not exist", ProgramPermissionFix(set.user, paths[0]));
    }
    if (at_run == Lies::other)
        return Fail(name, (why.empty() ? "" : why + "; ") + run + " is " + Kind(run) + ", not the program",
                    kProgramMissing);
    run_file = run;
    const std::string shown = run + " (" + DescribeAccess(run) + ")";
    if (!set.user.may(run, X_OK))
        return Fail(name, (why.empty() ? "" : why + "; ") + shown + " is not executable by " + who,
                    ProgramPermissionFix(set.user, run) + ", or reinstall the Orvix scanner driver package");
    return Ok(name, (why.empty() ? "" : why + "; ") + shown + " is executable by " + who);
}

CheckLine CheckNode(const CheckSettings& set, const ListedScanner& scanner) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "/dev/bus/usb/%03d/%03d", scanner.bus, scanner.device);
    const std::string node = set.root + rel;
    const std::string name = "device " + scanner.name;
    const std::string& who = set.user.name();
    if (!Exists(node))
        return Fail(name, node + " does not exist", "plug the scanner in again, then run this again");
    const bool r = set.user.may(node, R_OK), w = set.user.may(node, W_OK);
    const std::string shown = node + " (" + DescribeAccess(node) + ")";
    if (r && w) return Ok(name, shown + ": " + who + " may read and write");

    // The node's group, when it is the one that grants access, is the one to join; never root's.
    struct stat st {};
    ::stat(node.c_str(), &st);
    std::string group = "scanner";
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) && st.st_gid != 0)
        if (const struct group* gr = ::getgrgid(st.st_gid)) group = gr->gr_name;
    return Fail(
        name,
        shown + ": " + who +
            (r   ? " may read but not write"
             : w ? " may write but not read"
                 : " may not read or write"),
        "the package's udev rule gives the logged-in user and the " + group +
            " group access: plug the scanner in again, or run sudo udevadm trigger --subsystem-match=usb "
            "--attr-match=idVendor=7e3a; a front-end without a login seat (saned) needs its user in the " +
            group + " group: sudo adduser " + who + " " + group);
}

CheckLine CheckLog(const CheckSettings& set) {
    WriteLog_init(kBackendName);
    const std::string log = set.root + LogFilePath();
    LogFileState state = ExamineLogFile(log.c_str(), set.user.uid());
    if (state == LogFileState::usable && !set.user.may(log, R_OK)) state = LogFileState::unreadable;
    const std::string on = AsUser(set.user, "touch " + log);
    const std::string who = set.user.name();
    std::string detail;
    switch (state) {
    case LogFileState::usable:
        return {Verdict::info, "log",
                "on: front-ends of " + who + " started from now on write " + log +
                    "; switch it off with rm " + log,
                ""};
    case LogFileState::absent: detail = "off: " + log + " does not exist"; break;
    case LogFileState::unreadable: detail = "off: " + who + " cannot read " + log; break;
    case LogFileState::not_plain:
        detail = "off: " + log + " is not a regular file (a symbolic link is ignored)";
        break;
    case LogFileState::other_owner: detail = "off: " + log + " belongs to another user than " + who; break;
    case LogFileState::linked: detail = "off: " + log + " has more than one link"; break;
    }
    // The log directory is sticky (/tmp): only root removes another user's file or link there.
    const bool theirs = state == LogFileState::other_owner || state == LogFileState::not_plain;
    const std::string remove = state == LogFileState::absent ? ""
                               : theirs                      ? "sudo rm -f " + log + " && "
                                                             : "rm -f " + log + " && ";
    return {Verdict::info, "log", detail + "; switch it on with " + remove + on, ""};
}

} // namespace

std::vector<CheckLine> RunChecks(const CheckSettings& set) {
    std::vector<CheckLine> out = set.preface;
    const LsusbRun run = RunLsusb(ModelTable());
    out.push_back(CheckLsusb(run));
    CheckLoader(set, out);

    if (run.found.empty()) {
        out.push_back({Verdict::skip, "program", "no scanner found", ""});
        out.push_back({Verdict::skip, "interpreter", "no scanner found", ""});
        out.push_back({Verdict::skip, "libraries", "no scanner found", ""});
        out.push_back({Verdict::skip, "device", "no scanner found", ""});
    } else {
        std::vector<std::string> models;
        for (const ListedScanner& s : run.found) {
            bool seen = false;
            for (const std::string& m : models)
                seen = seen || m == s.model;
            if (!seen) models.push_back(s.model);
        }
        for (const std::string& m : models) {
            std::string file;
            out.push_back(CheckProgram(set, m.c_str(), file));
            if (file.empty()) {
                out.push_back({Verdict::skip, "interpreter " + m, "no program file to read", ""});
                out.push_back({Verdict::skip, "libraries " + m, "no program file to read", ""});
            } else {
                CheckProgramFile(set, m, file, out);
            }
        }
        for (const ListedScanner& s : run.found)
            out.push_back(CheckNode(set, s));
    }
    out.push_back(CheckLog(set));
    return out;
}

std::string FormatLine(const CheckLine& line) {
    static const char* const kVerdicts[] = {"ok", "FAIL", "info", "skip"};
    char head[8];
    std::snprintf(head, sizeof head, "%-4s ", kVerdicts[static_cast<int>(line.verdict)]);
    std::string s = head + line.name + ": " + line.detail;
    if (line.verdict == Verdict::fail) s += "; fix: " + line.fix;
    return s;
}

namespace {

// A unit and its drop-ins: a few files of a few dozen short lines.
constexpr int kMaxUnitFiles = 64;
constexpr int kMaxUnitLines = 4096;
constexpr size_t kUnitLineSize = 4096;
const char kSanedUnit[] = "saned@.service";
// systemd's PATH for services on Debian 12 (systemd-path search-binaries-default).
const char kSystemdPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const char* const kUnitDirs[] = {"/etc/systemd/system", "/run/systemd/system", "/lib/systemd/system",
                                 "/usr/lib/systemd/system"};

// Environment= values as systemd splits them: words, each optionally in double or single quotes.
std::vector<std::string> UnitWords(const std::string& v) {
    std::vector<std::string> out;
    for (size_t i = 0; i < v.size();) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
            ++i;
        if (i >= v.size()) break;
        std::string w;
        while (i < v.size() && v[i] != ' ' && v[i] != '\t') {
            if (v[i] == '"' || v[i] == '\'') {
                const char q = v[i++];
                while (i < v.size() && v[i] != q)
                    w += v[i++];
                ++i;
            } else {
                w += v[i++];
            }
        }
        out.push_back(w);
    }
    return out;
}

// One unit file's [Service] lines: User= and Environment= (an empty one clears the list).
void ReadUnit(const std::string& file, std::string& user,
              std::vector<std::pair<std::string, std::string>>& vars) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "re"), std::fclose);
    if (!in) return;
    bool service = false;
    char piece[kUnitLineSize];
    for (int n = 0; n < kMaxUnitLines && std::fgets(piece, sizeof piece, in.get()) != nullptr; ++n) {
        const std::string line = Trim(piece);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            service = line == "[Service]";
            continue;
        }
        const size_t eq = line.find('=');
        if (!service || eq == std::string::npos) continue;
        const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        if (key == "User") user = value;
        if (key != "Environment") continue;
        if (value.empty()) vars.clear();
        for (const std::string& w : UnitWords(value)) {
            const size_t at = w.find('=');
            if (at == std::string::npos || at == 0) continue;
            const std::string name = w.substr(0, at);
            for (auto it = vars.begin(); it != vars.end();)
                it = it->first == name ? vars.erase(it) : it + 1;
            vars.push_back({name, w.substr(at + 1)});
        }
    }
}

} // namespace

ServiceEnvironment SanedEnvironment(const std::string& root, const std::string& user) {
    ServiceEnvironment env;
    std::string unit_user;
    for (const char* d : kUnitDirs) {
        const std::string unit = root + d + "/" + kSanedUnit;
        if (!IsRegular(unit)) continue;
        env.files.push_back(unit);
        break;
    }
    // Drop-ins: by file name across the folders, the first folder's file of a name winning.
    std::vector<std::pair<std::string, std::string>> dropins; // name, path
    for (const char* d : kUnitDirs) {
        const std::string dir = root + d + "/" + kSanedUnit + ".d";
        std::unique_ptr<DIR, int (*)(DIR*)> dp(::opendir(dir.c_str()), ::closedir);
        if (!dp) continue;
        while (const dirent* e = ::readdir(dp.get())) {
            const std::string n = e->d_name;
            if (n.size() < 6 || n.compare(n.size() - 5, 5, ".conf") != 0 || !IsRegular(dir + "/" + n))
                continue;
            bool had = false;
            for (const auto& [name, path] : dropins)
                had = had || name == n;
            if (!had && static_cast<int>(dropins.size()) < kMaxUnitFiles)
                dropins.push_back({n, dir + "/" + n});
        }
    }
    std::sort(dropins.begin(), dropins.end());
    for (const auto& [name, path] : dropins)
        env.files.push_back(path);
    for (const std::string& f : env.files)
        ReadUnit(f, unit_user, env.vars);
    env.applies = env.files.empty() ? user == "saned" : unit_user == user;
    return env;
}

CheckLine UseServiceEnvironment(const ServiceEnvironment& env, const std::string& root) {
    const auto get = [&env](const char* name) -> const std::string* {
        for (const auto& [n, v] : env.vars)
            if (n == name) return &v;
        return nullptr;
    };
    const char* mine = std::getenv("SANE_CONFIG_DIR");
    const std::string caller = mine != nullptr ? mine : "";
    const bool caller_set = mine != nullptr;
    // Without a unit, Debian's saned@.service: SANE_CONFIG_DIR=/etc/sane.d.
    const std::string* config = get("SANE_CONFIG_DIR");
    const std::string config_value = config != nullptr ? *config : env.files.empty() ? kSaneConfigDir : "";
    const bool config_set = config != nullptr || env.files.empty();
    std::string rooted;
    bool first = true;
    for (const std::string& d : Elements(config_value, ":")) {
        rooted += (first ? "" : ":") + (!d.empty() && d[0] == '/' ? root + d : d);
        first = false;
    }
    if (config_set)
        ::setenv("SANE_CONFIG_DIR", rooted.c_str(), 1);
    else
        ::unsetenv("SANE_CONFIG_DIR");
    const std::string* path = get("PATH");
    ::setenv("PATH", path != nullptr ? path->c_str() : kSystemdPath, 1);
    if (const std::string* llp = get("LD_LIBRARY_PATH"))
        ::setenv("LD_LIBRARY_PATH", llp->c_str(), 1);
    else
        ::unsetenv("LD_LIBRARY_PATH");

    std::string detail =
        "saned's, as " +
        (env.files.empty() ? std::string("Debian's saned@.service sets it (no unit installed)")
                           : Join(env.files, ", ") + " set it") +
        ": SANE_CONFIG_DIR " + (config_set ? "'" + config_value + "'" : "not set") + ", PATH '" +
        (path != nullptr ? *path : std::string(kSystemdPath) + "' (systemd's default)") +
        (path != nullptr ? "'" : "") + ", LD_LIBRARY_PATH " +
        (get("LD_LIBRARY_PATH") != nullptr ? "'" + *get("LD_LIBRARY_PATH") + "'" : "not set");
    if (caller_set != config_set || caller != config_value)
        detail += "; your own SANE_CONFIG_DIR (" +
                  (caller_set ? "'" + caller + "'" : std::string("not set")) +
                  ") differs: front-ends that you start read that one";
    return {Verdict::info, "environment", detail, ""};
}
