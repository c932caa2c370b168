// The backend launch through its internal seam, with the test peer as the program: model
// normalisation, the choice of the program path, the command line, the child's descriptors and
// the failures that leave nothing behind.
#include "log/log.h"
#include "proxy/open_device.h"
#include "tests/proxy/proxy_support.h"
#include "tests/support/elf_builder.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <filesystem>

using namespace proxy_support;
using testing_support::PeerPath;

namespace fs = std::filesystem;

namespace {

// A case folder with the log on for the internal copy of the log unit.
struct LaunchCase {
    testing_support::TestDir dir;
    explicit LaunchCase(bool log = true) {
        WriteLog_init("mq4410");
        if (log) testing_support::EnableLog();
        // An empty script: each peer reads until the library closes its end.
        peer::Script().save();
    }
    std::vector<std::string> messages() const { return log_lines::Messages(testing_support::ReadLog()); }
};

void Install(const std::string& path, const std::string& program = PeerPath()) {
    fs::create_directories(fs::path(path).parent_path());
    fs::create_symlink(program, path);
}

// Launches, lets the peer see end of file and collects it; returns its record.
peer::Record LaunchAndEnd(const char* model, const char* name, SANE_Status* status = nullptr) {
    UniqueFD fd;
    CBackendProcess process;
    SANE_Status s = run_backend_process(model, name, fd, process);
    if (status != nullptr) *status = s;
    if (s != SANE_STATUS_GOOD) return {};
    fd.reset();
    EXPECT_TRUE(process.reap(5000));
    return peer::Peer(1);
}

// The front-end as saned -u runs: real ids root's, effective ids nobody's, for as long as it lives.
// The case folder and the log become nobody's to use, since the program and the log lines act as
// that user.
struct SplitIds {
    static constexpr uid_t kNobody = 65534;
    bool active = false;
    explicit SplitIds(bool on) {
        if (!on) return;
        EXPECT_EQ(::chmod(".", 0777), 0);
        (void)::chown(LogFilePath().c_str(), kNobody, kNobody);
        active = ::setegid(kNobody) == 0 && ::seteuid(kNobody) == 0;
        EXPECT_TRUE(active);
    }
    ~SplitIds() {
        if (!active) return;
        EXPECT_EQ(::seteuid(0), 0);
        EXPECT_EQ(::setegid(0), 0);
    }
    SplitIds(const SplitIds&) = delete;
    SplitIds& operator=(const SplitIds&) = delete;
};

// The front-ends a launch case runs as: with equal ids, and (as root only) with split ones.
std::vector<bool> IdSplits() {
    return ::geteuid() == 0 ? std::vector<bool>{false, true} : std::vector<bool>{false};
}

std::string ExecLine(const std::string& path, const char* name = kName, const char* model = kModel) {
    return "execl(" + path + " -libusb " + name + " -name " + model + " -backend BACEND_NAME NULL);";
}

} // namespace

