// The program file checks: the program read as the kernel reads it (class, machine, interpreter
// or #! line, binfmt_misc for other machines) and its libraries found in the dynamic loader's
// order, every path resolved inside --root. Nothing is executed: no ldd, no loader run.
#include "check/check.h"

#include "check/lists.h"

#include "elf/elf.h"

#include <dirent.h>
#include <elf.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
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
// A program with its vendor's and the system's libraries loads a few dozen objects, a large
// desktop program a few hundred; past this bound the walk stops.
constexpr size_t kMaxObjects = 4096;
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

using check::Elements;
using check::Join;
using check::Split;

// A path resolved inside a root: every component looked at under the root, a link's absolute
// target taken from the root again, ".." never above it.
struct Rooted {
    bool found = false;
    std::string host; // where the file lies for this process
    std::string real; // its real path as seen inside the root
};

// The real path of an absolute path inside root; nullopt when a component does not exist, a link
// cannot be read or leads on too long, or a file that is no folder has components after it.
std::optional<std::string> RealPathInside(const std::string& root, const std::string& path) {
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
        if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
            if (n <= 0 || ++hops > kMaxLinkHops) return std::nullopt;
            const std::string t(target, static_cast<size_t>(n));
            if (t[0] == '/') done.clear();
            const std::vector<std::string> parts = Split(t, "/");
            todo.insert(todo.begin(), parts.begin(), parts.end());
            continue;
        }
        done.push_back(c);
        if (!S_ISDIR(st.st_mode) && !todo.empty()) return std::nullopt;
    }
    return here();
}

Rooted Resolve(const std::string& root, const std::string& path) {
    if (path.empty() || path[0] != '/') {
        // Relative to the front-end's working folder: taken as it is.
        struct stat st {};
        return {::stat(path.c_str(), &st) == 0, path, path};
    }
    const std::optional<std::string> real = RealPathInside(root, path);
    if (!real) return {false, root + path, path};
    return {true, root + *real, *real};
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
    std::string origin; // what $ORIGIN stands for in its dynamic entries
    elf::Program file;
    int loader = -1;
};

// The loader that runs a program of this class and machine, as Debian 12 builds it: its default
// folders, what $LIB and $PLATFORM stand for, the subfolders it tries in every folder before the
// folder itself, and the flags of its entries in /etc/ld.so.cache.
struct LoaderModel {
    std::vector<std::string> defaults;
    std::string lib, platform;
    std::vector<std::string> subdirs; // the empty one, the folder itself, last
    std::vector<std::string> hwcaps;  // the glibc-hwcaps names among them, best first
    uint32_t cache_flags = 0;         // 0: no cache entry is taken
};

// The glibc-hwcaps levels this CPU has, best first: the x86-64 loader searches these.
std::vector<std::string> HwcapsLevels() {
    std::vector<std::string> out;
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) out.push_back("x86-64-v4");
    if (__builtin_cpu_supports("x86-64-v3")) out.push_back("x86-64-v3");
    if (__builtin_cpu_supports("x86-64-v2")) out.push_back("x86-64-v2");
#endif
    return out;
}

// For 32-bit x86 the libc6-i386 loader's folders when the interpreter is that one, else the
// multiarch libc6:i386's (both when the interpreter is missing).
LoaderModel ModelFor(const elf::Program& p, const Rooted& interpreter) {
    LoaderModel m;
    if (p.bits == 64 && p.machine == EM_X86_64) {
        m.defaults = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib"};
        m.lib = "lib/x86_64-linux-gnu";
        m.platform = "x86_64";
        m.hwcaps = HwcapsLevels();
        for (const std::string& h : m.hwcaps)
            m.subdirs.push_back("glibc-hwcaps/" + h);
        // The legacy subfolders: the platform, "tls" and the x86_64 hardware capability.
        for (const char* s : {"tls/x86_64/x86_64", "tls/x86_64", "tls", "x86_64/x86_64", "x86_64"})
            m.subdirs.push_back(s);
        m.cache_flags = 0x0303; // FLAG_ELF_LIBC6 | FLAG_X8664_LIB64
    } else if (p.bits == 32 && p.machine == EM_386) {
        const std::string& r = interpreter.real;
        const bool lib32 = r.rfind("/lib32/", 0) == 0 || r.rfind("/usr/lib32/", 0) == 0;
        if (!interpreter.found)
            m.defaults = {
                "/lib/i386-linux-gnu", "/usr/lib/i386-linux-gnu", "/lib32", "/usr/lib32", "/lib", "/usr/lib"};
        else if (lib32)
            m.defaults = {"/lib32", "/usr/lib32", "/lib", "/usr/lib"};
        else
            m.defaults = {"/lib/i386-linux-gnu", "/usr/lib/i386-linux-gnu", "/lib", "/usr/lib"};
        m.lib = lib32 ? "lib32" : "lib/i386-linux-gnu";
        m.platform = "i686";
        for (const char* s : {"tls/i686", "tls", "i686"})
            m.subdirs.push_back(s);
        m.cache_flags = 0x0003; // FLAG_ELF_LIBC6
    } else {
        // Debian's multiarch loaders of the other ports search their triplet's folders first.
        static const struct {
            int bits;
            unsigned machine;
            const char* triplet;
        } kPorts[] = {{64, EM_AARCH64, "aarch64-linux-gnu"},   {32, EM_ARM, "arm-linux-gnueabihf"},
                      {64, EM_PPC64, "powerpc64le-linux-gnu"}, {64, EM_S390, "s390x-linux-gnu"},
                      {64, EM_RISCV, "riscv64-linux-gnu"},     {64, EM_MIPS, "mips64el-linux-gnuabi64"}};
        m.lib = "lib";
        for (const auto& port : kPorts)
            if (port.bits == p.bits && port.machine == p.machine) {
                m.defaults = {std::string("/lib/") + port.triplet, std::string("/usr/lib/") + port.triplet};
                m.lib = std::string("lib/") + port.triplet;
            }
        m.defaults.push_back("/lib");
        m.defaults.push_back("/usr/lib");
    }
    m.subdirs.push_back("");
    return m;
}

