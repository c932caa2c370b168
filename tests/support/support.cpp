/*
 * Sets up the surroundings of a test case: TestDir moves the process into a new temporary folder,
 * and the helpers for lsusb, the log, the backend link and the configuration then write there by
 * relative path. A TestDir should therefore exist before they are called, or their files land in
 * whatever folder is current. The working folder and PATH are shared by the whole process. Library
 * loads a shared object and fills its function pointers, and LibraryCase prepares the files before
 * calling init through them. The remaining helpers watch threads through /proc, run child commands
 * and parse PNM images.
 */
#include "tests/support/support.h"
#include "tests/support/library_case.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testing_support {

TestDir::TestDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
    // real folder name.
    std::string tmpl = (fs::temp_directory_path() / "mq4410-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
    m_oldcwd = fs::current_path().string();
    fs::current_path(m_path);
}

TestDir::~TestDir() {
    std::error_code ec;
    // Step out of the folder before deleting it. The error_code overloads keep a failure from
    // throwing out of the destructor.
    fs::current_path(m_oldcwd, ec);
    // Setting the variable to any value, even an empty one, keeps the folder for inspection.
    if (std::getenv("MQ4410_KEEP_TESTDIR") == nullptr) fs::remove_all(m_path, ec);
}

std::string Library::cwdlib_path() { return MQ4410_CWDLIB_DIR "/libsane-mq4410.so.1"; }
std::string Library::mainlib_path() { return MQ4410_MAINLIB_DIR "/libsane-mq4410.so.1"; }

