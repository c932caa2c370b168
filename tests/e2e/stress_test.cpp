// Cancel from another thread at random moments, while two threads per scanner scan whole pages
// from two simulated scanners and another thread lists the devices and exits over and over. Every
// read ends in GOOD, EOF or CANCELLED, every start in GOOD, CANCELLED or NO_DOCS; no call waits
// anywhere near the bound of a cancelled wait (the simulator always answers); descriptors and
// children are back where they began.
#include "proxy/control_channel.h"
#include "tests/e2e/loaded_library.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using e2e::LoadedLibrary;
using e2e::Settings;
using sim::Mode;

// Counts the entries of /proc/self/fd whose names don't start with a dot, which leaves out "." and
// "..". With 0, 1 and 2 open, opendir adds a fourth entry, n reaches 4 and the result is 3. If the
// directory can't be opened the result is -1.
int OpenDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n - 1; // the directory's own
}

int Children() { return static_cast<int>(e2e::Children().size()); }

// Shared by all six worker threads: the counters are atomic and the fault list goes through the
// mutex. The main thread reads the list without the lock, which holds only because it joins the
// workers first.
struct Tally {
    std::mutex mutex;
    std::vector<std::string> faults;
    std::atomic<int> pages{0}, cancelled_pages{0}, cancelled_starts{0}, refills{0}, cancels{0}, listings{0};
    std::atomic<long long> longest_ms{0};

    // Keeps the first 20 faults and drops later ones, so an error repeated on every pass can't
    // flood the report.
    void fault(const std::string& what) {
        std::lock_guard lock(mutex);
        if (faults.size() < 20) faults.push_back(what);
    }
    // Times one call.
    template <typename F> auto timed(F&& f) {
        const auto t0 = Clock::now();
        auto r = f();
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        long long seen = longest_ms.load();
        // Raises the maximum without a lock. A failed exchange reloads seen: with ms 30 and seen
        // 10, if another thread stores 40 first, seen becomes 40 and the loop ends without
        // overwriting it.
        while (ms > seen && !longest_ms.compare_exchange_weak(seen, ms)) {
        }
        return r;
    }
};

// The front-end's effective ids nobody's while its real ids stay root's (saned -u), for the
// guard's life; the case folder becomes nobody's to use.
struct ActingAsNobody {
    bool active = false;
    explicit ActingAsNobody(bool on) {
        if (!on) return;
        EXPECT_EQ(::chmod(".", 0777), 0);
        active = ::setegid(65534) == 0 && ::seteuid(65534) == 0;
        EXPECT_TRUE(active);
    }
    ~ActingAsNobody() {
        if (active && (::seteuid(0) != 0 || ::setegid(0) != 0)) ADD_FAILURE() << "ids not restored";
    }
    ActingAsNobody(const ActingAsNobody&) = delete;
    ActingAsNobody& operator=(const ActingAsNobody&) = delete;
};

class Stress : public LoadedLibrary {
  protected:
    // Four handles scan, cancels land at random and the devices are listed, for run.
    void CancelsAtRandom(bool split_ids, std::chrono::seconds run);
};

