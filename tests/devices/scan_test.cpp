// The USB scan through get_devices of the loaded library: a fake lsusb prints a fixture listing,
// and the list, its strings and the log lines must follow from it exactly. Also the model table.
#include "devices/devices.h"
#include "tests/devices/devices_support.h"
#include "tests/support/log_tail.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;
using namespace testing_support;
using namespace devices_support;
using log_lines::Messages;

namespace {

// How the fake lsusb of a case behaves. The rows for the last three all carry a scanner line and
// still expect an empty list, so a device found there would mean that a failed run's output was
// used.
enum class Tool { listing, failing, stderr_only, missing };

// One row of the scan test. The name also becomes the test's name suffix, so it has to be unique
// and may hold only letters, digits and underscores.
struct ScanCase {
    std::string name;
    Lines listing;
    Lines found; // names in list order
    Tool tool = Tool::listing;
};

// Row 0 is the one model the scan is expected to accept, and a null model ends the table. The
// loops below depend on both.
const DevTblRow* const table = ModelTable();

const char kScanner[] = "Bus 002 Device 010: ID 7e3a:2b07 Orvix mq-4410";
const char kHub[] = "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub";

// Fills a line with x up to an exact width, so that text appended after 255 characters starts the
// next piece fgets returns. A string already longer than the width would be cut.
std::string Pad(std::string s, size_t width) {
    s.resize(width, 'x');
    return s;
}

std::vector<ScanCase> Cases() {
    // Rows without a tool use Tool::listing. Names carry three-digit numbers whatever the listing
    // prints: "Bus 2 Device 10" gives libusb:002:010, and "Bus 0021 Device 0105" gives the same,
    // because only 002 and 010 are read.
    std::vector<ScanCase> c = {
        {"one_scanner_bus_2_device_10",
         {kHub, kScanner, "Bus 002 Device 001: ID 1d6b:0003 hub"},
         {"libusb:002:010"}},
        {"numbers_are_decimal_010_is_ten",
         {"Bus 010 Device 010: ID 7e3a:2b07 Orvix mq-4410"},
         {"libusb:010:010"}},
        {"numbers_are_decimal_not_octal",
         {"Bus 008 Device 099: ID 7e3a:2b07 Orvix mq-4410"},
         {"libusb:008:099"}},
        {"highest_numbers", {"Bus 999 Device 999: ID 7e3a:2b07 Orvix mq-4410"}, {"libusb:999:999"}},
        // At most four characters of product and three of bus and device are read.
        {"numbers_read_from_fixed_widths",
         {"Bus 0021 Device 0105: ID 7e3a:2b071 Orvix mq-4410"},
         {"libusb:002:010"}},
        {"short_numbers", {"Bus 2 Device 10: ID 7e3a:2b07 Orvix mq-4410"}, {"libusb:002:010"}},
        {"another_models_product", {"Bus 002 Device 010: ID 7e3a:2b01 Orvix mq-4400"}, {}},
        {"unknown_product", {"Bus 002 Device 010: ID 7e3a:9999 Orvix"}, {}},
        {"product_zero", {"Bus 002 Device 010: ID 7e3a:0000 Orvix"}, {}},
        {"other_vendor_same_product", {"Bus 002 Device 010: ID 7e3b:2b07 Other"}, {}},
        {"upper_case_vendor", {"Bus 002 Device 010: ID 7E3A:2b07 Orvix mq-4410"}, {}},
        {"upper_case_product_digits", {"Bus 002 Device 010: ID 7e3a:2B07 Orvix mq-4410"}, {"libusb:002:010"}},
        {"bus_000", {"Bus 000 Device 010: ID 7e3a:2b07 Orvix mq-4410"}, {}},
        {"device_000", {"Bus 002 Device 000: ID 7e3a:2b07 Orvix mq-4410"}, {}},
        {"bus_not_a_number", {"Bus abc Device 010: ID 7e3a:2b07 Orvix mq-4410"}, {}},
        {"lower_case_keys", {"bus 002 device 010: ID 7e3a:2b07 Orvix mq-4410"}, {}},
        // Each line's numbers come from that line alone.
        {"no_bus_key_after_a_good_line",
         {"Bus 003 Device 011: ID 1d6b:0002 hub", "Device 012: ID 7e3a:2b07 Orvix"},
         {}},
        {"no_device_key_after_a_good_line",
         {"Bus 003 Device 011: ID 1d6b:0002 hub", "Bus 003: ID 7e3a:2b07 Orvix"},
         {}},
        {"two_scanners_in_listing_order",
         {"Bus 003 Device 002: ID 7e3a:2b07 Orvix mq-4410", kHub,
          "Bus 001 Device 004: ID 7e3a:2b07 Orvix mq-4410"},
         {"libusb:003:002", "libusb:001:004"}},
        {"one_device_listed_twice", {kScanner, kScanner}, {"libusb:002:010", "libusb:002:010"}},
        // fgets hands out at most 255 characters at a time; each piece is a line of its own.
        {"long_line_second_piece_is_a_line_of_its_own",
         {Pad("Bus 001 Device 002: ID 7e3a:2b07 Orvix mq-4410 ", 255) + "Bus 003 Device 004: ID 7e3a:2b07"},
         {"libusb:001:002", "libusb:003:004"}},
        {"long_line_needle_only_in_second_piece",
         {Pad("Bus 001 Device 002: ID 1d6b:0002 hub ", 255) + "7e3a:2b07"},
         {}},
        {"empty_listing", {}, {}},
        {"lsusb_fails", {kScanner}, {}, Tool::failing},
        {"lsusb_writes_only_to_stderr", {kScanner}, {}, Tool::stderr_only},
        {"no_lsusb_at_all", {kScanner}, {}, Tool::missing},
    };
    // Every other model of the maker's table is left out.
    ScanCase others{"every_other_table_model", {}, {}};
    // Starts at the second row because the first is the accepted model.
    for (const DevTblRow* row = table + 1; row->model != nullptr; ++row) {
        char line[128];
        // The row's index serves as the device number. It begins at 001, since device 000 is
        // refused for its number alone and would hide whether the product was refused.
        std::snprintf(line, sizeof line, "Bus 004 Device %03d: ID 7e3a:%04llx Orvix %s",
                      static_cast<int>(row - table), static_cast<unsigned long long>(row->product),
                      row->model);
        others.listing.push_back(line);
    }
    c.push_back(others);
    // A listing far longer than any machine's is read only as far as its line bound.
    ScanCase endless{"listing_read_up_to_its_line_bound", {kScanner}, {"libusb:002:010"}};
    endless.listing.resize(16384, kHub);
    endless.listing.push_back("Bus 003 Device 004: ID 7e3a:2b07 Orvix mq-4410");
    c.push_back(endless);
    return c;
}

// Paths here are relative, so the test's directory has to be set up first, and the tool has to be
// in place before get_devices runs.
void InstallTool(const ScanCase& c) {
    switch (c.tool) {
    case Tool::listing: FakeLsusb(c.listing); break;
    case Tool::failing: FakeLsusb(c.listing, true); break;
    case Tool::stderr_only:
        FakeLsusb(c.listing);
        // Truncating the script that FakeLsusb made keeps its execute permission, which a newly
        // created file would lack. The stream is a temporary, so the script is flushed and closed
        // by the end of the statement.
        std::ofstream("bin/lsusb", std::ios::trunc)
            << "#!/bin/sh\ncat '" << fs::absolute("bin/lsusb.txt").string() << "' >&2\n";
        break;
    case Tool::missing:
        // An empty directory becomes the whole PATH, so an lsusb installed on the machine cannot
        // be found either.
        fs::create_directories("empty");
        ::setenv("PATH", fs::absolute("empty").c_str(), 1);
        break;
    }
}

} // namespace

class DevicesScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(DevicesScan, Lists) {
    const ScanCase& c = GetParam();
    TestDir dir;
    EnableLog();
    InstallTool(c);
    Library lib;
    lib.init(nullptr, nullptr);
    LogTail log;
    // Takes the lines that init logged, so that the comparison at the end sees those of
    // get_devices alone.
    log.next();

    const SANE_Device** list = nullptr;
    ASSERT_EQ(lib.get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
    ASSERT_NE(list, nullptr);
    size_t n = 0;
    for (; list[n] != nullptr; ++n) {
        SCOPED_TRACE(n);
        // Stops before c.found is indexed past its end when the list is too long. A list that is
        // too short is caught by the count after the loop.
        ASSERT_LT(n, c.found.size()) << "extra device " << list[n]->name;
        EXPECT_STREQ(list[n]->name, c.found[n].c_str());
        EXPECT_STREQ(list[n]->vendor, "Orvix");
        EXPECT_STREQ(list[n]->model, "mq-4410");
        EXPECT_STREQ(list[n]->type, "sheetfed scanner");
    }
    EXPECT_EQ(n, c.found.size());

    EXPECT_EQ(log.next(), GetDevicesLines(c.found));
}

INSTANTIATE_TEST_SUITE_P(Devices, DevicesScan, ::testing::ValuesIn(Cases()),
                         [](const auto& p) { return p.param.name; });

// popen cannot make its pipe when the process has a single free descriptor left; the log's own
// open still fits in it. Root is bound by this limit too.
TEST(Devices, ListingThatCannotStartLogsOopenError) {
    TestDir dir;
    EnableLog();
    FakeLsusbOneScanner();
    // The child takes the closed descriptors and the lowered limit with it when it exits, so the
    // test program keeps its own. It reports through its exit status.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The library is loaded and initialised before the limit drops, because loading needs
        // descriptors too.
        Library lib;
        lib.init(nullptr, nullptr);
        ::close_range(3, ~0u, 0);
        // A limit of 4 allows descriptors 0 to 3. With everything from 3 up closed, only 3 is
        // free: enough for one open, one short of the two a pipe needs.
        const rlimit one_free{4, 4};
        if (::setrlimit(RLIMIT_NOFILE, &one_free) != 0) ::_exit(3);
        const SANE_Device** list = nullptr;
        const SANE_Status s = lib.get_devices(&list, SANE_FALSE);
        ::_exit(s != SANE_STATUS_GOOD ? 1 : list == nullptr || list[0] != nullptr ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: bad status, 2: not the terminator-only list, 3: setrlimit";
    // A listing that cannot start counts as no devices: the status stays good and the list holds
    // just its terminator. The init lines appear because the whole log is read.
    const Lines want{"sane_mq4410_init start",        "sane_mq4410_init end",   log_lines::kBlank,
                     "sane_mq4410_get_devices start", "oopen(\"lsusb\") error", "NO device is connected.",
                     "sane_mq4410_get_devices end",   log_lines::kBlank};
    EXPECT_EQ(Messages(ReadLog()), want);
}

namespace {

volatile sig_atomic_t g_alarms = 0;
// A plain assignment, because ++ on a volatile is deprecated in C++20.
void CountAlarm(int) { g_alarms = g_alarms + 1; }

} // namespace

// A front-end's timer without SA_RESTART interrupts the reads of the listing, one of them in the
// middle of a line: every line still counts, the cut one as a whole.
TEST(Devices, ListingSurvivesInterruptingSignals) {
    TestDir dir;
    FakeLsusb({});
    // The first printf ends without a newline, so the reader waits 0.3 s in the middle of a line,
    // then another 0.3 s between lines.
    std::ofstream("bin/lsusb", std::ios::trunc)
        << "#!/bin/sh\nprintf 'Bus 002 Device 010: ID 7e3a:'\nsleep 0.3\nprintf '2b07 Orvix mq-4410\\n'\n"
           "sleep 0.3\necho 'Bus 003 Device 004: ID 7e3a:2b07 Orvix mq-4410'\n";
    Library lib;
    lib.init(nullptr, nullptr);

    struct sigaction alarm {
    }, old{};
    // The flags stay zero, so without SA_RESTART a blocked read returns EINTR instead of resuming.
    alarm.sa_handler = CountAlarm;
    ASSERT_EQ(::sigaction(SIGALRM, &alarm, &old), 0);
    const itimerval every_10ms{{0, 10000}, {0, 10000}};
    // A zero value disarms the timer. That has to happen before the old action returns, since a
    // late SIGALRM under the default action would end the program.
    const itimerval off{};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every_10ms, nullptr), 0);
    g_alarms = 0;
    const SANE_Device** list = nullptr;
    const SANE_Status s = lib.get_devices(&list, SANE_FALSE);
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);

    // About 0.6 s of waiting at one signal per 10 ms gives some 60 alarms, so 20 leaves room for a
    // slow machine.
    EXPECT_GT(g_alarms, 20) << "the timer did not interrupt the listing";
    ASSERT_EQ(s, SANE_STATUS_GOOD);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> names;
    for (size_t i = 0; list[i] != nullptr; ++i)
        names.emplace_back(list[i]->name);
    EXPECT_EQ(names, (std::vector<std::string>{"libusb:002:010", "libusb:003:004"}));
}