// T is deduced from the field passed in and nothing checks it against the symbol, so the name and
// the field must be paired correctly by hand.
template <typename T> void Resolve(void* h, const char* name, T& out) {
    out = reinterpret_cast<T>(::dlsym(h, name));
    if (out == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
}

Library::Library(const std::string& path) {
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call; RTLD_LOCAL keeps
    // this copy's names from resolving symbols of libraries loaded afterwards.
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(::dlerror());
    // A constructor that throws runs no destructor: close the library here.
    try {
        Resolve(handle, "sane_mq4410_init", init);
        Resolve(handle, "sane_mq4410_exit", exit);
        Resolve(handle, "sane_mq4410_get_devices", get_devices);
        Resolve(handle, "sane_mq4410_open", open);
        Resolve(handle, "sane_mq4410_close", close);
        Resolve(handle, "sane_mq4410_get_option_descriptor", get_option_descriptor);
        Resolve(handle, "sane_mq4410_control_option", control_option);
        Resolve(handle, "sane_mq4410_get_parameters", get_parameters);
        Resolve(handle, "sane_mq4410_start", start);
        Resolve(handle, "sane_mq4410_read", read);
        Resolve(handle, "sane_mq4410_cancel", cancel);
        Resolve(handle, "sane_mq4410_set_io_mode", set_io_mode);
        Resolve(handle, "sane_mq4410_get_select_fd", get_select_fd);
        Resolve(handle, "sane_strstatus", strstatus);
        Resolve(handle, "sanei_debug_mq4410", debug);
    } catch (...) {
        ::dlclose(handle);
        throw;
    }
}

Library::~Library() {
    if (handle != nullptr) ::dlclose(handle);
}

void FakeLsusb(const std::vector<std::string>& lines, bool fail) {
    fs::create_directories("bin");
    {
        // The inner block closes the listing, and so flushes it, before the script that prints it
        // is written.
        std::ofstream out("bin/lsusb.txt", std::ios::binary);
        for (const auto& l : lines)
            out << l << '\n';
    }
    std::ofstream script("bin/lsusb");
    script << "#!/bin/sh\n";
    if (fail) {
        script << "echo 'lsusb: cannot open USB' >&2\nexit 1\n";
    } else {
        // An absolute path lets the script find its listing even when the caller runs it from
        // another folder.
        script << "exec cat \"" << fs::absolute("bin/lsusb.txt").string() << "\"\n";
    }
    script.close();
    ::chmod("bin/lsusb", 0755);
    std::string path = fs::absolute("bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
}

void FakeLsusbOneScanner() { FakeLsusb({kRootHubLine, kScannerLine}); }

void CountingLsusb(const std::vector<std::string>& lines) {
    // This call creates the folder, the listing, the execute bits and the PATH entry. Truncating
    // the script below keeps its mode, so no second chmod is needed.
    FakeLsusb(lines);
    std::ofstream script("bin/lsusb", std::ios::trunc);
    // The run is recorded before exec, because exec replaces the shell and nothing after it would
    // run.
    script << "#!/bin/sh\necho run >> '" << fs::absolute("bin/runs").string() << "'\nexec cat '"
           << fs::absolute("bin/lsusb.txt").string() << "'\n";
}

int LsusbRuns() {
    // If the fake has not run yet there is no file, the loop reads nothing and the count is 0.
    std::ifstream in("bin/runs");
    int n = 0;
    for (std::string line; std::getline(in, line);)
        ++n;
    return n;
}

const char* LoginName() {
    // Static, so the returned pointer outlives the call; the next call overwrites the same buffer.
    static char name[LOGIN_NAME_MAX + 1];
    return ::getlogin_r(name, sizeof name) == 0 ? name : nullptr;
}

void EnableLog() { std::ofstream("libsane-mq4410.log").close(); }

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened yields an empty string, not an error. WaitingOn relies on this
    // when the thread has already ended.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool WaitingOn(long tid, int fd) {
    // The kernel gives the call number in decimal, then its arguments in hex: "0 0x5 ..." leaves
    // nr 0 and args[0] 5. A thread that is not blocked shows "running", which fails to parse and
    // returns false.
    std::istringstream in(ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall"));
    long nr = -1;
    unsigned long args[2] = {};
    in >> nr >> std::hex >> args[0] >> args[1];
    if (!in) return false;
    if (nr == SYS_read) return fd < 0 || args[0] == static_cast<unsigned long>(fd);
    if (nr == SYS_epoll_wait || nr == SYS_epoll_pwait || nr == SYS_epoll_pwait2) {
        if (fd < 0) return true;
        // The set is the kernel's: its descriptors are listed in the epoll descriptor's fdinfo.
        std::istringstream info(ReadFile("/proc/self/fdinfo/" + std::to_string(args[0])));
        for (std::string line; std::getline(info, line);) {
            int target = -1;
            if (std::sscanf(line.c_str(), "tfd: %d", &target) == 1 && target == fd) return true;
        }
        return false;
    }
    if (nr != SYS_poll && nr != SYS_ppoll) return false;
    if (fd < 0) return true;
    // The set lies in this process's memory; read it as the kernel would, past any race checker.
    pollfd set[16];
    // Only the first 16 entries are examined; a descriptor further along in a larger set is not
    // found.
    const size_t n = std::min<unsigned long>(args[1], 16);
    iovec local{set, n * sizeof(pollfd)};
    iovec remote{reinterpret_cast<void*>(args[0]), n * sizeof(pollfd)};
    // Should the address no longer be readable, this returns an error where a plain read would
    // crash the test.
    if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(n * sizeof(pollfd)))
        return false;
    for (size_t i = 0; i < n; ++i)
        if (set[i].fd == fd) return true;
    return false;
}

bool AwaitWaiting(long tid, int fd, const std::atomic<bool>* stop, const std::function<bool()>& after) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((stop == nullptr || !stop->load()) && std::chrono::steady_clock::now() < deadline) {
        // after() first: it only ever turns true, so the reading that follows is of the wait meant.
        if ((!after || after()) && WaitingOn(tid, fd)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

std::string ReadLog() { return ReadFile("libsane-mq4410.log"); }

void InstallBackend(const std::string& program) {
    fs::create_directories("opt/mq4410");
    std::error_code ec;
    // create_symlink fails on an existing name, so an earlier link goes first. Removing it leaves
    // its target alone.
    fs::remove("opt/mq4410/orvixsc_backendmq4410", ec);
    fs::create_symlink(program, "opt/mq4410/orvixsc_backendmq4410");
}

std::string PeerPath() { return MQ4410_PEER_PATH; }
std::string SimulatorPath() { return MQ4410_SIM_PATH; }

std::vector<std::string> SanitizerEnv() {
#ifdef MQ4410_SANITIZER_PRELOAD
    return {"LD_PRELOAD=" MQ4410_SANITIZER_PRELOAD, "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
#else
    return {};
#endif
}

int Run(const std::string& command, std::string* out) {
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    // Drain the pipe before pclose: a child blocked on a full pipe would never exit.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int status = ::pclose(p);
    if (out != nullptr) *out = text;
    // A shell ended by a signal gives -1, the same as a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string DllConfig() {
    fs::create_directories("sane.d");
    std::ofstream("sane.d/dll.conf") << "mq4410\n";
    return fs::absolute("sane.d").string();
}

std::string FrontendEnv() {
    std::string env = "SANE_CONFIG_DIR='" + DllConfig() + "' LD_LIBRARY_PATH='" MQ4410_CWDLIB_DIR "'";
    // NAME='value': a quoted "NAME=value" word would be taken as the command's name by the shell.
    for (const auto& e : SanitizerEnv()) {
        const size_t eq = e.find('=');
        // Splits at the first '=' only, so ASAN_OPTIONS=detect_leaks=0 becomes
        // ASAN_OPTIONS='detect_leaks=0'.
        env += " " + e.substr(0, eq + 1) + "'" + e.substr(eq + 1) + "'";
    }
    return env;
}

Image ReadPnm(const std::string& path) {
    Image img;
    const std::string file = ReadFile(path);
    std::istringstream in(file);
    std::string magic;
    in >> magic;
    // img.magic is filled in only after the header is complete, so these early returns hand back
    // an empty magic.
    if (magic != "P4" && magic != "P5" && magic != "P6") return img;
    // Header fields, skipping comments: width, height and (but for P4) the maximum value.
    std::vector<int> fields;
    const size_t wanted = magic == "P4" ? 2 : 3;
    while (fields.size() < wanted && in) {
        in >> std::ws;
        if (in.peek() == '#') {
            std::string comment;
            std::getline(in, comment);
            continue;
        }
        int v = 0;
        in >> v;
        fields.push_back(v);
    }
    if (fields.size() != wanted) return img;
    // Exactly one byte is taken; skipping all whitespace would eat pixel bytes that happen to have
    // such values.
    in.get(); // the single whitespace that ends the header
    img.magic = magic;
    img.width = fields[0];
    img.height = fields[1];
    img.maxval = magic == "P4" ? 0 : fields[2];
    // For the header "P5\n4 2\n255\n" the position is 11, and the pixels start there.
    img.data = file.substr(static_cast<size_t>(in.tellg()));
    return img;
}

void PrepareCase(const CaseSetup& setup) {
    if (setup.m_log) EnableLog();
    if (setup.m_count_lsusb)
        CountingLsusb(setup.m_lsusb);
    else
        FakeLsusb(setup.m_lsusb);
    if (!setup.m_backend.empty()) InstallBackend(setup.m_backend);
}

// Doing the work in a constructor lets it run during member initialization, ahead of the init call
// in the body of LibraryCase.
LibraryCase::Prepared::Prepared(const CaseSetup& setup) { PrepareCase(setup); }

LibraryCase::LibraryCase(const CaseSetup& setup) : m_prepared(setup) {
    if (setup.m_init && lib.init(nullptr, nullptr) != SANE_STATUS_GOOD)
        throw std::runtime_error("sane_init failed");
}

} // namespace testing_support
