// The library under a real front-end: scanimage loads it through SANE's dll backend, which finds
// it by name in LD_LIBRARY_PATH, resolves its entry points and reports the version init gave.
#include "tests/support/log_lines.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

using namespace testing_support;

TEST(Loader, ScanimageLoadsTheLibraryAtVersion101) {
    TestDir dir;
    EnableLog();
    FakeLsusb({});
    std::string out;
    const int rc = testing_support::Run(FrontendEnv() + " SANE_DEBUG_DLL=4 scanimage -L 2>&1", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("load: dlopen()ing `" + Library::cwdlib_path() + "'"), std::string::npos) << out;
    EXPECT_NE(out.find("init: initializing backend `mq4410'"), std::string::npos) << out;
    EXPECT_NE(out.find("init: backend `mq4410' is version 1.0.1"), std::string::npos) << out;
    EXPECT_NE(out.find("sane_get_devices: found 0 devices"), std::string::npos) << out;
    EXPECT_EQ(out.find("missing"), std::string::npos) << "an entry point was not found: " << out;

    // The front-end's calls left their lines in the cwd flavour's log in its working folder.
    const auto messages = log_lines::Messages(ReadLog());
    for (const char* line : {"sane_mq4410_init start", "sane_mq4410_get_devices start",
                             "NO device is connected.", "sane_mq4410_exit end"})
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
}
