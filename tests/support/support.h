// Shared fixtures of the test suite: a private working folder per case, the cwd flavour of the
// library loaded through the real dynamic loader, a fake lsusb, the log file.
#pragma once

#include <sane/sane.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A fresh folder that the case works in (the cwd flavour of the library keeps its log file and
// backend root relative to the working directory). Removed again at the end of the case.
class TestDir {
  public:
    TestDir();
    ~TestDir();
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;
    std::string file(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
    std::string m_oldcwd;
};

// The exported entry points of one loaded copy of the library.
struct Library {
    explicit Library(const std::string& path = cwdlib_path());
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    static std::string cwdlib_path();  // the cwd flavour, in the build tree
    static std::string mainlib_path(); // the default flavour, in the build tree

    void* handle = nullptr;
    SANE_Status (*init)(SANE_Int*, SANE_Auth_Callback) = nullptr;
    void (*exit)() = nullptr;
    SANE_Status (*get_devices)(const SANE_Device***, SANE_Bool) = nullptr;
    SANE_Status (*open)(SANE_String_Const, SANE_Handle*) = nullptr;
    void (*close)(SANE_Handle) = nullptr;
    const SANE_Option_Descriptor* (*get_option_descriptor)(SANE_Handle, SANE_Int) = nullptr;
    SANE_Status (*control_option)(SANE_Handle, SANE_Int, SANE_Action, void*, SANE_Int*) = nullptr;
    SANE_Status (*get_parameters)(SANE_Handle, SANE_Parameters*) = nullptr;
    SANE_Status (*start)(SANE_Handle) = nullptr;
    SANE_Status (*read)(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*) = nullptr;
    void (*cancel)(SANE_Handle) = nullptr;
    SANE_Status (*set_io_mode)(SANE_Handle, SANE_Bool) = nullptr;
    SANE_Status (*get_select_fd)(SANE_Handle, SANE_Int*) = nullptr;
    SANE_String_Const (*strstatus)(SANE_Status) = nullptr;
    int* debug = nullptr;
};

// Writes ./bin/lsusb printing the given lines (or exiting with a failure when fail is set) and
// puts ./bin first on PATH.
void FakeLsusb(const std::vector<std::string>& lines, bool fail = false);
// The usual listing: one mq-4410 on bus 2 as device 10.
void FakeLsusbOneScanner();
// Like FakeLsusb, and every run of the fake adds a line to ./bin/runs; LsusbRuns counts them.
void CountingLsusb(const std::vector<std::string>& lines);
int LsusbRuns();

// The user name that INIT carries from this process, found the way the library finds it:
// getlogin_r's, or the null text.
const char* LoginName();

// Creates ./libsane-mq4410.log, which switches logging on for this process.
void EnableLog();
std::string ReadLog();
std::string ReadFile(const std::string& path);
// Writes (replaces) a file with these bytes.
void WriteFile(const std::string& path, const std::string& bytes);

// True while the thread tid of this process is blocked waiting for fd: in a read of it, or in a
// poll or epoll_wait whose set holds it. fd -1 stands for any read or wait.
bool WaitingOn(long tid, int fd);
// Watches the thread tid (for up to 10 s, and until *stop is set) until it is seen waiting for fd
// as WaitingOn says; true once seen. One reading decides: a second could land after that wait has
// ended and before the next begins. A call that waits more than once (open: for the INIT reply,
// then for OPEN's) names the wait meant with after: only a reading taken once after() holds (say,
// once the program has received the request whose reply that wait is for) counts.
bool AwaitWaiting(long tid, int fd, const std::atomic<bool>* stop = nullptr,
                  const std::function<bool()>& after = {});

// Makes ./opt/mq4410/orvixsc_backendmq4410 a link to the given program.
void InstallBackend(const std::string& program);
std::string PeerPath();      // the scripted test peer
std::string SimulatorPath(); // the simulated scanner

// Environment entries a child front-end needs to load a sanitized build of the library
// (empty in a plain build).
std::vector<std::string> SanitizerEnv();

// Runs a command through /bin/sh in the current folder; returns its exit status (or -1) and
// collects its standard output.
int Run(const std::string& command, std::string* out = nullptr);

// Writes ./sane.d/dll.conf naming mq4410; the value for SANE_CONFIG_DIR.
std::string DllConfig();
// "SANE_CONFIG_DIR=... LD_LIBRARY_PATH=... [sanitizer env]" for a front-end command line.
std::string FrontendEnv();

// A binary PNM file as scanimage writes it. magic is empty when the file is not one; maxval is 0
// for P4, which has none.
struct Image {
    std::string magic; // P4, P5 or P6
    int width = 0;
    int height = 0;
    int maxval = 0;
    std::string data;
};
Image ReadPnm(const std::string& path);

// Ends the process when a case does not finish in time: a hang or a deadlock must fail the case,
// not stall the suite until its time-out.
class Watchdog {
  public:
    explicit Watchdog(int seconds)
        : m_thread([this, seconds] {
              std::unique_lock lock(m_mutex);
              if (!m_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_done; })) {
                  std::fprintf(stderr, "watchdog: the case is stuck (a hang or a deadlock)\n");
                  std::_Exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

} // namespace testing_support
