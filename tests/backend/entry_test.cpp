// The entry layer through the real dynamic loader: the exported symbol table, init, the status
// texts, set_io_mode, the first checks with their log lines, and the two build flavours' paths.
#include "tests/support/library_case.h"
#include "tests/support/log_lines.h"
#include "tests/support/log_tail.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace testing_support;
using log_lines::kBlank;
using log_lines::Messages;
using Lines = std::vector<std::string>;

namespace {

// The comparison is between whole sets, so order doesn't matter here, but a symbol added to or
// dropped from the library must be added or dropped in this list too.
const std::set<std::string> kExports = {"sane_mq4410_init",           "sane_mq4410_exit",
                                        "sane_mq4410_get_devices",    "sane_mq4410_open",
                                        "sane_mq4410_close",          "sane_mq4410_get_option_descriptor",
                                        "sane_mq4410_control_option", "sane_mq4410_get_parameters",
                                        "sane_mq4410_start",          "sane_mq4410_read",
                                        "sane_mq4410_cancel",         "sane_mq4410_set_io_mode",
                                        "sane_mq4410_get_select_fd",  "sane_strstatus",
                                        "sanei_debug_mq4410"};

} // namespace

// Both builds are held to one list. An extra exported helper fails this test just as a missing
// entry point does, which keeps internal names out of the dynamic symbol table.
TEST(Entry, ExportsExactlyTheSaneSymbols) {
    for (const std::string& lib : {Library::mainlib_path(), Library::cwdlib_path()}) {
        SCOPED_TRACE(lib);
        std::string out;
        // -D reads the dynamic table and --defined-only leaves out what the library imports, so
        // libc functions it calls don't count as exports. The quotes keep a path with spaces in
        // one piece.
        ASSERT_EQ(testing_support::Run("nm -D --defined-only '" + lib + "'", &out), 0);
        std::set<std::string> names;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string addr, kind, name;
            // A defined symbol prints as address, kind and name, such as "0000000000001139 T
            // sane_mq4410_init". A line with fewer fields leaves name empty and is skipped.
            fields >> addr >> kind >> name;
            if (name.empty()) continue;
            names.insert(name);
            // The debug integer is a data object, everything else a function.
            if (name == "sanei_debug_mq4410")
                EXPECT_TRUE(kind == "B" || kind == "D") << line;
            else
                EXPECT_EQ(kind, "T") << line;
        }
        EXPECT_EQ(names, kExports);
    }
}

TEST(Entry, SonameAndFileNames) {
    for (const std::string& lib : {Library::mainlib_path(), Library::cwdlib_path()}) {
        SCOPED_TRACE(lib);
        EXPECT_EQ(fs::path(lib).filename(), "libsane-mq4410.so.1");
        // canonical() follows symbolic links, so this checks the real file behind the .so.1 name,
        // while the check before it looks at the path as given.
        EXPECT_EQ(fs::canonical(lib).filename(), "libsane-mq4410.so.1.0.1");
        std::string out;
        ASSERT_EQ(testing_support::Run("readelf -d '" + lib + "'", &out), 0);
        EXPECT_NE(out.find("Library soname: [libsane-mq4410.so.1]"), std::string::npos) << out;
        // Nothing of SANE's own libraries is linked in.
        EXPECT_EQ(out.find("libsane.so"), std::string::npos) << out;
    }
}

// The integer is read before init runs, so the zero is the library's own starting value. The 1234
// written afterwards would show any later store by init, get_devices or exit.
TEST(Entry, DebugIntegerStartsAtZeroAndIsNeverTouched) {
    LibraryCase c(CaseSetup().no_init());
    EXPECT_EQ(*c.lib.debug, 0);
    *c.lib.debug = 1234;
    c.lib.init(nullptr, nullptr);
    const SANE_Device** list = nullptr;
    c.lib.get_devices(&list, SANE_FALSE);
    c.lib.exit();
    EXPECT_EQ(*c.lib.debug, 1234);
}

