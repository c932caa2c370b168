// mq4410-check against staged trees: a fake lsusb with real listing lines, the packaged dll.d
// entry, the built library, a backend program and a device node under --root. Every case runs
// the real program twice when the suite runs as root: once as nobody, where the kernel answers
// (access(2)), and once as root for --user nobody, where owner, group, mode and ACL bits decide;
// both must give the same lines. Not as root, only the second runs. The program files are
// generated ELF files and scripts that, if anybody ran them, would leave a marker file: the check
// reads them and must never run them.
#include "tests/support/elf_builder.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// A listing line that is no scanner: alone it must give the "lists no mq-4410" failure, and beside
// a scanner it must change nothing.
const char kHub[] = "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub";
// Bus 002 and device 010 of this line turn up again in the device name libusb:002:010 and in
// kNode, so the three have to be changed together.
const char kScanner[] = "Bus 002 Device 010: ID 7e3a:2b07 Orvix mq-4410";
// The same model at another place. Stage makes no node for it, so a case that lists it expects a
// failed device line for 003/004 and one program line for both scanners.
const char kSecond[] = "Bus 003 Device 004: ID 7e3a:2b07 Orvix mq-4410";

const std::string kProgram = MQ4410_FIXTURE_BACKEND_ROOT "/mq4410/orvixsc_backendmq4410";
// The backend turns to this path when kProgram is missing or cannot be read. A first program that
// is readable but not executable does not send it here, which is what program_without_execute_bit
// and first_program_unreadable tell apart.
const std::string kSecondProgram = MQ4410_FIXTURE_BACKEND_ROOT "/mq4410/mq4410/orvixsc_backendmq4410";
const std::string kNode = "/dev/bus/usb/002/010";
const std::string kEntry = "/etc/sane.d/dll.d/mq4410";
const std::string kLib = MQ4410_FIXTURE_SANE_LIBDIR "/libsane-mq4410.so.1";
// Like the paths above, this is absolute as the installed system has it; Tree::at puts the fixture
// root in front.
const std::string kLog = MQ4410_FIXTURE_LOG_DIR "/libsane-mq4410.log";

bool IsRoot() { return ::geteuid() == 0; }

const passwd& Nobody() {
    // Looked up once and kept. The user has to exist, which CheckRun asserts before a setup calls
    // this; Cases() itself does not, since its lambdas run later, inside the test.
    static const passwd* pw = ::getpwnam("nobody");
    return *pw;
}

// The staged system: paths relative to the fixture root.
struct Tree {
    std::string tmp;  // the case's folder
    std::string root; // what --root names
    std::string env;  // extra environment of the run
    std::string path; // PATH of the run

    // The case's tree in the current folder: the root below it, PATH with its own bin first.
    static Tree Here() {
        Tree t;
        // The folder is taken at this moment, so the caller makes its TestDir first. Later paths
        // are absolute and go into commands as they are.
        t.tmp = fs::current_path().string();
        t.root = t.tmp + "/root";
        // The case's own bin comes first, so a command placed there answers before the system's;
        // the other folders still supply what the commands need, such as env's target programs.
        t.path = t.tmp + "/bin:/usr/bin:/bin";
        return t;
    }

    // Plain joining, so p starts with a slash. A path such as "/../other/dll.conf" steps out of
    // the root on purpose and lands in the case's folder beside it, for files that an environment
    // variable names and --root must not move.
    std::string at(const std::string& p) const { return root + p; }
    void write(const std::string& p, const std::string& text, mode_t mode = 0644) const {
        // Parents are made as needed, so a case can write anywhere in the tree. An existing file
        // is emptied and gets the new mode too; the mode is set after writing, so the umask of the
        // suite takes nothing from it.
        fs::create_directories(fs::path(at(p)).parent_path());
        std::ofstream(at(p), std::ios::trunc) << text;
        ::chmod(at(p).c_str(), mode);
    }
    void chmod(const std::string& p, mode_t mode) const { ::chmod(at(p).c_str(), mode); }
    void remove(const std::string& p) const { fs::remove(at(p)); }
    void chown(const std::string& p, uid_t uid, gid_t gid) const {
        // A failed assertion leaves just this helper. The setup that called it runs on, and
        // CheckRun looks for the fatal failure once the setup is back.
        ASSERT_EQ(::chown(at(p).c_str(), uid, gid), 0);
    }
    void link(const std::string& p, const std::string& target) const {
        fs::create_directories(fs::path(at(p)).parent_path());
        // The target is stored as given, without the root. For the kernel an absolute one would
        // lead into the machine's own folders; the check has to follow it below --root, and the
        // expected lines name the {root} path to prove it.
        fs::create_symlink(target, at(p));
    }
    void elf(const std::string& p, elf_builder::Spec spec, mode_t mode = 0755) const {
        // spec is a copy, so the caller's stays without a marker and can be changed and written
        // again.
        if (spec.marker.empty()) spec.marker = marker();
        elf_builder::Write(at(p), spec, mode);
    }
    // Created by any fixture program that runs, whoever runs it.
    std::string marker() const { return tmp + "/marks/ran"; }
    void acl(const std::string& p, const std::string& entries) const {
        // With -n setfacl does not work the mask out anew, so the mask in entries is the one that
        // counts. The skip below returns from this helper alone; CheckRun asks IsSkipped() after
        // the setup and ends the case there.
        if (testing_support::Run("setfacl -n -m '" + entries + "' '" + at(p) + "' 2>&1") != 0)
            GTEST_SKIP() << "no ACL support here";
    }
};

// The check only looks at the library, so any readable file stands in for it.
const char kLibraryStandIn[] = "a stand-in: mq4410-check never loads the library\n";

// The program as a script that leaves the marker when run. Under the root its interpreter is a
// stand-in: the kernel would take the machine's own /bin/sh.
std::string Script(const Tree& t, const std::string& interpreter = "/bin/sh") {
    // The interpreter goes into the #! line untouched, so a case can name one that the tree does
    // not hold. The marker is quoted for the shell because the case's folder is part of it.
    return "#!" + interpreter + "\ntouch '" + t.marker() + "'\n";
}

// A working install: the packaged entry, the library, an executable program that the check must
// never start, and a device node everyone may use. Everything nobody needs lies in the case's
// folder, as does a copy of the command: the build tree may be closed to other users.
void Stage(const Tree& t) {
    // The entry is the one the package ships, not a copy typed into the test, so a change to it
    // that the check no longer accepts fails here.
    std::ifstream entry(MQ4410_DLL_ENTRY);
    std::stringstream text;
    text << entry.rdbuf();
    t.write(kEntry, text.str());
    t.write(kLib, kLibraryStandIn);
    // Mode 0755 shows up as -rwxr-xr-x in the expected program line.
    t.write(kProgram, Script(t), 0755);
    // Without it the default script would have no interpreter below the root, and the interpreter
    // line would fail in the cases that keep the script.
    t.elf("/bin/sh", elf_builder::Spec{}); // a static program the kernel would start
    // An ordinary empty file does for the device node: the check judges owner, mode and ACL, and
    // CheckRun makes sure it is not opened.
    t.write(kNode, "", 0666);
    fs::copy_file(MQ4410_CHECK_PATH, t.tmp + "/mq4410-check");
}