TEST(Launch, NormaliseModel) {
    struct Row {
        const char* model;
        const char* normalised;
    } rows[] = {
        {"mq-4410", "mq4410"},   {"a-b--c-", "abc"},     {"mq4410", "mq4410"},
        {"ab-1 w/cd-2", "cd-2"}, {"x w/a w/b", "a w/b"}, {"w/", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(NormaliseModel(row.model), row.normalised) << row.model;
    EXPECT_EQ(NormaliseModel(std::string(70, 'm').c_str()), std::string(63, 'm'));
}

TEST(Launch, EmptyModelOrNameCreatesNothing) {
    LaunchCase c;
    testing_support::InstallBackend(PeerPath());
    const auto before = OpenDescriptors();
    struct Row {
        const char* model;
        const char* name;
    } rows[] = {{"", kName}, {kModel, ""}, {nullptr, kName}, {kModel, nullptr}};
    for (const auto& row : rows) {
        UniqueFD fd(-1);
        CBackendProcess process;
        EXPECT_EQ(run_backend_process(row.model, row.name, fd, process), SANE_STATUS_INVAL);
        EXPECT_FALSE(fd.owns());
        EXPECT_EQ(process.pid(), 0);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_TRUE(NoChildren());
    EXPECT_EQ(peer::PeerCount(), 0);
    // Only the start line of each call.
    auto m = c.messages();
    ASSERT_EQ(m.size(), 4u);
    for (const auto& line : m)
        EXPECT_EQ(line.rfind("run_backend_process(", 0), 0u) << line;
}

// The program path: <root>/<model>/orvixsc_backend<model> when it can be read, else
// <root>/mq4410/<model>/orvixsc_backend<model>, with the model normalised; the model itself goes
// to the program unchanged.
TEST(Launch, ProgramPathByModelAndInstalledFiles) {
    struct Installed {
        const char* path;
        std::string program;
    };
    const struct {
        const char* what;
        std::vector<Installed> installed;
        const char* model;
        const char* exec_path;
    } rows[] = {
        {"first path when readable",
         {{"opt/mq4410/orvixsc_backendmq4410", PeerPath()},
          {"opt/mq4410/mq4410/orvixsc_backendmq4410", "/bin/false"}},
         kModel,
         "./opt/mq4410/orvixsc_backendmq4410"},
        {"second path otherwise",
         {{"opt/mq4410/mq4410/orvixsc_backendmq4410", PeerPath()}},
         kModel,
         "./opt/mq4410/mq4410/orvixsc_backendmq4410"},
        {"model with the slash rule",
         {{"opt/cd-2/orvixsc_backendcd-2", PeerPath()}},
         "ab-1 w/cd-2",
         "./opt/cd-2/orvixsc_backendcd-2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LaunchCase c;
        for (const auto& file : row.installed)
            Install(file.path, file.program);
        peer::Record r = LaunchAndEnd(row.model, kName);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.argv.at(3), row.model);
        const auto m = c.messages();
        EXPECT_NE(std::find(m.begin(), m.end(), ExecLine(row.exec_path, kName, row.model)), m.end())
            << testing_support::ReadLog();
    }
}

TEST(Launch, CommandLine) {
    LaunchCase c;
    testing_support::InstallBackend(PeerPath());
    peer::Record r = LaunchAndEnd(kModel, "libusb:003:004");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.argv, (std::vector<std::string>{"-libusb", "libusb:003:004", "-name", kModel, "-bacend",
                                                "BACEND_NAME"}));
}

// The program starts with the socket on 0 and 1, the front-end's standard error on 2 and nothing
// else, whatever the front-end holds: its own files and sockets not close-on-exec, a descriptor
// far above the usual ones, the socket of another open handle. Where the front-end has no
// descriptor 2, the program gets /dev/null there.
TEST(Launch, ProgramGetsOnlyItsSocketAndStandardError) {
    // What the front-end holds while it launches; each undoes itself.
    struct Held {
        std::vector<int> close_after;
        int saved_stdio[3] = {-1, -1, -1};
        void close_stdio(int fd) {
            saved_stdio[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
            ::close(fd);
        }
        ~Held() {
            for (int fd : close_after)
                ::close(fd);
            for (int fd = 0; fd < 3; ++fd)
                if (saved_stdio[fd] >= 0) {
                    ::dup2(saved_stdio[fd], fd);
                    ::close(saved_stdio[fd]);
                }
        }
    };
    enum class Err { frontend, dev_null };
    const struct Row {
        const char* what;
        void (*hold)(Held&);
        Err err;
    } rows[] = {
        {"inheritable file, sockets and a descriptor above 1000",
         [](Held& h) {
             const int file = ::open("own.txt", O_WRONLY | O_CREAT, 0644);
             int pair[2] = {-1, -1};
             ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
             const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
             ASSERT_GT(file, 2);
             ASSERT_GT(tcp, 2);
             const int high = ::fcntl(file, F_DUPFD, 1001);
             ASSERT_GT(high, 1000);
             h.close_after = {file, pair[0], pair[1], tcp, high};
         },
         Err::frontend},
        {"descriptor 2 closed", [](Held& h) { h.close_stdio(2); }, Err::dev_null},
        {"descriptors 0, 1 and 2 closed",
         [](Held& h) {
             for (int fd = 0; fd < 3; ++fd)
                 h.close_stdio(fd);
         },
         Err::dev_null},
        // A close-on-exec standard error is still the front-end's own: the program gets it.
        {"descriptor 2 close-on-exec",
         [](Held& h) {
             const int file = ::open("err.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
             ASSERT_GT(file, 2);
             h.close_stdio(2);
             ASSERT_EQ(::dup3(file, 2, O_CLOEXEC), 2);
             ::close(file);
         },
         Err::frontend},
    };
    for (const bool split : IdSplits())
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            SCOPED_TRACE(split ? "split ids" : "equal ids");
            LaunchCase c(false);
            testing_support::InstallBackend(PeerPath());
            const SplitIds ids(split);
            // Another handle's program, whose socket end the front-end holds meanwhile.
            UniqueFD other;
            CBackendProcess other_process;
            ASSERT_EQ(run_backend_process(kModel, kName, other, other_process), SANE_STATUS_GOOD);
            const std::string other_id = peer::DescriptorId(other.get());

            UniqueFD fd;
            CBackendProcess process;
            SANE_Status s;
            std::string ours_id, err_id;
            {
                Held held;
                row.hold(held);
                if (testing::Test::HasFatalFailure()) return;
                err_id = peer::DescriptorId(2);
                s = run_backend_process(kModel, "libusb:003:004", fd, process);
                ours_id = peer::DescriptorId(fd.get());
            }
            ASSERT_EQ(s, SANE_STATUS_GOOD);
            EXPECT_GT(fd.get(), 2);
            fd.reset();
            other.reset();
            EXPECT_TRUE(process.reap(5000));
            EXPECT_TRUE(other_process.reap(5000));

            peer::Record r = peer::PeerWithPid(process.pid());
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.argv.at(1), "libusb:003:004");
            EXPECT_EQ(r.stdio[0].type, "socket");
            EXPECT_EQ(r.stdio[0].socket, "unix-stream");
            EXPECT_EQ(r.stdio[0].id, r.stdio[1].id);
            EXPECT_NE(r.stdio[0].id, ours_id);
            EXPECT_NE(r.stdio[0].id, other_id);
            ASSERT_TRUE(r.stdio[2].open);
            if (row.err == Err::frontend) {
                EXPECT_EQ(r.stdio[2].id, err_id);
            } else {
                EXPECT_EQ(r.stdio[2].link, "/dev/null");
                EXPECT_EQ(r.stdio[2].type, "chr");
            }
            for (const auto& d : r.inherited)
                ADD_FAILURE() << "descriptor " << d.fd << " reached the program: " << d.type << " "
                              << d.socket << " " << d.link;
            EXPECT_TRUE(r.eof);
        }
}

TEST(Launch, ExecFailureIsReported) {
    struct Row {
        const char* what;
        mode_t mode; // 0: no program at all
        const char* error;
    } rows[] = {
        {"missing", 0, "No such file or directory"},
        {"not executable", 0644, "Permission denied"},
    };
    for (const bool split : IdSplits())
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            SCOPED_TRACE(split ? "split ids" : "equal ids");
            LaunchCase c;
            if (row.mode != 0) {
                fs::create_directories("opt/mq4410");
                fs::copy_file(PeerPath(), "opt/mq4410/orvixsc_backendmq4410");
                ::chmod("opt/mq4410/orvixsc_backendmq4410", row.mode);
            }
            const auto before = OpenDescriptors();
            UniqueFD fd(-1);
            CBackendProcess process;
            {
                const SplitIds ids(split);
                EXPECT_EQ(run_backend_process(kModel, kName, fd, process), SANE_STATUS_IO_ERROR);
            }
            EXPECT_FALSE(fd.owns());
            EXPECT_EQ(OpenDescriptors(), before);
            EXPECT_TRUE(NoChildren());
            auto m = c.messages();
            ASSERT_FALSE(m.empty());
            EXPECT_EQ(m.back(), std::string("execl() error ") + row.error);
        }
}

// A program file that is there but that the kernel will not start: after the exec error line, one
// line names what in the file stands in the way. The programs are generated ELF files and scripts.
TEST(Launch, ExecFailureNamesTheCause) {
    const std::string program = "./opt/mq4410/orvixsc_backendmq4410";
    elf_builder::Spec lost;
    lost.interpreter = "/nonexistent/mq4410-test/ld-nowhere.so.1"; // no machine has it
    lost.needed = {"libc.so.6"};
    elf_builder::Spec arm;
    arm.machine = 183; // EM_AARCH64
    arm.interpreter = "/lib/ld-linux-aarch64.so.1";
    const std::vector<unsigned char> script = {'#', '!', '/', 'n', 'o', 'w', 'h',
                                               'e', 'r', 'e', '/', 's', 'h', '\n'};
    struct Row {
        const char* what;
        std::vector<unsigned char> file;
        const char* error;
        std::string cause;
    } rows[] = {
        {"interpreter missing", elf_builder::Build(lost), "No such file or directory",
         program + " is a 64-bit x86-64 program whose interpreter " + lost.interpreter + " does not exist"},
        {"another machine", elf_builder::Build(arm), "Exec format error",
         program + " is a 64-bit AArch64 program, which this x86-64 machine does not run"},
        {"script", script, "No such file or directory",
         program + " is a script whose interpreter /nowhere/sh does not exist"},
        {"empty", {}, "Exec format error", program + " is empty, no program"},
    };
    for (const bool split : IdSplits())
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            SCOPED_TRACE(split ? "split ids" : "equal ids");
            if (std::string(row.what) == "another machine" &&
                fs::exists("/proc/sys/fs/binfmt_misc/qemu-aarch64"))
                continue; // this machine runs AArch64 programs
            LaunchCase c;
            elf_builder::WriteBytes(program, row.file, 0755);
            UniqueFD fd(-1);
            CBackendProcess process;
            {
                const SplitIds ids(split);
                EXPECT_EQ(run_backend_process(kModel, kName, fd, process), SANE_STATUS_IO_ERROR);
            }
            EXPECT_TRUE(NoChildren());
            const auto m = c.messages();
            ASSERT_GE(m.size(), 3u);
            EXPECT_EQ(m[m.size() - 3], ExecLine(program));
            EXPECT_EQ(m[m.size() - 2], std::string("execl() error ") + row.error);
            EXPECT_EQ(m.back(), row.cause + "; mq4410-check says more");
        }
}