TEST(Devices, ModelTable) {
    ASSERT_NE(table[0].model, nullptr);
    EXPECT_STREQ(table[0].model, "mq-4410");
    EXPECT_EQ(table[0].product, 0x2b07);
    size_t rows = 0;
    std::set<int64_t> products;
    for (const DevTblRow* row = table; row->model != nullptr; ++row, ++rows) {
        SCOPED_TRACE(row->model);
        EXPECT_GT(row->product, 0);
        EXPECT_LE(row->product, 0xffff);
        EXPECT_TRUE(products.insert(row->product).second) << "product ID used twice";
        EXPECT_GT(std::strlen(row->model), 0u);
        // Dashes are dropped before comparing because a row spelled mq4410 would accept the same
        // scanner as mq-4410, and one device would then be listed through two rows.
        std::string undashed;
        for (const char* ch = row->model; *ch != '\0'; ++ch)
            if (*ch != '-') undashed += *ch;
        if (row != table) {
            EXPECT_NE(undashed, "mq4410") << "a second row would accept a device";
        }
    }
    // The terminator is not counted, so rows is also its index. The 24 rows after the first supply
    // devices 001 to 024 in the case of the other models.
    EXPECT_EQ(rows, 25u);
    EXPECT_EQ(table[rows].product, 0);
}
