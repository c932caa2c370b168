// The check's parts that the staged runs cannot reach: binfmt_misc entries (only root can
// register one, and the kernel's folder is not under --root), read from a folder laid out as the
// kernel shows it, and a program for another machine that such an entry runs.
#include "check/check.h"
#include "tests/support/elf_builder.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// As Debian's qemu-user-binfmt registers them: ELF, the class and byte order, e_type 2 or 3 (the
// mask's fe), the machine.
const char kAarch64[] =
    "enabled\ninterpreter /usr/libexec/qemu-binfmt/aarch64-binfmt-P\nflags: POCF\noffset 0\n"
    "magic 7f454c460201010000000000000000000200b700\n"
    "mask ffffffffffffff00fffffffffffffffffeffffff\n";
const char kArm[] = "disabled\ninterpreter /usr/libexec/qemu-binfmt/arm-binfmt-P\nflags: POCF\noffset 0\n"
                    "magic 7f454c4601010100000000000000000002002800\n"
                    "mask ffffffffffffff00fffffffffffffffffeffffff\n";

void Put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

std::vector<unsigned char> Head(const elf_builder::Spec& spec) {
    std::vector<unsigned char> b = elf_builder::Build(spec);
    b.resize(std::min<size_t>(b.size(), 256));
    return b;
}

elf_builder::Spec Machine(int bits, unsigned machine, bool library = false) {
    elf_builder::Spec s;
    s.bits = bits;
    s.machine = machine;
    s.library = library;
    return s;
}

} // namespace

TEST(Binfmt, EnabledEntryWithItsMaskMatches) {
    testing_support::TestDir dir;
    Put("binfmt/qemu-aarch64", kAarch64);
    Put("binfmt/qemu-arm", kArm);
    Put("binfmt/status", "enabled\n");
    Put("binfmt/register", "");
    const std::vector<BinfmtEntry> entries = ReadBinfmt("binfmt");
    ASSERT_EQ(entries.size(), 2u);
    const BinfmtEntry* hit = MatchBinfmt(entries, Head(Machine(64, 183)));
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->name, "qemu-aarch64");
    EXPECT_EQ(hit->interpreter, "/usr/libexec/qemu-binfmt/aarch64-binfmt-P");
    EXPECT_EQ(hit->flags, "POCF");
    // e_type 3 differs from the magic's 2 only where the mask lets it.
    EXPECT_EQ(MatchBinfmt(entries, Head(Machine(64, 183, true))), hit);
    EXPECT_EQ(MatchBinfmt(entries, Head(Machine(32, 40))), nullptr) << "a disabled entry counts for nothing";
    EXPECT_EQ(MatchBinfmt(entries, Head(Machine(64, 62))), nullptr);
    EXPECT_EQ(MatchBinfmt(entries, {0x7f, 'E', 'L', 'F'}), nullptr) << "a head shorter than the magic";
    EXPECT_TRUE(ReadBinfmt("no-such-folder").empty());
}