// One row of the table: how the tree differs from a working install and what the check must then
// say. The setup runs after Stage and may also change the Tree's env and path. A null setup keeps
// the install as staged.
struct Case {
    // Becomes part of the test's name, for which GoogleTest takes letters, digits and underscores.
    std::string name;
    std::vector<std::string> listing;
    std::function<void(Tree&)> setup;
    std::vector<std::string> lines; // "verdict name" of every line, in order
    std::vector<std::string> has;   // parts of the output; {root} and {tmp} stand for the folders
    // The default is the result of a run with a failed line, so a row that expects a good install
    // has to give 0 itself.
    int status = 1;
    bool needs_root = false; // chown to another user
    // The program file would run on this machine (with the fixture's library folder on
    // LD_LIBRARY_PATH): the marker case runs it to show that running it leaves the marker.
    bool runs = false;
};

// Lets GoogleTest show a failing parameter by its name instead of by the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The expected verdicts of a working install, with a changed line passed in by the case. The
// parameters are not in the order of the output: the program and the device come first because
// they are changed most, and the return below puts them where the check prints them. The verdicts
// are padded to four characters, so "ok" is followed by three blanks.
std::vector<std::string> Good(const std::string& program = "ok   program mq-4410",
                              const std::string& device = "ok   device libusb:002:010",
                              const std::string& entry = "ok   dll entry",
                              const std::string& env = "ok   SANE_CONFIG_DIR",
                              const std::string& library = "ok   library",
                              const std::string& interpreter = "ok   interpreter mq-4410",
                              const std::string& libraries = "ok   libraries mq-4410") {
    return {"ok   lsusb", env, entry, library, program, interpreter, libraries, device, "info log"};
}

std::vector<std::string> ProgramLines(const std::string& interpreter, const std::string& libraries) {
    // For cases about the contents of the program file: the file itself is found and executable,
    // so its own line stays ok and the two lines after it differ.
    return Good("ok   program mq-4410", "ok   device libusb:002:010", "ok   dll entry",
                "ok   SANE_CONFIG_DIR", "ok   library", interpreter, libraries);
}

std::vector<std::string> NoProgramLines(const std::string& program) {
    // When the backend would have no program to start, there is nothing to read an interpreter or
    // libraries from, so both lines are skipped, not failed.
    return Good(program, "ok   device libusb:002:010", "ok   dll entry", "ok   SANE_CONFIG_DIR",
                "ok   library", "skip interpreter mq-4410", "skip libraries mq-4410");
}

// Not a folder that the loader searches by itself. In the staged tree the cache leads to it;
// FixtureRun, where the machine's own loader works, has to name it in LD_LIBRARY_PATH.
const std::string kOrvixLibs = "/usr/local/lib/orvix";

// A 32-bit x86 install as libc6-i386 lays it out, every link absolute as the packages make them:
// /lib and /lib32 lead into /usr, the loader's /lib/ld-linux.so.2 into /lib32. The program needs
// its vendor's library through RUNPATH $ORIGIN/lib (which needs libstdc++, which needs libm),
// libusb through a folder that an include of /etc/ld.so.conf names, and libc from the loader's
// own folders.
void Stage32(const Tree& t) {
    // The pattern for the libraries and, with library switched off, for the program, so that they
    // agree in class and machine; a mismatch would make the loader pass a library over.
    elf_builder::Spec lib;
    lib.bits = 32;
    lib.machine = 3;
    lib.library = true;
    const auto library = [&](const std::string& path, const std::string& soname,
                             std::vector<std::string> needed = {}, mode_t mode = 0644) {
        // A fresh copy for each call, so the soname, entry and needed names of one library do not
        // reach the next.
        elf_builder::Spec l = lib;
        l.soname = soname;
        l.entry = soname.rfind("ld-", 0) == 0; // a loader starts programs: it has an entry point
        l.needed = std::move(needed);
        t.elf(path, l, mode);
    };
    t.link("/lib", "/usr/lib");
    t.link("/lib32", "/usr/lib32");
    // The interpreter's path takes three links: /lib/ld-linux.so.2 is /usr/lib/ld-linux.so.2,
    // which points to /lib32/ld-linux.so.2, which is /usr/lib32/ld-linux.so.2. Each absolute
    // target starts again at the fixture root, and the last path is the one the check prints in
    // brackets.
    t.link("/usr/lib/ld-linux.so.2", "/lib32/ld-linux.so.2");
    library("/usr/lib32/ld-linux.so.2", "ld-linux.so.2", {}, 0755);
    library("/usr/lib32/libc.so.6", "libc.so.6", {"ld-linux.so.2"});
    library("/usr/lib32/libm.so.6", "libm.so.6", {"libc.so.6"});
    library("/usr/lib32/libstdc++.so.6.0.30", "libstdc++.so.6", {"libm.so.6", "libc.so.6"});
    // The name that programs ask for is a link to the versioned file, so a case that takes the
    // library away has to remove both.
    t.link("/usr/lib32/libstdc++.so.6", "libstdc++.so.6.0.30");
    library(kOrvixLibs + "/libusb-1.0.so.0", "libusb-1.0.so.0", {"libc.so.6"});
    t.write("/etc/ld.so.conf", "include /etc/ld.so.conf.d/*.conf\n");
    t.write("/etc/ld.so.conf.d/orvix.conf", "# the scanner's USB library\n" + kOrvixLibs + "\n");
    // What ldconfig makes of it: the loader reads only the cache.
    elf_builder::WriteLdCache(t.at("/etc/ld.so.cache"),
                              {{"libusb-1.0.so.0", kOrvixLibs + "/libusb-1.0.so.0"}}, 0x0003);
    // $ORIGIN stands for the folder of the object that holds it, here the program's, so RUNPATH
    // $ORIGIN/lib leads to the lib folder beside the program.
    const std::string dir = fs::path(kProgram).parent_path().string();
    library(dir + "/lib/libmq4410.so.1", "libmq4410.so.1", {"libstdc++.so.6", "libc.so.6"});
    elf_builder::Spec program = lib;
    program.library = false;
    program.interpreter = "/lib/ld-linux.so.2";
    // The order matters to the expected line. After the loader come these three as they stand
    // here, then libstdc++, which libmq4410 needs, then libm, which libstdc++ needs: six in all.
    // libc is asked for several times and counted once.
    program.needed = {"libmq4410.so.1", "libusb-1.0.so.0", "libc.so.6"};
    // RUNPATH serves the direct needs of the object that carries it and is not passed on, so
    // libstdc++ for libmq4410 has to come from the loader's own folders.
    program.runpath = "$ORIGIN/lib";
    t.remove(kProgram);
    t.elf(kProgram, program);
}