TEST(Entry, InitReportsVersionAndLogsStartAndEnd) {
    LibraryCase c(CaseSetup().no_init());
    LogTail log;
    // Static, because a lambda that converts to a plain C function pointer can't capture; a static
    // local can be used without a capture.
    static bool called = false;
    const SANE_Auth_Callback auth = [](SANE_String_Const, SANE_Char*, SANE_Char*) { called = true; };

    // Starts at -1 so that an init which never writes the version can't pass by accident.
    SANE_Int version = -1;
    EXPECT_EQ(c.lib.init(&version, auth), SANE_STATUS_GOOD);
    // The code packs major, minor and build as major << 24 | minor << 16 | build: 1.0.1 gives
    // 16777216 + 0 + 1 = 16777217. The literal pins the value itself, the macro below its meaning.
    EXPECT_EQ(version, 16777217);
    EXPECT_EQ(version, SANE_VERSION_CODE(1, 0, 1));
    // Each next() yields the lines added since the previous call, so the second init below is
    // compared with its own three lines and not with six.
    EXPECT_EQ(log.next(), (Lines{"sane_mq4410_init start", "sane_mq4410_init end", kBlank}));

    // A null pointer is fine, and a second init repeats the same steps.
    EXPECT_EQ(c.lib.init(nullptr, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(log.next(), (Lines{"sane_mq4410_init start", "sane_mq4410_init end", kBlank}));
    EXPECT_FALSE(called);

    c.lib.exit();
    // Exit closes with two blank lines where init closes with one.
    EXPECT_EQ(log.next(), (Lines{"sane_mq4410_exit start", "sane_mq4410_exit end", kBlank, kBlank}));
}

TEST(Entry, StatusTexts) {
    LibraryCase c;
    // A snapshot of the whole log, compared again at the end, so a line written by any of the
    // calls between would show.
    const std::string before = ReadLog();
    // Codes are plain ints because the table goes beyond the enum: 11 is the last SANE status, 12
    // the first value past it. The negative and extreme values catch a lookup that checks only one
    // end of its range.
    const struct {
        int code;
        const char* text;
    } cases[] = {{0, "Success"},
                 {1, "Not supported"},
                 {2, "Cancelled"},
                 {3, "Busy"},
                 {4, "Invalid data"},
                 {5, "End of file"},
                 {6, "Jammed"},
                 {7, "No documents"},
                 {8, "Cover open"},
                 {9, "I/O error"},
                 {10, "Out of memory"},
                 {11, "Access denied"},
                 {12, "Unknown error"},
                 {255, "Unknown error"},
                 {-1, "Unknown error"},
                 {INT_MIN, "Unknown error"},
                 {INT_MAX, "Unknown error"}};
    for (const auto& row : cases) {
        const char* text = c.lib.strstatus(static_cast<SANE_Status>(row.code));
        ASSERT_NE(text, nullptr) << row.code;
        EXPECT_STREQ(text, row.text) << row.code;
    }
    // Constant texts: the same pointer every time.
    EXPECT_EQ(c.lib.strstatus(SANE_STATUS_IO_ERROR), c.lib.strstatus(SANE_STATUS_IO_ERROR));
    EXPECT_EQ(ReadLog(), before) << "strstatus logs nothing";
}

TEST(Entry, SetIoModeRefusesNonBlocking) {
    LibraryCase c;
    LogTail log;
    // Discards what the library logged while the case was set up, so the next call returns only
    // the lines of the function under test.
    log.next();
    // The handle is never examined, so even one that points nowhere is fine.
    for (SANE_Handle h :
         {static_cast<SANE_Handle>(nullptr), reinterpret_cast<SANE_Handle>(uintptr_t{0x10})}) {
        SCOPED_TRACE(log_lines::Low32(h));
        EXPECT_EQ(c.lib.set_io_mode(h, SANE_FALSE), SANE_STATUS_GOOD);
        EXPECT_EQ(log.next(),
                  (Lines{"sane_mq4410_set_io_mode start", "sane_mq4410_set_io_mode end", kBlank}));
        EXPECT_EQ(c.lib.set_io_mode(h, SANE_TRUE), SANE_STATUS_UNSUPPORTED);
        // A refusal leaves the start line alone: no end line and no blank, unlike the successful
        // call above.
        EXPECT_EQ(log.next(), (Lines{"sane_mq4410_set_io_mode start"}));
    }
}

// Every entry point that tests its handle or a required pointer: start line only, the right
// result, and the caller's variables left as they were.
TEST(Entry, NullHandlesAndPointersAreCaughtAfterTheStartLine) {
    LibraryCase c;
    LogTail log;
    log.next();

    // A recognisable filler for the caller's variables. The same value after all calls means that
    // the library stored nothing in them.
    constexpr SANE_Int kUntouched = 0x5a5a5a5a;
    SANE_Int fd = kUntouched, length = kUntouched, word = kUntouched, info = kUntouched;
    SANE_Handle handle = reinterpret_cast<SANE_Handle>(uintptr_t{0x77});
    SANE_Parameters params{};
    params.lines = kUntouched;
    SANE_Byte buf[16] = {};
    // These two functions log their arguments as part of the start line, so the expected text is
    // put together from the name and the values passed.
    const char* const fn_god = "sane_mq4410_get_option_descriptor";
    const char* const fn_co = "sane_mq4410_control_option";

    // The lambdas capture by reference, so every row works on the same locals and the checks after
    // the loop cover all calls together. The control_option rows hold the addresses of those
    // locals, so their expected text can only be built at run time. SANE_ACTION_SET_AUTO is
    // expected to be logged as "set", like a plain set.
    const struct {
        std::string name;
        std::function<int()> call; // the status, or 0 for the calls that return none
        int status;
        std::string start;
    } cases[] = {
        {"open_null_name", [&] { return c.lib.open(nullptr, &handle); }, SANE_STATUS_INVAL,
         "sane_mq4410_open start"},
        {"open_null_handle_pointer", [&] { return c.lib.open("libusb:002:010", nullptr); }, SANE_STATUS_INVAL,
         "sane_mq4410_open start"},
        {"close", [&] { return c.lib.close(nullptr), 0; }, 0, "sane_mq4410_close start"},
        {"get_option_descriptor", [&] { return c.lib.get_option_descriptor(nullptr, 3) == nullptr ? 0 : 1; },
         0, std::string(fn_god) + "(0x0, 3) start"},
        {"control_option_get",
         [&] { return c.lib.control_option(nullptr, 2, SANE_ACTION_GET_VALUE, &word, &info); },
         SANE_STATUS_INVAL,
         std::string(fn_co) + "(0x0, 2, get, " + log_lines::Low32(&word) + ", " + log_lines::Low32(&info) +
             ") start"},
        {"control_option_set",
         [&] { return c.lib.control_option(nullptr, 5, SANE_ACTION_SET_VALUE, &word, nullptr); },
         SANE_STATUS_INVAL, std::string(fn_co) + "(0x0, 5, set, " + log_lines::Low32(&word) + ", 0x0) start"},
        {"control_option_auto",
         [&] { return c.lib.control_option(nullptr, -1, SANE_ACTION_SET_AUTO, nullptr, nullptr); },
         SANE_STATUS_INVAL, std::string(fn_co) + "(0x0, -1, set, 0x0, 0x0) start"},
        {"get_parameters", [&] { return c.lib.get_parameters(nullptr, &params); }, SANE_STATUS_INVAL,
         "sane_mq4410_get_parameters start"},
        {"start", [&] { return c.lib.start(nullptr); }, SANE_STATUS_INVAL, "sane_mq4410_start start"},
        {"read", [&] { return c.lib.read(nullptr, buf, sizeof buf, &length); }, SANE_STATUS_INVAL,
         "sane_mq4410_read start"},
        {"cancel", [&] { return c.lib.cancel(nullptr), 0; }, 0, "sane_mq4410_cancel start"},
        {"get_select_fd", [&] { return c.lib.get_select_fd(nullptr, &fd); }, SANE_STATUS_INVAL,
         "sane_mq4410_get_select_fd start"},
        {"get_select_fd_both_null", [&] { return c.lib.get_select_fd(nullptr, nullptr); }, SANE_STATUS_INVAL,
         "sane_mq4410_get_select_fd start"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), row.status);
        // Compares with a list of exactly one line, so an end line or a blank after the start line
        // fails the row.
        EXPECT_EQ(log.next(), Lines{row.start});
    }
    EXPECT_EQ(fd, kUntouched);
    EXPECT_EQ(length, kUntouched);
    EXPECT_EQ(word, kUntouched);
    EXPECT_EQ(info, kUntouched);
    EXPECT_EQ(params.lines, kUntouched);
    EXPECT_EQ(handle, reinterpret_cast<SANE_Handle>(uintptr_t{0x77}));
}

TEST(Entry, GetDevicesWithNullListLogsAndFails) {
    LibraryCase c;
    LogTail log;
    log.next();
    EXPECT_EQ(c.lib.get_devices(nullptr, SANE_FALSE), SANE_STATUS_INVAL);
    // Unlike the null-handle refusals, this one logs its reason and still writes the end line and
    // the blank.
    EXPECT_EQ(log.next(), (Lines{"sane_mq4410_get_devices start", "device_list is NULL",
                                 "sane_mq4410_get_devices end", kBlank}));
    // A later call with a pointer works normally.
    const SANE_Device** list = nullptr;
    EXPECT_EQ(c.lib.get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
    // These two are ASSERTs because the lines below dereference the list and its first entry. The
    // list ends with a null pointer, so one device means that entry 1 is null.
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list[0], nullptr);
    EXPECT_STREQ(list[0]->name, "libusb:002:010");
    EXPECT_EQ(list[1], nullptr);
}

// The log is decided once per process at the first line after init named the file: exit and
// init again change nothing, in either direction.
TEST(Entry, LogDecisionSurvivesExitAndInit) {
    for (bool present_at_first_init : {false, true}) {
        SCOPED_TRACE(present_at_first_init ? "present at first init" : "absent at first init");
        // The decision lasts as long as the process, so each round gets a child of its own;
        // otherwise the first round would settle the outcome of the second.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            {
                // The inner block makes the case clean up before _exit, which runs no destructors.
                // The empty lsusb listing leads to the "NO device" line expected below.
                LibraryCase c(CaseSetup().log(present_at_first_init).lsusb({}));
                c.lib.exit();
                // Flip the file's presence, then start over.
                if (present_at_first_init)
                    fs::remove("libsane-mq4410.log");
                else
                    EnableLog();
                c.lib.init(nullptr, nullptr);
                const SANE_Device** list = nullptr;
                c.lib.get_devices(&list, SANE_FALSE);
                // With the log present at first, the file was deleted after exit, so what is read
                // starts at the second init. With it absent at first, the file exists by now but
                // must still be empty.
                const Lines got = Messages(ReadLog());
                const Lines want = present_at_first_init ? Lines{"sane_mq4410_init start",
                                                                 "sane_mq4410_init end",
                                                                 kBlank,
                                                                 "sane_mq4410_get_devices start",
                                                                 "NO device is connected.",
                                                                 "sane_mq4410_get_devices end",
                                                                 kBlank}
                                                         : Lines{};
                // A failed expectation inside the child wouldn't reach the parent's test result,
                // so the outcome travels as the exit code.
                code = got == want ? 0 : 1;
            }
            ::_exit(code);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Tells a child that ended by itself from one killed by a signal, whose exit status would
        // mean nothing.
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// The default flavour keeps the absolute paths; only the cwd flavour points into the working
// directory.
TEST(Entry, FlavoursCarryTheirPathsAsBuilt) {
    // Entries are matched against whole strings, not parts of them: "/tmp" must stand alone in the
    // binary, and a longer path that contains it doesn't count.
    const struct {
        std::string lib;
        std::set<std::string> has, lacks;
    } cases[] = {{Library::mainlib_path(), {"/tmp", "/opt/Orvix/lib"}, {"./opt"}},
                 {Library::cwdlib_path(), {"./opt"}, {"/tmp", "/opt/Orvix/lib"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lib);
        std::string out;
        // -a scans the whole file. By default strings prints runs of at least four characters,
        // which "/tmp" just meets; a shorter path would never be found.
        ASSERT_EQ(testing_support::Run("strings -a '" + c.lib + "'", &out), 0);
        std::set<std::string> texts;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            texts.insert(line);
        for (const auto& t : c.has)
            EXPECT_TRUE(texts.count(t)) << t;
        for (const auto& t : c.lacks)
            EXPECT_FALSE(texts.count(t)) << t;
    }
}

// The default flavour at work, in a mount namespace of its own whose /tmp and /opt are fresh
// memory file systems: it logs to /tmp/libsane-mq4410.log and runs the backend program under
// /opt/Orvix/lib, and takes nothing from the working directory.
TEST(Entry, DefaultFlavourLogsInTmpAndLaunchesFromOptOrvix) {
    TestDir dir;
    // A log file and a backend program where the cwd flavour would look: must stay unused.
    EnableLog();
    InstallBackend("/bin/true");
    // The new namespace and the changed PATH stay in the child, so the test process keeps its own
    // view of /tmp and /opt.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit codes: 0 done, 77 no namespace to be had, others a failed step.
        Library lib(Library::mainlib_path());
        // The library is loaded before this point because the mounts below may cover the folder it
        // lies in. Unsharing a mount namespace needs privileges, so a refusal leads to a skip and
        // not to a failure.
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        // Where / is a shared mount, a new namespace still passes its mounts back to the original
        // one. Making the whole tree private first keeps the two mounts below from covering the
        // machine's real /tmp and /opt.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) ::_exit(77);
        if (::mount("tmpfs", "/opt", "tmpfs", 0, "mode=755") != 0) ::_exit(77);
        // The working folder may itself be under the covered /tmp: reach it through the cwd only.
        fs::create_directories("nsbin");
        // Bus 002 and Device 010 in this line give the name "libusb:002:010" that open is called
        // with; the two must change together.
        std::ofstream("nsbin/lsusb") << "#!/bin/sh\necho 'Bus 002 Device 010: ID 7e3a:2b07 Orvix mq-4410'\n";
        ::chmod("nsbin/lsusb", 0755);
        ::setenv("PATH", "nsbin:/usr/bin:/bin", 1);
        fs::create_directories("/opt/Orvix/lib/mq4410");
        std::ofstream("/opt/Orvix/lib/mq4410/orvixsc_backendmq4410")
            << "#!/bin/sh\necho \"$@\" > /tmp/backend-ran\n";
        ::chmod("/opt/Orvix/lib/mq4410/orvixsc_backendmq4410", 0755);
        // The log file must exist before init, since the library writes nothing when it is absent
        // at the first line.
        std::ofstream("/tmp/libsane-mq4410.log").close();

        lib.init(nullptr, nullptr);
        SANE_Handle h = nullptr;
        const SANE_Status s = lib.open("libusb:002:010", &h);
        if (s == SANE_STATUS_GOOD) lib.close(h);
        // Give the program a moment to write its mark.
        for (int i = 0; i < 100 && !fs::exists("/tmp/backend-ran"); ++i)
            ::usleep(20000);
        // The files under /tmp are out of the parent's reach, so they are copied to the working
        // folder. Errors are ignored here: a missing copy shows up in the parent's checks of the
        // contents.
        std::error_code ec;
        fs::copy_file("/tmp/libsane-mq4410.log", "ns-log", ec);
        fs::copy_file("/tmp/backend-ran", "ns-backend-ran", ec);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace on this machine";
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const std::string log = ReadFile("ns-log");
    // The bracket ends the prefix before each message and \r\n ends the line, so the match covers
    // the complete message.
    EXPECT_NE(log.find("]sane_mq4410_init start\r\n"), std::string::npos) << log;
    // The text stops after the model name because more arguments follow; those are checked through
    // the file that the script wrote.
    EXPECT_NE(
        log.find("]execl(/opt/Orvix/lib/mq4410/orvixsc_backendmq4410 -libusb libusb:002:010 -name mq-4410 "),
        std::string::npos)
        << log;
    // A script's "$@" leaves out argument zero ("-libusb").
    EXPECT_EQ(ReadFile("ns-backend-ran"), "libusb:002:010 -name mq-4410 -bacend BACEND_NAME\n");
    // EnableLog put a log in the working directory before the fork, so an empty result means that
    // it was there to be used and wasn't.
    EXPECT_EQ(ReadLog(), "") << "the default flavour wrote to the working directory's log";
}
