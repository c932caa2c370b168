// The program file checks: the program read as the kernel reads it (class, machine, interpreter
// or #! line, binfmt_misc for other machines) and its libraries found in the dynamic loader's
// order, every path resolved inside --root. Nothing is executed: no ldd, no loader run.
#include "check/check.h"

#include "elf/elf.h"

#include <dirent.h>
#include <elf.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>

namespace {

// The kernel follows at most 40 links in one lookup; a longer chain is a loop.
constexpr int kMaxLinkHops = 40;
// A program with its vendor's and the system's libraries loads a few dozen objects; more is a
// loop or a hostile file, and the walk stops there.
constexpr size_t kMaxObjects = 256;
// Folders tried for one library: RPATH chains, LD_LIBRARY_PATH and ld.so.conf hold a few dozen.
constexpr size_t kMaxSearchDirs = 512;
// ld.so.conf: a handful of files of a few lines, includes a level or two deep.
constexpr int kMaxConfFiles = 256;
constexpr int kMaxConfLines = 4096;
constexpr int kMaxIncludeDepth = 8;
constexpr size_t kConfLineSize = 4096;
// binfmt_misc: a few entries of a few short lines (a magic is at most 128 bytes, hex-encoded).
constexpr int kMaxBinfmtEntries = 256;
constexpr size_t kBinfmtFileBytes = 4096;

std::string Join(const std::vector<std::string>& parts, const char* sep) {
    std::string s;
    for (const std::string& p : parts)
        s += (s.empty() ? "" : sep) + p;
    return s;
}

std::vector<std::string> Split(const std::string& s, const char* seps) {
    std::vector<std::string> out;
    for (size_t at = 0; at <= s.size();) {
        const size_t end = std::min(s.find_first_of(seps, at), s.size());
        if (end > at) out.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A path resolved inside a root: every component looked at under the root, a link's absolute
// target taken from the root again, ".." never above it.
struct Rooted {
    bool found = false;
    std::string host; // where the file lies for this process
    std::string real; // its real path as seen inside the root
};

Rooted Resolve(const std::string& root, const std::string& path) {
    Rooted r;
    if (path.empty() || path[0] != '/') {
        // Relative to the front-end's working folder: taken as it is.
        struct stat st {};
        r.found = ::stat(path.c_str(), &st) == 0;
        r.host = r.real = path;
        return r;
    }
    std::vector<std::string> done;
    std::deque<std::string> todo;
    for (const std::string& c : Split(path, "/"))
        todo.push_back(c);
    int hops = 0;
    const auto here = [&] { return "/" + Join(done, "/"); };
    while (!todo.empty()) {
        const std::string c = todo.front();
        todo.pop_front();
        if (c == ".") continue;
        if (c == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        const std::string at = root + (done.empty() ? "" : here()) + "/" + c;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            r.host = root + path;
            r.real = path;
            return r;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
            if (n <= 0 || ++hops > kMaxLinkHops) {
                r.host = root + path;
                r.real = path;
                return r;
            }
            const std::string t(target, static_cast<size_t>(n));
            if (t[0] == '/') done.clear();
            const std::vector<std::string> parts = Split(t, "/");
            todo.insert(todo.begin(), parts.begin(), parts.end());
            continue;
        }
        done.push_back(c);
        if (!S_ISDIR(st.st_mode) && !todo.empty()) {
            r.host = root + path;
            r.real = path;
            return r;
        }
    }
    r.found = true;
    r.real = here();
    r.host = root + r.real;
    return r;
}

std::string Folder(const std::string& real) {
    const size_t slash = real.rfind('/');
    return slash == 0 ? "/" : slash == std::string::npos ? "." : real.substr(0, slash);
}

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Shown as the user wrote it, with where it was looked for when that is elsewhere.
std::string Shown(const std::string& path, const std::string& host) {
    return host == path ? elf::Printable(path) : elf::Printable(path) + " (" + elf::Printable(host) + ")";
}

// ld.so.conf and the files it includes, as ldconfig reads them: folders, "include" globs.
void ReadLdConf(const std::string& root, const std::string& file, int depth, int& files,
                std::vector<std::string>& dirs) {
    if (depth > kMaxIncludeDepth || ++files > kMaxConfFiles) return;
    const Rooted at = Resolve(root, file);
    if (!at.found) return;
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(at.host.c_str(), "re"), std::fclose);
    if (!in) return;
    char piece[kConfLineSize];
    for (int n = 0; n < kMaxConfLines && std::fgets(piece, sizeof piece, in.get()) != nullptr; ++n) {
        std::string line = piece;
        line = line.substr(0, line.find('#'));
        const std::vector<std::string> words = Split(line, " \t\r\n");
        if (words.empty()) continue;
        if (words[0] == "include") {
            for (size_t w = 1; w < words.size(); ++w) {
                const std::string pattern = words[w][0] == '/' ? words[w] : Folder(at.real) + "/" + words[w];
                glob_t g{};
                if (::glob((root + pattern).c_str(), 0, nullptr, &g) == 0)
                    for (size_t i = 0; i < g.gl_pathc; ++i)
                        ReadLdConf(root, std::string(g.gl_pathv[i]).substr(root.size()), depth + 1, files,
                                   dirs);
                ::globfree(&g);
            }
            continue;
        }
        if (words[0] == "hwcap") continue;
        for (const std::string& w : Split(line, " \t\r\n:,"))
            if (w[0] == '/' && dirs.size() < kMaxSearchDirs) dirs.push_back(w.substr(0, w.find('=')));
    }
}

// The package of a library of the usual ones, without the architecture.
const char* PackageOf(const std::string& name) {
    static const std::pair<const char*, const char*> kTable[] = {
        {"ld-linux.so.2", "libc6"},
        {"ld-linux-x86-64.so.2", "libc6"},
        {"libc.so.6", "libc6"},
        {"libm.so.6", "libc6"},
        {"libpthread.so.0", "libc6"},
        {"libdl.so.2", "libc6"},
        {"librt.so.1", "libc6"},
        {"libstdc++.so.6", "libstdc++6"},
        {"libgcc_s.so.1", "libgcc-s1"},
        {"libusb-1.0.so.0", "libusb-1.0-0"},
        {"libjpeg.so.62", "libjpeg62-turbo"},
    };
    for (const auto& [lib, package] : kTable)
        if (name == lib) return package;
    return nullptr;
}

// What the user types on Debian 12 amd64 for missing files of a program of this machine: the
// table's packages in one apt install, apt-file for the rest, i386 added first for a 32-bit x86
// program.
std::string InstallRemedy(const std::vector<std::string>& names, unsigned machine) {
    const bool i386 = machine == EM_386;
    std::vector<std::string> packages, unknown;
    for (const std::string& n : names) {
        const char* p = PackageOf(Base(n));
        const std::string item = p != nullptr ? std::string(p) + (i386 ? ":i386" : "") : elf::Printable(n);
        auto& list = p != nullptr ? packages : unknown;
        bool seen = false;
        for (const std::string& x : list)
            seen = seen || x == item;
        if (!seen) list.push_back(item);
    }
    std::vector<std::string> steps;
    if (!packages.empty())
        steps.push_back(std::string(i386 ? "sudo dpkg --add-architecture i386 && sudo apt update && " : "") +
                        "sudo apt install " + Join(packages, " "));
    for (const std::string& u : unknown)
        steps.push_back("for " + u + ": sudo apt install apt-file && sudo apt update && apt-file search " +
                        (i386 ? "-a i386 " : "") + u);
    return Join(steps, "; ");
}

// The first bytes of the file against an entry: (byte & mask) == (magic & mask) from offset.
bool Matches(const BinfmtEntry& e, const std::vector<unsigned char>& head) {
    if (e.magic.empty() || e.offset + e.magic.size() > head.size()) return false;
    for (size_t i = 0; i < e.magic.size(); ++i) {
        const unsigned char m = i < e.mask.size() ? e.mask[i] : 0xff;
        if ((head[e.offset + i] & m) != (e.magic[i] & m)) return false;
    }
    return true;
}

std::vector<unsigned char> Hex(const std::string& s) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < s.size() && out.size() < elf::kHeadBytes; i += 2) {
        char* end = nullptr;
        const std::string two = s.substr(i, 2);
        const unsigned long v = std::strtoul(two.c_str(), &end, 16);
        if (end != two.c_str() + 2) return {};
        out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

// One object of the walk: the program or a library, and the object whose need brought it in.
struct Object {
    std::string name;
    Rooted at;
    elf::Program file;
    int loader = -1;
};

struct Candidate {
    std::string dir;
    bool rooted = true; // LD_LIBRARY_PATH's folders are the check's own
};

class CLibraryWalk {
  public:
    CLibraryWalk(const CheckSettings& set, const Object& program, std::vector<std::string> defaults,
                 std::vector<std::string> ld_library_path)
        : m_set(set), m_defaults(std::move(defaults)), m_env(std::move(ld_library_path)) {
        ReadLdConf(set.root, "/etc/ld.so.conf", 0, m_conf_files, m_conf);
        m_objects.push_back(program);
    }

    // A name the loader already has: the interpreter, by its path and its file name.
    void preload(const std::string& name) {
        m_names.insert(name);
        m_names.insert(Base(name));
        m_found.push_back({Base(name), m_set.root + name});
    }

    void run() {
        for (size_t i = 0; i < m_objects.size(); ++i) {
            const std::vector<std::string> needed = m_objects[i].file.needed;
            for (const std::string& n : needed) {
                if (m_names.count(n) != 0) continue;
                if (m_objects.size() >= kMaxObjects) {
                    m_stopped = true;
                    return;
                }
                find(n, static_cast<int>(i));
            }
        }
    }

    struct Missing {
        std::string name, by;
        std::vector<std::string> notes;
        std::string unreadable; // a candidate the user may not read
    };
    std::vector<Missing> m_missing;
    std::vector<std::pair<std::string, std::string>> m_found; // name, host path
    bool m_stopped = false;

  private:
    std::vector<Candidate> dirs(int from) const {
        std::vector<Candidate> out;
        const Object& o = m_objects[static_cast<size_t>(from)];
        const auto add = [&](const std::string& list, const Object& of) {
            for (std::string d : Split(list, ":")) {
                for (const char* token : {"${ORIGIN}", "$ORIGIN"})
                    for (size_t at; (at = d.find(token)) != std::string::npos;)
                        d.replace(at, std::strlen(token), Folder(of.at.real));
                // Other dynamic string tokens ($LIB, $PLATFORM) are left out.
                if (d.find('$') == std::string::npos && out.size() < kMaxSearchDirs) out.push_back({d});
            }
        };
        // RPATH only when the needing object has no RUNPATH: its own, then its loaders' up to the
        // program, each that has no RUNPATH itself.
        if (!o.file.has_runpath)
            for (int l = from; l >= 0; l = m_objects[static_cast<size_t>(l)].loader) {
                const Object& up = m_objects[static_cast<size_t>(l)];
                if (up.file.has_rpath && !up.file.has_runpath) add(up.file.rpath, up);
            }
        for (const std::string& d : m_env)
            if (out.size() < kMaxSearchDirs) out.push_back({d, false});
        if (o.file.has_runpath) add(o.file.runpath, o);
        for (const std::string& d : m_conf)
            if (out.size() < kMaxSearchDirs) out.push_back({d});
        for (const std::string& d : m_defaults)
            out.push_back({d});
        return out;
    }

    void find(const std::string& name, int from) {
        const Object& by = m_objects[static_cast<size_t>(from)];
        Missing miss{name, Base(by.name), {}, {}};
        // Two folders may lead to one file (/lib and /usr/lib): one note for it.
        const auto note = [&miss](const std::string& n) {
            for (const std::string& had : miss.notes)
                if (had == n) return;
            miss.notes.push_back(n);
        };
        std::vector<Candidate> tries;
        if (name.find('/') != std::string::npos)
            tries.push_back({"", name[0] == '/'});
        else
            tries = dirs(from);
        for (const Candidate& c : tries) {
            const std::string path = c.dir.empty() ? name : c.dir + "/" + name;
            const Rooted at = Resolve(c.rooted ? m_set.root : "", path);
            if (!at.found) continue;
            if (!m_set.user.may(at.host, R_OK)) {
                note(m_set.user.m_name + " may not read " + elf::Printable(at.host));
                miss.unreadable = at.host;
                continue;
            }
            const elf::Program file = elf::ReadFile(at.host, true);
            const Object& program = m_objects[0];
            if (file.format != elf::Format::elf) {
                note(elf::Printable(at.host) + " is no ELF library");
                continue;
            }
            if (file.bits != program.file.bits || file.machine != program.file.machine) {
                note(elf::Printable(at.host) + " is " + elf::ClassAndMachine(file));
                continue;
            }
            m_names.insert(name);
            if (!file.soname.empty()) m_names.insert(file.soname);
            // Shown where the loader opens it, not where its links lead.
            m_found.push_back({name, (c.rooted ? m_set.root : "") + path});
            bool loaded = false;
            for (const Object& o : m_objects)
                loaded = loaded || o.at.real == at.real;
            if (!loaded) m_objects.push_back({name, at, file, from});
            return;
        }
        m_names.insert(name); // reported once
        m_missing.push_back(miss);
    }

    const CheckSettings& m_set;
    std::vector<std::string> m_defaults, m_env, m_conf;
    int m_conf_files = 0;
    std::vector<Object> m_objects;
    std::set<std::string> m_names;
};

// The default folders of the loader that runs a program of this class and machine: for 32-bit
// x86 the libc6-i386 loader's when the interpreter is that one, else the multiarch libc6:i386's.
std::vector<std::string> DefaultDirs(const elf::Program& p, const Rooted& interpreter) {
    if (p.bits == 64 && p.machine == EM_X86_64)
        return {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib"};
    if (p.bits == 32 && p.machine == EM_386) {
        const std::string& r = interpreter.real;
        if (!interpreter.found) // either loader may come: the folders of both
            return {
                "/lib/i386-linux-gnu", "/usr/lib/i386-linux-gnu", "/lib32", "/usr/lib32", "/lib", "/usr/lib"};
        if (r.rfind("/lib32/", 0) == 0 || r.rfind("/usr/lib32/", 0) == 0)
            return {"/lib32", "/usr/lib32", "/lib", "/usr/lib"};
        return {"/lib/i386-linux-gnu", "/usr/lib/i386-linux-gnu", "/lib", "/usr/lib"};
    }
    return {"/lib", "/usr/lib"};
}

const char kReinstall[] = "reinstall the Orvix scanner driver package";

// The "interpreter" line: what the file is and how the kernel would start it.
CheckLine InterpreterLine(const CheckSettings& set, const std::string& name, const std::string& path,
                          const elf::Program& p, Rooted& interp) {
    const std::string& who = set.user.m_name;
    const std::string file = elf::Printable(path);
    const auto fail = [&](std::string detail, std::string fix) {
        return CheckLine{Verdict::fail, name, std::move(detail), std::move(fix)};
    };
    const auto ok = [&](std::string detail) { return CheckLine{Verdict::ok, name, std::move(detail), ""}; };
    const std::vector<BinfmtEntry> entries = ReadBinfmt(set.binfmt_dir);
    const BinfmtEntry* entry = MatchBinfmt(entries, p.head);
    std::string what;
    switch (p.format) {
    case elf::Format::empty: return fail(file + " is empty, no program the kernel can start", kReinstall);
    case elf::Format::damaged: return fail(file + " is damaged: " + p.problem, kReinstall);
    case elf::Format::other:
        if (!p.problem.empty()) return {Verdict::skip, name, file + " cannot be read: " + p.problem, ""};
        if (entry == nullptr)
            return fail(file + " is neither an ELF program nor a #! script, so the kernel refuses it (Exec "
                               "format error)",
                        kReinstall);
        return ok(file + " is no ELF program or script; this machine runs it through the binfmt_misc entry " +
                  elf::Printable(entry->name) + " (" + elf::Printable(entry->interpreter) + ")");
    case elf::Format::script: what = file + " is a script for"; break;
    case elf::Format::elf:
        what = file + " is a " + elf::ClassAndMachine(p) + " program";
        if (!elf::HostRuns(p.bits, p.machine)) {
            if (entry == nullptr)
                return fail(
                    what + ", which this " + elf::HostName() +
                        " machine does not run: no binfmt_misc entry takes it, so the kernel refuses it "
                        "(Exec format error)",
                    "install the Orvix driver package built for amd64 or i386; a program for another "
                    "machine runs only through an emulator: sudo apt install qemu-user-binfmt");
            what += ", run through the binfmt_misc entry " + elf::Printable(entry->name) + " (" +
                    elf::Printable(entry->interpreter) + ")";
        }
        if (p.interpreter.empty()) return ok(what + ", statically linked: it needs no interpreter");
        what += "; its interpreter is";
        break;
    }
    interp = Resolve(set.root, p.interpreter);
    if (!interp.found) {
        const bool script = p.format == elf::Format::script;
        std::string fix = script ? "for " + elf::Printable(p.interpreter) +
                                       ": sudo apt install apt-file && sudo apt update && apt-file search " +
                                       elf::Printable(p.interpreter)
                                 : InstallRemedy({p.interpreter}, p.machine);
        return fail(what + " " + elf::Printable(p.interpreter) + ", which does not exist" +
                        (set.root.empty() ? "" : " under " + set.root) +
                        ", so the kernel refuses to start it (No such file or directory)",
                    fix);
    }
    const std::string shown = Shown(p.interpreter, interp.host);
    if (!set.user.may(interp.host, R_OK | X_OK))
        return fail(what + " " + shown + ", which " + who +
                        " may not run (it takes read and execute permission)",
                    "sudo chmod a+rx " + elf::Printable(interp.host));
    return ok(what + " " + shown + ", which " + who + " may read and run");
}

std::vector<std::string> LibraryPathOfThisCheck() {
    const char* v = std::getenv("LD_LIBRARY_PATH");
    return v != nullptr ? Split(v, ":;") : std::vector<std::string>{};
}

CheckLine LibrariesLine(const CheckSettings& set, const std::string& name, const std::string& path,
                        const elf::Program& p, const Rooted& interp) {
    if (p.format != elf::Format::elf)
        return {Verdict::skip, name,
                p.format == elf::Format::script ? "a script: its interpreter's libraries are not looked at"
                                                : "not an ELF program",
                ""};
    if (!elf::HostRuns(p.bits, p.machine) && MatchBinfmt(ReadBinfmt(set.binfmt_dir), p.head) == nullptr)
        return {Verdict::skip, name, "this machine does not run the program", ""};
    if (p.interpreter.empty() || !p.dynamic) return {Verdict::ok, name, "none: statically linked", ""};

    struct stat st {};
    ::stat(path.c_str(), &st);
    // The loader ignores LD_LIBRARY_PATH for a set-user-ID or set-group-ID program.
    const bool secure = (st.st_mode & (S_ISUID | S_ISGID)) != 0;
    const char* env = std::getenv("LD_LIBRARY_PATH");
    const std::string env_note = secure ? "LD_LIBRARY_PATH does not count for a set-user-ID program"
                                        : std::string("LD_LIBRARY_PATH as this check has it: ") +
                                              (env != nullptr ? "'" + elf::Printable(env) + "'" : "not set") +
                                              " (a front-end's, saned's say, may differ)";

    // The check was given the host path; inside the root the program lies at the path without it.
    const Object program{path, Resolve(set.root, path.substr(set.root.size())), p, -1};
    CLibraryWalk walk(set, program, DefaultDirs(p, interp),
                      secure ? std::vector<std::string>{} : LibraryPathOfThisCheck());
    if (interp.found) walk.preload(p.interpreter);
    walk.run();

    const std::string kind = "the " + elf::ClassAndMachine(p) + " program";
    std::vector<std::string> found;
    for (const auto& [lib, at] : walk.m_found)
        found.push_back(elf::Printable(lib) + " => " + elf::Printable(at));
    if (walk.m_missing.empty() && !walk.m_stopped)
        return {Verdict::ok, name,
                std::to_string(found.size()) + " found for " + kind + ": " + Join(found, ", ") + "; " +
                    env_note,
                ""};

    std::vector<std::string> missing, names, fixes;
    for (const auto& m : walk.m_missing) {
        std::string s = elf::Printable(m.name) + " (needed by " + elf::Printable(m.by);
        for (const std::string& n : m.notes)
            s += "; " + n;
        missing.push_back(s + ")");
        if (m.unreadable.empty())
            names.push_back(m.name);
        else
            fixes.push_back("sudo chmod a+r " + elf::Printable(m.unreadable));
    }
    if (!names.empty()) fixes.insert(fixes.begin(), InstallRemedy(names, p.machine));
    std::string detail = "not found for " + kind + ": " + Join(missing, ", ");
    if (walk.m_stopped) detail += "; the walk stopped after " + std::to_string(kMaxObjects) + " objects";
    detail += "; " + std::to_string(found.size()) + " found; " + env_note;
    return {Verdict::fail, name, detail, fixes.empty() ? kReinstall : Join(fixes, "; ")};
}

} // namespace

std::vector<BinfmtEntry> ReadBinfmt(const std::string& dir) {
    std::vector<BinfmtEntry> out;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return out;
    int seen = 0;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string n = e->d_name;
        if (n == "." || n == ".." || n == "register" || n == "status") continue;
        if (++seen > kMaxBinfmtEntries) break;
        std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen((dir + "/" + n).c_str(), "re"), std::fclose);
        if (!in) continue;
        char text[kBinfmtFileBytes + 1];
        const size_t got = std::fread(text, 1, kBinfmtFileBytes, in.get());
        text[got] = '\0';
        BinfmtEntry b;
        b.name = n;
        for (const std::string& line : Split(std::string(text, got), "\n")) {
            const size_t sp = line.find(' ');
            const std::string key = line.substr(0, sp),
                              value = sp == std::string::npos ? "" : line.substr(sp + 1);
            if (key == "enabled") b.enabled = true;
            if (key == "interpreter") b.interpreter = value;
            if (key == "flags:") b.flags = value;
            if (key == "offset") b.offset = std::strtoul(value.c_str(), nullptr, 10);
            if (key == "magic") b.magic = Hex(value);
            if (key == "mask") b.mask = Hex(value);
        }
        if (b.offset < elf::kHeadBytes) out.push_back(b);
    }
    return out;
}

const BinfmtEntry* MatchBinfmt(const std::vector<BinfmtEntry>& entries,
                               const std::vector<unsigned char>& head) {
    for (const BinfmtEntry& e : entries)
        if (e.enabled && Matches(e, head)) return &e;
    return nullptr;
}

void CheckProgramFile(const CheckSettings& set, const std::string& model, const std::string& path,
                      std::vector<CheckLine>& out) {
    // Read where its links lead inside the root, the last step not followed again.
    const Rooted at = Resolve(set.root, path.substr(set.root.size()));
    const elf::Program p = elf::ReadFile(at.found ? at.host : path, at.found);
    Rooted interp;
    out.push_back(InterpreterLine(set, "interpreter " + model, path, p, interp));
    out.push_back(LibrariesLine(set, "libraries " + model, path, p, interp));
}
