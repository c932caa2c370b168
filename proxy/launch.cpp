#include "proxy/launch.h"

#include "devices/devices.h"
#include "elf/elf.h"
#include "log/log.h"
#include "settings/settings.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

// What the child starts with, released on every way out. It gets the socket on 0 and 1, the
// front-end's standard error on 2 (or /dev/null where the front-end has none, so that the
// program's first open file does not become its standard error), and nothing else: the front-end's
// files, sockets and connections (a network client's, under saned) are not the program's to hold,
// and a program parked after close would keep them open. It starts in a process group of its own,
// so that a terminal's Ctrl-C or Ctrl-Z meant for the front-end never reaches it, and with SIGTERM
// at its default and unblocked, so that the library's SIGTERM for a program that will not end is
// not lost to the front-end's own signal settings. Its one blocked signal is SIGTTOU: outside the
// terminal's foreground group, a write to the inherited standard error on a terminal set to tostop
// would otherwise stop the program, and the front-end would wait for its reply for good; with
// SIGTTOU blocked the write goes through.
struct CSpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool have_actions = false;
    bool have_attr = false;

    CSpawnSetup() = default;
    CSpawnSetup(const CSpawnSetup&) = delete;
    CSpawnSetup& operator=(const CSpawnSetup&) = delete;
    ~CSpawnSetup() {
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
        if (have_attr) posix_spawnattr_destroy(&attr);
    }

    // 0, or the error number of the step that failed. The program's standard error is a duplicate
    // of stderr_fd, or /dev/null when that is -1. The child runs the file actions in this order,
    // once it is in its own process group and before its signal mask is set.
    int init(int socket, int stderr_fd) {
        int err = posix_spawn_file_actions_init(&actions);
        have_actions = err == 0;
        if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, socket, 0);
        if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, socket, 1);
        if (err == 0)
            err = stderr_fd >= 0 ? posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2)
                                 : posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        if (err == 0) err = posix_spawnattr_init(&attr);
        have_attr = have_actions && err == 0;
        sigset_t blocked, term;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTTOU);
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        if (err == 0) err = posix_spawnattr_setpgroup(&attr, 0);
        if (err == 0) err = posix_spawnattr_setsigmask(&attr, &blocked);
        if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &term);
        if (err == 0)
            err = posix_spawnattr_setflags(
                &attr,
                static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
        return err;
    }
};

} // namespace

std::string NormaliseModel(const char* model) {
    std::string out;
    if (const char* w = std::strstr(model, "w/")) {
        out = w + 2;
    } else {
        out = WithoutDashes(model);
    }
    if (out.size() > 63) out.resize(63);
    return out;
}

std::array<std::string, 2> BackendProgramPaths(const char* model, const char* root) {
    const std::string norm = NormaliseModel(model);
    // Bounded as the launch's path buffer always was.
    char first[256] = {}, second[256] = {};
    std::snprintf(first, sizeof first, "%s/%s/orvixsc_backend%s", root, norm.c_str(), norm.c_str());
    std::snprintf(second, sizeof second, "%s/%s/%s/orvixsc_backend%s", root, "mq4410", norm.c_str(),
                  norm.c_str());
    return {first, second};
}

