#include "tests/support/elf_builder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <filesystem>
#include <fstream>

namespace elf_builder {

namespace {

constexpr unsigned kX86_64 = 62, kI386 = 3;

class CWriter {
  public:
    CWriter(bool big) : m_big(big) {}
    std::vector<unsigned char> bytes;
    void put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            // Most significant byte first for big-endian: put(0x1234, 2) appends 12 34, and in
            // little-endian order 34 12.
            const int shift = 8 * (m_big ? n - 1 - i : i);
            bytes.push_back(static_cast<unsigned char>(v >> shift));
        }
    }
    // Overwrites n bytes that are already there; at + n must not pass the end, since nothing
    // checks it or grows the vector.
    void set(size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            bytes[at + static_cast<size_t>(i)] =
                static_cast<unsigned char>(v >> (8 * (m_big ? n - 1 - i : i)));
    }
    void text(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
    }

  private:
    bool m_big;
};

// open(marker, O_WRONLY | O_CREAT, 0644); exit(0), or pause() over and over: the marker's path
// follows the code.
std::vector<unsigned char> MarkerCode(unsigned machine, uint64_t code_addr, const std::string& marker,
                                      bool pause) {
    std::vector<unsigned char> c;
    if (machine == kX86_64) {
        c = {0x48, 0x8d, 0x3d, 26, 0, 0,    0,                 // lea rdi, [rip + 26]
             0xbe, 0x41, 0,    0,  0,                          // mov esi, 0x41
             0xba, 0xa4, 0x01, 0,  0,                          // mov edx, 0644
             0xb8, 2,    0,    0,  0, 0x0f, 0x05,              // mov eax, 2 (open); syscall
             0x31, 0xff, 0xb8, 60, 0, 0,    0,    0x0f, 0x05}; // xor edi, edi; exit
        if (pause) {
            const unsigned char wait[] = {0xb8, 34, 0, 0, 0, 0x0f, 0x05, 0xeb, 0xf7}; // pause; again
            std::copy(std::begin(wait), std::end(wait), c.end() - 9);
        }
    } else if (machine == kI386) {
        const uint64_t path = code_addr + 31;
        c = {0xbb,
             static_cast<unsigned char>(path),
             static_cast<unsigned char>(path >> 8),
             static_cast<unsigned char>(path >> 16),
             static_cast<unsigned char>(path >> 24), // mov ebx, path
             0xb9,
             0x41,
             0,
             0,
             0,
             0xba,
             0xa4,
             0x01,
             0,
             0, // mov ecx, 0x41; mov edx, 0644
             0xb8,
             5,
             0,
             0,
             0,
             0xcd,
             0x80, // mov eax, 5 (open); int 0x80
             0x31,
             0xdb,
             0xb8,
             1,
             0,
             0,
             0,
             0xcd,
             0x80}; // xor ebx, ebx; exit
        if (pause) {
            const unsigned char wait[] = {0xb8, 29, 0, 0, 0, 0xcd, 0x80, 0xeb, 0xf7}; // pause; again
            std::copy(std::begin(wait), std::end(wait), c.end() - 9);
        }
    } else {
        return c;
    }
    c.insert(c.end(), marker.begin(), marker.end());
    c.push_back(0);
    return c;
}

} // namespace