// The program's ids: the front-end's when they are equal; with split ones (real root, effective
// nobody) all of the program's real, effective and saved ids are the front-end's effective ones,
// in a process group of its own either way.
TEST(Launch, ProgramRunsWithTheFrontEndsEffectiveIds) {
    for (const bool split : IdSplits()) {
        SCOPED_TRACE(split ? "split ids" : "equal ids");
        LaunchCase c;
        testing_support::InstallBackend(PeerPath());
        UniqueFD fd;
        CBackendProcess process;
        SANE_Status s;
        {
            const SplitIds ids(split);
            s = run_backend_process(kModel, kName, fd, process);
        }
        ASSERT_EQ(s, SANE_STATUS_GOOD) << testing_support::ReadLog();
        EXPECT_TRUE(process.can_signal());
        fd.reset();
        EXPECT_TRUE(process.reap(5000));
        const peer::Record r = peer::Peer(1);
        ASSERT_TRUE(r.finished);
        const std::string u = std::to_string(::geteuid()), g = std::to_string(::getegid());
        EXPECT_EQ(r.ids, split ? "uid 65534 65534 65534 gid 65534 65534 65534"
                               : "uid " + u + " " + u + " " + u + " gid " + g + " " + g + " " + g);
        EXPECT_EQ(r.pgid, r.pid);
        EXPECT_TRUE(NoChildren());
    }
}

