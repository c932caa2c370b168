// The device registry through the loaded library: the array that get_devices hands out, and
// open's lookup with its two failures, its rebuild of an empty registry and the empty name.
// An open that finds its record goes on to launch the backend program; no program is installed,
// so the launch fails, and its exec line in the log names the record that was reached.
#include "devices/devices.h"
#include "tests/devices/devices_access.h"
#include "tests/devices/devices_support.h"
#include "tests/peer/script.h"
#include "tests/support/library_case.h"
#include "tests/support/log_tail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

using namespace testing_support;
using namespace devices_support;
using log_lines::Messages;

namespace {

const char kFirst[] = "Bus 001 Device 004: ID 7e3a:2b07 Orvix mq-4410";
const char kSecond[] = "Bus 003 Device 002: ID 7e3a:2b07 Orvix mq-4410";

Lines Names(const SANE_Device** list) {
    Lines names;
    for (; *list != nullptr; ++list)
        names.emplace_back((*list)->name);
    return names;
}

} // namespace

TEST(Registry, NullListKeepsTheEarlierArray) {
    LibraryCase c(CaseSetup().lsusb({kFirst, kSecond}).counting_lsusb());
    const SANE_Device** list = nullptr;
    ASSERT_EQ(c.lib.get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
    const SANE_Device** const held = list;
    const SANE_Device* const first = list[0];

    LogTail log;
    log.next();
    EXPECT_EQ(c.lib.get_devices(nullptr, SANE_FALSE), SANE_STATUS_INVAL);
    EXPECT_EQ(log.next(), (Lines{"sane_mq4410_get_devices start", "device_list is NULL",
                                 "sane_mq4410_get_devices end", log_lines::kBlank}));
    EXPECT_EQ(LsusbRuns(), 1) << "the registry was rebuilt";
    // The held array and its records are still the same, readable memory.
    EXPECT_EQ(held[0], first);
    EXPECT_EQ(Names(held), (Lines{"libusb:001:004", "libusb:003:002"}));
    EXPECT_STREQ(held[1]->model, "mq-4410");
}

TEST(Registry, LocalOnlyFlagIsIgnoredAndEveryCallRescans) {
    LibraryCase c(CaseSetup().log(false).lsusb({kFirst, kSecond}).counting_lsusb());
    const SANE_Device** list = nullptr;
    ASSERT_EQ(c.lib.get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
    const Lines remote = Names(list);
    ASSERT_EQ(c.lib.get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
    EXPECT_EQ(Names(list), remote);
    EXPECT_EQ(remote, (Lines{"libusb:001:004", "libusb:003:002"}));
    // Nothing is cached: a scanner that goes away is gone from the next list.
    CountingLsusb({kSecond});
    ASSERT_EQ(c.lib.get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
    EXPECT_EQ(Names(list), Lines{"libusb:003:002"});
    EXPECT_EQ(LsusbRuns(), 3);
}

// A front-end may open by name without listing first (scanimage -d, saned, python-sane): open
// then runs the rebuild itself, which logs nothing beyond what the scan logs.
TEST(Registry, OpenOfAnEmptyRegistryRebuildsIt) {
    for (bool after_exit : {false, true}) {
        SCOPED_TRACE(after_exit ? "after exit" : "before any listing");
        LibraryCase c(CaseSetup().lsusb({kFirst, kSecond}).counting_lsusb());
        if (after_exit) {
            const SANE_Device** list = nullptr;
            ASSERT_EQ(c.lib.get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
            c.lib.exit();
            c.lib.init(nullptr, nullptr);
        }
        LogTail log;
        log.next();
        SANE_Handle h = nullptr;
        EXPECT_EQ(c.lib.open("libusb:003:002", &h), SANE_STATUS_IO_ERROR);
        EXPECT_EQ(h, nullptr);
        const Lines got = log.next();
        EXPECT_EQ(ReachedName(got), "libusb:003:002");
        EXPECT_TRUE(Has(got, "run_backend_process() error"));
        EXPECT_FALSE(HasPrefix(got, "  SANE_Device::")) << "open logged get_devices' device lines";
        EXPECT_FALSE(HasPrefix(got, "g_devices.index("));
        EXPECT_FALSE(Has(got, "pdev is NULL"));
        EXPECT_EQ(LsusbRuns(), after_exit ? 2 : 1);
        // The rebuilt registry is Listed now: a second open does not scan again.
        EXPECT_EQ(c.lib.open("libusb:001:004", &h), SANE_STATUS_IO_ERROR);
        EXPECT_EQ(ReachedName(log.next()), "libusb:001:004");
        EXPECT_EQ(LsusbRuns(), after_exit ? 2 : 1);
    }
}

// With no scanner attached the list holds no record, so every name fails the index step, the
// empty name included: SANE_STATUS_INVAL and the index line with -1.
TEST(Registry, OpenWithNoScannerFailsWithInval) {
    enum class When { never_listed, listed, after_exit };
    const struct {
        const char* name;
        When when;
        const char* device;
    } cases[] = {
        {"never_listed", When::never_listed, "libusb:002:010"},
        {"listed", When::listed, "libusb:002:010"},
        {"after_exit", When::after_exit, "libusb:002:010"},
        {"empty_name_never_listed", When::never_listed, ""},
        {"empty_name_listed", When::listed, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        LibraryCase c(CaseSetup().lsusb({kRootHubLine}).counting_lsusb());
        const SANE_Device** list = nullptr;
        if (row.when != When::never_listed) {
            ASSERT_EQ(c.lib.get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
        }
        if (row.when == When::after_exit) c.lib.exit();
        LogTail log;
        log.next();
        SANE_Handle h = reinterpret_cast<SANE_Handle>(uintptr_t{0x99});
        EXPECT_EQ(c.lib.open(row.device, &h), SANE_STATUS_INVAL);
        EXPECT_EQ(h, reinterpret_cast<SANE_Handle>(uintptr_t{0x99}));
        // Nothing after the failure, not even open's end line.
        EXPECT_EQ(log.next(), (Lines{"sane_mq4410_open start",
                                     std::string("g_devices.index(") + row.device + ") return -1"}));
    }
}

// A Listed registry is not rebuilt by open, so an array the front-end holds stays valid; a name
// that the list does not carry fails with SANE_STATUS_UNSUPPORTED.
TEST(Registry, UnknownNameOnAListedRegistry) {
    LibraryCase c(CaseSetup().lsusb({kFirst, kSecond}).counting_lsusb());
    const SANE_Device** list = nullptr;
    ASSERT_EQ(c.lib.get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
    // A scanner plugged in after the listing is not seen until the next get_devices.
    CountingLsusb({kFirst, kSecond, "Bus 005 Device 006: ID 7e3a:2b07 Orvix mq-4410"});
    LogTail log;
    log.next();
    for (const char* name : {"libusb:005:006", "libusb:001:00", "libusb:001:0044", "LIBUSB:001:004",
                             " libusb:001:004", "libusb:001:004 ", "mq4410:libusb:001:004", "%s%n"}) {
        SCOPED_TRACE(name);
        SANE_Handle h = nullptr;
        EXPECT_EQ(c.lib.open(name, &h), SANE_STATUS_UNSUPPORTED);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(log.next(), (Lines{"sane_mq4410_open start", "pdev is NULL"}));
    }
    EXPECT_EQ(LsusbRuns(), 1);
    EXPECT_EQ(Names(list), (Lines{"libusb:001:004", "libusb:003:002"}));
}

TEST(Registry, OpenReachesTheRequestedRecord) {
    const struct {
        const char* name;
        const char* requested;
        const char* reached;
    } cases[] = {
        {"empty_name_is_the_first_device", "", "libusb:001:004"},
        {"first_name", "libusb:001:004", "libusb:001:004"},
        {"second_name", "libusb:003:002", "libusb:003:002"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        LibraryCase c(CaseSetup().lsusb({kFirst, kSecond}));
        const SANE_Device** list = nullptr;
        ASSERT_EQ(c.lib.get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
        LogTail log;
        log.next();
        SANE_Handle h = nullptr;
        EXPECT_EQ(c.lib.open(row.requested, &h), SANE_STATUS_IO_ERROR);
        const Lines got = log.next();
        EXPECT_EQ(ReachedName(got), row.reached);
        EXPECT_TRUE(HasPrefix(got, std::string("execl(")));
        EXPECT_TRUE(Has(got, "run_backend_process() error"));
        EXPECT_FALSE(Has(got, "sane_mq4410_open end"));
    }
}

// Outside text (here a device name) goes into a log line as data, never as a format.
TEST(Registry, DeviceNameIsNeverUsedAsAFormat) {
    LibraryCase c(CaseSetup().lsusb({}));
    LogTail log;
    log.next();
    const std::string name = "%s%s%n%n%x%08d%%";
    SANE_Handle h = nullptr;
    EXPECT_EQ(c.lib.open(name.c_str(), &h), SANE_STATUS_INVAL);
    EXPECT_EQ(log.next(), (Lines{"sane_mq4410_open start", "g_devices.index(" + name + ") return -1"}));
}

// The registry's lock: opens that rebuild an empty registry, exits that empty it and listings
// that rebuild it may come from different threads at once; every open still finds its record.
// The lister and the exiter make a fixed number of calls (an unfair lock would let an endless
// loop starve the openers), everyone starts at one barrier, and the case counts the listings and
// exits that overlapped the opens, so it cannot pass by running them one after the other.
TEST(Registry, ConcurrentOpensExitsAndListings) {
    LibraryCase c(CaseSetup().log(false).lsusb({kFirst, kSecond}).counting_lsusb());
    constexpr int kOpeners = 4, kOpens = 20, kListings = 20, kExits = 20;
    constexpr int kAllOpens = kOpeners * kOpens;
    std::atomic<int> reached{0}, other{0}, started{0}, finished{0};
    std::atomic<int> listings_during_opens{0}, exits_during_opens{0};
    std::barrier go(kOpeners + 2);
    // A call [begin, end] overlapped an open when more opens had begun by its end than had ended
    // by its begin: one of them began before the end and was still under way at the begin.
    const auto overlapping = [&](const auto& call) {
        while (started == 0)
            std::this_thread::yield();
        const int finished_before = finished;
        call();
        return started > finished_before;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kOpeners; ++t)
        threads.emplace_back([&, t] {
            go.arrive_and_wait();
            for (int i = 0; i < kOpens; ++i) {
                SANE_Handle h = nullptr;
                ++started;
                const SANE_Status s = c.lib.open(t % 2 ? "libusb:003:002" : "", &h);
                ++finished;
                (s == SANE_STATUS_IO_ERROR ? reached : other)++;
            }
        });
    threads.emplace_back([&] {
        go.arrive_and_wait();
        for (int i = 0; i < kExits; ++i)
            if (overlapping([&] { c.lib.exit(); })) ++exits_during_opens;
    });
    threads.emplace_back([&] {
        go.arrive_and_wait();
        for (int i = 0; i < kListings; ++i) {
            const SANE_Device** list = nullptr;
            if (overlapping([&] {
                    if (c.lib.get_devices(&list, SANE_FALSE) != SANE_STATUS_GOOD) other++;
                }))
                ++listings_during_opens;
        }
    });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(reached, kAllOpens);
    EXPECT_EQ(other, 0);
    EXPECT_GT(listings_during_opens, 0) << "no listing ran while opens were under way";
    EXPECT_GT(exits_during_opens, 0) << "no exit ran while opens were under way";
    // Every listing rebuilt the registry from a run of lsusb.
    EXPECT_GE(LsusbRuns(), kListings);
}

// Two rows of a table that both accept, so that the two records of one name differ: open's
// lookup takes the first. The internal registry runs the same scan against such a table.
TEST(Registry, NameListedTwiceReachesTheFirstRecord) {
    TestDir dir;
    const DevTblRow table[] = {{"mq-4410", 0x2b07}, {"mq4410", 0x2b99}, {nullptr, 0}};
    FakeLsusb({"Bus 002 Device 010: ID 7e3a:2b99 Orvix", "Bus 002 Device 010: ID 7e3a:2b07 Orvix mq-4410"});
    COrvixDevices registry(table);
    const SANE_Device** list = registry.get_devices();
    const auto& records = DevicesTestAccess::Records(registry);
    ASSERT_EQ(records.size(), 2u);
    ASSERT_EQ(DevicesTestAccess::Array(registry).size(), 3u);
    EXPECT_EQ(Names(list), (Lines{"libusb:002:010", "libusb:002:010"}));
    EXPECT_STREQ(list[0]->model, "mq4410");
    EXPECT_STREQ(list[1]->model, "mq-4410");
    // Each published record points into its own strings, in the list's order.
    size_t i = 0;
    for (const CSANE_Device& rec : records) {
        const SANE_Device& dev = DevicesTestAccess::Dev(rec);
        EXPECT_EQ(list[i], &dev);
        EXPECT_EQ(dev.name, rec.name().c_str());
        EXPECT_EQ(dev.model, rec.model().c_str());
        EXPECT_EQ(dev.type, DevicesTestAccess::Type(rec).c_str());
        ++i;
    }
    // The first record is the one whose model keeps no dash.
    const DeviceLookup found = registry.lookup("libusb:002:010");
    EXPECT_EQ(found.status, SANE_STATUS_GOOD);
    EXPECT_EQ(found.name, "libusb:002:010");
    EXPECT_EQ(found.model, "mq4410");
}

// An open handle keeps nothing of its record: after a rebuild and after exit it still talks to
// its own backend program, and close still ends that program's session.
TEST(Registry, HandleOutlivesRebuildAndExit) {
    LibraryCase c(CaseSetup().lsusb({kFirst, kSecond}).peer());
    peer::Script().handshake().save();
    const SANE_Device** list = nullptr;
    ASSERT_EQ(c.lib.get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
    SANE_Handle h = nullptr;
    ASSERT_EQ(c.lib.open("libusb:003:002", &h), SANE_STATUS_GOOD);
    ASSERT_NE(h, nullptr);

    // The record goes away twice: a rebuild that no longer finds the scanner, then exit.
    FakeLsusb({kFirst});
    ASSERT_EQ(c.lib.get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
    EXPECT_EQ(Names(list), Lines{"libusb:001:004"});
    c.lib.exit();

    LogTail log;
    log.next();
    EXPECT_EQ(c.lib.get_select_fd(h, nullptr), SANE_STATUS_INVAL);
    EXPECT_EQ(log.next(), Lines{"sane_mq4410_get_select_fd start"});
    c.lib.close(h);
    EXPECT_EQ(log.next(), (Lines{"sane_mq4410_close start", "COpenDevice::close() start",
                                 "COpenDevice::close() end", "sane_mq4410_close end", log_lines::kBlank}));

    const peer::Record r = peer::Peer(1);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.argv[1], "libusb:003:002");
    // CLOSE with handle 0, then EXIT: the last bytes the program received.
    const std::string close_exit("\0\0\0\3\0\0\0\0\0\0\0\12", 12);
    ASSERT_GE(r.input.size(), close_exit.size());
    EXPECT_EQ(peer::Hex(r.input.substr(r.input.size() - close_exit.size())), peer::Hex(close_exit));
    EXPECT_TRUE(r.eof);
}