// A program for another machine, with an entry that runs it: the line names the entry, and its
// libraries are looked for as for any other program, of its own class and machine.
TEST(Binfmt, ProgramForAnotherMachineRunsThroughTheEntry) {
    testing_support::TestDir dir;
    const std::string tmp = fs::current_path().string();
    Put("binfmt/qemu-aarch64", kAarch64);
    const std::string root = tmp + "/root";
    elf_builder::Spec lib = Machine(64, 183, true);
    lib.entry = true;
    elf_builder::Write(root + "/usr/lib/ld-linux-aarch64.so.1", lib);
    lib.entry = false;
    lib.soname = "libc.so.6";
    elf_builder::Write(root + "/usr/lib/aarch64-linux-gnu/libc.so.6", lib, 0644);
    Put(root + "/etc/ld.so.conf", "/usr/lib/aarch64-linux-gnu\n");
    fs::create_symlink("/usr/lib", root + "/lib");
    elf_builder::Spec program = Machine(64, 183);
    program.interpreter = "/lib/ld-linux-aarch64.so.1";
    program.needed = {"libc.so.6"};
    const std::string path = root + "/opt/orvixsc_backendmq4410";
    elf_builder::Write(path, program);

    CheckSettings set;
    set.root = root;
    set.user = CUser::Current();
    set.binfmt_dir = tmp + "/binfmt";
    std::vector<CheckLine> out;
    CheckProgramFile(set, "mq-4410", path, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].verdict, Verdict::ok) << FormatLine(out[0]);
    EXPECT_EQ(
        FormatLine(out[0]),
        "ok   interpreter mq-4410: " + path +
            " is a 64-bit AArch64 program, run through the binfmt_misc entry qemu-aarch64 "
            "(/usr/libexec/qemu-binfmt/aarch64-binfmt-P); its interpreter is /lib/ld-linux-aarch64.so.1 (" +
            root + "/usr/lib/ld-linux-aarch64.so.1), which " + set.user.name() + " may read and run");
    EXPECT_EQ(out[1].verdict, Verdict::ok) << FormatLine(out[1]);
    EXPECT_NE(FormatLine(out[1]).find("2 found for the 64-bit AArch64 program: ld-linux-aarch64.so.1 => " +
                                      root + "/lib/ld-linux-aarch64.so.1, libc.so.6 => " + root +
                                      "/lib/aarch64-linux-gnu/libc.so.6; "),
              std::string::npos)
        << FormatLine(out[1]);

    // Without the entry the kernel refuses it, and its libraries are not looked for.
    fs::remove(tmp + "/binfmt/qemu-aarch64");
    out.clear();
    CheckProgramFile(set, "mq-4410", path, out);
    EXPECT_EQ(out[0].verdict, Verdict::fail) << FormatLine(out[0]);
    EXPECT_EQ(out[1].verdict, Verdict::skip) << FormatLine(out[1]);
}

// Past the walk's bound, far beyond what a real program loads, the line says in a sentence that
// the check stopped, and fails rather than claim the rest is there.
TEST(LibraryWalk, StopsAtItsBoundWithASentence) {
    testing_support::TestDir dir;
    const std::string root = fs::current_path().string() + "/root";
    elf_builder::Spec loader = Machine(64, 62, true);
    loader.entry = true;
    elf_builder::Write(root + "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", loader);
    elf_builder::Spec program = Machine(64, 62);
    program.interpreter = "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2";
    program.runpath = "/opt/many";
    // A hundred libraries of fifty each: 5,100 objects, each with few entries of its own.
    const auto lib = [&](const std::string& name, std::vector<std::string> needed) {
        elf_builder::Spec l = Machine(64, 62, true);
        l.soname = name;
        l.needed = std::move(needed);
        l.runpath = "/opt/many";
        elf_builder::Write(root + "/opt/many/" + name, l, 0644);
    };
    for (int i = 0; i < 100; ++i) {
        std::vector<std::string> needed;
        for (int k = 0; k < 50; ++k) {
            needed.push_back("libn" + std::to_string(i) + "_" + std::to_string(k) + ".so.1");
            lib(needed.back(), {});
        }
        program.needed.push_back("libm" + std::to_string(i) + ".so.1");
        lib(program.needed.back(), needed);
    }
    elf_builder::Write(root + "/opt/orvixsc_backendmq4410", program);
    CheckSettings set;
    set.root = root;
    set.user = CUser::Current();
    set.binfmt_dir = fs::current_path().string() + "/binfmt";
    std::vector<CheckLine> out;
    CheckProgramFile(set, "mq-4410", root + "/opt/orvixsc_backendmq4410", out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].verdict, Verdict::ok) << FormatLine(out[0]);
    EXPECT_EQ(out[1].verdict, Verdict::fail) << FormatLine(out[1]);
    EXPECT_EQ(FormatLine(out[1]).rfind(
                  "FAIL libraries mq-4410: the check stopped after 4096 libraries, more than any "
                  "real program loads; 4096 found; ",
                  0),
              0u)
        << FormatLine(out[1]).substr(0, 300);
}