void Stress::CancelsAtRandom(bool split_ids, std::chrono::seconds run) {
    testing_support::Watchdog watchdog(100);
    const char* names[] = {"libusb:002:010", "libusb:003:004"};
    testing_support::FakeLsusb(
        {"Bus 002 Device 010: ID 7e3a:2b07 Orvix mq-4410", "Bus 003 Device 004: ID 7e3a:2b07 Orvix mq-4410"});
    const SANE_Device** list = nullptr;
    ASSERT_EQ(m_lib->get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
    // From the first open on: the listing above wrote the fake lsusb's files as root.
    const ActingAsNobody ids(split_ids);
    const int fds_before = OpenDescriptors();
    const int children_before = Children();

    constexpr int kHandles = 4;
    constexpr SANE_Word kSheets = 50;
    SANE_Handle handles[kHandles] = {};
    int sheets_option[kHandles] = {};
    size_t page_bytes[kHandles] = {};
    for (int i = 0; i < kHandles; ++i) {
        handles[i] = Open(names[i % 2]);
        ASSERT_NE(handles[i], nullptr);
        Configure(handles[i], Settings(Mode::gray, 150, 0, 0, 40, 40), kSheets);
        sheets_option[i] = Find(handles[i], "sheets");
        ASSERT_GT(sheets_option[i], 0);
        SANE_Parameters p{};
        ASSERT_EQ(m_lib->get_parameters(handles[i], &p), SANE_STATUS_GOOD);
        page_bytes[i] = static_cast<size_t>(p.bytes_per_line) * static_cast<size_t>(p.lines);
    }

    Tally tally;
    std::atomic<bool> stop{false};
    auto scan = [&](int i) {
        SANE_Handle h = handles[i];
        std::vector<SANE_Byte> buf(32768);
        while (!stop) {
            const SANE_Status started = tally.timed([&] { return m_lib->start(h); });
            if (started == SANE_STATUS_CANCELLED) {
                ++tally.cancelled_starts;
                continue;
            }
            if (started == SANE_STATUS_NO_DOCS) {
                SANE_Word sheets = kSheets;
                SANE_Status s = SANE_STATUS_DEVICE_BUSY;
                for (int tries = 0; tries < 20 && s != SANE_STATUS_GOOD; ++tries)
                    s = m_lib->control_option(h, sheets_option[i], SANE_ACTION_SET_VALUE, &sheets, nullptr);
                if (s != SANE_STATUS_GOOD) tally.fault("refilling the feeder gave " + std::to_string(s));
                ++tally.refills;
                continue;
            }
            if (started != SANE_STATUS_GOOD) {
                tally.fault("start gave " + std::to_string(started));
                continue;
            }
            size_t got = 0;
            SANE_Status s = SANE_STATUS_GOOD;
            while (s == SANE_STATUS_GOOD) {
                SANE_Int len = 0;
                s = tally.timed(
                    [&] { return m_lib->read(h, buf.data(), static_cast<SANE_Int>(buf.size()), &len); });
                if (s == SANE_STATUS_GOOD) got += static_cast<size_t>(len);
                if (got > page_bytes[i]) tally.fault("a page ran past its size");
            }
            if (s == SANE_STATUS_EOF && got == page_bytes[i])
                ++tally.pages;
            else if (s == SANE_STATUS_CANCELLED)
                ++tally.cancelled_pages;
            else
                tally.fault("read ended with " + std::to_string(s) + " after " + std::to_string(got) +
                            " of " + std::to_string(page_bytes[i]) + " bytes");
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kHandles; ++i)
        threads.emplace_back(scan, i);
    threads.emplace_back([&] {
        std::mt19937 rng(12);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
            m_lib->cancel(handles[rng() % kHandles]);
            ++tally.cancels;
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            const SANE_Device** devices = nullptr;
            if (m_lib->get_devices(&devices, SANE_TRUE) != SANE_STATUS_GOOD)
                tally.fault("get_devices failed");
            m_lib->exit();
            ++tally.listings;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::this_thread::sleep_for(run);
    stop = true;
    for (auto& t : threads)
        t.join();
    for (SANE_Handle h : handles)
        m_lib->close(h);
    m_lib->exit();

    std::printf("%d pages whole, %d cancelled while read, %d starts cancelled, %d refills, %d cancels, "
                "%d listings; longest call %lld ms\n",
                tally.pages.load(), tally.cancelled_pages.load(), tally.cancelled_starts.load(),
                tally.refills.load(), tally.cancels.load(), tally.listings.load(), tally.longest_ms.load());
    for (const auto& f : tally.faults)
        ADD_FAILURE() << f;
    EXPECT_GT(tally.pages.load(), 0);
    EXPECT_GT(tally.cancelled_pages.load(), 0);
    EXPECT_LT(std::chrono::milliseconds(tally.longest_ms.load()), kCancelWakeBound)
        << "a call waited for its bound";
    EXPECT_EQ(OpenDescriptors(), fds_before);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Children() != children_before && Clock::now() < deadline) {
        m_lib->exit(); // collects the programs that were slow to end
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(Children(), children_before) << "a backend program is still running or uncollected";
}

TEST_F(Stress, CancelsAtRandomWhileFourHandlesScanAndTheDevicesAreListed) {
    CancelsAtRandom(false, std::chrono::seconds(6));
}

// The same from a front-end whose real and effective ids differ: its programs are started by the
// library's own child, which sets their ids.
TEST_F(Stress, CancelsAtRandomInAFrontEndWithSplitIds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as nobody";
    // Shorter: what differs here is the launch, which every open of the run goes through.
    CancelsAtRandom(true, std::chrono::seconds(4));
}

} // namespace