// The same for x86-64, with the loader behind /lib64 as Debian has it.
void Stage64(const Tree& t) {
    // A Spec's defaults are 64-bit x86-64, so no class or machine is set here.
    elf_builder::Spec lib;
    lib.library = true;
    t.link("/lib", "/usr/lib");
    // Two links again: this one leads into /lib, and /lib into /usr/lib, where the file is written
    // below.
    t.link("/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2");
    lib.soname = "ld-linux-x86-64.so.2";
    lib.entry = true;
    // One spec is changed step by step, so the order counts: the loader is written while it has an
    // entry point and needs nothing, and the library's values are set afterwards.
    t.elf("/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", lib, 0755);
    lib.entry = false;
    lib.soname = "libc.so.6";
    lib.needed = {"ld-linux-x86-64.so.2"};
    t.elf("/usr/lib/x86_64-linux-gnu/libc.so.6", lib, 0644);
    elf_builder::Spec program;
    program.interpreter = "/lib64/ld-linux-x86-64.so.2";
    // libc.so.6 and the loader that it needs make the "2 found" of program_of_this_machine.
    program.needed = {"libc.so.6"};
    t.remove(kProgram);
    t.elf(kProgram, program);
}

// Ends in a blank because the package's name follows, for example libc6:i386.
const char kI386Fix[] = "fix: sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install ";