// /etc/ld.so.cache as ldconfig writes it since glibc 2.32: a header, fixed-size entries whose
// strings lie anywhere in the file, and an extension naming the glibc-hwcaps subfolders.
constexpr size_t kMaxCacheBytes = size_t{16} << 20; // a full Debian desktop's is under 200 KiB
constexpr size_t kCacheHeaderBytes = 48, kCacheEntryBytes = 24;
constexpr uint32_t kCacheExtensionMagic = 0xeaa42174;
constexpr uint32_t kMaxCacheExtensions = 64, kMaxCacheHwcaps = 64;

struct CacheEntry {
    std::string name, path;
    uint32_t flags = 0;
    int hwcaps = -1; // index into LdCache::hwcaps; -2 for a legacy hardware capability
};

struct LdCache {
    bool read = false;
    std::vector<CacheEntry> entries;
    std::vector<std::string> hwcaps;
};

LdCache ReadLdCache(const std::string& file) {
    LdCache c;
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "re"), std::fclose);
    struct stat st {};
    if (!in || ::fstat(::fileno(in.get()), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxCacheBytes)
        return c;
    std::vector<unsigned char> d(static_cast<size_t>(st.st_size));
    if (std::fread(d.data(), 1, d.size(), in.get()) != d.size()) return c;
    static const char kMagic[] = "glibc-ld.so.cache1.1";
    if (d.size() < kCacheHeaderBytes || std::memcmp(d.data(), kMagic, sizeof kMagic - 1) != 0) return c;
    // Written in the machine's own byte order: flags bit 1 little, 2 and 1 big.
    const bool little = (d[28] & 3) != 3;
    if (little != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)) return c;
    const auto u32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, d.data() + at, 4);
        return v;
    };
    const auto text = [&](uint32_t at) -> std::string {
        if (at >= d.size()) return "";
        const auto* begin = reinterpret_cast<const char*>(d.data()) + at;
        const size_t room = std::min(d.size() - at, elf::kMaxStringBytes);
        const size_t n = ::strnlen(begin, room);
        return n == room ? "" : std::string(begin, n);
    };
    const uint32_t nlibs = u32(20), ext = u32(32);
    if (nlibs > (d.size() - kCacheHeaderBytes) / kCacheEntryBytes) return c;
    if (ext != 0 && ext <= d.size() - 8 && u32(ext) == kCacheExtensionMagic) {
        const uint32_t count = std::min(u32(ext + 4), kMaxCacheExtensions);
        for (uint32_t i = 0; i < count && ext + 8 + (i + 1) * 16 <= d.size(); ++i) {
            const size_t s = ext + 8 + i * 16;
            const uint32_t tag = u32(s), at = u32(s + 8), size = u32(s + 12);
            if (tag != 1 || at > d.size() || size > d.size() - at) continue; // 1: glibc-hwcaps
            for (uint32_t k = 0; k < size / 4 && k < kMaxCacheHwcaps; ++k)
                c.hwcaps.push_back(text(u32(at + k * 4)));
        }
    }
    for (uint32_t i = 0; i < nlibs; ++i) {
        const size_t e = kCacheHeaderBytes + i * kCacheEntryBytes;
        CacheEntry ce;
        ce.flags = u32(e);
        ce.name = text(u32(e + 4));
        ce.path = text(u32(e + 8));
        uint64_t hwcap = 0;
        std::memcpy(&hwcap, d.data() + e + 16, 8);
        if ((hwcap >> 62 & 1) != 0) {
            const uint32_t index = static_cast<uint32_t>(hwcap);
            ce.hwcaps = index < c.hwcaps.size() ? static_cast<int>(index) : -2;
        } else if (hwcap != 0) {
            ce.hwcaps = -2;
        }
        if (!ce.name.empty() && !ce.path.empty()) c.entries.push_back(std::move(ce));
    }
    c.read = true;
    return c;
}

