// Device discovery under real front-ends: scanimage and Debian's python-sane load the library
// through SANE's dll backend, list the scanners of a fake lsusb (or of the machine's real one),
// and open by name without listing first.
#include "tests/devices/devices_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace testing_support;
using namespace devices_support;
using log_lines::Messages;

namespace {

const char kPythonList[] = "/usr/bin/python3 -c 'import sane; sane.init(); print(sane.get_devices())'";

// Runs a front-end command line in the case's folder with the library's environment.
int Frontend(const std::string& command, std::string* out) {
    return testing_support::Run(FrontendEnv() + " " + command + " 2>&1", out);
}

} // namespace

TEST(DevicesFrontend, ScanimageListsTheScanner) {
    TestDir dir;
    FakeLsusbOneScanner();
    std::string out;
    EXPECT_EQ(Frontend("scanimage -L", &out), 0) << out;
    EXPECT_NE(out.find("device `mq4410:libusb:002:010' is a Orvix mq-4410 sheetfed scanner\n"),
              std::string::npos)
        << out;
}

TEST(DevicesFrontend, PythonSaneListsTheScanner) {
    TestDir dir;
    FakeLsusb(
        {"Bus 001 Device 004: ID 7e3a:2b07 Orvix mq-4410", "Bus 003 Device 002: ID 7e3a:2b07 Orvix mq-4410"});
    std::string out;
    EXPECT_EQ(Frontend(kPythonList, &out), 0) << out;
    EXPECT_EQ(out, "[('mq4410:libusb:001:004', 'Orvix', 'mq-4410', 'sheetfed scanner'), "
                   "('mq4410:libusb:003:002', 'Orvix', 'mq-4410', 'sheetfed scanner')]\n");
}

// The machine's own lsusb (usbutils) knows no scanner of this maker: an empty list, and success.
TEST(DevicesFrontend, RealLsusbListsNothing) {
    if (testing_support::Run("command -v lsusb >/dev/null") != 0) GTEST_SKIP() << "no lsusb on this machine";
    TestDir dir;
    EnableLog();
    std::string out;
    EXPECT_EQ(Frontend(kPythonList, &out), 0) << out;
    EXPECT_EQ(out, "[]\n");
    EXPECT_EQ(Frontend("scanimage -L", &out), 0) << out;
    EXPECT_EQ(out.find("device `mq4410:"), std::string::npos) << out;
    EXPECT_NE(out.find("No scanners were identified"), std::string::npos) << out;
    const Lines log = Messages(ReadLog());
    EXPECT_TRUE(Has(log, "NO device is connected.")) << ReadLog();
    EXPECT_FALSE(Has(log, "oopen(\"lsusb\") error"));
}

// Front-ends that open by name in a fresh process, never listing: each open finds its record
// through the registry's own rebuild. No backend program is installed, so the open itself then
// fails with an I/O error after the launch.
TEST(DevicesFrontend, OpenByNameWithoutListing) {
    const struct {
        const char* name;
        std::string command;
        std::string says;
        const char* reached;
    } cases[] = {
        {"python_sane_open_by_name",
         "/usr/bin/python3 -c 'import sane; sane.init(); sane.open(\"mq4410:libusb:003:002\")'",
         "Error during device I/O", "libusb:003:002"},
        {"scanimage_full_name", "scanimage -n -d mq4410:libusb:003:002",
         "open of device mq4410:libusb:003:002 failed: Error during device I/O", "libusb:003:002"},
        // scanimage -d with the backend name alone hands the backend the empty name.
        {"scanimage_backend_name_only", "scanimage -n -d mq4410",
         "open of device mq4410 failed: Error during device I/O", "libusb:001:004"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        EnableLog();
        FakeLsusb({"Bus 001 Device 004: ID 7e3a:2b07 Orvix mq-4410",
                   "Bus 003 Device 002: ID 7e3a:2b07 Orvix mq-4410"});
        std::string out;
        EXPECT_NE(Frontend(c.command, &out), 0) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        const Lines log = Messages(ReadLog());
        EXPECT_FALSE(Has(log, "sane_mq4410_get_devices start")) << "the front-end listed after all";
        EXPECT_EQ(ReachedName(log), c.reached) << ReadLog();
        EXPECT_TRUE(Has(log, "run_backend_process() error")) << ReadLog();
    }
}