// Builds the table anew on each call; the setups are stored here and run inside the tests. A row
// gives name, listing, setup, lines and parts, then status, needs_root and runs where the defaults
// do not fit. {root} and {tmp} stay as they are until Fill puts the folders in, since these do not
// exist yet.
std::vector<Case> Cases() {
    const std::string nobody = "nobody";
    return {
        {"everything_in_place",
         {kHub, kScanner},
         nullptr,
         Good(),
         {"ok   lsusb: mq-4410 on bus 002 device 010 as mq4410:libusb:002:010",
          "ok   dll entry: mq4410 enabled in {root}" + kEntry, "ok   library: the loader finds {root}" + kLib,
          "ok   program mq-4410: {root}" + kProgram + " (-rwxr-xr-x ", " is executable by nobody",
          ": nobody may read and write", "info log: off: {root}" + kLog + " does not exist"},
         0},
        {"no_scanner_listed",
         {kHub},
         nullptr,
         {"FAIL lsusb", "ok   SANE_CONFIG_DIR", "ok   dll entry", "ok   library", "skip program",
          "skip interpreter", "skip libraries", "skip device", "info log"},
         {"FAIL lsusb: lsusb lists no mq-4410; fix: connect the scanner"}},
        {"no_lsusb_on_path",
         {},
         [](Tree& t) { t.path = t.tmp + "/nowhere"; },
         {"FAIL lsusb", "ok   SANE_CONFIG_DIR", "ok   dll entry", "ok   library", "skip program",
          "skip interpreter", "skip libraries", "skip device", "info log"},
         {"FAIL lsusb: lsusb is not on PATH; fix: install usbutils"}},
        {"two_scanners_one_program",
         {kScanner, kHub, kSecond},
         nullptr,
         {"ok   lsusb", "ok   SANE_CONFIG_DIR", "ok   dll entry", "ok   library", "ok   program mq-4410",
          "ok   interpreter mq-4410", "ok   libraries mq-4410", "ok   device libusb:002:010",
          "FAIL device libusb:003:004", "info log"},
         {"as mq4410:libusb:002:010, mq-4410 on bus 003 device 004 as mq4410:libusb:003:004",
          "FAIL device libusb:003:004: {root}/dev/bus/usb/003/004 does not exist"}},
        {"no_program",
         {kScanner},
         [](Tree& t) { t.remove(kProgram); },
         NoProgramLines("FAIL program mq-4410"),
         {"neither {root}" + kProgram + " nor {root}" + kSecondProgram +
          " exists; fix: install the Orvix scanner driver package"}},
        {"program_without_execute_bit",
         {kScanner},
         [](Tree& t) { t.chmod(kProgram, 0644); },
         Good("FAIL program mq-4410"),
         {"(-rw-r--r-- ", " is not executable by nobody; fix: sudo chmod a+x {root}" + kProgram + ", or"}},
        // Neither read nor execute: one chmod for both, not one now and another on the next run.
        {"program_for_its_owner_only",
         {kScanner},
         [](Tree& t) { t.chmod(kProgram, 0700); },
         NoProgramLines("FAIL program mq-4410"),
         {"{root}" + kProgram + " cannot be read by nobody, so the backend runs {root}" + kSecondProgram +
          ", which does not exist; fix: sudo chmod a+rx {root}" + kProgram + "\n"}},
        {"program_folder_closed",
         {kScanner},
         [](Tree& t) { t.chmod(fs::path(kProgram).parent_path().string(), 0700); },
         NoProgramLines("FAIL program mq-4410"),
         {"{root}" + kProgram + " cannot be reached by nobody ({root}" +
              fs::path(kProgram).parent_path().string() + " is not searchable for nobody)",
          "fix: sudo chmod a+x {root}" + fs::path(kProgram).parent_path().string() + "\n"}},
        {"directory_in_the_programs_place",
         {kScanner},
         [](Tree& t) {
             // The file has to go first, because a directory cannot be made where a file stands.
             t.remove(kProgram);
             fs::create_directories(t.at(kProgram));
         },
         NoProgramLines("FAIL program mq-4410"),
         {"{root}" + kProgram +
          " is a directory, not the program; fix: the package's program is missing: "
          "reinstall the Orvix scanner driver package\n"}},
        {"program_only_at_the_second_path",
         {kScanner},
         [](Tree& t) {
             t.remove(kProgram);
             // The program is moved, not lost: the check has to name the missing first path and
             // still call the install good.
             t.write(kSecondProgram, Script(t), 0755);
         },
         Good(),
         {"{root}" + kProgram + " does not exist, so the backend runs {root}" + kSecondProgram},
         0},
        // The launch tests readability: an unreadable first program sends it to the second.
        {"first_program_unreadable",
         {kScanner},
         [](Tree& t) { t.chmod(kProgram, 0711); },
         NoProgramLines("FAIL program mq-4410"),
         {"{root}" + kProgram + " cannot be read by nobody, so the backend runs {root}" + kSecondProgram +
          ", which does not exist; fix: sudo chmod a+r {root}" + kProgram}},
        {"node_owner_only",
         {kScanner},
         [](Tree& t) { t.chmod(kNode, 0660); },
         Good("ok   program mq-4410", "FAIL device libusb:002:010"),
         {"(-rw-rw---- ", ": nobody may not read or write; fix: the package's udev rule",
          "sudo udevadm trigger --subsystem-match=usb --attr-match=idVendor=7e3a", "sudo adduser nobody "}},
        {"node_read_only",
         {kScanner},
         [](Tree& t) { t.chmod(kNode, 0644); },
         Good("ok   program mq-4410", "FAIL device libusb:002:010"),
         {": nobody may read but not write"}},
        {"node_for_the_group",
         {kScanner},
         [](Tree& t) {
             t.chmod(kNode, 0660);
             // Root stays the owner and others get nothing, so access can come from the group bits
             // alone. It is nobody's primary group, which the run as nobody keeps although it
             // drops the other groups.
             t.chown(kNode, 0, Nobody().pw_gid);
         },
         Good(),
         {": nobody may read and write"},
         0,
         true},
        {"node_acl_for_the_user",
         {kScanner},
         [](Tree& t) {
             t.chmod(kNode, 0600);
             // The plain mode starts at 0600, so the named entry alone lets nobody in. With an ACL
             // the group place of the mode shows the mask, hence -rw-rw----+ in the expected line.
             t.acl(kNode, "u:nobody:rw-,m::rw-");
         },
         Good(),
         {"(-rw-rw----+ ", " user:nobody:rw- mask::rw-): nobody may read and write"},
         0},
        {"node_acl_cut_by_its_mask",
         {kScanner},
         [](Tree& t) {
             t.chmod(kNode, 0600);
             // The entry grants rw- but the mask holds it to r--, so what is left is r--: nobody
             // may read and not write. A check that read the entry without its mask would wrongly
             // pass this.
             t.acl(kNode, "u:nobody:rw-,m::r--");
         },
         Good("ok   program mq-4410", "FAIL device libusb:002:010"),
         {" user:nobody:rw- mask::r--): nobody may read but not write"}},
        {"entry_commented_out",
         {kScanner},
         [](Tree& t) { t.write(kEntry, "# Orvix mq-4410\n#mq4410\n"); },
         Good("ok   program mq-4410", "ok   device libusb:002:010", "FAIL dll entry"),
         {"FAIL dll entry: mq4410 is commented out in {root}" + kEntry +
          "; fix: remove the # before mq4410"}},
        {"no_entry",
         {kScanner},
         [](Tree& t) { t.remove(kEntry); },
         Good("ok   program mq-4410", "ok   device libusb:002:010", "FAIL dll entry"),
         {"FAIL dll entry: no mq4410 line in {root}/etc/sane.d/dll.d/ (empty); fix: reinstall the package",
          "or write the line mq4410 into {root}" + kEntry}},
        // A gigabyte of one line without an end (a hole, so it takes no disk): read a bounded
        // number of pieces of it, not held whole.
        {"entry_file_of_one_endless_line",
         {kScanner},
         [](Tree& t) {
             t.write(kEntry, "");
             // Growing the emptied file to 2^30 bytes fills it with NULs, so there is neither a
             // line end nor an entry to be found in it.
             fs::resize_file(t.at(kEntry), std::uintmax_t{1} << 30);
         },
         Good("ok   program mq-4410", "ok   device libusb:002:010", "FAIL dll entry"),
         {"FAIL dll entry: no mq4410 line in {root}" + kEntry + "; fix: reinstall the package"}},
        {"config_dir_without_the_default",
         {kScanner},
         [](Tree& t) {
             t.write("/../other/dll.conf", "net\n");
             // No colon at the end: the value then replaces the default folders instead of coming
             // before them, so the good entry in /etc/sane.d is not read. Both the SANE_CONFIG_DIR
             // line and the dll entry line fail for this one cause.
             t.env = "SANE_CONFIG_DIR='" + t.tmp + "/other'";
         },
         Good("ok   program mq-4410", "ok   device libusb:002:010", "FAIL dll entry", "FAIL SANE_CONFIG_DIR"),
         {"FAIL SANE_CONFIG_DIR: {tmp}/other leaves out {root}/etc/sane.d; fix: end the value with a colon",
          "export SANE_CONFIG_DIR='{tmp}/other:'",
          "FAIL dll entry: no mq4410 line in {tmp}/other/dll.conf; {root}" + kEntry +
              " is not read; fix: end SANE_CONFIG_DIR with a colon"}},
        {"config_dir_holding_the_entry",
         {kScanner},
         [](Tree& t) {
             t.write("/../other/dll.d/mq4410", "mq4410\n");
             // The same value without a colon as in the case before, but this folder has an entry
             // of its own, so leaving out the default does no harm and the run ends with 0.
             t.env = "SANE_CONFIG_DIR='" + t.tmp + "/other'";
         },
         Good(),
         {"ok   SANE_CONFIG_DIR: {tmp}/other: the loader reads only these, not {root}/etc/sane.d",
          "ok   dll entry: mq4410 enabled in {tmp}/other/dll.d/mq4410"},
         0},
        {"config_dir_with_the_default",
         {kScanner},
         [](Tree& t) {
             t.write("/../other/dll.conf", "net\n");
             // The closing colon adds the default folders. The expected line therefore shows two
             // colons in a row: one is the value's last character, the other belongs to the
             // check's line.
             t.env = "SANE_CONFIG_DIR='" + t.tmp + "/other:'";
         },
         Good(),
         {"ok   SANE_CONFIG_DIR: {tmp}/other:: the loader reads these, then ./ and {root}/etc/sane.d",
          "ok   dll entry: mq4410 enabled in {root}" + kEntry},
         0},
        // The loader reads only the first dll.d it finds.
        {"entry_shadowed_by_an_earlier_dll_d",
         {kScanner},
         [](Tree& t) {
             t.write("/../other/dll.d/net", "net\n");
             // The default folder is on the list here, yet its dll.d is passed over because the
             // one in other is found first. The advice is therefore to add the line there and not
             // to end the value with a colon.
             t.env = "SANE_CONFIG_DIR='" + t.tmp + "/other:'";
         },
         Good("ok   program mq-4410", "ok   device libusb:002:010", "FAIL dll entry"),
         {"FAIL dll entry: no mq4410 line in {tmp}/other/dll.d/net; {root}" + kEntry +
          " is not read; fix: add the line mq4410 to a file in {tmp}/other/dll.d"}},
        {"no_library",
         {kScanner},
         [](Tree& t) { t.remove(kLib); },
         Good("ok   program mq-4410", "ok   device libusb:002:010", "ok   dll entry", "ok   SANE_CONFIG_DIR",
              "FAIL library"),
         {"FAIL library: libsane-mq4410.so.1 is in none of {root}" MQ4410_FIXTURE_SANE_LIBDIR
          "; fix: install with the /usr prefix"}},
        {"library_on_ld_library_path",
         {kScanner},
         [](Tree& t) {
             t.remove(kLib);
             t.write("/../ld/libsane-mq4410.so.1", kLibraryStandIn);
             // The first folder is not there at all, so the search has to go on to the second.
             // These folders lie outside the root and are taken as the variable gives them.
             t.env = "LD_LIBRARY_PATH='" + t.tmp + "/empty:" + t.tmp + "/ld'";
         },
         Good(),
         {"ok   library: the loader finds {tmp}/ld/libsane-mq4410.so.1"},
         0},
        {"log_on",
         {kScanner},
         [](Tree& t) {
             t.write(kLog, "");
             // The owner decides whether the log is on, not the mode: this file is 0644 and
             // nobody's, while the 0666 file of log_of_another_user, which nobody could write to,
             // counts as off.
             t.chown(kLog, Nobody().pw_uid, Nobody().pw_gid);
         },
         Good(),
         {"info log: on: front-ends of nobody started from now on write {root}" + kLog},
         0,
         true},
        {"log_of_another_user",
         {kScanner},
         [](Tree& t) { t.write(kLog, "", 0666); },
         Good(),
         {"info log: off: {root}" + kLog +
          " belongs to another user than nobody; switch it on with sudo rm -f {root}" + kLog},
         0},
        // The program file, read as the kernel and the loader read it.
        {"script_with_its_interpreter",
         {kScanner},
         nullptr,
         Good(),
         {"ok   interpreter mq-4410: {root}" + kProgram +
              " is a script for /bin/sh ({root}/bin/sh), which is a 64-bit x86-64 program, statically linked",
          "ok   libraries mq-4410: none: statically linked"},
         0,
         false,
         true},
        {"script_without_its_interpreter",
         {kScanner},
         [](Tree& t) { t.write(kProgram, Script(t, "/usr/bin/python2"), 0755); },
         ProgramLines("FAIL interpreter mq-4410", "skip libraries mq-4410"),
         {"FAIL interpreter mq-4410: {root}" + kProgram +
          " is a script for /usr/bin/python2, which does not exist under {root}, so the kernel refuses to "
          "start "
          "it (No such file or directory); fix: for /usr/bin/python2: sudo apt install apt-file && sudo apt "
          "update && apt-file search /usr/bin/python2"}},
        {"script_with_dos_line_ends",
         {kScanner},
         [](Tree& t) { t.write(kProgram, "#!/bin/sh\r\ntouch '" + t.marker() + "'\r\n", 0755); },
         ProgramLines("FAIL interpreter mq-4410", "skip libraries mq-4410"),
         {" is a script for /bin/sh?: its #! line ends in a DOS line end, so the kernel looks for a name "
          "with a "
          "carriage return, which does not exist; fix: sed -i 's/\\r$//' {root}" +
          kProgram + "\n"}},
        // No apt-file search for a name that still holds a $ token: no package has that file.
        {"needed_name_with_a_token",
         {kScanner},
         [](Tree& t) {
             Stage64(t);
             elf_builder::Spec program;
             program.interpreter = "/lib64/ld-linux-x86-64.so.2";
             // The second name holds a slash, so it is a path of its own and not looked up in the
             // library folders. Nothing is staged at that place, and the line shows the name with
             // its token as the program has it.
             program.needed = {"libc.so.6", "$ORIGIN/lib/libgone.so.1"};
             t.remove(kProgram);
             t.elf(kProgram, program);
         },
         ProgramLines("ok   interpreter mq-4410", "FAIL libraries mq-4410"),
         {"not found for the 64-bit x86-64 program: $ORIGIN/lib/libgone.so.1 (needed by "
          "orvixsc_backendmq4410); ",
          "; fix: reinstall the Orvix scanner driver package\n"}},
        {"program_of_this_machine",
         {kScanner},
         Stage64,
         ProgramLines("ok   interpreter mq-4410", "ok   libraries mq-4410"),
         {"ok   interpreter mq-4410: {root}" + kProgram +
              " is a 64-bit x86-64 program; its interpreter is /lib64/ld-linux-x86-64.so.2 "
              "({root}/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2), which nobody may read and run",
          "ok   libraries mq-4410: 2 found for the 64-bit x86-64 program: ld-linux-x86-64.so.2 => "
          "{root}/lib64/ld-linux-x86-64.so.2, libc.so.6 => {root}/lib/x86_64-linux-gnu/libc.so.6; "
          "LD_LIBRARY_PATH as this check has it: not set (a front-end's, saned's say, may differ)"},
         0,
         false,
         true},
        {"program_32_bit_with_its_loader",
         {kScanner},
         Stage32,
         ProgramLines("ok   interpreter mq-4410", "ok   libraries mq-4410"),
         {"ok   interpreter mq-4410: {root}" + kProgram +
              " is a 32-bit Intel 80386 program; its interpreter is /lib/ld-linux.so.2 "
              "({root}/usr/lib32/ld-linux.so.2), which nobody may read and run",
          "ok   libraries mq-4410: 6 found for the 32-bit Intel 80386 program: ld-linux.so.2 => "
          "{root}/lib/ld-linux.so.2, libmq4410.so.1 => {root}" MQ4410_FIXTURE_BACKEND_ROOT
          "/mq4410/lib/libmq4410.so.1, libusb-1.0.so.0 => {root}/usr/local/lib/orvix/libusb-1.0.so.0, "
          "libc.so.6 => {root}/lib32/libc.so.6, libstdc++.so.6 => {root}/lib32/libstdc++.so.6, libm.so.6 => "
          "{root}/lib32/libm.so.6; LD_LIBRARY_PATH as this check has it: not set"},
         0,
         false,
         true},
        // The machine has the i386 loader; the root has not, and that counts.
        {"program_32_bit_without_its_loader",
         {kScanner},
         [](Tree& t) {
             Stage32(t);
             // The links to the loader stay and lead nowhere. It is missing twice over: as the
             // program's interpreter and as a library that libc needs, so two lines fail and five
             // of the six libraries are found.
             t.remove("/usr/lib32/ld-linux.so.2");
         },
         ProgramLines("FAIL interpreter mq-4410", "FAIL libraries mq-4410"),
         {"FAIL interpreter mq-4410: {root}" + kProgram +
              " is a 32-bit Intel 80386 program; its interpreter is /lib/ld-linux.so.2, which does not exist "
              "under {root}, so the kernel refuses to start it (No such file or directory); " +
              kI386Fix + "libc6:i386\n",
          "FAIL libraries mq-4410: not found for the 32-bit Intel 80386 program: ld-linux.so.2 (needed by "
          "libc.so.6); 5 found; ",
          kI386Fix + std::string("libc6:i386\n")},
         1,
         false,
         true},
        {"program_32_bit_without_a_library",
         {kScanner},
         [](Tree& t) {
             Stage32(t);
             t.remove("/usr/lib32/libstdc++.so.6");
             // Four are found and not five: libm is needed by libstdc++ alone, so with libstdc++
             // gone nobody asks for it and it is neither found nor missing.
             t.remove("/usr/lib32/libstdc++.so.6.0.30");
         },
         ProgramLines("ok   interpreter mq-4410", "FAIL libraries mq-4410"),
         {"FAIL libraries mq-4410: not found for the 32-bit Intel 80386 program: libstdc++.so.6 (needed by "
          "libmq4410.so.1); 4 found; LD_LIBRARY_PATH as this check has it: not set (a front-end's, saned's "
          "say, "
          "may differ); " +
          std::string(kI386Fix) + "libstdc++6:i386\n"},
         1,
         false,
         true},
        {"library_of_the_wrong_class",
         {kScanner},
         [](Tree& t) {
             Stage32(t);
             t.remove(kOrvixLibs + "/libusb-1.0.so.0");
             elf_builder::Spec lib;
             lib.library = true;
             lib.soname = "libusb-1.0.so.0";
             // /usr/lib is searched by the loader, so a file of the right name is met there, but
             // it is 64-bit and the program 32-bit. The line has to name that file, or a user who
             // sees it on the disk would not understand the failure.
             t.elf("/usr/lib/libusb-1.0.so.0", lib, 0644);
         },
         ProgramLines("ok   interpreter mq-4410", "FAIL libraries mq-4410"),
         {"FAIL libraries mq-4410: not found for the 32-bit Intel 80386 program: libusb-1.0.so.0 (needed by "
          "orvixsc_backendmq4410; {root}/usr/lib/libusb-1.0.so.0 is 64-bit x86-64); 5 found; ",
          kI386Fix + std::string("libusb-1.0-0:i386\n")}},
        {"library_nobody_may_read",
         {kScanner},
         [](Tree& t) {
             Stage32(t);
             // The file is there and of the right kind; nobody just may not read it, so the advice
             // is a chmod and not a package. Its soname is still reported as needed by libstdc++,
             // where the walk came across it.
             t.chmod("/usr/lib32/libm.so.6", 0600);
         },
         ProgramLines("ok   interpreter mq-4410", "FAIL libraries mq-4410"),
         {"libm.so.6 (needed by libstdc++.so.6; the user nobody may not read {root}/usr/lib32/libm.so.6)",
          "; fix: sudo chmod a+r {root}/usr/lib32/libm.so.6\n"},
         1,
         false,
         true},
        {"program_for_another_machine",
         {kScanner},
         [](Tree& t) {
             // Asked of the machine itself, because the kernel's entries do not lie under --root.
             // Where such an entry exists the program might run and the expected lines would not
             // hold; the skip returns from this lambda, and CheckRun then ends the case.
             if (fs::exists("/proc/sys/fs/binfmt_misc/qemu-aarch64"))
                 GTEST_SKIP() << "this machine runs AArch64";
             elf_builder::Spec arm;
             arm.machine = 183; // EM_AARCH64
             arm.interpreter = "/lib/ld-linux-aarch64.so.1";
             arm.needed = {"libc.so.6"};
             t.remove(kProgram);
             t.elf(kProgram, arm);
         },
         ProgramLines("FAIL interpreter mq-4410", "skip libraries mq-4410"),
         {"FAIL interpreter mq-4410: {root}" + kProgram +
              " is a 64-bit AArch64 program, which this x86-64 machine does not run: no binfmt_misc entry "
              "takes "
              "it, so the kernel refuses it (Exec format error); fix: install the Orvix driver package built "
              "for "
              "amd64 or i386",
          "sudo apt install qemu-user-binfmt\n",
          "skip libraries mq-4410: this machine does not run the program"}},
        {"empty_program",
         {kScanner},
         [](Tree& t) { t.write(kProgram, "", 0755); },
         ProgramLines("FAIL interpreter mq-4410", "skip libraries mq-4410"),
         {"FAIL interpreter mq-4410: {root}" + kProgram +
              " is empty, no program the kernel can start; fix: reinstall the Orvix scanner driver package\n",
          "skip libraries mq-4410: the program does not start"}},
        {"truncated_elf_header",
         {kScanner},
         [](Tree& t) {
             std::vector<unsigned char> bytes = elf_builder::Build({});
             // The header of a 64-bit ELF file has 64 bytes, so a file of 40 gives the "40 of 64
             // bytes" of the expected line. The first bytes still say that it is ELF, so it is
             // damaged and not a file of an unknown kind.
             bytes.resize(40);
             elf_builder::WriteBytes(t.at(kProgram), bytes);
         },
         ProgramLines("FAIL interpreter mq-4410", "skip libraries mq-4410"),
         {"FAIL interpreter mq-4410: {root}" + kProgram +
          " is damaged: its ELF header is cut short: 40 of 64 bytes; fix: reinstall the Orvix scanner driver "
          "package\n"}},
        {"damaged_program_header_table",
         {kScanner},
         [](Tree& t) {
             elf_builder::Spec spec;
             spec.interpreter = "/lib64/ld-linux-x86-64.so.2";
             std::vector<unsigned char> bytes = elf_builder::Build(spec);
             // The field is little-endian, so setting its fourth byte puts 0x7f000000 into it,
             // about two billion, while the file itself stays whole and small.
             bytes[elf_builder::PhoffAt(64) + 3] = 0x7f; // e_phoff far beyond the end
             elf_builder::WriteBytes(t.at(kProgram), bytes);
         },
         ProgramLines("FAIL interpreter mq-4410", "skip libraries mq-4410"),
         {"FAIL interpreter mq-4410: {root}" + kProgram +
          " is damaged: its program header table lies beyond the end of the file; fix: reinstall the Orvix "
          "scanner driver package\n"}},
    };
}