namespace {

// What stands at a program path, as the launch sees it. Only a regular file is a program: a FIFO
// would hold the readability test's open for good, and a directory or a device is no program.
enum class CPathKind { missing, regular, other };

const char* KindText(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// stat never opens the file, so nothing at the path can make it wait.
CPathKind ExaminePath(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return CPathKind::missing;
    if (S_ISREG(st.st_mode)) return CPathKind::regular;
    WriteLog("%s is %s, not a program file: taken as absent", path, KindText(st.st_mode));
    return CPathKind::other;
}

// The readability test of the first path, for a regular file only. Non-blocking and checked again
// on the descriptor, so that a file swapped for a FIFO after the stat cannot hold it either.
bool ReadableProgram(const char* path) {
    // A plain number: with the front-end's 0 closed, the descriptor may well be 0.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

// The program runs as the front-end acts: with its real ids equal to the front-end's effective
// ids. A front-end whose real and effective ids differ (saned -u, a set-user-ID program) would
// otherwise start a program that the kernel marks non-dumpable, whose /proc descriptors the
// library cannot open, and which keeps a real uid of 0 with the powers that go with it.
struct CIds {
    bool split = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

CIds FrontEndIds() {
    CIds ids;
    ids.uid = ::geteuid();
    ids.gid = ::getegid();
    ids.split = ::getuid() != ids.uid || ::getgid() != ids.gid;
    return ids;
}

// What the vfork-style child needs, prepared by the parent, and what it reports back: the child
// shares the parent's memory, and the parent waits until it has run exec or given up.
struct CChildArgs {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int socket = -1;
    int stderr_fd = -1; // -1: /dev/null on 2
    CIds ids;
    // Set by the child when a step fails; err 0 means exec ran.
    int err = 0;
    const char* step = nullptr;
};

// The kernel's sigaction layout, for rt_sigaction itself (glibc's struct differs).
struct CKernelSigaction {
    void* handler;
    unsigned long flags;
    void* restorer;
    uint64_t mask;
};

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the launch child's raw system calls are written for x86-64 and AArch64"
#endif

// The child's own code is kept out of the sanitizers: their runtime would act for the front-end.
#define MQ4410_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

// Raw system calls only: glibc's wrappers may take locks, and its id setters change every
// thread of the calling process, which here is the front-end's, since the child shares its memory.
MQ4410_CHILD_CODE long Raw(long nr, long a = 0, long b = 0, long c = 0, long d = 0) {
    return ::syscall(nr, a, b, c, d);
}

MQ4410_CHILD_CODE int ChildFail(CChildArgs* a, const char* step) {
    a->err = errno != 0 ? errno : EINVAL;
    a->step = step;
    Raw(SYS_exit, 127);
    return 127;
}

// The child: async-signal-safe work only, in this order. Handlers back to their defaults while
// every signal is still blocked (a handler of the front-end's must never run here, on memory it
// shares); the process group of its own; 0 and 1 the socket, 2 the front-end's standard error
// (or /dev/null), nothing above; the ids; then the signal mask the program starts with (SIGTTOU
// blocked, as with posix_spawn) and exec.
MQ4410_CHILD_CODE int ChildMain(void* p) {
    auto* a = static_cast<CChildArgs*>(p);
    for (long sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        CKernelSigaction old{};
        if (Raw(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), 8) != 0) continue;
        const bool internal = sig == 32 || sig == 33; // glibc's own, below SIGRTMIN
        const bool own = old.handler != reinterpret_cast<void*>(SIG_DFL) &&
                         old.handler != reinterpret_cast<void*>(SIG_IGN);
        if (!internal && !own && sig != SIGTERM) continue;
        CKernelSigaction dfl{};
        dfl.handler = reinterpret_cast<void*>(internal ? SIG_IGN : SIG_DFL);
        (void)Raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8);
    }
    if (Raw(SYS_setpgid, 0, 0) != 0) return ChildFail(a, "setpgid()");
    if (Raw(SYS_dup3, a->socket, 0, 0) != 0 || Raw(SYS_dup3, a->socket, 1, 0) != 1)
        return ChildFail(a, "dup2()");
    if (a->stderr_fd == 2) {
        if (Raw(SYS_fcntl, 2, F_SETFD, 0) != 0) return ChildFail(a, "fcntl()");
    } else if (a->stderr_fd >= 0) {
        if (Raw(SYS_dup3, a->stderr_fd, 2, 0) != 2) return ChildFail(a, "dup2()");
    } else {
        const long null = Raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_WRONLY);
        if (null < 0) return ChildFail(a, "open(/dev/null)");
        if (null != 2 && Raw(SYS_dup3, null, 2, 0) != 2) return ChildFail(a, "dup2()");
    }
    if (Raw(SYS_close_range, 3, ~0U, 0) != 0) return ChildFail(a, "close_range()");
    if (a->ids.split) {
        // Group first: once the user ids are the front-end's effective ones, no power is left to
        // set the group. Both set all three ids, so the program cannot set them back.
        const long g = static_cast<long>(a->ids.gid), u = static_cast<long>(a->ids.uid);
        if (Raw(SYS_setresgid, g, g, g) != 0) return ChildFail(a, "setresgid()");
        if (Raw(SYS_setresuid, u, u, u) != 0) return ChildFail(a, "setresuid()");
    }
    const uint64_t mask = uint64_t{1} << (SIGTTOU - 1);
    (void)Raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&mask), 0, 8);
    Raw(SYS_execve, reinterpret_cast<long>(a->path), reinterpret_cast<long>(a->argv),
        reinterpret_cast<long>(a->envp));
    return ChildFail(a, "execve()");
}

