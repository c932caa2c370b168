// The interpreter and libraries lines against the real kernel and loader. Each row stages a small
// system on a fresh tmpfs (mounted in a private mount namespace, so set-user-ID bits and file
// capabilities count): this machine's own dynamic loader, generated libraries, a cache made by
// the real ldconfig, and a generated program whose entry point creates a marker file and waits.
// The check reads the tree (--root, for the user nobody); then the program is started for real,
// chrooted into the tree, as nobody, with a time limit. It counts as started when the marker
// appears and nobody may open its /proc/PID/fd, as the backend must. The two must agree, and
// each row also says which way it goes, so that a fixture that fails for another reason shows.
// Root only: chroot, mounts, chown and set-user-ID need it.
#include "check/check.h"
#include "tests/support/elf_builder.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The folder of this path is what $ORIGIN stands for in the program, so rows that use the token
// put their libraries under /opt/Orvix/lib/mq4410/lib.
const std::string kProgram = "/opt/Orvix/lib/mq4410/orvixsc_backendmq4410";
const std::string kLoader = "/lib64/ld-linux-x86-64.so.2";
// A path inside the tree: the chrooted program creates it under this name, while the waiting
// parent looks for it below the root through Tree::at.
const std::string kMarker = "/marks/ran";
// A program that the loader has started reaches its entry point in milliseconds; a FIFO holds
// the loader for ever, so a row waits this long at most.
constexpr auto kStartLimit = std::chrono::milliseconds(1500);

// Paths given to the helpers are absolute names as the chrooted program will see them; at() turns
// them into names on the host. The struct owns neither the folder nor the mounts: the test body
// makes and unmounts them.
struct Tree {
    std::string root;
    // Left empty, the variable is absent on both sides: the check runs with it unset, and the
    // program gets an empty environment.
    std::string ld_library_path; // "{root}" stands for the root in the check's copy
    // Both sides change to this folder first, the check to its copy below the root, because an
    // empty path element means the working folder.
    std::string cwd = "/";

    // Plain joining of strings, since p starts with a slash: the / operator of fs::path would
    // throw the root away for an absolute right side and give a host path.
    std::string at(const std::string& p) const { return root + p; }
    // The temporary stream is closed at the end of its own statement, so the text is on disk
    // before the mode is set. The chmod gives the exact mode whatever the umask is.
    void write(const std::string& p, const std::string& text, mode_t mode = 0644) const {
        fs::create_directories(fs::path(at(p)).parent_path());
        std::ofstream(at(p), std::ios::trunc | std::ios::binary) << text;
        ::chmod(at(p).c_str(), mode);
    }
    // Works on a folder that is already there, and then just sets its mode. Parents made on the
    // way keep the default mode.
    void dir(const std::string& p, mode_t mode = 0755) const {
        fs::create_directories(at(p));
        ::chmod(at(p).c_str(), mode);
    }
    // The target is written as given, without the root in front. An absolute target therefore
    // leads to the right file inside the chroot, but to the host's own file when something outside
    // follows it blindly.
    void link(const std::string& p, const std::string& target) const {
        fs::create_directories(fs::path(at(p)).parent_path());
        fs::create_symlink(target, at(p));
    }
    // Takes the spec by value, so the marker and the pause can be filled in here for programs and
    // libraries alike without touching the caller's copy.
    void elf(const std::string& p, elf_builder::Spec spec, mode_t mode = 0755) const {
        spec.marker = kMarker;
        spec.pause = true;
        elf_builder::Write(at(p), spec, mode);
    }
    // Mode 0644 is enough for a library, which the loader just has to read. Rows that use such a
    // file as an interpreter add the execute bits afterwards, so that the mode is not what stops
    // them.
    void lib(const std::string& p, const std::string& soname, std::vector<std::string> needed = {},
             std::string runpath = "") const {
        elf_builder::Spec s;
        s.library = true;
        s.soname = soname;
        s.needed = std::move(needed);
        s.runpath = std::move(runpath);
        elf(p, s, 0644);
    }
    // The program: the host's loader as interpreter, these libraries needed.
    void program(std::vector<std::string> needed, std::string runpath = "", std::string rpath = "",
                 unsigned long flags_1 = 0, const std::string& path = kProgram) const {
        elf_builder::Spec s;
        // Resolved by the kernel inside the chroot, where Base has put a link of this name to the
        // copied loader.
        s.interpreter = kLoader;
        s.needed = std::move(needed);
        s.runpath = std::move(runpath);
        s.rpath = std::move(rpath);
        s.flags_1 = flags_1;
        elf(path, s);
    }
    // With -r the tool works inside the tree, and -X keeps it from making links, so rows name each
    // file after its soname. The cache is a snapshot: what a row adds or removes after this call
    // is not in it. A failure ends just this helper; the test body looks for it after the setup.
    void ldconfig() const { ASSERT_EQ(testing_support::Run("ldconfig -X -r '" + root + "' 2>&1"), 0); }
};