std::string Fill(std::string s, const Tree& t) {
    // After a replacement the search starts at the front again, so the loop ends only if the
    // folder's path does not itself hold {root} or {tmp}.
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{root}", t.root}, {"{tmp}", t.tmp}})
        for (size_t at; (at = s.find(key)) != std::string::npos;)
            s.replace(at, key.size(), value);
    return s;
}

// Reports every open of the watched files: the check may look at the device node and the
// program, never open or run them.
class COpenWatch {
  public:
    // Non-blocking, so that opens() gets an error instead of waiting once the queue is empty.
    // Closed on exec, so the command under test does not inherit it.
    COpenWatch() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~COpenWatch() { ::close(m_fd); }
    void watch(const std::string& path) {
        // A path that a case has removed is passed over and counts no opens.
        if (fs::exists(path)) {
            // IN_OPEN is raised by opening the file and not by reading its owner or mode, which is
            // the difference the test is after.
            ASSERT_GE(::inotify_add_watch(m_fd, path.c_str(), IN_OPEN), 0) << path;
        }
    }
    // Reading takes the events out of the queue, so a second call would count just what came in
    // since. CheckRun calls it once, after the command has ended.
    int opens() const {
        // The buffer is read as inotify_event structs, so it has to be aligned as one. One read
        // may return several events, each followed by len bytes of name, and the inner loop steps
        // by the struct's size plus that length.
        alignas(inotify_event) char buf[4096];
        int n = 0;
        for (ssize_t got; (got = ::read(m_fd, buf, sizeof buf)) > 0;)
            for (ssize_t at = 0; at < got; at += static_cast<ssize_t>(sizeof(inotify_event)) +
                                                 reinterpret_cast<inotify_event*>(buf + at)->len)
                ++n;
        return n;
    }
    COpenWatch(const COpenWatch&) = delete;
    COpenWatch& operator=(const COpenWatch&) = delete;

