// The program file reader: ELF header, program headers and dynamic section, or the #! line.
#include "elf/elf.h"

#include "base/unique_fd.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace elf {

namespace {

// The bytes of the file at fd, read only within its size.
class CFileBytes {
  public:
    // Keeps the descriptor without owning it, and the size as measured once by the caller. If the
    // file shrinks afterwards, pread comes up short and read() returns false.
    CFileBytes(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
    uint64_t size() const { return m_size; }
    // Whether [offset, offset + n) lies within the file, without overflow.
    bool within(uint64_t offset, uint64_t n) const { return offset <= m_size && n <= m_size - offset; }
    // Exactly n bytes at offset into buf, or false.
    bool read(uint64_t offset, void* buf, size_t n) const {
        if (!within(offset, n)) return false;
        auto* out = static_cast<unsigned char*>(buf);
        // pread may deliver fewer bytes than asked, so the loop goes on from what it has. End of
        // file and an error both give up, and n == 0 succeeds without a call.
        for (size_t got = 0; got < n;) {
            const ssize_t r = ::pread(m_fd, out + got, n - got, static_cast<off_t>(offset + got));
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

  private:
    int m_fd;
    uint64_t m_size;
};

// Fields of the ELF structures in the file's byte order and class.
struct CLayout {
    bool big = false;
    bool wide = false; // 64-bit
    uint64_t u16(const unsigned char* p) const { return get(p, 2); }
    uint64_t u32(const unsigned char* p) const { return get(p, 4); }
    // Addresses, offsets and sizes take 8 bytes in a 64-bit file and 4 in a 32-bit one; this reads
    // either into the same type.
    uint64_t word(const unsigned char* p) const { return get(p, wide ? 8 : 4); }
    // Builds the value from its most significant byte down, so neither host byte order nor
    // alignment matters. The bytes 3e 00 give 0x3e when little-endian (p[1] first, then p[0]) and
    // 0x3e00 when big-endian.
    uint64_t get(const unsigned char* p, int n) const {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | p[big ? i : n - 1 - i];
        return v;
    }
};

// Where a program header puts its bytes: filesz bytes at offset in the file appear at vaddr in
// memory. ReadDynamic uses this to turn an address back into a file offset.
struct Segment {
    uint64_t vaddr, offset, filesz;
};

// Works on its own copy of p and keeps all that was filled in so far, so a damaged result can
// still carry its bits, machine or interpreter.
Program Damaged(Program p, std::string why) {
    p.format = Format::damaged;
    p.problem = std::move(why);
    return p;
}

// The #! line as the kernel takes it: blanks, the interpreter, blanks, one optional argument.
Program ReadScript(Program p) {
    const auto& h = p.head;
    // Read() has already matched the two bytes of "#!", so skipping them stays within the head.
    size_t end = 2;
    while (end < h.size() && h[end] != '\n' && h[end] != '\0')
        ++end;
    const std::string line(h.begin() + 2, h.begin() + static_cast<long>(end));
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // For "#! /bin/sh -e x " the line is " /bin/sh -e x ": at becomes 1 and stop 8, giving the
    // interpreter "/bin/sh" and the argument "-e x". Blanks inside the argument stay, as it is one
    // argument.
    size_t at = 0;
    while (at < line.size() && blank(line[at]))
        ++at;
    size_t stop = at;
    while (stop < line.size() && !blank(line[stop]))
        ++stop;
    // The name is cut only when it touches the end of a full head with no newline or NUL seen. A
    // shorter file that ends without a newline is complete. This has to be worked out before the
    // next loop moves stop past the blanks.
    const bool cut = stop == line.size() && end == h.size() && h.size() == kHeadBytes;
    p.format = Format::script;
    p.interpreter = line.substr(at, stop - at);
    while (stop < line.size() && blank(line[stop]))
        ++stop;
    std::string arg = line.substr(stop);
    while (!arg.empty() && blank(arg.back()))
        arg.pop_back();
    p.argument = arg;
    if (p.interpreter.empty()) return Damaged(p, "its #! line names no interpreter");
    // The kernel refuses an interpreter name that runs past what it reads; an argument is cut.
    if (cut) return Damaged(p, "its #! line is longer than the kernel reads");
    return p;
}

// A NUL-terminated string at offset, before limit; nullopt when it is not terminated in time.
std::optional<std::string> ReadString(const CFileBytes& file, uint64_t offset, uint64_t limit) {
    // limit is exclusive. This test also keeps the subtraction below from wrapping.
    if (offset >= limit) return std::nullopt;
    const uint64_t room = limit - offset;
    // The window includes the terminator, so the longest string returned is kMaxStringBytes - 1
    // characters.
    const size_t n = static_cast<size_t>(room < kMaxStringBytes ? room : kMaxStringBytes);
    std::string s(n, '\0');
    if (!file.read(offset, s.data(), n)) return std::nullopt;
    const size_t nul = s.find('\0');
    if (nul == std::string::npos) return std::nullopt;
    s.resize(nul);
    return s;
}

// The dynamic section: its entries, and the strings they name, found through the PT_LOAD
// segment that holds DT_STRTAB's address, as the loader finds them in memory.
Program ReadDynamic(Program p, const CFileBytes& file, const CLayout& l, uint64_t offset, uint64_t filesz,
                    const std::vector<Segment>& loads) {
    const size_t entry = l.wide ? 16 : 8;
    uint64_t count = filesz / entry;
    if (count > kMaxDynamicEntries) count = kMaxDynamicEntries;
    if (!file.within(offset, count * entry))
        return Damaged(p, "its dynamic section lies beyond the end of the file");
    std::vector<unsigned char> table(static_cast<size_t>(count * entry));
    if (!file.read(offset, table.data(), table.size()))
        return Damaged(p, "its dynamic section cannot be read");

    std::vector<uint64_t> needed;
    std::optional<uint64_t> strtab, strsz, rpath, runpath, soname;
    for (size_t i = 0; i < count; ++i) {
        const unsigned char* e = table.data() + i * entry;
        const uint64_t tag = l.word(e), val = l.word(e + entry / 2);
        if (tag == DT_NULL) break;
        if (tag == DT_NEEDED) needed.push_back(val);
        if (tag == DT_STRTAB) strtab = val;
        if (tag == DT_STRSZ) strsz = val;
        if (tag == DT_RPATH) rpath = val;
        if (tag == DT_RUNPATH) runpath = val;
        if (tag == DT_SONAME) soname = val;
        if (tag == DT_FLAGS_1) p.flags_1 = val;
    }
    p.dynamic = true;
    if (needed.empty() && !rpath && !runpath && !soname) return p;
    if (!strtab) return Damaged(p, "its dynamic section has no string table");
    const Segment* seg = nullptr;
    for (const Segment& s : loads)
        if (*strtab >= s.vaddr && *strtab - s.vaddr < s.filesz) seg = &s;
    if (seg == nullptr) return Damaged(p, "its string table lies in no loaded segment of the file");
    // The segment's bytes that the file holds, then the table's within them.
    if (seg->offset >= file.size()) return Damaged(p, "its string table lies beyond the end of the file");
    const uint64_t held = file.size() - seg->offset < seg->filesz ? file.size() - seg->offset : seg->filesz;
    const uint64_t into = *strtab - seg->vaddr;
    if (into >= held) return Damaged(p, "its string table lies beyond the end of the file");
    const uint64_t start = seg->offset + into;
    uint64_t limit = seg->offset + held;
    if (strsz && *strsz < limit - start) limit = start + *strsz;

    const auto string = [&](uint64_t at) -> std::optional<std::string> {
        if (at >= limit - start) return std::nullopt;
        return ReadString(file, start + at, limit);
    };
    for (uint64_t n : needed) {
        const auto s = string(n);
        if (!s) return Damaged(p, "a needed library's name lies outside its string table");
        p.needed.push_back(*s);
    }
    const std::pair<std::optional<uint64_t>*, std::string*> texts[] = {
        {&rpath, &p.rpath}, {&runpath, &p.runpath}, {&soname, &p.soname}};
    for (const auto& [at, out] : texts) {
        if (!*at) continue;
        const auto s = string(**at);
        if (!s) return Damaged(p, "its RPATH, RUNPATH or SONAME lies outside its string table");
        *out = *s;
    }
    p.has_rpath = rpath.has_value();
    p.has_runpath = runpath.has_value();
    return p;
}

Program ReadElf(Program p, const CFileBytes& file) {
    const auto& h = p.head;
    if (h.size() < EI_NIDENT) return Damaged(p, "its ELF header is cut short");
    CLayout l;
    if (h[EI_CLASS] != ELFCLASS32 && h[EI_CLASS] != ELFCLASS64)
        return Damaged(p, "its ELF class " + std::to_string(h[EI_CLASS]) + " is neither 32- nor 64-bit");
    if (h[EI_DATA] != ELFDATA2LSB && h[EI_DATA] != ELFDATA2MSB)
        return Damaged(p, "its ELF byte order " + std::to_string(h[EI_DATA]) + " is unknown");
    l.wide = h[EI_CLASS] == ELFCLASS64;
    l.big = h[EI_DATA] == ELFDATA2MSB;
    p.bits = l.wide ? 64 : 32;
    p.big_endian = l.big;
    const size_t ehsize = l.wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    if (h.size() < ehsize)
        return Damaged(p, "its ELF header is cut short: " + std::to_string(h.size()) + " of " +
                              std::to_string(ehsize) + " bytes");
    const unsigned char* e = h.data();
    p.type = static_cast<unsigned>(l.u16(e + 16));
    p.machine = static_cast<unsigned>(l.u16(e + 18));
    p.entry = l.word(e + 24);
    const uint64_t phoff = l.word(e + (l.wide ? 32 : 28));
    const uint64_t phentsize = l.u16(e + (l.wide ? 54 : 42));
    const uint64_t phnum = l.u16(e + (l.wide ? 56 : 44));
    const size_t want = l.wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    if (phnum == 0) return Damaged(p, "it has no program headers");
    if (phentsize != want)
        return Damaged(p, "its program headers are " + std::to_string(phentsize) + " bytes each, not " +
                              std::to_string(want));
    const uint64_t bytes = phnum * phentsize;
    if (bytes > kMaxHeaderTableBytes)
        return Damaged(p, "its program header table of " + std::to_string(bytes) +
                              " bytes is larger than the kernel takes");
    if (!file.within(phoff, bytes))
        return Damaged(p, "its program header table lies beyond the end of the file");
    std::vector<unsigned char> table(static_cast<size_t>(bytes));
    if (!file.read(phoff, table.data(), table.size()))
        return Damaged(p, "its program header table cannot be read");

    std::vector<Segment> loads;
    std::optional<Segment> interp, dynamic;
    for (uint64_t i = 0; i < phnum; ++i) {
        const unsigned char* ph = table.data() + i * phentsize;
        const uint64_t type = l.u32(ph);
        const Segment s = l.wide ? Segment{l.word(ph + 16), l.word(ph + 8), l.word(ph + 32)}
                                 : Segment{l.word(ph + 8), l.word(ph + 4), l.word(ph + 16)};
        // A segment that the file does not hold faults (SIGBUS) when the program first touches it.
        if (type == PT_LOAD && !file.within(s.offset, s.filesz))
            return Damaged(p, "a loaded segment lies beyond the end of the file (cut short?)");
        if (type == PT_LOAD) loads.push_back(s);
        // The kernel and the loader take the first of each.
        if (type == PT_INTERP && !interp) interp = s;
        if (type == PT_DYNAMIC && !dynamic) dynamic = s;
    }
    if (interp) {
        if (interp->filesz < 2 || interp->filesz > kMaxStringBytes)
            return Damaged(p, "its interpreter path is " + std::to_string(interp->filesz) + " bytes long");
        if (!file.within(interp->offset, interp->filesz))
            return Damaged(p, "its interpreter path lies beyond the end of the file");
        std::string path(static_cast<size_t>(interp->filesz), '\0');
        if (!file.read(interp->offset, path.data(), path.size()) || path.back() != '\0')
            return Damaged(p, "its interpreter path is not terminated");
        path.resize(path.find('\0'));
        p.interpreter = path;
    }
    p.format = Format::elf;
    if (dynamic) return ReadDynamic(p, file, l, dynamic->offset, dynamic->filesz, loads);
    return p;
}

// stat follows symbolic links, so a link that points nowhere counts as missing.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

// Leaves fd open for the caller. The format stays Format::other until a reader sets it, so the
// early returns only fill in problem.
Program Read(int fd) {
    Program p;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        p.problem = "it is not a regular file";
        return p;
    }
    const CFileBytes file(fd, static_cast<uint64_t>(st.st_size));
    p.head.resize(static_cast<size_t>(file.size() < kHeadBytes ? file.size() : kHeadBytes));
    if (!file.read(0, p.head.data(), p.head.size())) {
        // An empty head together with Format::other is how ExecFailureCause recognises a file it
        // could not read.
        p.head.clear();
        p.problem = "it cannot be read";
        return p;
    }
    if (p.head.empty()) {
        p.format = Format::empty;
        return p;
    }
    // The length tests come first because the head may be as short as one byte.
    if (p.head.size() >= 2 && p.head[0] == '#' && p.head[1] == '!') return ReadScript(p);
    if (p.head.size() >= 4 && std::memcmp(p.head.data(), ELFMAG, SELFMAG) == 0) return ReadElf(p, file);
    return p;
}

Program ReadFile(const std::string& path, bool nofollow) {
    // O_NONBLOCK: a FIFO put in the program's place must not hold the caller in open.
    const UniqueFD fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (nofollow ? O_NOFOLLOW : 0)));
    if (!fd.owns()) {
        Program p;
        p.problem = std::strerror(errno);
        return p;
    }
    return Read(fd.get());
}

std::string MachineName(unsigned machine) {
    switch (machine) {
    case EM_386: return "Intel 80386";
    case EM_X86_64: return "x86-64";
    case EM_AARCH64: return "AArch64";
    case EM_ARM: return "ARM";
    case EM_MIPS: return "MIPS";
    case EM_PPC: return "PowerPC";
    case EM_PPC64: return "PowerPC64";
    case EM_S390: return "S/390";
    case EM_RISCV: return "RISC-V";
    case EM_SPARC: return "SPARC";
    case EM_SPARCV9: return "SPARC V9";
    case EM_IA_64: return "IA-64";
    case EM_68K: return "Motorola 68000";
    default: return "machine " + std::to_string(machine);
    }
}

std::string ClassAndMachine(int bits, bool big_endian, unsigned machine) {
    return std::to_string(bits) + "-bit " + (big_endian ? "big-endian " : "") + MachineName(machine);
}

std::string ClassAndMachine(const Program& p) { return ClassAndMachine(p.bits, p.big_endian, p.machine); }

bool HostRuns(int bits, unsigned machine) {
#if defined(__x86_64__)
    // Class and machine must match as a pair: a 32-bit file marked EM_X86_64 is refused.
    return (bits == 64 && machine == EM_X86_64) || (bits == 32 && machine == EM_386);
#elif defined(__i386__)
    return bits == 32 && machine == EM_386;
#elif defined(__aarch64__)
    return (bits == 64 && machine == EM_AARCH64) || (bits == 32 && machine == EM_ARM);
#else
    (void)bits;
    (void)machine;
    return false;
#endif
}

std::string HostName() {
#if defined(__x86_64__)
    return MachineName(EM_X86_64);
#elif defined(__i386__)
    return MachineName(EM_386);
#elif defined(__aarch64__)
    return MachineName(EM_AARCH64);
#else
    return "this machine";
#endif
}

std::string ExecFailureCause(const std::string& path) {
    const Program p = ReadFile(path);
    const std::string file = Printable(path);
    std::string cause;
    switch (p.format) {
    case Format::empty: cause = file + " is empty, no program"; break;
    case Format::damaged: cause = file + " is damaged: " + p.problem; break;
    case Format::other:
        // An empty head here means the file was not opened, not regular or not readable. None of
        // these says anything about its contents, so the cause stays empty.
        if (!p.head.empty()) cause = file + " is neither an ELF program nor a #! script";
        break;
    case Format::script:
        if (!Exists(p.interpreter))
            cause = file + " is a script whose interpreter " + Printable(p.interpreter) + " does not exist";
        break;
    case Format::elf:
        // The machine is tested before the interpreter, because a foreign program's interpreter is
        // often missing too and would hide the real cause.
        if (!HostRuns(p.bits, p.machine))
            cause = file + " is a " + ClassAndMachine(p) + " program, which this " + HostName() +
                    " machine does not run";
        else if (!p.interpreter.empty() && !Exists(p.interpreter))
            cause = file + " is a " + ClassAndMachine(p) + " program whose interpreter " +
                    Printable(p.interpreter) + " does not exist";
        break;
    }
    // An empty cause is returned as it is, so the caller never gets the suffix alone.
    return cause.empty() ? cause : cause + "; mq4410-check says more";
}

std::string Printable(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c < 0x20 || c > 0x7e) c = '?';
    return out;
}

} // namespace elf