// What stands at a program path but is no regular file counts as absent there, with a line, and
// nothing waits on it: a FIFO would hold a test that opens it for reading for good.
TEST(Launch, ProgramPathThatHoldsNoRegularFile) {
    const std::string first = "./opt/mq4410/orvixsc_backendmq4410";
    const std::string second = "./opt/mq4410/mq4410/orvixsc_backendmq4410";
    enum class Kind { none, program, fifo, dir, device };
    const auto make = [](const std::string& path, Kind kind) {
        fs::create_directories(fs::path(path).parent_path());
        if (kind == Kind::program) fs::create_symlink(PeerPath(), path);
        if (kind == Kind::fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0755), 0);
        }
        if (kind == Kind::dir) fs::create_directories(path);
        if (kind == Kind::device) fs::create_symlink("/dev/null", path);
    };
    const struct Row {
        const char* what;
        Kind first, second;
        SANE_Status status;
        std::vector<std::string> lines; // the last lines, in order
    } rows[] = {
        {"FIFO, then the program",
         Kind::fifo,
         Kind::program,
         SANE_STATUS_GOOD,
         {first + " is a FIFO, not a program file: taken as absent", ExecLine(second)}},
        {"directory, then the program",
         Kind::dir,
         Kind::program,
         SANE_STATUS_GOOD,
         {first + " is a directory, not a program file: taken as absent", ExecLine(second)}},
        {"device, then the program",
         Kind::device,
         Kind::program,
         SANE_STATUS_GOOD,
         {first + " is a character device, not a program file: taken as absent", ExecLine(second)}},
        {"FIFO, then nothing",
         Kind::fifo,
         Kind::none,
         SANE_STATUS_IO_ERROR,
         {ExecLine(second), "execl() error No such file or directory"}},
        {"directory, then a FIFO",
         Kind::dir,
         Kind::fifo,
         SANE_STATUS_IO_ERROR,
         {first + " is a directory, not a program file: taken as absent",
          second + " is a FIFO, not a program file: taken as absent",
          "no backend program file at " + first + " or " + second}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LaunchCase c;
        make(second, row.second);
        make(first, row.first);
        UniqueFD fd(-1);
        CBackendProcess process;
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(run_backend_process(kModel, kName, fd, process), row.status);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
        if (row.status == SANE_STATUS_GOOD) {
            fd.reset();
            EXPECT_TRUE(process.reap(5000));
            EXPECT_TRUE(peer::Peer(1).finished);
        } else {
            EXPECT_FALSE(fd.owns());
        }
        EXPECT_TRUE(NoChildren());
        const auto m = c.messages();
        ASSERT_GE(m.size(), row.lines.size());
        EXPECT_EQ(std::vector<std::string>(m.end() - static_cast<long>(row.lines.size()), m.end()), row.lines)
            << testing_support::ReadLog();
    }
}