  private:
    int m_fd;
};

// Who runs the command: nobody itself, so that the kernel answers, or the suite's own user with
// --user nobody, so that the check works the answer out. The expected lines are the same for both.
enum class As { nobody, root_for_nobody };

class CheckRun : public testing::TestWithParam<std::tuple<Case, As>> {};

TEST_P(CheckRun, PrintsEachVerdictAndExitsWithTheResult) {
    const auto& [c, as] = GetParam();
    if (as == As::nobody && !IsRoot()) GTEST_SKIP() << "only root can run the check as nobody";
    // Both skips come before the tree is built, so a row that cannot run here leaves nothing half
    // staged.
    if (c.needs_root && !IsRoot()) GTEST_SKIP() << "only root can give a file to another user";
    ASSERT_NE(::getpwnam("nobody"), nullptr);

    TestDir dir;
    Tree t = Tree::Here();
    // nobody must get through to the fixture.
    ::chmod(t.tmp.c_str(), 0755);
    FakeLsusb(c.listing);
    // The good install first, then the case's change to it, because the setups remove and
    // overwrite what Stage has written.
    Stage(t);
    if (c.setup) c.setup(t);
    // A skip or a failed assertion inside a setup ended only the helper it stood in, so it has to
    // be asked for here before the command runs on a tree that is not what the case describes.
    if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure()) return;

    // The program file is read now, so only the marker can tell that it never ran.
    COpenWatch watch;
    // Set after the staging, whose own writing opens the node and would be counted otherwise.
    watch.watch(t.at(kNode));
    // The marker's folder has to exist and be open to everyone: if nobody could not create the
    // marker, its absence at the end would prove nothing.
    fs::create_directories(t.tmp + "/marks");
    ::chmod((t.tmp + "/marks").c_str(), 0777);

    // A clean environment: the suite's own SANE_CONFIG_DIR or LD_LIBRARY_PATH must not count.
    std::string command = "env -i PATH='" + t.path + "' " + t.env + " ";
    // Besides the user, the group is changed and the other groups are dropped; a group kept from
    // root could open the node and hide a failure. The command between env and the check inherits
    // the clean environment.
    if (as == As::nobody)
        command +=
            "/usr/bin/setpriv --reuid=nobody --regid=" + std::to_string(Nobody().pw_gid) + " --clear-groups ";
    command += "'" + t.tmp + "/mq4410-check' --root '" + t.root + "'";
    if (as == As::root_for_nobody) command += " --user nobody";
    std::string out;
    // Standard error goes to a file of its own, so that the line count and the parts below see
    // standard output alone; shown joins both for the failure messages.
    const int status = testing_support::Run(command + " 2>stderr.txt", &out);
    const std::string shown = out + ReadFile("stderr.txt");

    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // Has to stop the case, since the loop below takes the index of an output line for c.lines as
    // well.
    ASSERT_EQ(lines.size(), c.lines.size()) << shown;
    // A line is cut at its first colon followed by a blank, so "ok   device libusb:002:010: ..."
    // keeps the colons inside the device name and gives "ok   device libusb:002:010".
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, lines[i].find(": ")), c.lines[i]) << shown;
    for (const std::string& part : c.has)
        EXPECT_NE(out.find(Fill(part, t)), std::string::npos) << "missing: " << Fill(part, t) << "\n"
                                                              << shown;
    EXPECT_EQ(status, c.status) << shown;
    EXPECT_EQ(watch.opens(), 0) << "the check opened the device node";
    EXPECT_FALSE(fs::exists(t.marker())) << "the check ran the program";
}