// The cache's file for name, as the loader picks it: the entry of the best glibc-hwcaps level this
// CPU has, else the plain one; none in the default folders for an object linked -z nodefaultlib.
std::string CacheLookup(const LdCache& c, const LoaderModel& m, const std::string& name, bool nodeflib) {
    std::string plain, best;
    size_t best_rank = SIZE_MAX;
    for (const CacheEntry& e : c.entries) {
        if (e.name != name || (e.flags != m.cache_flags && e.flags != 1) || m.cache_flags == 0) continue;
        if (nodeflib && std::find(m.defaults.begin(), m.defaults.end(), Folder(e.path)) != m.defaults.end())
            continue;
        if (e.hwcaps == -1) {
            if (plain.empty()) plain = e.path;
        } else if (e.hwcaps >= 0) {
            const auto at =
                std::find(m.hwcaps.begin(), m.hwcaps.end(), c.hwcaps[static_cast<size_t>(e.hwcaps)]);
            const size_t rank = static_cast<size_t>(at - m.hwcaps.begin());
            if (at != m.hwcaps.end() && rank < best_rank) {
                best_rank = rank;
                best = e.path;
            }
        }
    }
    return best.empty() ? plain : best;
}

bool TokenAt(const std::string& s, size_t at, const char* name, size_t& len) {
    const size_t n = std::strlen(name);
    if (s.compare(at + 1, n + 2, std::string("{") + name + "}") == 0) {
        len = n + 3;
        return true;
    }
    if (s.compare(at + 1, n, name) != 0) return false;
    const char next = at + 1 + n < s.size() ? s[at + 1 + n] : '\0';
    if (std::isalnum(static_cast<unsigned char>(next)) != 0 || next == '_') return false;
    len = n + 1;
    return true;
}

// s with $ORIGIN, $LIB and $PLATFORM (or ${...}) replaced as the loader replaces them; nullopt
// where the loader drops the element: $ORIGIN in secure mode, a token it has no value for.
std::optional<std::string> Expand(const std::string& s, const std::string& origin, const LoaderModel& m,
                                  bool secure) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t len = 0;
        if (s[i] != '$') {
            out += s[i++];
        } else if (TokenAt(s, i, "ORIGIN", len)) {
            if (secure || origin.empty()) return std::nullopt;
            out += origin;
            i += len;
        } else if (TokenAt(s, i, "LIB", len) || TokenAt(s, i, "PLATFORM", len)) {
            const std::string& v = len == 4 || len == 6 ? m.lib : m.platform;
            if (v.empty()) return std::nullopt;
            out += v;
            i += len;
        } else {
            out += s[i++];
        }
    }
    return out;
}

bool HasToken(const std::string& s) { return s.find('$') != std::string::npos; }

struct Folder_ {
    std::string dir;
    bool rooted = true; // LD_LIBRARY_PATH's plain folders are the check's own
};

// What the loader makes of one file it tries for a library, in the order it looks.
enum class Probe { absent, skipped, stops, loads };

struct ProbeResult {
    Probe what = Probe::absent;
    std::string note; // why skipped or why it stops there
    std::string fix;  // for an unreadable one
    Rooted at;
    elf::Program file;
};

ProbeResult ProbeLibrary(const CheckSettings& set, const std::string& root, const std::string& path,
                         const elf::Program& program) {
    ProbeResult r;
    r.at = Resolve(root, path);
    if (!r.at.found) return r;
    const std::string host = elf::Printable(r.at.host);
    const auto result = [&](Probe what, std::string note) {
        r.what = what;
        r.note = std::move(note);
        return r;
    };
    // Unreadable, for the user: the loader's open fails with EACCES and it looks further.
    if (!set.user.may(r.at.host, R_OK)) {
        const std::string closed = set.user.closed_folder(r.at.host);
        r.fix = closed.empty() ? "sudo chmod a+r " + host : "sudo chmod a+x " + elf::Printable(closed);
        return result(Probe::skipped,
                      "the user " + set.user.name() + " may not " +
                          (closed.empty() ? "read " + host : "enter " + elf::Printable(closed)));
    }
    struct stat st {};
    ::stat(r.at.host.c_str(), &st);
    if (S_ISFIFO(st.st_mode))
        return result(Probe::stops, host + " is a FIFO, where the loader waits for ever");
    if (S_ISDIR(st.st_mode))
        return result(Probe::stops, host + " is a directory (the loader stops: cannot read file data)");
    if (!S_ISREG(st.st_mode))
        return result(Probe::stops, host + " is not a regular file (the loader stops there)");
    r.file = elf::ReadFile(r.at.host, true);
    const elf::Program& f = r.file;
    const size_t ehsize = program.bits == 64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    const bool magic = f.head.size() >= SELFMAG && std::memcmp(f.head.data(), ELFMAG, SELFMAG) == 0;
    if (f.head.size() < ehsize)
        return result(Probe::stops, host + " is too short for an ELF library (file too short)");
    if (!magic) return result(Probe::stops, host + " is no ELF library (invalid ELF header)");
    // A wrong class or machine the loader passes by; anything else wrong ends the load.
    if (f.head[EI_CLASS] != (program.bits == 64 ? ELFCLASS64 : ELFCLASS32))
        return result(Probe::skipped,
                      host + " is " + (f.bits != 0 ? elf::ClassAndMachine(f) : "of another ELF class"));
    if ((f.head[EI_DATA] == ELFDATA2MSB) != program.big_endian)
        return result(Probe::stops, host + " is of the other byte order (the loader stops there)");
    if (f.machine != program.machine) return result(Probe::skipped, host + " is " + elf::ClassAndMachine(f));
    if (f.format == elf::Format::damaged)
        return result(Probe::stops, host + " is damaged: " + f.problem + " (the loader stops there)");
    if (f.type != ET_DYN)
        return result(Probe::stops, host + " is a program, no library (cannot dynamically load executable)");
    if ((f.flags_1 & DF_1_PIE) != 0)
        return result(
            Probe::stops,
            host + " is a program, no library (cannot dynamically load position-independent executable)");
    r.what = Probe::loads;
    return r;
}

