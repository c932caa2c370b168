// Two more real clients of the library: Image::Sane, the Perl binding that gscan2pdf scans
// through, and libinsane over GObject introspection, which the document manager Paperwork uses.
// Each scans one page from the front of the feeder and a duplex batch until the feeder is empty;
// the pages they wrote must hold the simulator's pixels.
#include "tests/e2e/e2e_support.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using sim::Mode;
using sim::Side;

class Clients : public ::testing::Test {
  protected:
    void SetUp() override { e2e::InstallSimulator(); }
    void TearDown() override { EXPECT_TRUE(e2e::AllChildrenGone()) << "a process outlived the client"; }

    // Runs a client script on the device at 100 dpi, with its further arguments; its output goes
    // to m_out.
    int Run(const std::string& interpreter, const char* script, const std::string& args = "") {
        return testing_support::Run(e2e::Env() + " " + interpreter + " " MQ4410_E2E_SOURCE_DIR "/" + script +
                                        " " + e2e::kDevice + " 100 " + args + " 2>err.txt",
                                    &m_out);
    }

    // The file holds the page with these settings: its size and its checksum.
    static void ExpectPage(const std::string& file, const sim::PageSettings& s, int bytes_per_pixel) {
        const std::string raw = testing_support::ReadFile(file);
        const SANE_Parameters p = sim::parameters_for(s);
        ASSERT_EQ(raw.size(), static_cast<size_t>(p.pixels_per_line * p.lines * bytes_per_pixel)) << file;
        EXPECT_EQ(e2e::Checksum(raw), sim::page_checksum(s)) << file << " holds other pixels";
    }

    // The simplex page, then the sides of two sheets: the simulator numbers the sides it served
    // since the device was opened.
    void ExpectPages(Mode mode, const std::string& simplex, const std::string& duplex, int bytes_per_pixel) {
        ExpectPage(simplex, e2e::Settings(mode, 100, 0, 0, 30, 20, 1), bytes_per_pixel);
        for (int i = 1; i <= 4; ++i)
            ExpectPage(duplex + std::to_string(i) + ".raw",
                       e2e::Settings(mode, 100, 0, 0, 30, 20, 1 + i, i % 2 == 1 ? Side::front : Side::back),
                       bytes_per_pixel);
        EXPECT_FALSE(std::filesystem::exists(duplex + "5.raw"));
        EXPECT_NE(m_out.find("batch of 4 pages"), std::string::npos) << m_out;
    }

    testing_support::TestDir m_dir;
    std::string m_out;
};

TEST_F(Clients, ImageSaneScansAPageAndADuplexBatch) {
    ASSERT_EQ(Run("perl", "scan_image_sane.pl"), 0) << m_out << testing_support::ReadFile("err.txt");
    // 30 x 20 mm at 100 dpi, in 8-bit grey.
    EXPECT_NE(m_out.find("simplex.raw 118x79 depth 8"), std::string::npos) << m_out;
    ExpectPages(Mode::gray, "simplex.raw", "duplex-", 1);
}

// An option that only a mode change makes active: Image::Sane reads its descriptor again once the
// mode set asks for it, sets it, and the page follows it.
TEST_F(Clients, ImageSaneSetsTheThresholdThatLineartMakesActive) {
    ASSERT_EQ(Run("perl", "scan_image_sane.pl", "60"), 0) << m_out << testing_support::ReadFile("err.txt");
    EXPECT_NE(m_out.find("lineart.raw 118x79 depth 1"), std::string::npos) << m_out;
    // Below the grey of the page's frame, which the usual cut makes black.
    sim::PageSettings s = e2e::Settings(Mode::lineart, 100, 0, 0, 30, 20);
    s.threshold = 60;
    ASSERT_NE(sim::page_checksum(s), sim::page_checksum(e2e::Settings(Mode::lineart, 100, 0, 0, 30, 20)));
    const std::string raw = testing_support::ReadFile("lineart.raw");
    const SANE_Parameters p = sim::parameters_for(s);
    ASSERT_EQ(raw.size(), static_cast<size_t>(p.bytes_per_line * p.lines));
    EXPECT_EQ(e2e::Checksum(raw), sim::page_checksum(s)) << "the page does not follow the threshold";
}

TEST_F(Clients, LibinsaneShowsTheFeederAndScansAPageAndADuplexBatch) {
    ASSERT_EQ(Run("/usr/bin/python3", "scan_libinsane.py"), 0)
        << m_out << testing_support::ReadFile("err.txt");
    // What libinsane makes of the backend: both sources as feeders under its own names, its own
    // spelling of the modes, the page size.
    for (const char* line :
         {"source feeder Duplex adf\n", "source feeder Front adf\n", "modes Color|Gray|LineArt\n",
          "page simplex-1.raw 118x79\n", "page duplex-4.raw 118x79\n"})
        EXPECT_NE(m_out.find(line), std::string::npos) << line << m_out;
    ExpectPages(Mode::color, "simplex-1.raw", "duplex-", 3);
}

} // namespace