// The marker shows a run: each fixture program that this machine would run leaves it when run,
// from the host's own loader and libraries (the fixture's library folder added for libusb).
class FixtureRun : public testing::TestWithParam<Case> {};

// Backs up the marker check of CheckRun: if a fixture program did not leave the marker when run,
// its absence there would say nothing. Here the program is really started, by the machine's kernel
// and loader, so the staged libraries are mostly not the ones in use.
TEST_P(FixtureRun, LeavesTheMarker) {
    const Case& c = GetParam();
    TestDir dir;
    Tree t;
    t.tmp = fs::current_path().string();
    t.root = t.tmp + "/root";
    Stage(t);
    if (c.setup) c.setup(t);
    fs::create_directories(t.tmp + "/marks");
    const std::string program = ReadFile(t.at(kProgram));
    // The fifth byte of an ELF file is its class, 1 for 32-bit. Such a program needs the machine's
    // own i386 loader and libstdc++, in either of two layouts, or the case is skipped; scripts and
    // 64-bit programs go on. The magic is written in two pieces because the E of ELF would be read
    // as part of the hex escape.
    if (program.size() > 4 &&
        program.compare(0, 4,
                        "\x7f"
                        "ELF") == 0 &&
        program[4] == 1 &&
        !(fs::exists("/lib/ld-linux.so.2") &&
          (fs::exists("/usr/lib32/libstdc++.so.6") || fs::exists("/usr/lib/i386-linux-gnu/libstdc++.so.6"))))
        GTEST_SKIP() << "no i386 loader and libstdc++ here (libc6-i386, lib32stdc++6)";
    std::string out;
    // The staged cache means nothing to the machine's loader, so the folder with the fixture's
    // libusb is given by LD_LIBRARY_PATH.
    const int status = testing_support::Run(
        "env -i LD_LIBRARY_PATH='" + t.at(kOrvixLibs) + "' '" + t.at(kProgram) + "' 2>&1", &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(fs::exists(t.marker())) << out;
}

std::vector<Case> Runnable() {
    std::vector<Case> out;
    for (const Case& c : Cases())
        if (c.runs) out.push_back(c);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Programs, FixtureRun, testing::ValuesIn(Runnable()),
                         [](const auto& param) { return param.param.name; });

INSTANTIATE_TEST_SUITE_P(Fixtures, CheckRun,
                         testing::Combine(testing::ValuesIn(Cases()),
                                          testing::Values(As::nobody, As::root_for_nobody)),
                         [](const auto& param) {
                             // Each row is run in two ways, so the way is added to the name; two
                             // tests of the same name would not be accepted.
                             return std::get<0>(param.param).name + (std::get<1>(param.param) == As::nobody
                                                                         ? "_as_nobody"
                                                                         : "_for_user_nobody");
                         });

// Where the loader finds its backend list, taken from the loader itself: for each layout of
// configuration directories (SANE_CONFIG_DIR without the defaults, so that the machine's own
// /etc/sane.d stays out), scanimage under SANE_DEBUG_DLL and the check's dll entry line must both
// give the expected answer.
struct Layout {
    std::string name;
    // Paths relative to the case's folder, each with its text; their folders are made on the way.
    std::vector<std::pair<std::string, std::string>> files;
    std::string dirs; // SANE_CONFIG_DIR, folders of the case
    bool enabled;
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class LoaderAgrees : public testing::TestWithParam<Layout> {};

TEST_P(LoaderAgrees, OnWhetherTheEntryCounts) {
    const Layout& l = GetParam();
    if (testing_support::Run("command -v scanimage >/dev/null") != 0) GTEST_SKIP() << "no scanimage";
    TestDir dir;
    const std::string tmp = fs::current_path().string();
    for (const auto& [file, text] : l.files) {
        fs::create_directories(fs::path(file).parent_path());
        std::ofstream(file) << text;
    }
    std::string dirs;
    // Puts the case's folder before each part, so "b:a" becomes <tmp>/b:<tmp>/a with the order
    // kept. The parts start at 0 and 2; the last has no colon after it, so its end is the string's
    // size 3, and at becomes 4, which ends the loop. No colon is left at the end, so the defaults
    // stay out.
    for (size_t at = 0; at <= l.dirs.size();) {
        const size_t colon = std::min(l.dirs.find(':', at), l.dirs.size());
        dirs += (dirs.empty() ? "" : ":") + tmp + "/" + l.dirs.substr(at, colon - at);
        at = colon + 1;
    }
    const std::string env = "env -i PATH=/usr/bin:/bin SANE_CONFIG_DIR='" + dirs + "' ";

    std::string loader;
    testing_support::Run(env + "SANE_DEBUG_DLL=3 scanimage -L 2>&1", &loader);
    // The loader reports at this debug level the backends it takes from its lists, so its own
    // words decide. The backend need not load or find a scanner for that.
    EXPECT_EQ(loader.find("adding backend `mq4410'") != std::string::npos, l.enabled) << loader;

    std::string out;
    // The root has nothing in it, so other lines of the check may fail; the exit status is not
    // looked at, just the dll entry line.
    testing_support::Run(env + "'" MQ4410_CHECK_PATH "' --root '" + tmp + "/root' 2>&1", &out);
    const std::string verdict = l.enabled ? "ok   dll entry: " : "FAIL dll entry: ";
    // The line end in front makes the verdict start a line, so the same words inside another line
    // do not count.
    EXPECT_NE(out.find("\n" + verdict), std::string::npos) << out;
}

// Two lists are searched apart from each other: the first dll.d found hides later ones, and the
// first dll.conf hides later ones, but a dll.d in b does not hide the dll.conf in a. Hence the
// different answers of first_dll_d_wins and dll_conf_of_a_later_dir.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LoaderAgrees,
    testing::Values(
        Layout{"entry_in_dll_d", {{"a/dll.d/mq4410", "mq4410\n"}}, "a", true},
        Layout{"commented_out", {{"a/dll.d/mq4410", "# Orvix\n#mq4410\n"}}, "a", false},
        Layout{"blanks_and_a_trailing_comment", {{"a/dll.conf", "  mq4410  # ours\n"}}, "a", true},
        Layout{"backup_file", {{"a/dll.d/mq4410~", "mq4410\n"}}, "a", false},
        Layout{"dot_file", {{"a/dll.d/.mq4410", "mq4410\n"}}, "a", false},
        Layout{
            "first_dll_d_wins", {{"b/dll.d/x", "nothere\n"}, {"a/dll.d/mq4410", "mq4410\n"}}, "b:a", false},
        Layout{
            "dll_conf_of_a_later_dir", {{"b/dll.d/x", "nothere\n"}, {"a/dll.conf", "mq4410\n"}}, "b:a", true},
        Layout{
            "first_dll_conf_wins", {{"b/dll.conf", "nothere\n"}, {"a/dll.conf", "mq4410\n"}}, "b:a", false}),
    [](const auto& param) { return param.param.name; });

// A command line it does not understand runs no check: status 2, nothing on standard output, the
// reason on standard error.
TEST(CheckUsage, RefusesWhatItDoesNotKnow) {
    TestDir dir;
    // The bare --root and --user stand at the end of the line, where the value they need is
    // missing.
    for (const std::string args : {"--bogus", "--user no-such-user-mq4410", "--root", "--user", "extra"}) {
        std::string out;
        const int status = testing_support::Run("'" MQ4410_CHECK_PATH "' " + args + " 2>stderr.txt", &out);
        EXPECT_EQ(status, 2) << args;
        EXPECT_EQ(out, "") << args;
        EXPECT_NE(ReadFile("stderr.txt").find("mq4410-check: "), std::string::npos) << args;
    }
}

} // namespace