class CLibraryWalk {
  public:
    CLibraryWalk(const CheckSettings& set, const Object& program, LoaderModel model,
                 std::vector<std::string> ld_library_path, bool secure)
        : m_set(set), m_model(std::move(model)), m_env(std::move(ld_library_path)), m_secure(secure) {
        ReadLdConf(set.root, "/etc/ld.so.conf", 0, m_conf_files, m_conf);
        m_cache = ReadLdCache(set.root + "/etc/ld.so.cache");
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
        std::vector<std::string> fixes; // for a candidate the user may not read
        bool ldconfig = false;          // a folder of ld.so.conf holds it, the cache does not
        bool stops = false;             // a file the loader cannot load ends the search
        std::string stop_at;
    };
    const std::vector<Missing>& missing() const { return m_missing; }
    // Name and host path of each library found, in the order the loader loads them.
    const std::vector<std::pair<std::string, std::string>>& found() const { return m_found; }
    // It gave up at kMaxObjects, so what it found is not the whole tree.
    bool stopped() const { return m_stopped; }

  private:
    std::vector<Folder_> dirs(int from) const {
        std::vector<Folder_> out;
        const Object& o = m_objects[static_cast<size_t>(from)];
        const auto add = [&](const std::string& list, const Object& of) {
            if (list.empty()) return;
            for (const std::string& e : Elements(list, ":")) {
                const std::optional<std::string> d =
                    Expand(e.empty() ? "." : e, of.origin, m_model, m_secure);
                if (d && out.size() < kMaxSearchDirs) out.push_back({*d});
            }
        };
        // RPATH only when the needing object has no RUNPATH: its own, then its loaders' up to the
        // program, each that has no RUNPATH itself.
        if (!o.file.has_runpath)
            for (int l = from; l >= 0; l = m_objects[static_cast<size_t>(l)].loader) {
                const Object& up = m_objects[static_cast<size_t>(l)];
                if (up.file.has_rpath && !up.file.has_runpath) add(up.file.rpath, up);
            }
        if (!m_secure)
            for (const std::string& e : m_env) {
                const std::optional<std::string> d =
                    Expand(e.empty() ? "." : e, m_objects[0].origin, m_model, false);
                // A folder that $ORIGIN names lies inside the root; the others are the check's own.
                if (d && out.size() < kMaxSearchDirs) out.push_back({*d, HasToken(e)});
            }
        if (o.file.has_runpath) add(o.file.runpath, o);
        return out;
    }

    // Two folders may lead to one file (/lib and /usr/lib): one note for it.
    static void Note(Missing& miss, const std::string& n) {
        if (std::find(miss.notes.begin(), miss.notes.end(), n) == miss.notes.end()) miss.notes.push_back(n);
    }

    // Where the loader looks for name, in order: whole paths in the root or the check's own
    // folders (true: inside the root).
    std::vector<std::pair<std::string, bool>> tries(const std::string& name, int from, bool nodeflib) const {
        std::vector<std::pair<std::string, bool>> out;
        if (name.find('/') != std::string::npos) {
            out.push_back({name, name[0] == '/'});
            return out;
        }
        for (const Folder_& d : dirs(from))
            for (const std::string& sub : m_model.subdirs)
                out.push_back({d.dir + (sub.empty() ? "" : "/" + sub) + "/" + name, d.rooted});
        const std::string cached = CacheLookup(m_cache, m_model, name, nodeflib);
        if (!cached.empty()) out.push_back({cached, true});
        if (!nodeflib)
            for (const std::string& d : m_model.defaults)
                for (const std::string& sub : m_model.subdirs)
                    out.push_back({d + (sub.empty() ? "" : "/" + sub) + "/" + name, true});
        return out;
    }