// The result of one start: the process, its pidfd, and for a failure the errno and the step.
struct CSpawned {
    pid_t pid = -1;
    UniqueFD pidfd;
    bool pidfd_atomic = false; // taken with the child itself (CLONE_PIDFD)
    int err = 0;
    const char* step = nullptr; // null: process creation; "execve()": the exec; else a child step
};

// The child's stack: the child runs on its own while the parent's thread waits in clone.
constexpr size_t kChildStack = 64 * 1024;

// The C library's own clone. A sanitizer runtime may put its interceptor in front of the name
// and treat the child as a fork of the whole process, which this child, sharing the parent's
// memory until its exec and running none of the sanitizer's code, is not.
using CCloneFn = int (*)(int (*)(void*), void*, int, void*, ...);
CCloneFn LibcClone() {
    static const CCloneFn fn = [] {
        void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        void* sym = libc != nullptr ? ::dlsym(libc, "clone") : nullptr;
        if (libc != nullptr) ::dlclose(libc);
        return sym != nullptr ? reinterpret_cast<CCloneFn>(sym) : &::clone;
    }();
    return fn;
}

// A vfork-style child made with clone: it shares the parent's memory until its exec, so that it
// costs what posix_spawn costs, and CLONE_PIDFD hands over its pidfd with it, before anyone can
// collect it. Every signal that a program may block is blocked across the clone (all but the C
// library's own two, which the child ignores first), so no handler runs in the child before it
// has reset them.
CSpawned CloneChild(CChildArgs& args) {
    CSpawned out;
    void* stack =
        ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        out.err = errno;
        return out;
    }
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    int pidfd = -1;
    char* top = static_cast<char*>(stack) + kChildStack;
    int flags = CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD;
    const CCloneFn clone_fn = LibcClone();
    pid_t pid = clone_fn(ChildMain, top, flags, &args, &pidfd);
    // A kernel without CLONE_PIDFD: the same child, its pidfd taken and confirmed after.
    if (pid < 0 && errno == EINVAL) {
        flags &= ~CLONE_PIDFD;
        pidfd = -1;
        pid = clone_fn(ChildMain, top, flags, &args, nullptr);
    }
    const int clone_err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, kChildStack);
    if (pid < 0) {
        out.err = clone_err;
        return out;
    }
    out.pid = pid;
    // A kernel older than CLONE_PIDFD may also take the flag for nothing and leave pidfd unset:
    // the pidfd is then taken and confirmed after, as for posix_spawn.
    if ((flags & CLONE_PIDFD) != 0 && pidfd >= 0) {
        out.pidfd = AboveStdio(pidfd);
        out.pidfd_atomic = out.pidfd.owns();
    }
    out.err = args.err;
    out.step = args.step;
    return out;
}

CSpawned PosixSpawn(CChildArgs& args) {
    CSpawned out;
    CSpawnSetup setup;
    if (const int e = setup.init(args.socket, args.stderr_fd); e != 0) {
        out.err = e;
        return out;
    }
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, args.path, &setup.actions, &setup.attr,
                                  const_cast<char* const*>(args.argv), const_cast<char* const*>(args.envp));
    if (err != 0) {
        // EAGAIN is the one error that only process creation gives (the process limit); any other
        // is taken for the program's exec. posix_spawn has collected the child itself.
        out.err = err;
        out.step = err == EAGAIN ? nullptr : "execve()";
        return out;
    }
    out.pid = pid;
    return out;
}