// The system every row starts from: the machine's own loader where Debian puts it, /lib into
// /usr/lib, an empty ld.so.conf and its cache, and a folder for the marker that nobody may write.
void Base(Tree& t) {
    t.dir("/usr/lib/x86_64-linux-gnu");
    // A relative target, so the link stays inside the tree also when it is followed from outside
    // the chroot.
    t.link("/lib", "usr/lib");
    // The host may reach its loader through several links; canonical finds the real file, and the
    // copy gets the one fixed name that the links in the tree use.
    fs::copy_file(fs::canonical(kLoader), t.at("/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"));
    // This target passes through the /lib link made above, so in the tree the chain is /lib64,
    // then /lib, then /usr/lib.
    t.link(kLoader, "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2");
    t.write("/etc/ld.so.conf", "include /etc/ld.so.conf.d/*.conf\n");
    t.dir("/etc/ld.so.conf.d");
    // Open to all because the program has already become nobody when it creates its marker; a
    // folder of root's with 0755 would make a working program look as if it had not started.
    t.dir("/marks", 0777);
    // The working folder of the rows that test empty path elements.
    t.dir("/work", 0777);
}

// A library set the usual rows use: the program needs libmq.so.1 through RUNPATH /opt/good.
void Good(Tree& t, const std::string& runpath = "/opt/good") {
    // The folder here is fixed while the RUNPATH is a parameter: a caller can put another folder
    // in front, and the right library still waits in /opt/good.
    t.lib("/opt/good/libmq.so.1", "libmq.so.1");
    t.program({"libmq.so.1"}, runpath);
}

// Gives a file one permitted capability with the effective flag. Started by nobody, such a program
// gains a privilege, so the loader runs in its secure mode and the kernel guards the process's
// /proc entries. The file must exist already.
void Caps(const std::string& path) {
    vfs_cap_data caps{};
    caps.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    // CAP_NET_RAW is number 13, below 32, so its bit 0x2000 belongs in the first of the two words;
    // the zeroed struct leaves the second word and the inheritable sets empty.
    caps.data[0].permitted = 1u << CAP_NET_RAW;
    ASSERT_EQ(::setxattr(path.c_str(), "security.capability", &caps, sizeof caps, 0), 0)
        << std::strerror(errno);
}

// One fixture with its expected outcome. The name also becomes part of the test's name, so it must
// be unique and made of letters, digits and underscores.
struct Row {
    std::string name;
    // Called after Base and after the mounts, so it can add to or replace what they left in the
    // tree.
    std::function<void(Tree&)> setup;
    // Compared with the real run apart from the check's verdict, so a row where both sides fail
    // for an unplanned reason is still caught.
    bool starts; // what the real kernel and loader do
};

// Found by googletest through the type's namespace; without it a failing row would be printed as
// the raw bytes of the struct.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// For "/opt/sh" this gives "#!/opt/sh" and a second line that the kernel does not look at. The
// generated interpreters make the marker themselves, so no shell is needed in the tree.
std::string Script(const std::string& interpreter) { return "#!" + interpreter + "\nexit 0\n"; }

// A static program: no interpreter, the marker code at its entry.
void Static(const Tree& t, const std::string& path) { t.elf(path, elf_builder::Spec{}); }

