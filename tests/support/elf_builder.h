// Small ELF files made to order, since the machines have no 32-bit toolchain: either class, either
// byte order, any machine, with a PT_INTERP, a PT_DYNAMIC (DT_NEEDED, DT_RPATH, DT_RUNPATH,
// DT_SONAME) and one PT_LOAD over the whole file that holds the string table. With a marker path
// on x86-64 or Intel 80386 the entry point creates that file and exits, so a fixture program that
// anybody runs leaves the marker behind.
#pragma once

#include <string>
#include <vector>

namespace elf_builder {

struct Spec {
    int bits = 64;
    bool big_endian = false;
    unsigned machine = 62; // EM_X86_64
    bool library = false;  // ET_DYN at address 0 instead of ET_EXEC
    std::string interpreter;
    std::vector<std::string> needed;
    std::string rpath, runpath, soname;
    std::string marker;        // created by the entry point (x86-64 and Intel 80386 only)
    bool pause = false;        // after the marker the entry point waits for a signal instead of exiting
    bool entry = false;        // a library whose entry point is the marker code (a static PIE, say)
    unsigned long flags_1 = 0; // DT_FLAGS_1: DF_1_PIE 0x08000000, DF_1_NODEFLIB 0x800
};

// Field offsets for tests that damage a file on purpose.
inline constexpr size_t PhoffAt(int bits) { return bits == 64 ? 32 : 28; }

std::vector<unsigned char> Build(const Spec& spec);
// Writes Build(spec) to path with mode, making the folders above it.
void Write(const std::string& path, const Spec& spec, unsigned mode = 0755);
void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes, unsigned mode = 0755);

// An /etc/ld.so.cache in the format ldconfig writes (glibc 2.32 and later) with these entries
// (name, full path), all of the given flags (0x0303 for x86-64, 0x0003 for 32-bit x86).
void WriteLdCache(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
                  unsigned flags);

} // namespace elf_builder