    // Not in the cache: a folder of ld.so.conf that holds it needs ldconfig run.
    void conf_hint(const std::string& name, Missing& miss) const {
        if (name.find('/') != std::string::npos) return;
        for (const std::string& d : m_conf) {
            const ProbeResult r = ProbeLibrary(m_set, m_set.root, d + "/" + name, m_objects[0].file);
            if (r.what != Probe::loads) continue;
            if (name.rfind("lib", 0) == 0) {
                Note(miss, elf::Printable(r.at.host) + " is in a folder of ld.so.conf but not in the cache");
                miss.ldconfig = true;
            } else {
                Note(miss, elf::Printable(r.at.host) +
                               " is in a folder of ld.so.conf, but ldconfig caches only files named lib*");
            }
            return;
        }
    }

    void find(const std::string& wanted, int from) {
        const Object& by = m_objects[static_cast<size_t>(from)];
        const bool nodeflib = (by.file.flags_1 & DF_1_NODEFLIB) != 0;
        Missing miss{wanted, Base(by.name), {}, {}, false, false, ""};
        m_names.insert(wanted); // looked for once
        std::string name = wanted;
        if (HasToken(name)) {
            const std::optional<std::string> e = Expand(name, by.origin, m_model, m_secure);
            if (!e) {
                Note(miss, "its $ token has no value here");
                m_missing.push_back(miss);
                return;
            }
            name = *e;
        }
        for (const auto& [path, rooted] : tries(name, from, nodeflib)) {
            const ProbeResult r = ProbeLibrary(m_set, rooted ? m_set.root : "", path, m_objects[0].file);
            if (r.what == Probe::absent) continue;
            if (r.what == Probe::skipped) {
                Note(miss, r.note);
                if (!r.fix.empty() &&
                    std::find(miss.fixes.begin(), miss.fixes.end(), r.fix) == miss.fixes.end())
                    miss.fixes.push_back(r.fix);
                continue;
            }
            if (r.what == Probe::stops) {
                Note(miss, r.note);
                miss.stops = true;
                miss.stop_at = r.at.host;
                m_missing.push_back(miss);
                return;
            }
            if (!r.file.soname.empty()) m_names.insert(r.file.soname);
            // Shown where the loader opens it, not where its links lead.
            m_found.push_back({wanted, (rooted ? m_set.root : "") + path});
            bool loaded = false;
            for (const Object& o : m_objects)
                loaded = loaded || o.at.real == r.at.real;
            // $ORIGIN of a library is the folder of the path the loader opened, links not followed.
            if (!loaded) m_objects.push_back({wanted, r.at, Folder(path), r.file, from});
            return;
        }
        conf_hint(name, miss);
        m_missing.push_back(miss);
    }

    const CheckSettings& m_set;
    std::vector<Missing> m_missing;
    std::vector<std::pair<std::string, std::string>> m_found;
    bool m_stopped = false;
    LoaderModel m_model;
    std::vector<std::string> m_env, m_conf;
    bool m_secure = false;
    LdCache m_cache;
    int m_conf_files = 0;
    std::vector<Object> m_objects;
    std::set<std::string> m_names;
};

const char kReinstall[] = "reinstall the Orvix scanner driver package";

// The fix for a file the user must read and run: the missing permissions in one chmod, or the
// folder above it that the user may not enter.
std::string PermissionFix(const CUser& user, const std::string& host) {
    const std::string closed = user.closed_folder(host);
    if (!closed.empty()) return "sudo chmod a+x " + elf::Printable(closed);
    const bool r = user.may(host, R_OK), x = user.may(host, X_OK);
    return std::string("sudo chmod a+") + (r ? "" : "r") + (x ? "" : "x") + " " + elf::Printable(host);
}

// The package of a file that a Debian package owns under a fixed name, to reinstall.
std::string ReinstallFix(const std::string& path, unsigned machine) {
    const char* p = PackageOf(Base(path));
    if (p == nullptr) return kReinstall;
    return std::string("sudo apt install --reinstall ") + p + (machine == EM_386 ? ":i386" : "");
}

// The kernel follows a #! chain this deep (exec_binprm's loop), then fails with ELOOP.
constexpr int kMaxExecDepth = 5;

// What the kernel makes of the program: the ELF program it ends up loading (through #! lines),
// with the interpreter that loads it, or the failure.
struct Start {
    std::string elf_path; // host path of the ELF program that runs (empty when none)
    elf::Program elf;
    Rooted interpreter;
};

// Secure mode: the kernel starts a set-user-ID, set-group-ID or file-capability program with
// other credentials (unless the file system is mounted nosuid), and marks it non-dumpable.
std::string SecureMode(const CUser& user, const std::string& path) {
    struct stat st {};
    struct statvfs fs {};
    if (::stat(path.c_str(), &st) != 0 || (::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) != 0))
        return "";
    if ((st.st_mode & S_ISUID) != 0 && st.st_uid != user.uid()) return "set-user-ID";
    if ((st.st_mode & S_ISGID) != 0 && (st.st_mode & S_IXGRP) != 0 && st.st_gid != user.gid())
        return "set-group-ID";
    if (user.uid() != 0 && ::getxattr(path.c_str(), "security.capability", nullptr, 0) > 0)
        return "file-capability";
    return "";
}

