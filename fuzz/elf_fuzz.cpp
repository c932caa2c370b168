// The program file reader: arbitrary bytes as a program file, read through a real descriptor as
// the check and the spawn failure line read one. Whatever the bytes, the reader stays within its
// bounds and its texts are fit for a log line.
#include "elf/elf.h"
#include "fuzz/fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

bool AllPrintable(const std::string& s) {
    for (char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

bool NoNul(const std::string& s) { return s.find('\0') == std::string::npos; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = ::memfd_create("mq4410-elf-fuzz", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
    for (size_t at = 0; at < size;) {
        const ssize_t n = ::pwrite(fd, data + at, size - at, static_cast<off_t>(at));
        if (n <= 0) return 0;
        at += static_cast<size_t>(n);
    }

    const elf::Program p = elf::Read(fd);
    fuzz::Expect(p.head.size() == (size < elf::kHeadBytes ? size : elf::kHeadBytes),
                 "the head is the first bytes");
    fuzz::Expect((p.format == elf::Format::empty) == (size == 0), "only no bytes is empty");
    fuzz::Expect(p.interpreter.size() < elf::kMaxStringBytes && NoNul(p.interpreter),
                 "the interpreter is bounded");
    fuzz::Expect(p.needed.size() <= elf::kMaxDynamicEntries, "the needed libraries are bounded");
    for (const std::string& n : p.needed)
        fuzz::Expect(n.size() < elf::kMaxStringBytes && NoNul(n), "a needed name is a bounded string");
    for (const std::string* s : {&p.rpath, &p.runpath, &p.soname})
        fuzz::Expect(s->size() < elf::kMaxStringBytes && NoNul(*s), "RPATH, RUNPATH and SONAME are bounded");
    if (p.format == elf::Format::elf) {
        fuzz::Expect(p.bits == 32 || p.bits == 64, "an ELF file is of one of the two classes");
        fuzz::Expect(AllPrintable(elf::ClassAndMachine(p)), "the class and machine print");
        (void)elf::HostRuns(p.bits, p.machine);
    }
    if (p.format == elf::Format::script)
        fuzz::Expect(!p.interpreter.empty() && p.interpreter.find('\n') == std::string::npos,
                     "a script names its interpreter on its first line");
    fuzz::Expect(p.format == elf::Format::damaged || p.format == elf::Format::other || p.problem.empty(),
                 "only a damaged file has a problem");

    // The spawn failure line for the same file, through the path a failed exec would name.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const std::string cause = elf::ExecFailureCause(path);
    fuzz::Expect(AllPrintable(cause), "the failure line prints");
    fuzz::Expect(elf::ReadFile(path, true).format == elf::Format::other, "a link is not followed when asked");
    fuzz::Expect(!elf::HostName().empty(), "the host has a name");
    return 0;
}
