// Writes the seeds of the elf fuzz target: small generated program files of both classes and
// byte orders, a library, a static program and a script.
//
//   mq4410-fuzz-elf-seeds OUTPUT-FOLDER
#include "tests/support/elf_builder.h"

#include <cstdio>
#include <fstream>
#include <string>

// Fills in one spec per seed, then builds and writes them in a single loop; the script is plain
// text and is written last. Anything but exactly one argument ends with status 2 before a file is
// touched. Fields a spec leaves unset keep the builder's defaults.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    elf_builder::Spec program64;
    program64.interpreter = "/lib64/ld-linux-x86-64.so.2";
    program64.needed = {"libmq4410.so.1", "libusb-1.0.so.0", "libc.so.6"};
    program64.runpath = "$ORIGIN/lib";
    elf_builder::Spec program32;
    program32.bits = 32;
    program32.machine = 3;
    program32.interpreter = "/lib/ld-linux.so.2";
    program32.needed = {"libstdc++.so.6", "libc.so.6"};
    program32.rpath = "/opt/Orvix/lib:$ORIGIN";
    // Being a copy, the library keeps the 32-bit class, machine, needed names and RPATH set above,
    // so later changes to program32 would not reach it.
    elf_builder::Spec library32 = program32;
    library32.library = true;
    library32.interpreter.clear();
    library32.soname = "libmq4410.so.1";
    elf_builder::Spec mips;
    mips.bits = 32;
    mips.big_endian = true;
    mips.machine = 8;
    mips.interpreter = "/lib/ld.so.1";
    mips.needed = {"libc.so.6"};
    elf_builder::Spec static64;
    static64.marker = "/nonexistent/marker";
    // The array copies each spec, so every field must be set before this point. The first member
    // becomes the file name in the output folder.
    const std::pair<const char*, elf_builder::Spec> seeds[] = {{"program-64", program64},
                                                               {"program-32", program32},
                                                               {"library-32", library32},
                                                               {"program-32-big-endian", mips},
                                                               {"static-64", static64}};
    for (const auto& [name, spec] : seeds)
        elf_builder::WriteBytes(out + "/" + name, elf_builder::Build(spec), 0644);
    // The interpreter line carries an argument, so the seed holds more than a bare path there.
    std::ofstream(out + "/script") << "#!/bin/sh -e\nexit 0\n";
    return 0;
}