// A data channel that the front-end may not open: start fails with SANE_STATUS_IO_ERROR, and the
// log names the path, the error and what makes the program unreachable. The front-end acts as
// nobody: once for a program file it may run but not read (the kernel makes that program
// non-dumpable), once for a program that root started, another user's process.
TEST(ImageChannel, OpenFailureNamesWhatMakesTheProgramUnreachable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as nobody";
    // The second path, which is run without a test: a first one that cannot be read is passed by.
    const std::string program = "./opt/mq4410/mq4410/orvixsc_backendmq4410";
    const struct Row {
        const char* what;
        bool copy_0711;      // the program is a root-owned copy with mode 0711
        bool split_at_start; // the front-end's ids split only after the launch
        std::string cause;
    } rows[] = {
        {"program that may be run but not read", true, false,
         "backend process unreachable: the program " + program + " may be executed but not read (mode 0711)"},
        {"another user's program", false, true, "belongs to uid 0, not to this front-end's 65534"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LaunchCase c;
        if (row.copy_0711) {
            fs::create_directories("opt/mq4410/mq4410");
            fs::copy_file(PeerPath(), program);
            ASSERT_EQ(::chmod(program.c_str(), 0711), 0);
        } else {
            testing_support::InstallBackend(PeerPath());
        }
        peer::Script().handshake().start(ImageStream().record("abcd").end()).save();
        UniqueFD fd;
        CBackendProcess process;
        std::optional<SplitIds> ids;
        if (!row.split_at_start) ids.emplace(true);
        ASSERT_EQ(run_backend_process(kModel, kName, fd, process), SANE_STATUS_GOOD);
        const int pid = process.pid();
        {
            COpenDevice dev(kName, std::make_unique<CSocketLink>(std::move(fd)), std::move(process));
            ASSERT_EQ(dev.init("alice"), SANE_STATUS_GOOD);
            ASSERT_EQ(dev.open(), SANE_STATUS_GOOD);
            if (row.split_at_start) ids.emplace(true);
            EXPECT_EQ(dev.start(), SANE_STATUS_IO_ERROR);
            ids.reset();
        }
        ASSERT_TRUE(peer::Peer(1).finished);
        const auto m = c.messages();
        const auto opened = std::find_if(m.begin(), m.end(), [&](const std::string& l) {
            return l.rfind("open(/proc/" + std::to_string(pid) + "/fd/", 0) == 0;
        });
        ASSERT_NE(opened, m.end()) << testing_support::ReadLog();
        EXPECT_NE(opened->find(") error Permission denied"), std::string::npos) << *opened;
        EXPECT_TRUE(std::any_of(opened, m.end(),
                                [&](const std::string& l) { return l.find(row.cause) != std::string::npos; }))
            << row.cause << "\n"
            << testing_support::ReadLog();
    }
}

// INIT with a user name, through the seam (getlogin() gives nothing without a login session), and
// the fields of a freshly opened device.
TEST(OpenSeam, InitCarriesTheUserName) {
    LaunchCase c;
    testing_support::InstallBackend(PeerPath());
    peer::Script().init().save();
    UniqueFD fd;
    CBackendProcess process;
    ASSERT_EQ(run_backend_process(kModel, kName, fd, process), SANE_STATUS_GOOD);
    {
        COpenDevice dev(kName, std::make_unique<CSocketLink>(std::move(fd)), std::move(process));
        EXPECT_EQ(dev.init("alice"), SANE_STATUS_GOOD);
    }
    peer::Record r = peer::Peer(1);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.input.size(), 12u + 5u + 1u);
    EXPECT_EQ(peer::Hex(r.input), peer::Hex(InitRequest("alice")));
    EXPECT_TRUE(NoChildren());
}

