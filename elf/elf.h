// What a program file is, read as the kernel and the dynamic loader read it, without running it:
// the ELF header and program headers (class, byte order, machine, the program interpreter), the
// dynamic section reached through them (needed libraries, RPATH, RUNPATH, SONAME), or the
// interpreter line of a #! script. Used by the library's spawn failure line and by mq4410-check.
// Everything is read with pread within the file's size and bounded by the constants below, so a
// damaged or hostile file costs a few reads and gives a description, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace elf {

// The kernel refuses a program header table larger than a page; a real program has about a dozen.
inline constexpr size_t kMaxHeaderTableBytes = 4096;
// Dynamic entries read at most: real programs and libraries carry a few dozen.
inline constexpr size_t kMaxDynamicEntries = 1024;
// A path, and so an interpreter, RPATH entry or library name, is at most PATH_MAX bytes.
inline constexpr size_t kMaxStringBytes = 4096;
// The kernel reads the first 256 bytes of a file for the #! line and for binfmt_misc's magic.
inline constexpr size_t kHeadBytes = 256;

enum class Format {
    elf,     // an ELF file whose headers read
    script,  // a #! script
    empty,   // no byte at all
    damaged, // an ELF file whose headers do not read: see problem
    other,   // neither ELF nor #!
};

struct Program {
    Format format = Format::other;
    std::string problem;             // for damaged: what is wrong
    int bits = 0;                    // 32 or 64
    bool big_endian = false;         //
    unsigned machine = 0;            // e_machine
    unsigned type = 0;               // e_type
    std::string interpreter;         // PT_INTERP, or the #! line's interpreter
    std::string argument;            // the #! line's optional argument
    bool dynamic = false;            // has a PT_DYNAMIC that reads
    std::vector<std::string> needed; // DT_NEEDED, in order
    std::string soname;              // DT_SONAME
    std::string rpath, runpath;      // DT_RPATH, DT_RUNPATH
    bool has_rpath = false, has_runpath = false;
    uint64_t flags_1 = 0;            // DT_FLAGS_1 (DF_1_PIE, DF_1_NODEFLIB)
    uint64_t entry = 0;              // e_entry
    std::vector<unsigned char> head; // the first kHeadBytes bytes, for binfmt_misc's magic
};

// Reads the program open at fd (regular file, any offset: only pread is used).
Program Read(int fd);
// Opens path read-only (close-on-exec; no link followed when nofollow) and reads it; a file that
// cannot be opened gives Format::other with problem set to the reason.
Program ReadFile(const std::string& path, bool nofollow = false);

// "x86-64", "Intel 80386", "AArch64", ... or "machine 1234".
std::string MachineName(unsigned machine);
// "32-bit Intel 80386", "64-bit big-endian PowerPC64": class, byte order when big, machine.
std::string ClassAndMachine(int bits, bool big_endian, unsigned machine);
std::string ClassAndMachine(const Program& p);

// Whether this machine's kernel runs the class and machine natively: the build's own, and on
// x86-64 also 32-bit x86 (with the i386 loader).
bool HostRuns(int bits, unsigned machine);
// The host's own machine, as named in the lines.
std::string HostName();

// The one more log line after a failed exec (ENOENT or ENOEXEC) of the program file at path:
// the missing interpreter, the class or machine this machine does not run, or why the file is no
// program. Empty when the file cannot be read or nothing in it explains the failure.
std::string ExecFailureCause(const std::string& path);

// s with every byte that is not printable ASCII shown as '?': texts from a file go into log
// lines and onto terminals.
std::string Printable(const std::string& s);

} // namespace elf