std::vector<unsigned char> Build(const Spec& s) {
    const bool wide = s.bits == 64;
    const int word = wide ? 8 : 4;
    const size_t ehsize = wide ? 64 : 52, phentsize = wide ? 56 : 32;
    const uint64_t base = s.library ? 0 : (wide ? 0x400000 : 0x8048000);
    const bool dynamic =
        !s.needed.empty() || !s.rpath.empty() || !s.runpath.empty() || !s.soname.empty() || s.flags_1 != 0;
    const size_t phnum = size_t{1} + (s.interpreter.empty() ? 0u : 1u) + (dynamic ? 1u : 0u);

    CWriter w(s.big_endian);
    // e_ident, then the header with its offsets filled in below.
    w.bytes = {0x7f,
               'E',
               'L',
               'F',
               static_cast<unsigned char>(wide ? 2 : 1),
               static_cast<unsigned char>(s.big_endian ? 2 : 1),
               1,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0};
    w.put(s.library ? 3 : 2, 2); // e_type
    w.put(s.machine, 2);
    w.put(1, 4); // e_version
    const size_t entry_at = w.bytes.size();
    w.put(0, word);      // e_entry
    w.put(ehsize, word); // e_phoff
    w.put(0, word);      // e_shoff: no section headers, as in a stripped program
    w.put(0, 4);         // e_flags
    w.put(ehsize, 2);
    w.put(phentsize, 2);
    w.put(phnum, 2);
    w.put(wide ? 64 : 40, 2); // e_shentsize
    w.put(0, 2);
    w.put(0, 2);

    const size_t phdrs = w.bytes.size();
    w.bytes.resize(phdrs + phnum * phentsize);

    const size_t interp = w.bytes.size();
    if (!s.interpreter.empty()) w.text(s.interpreter);
    // The string table: an empty string first, then each name.
    const size_t strtab = w.bytes.size();
    w.bytes.push_back(0);
    std::vector<std::pair<uint64_t, uint64_t>> dyn;
    const auto add = [&](uint64_t tag, const std::string& v) {
        dyn.push_back({tag, w.bytes.size() - strtab});
        w.text(v);
    };
    for (const std::string& n : s.needed)
        add(1, n); // DT_NEEDED
    if (!s.soname.empty()) add(14, s.soname);
    if (!s.rpath.empty()) add(15, s.rpath);
    if (!s.runpath.empty()) add(29, s.runpath);
    const size_t strsz = w.bytes.size() - strtab;
    while (w.bytes.size() % 8 != 0)
        w.bytes.push_back(0);
    // A symbol table of the null symbol alone and its hash table: the loader looks symbols up in
    // every object, the program too.
    const size_t symtab = w.bytes.size();
    w.bytes.resize(symtab + (wide ? 24 : 16));
    const size_t hash = w.bytes.size();
    for (int i = 0; i < 4; ++i)
        w.put(i < 2 ? 1 : 0, 4); // one bucket, one chain, both empty
    const size_t dynamic_at = w.bytes.size();
    if (dynamic) {
        dyn.push_back({5, base + strtab});                          // DT_STRTAB
        dyn.push_back({10, strsz});                                 // DT_STRSZ
        dyn.push_back({6, base + symtab});                          // DT_SYMTAB
        dyn.push_back({11, wide ? 24u : 16u});                      // DT_SYMENT
        dyn.push_back({4, base + hash});                            // DT_HASH
        if (s.flags_1 != 0) dyn.push_back({0x6ffffffb, s.flags_1}); // DT_FLAGS_1
        dyn.push_back({0, 0});                                      // DT_NULL
        for (const auto& [tag, val] : dyn) {
            w.put(tag, word);
            w.put(val, word);
        }
    }
    const size_t dynamic_size = w.bytes.size() - dynamic_at;
    const size_t code = w.bytes.size();
    const std::vector<unsigned char> c = MarkerCode(s.machine, base + code, s.marker, s.pause);
    w.bytes.insert(w.bytes.end(), c.begin(), c.end());
    if (!s.library || s.entry) w.set(entry_at, base + code, word);

    // Program headers: type, flags, offset, address twice, sizes, alignment.
    size_t at = phdrs;
    const auto ph = [&](uint32_t type, uint64_t off, uint64_t size, uint32_t flags, uint64_t align) {
        CWriter h(s.big_endian);
        h.put(type, 4);
        if (wide) h.put(flags, 4);
        h.put(off, word);
        h.put(base + off, word);
        h.put(base + off, word);
        h.put(size, word);
        h.put(size, word);
        if (!wide) h.put(flags, 4);
        h.put(align, word);
        std::copy(h.bytes.begin(), h.bytes.end(), w.bytes.begin() + static_cast<long>(at));
        at += phentsize;
    };
    if (!s.interpreter.empty()) ph(3, interp, s.interpreter.size() + 1, 4, 1);    // PT_INTERP
    ph(1, 0, w.bytes.size(), 7, 0x1000);                                          // PT_LOAD
    if (dynamic) ph(2, dynamic_at, dynamic_size, 6, static_cast<uint64_t>(word)); // PT_DYNAMIC
    return w.bytes;
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes, unsigned mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        // The inner block closes the stream before chmod, so the bytes are flushed and the file is
        // no longer open for writing when a test runs it. The later chmod sets the mode regardless
        // of the umask.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void Write(const std::string& path, const Spec& spec, unsigned mode) { WriteBytes(path, Build(spec), mode); }

void WriteLdCache(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
                  unsigned flags) {
    CWriter w(false);
    const std::string magic = "glibc-ld.so.cache1.1";
    w.bytes.assign(magic.begin(), magic.end());
    w.put(entries.size(), 4);
    const size_t strings_size_at = w.bytes.size();
    w.put(0, 4);
    w.put(2, 1); // little-endian
    for (int i = 0; i < 3; ++i)
        w.put(0, 1);
    w.put(0, 4); // no extension
    for (int i = 0; i < 3; ++i)
        w.put(0, 4); // unused
    const size_t first = w.bytes.size();
    w.bytes.resize(first + entries.size() * 24);
    const size_t strings = w.bytes.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t e = first + i * 24;
        w.set(e, flags, 4);
        w.set(e + 4, w.bytes.size(), 4);
        w.text(entries[i].first);
        w.set(e + 8, w.bytes.size(), 4);
        w.text(entries[i].second);
    }
    w.set(strings_size_at, w.bytes.size() - strings, 4);
    WriteBytes(path, w.bytes, 0644);
}

} // namespace elf_builder
