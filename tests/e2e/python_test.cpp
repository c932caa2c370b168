// Debian's python-sane (the system's /usr/bin/python3) scanning through the library.
#include "tests/e2e/e2e_support.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(PythonSane, ScansOnePageWithItsModeAndResolution) {
    testing_support::TestDir dir;
    e2e::InstallSimulator();
    const sim::PageSettings settings = e2e::Settings(sim::Mode::gray, 100, 0, 0, 50, 40);
    const SANE_Parameters p = sim::parameters_for(settings);
    const sim::CPagePainter painter(settings);

    // A few pixels across the page, ruler ticks, text and background among them.
    std::string args;
    std::set<int> values;
    const int points[][2] = {{0, 0},  {p.pixels_per_line - 1, p.lines - 1}, {60, 50}, {62, 52}, {120, 70},
                             {30, 30}};
    for (const auto& pt : points) {
        const int v = painter.gray_at(pt[0], pt[1]);
        values.insert(v);
        args += " " + std::to_string(pt[0]) + "," + std::to_string(pt[1]) + "," + std::to_string(v);
    }
    ASSERT_GE(values.size(), 2u) << "the chosen pixels would not tell a blank page from the test page";

    std::string out;
    const int rc = testing_support::Run(
        e2e::Env() + " /usr/bin/python3 " MQ4410_E2E_SOURCE_DIR "/scan_python.py " + e2e::kDevice +
            " page.raw " + std::to_string(p.pixels_per_line) + " " + std::to_string(p.lines) + args + " 2>&1",
        &out);
    ASSERT_EQ(rc, 0) << out;
    const std::string raw = testing_support::ReadFile("page.raw");
    ASSERT_EQ(raw.size(), static_cast<size_t>(p.bytes_per_line) * static_cast<size_t>(p.lines));
    EXPECT_EQ(e2e::Checksum(raw), sim::page_checksum(settings));
    EXPECT_TRUE(e2e::AllChildrenGone());
}

} // namespace