namespace {

// --user for the user that saned@.service runs saned as: the checks read the unit's
// environment (a drop-in's PATH, the unit's SANE_CONFIG_DIR), not the caller's. Here the caller's
// SANE_CONFIG_DIR holds an enabled entry, saned's the commented one: only saned's counts.
TEST(ServiceEnvironment, ChecksWhatTheUnitGivesSaned) {
    TestDir dir;
    Tree t = Tree::Here();
    ::chmod(t.tmp.c_str(), 0755);
    FakeLsusb({kScanner});
    Stage(t);
    // Commented out in the folder that saned reads, enabled in the caller's folder below: the
    // verdict shows whose environment was used.
    t.write(kEntry, "#mq4410\n");
    // User=nobody is what ties the unit to --user nobody. Its folder is written without the root
    // and is still looked for below it, as the expected failure shows by naming {root} in front of
    // the entry.
    t.write("/lib/systemd/system/saned@.service",
            "[Unit]\nDescription=Scanner Service\n\n[Service]\nExecStart=/usr/sbin/saned\nUser=nobody\n"
            "Environment=SANE_CONFIG_DIR=/etc/sane.d\n");
    // The drop-in alone gives a PATH on which lsusb can be found; the caller's is /nowhere. An ok
    // lsusb line below therefore proves that the drop-in was read.
    t.write("/etc/systemd/system/saned@.service.d/path.conf",
            "[Service]\nEnvironment=\"PATH=" + t.path + "\"\n");
    t.write("/../desk/dll.conf", "mq4410\n");
    std::string out;
    testing_support::Run("env -i PATH=/nowhere SANE_CONFIG_DIR='" + t.tmp + "/desk' '" + t.tmp +
                             "/mq4410-check' --root '" + t.root + "' --user nobody",
                         &out);
    EXPECT_EQ(
        out.rfind("info environment: saned's, as " + t.root + "/lib/systemd/system/saned@.service, " +
                      t.root +
                      "/etc/systemd/system/saned@.service.d/path.conf set it: SANE_CONFIG_DIR '/etc/sane.d', "
                      "PATH '" +
                      t.path + "', LD_LIBRARY_PATH not set; your own SANE_CONFIG_DIR ('" + t.tmp +
                      "/desk') differs",
                  0),
        0u)
        << out;
    EXPECT_NE(out.find("ok   lsusb: mq-4410 on bus 002"), std::string::npos) << out;
    EXPECT_NE(out.find("FAIL dll entry: mq4410 is commented out in " + t.root + kEntry), std::string::npos)
        << out;

    // Without the unit's user it is the caller's environment, and no environment line.
    fs::remove(t.at("/lib/systemd/system/saned@.service"));
    testing_support::Run("env -i PATH='" + t.path + "' SANE_CONFIG_DIR='" + t.tmp + "/desk' '" + t.tmp +
                             "/mq4410-check' --root '" + t.root + "' --user nobody",
                         &out);
    EXPECT_EQ(out.find("environment"), std::string::npos) << out;
    // The same tree now gives the opposite verdict, from the caller's folder.
    EXPECT_NE(out.find("ok   dll entry: mq4410 enabled in " + t.tmp + "/desk/dll.conf"), std::string::npos)
        << out;
}

} // namespace