// Out of descriptors: the launch fails cleanly and closes nothing of the front-end's (0 included).
// One descriptor is left free: enough for a log line, not for a socket pair.
TEST(Launch, NoDescriptorsLeft) {
    LaunchCase c;
    testing_support::InstallBackend(PeerPath());
    const auto before = OpenDescriptors();
    const int lowest_free = ::dup(0);
    ASSERT_GT(lowest_free, 2);
    ::close(lowest_free);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    UniqueFD fd(-1);
    CBackendProcess process;
    const SANE_Status s = run_backend_process(kModel, kName, fd, process);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(s, SANE_STATUS_IO_ERROR);
    EXPECT_FALSE(fd.owns());
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_TRUE(NoChildren());
    auto m = c.messages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), "socketpair() error Too many open files");
}

// Without a pidfd (a kernel without pidfd_open, or no descriptor left for it) the child is still
// collected by its pid: first while it runs (not yet), then once it has ended.
TEST(Launch, ChildWithoutPidfdIsStillCollected) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::usleep(300000);
        ::_exit(0);
    }
    CBackendProcess process(pid, UniqueFD(-1));
    EXPECT_FALSE(process.reap(0));
    EXPECT_TRUE(Uncollected(pid));
    EXPECT_TRUE(process.reap(5000));
    EXPECT_FALSE(Uncollected(pid));
    EXPECT_TRUE(process.reap(0));
    EXPECT_TRUE(NoChildren());
}