// Building the list stages nothing: each setup is a stored function that the test body calls once
// its own tmpfs is mounted.
std::vector<Row> Rows() {
    // Makes a row where /opt/bad comes before /opt/good in the RUNPATH. With starts true the
    // loader passes over the bad file and finds the good one; with false it gives up at the bad
    // file, although a good one follows.
    const auto bad_first = [](std::function<void(Tree&, const std::string&)> bad, bool starts,
                              const std::string& name) {
        return Row{name,
                   [bad](Tree& t) {
                       // The good library is staged in each of these rows, so the outcome depends
                       // on how the loader treats the earlier file and not on a library that is
                       // missing.
                       Good(t, "/opt/bad:/opt/good");
                       bad(t, "/opt/bad/libmq.so.1");
                   },
                   starts};
    };
    return {
        {"plain", [](Tree& t) { Good(t); }, true},
        // A file the loader tries before the right one.
        bad_first([](Tree& t, const std::string& p) { t.write(p, ""); }, false, "earlier_empty"),
        bad_first([](Tree& t, const std::string& p) { t.write(p, "INPUT(libmq.so.2)\n"); }, false,
                  "earlier_text"),
        bad_first(
            [](Tree& t, const std::string& p) {
                elf_builder::Spec s;
                s.library = true;
                s.soname = "libmq.so.1";
                // Built in memory first, because the helpers that write ELF files to the tree
                // write them whole.
                std::vector<unsigned char> bytes = elf_builder::Build(s);
                bytes.resize(bytes.size() / 2); // into its dynamic section: the loader reads it
                elf_builder::WriteBytes(t.at(p), bytes, 0644);
            },
            false, "earlier_truncated"),
        bad_first([](Tree& t, const std::string& p) { t.dir(p); }, false, "earlier_directory"),
        bad_first(
            [](Tree& t, const std::string& p) {
                // Has an entry and an interpreter besides being a shared object, and carries the
                // PIE flag: the loader refuses to load a program of this kind as a library.
                elf_builder::Spec s;
                s.library = true;
                s.entry = true;
                s.interpreter = kLoader;
                s.flags_1 = 0x08000000; // DF_1_PIE
                t.elf(p, s, 0755);
            },
            false, "earlier_pie_program"),
        bad_first(
            [](Tree& t, const std::string& p) {
                // mkfifo makes no parent folders, unlike the Tree helpers, so the folder has to
                // come first.
                t.dir("/opt/bad");
                // Opening a FIFO to read waits for a writer, and none comes. The loader neither
                // ends nor reaches the entry point, so this row runs to kStartLimit and its
                // process is then killed.
                ASSERT_EQ(::mkfifo(t.at(p).c_str(), 0644), 0);
            },
            false, "earlier_fifo"),
        bad_first(
            [](Tree& t, const std::string& p) {
                // A sound file of the other ELF class. The loader treats that as a file meant for
                // another system and tries the next folder, where the damaged files above make it
                // stop.
                elf_builder::Spec s;
                s.library = true;
                s.bits = 32;
                s.machine = 3;
                s.soname = "libmq.so.1";
                t.elf(p, s, 0644);
            },
            true, "earlier_other_class"),
        bad_first(
            [](Tree& t, const std::string& p) {
                // Same class but another machine, which the loader also passes over, so the row
                // starts with /opt/good.
                elf_builder::Spec s;
                s.library = true;
                s.machine = 183; // AArch64
                s.soname = "libmq.so.1";
                t.elf(p, s, 0644);
            },
            true, "earlier_other_machine"),
        bad_first(
            [](Tree& t, const std::string& p) {
                // The file belongs to root, so with mode 0600 nobody cannot open it and the loader
                // goes on. A check that opened it with root's own rights would see a perfectly
                // good library here.
                t.lib(p, "libmq.so.1");
                ::chmod(t.at(p).c_str(), 0600);
            },
            true, "earlier_unreadable"),
        // ld.so.conf and the cache.
        {"conf_folder_without_ldconfig",
         [](Tree& t) {
             // The cache is made before the folder is listed and filled. The loader reads the
             // cache and not ld.so.conf, so the later line in orvix.conf does not help the
             // program.
             t.ldconfig();
             t.write("/etc/ld.so.conf.d/orvix.conf", "/opt/vendor\n");
             t.lib("/opt/vendor/libmq.so.1", "libmq.so.1");
             t.program({"libmq.so.1"});
         },
         false},
        {"conf_folder_after_ldconfig",
         [](Tree& t) {
             t.write("/etc/ld.so.conf.d/orvix.conf", "/opt/vendor\n");
             t.lib("/opt/vendor/libmq.so.1", "libmq.so.1");
             t.program({"libmq.so.1"});
             // Last on purpose: the folder and its library must be in place when the cache is
             // made. This order is the one difference from the row before.
             t.ldconfig();
         },
         true},
        {"conf_folder_file_not_named_lib",
         [](Tree& t) {
             t.write("/etc/ld.so.conf.d/orvix.conf", "/opt/vendor\n");
             // The folder is listed and the cache is made after it, but ldconfig takes in files by
             // name, those that begin with lib or with ld-, so mqcore.so.1 does not get into the
             // cache.
             t.lib("/opt/vendor/mqcore.so.1", "mqcore.so.1");
             t.program({"mqcore.so.1"});
             t.ldconfig();
         },
         false},
        {"folder_only_the_cache_lists",
         [](Tree& t) {
             t.write("/etc/ld.so.conf.d/orvix.conf", "/opt/vendor\n");
             t.lib("/opt/vendor/libmq.so.1", "libmq.so.1");
             t.program({"libmq.so.1"});
             t.ldconfig();
             // Removed once the cache exists. The loader still finds the library through the
             // cache, so a check that rebuilt the list of folders from the configuration would get
             // this row wrong.
             fs::remove(t.at("/etc/ld.so.conf.d/orvix.conf"));
         },
         true},
        {"nodefaultlib_library_in_default_folder",
         [](Tree& t) {
             t.lib("/usr/lib/x86_64-linux-gnu/libmq.so.1", "libmq.so.1");
             // The flag tells the loader to leave out the default folders, and that holds for
             // cache entries that point into them too; the ldconfig call below therefore does not
             // save the row.
             t.program({"libmq.so.1"}, "", "", 0x800); // DF_1_NODEFLIB
             t.ldconfig();
         },
         false},
        {"default_folder_through_the_cache",
         [](Tree& t) {
             // The counterpart of the row above: same folder, same cache, no flag.
             t.lib("/usr/lib/x86_64-linux-gnu/libmq.so.1", "libmq.so.1");
             t.program({"libmq.so.1"});
             t.ldconfig();
         },
         true},
        // The interpreter.
        {"interpreter_directory",
         [](Tree& t) {
             Good(t);
             t.dir("/opt/ld");
             elf_builder::Spec s;
             // The kernel refuses a folder as an interpreter, so execve itself fails and the child
             // leaves with 127 well before the time limit.
             s.interpreter = "/opt/ld";
             t.elf(kProgram, s);
         },
         false},
        {"interpreter_text",
         [](Tree& t) {
             // Mode 0755 rules out the permission as the cause: the kernel may open the file, and
             // then finds no ELF header in it.
             t.write("/opt/ld", "not a loader\n", 0755);
             elf_builder::Spec s;
             s.interpreter = "/opt/ld";
             t.elf(kProgram, s);
         },
         false},
        {"interpreter_empty",
         [](Tree& t) {
             // Executable like the text file, but with no bytes at all, so even reading a header
             // comes up short.
             t.write("/opt/ld", "", 0755);
             elf_builder::Spec s;
             s.interpreter = "/opt/ld";
             t.elf(kProgram, s);
         },
         false},
        {"interpreter_of_the_other_class",
         [](Tree& t) {
             // A complete file with an entry of its own, so that its class is what is wrong with
             // it for a 64-bit program.
             elf_builder::Spec l;
             l.bits = 32;
             l.machine = 3;
             l.library = true;
             l.entry = true;
             t.elf("/opt/ld", l);
             elf_builder::Spec s;
             s.interpreter = "/opt/ld";
             t.elf(kProgram, s);
         },
         false},
        {"interpreter_a_library",
         [](Tree& t) {
             // A library without an entry in the place of the loader; the mode is raised below so
             // that the row tests what the file is and not whether it may be run.
             t.lib("/opt/ld", "libmq.so.1", {"libc.so.6"});
             ::chmod(t.at("/opt/ld").c_str(), 0755);
             elf_builder::Spec s;
             s.interpreter = "/opt/ld";
             t.elf(kProgram, s);
         },
         false},
        {"interpreter_execute_only",
         [](Tree& t) {
             // Mode 0711 lets nobody run the loader but not read it. The kernel then marks the
             // process as not dumpable and gives its /proc entries to root, so the row can fail on
             // the descriptor folder even if the marker appears.
             Good(t);
             ::chmod(t.at("/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2").c_str(), 0711);
         },
         false},
        {"program_execute_only",
         [](Tree& t) {
             // Same effect as in the row above, this time through the program's own file: running
             // it needs no read permission, but opening its /proc/PID/fd as nobody fails.
             Good(t);
             ::chmod(t.at(kProgram).c_str(), 0711);
         },
         false},
        // What the program file is.
        {"shared_library_as_program",
         [](Tree& t) {
             elf_builder::Spec s;
             // Neither an entry nor an interpreter is set, which is what separates this file from
             // the static PIE in the next row.
             s.library = true;
             s.soname = "libmq.so.1";
             t.elf(kProgram, s);
         },
         false},
        {"static_pie_program",
         [](Tree& t) {
             elf_builder::Spec s;
             // Also a shared object in its ELF type, but with an entry and no interpreter, so the
             // kernel jumps straight into it and no loader takes part.
             s.library = true;
             s.entry = true;
             s.flags_1 = 0x08000000; // DF_1_PIE
             t.elf(kProgram, s);
         },
         true},
        {"set_user_id_with_runpath_origin",
         [](Tree& t) {
             // Where $ORIGIN/lib would lead for this program. Without the set-user-ID bit the
             // library would be found; with it the loader is in secure mode and does not follow
             // $ORIGIN here.
             t.lib("/opt/Orvix/lib/mq4410/lib/libmq.so.1", "libmq.so.1");
             t.program({"libmq.so.1"}, "$ORIGIN/lib");
             ::chmod(t.at(kProgram).c_str(), 04755);
         },
         false},
        {"set_group_id",
         [](Tree& t) {
             // The RUNPATH of Good is a fixed path, which secure mode still allows, so the
             // libraries are not the obstacle. The changed group makes the process closed to
             // nobody, and the descriptor folder decides.
             Good(t);
             ::chmod(t.at(kProgram).c_str(), 02755);
         },
         false},
        {"file_capabilities",
         [](Tree& t) {
             Good(t);
             // Set on the finished file, because the kernel drops the capability attribute when a
             // file is written to.
             Caps(t.at(kProgram));
         },
         false},
        // #! lines.
        {"script_for_a_directory",
         [](Tree& t) {
             t.dir("/opt/sh");
             t.write(kProgram, Script("/opt/sh"), 0755);
         },
         false},
        {"script_for_a_text_file",
         [](Tree& t) {
             // Executable, but neither ELF nor a #! script. execve fails on it; the habit of
             // running such a file with sh belongs to shells, and none is involved here.
             t.write("/opt/sh", "echo\n", 0755);
             t.write(kProgram, Script("/opt/sh"), 0755);
         },
         false},
        {"script_with_dos_line_ends",
         [](Tree& t) {
             Static(t, "/opt/sh");
             // The kernel ends the interpreter's name at the newline, so the carriage return stays
             // in it: it looks for "/opt/sh\r", which does not exist, although /opt/sh does.
             t.write(kProgram, "#!/opt/sh\r\nexit 0\r\n", 0755);
         },
         false},
        {"script_for_a_shared_library",
         [](Tree& t) {
             t.lib("/opt/sh", "libsh.so.1");
             ::chmod(t.at("/opt/sh").c_str(), 0755);
             t.write(kProgram, Script("/opt/sh"), 0755);
         },
         false},
        {"script_for_a_program_missing_a_library",
         [](Tree& t) {
             // Here the interpreter of the script is a dynamic program itself. The kernel starts
             // it, and its loader then finds no libgone.so.1, so looking at the script and its
             // interpreter's path is not enough.
             t.program({"libgone.so.1"}, "", "", 0, "/opt/sh");
             t.write(kProgram, Script("/opt/sh"), 0755);
         },
         false},
        {"script_for_a_program_with_its_libraries",
         [](Tree& t) {
             t.lib("/opt/good/libmq.so.1", "libmq.so.1");
             // The row above with its library present, which shows that the missing library was
             // the cause there.
             t.program({"libmq.so.1"}, "/opt/good", "", 0, "/opt/sh");
             t.write(kProgram, Script("/opt/sh"), 0755);
         },
         true},
        {"scripts_nested_as_deep_as_the_kernel_goes",
         [](Tree& t) {
             Static(t, "/opt/s0");
             // Each script names the one before it. With the program itself that makes five
             // scripts in a row, program, s4, s3, s2, s1, and then the static s0.
             for (int i = 1; i <= 4; ++i)
                 t.write("/opt/s" + std::to_string(i), Script("/opt/s" + std::to_string(i - 1)), 0755);
             t.write(kProgram, Script("/opt/s4"), 0755);
         },
         true},
        {"scripts_nested_deeper",
         [](Tree& t) {
             Static(t, "/opt/s0");
             // One more link than the row above, so six scripts stand before the binary; the
             // kernel gives up on the chain and execve fails.
             for (int i = 1; i <= 5; ++i)
                 t.write("/opt/s" + std::to_string(i), Script("/opt/s" + std::to_string(i - 1)), 0755);
             t.write(kProgram, Script("/opt/s5"), 0755);
         },
         false},
        // $ORIGIN, $LIB, $PLATFORM and the subfolders.
        {"origin_of_a_library_opened_through_a_link",
         [](Tree& t) {
             // Its RUNPATH $ORIGIN is worked out from the path it was opened by, /opt/a through
             // the link below, and not from the real folder /opt/b where libdep.so.1 lies.
             // Resolving the link first would wrongly find the dependency.
             t.lib("/opt/b/libmq.so.1", "libmq.so.1", {"libdep.so.1"}, "$ORIGIN");
             t.lib("/opt/b/libdep.so.1", "libdep.so.1");
             t.link("/opt/a/libmq.so.1", "/opt/b/libmq.so.1");
             t.program({"libmq.so.1"}, "/opt/a");
         },
         false},
        {"origin_in_needed",
         [](Tree& t) {
             t.lib("/opt/Orvix/lib/mq4410/lib/libmq.so.1", "libmq.so.1");
             // A needed name with a slash is a path and not a name to search for: it expands to
             // /opt/Orvix/lib/mq4410/lib/libmq.so.1 and is opened directly, so no RUNPATH is
             // given.
             t.program({"$ORIGIN/lib/libmq.so.1"});
         },
         true},
        {"lib_token_in_runpath",
         [](Tree& t) {
             // $LIB stands for lib/x86_64-linux-gnu in Debian's loader, which is copied from this
             // machine; a loader built for another layout would put something else there.
             t.lib("/opt/v/lib/x86_64-linux-gnu/libmq.so.1", "libmq.so.1");
             t.program({"libmq.so.1"}, "/opt/v/$LIB");
         },
         true},
        {"platform_token_in_rpath",
         [](Tree& t) {
             t.lib("/opt/v/x86_64/libmq.so.1", "libmq.so.1");
             // The braces and the plain form of a token mean the same; this row and the one after
             // it use braces in RPATH, the others the plain form in RUNPATH.
             t.program({"libmq.so.1"}, "", "/opt/v/${PLATFORM}");
         },
         true},
        {"lib_token_in_rpath",
         [](Tree& t) {
             t.lib("/opt/v/lib/x86_64-linux-gnu/libmq.so.1", "libmq.so.1");
             t.program({"libmq.so.1"}, "", "/opt/v/${LIB}");
         },
         true},
        {"platform_token_in_runpath",
         [](Tree& t) {
             t.lib("/opt/v/x86_64/libmq.so.1", "libmq.so.1");
             t.program({"libmq.so.1"}, "/opt/v/$PLATFORM");
         },
         true},
        {"hwcaps_subfolder_only",
         [](Tree& t) {
             // Nothing lies in /opt/v itself. The loader tries this subfolder first on a processor
             // that reaches the level in its name.
             t.lib("/opt/v/glibc-hwcaps/x86-64-v2/libmq.so.1", "libmq.so.1");
             t.program({"libmq.so.1"}, "/opt/v");
         },
         true},
        {"hwcaps_subfolder_before_a_bad_plain_copy",
         [](Tree& t) {
             t.lib("/opt/v/glibc-hwcaps/x86-64-v2/libmq.so.1", "libmq.so.1");
             // In the plain folder an empty file would stop the loader, as in earlier_empty. The
             // row starts because the subfolder's copy is found before this one is tried.
             t.write("/opt/v/libmq.so.1", "");
             t.program({"libmq.so.1"}, "/opt/v");
         },
         true},
        {"legacy_tls_subfolder",
         [](Tree& t) {
             // No copy lies in /opt/v itself, so the row depends on the loader trying tls/x86_64
             // below each folder.
             t.lib("/opt/v/tls/x86_64/libmq.so.1", "libmq.so.1");
             t.program({"libmq.so.1"}, "/opt/v");
         },
         true},
        {"empty_element_in_ld_library_path",
         [](Tree& t) {
             t.lib("/work/libmq.so.1", "libmq.so.1");
             t.program({"libmq.so.1"});
             t.cwd = "/work";
             // For the program this becomes "/nowhere::", a folder that does not exist and then
             // two empty elements, which stand for /work.
             t.ld_library_path = "{root}/nowhere::";
         },
         true},
        {"empty_element_in_rpath",
         [](Tree& t) {
             t.lib("/work/libmq.so.1", "libmq.so.1");
             // The colon at the end makes a second, empty element, so after /nowhere the loader
             // looks in the working folder.
             t.program({"libmq.so.1"}, "", "/nowhere:");
             t.cwd = "/work";
         },
         true},
        {"origin_in_ld_library_path",
         [](Tree& t) {
             t.lib("/opt/Orvix/lib/mq4410/lib/libmq.so.1", "libmq.so.1");
             t.program({"libmq.so.1"});
             // No {root} is needed: the token follows the program's own place, which is below the
             // root for the check and inside the chroot for the real run.
             t.ld_library_path = "$ORIGIN/lib";
         },
         true},
        {"ld_library_path_ignored_with_file_capabilities",
         [](Tree& t) {
             t.lib("/opt/v/libmq.so.1", "libmq.so.1");
             t.program({"libmq.so.1"});
             t.ld_library_path = "{root}/opt/v";
             // In secure mode the loader drops LD_LIBRARY_PATH, which is the one way to the
             // library here. The capability also closes the descriptor folder, so the row fails on
             // both counts.
             Caps(t.at(kProgram));
         },
         false},
        {"three_hundred_libraries",
         [](Tree& t) {
             std::vector<std::string> names;
             for (int i = 0; i < 300; ++i) {
                 // Gives libm0.so.1 to libm299.so.1, each both file name and soname. The next line
                 // reads the name back from the list, so it has to be pushed first.
                 names.push_back("libm" + std::to_string(i) + ".so.1");
                 t.lib("/opt/many/" + names.back(), names.back());
             }
             t.program(names, "/opt/many");
         },
         true},
    };
}