// The "interpreter" line, worked out as the kernel starts the program: the file itself, the
// interpreter of each #! line, the ELF program loaded at last, and that program's interpreter.
class CStartWalk {
  public:
    CStartWalk(const CheckSettings& set, const std::vector<BinfmtEntry>& entries, const std::string& name,
               Start& start)
        : m_set(set), m_entries(entries), m_name(name), m_who(set.user.name()), m_start(start) {}

    CheckLine run(const std::string& path, const elf::Program& first) {
        if (std::optional<CheckLine> refused = refusal(path, first)) return *refused;
        m_file = elf::Printable(path);
        m_host = path;
        m_p = first;
        for (int depth = 0;; ++depth) {
            if (depth > kMaxExecDepth)
                return fail(m_what + ": the kernel follows #! lines " + std::to_string(kMaxExecDepth) +
                                " deep at most (Too many levels of symbolic links)",
                            kReinstall);
            const BinfmtEntry* entry = MatchBinfmt(m_entries, m_p.head);
            const std::string lead = m_what.empty() ? m_file : m_what + " " + m_file + ", which";
            switch (m_p.format) {
            case elf::Format::empty:
                return fail(lead + " is empty, no program the kernel can start", kReinstall);
            case elf::Format::damaged: return fail(lead + " is damaged: " + m_p.problem, kReinstall);
            case elf::Format::other:
                if (entry == nullptr)
                    return fail(lead + " is neither an ELF program nor a #! script, so the kernel refuses it "
                                       "(Exec format error)",
                                kReinstall);
                return ok(
                    lead +
                    " is no ELF program or script; this machine runs it through the binfmt_misc entry " +
                    elf::Printable(entry->name) + " (" + elf::Printable(entry->interpreter) + ")");
            case elf::Format::script:
                if (std::optional<CheckLine> refused = script(lead)) return *refused;
                continue;
            case elf::Format::elf: break;
            }
            if (std::optional<CheckLine> ended = program(lead, entry)) return *ended;
            return interpreter();
        }
    }

  private:
    CheckLine fail(std::string detail, std::string fix) const {
        return {Verdict::fail, m_name, std::move(detail), std::move(fix)};
    }
    CheckLine ok(std::string detail) const { return {Verdict::ok, m_name, std::move(detail), ""}; }

    // What ends the start before the kernel looks at the file's bytes, or what keeps the backend
    // from the program's image data.
    std::optional<CheckLine> refusal(const std::string& path, const elf::Program& first) const {
        if (first.format == elf::Format::other && !first.problem.empty())
            return CheckLine{Verdict::skip, m_name,
                             elf::Printable(path) + " cannot be read: " + first.problem, ""};
        if (!m_set.user.may(path, R_OK))
            return fail(elf::Printable(path) + " is not readable by " + m_who +
                            ": the kernel starts it, but marks it non-dumpable, so the backend cannot reach "
                            "its image data (/proc/PID/fd)",
                        PermissionFix(m_set.user, path));
        if (const std::string secure = SecureMode(m_set.user, path); !secure.empty())
            return fail(elf::Printable(path) + " is a " + secure +
                            " program: the kernel starts it with other "
                            "credentials and marks it non-dumpable, so the backend cannot reach its image "
                            "data (/proc/PID/fd)",
                        secure == "file-capability" ? "sudo setcap -r " + elf::Printable(path)
                                                    : "sudo chmod u-s,g-s " + elf::Printable(path));
        return std::nullopt;
    }

    // A #! line: its interpreter, which must be a regular file the user may read and run, is the
    // file the kernel loads next. Nothing when it is.
    std::optional<CheckLine> script(const std::string& lead) {
        m_what = lead + " is a script for";
        const std::string in = m_p.interpreter;
        const Rooted at = Resolve(m_set.root, in);
        if (!at.found) {
            if (!in.empty() && in.back() == '\r')
                return fail(m_what + " " + elf::Printable(in) +
                                ": its #! line ends in a DOS line end, so the kernel looks for a name with a "
                                "carriage return, which does not exist",
                            "sed -i 's/\\r$//' " + m_file);
            return fail(m_what + " " + elf::Printable(in) + ", which does not exist" +
                            (m_set.root.empty() ? "" : " under " + m_set.root) +
                            ", so the kernel refuses to start it (No such file or directory)",
                        "for " + elf::Printable(in) +
                            ": sudo apt install apt-file && sudo apt update && apt-file search " +
                            elf::Printable(in));
        }
        struct stat st {};
        ::stat(at.host.c_str(), &st);
        if (!S_ISREG(st.st_mode))
            return fail(m_what + " " + Shown(in, at.host) + ", which is " +
                            (S_ISDIR(st.st_mode) ? "a directory" : "no regular file") +
                            ", so the kernel refuses to start it (Permission denied)",
                        kReinstall);
        if (!m_set.user.may(at.host, R_OK | X_OK))
            return fail(m_what + " " + Shown(in, at.host) + ", which the user " + m_who +
                            " may not read and run",
                        PermissionFix(m_set.user, at.host));
        m_file = Shown(in, at.host);
        m_host = at.host;
        m_p = elf::ReadFile(at.host);
        return std::nullopt;
    }