// A child that did not reach its program: collected here, whoever else may wait for children.
// It ends at once; without a pidfd its pid is only waited for a moment, since a front-end that
// collects its own children may have collected it and given the pid to another of its own.
void CollectFailedChild(const CSpawned& s) {
    siginfo_t info{};
    int r;
    if (s.pidfd.owns()) {
        do {
            r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s.pidfd.get()), &info, WEXITED);
        } while (r < 0 && errno == EINTR);
        return;
    }
    constexpr int kFailedChildPolls = 1000; // 1 ms apart: a second
    for (int i = 0; i < kFailedChildPolls; ++i) {
        info.si_pid = 0;
        r = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG);
        if ((r == 0 && info.si_pid != 0) || (r < 0 && errno != EINTR)) return;
        ::usleep(1000);
    }
}

// A pidfd taken after the child was made names it only while nobody has collected it: a front-end
// that collects its own children (SIGCHLD ignored, a waitpid(-1) loop) may have done so, and the
// pid may already be another process's. It is ours when it is still an uncollected child of this
// process, and one in a process group of its own, as the launch made it.
bool ConfirmedChild(pid_t pid, const UniqueFD& pidfd) {
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info,
                     WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno == EINVAL) { // no P_PIDFD waits: the pid, checked after the pidfd was taken
        do {
            r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (r < 0 && errno == EINTR);
    }
    return r == 0 && ::getpgid(pid) == pid;
}

std::atomic<void (*)(int)> g_after_spawn{nullptr};

// The socket pair: ours, and the program's standard input and output. False, with its log line,
// when either end could not be had above the standard descriptors.
bool MakeSocketPair(UniqueFD& ours, UniqueFD& theirs) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, PF_UNIX, sv) != 0) {
        WriteLog("socketpair() error %s", std::strerror(errno));
        return false;
    }
    ours = AboveStdio(sv[0]);
    theirs = AboveStdio(sv[1]);
    if (!ours.owns() || !theirs.owns()) {
        WriteLog("socketpair() error %s", std::strerror(errno));
        return false;
    }
    return true;
}

// The first path when it holds a regular file that can be read, else the second; what is not a
// regular file counts as absent. Null, with its log line, where neither path holds one: open then
// fails at once.
const char* ChooseProgramPath(const std::array<std::string, 2>& paths) {
    const CPathKind first = ExaminePath(paths[0].c_str());
    const char* path = first == CPathKind::regular && ReadableProgram(paths[0].c_str()) ? paths[0].c_str()
                                                                                        : paths[1].c_str();
    if (path == paths[1].c_str() && ExaminePath(paths[1].c_str()) == CPathKind::other) {
        WriteLog("no backend program file at %s or %s", paths[0].c_str(), paths[1].c_str());
        return nullptr;
    }
    return path;
}

// Starts the program at path on the program's end of the pair.
CSpawned Spawn(const char* path, const char* name, const char* model, const UniqueFD& theirs) {
    // The front-end's standard error as it is at this moment, taken as a copy: the program gets on
    // 2 that very file, or /dev/null, whatever another thread of the front-end closes or opens on
    // 2 meanwhile. Only EBADF means there is none; a copy that failed for want of descriptors
    // leaves 2 to be passed on as it stands.
    const UniqueFD stderr_copy(::fcntl(2, F_DUPFD_CLOEXEC, 3));
    const int stderr_fd = stderr_copy.owns() ? stderr_copy.get() : errno == EBADF ? -1 : 2;

    // Not typos: the backend program expects exactly "-libusb" as argument zero, and "-bacend".
    char arg0[] = "-libusb", arg2[] = "-name", arg4[] = "-bacend", arg5[] = "BACEND_NAME";
    std::string name_arg = name, model_arg = model;
    char* argv[] = {arg0, name_arg.data(), arg2, model_arg.data(), arg4, arg5, nullptr};

    CChildArgs args;
    args.path = path;
    args.argv = argv;
    args.envp = environ;
    args.socket = theirs.get();
    args.stderr_fd = stderr_fd;
    args.ids = FrontEndIds();
    // Equal ids need nothing that posix_spawn cannot do; split ids need the child of our own.
    return args.ids.split ? CloneChild(args) : PosixSpawn(args);
}