class Differential : public ::testing::TestWithParam<Row> {};

// Replaces each occurrence, searching from the start again after each one. The value must not
// contain the key, or the loop would not end; the callers pass an empty string or the root's path.
std::string Replace(std::string s, const std::string& key, const std::string& value) {
    for (size_t at; (at = s.find(key)) != std::string::npos;)
        s.replace(at, key.size(), value);
    return s;
}

// Runs the staged program as nobody inside the root: whether it reached its entry point and
// nobody could open its descriptor folder, as the backend opens it.
bool StartsForReal(const Tree& t, const passwd& nobody) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Inside the chroot the root is "/", so the placeholder becomes nothing: "{root}/opt/v"
        // turns into "/opt/v".
        const std::string llp = "LD_LIBRARY_PATH=" + Replace(t.ld_library_path, "{root}", "");
        char* const argv[] = {const_cast<char*>(kProgram.c_str()), nullptr};
        char* const envp[] = {const_cast<char*>(llp.c_str()), nullptr};
        char* const no_env[] = {nullptr};
        // The order matters. chroot needs root's rights, chdir must follow it to land inside the
        // tree, and the groups have to be dropped before the user, since nobody may not change
        // them. A failure leaves with 126, which the parent sees as a program that ended without a
        // marker.
        if (::chroot(t.root.c_str()) != 0 || ::chdir(t.cwd.c_str()) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(nobody.pw_gid) != 0 || ::setuid(nobody.pw_uid) != 0)
            ::_exit(126);
        ::execve(kProgram.c_str(), argv, t.ld_library_path.empty() ? no_env : envp);
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    bool marked = false, ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // The marker is looked for before the child's state, and its appearance ends the wait at
        // once; it is also the one result that leads to the second test below.
        if (fs::exists(t.at(kMarker))) {
            marked = true;
            break;
        }
        int status = 0;
        // A child that has ended is reaped here, which frees its number. The flag then keeps the
        // code below from killing or waiting for that number again.
        if (::waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    bool reachable = false;
    if (marked) {
        // Becoming nobody cannot be undone in a process, and the test still needs root to unmount,
        // so a short-lived child does the looking.
        const pid_t look = ::fork();
        if (look == 0) {
            // This child is not chrooted, so it is the /proc of the test's own system that it
            // reads, where the program's number is the one fork returned.
            const std::string fd = "/proc/" + std::to_string(child) + "/fd";
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody.pw_gid) != 0 || ::setuid(nobody.pw_uid) != 0)
                ::_exit(2);
            ::_exit(::open(fd.c_str(), O_RDONLY | O_DIRECTORY) >= 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(look, &status, 0);
        // Just exit code 0 counts: 1 means the folder was refused, 2 that the helper could not
        // become nobody, and a death by signal is no success either.
        reachable = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // The program waits at its entry point and a stuck loader waits for ever, so neither ends by
    // itself. Reaping it after the kill means it is gone before the caller unmounts the tree.
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return marked && reachable;
}

TEST_P(Differential, CheckAgreesWithTheKernelAndTheLoader) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: chroot, mounts, set-user-ID files";
    const passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    // getpwnam returns a buffer that a later lookup may overwrite. The copied struct still shares
    // its strings with it, but just the two numeric ids are used afterwards.
    const passwd nobody = *pw;
    // From here on the process has its own mount namespace, so the mounts below are not made in
    // the system's. Each row makes a new one.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    // A new namespace still passes mounts on to its parent when the root mount is shared, as is
    // common; making the whole tree private stops that.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    testing_support::TestDir dir;
    ::chmod(fs::current_path().c_str(), 0755); // the check looks at the root's folders as nobody
    Tree t;
    t.root = fs::current_path().string() + "/root";
    fs::create_directories(t.root);
    // No nosuid: set-user-ID bits and file capabilities take effect here.
    ASSERT_EQ(::mount("tmpfs", t.root.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    Base(t);
    // The loader finds the program's own folder ($ORIGIN) through /proc/self/exe.
    t.dir("/proc");
    ASSERT_EQ(::mount("proc", t.at("/proc").c_str(), "proc", 0, nullptr), 0) << std::strerror(errno);
    GetParam().setup(t);
    // An ASSERT inside a helper returns from that helper alone. Without this line the check and
    // the program would run on a half-staged tree.
    if (HasFatalFailure() || IsSkipped()) return;

    std::vector<CheckLine> lines;
    {
        // The check is not chrooted, so the placeholder becomes the root's real path:
        // "{root}/opt/v" points into the tree and not at the host's /opt/v.
        const std::string check_llp = Replace(t.ld_library_path, "{root}", t.root);
        if (t.ld_library_path.empty())
            ::unsetenv("LD_LIBRARY_PATH");
        else
            ::setenv("LD_LIBRARY_PATH", check_llp.c_str(), 1);
        // The working folder belongs to the whole process and is put back right after the check,
        // like the variable, so the rest of the test does not depend on the row.
        const std::string back = fs::current_path().string();
        fs::current_path(t.at(t.cwd));
        CheckSettings set;
        set.root = t.root;
        set.user = *CUser::Named("nobody");
        CheckProgramFile(set, "mq-4410", t.at(kProgram), lines);
        fs::current_path(back);
        ::unsetenv("LD_LIBRARY_PATH");
    }
    bool check_ok = true;
    std::string shown;
    for (const CheckLine& l : lines) {
        // One failed line turns the verdict to no; the other verdicts leave it alone. The lines
        // are collected in full for the message.
        check_ok = check_ok && l.verdict != Verdict::fail;
        shown += FormatLine(l) + "\n";
    }
    // Comes after the check, which so reads the tree before the program has left its marker in it.
    const bool started = StartsForReal(t, nobody);
    ::umount2(t.root.c_str(), MNT_DETACH);
    // Two separate statements: this one tests the fixture against reality, the next one the check
    // against reality. A wrong expectation in the table therefore does not pass for a disagreement
    // of the check.
    EXPECT_EQ(started, GetParam().starts) << "the fixture does not do what the row says";
    EXPECT_EQ(check_ok, started) << shown;
}

INSTANTIATE_TEST_SUITE_P(Rows, Differential, ::testing::ValuesIn(Rows()),
                         [](const auto& row) { return row.param.name; });

} // namespace