    // The ELF program the kernel loads: one this machine runs (itself or through binfmt_misc), a
    // program and not another kind of ELF file, static or with an interpreter. Nothing when it
    // has an interpreter, which is looked at next.
    std::optional<CheckLine> program(const std::string& lead, const BinfmtEntry* entry) {
        m_what = lead + " is a " + elf::ClassAndMachine(m_p) + " program";
        if (!elf::HostRuns(m_p.bits, m_p.machine)) {
            m_start.elf = m_p;
            if (entry == nullptr)
                return fail(m_what + ", which this " + elf::HostName() +
                                " machine does not run: no binfmt_misc entry takes it, so the kernel refuses "
                                "it (Exec format error)",
                            "install the Orvix driver package built for amd64 or i386; a program for another "
                            "machine runs only through an emulator: sudo apt install qemu-user-binfmt");
            m_what += ", run through the binfmt_misc entry " + elf::Printable(entry->name) + " (" +
                      elf::Printable(entry->interpreter) + ")";
        }
        if (m_p.type != ET_EXEC && m_p.type != ET_DYN)
            return fail(lead + " is an ELF file of type " + std::to_string(m_p.type) +
                            ", no program, so the kernel refuses it (Exec format error)",
                        kReinstall);
        if (m_p.interpreter.empty()) {
            if (m_p.type == ET_DYN && (m_p.flags_1 & DF_1_PIE) == 0)
                return fail(lead + " is a " + elf::ClassAndMachine(m_p) +
                                " shared library, not a program: it has neither an interpreter nor the mark "
                                "of a static program",
                            kReinstall);
            m_start.elf_path = m_host;
            m_start.elf = m_p;
            return ok(m_what + ", statically linked: it needs no interpreter");
        }
        m_what += "; its interpreter is";
        return std::nullopt;
    }

    // The program's interpreter: there, a regular file the user may read and run, and a loader
    // of the program's own class and machine.
    CheckLine interpreter() {
        const elf::Program& p = m_p;
        // Its libraries are looked for even when its interpreter is wrong: the fix may need both.
        m_start.elf_path = m_host;
        m_start.elf = p;
        Rooted& interp = m_start.interpreter;
        interp = Resolve(m_set.root, p.interpreter);
        if (!interp.found) {
            std::string fix =
                HasToken(p.interpreter) ? kReinstall : InstallRemedy({p.interpreter}, p.machine);
            return fail(m_what + " " + elf::Printable(p.interpreter) + ", which does not exist" +
                            (m_set.root.empty() ? "" : " under " + m_set.root) +
                            ", so the kernel refuses to start it (No such file or directory)",
                        fix);
        }
        const std::string shown = Shown(p.interpreter, interp.host);
        struct stat st {};
        ::stat(interp.host.c_str(), &st);
        if (!S_ISREG(st.st_mode))
            return fail(m_what + " " + shown + ", which is " +
                            (S_ISDIR(st.st_mode) ? "a directory" : "no regular file") +
                            ", so the kernel refuses to start it",
                        ReinstallFix(p.interpreter, p.machine));
        if (!m_set.user.may(interp.host, R_OK | X_OK))
            return fail(m_what + " " + shown + ", which the user " + m_who + " may not read and run",
                        PermissionFix(m_set.user, interp.host));
        const elf::Program l = elf::ReadFile(interp.host);
        std::string wrong;
        if (l.format != elf::Format::elf)
            wrong = l.format == elf::Format::empty     ? "empty"
                    : l.format == elf::Format::damaged ? "damaged: " + l.problem
                                                       : "no ELF file";
        else if (l.bits != p.bits || l.machine != p.machine || l.big_endian != p.big_endian)
            wrong = "a " + elf::ClassAndMachine(l) + " file, the loader of another machine";
        else if ((l.type != ET_DYN && l.type != ET_EXEC) || !l.interpreter.empty() || !l.needed.empty() ||
                 l.entry == 0)
            wrong =
                "no program loader (a loader needs no interpreter and no library, and has an entry point)";
        if (!wrong.empty())
            return fail(m_what + " " + shown + ", which is " + wrong + ", so the program cannot start",
                        ReinstallFix(p.interpreter, p.machine));
        return ok(m_what + " " + shown + ", which " + m_who + " may read and run");
    }

    const CheckSettings& m_set;
    const std::vector<BinfmtEntry>& m_entries;
    const std::string m_name;
    const std::string& m_who;
    Start& m_start;
    std::string m_file; // the file the kernel looks at now, as shown
    std::string m_host; // and where it lies for this process
    std::string m_what; // the sentence so far: what each file was
    elf::Program m_p;
};

