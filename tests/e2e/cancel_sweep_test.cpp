// Cancel from a signal handler at every point where the library writes to its backend program:
// this program's own send() raises the signal right before the k-th transfer of a session, so a
// cancel lands inside every exchange, inside close and inside another cancel. Against the
// simulator, which parses every request, a request or reply out of step shows as an I/O error, a
// wrong status, a wrong page or a hang.
#include "tests/e2e/loaded_library.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

pthread_t g_main;
// Transfers of the main thread since the session began, and the ones before which a signal comes.
std::atomic<int> g_sends{0};
std::atomic<int> g_fire_at[2] = {-1, -1};

} // namespace

// Found by the loaded library ahead of the C library's (the program exports its symbols).
extern "C" __attribute__((visibility("default"))) ssize_t send(int fd, const void* buf, size_t n, int flags) {
    using Send = ssize_t (*)(int, const void*, size_t, int);
    static const auto real = reinterpret_cast<Send>(::dlsym(RTLD_NEXT, "send"));
    if (pthread_equal(pthread_self(), g_main)) {
        const int k = g_sends.fetch_add(1);
        for (auto& at : g_fire_at)
            if (at.load() == k) ::pthread_kill(pthread_self(), SIGUSR1);
    }
    return real(fd, buf, n, flags);
}

namespace {

using e2e::Settings;
using sim::Mode;

testing_support::Library* g_lib = nullptr;
std::atomic<SANE_Handle> g_handle{nullptr};
std::atomic<int> g_cancels{0};
std::atomic<bool> g_errno_changed{false};

void OnSignal(int) {
    const int saved = errno;
    errno = 4321;
    if (SANE_Handle h = g_handle.load()) {
        g_lib->cancel(h);
        ++g_cancels;
    }
    if (errno != 4321) g_errno_changed = true;
    errno = saved;
}

class CancelSweep : public e2e::LoadedLibrary {
  protected:
    void SetUp() override {
        LoadedLibrary::SetUp();
        g_main = ::pthread_self();
        g_lib = m_lib.get();
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        // A second signal may come while the handler's own cancel writes.
        sa.sa_flags = SA_RESTART | SA_NODEFER;
        ASSERT_EQ(::sigaction(SIGUSR1, &sa, nullptr), 0);
    }
    void TearDown() override {
        g_handle = nullptr;
        ::signal(SIGUSR1, SIG_DFL);
        LoadedLibrary::TearDown();
    }

    // Reads a page to its end; false on any status but SANE_STATUS_EOF and SANE_STATUS_CANCELLED,
    // or when a page that reached its end is not exactly as long as its parameters said.
    bool ReadPage(SANE_Handle h, const SANE_Parameters& p, std::string& what) {
        SANE_Status end = SANE_STATUS_GOOD;
        const std::string page = ReadAll(h, end);
        if (end == SANE_STATUS_CANCELLED) return true;
        const auto want = static_cast<size_t>(p.bytes_per_line) * static_cast<size_t>(p.lines);
        if (end == SANE_STATUS_EOF && page.size() == want) return true;
        what = "read ended with " + std::to_string(end) + " after " + std::to_string(page.size()) + " of " +
               std::to_string(want) + " bytes";
        return false;
    }

    // One session: the option settings, parameters, two pages, an option read, a last page,
    // close. Signals come before transfers first and second (-1: none), counted from the open on. Returns
    // what went wrong, or "" and the number of transfers.
    std::string Session(int first, int second, int& sends) {
        SANE_Handle h = Open("libusb:002:010");
        if (h == nullptr) return "open failed";
        g_handle = h;
        g_sends = 0;
        g_fire_at[0] = first;
        g_fire_at[1] = second;

        // The descriptor fetch and the option sets count too.
        std::string what;
        Configure(h, Settings(Mode::gray, 100, 0, 0, 30, 20), 3);
        if (testing::Test::HasFatalFailure()) what = "configure failed";
        const int resolution = Find(h, "resolution");
        SANE_Parameters p{};
        if (SANE_Status s = m_lib->get_parameters(h, &p); what.empty() && s != SANE_STATUS_GOOD)
            what = "get_parameters gave " + std::to_string(s);
        for (int page = 0; page < 2 && what.empty(); ++page) {
            const SANE_Status s = m_lib->start(h);
            if (s == SANE_STATUS_GOOD)
                (void)ReadPage(h, p, what);
            else if (s != SANE_STATUS_CANCELLED)
                what = "start gave " + std::to_string(s);
        }
        SANE_Word dpi = 0;
        if (what.empty()) {
            if (SANE_Status s = m_lib->control_option(h, resolution, SANE_ACTION_GET_VALUE, &dpi, nullptr);
                s != SANE_STATUS_GOOD || dpi != 100)
                what = "the resolution read back as " + std::to_string(dpi) + ", status " + std::to_string(s);
        }
        // The handle still scans a whole page after whatever came before.
        if (what.empty()) {
            if (SANE_Status s = m_lib->start(h); s != SANE_STATUS_GOOD && s != SANE_STATUS_CANCELLED)
                what = "the last start gave " + std::to_string(s);
            else if (s == SANE_STATUS_GOOD)
                (void)ReadPage(h, p, what);
        }
        m_lib->close(h);
        g_fire_at[0] = -1;
        g_fire_at[1] = -1;
        g_handle = nullptr;
        sends = g_sends.load();
        return what;
    }
};

TEST_F(CancelSweep, EveryTransferOfASession) {
    testing_support::Watchdog watchdog(100);
    int total = 0;
    ASSERT_EQ(Session(-1, -1, total), "");
    ASSERT_GT(total, 10);
    std::printf("%d transfers in a session\n", total);
    ASSERT_EQ(g_cancels.load(), 0);

    // One signal before each transfer, then two in a row (the second inside the first's cancel).
    for (int gap : {-1, 1}) {
        for (int k = 0; k < total; ++k) {
            SCOPED_TRACE("signal before transfer " + std::to_string(k) +
                         (gap > 0 ? " and " + std::to_string(k + gap) : std::string()));
            g_cancels = 0;
            int sends = 0;
            EXPECT_EQ(Session(k, gap > 0 ? k + gap : -1, sends), "");
            EXPECT_GE(g_cancels.load(), 1);
        }
    }
    EXPECT_FALSE(g_errno_changed.load()) << "cancel changed errno under its signal handler";
}

} // namespace
