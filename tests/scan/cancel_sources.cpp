#include "tests/scan/cancel_sources.h"

#include "tests/peer/script.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <mutex>

namespace cancel_sources {
namespace {

std::atomic<int> g_cancels{0};
std::atomic<int64_t> g_last_cancel_ns{0};

// What the handler cancels, and the poll hook's target.
testing_support::Library* g_lib = nullptr;
std::atomic<SANE_Handle> g_handle{nullptr};
std::atomic<CCanceller*> g_before_wait{nullptr};
// One cancel per firing, however many of its signals arrive.
std::atomic<bool> g_armed{false};
pthread_t g_before_wait_thread;

// One cancel: its time is taken as it begins, the count moves once it has returned.
void Cancel(testing_support::Library& lib, SANE_Handle h) {
    g_last_cancel_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    lib.cancel(h);
    ++g_cancels;
}

void OnSignal(int) {
    const int saved = errno;
    if (SANE_Handle h = g_handle.load(); h != nullptr && g_armed.exchange(false)) Cancel(*g_lib, h);
    errno = saved;
}

} // namespace

const char* Name(Source s) {
    switch (s) {
    case Source::thread: return "Thread";
    case Source::handler_restart: return "HandlerRestart";
    case Source::handler: return "Handler";
    }
    return "?";
}

int Cancels() { return g_cancels.load(); }

CCanceller::CCanceller(testing_support::Library& lib, SANE_Handle h, Source source)
    : m_lib(lib), m_handle(h), m_source(source), m_tid(static_cast<pid_t>(::syscall(SYS_gettid))),
      m_thread(::pthread_self()) {
    if (m_source == Source::thread) return;
    g_lib = &lib;
    g_handle = h;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = m_source == Source::handler_restart ? SA_RESTART : 0;
    ::sigaction(SIGUSR2, &sa, nullptr);
}

CCanceller::~CCanceller() {
    join();
    g_before_wait = nullptr;
    if (m_source != Source::thread) {
        g_handle = nullptr;
        ::signal(SIGUSR2, SIG_DFL);
    }
}

void CCanceller::fire(bool on_target) {
    if (m_source == Source::thread) {
        if (on_target) {
            // Still another thread's cancel: this one waits for it, outside the library.
            std::thread([this] { Cancel(m_lib, m_handle); }).join();
        } else {
            Cancel(m_lib, m_handle);
        }
        return;
    }
    g_armed = true;
    if (on_target) {
        // A signal to oneself is handled before pthread_kill returns.
        ::pthread_kill(m_thread, SIGUSR2);
        return;
    }
    // A signal may come just before the wait begins: send again until the handler has run.
    const int before = g_cancels.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_stop && g_cancels.load() == before && std::chrono::steady_clock::now() < deadline) {
        ::pthread_kill(m_thread, SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void CCanceller::when_blocked(int fd, std::string received) {
    join();
    m_stop = false;
    m_seen_blocked = false;
    m_helper = std::thread([this, fd, received = std::move(received)] {
        std::function<bool()> sent;
        if (!received.empty()) sent = [&received] { return peer::Peer(1, 0).input.starts_with(received); };
        m_seen_blocked = testing_support::AwaitWaiting(m_tid, fd, &m_stop, sent);
        if (!m_stop) fire(false);
    });
}

void CCanceller::before_next_wait() {
    g_before_wait_thread = m_thread;
    g_before_wait = this;
}

void CCanceller::join() {
    m_stop = true;
    if (m_helper.joinable()) m_helper.join();
}

std::chrono::steady_clock::time_point CCanceller::last_cancel() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(g_last_cancel_ns.load()));
}

std::jthread TouchAfterCancel(const std::string& name, int cancels_before) {
    return std::jthread([name, cancels_before] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (g_cancels.load() <= cancels_before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::ofstream(name) << "";
    });
}

bool Gone(pid_t pid, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (::kill(pid, 0) == 0 || errno != ESRCH) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace cancel_sources

namespace {

// A cancel armed with before_next_wait, fired on its thread.
void BeforeWait() {
    using cancel_sources::g_before_wait;
    if (g_before_wait.load() != nullptr &&
        pthread_equal(pthread_self(), cancel_sources::g_before_wait_thread))
        if (cancel_sources::CCanceller* c = g_before_wait.exchange(nullptr)) c->fire(true);
}

} // namespace

// The library's waits: a cancel armed with before_next_wait lands here, just before the wait. The
// socket's waits are an epoll_wait, the image channel's a poll of two descriptors.
extern "C" __attribute__((visibility("default"))) int poll(struct pollfd* fds, nfds_t n, int timeout) {
    using Poll = int (*)(struct pollfd*, nfds_t, int);
    static const auto real = reinterpret_cast<Poll>(::dlsym(RTLD_NEXT, "poll"));
    if (n == 2) BeforeWait();
    return real(fds, n, timeout);
}

extern "C" __attribute__((visibility("default"))) int epoll_wait(int epfd, struct epoll_event* events,
                                                                 int maxevents, int timeout) {
    using EpollWait = int (*)(int, struct epoll_event*, int, int);
    static const auto real = reinterpret_cast<EpollWait>(::dlsym(RTLD_NEXT, "epoll_wait"));
    BeforeWait();
    return real(epfd, events, maxevents, timeout);
}