// Each library the loader does not find, with what needed it and why it passed its candidates by.
std::vector<std::string> DescribeMissing(const std::vector<CLibraryWalk::Missing>& missing) {
    std::vector<std::string> out;
    for (const auto& m : missing) {
        std::string s = elf::Printable(m.name) + " (needed by " + elf::Printable(m.by);
        for (const std::string& n : m.notes)
            s += "; " + n;
        out.push_back(s + ")");
    }
    return out;
}

// The fixes for the missing libraries, each once: the packages to install first, then the files
// to move, ldconfig, the permissions.
std::string MissingFix(const std::vector<CLibraryWalk::Missing>& missing, unsigned machine) {
    std::vector<std::string> names, fixes;
    const auto fix = [&fixes](const std::string& f) {
        if (std::find(fixes.begin(), fixes.end(), f) == fixes.end()) fixes.push_back(f);
    };
    for (const auto& m : missing) {
        if (m.stops)
            fix("move " + elf::Printable(m.stop_at) +
                " out of the loader's way, or reinstall the package that "
                "owns it (dpkg -S " +
                elf::Printable(m.stop_at) + ")");
        else if (m.ldconfig)
            fix("sudo ldconfig");
        else if (!m.fixes.empty())
            for (const std::string& f : m.fixes)
                fix(f);
        else if (!HasToken(m.name))
            names.push_back(m.name);
    }
    if (!names.empty()) fixes.insert(fixes.begin(), InstallRemedy(names, machine));
    return fixes.empty() ? kReinstall : Join(fixes, "; ");
}

CheckLine LibrariesLine(const CheckSettings& set, const std::vector<BinfmtEntry>& entries,
                        const std::string& name, const std::string& path, const CheckLine& interpreter_line,
                        const Start& start) {
    const elf::Program& p = start.elf;
    const bool foreign = p.format == elf::Format::elf && !elf::HostRuns(p.bits, p.machine) &&
                         MatchBinfmt(entries, p.head) == nullptr;
    if (foreign) return {Verdict::skip, name, "this machine does not run the program", ""};
    if (start.elf_path.empty())
        return {Verdict::skip, name,
                interpreter_line.verdict == Verdict::fail ? "the program does not start"
                                                          : "not an ELF program",
                ""};
    if (p.interpreter.empty() || !p.dynamic) return {Verdict::ok, name, "none: statically linked", ""};
    const bool script = start.elf_path != path;

    const bool secure = !SecureMode(set.user, path).empty();
    const char* env = std::getenv("LD_LIBRARY_PATH");
    const std::string env_note =
        secure ? "LD_LIBRARY_PATH does not count for a set-user-ID, set-group-ID or file-capability program"
               : std::string("LD_LIBRARY_PATH as this check has it: ") +
                     (env != nullptr ? "'" + elf::Printable(env) + "'" : "not set") +
                     " (a front-end's, saned's say, may differ)";

    // The check was given host paths; inside the root the program lies at the path without it.
    const std::string inside =
        start.elf_path.rfind(set.root, 0) == 0 ? start.elf_path.substr(set.root.size()) : start.elf_path;
    const Rooted at = Resolve(set.root, inside);
    const Object program{start.elf_path, at, Folder(at.real), p, -1};
    CLibraryWalk walk(set, program, ModelFor(p, start.interpreter),
                      secure ? std::vector<std::string>{} : check::LoaderLibraryPath(), secure);
    if (start.interpreter.found) walk.preload(p.interpreter);
    walk.run();

    const std::string kind = std::string(script ? "the script's interpreter, " : "the ") +
                             elf::ClassAndMachine(p) + " program" +
                             (script ? " " + elf::Printable(start.elf_path) : "");
    std::vector<std::string> found;
    for (const auto& [lib, where] : walk.found())
        found.push_back(elf::Printable(lib) + " => " + elf::Printable(where));
    if (walk.missing().empty() && !walk.stopped())
        return {Verdict::ok, name,
                std::to_string(found.size()) + " found for " + kind + ": " + Join(found, ", ") + "; " +
                    env_note,
                ""};

    const std::vector<std::string> missing = DescribeMissing(walk.missing());
    std::string detail = missing.empty() ? "" : "not found for " + kind + ": " + Join(missing, ", ") + "; ";
    if (walk.stopped())
        detail += "the check stopped after " + std::to_string(kMaxObjects) +
                  " libraries, more than any real program loads; ";
    detail += std::to_string(found.size()) + " found; " + env_note;
    return {Verdict::fail, name, detail, MissingFix(walk.missing(), p.machine)};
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
    // Read once, so that both lines speak of the same entries.
    const std::vector<BinfmtEntry> entries = ReadBinfmt(set.binfmt_dir);
    Start start;
    out.push_back(CStartWalk(set, entries, "interpreter " + model, start).run(path, p));
    out.push_back(LibrariesLine(set, entries, "libraries " + model, path, out.back(), start));
}