// A start that failed: its child, if there was one, collected, and the step that failed logged.
void ReportFailedSpawn(const CSpawned& s, const char* path) {
    if (s.pid > 0) CollectFailedChild(s);
    if (s.step == nullptr) {
        WriteLog("fork() error %s", std::strerror(s.err));
    } else if (std::strcmp(s.step, "execve()") == 0) {
        WriteLog("execl() error %s", std::strerror(s.err));
        // A program file that is there but will not start: say what in it stands in the way.
        if ((s.err == ENOENT || s.err == ENOEXEC) && IsLogMode() &&
            ::faccessat(AT_FDCWD, path, F_OK, AT_EACCESS) == 0)
            if (const std::string cause = elf::ExecFailureCause(path); !cause.empty())
                WriteLog("%s", cause.c_str());
    } else {
        WriteLog("%s error %s", s.step, std::strerror(s.err));
    }
}

// A pidfd taken with the child names it surely; one taken after is confirmed (ConfirmedChild).
// False when the front-end collected the child first: it is then taken as gone, never signalled
// nor waited for. A pidfd that could not be had for want of descriptors or support is logged,
// and the process watched by its pid.
bool ConfirmPidfd(CSpawned& s) {
    if (s.pidfd_atomic) return true;
    const int pid = static_cast<int>(s.pid);
    // No flags: PIDFD_NONBLOCK needs a newer kernel and the waits never block anyway.
    s.pidfd = AboveStdio(static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0u)));
    if (!s.pidfd.owns()) {
        const int err = errno;
        WriteLog("pidfd_open(%d) error %s", pid, std::strerror(err));
        // A child not yet collected still has its pid, as a zombie: no such process means that the
        // front-end collected it, and the pid may be another process's by now.
        if (err == ESRCH) {
            WriteLog("backend process %d was collected by the front-end before the library could watch "
                     "it; taken as gone",
                     pid);
            return false;
        }
        return true;
    }
    if (ConfirmedChild(s.pid, s.pidfd)) return true;
    // The pid may be another process's by now.
    WriteLog("backend process %d was collected by the front-end before the library could watch it; "
             "taken as gone",
             pid);
    return false;
}

} // namespace

void SetAfterSpawnHook(void (*hook)(int pid)) { g_after_spawn.store(hook); }

SANE_Status run_backend_process(const char* model, const char* name, UniqueFD& fd, CBackendProcess& process) {
    WriteLog("%s(%s, %s, 0x%x, 0x%x) start", "run_backend_process", model ? model : "(null)",
             name ? name : "(null)", Low32(&fd), Low32(&process));
    if (model == nullptr || model[0] == '\0' || name == nullptr || name[0] == '\0') return SANE_STATUS_INVAL;

    UniqueFD ours, theirs;
    if (!MakeSocketPair(ours, theirs)) return SANE_STATUS_IO_ERROR;
    const std::array<std::string, 2> paths = BackendProgramPaths(model, BackendRoot());
    const char* path = ChooseProgramPath(paths);
    if (path == nullptr) return SANE_STATUS_IO_ERROR;
    // The log's texts name execl() and fork(), as they have from the first version on (users and
    // their notes search for them), though the program starts through posix_spawn or clone.
    WriteLog("execl(%s -libusb %s -name %s -backend %s NULL);", path, name, model, "BACEND_NAME");

    CSpawned s = Spawn(path, name, model, theirs);
    if (s.err != 0) {
        ReportFailedSpawn(s, path);
        return SANE_STATUS_IO_ERROR;
    }
    const int pid = static_cast<int>(s.pid);
    if (auto* hook = g_after_spawn.load()) hook(pid);
    process =
        ConfirmPidfd(s) ? CBackendProcess(pid, std::move(s.pidfd), path) : CBackendProcess::Gone(pid, path);
    fd = std::move(ours);
    return SANE_STATUS_GOOD;
}
