// scanimage, the command-line front-end, driving the library and the simulated scanner through
// SANE's dll backend.
#include "tests/e2e/e2e_support.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using e2e::Settings;
using sim::Mode;
using sim::Side;
using testing_support::ReadFile;

class Scanimage : public ::testing::Test {
  protected:
    void SetUp() override { e2e::InstallSimulator(); }
    void TearDown() override { EXPECT_TRUE(e2e::AllChildrenGone()) << "a process outlived scanimage"; }

    // Runs scanimage with these arguments in the case's folder; standard output goes to out.
    int Run(const std::string& args, const std::string& out = "out.pnm") {
        const int rc = testing_support::Run(e2e::Env() + " scanimage " + args + " > " + out + " 2> err.txt");
        m_err = ReadFile("err.txt");
        return rc;
    }

    // Checks a PNM file against the page the simulator meant to send.
    static void ExpectPage(const std::string& path, const sim::PageSettings& settings) {
        const e2e::Image img = e2e::ReadPnm(path);
        const SANE_Parameters p = sim::parameters_for(settings);
        const char* magic = settings.mode == Mode::color ? "P6" : settings.mode == Mode::gray ? "P5" : "P4";
        ASSERT_EQ(img.magic, magic) << path;
        EXPECT_EQ(img.width, p.pixels_per_line) << path;
        EXPECT_EQ(img.height, p.lines) << path;
        ASSERT_EQ(img.data.size(), static_cast<size_t>(p.bytes_per_line) * static_cast<size_t>(p.lines))
            << path;
        EXPECT_EQ(e2e::Checksum(img.data), sim::page_checksum(settings)) << path << " holds other pixels";
    }

    testing_support::TestDir m_dir;
    std::string m_err;
};

TEST_F(Scanimage, ListsEveryAttachedScanner) {
    std::string out;
    ASSERT_EQ(testing_support::Run(e2e::Env() + " scanimage -L", &out), 0);
    EXPECT_NE(out.find("device `mq4410:libusb:002:010' is a Orvix mq-4410 sheetfed scanner"),
              std::string::npos)
        << out;

    testing_support::FakeLsusb(
        {"Bus 002 Device 010: ID 7e3a:2b07 Orvix mq-4410", "Bus 003 Device 004: ID 7e3a:2b07 Orvix mq-4410"});
    ASSERT_EQ(testing_support::Run(e2e::Env() + " scanimage -L", &out), 0);
    EXPECT_NE(out.find("`mq4410:libusb:002:010'"), std::string::npos) << out;
    EXPECT_NE(out.find("`mq4410:libusb:003:004'"), std::string::npos) << out;
}

TEST_F(Scanimage, ShowsEveryOptionWithItsConstraint) {
    ASSERT_EQ(Run(std::string("-d ") + e2e::kDevice + " -A", "options.txt"), 0) << m_err;
    const std::string out = ReadFile("options.txt");
    const char* expected[] = {
        "  Standard:",
        "    --source ADF Front|ADF Duplex [ADF Front]",
        "    --mode Color|Gray|Lineart [Color]",
        "    --resolution 100|150|200|300|600dpi [150]",
        "    --sheets 0..50 (in steps of 1) [1]",
        "  Geometry:",
        "    -l 0..215.9mm [0]",
        "    -t 0..355.6mm [0]",
        "    -x 0..215.9mm [215.9]",
        "    -y 0..355.6mm [355.6]",
        "  Enhancement:",
        "    --brightness -100..100% (in steps of 1) [0]",
        "    --threshold 0..255 (in steps of 1) [inactive]",
    };
    for (const char* line : expected)
        EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << out;
}

// The mode decides which options are active: scanimage sets the mode, is told to read the options
// again, and from then on sees the threshold active and the brightness inactive.
TEST_F(Scanimage, LineartMakesTheThresholdActiveAndTheBrightnessInactive) {
    ASSERT_EQ(Run(std::string("-d ") + e2e::kDevice + " --mode Lineart -A", "options.txt"), 0) << m_err;
    const std::string out = ReadFile("options.txt");
    for (const char* line : {"    --mode Color|Gray|Lineart [Lineart]\n",
                             "    --brightness -100..100% (in steps of 1) [inactive]\n",
                             "    --threshold 0..255 (in steps of 1) [128]\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;

    // Set on the command line after the mode, the threshold takes effect on the page: the cyan and
    // green bars (grey 179 and 150) turn black.
    ASSERT_EQ(Run(std::string("-d ") + e2e::kDevice +
                  " --format=pnm --mode Lineart --threshold 200 --resolution 100 -x 100 -y 100"),
              0)
        << m_err;
    sim::PageSettings s = Settings(Mode::lineart, 100, 0, 0, 100, 100);
    s.threshold = 200;
    ASSERT_NE(sim::page_checksum(s), sim::page_checksum(Settings(Mode::lineart, 100, 0, 0, 100, 100)))
        << "the threshold would not show on this page";
    ExpectPage("out.pnm", s);

    // The brightness is not there in Lineart, as with any SANE backend.
    EXPECT_NE(Run(std::string("-d ") + e2e::kDevice + " --mode Lineart --brightness 10 -x 20 -y 20"), 0);
    EXPECT_NE(m_err.find("attempted to set inactive option brightness"), std::string::npos) << m_err;
}

TEST_F(Scanimage, TestModePassesEveryReadPattern) {
    ASSERT_EQ(Run(std::string("-d ") + e2e::kDevice + " -T -x 30 -y 20"), 0) << m_err;
    EXPECT_NE(m_err.find("reading one byte...\t\tPASS"), std::string::npos) << m_err;
    EXPECT_NE(m_err.find("stepped read, 1023 bytes... \tPASS"), std::string::npos) << m_err;
    EXPECT_EQ(m_err.find("FAIL"), std::string::npos) << m_err;
}

struct PageCase {
    const char* name;
    const char* args;
    Mode mode;
    int dpi;
    double left, top, width, height;
    friend void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }
};

class ScanimagePages : public Scanimage, public ::testing::WithParamInterface<PageCase> {};

TEST_P(ScanimagePages, HoldExactlyThePixelsOfTheTestPage) {
    const PageCase& c = GetParam();
    ASSERT_EQ(Run(std::string("-d ") + e2e::kDevice + " --format=pnm " + c.args), 0) << m_err;
    ExpectPage("out.pnm", Settings(c.mode, c.dpi, c.left, c.top, c.width, c.height));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ScanimagePages,
    ::testing::Values(PageCase{"color", "--mode Color --resolution 100 -l 10 -t 20 -x 50 -y 70", Mode::color,
                               100, 10, 20, 50, 70},
                      PageCase{"gray", "--mode Gray --resolution 150 -x 60 -y 40", Mode::gray, 150, 0, 0, 60,
                               40},
                      PageCase{"lineart", "--mode Lineart --resolution 300 -l 5 -x 41 -y 30", Mode::lineart,
                               300, 5, 0, 41, 30}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Scanimage, ColourPageShowsTheColourBars) {
    // Independent of the painter: the yellow bar lies 37.5 to 61 mm across and 44 to 84 mm down,
    // the green one 84 to 107.5 mm, with white above them. The brightness adds its share of 255
    // to every sample (20 % is 51) and stops at 0 and 255.
    struct Row {
        const char* args;
        std::string yellow, green, gap;
    };
    const Row rows[] = {
        {"", std::string("\xff\xff\x00", 3), std::string("\x00\xff\x00", 3), "\xff\xff\xff"},
        {" --brightness 20", std::string("\xff\xff\x33", 3), std::string("\x33\xff\x33", 3), "\xff\xff\xff"},
        {" --brightness -20", std::string("\xcc\xcc\x00", 3), std::string("\x00\xcc\x00", 3), "\xcc\xcc\xcc"},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(Run(std::string("-d ") + e2e::kDevice + " --resolution 100 -x 100 -y 100" + r.args), 0)
            << m_err;
        const e2e::Image img = e2e::ReadPnm("out.pnm");
        ASSERT_EQ(img.magic, "P6");
        const auto at = [&img](double x_mm, double y_mm) {
            const auto x = static_cast<size_t>(x_mm * 100 / 25.4), y = static_cast<size_t>(y_mm * 100 / 25.4);
            const size_t i = (y * static_cast<size_t>(img.width) + x) * 3;
            return std::string{img.data[i], img.data[i + 1], img.data[i + 2]};
        };
        EXPECT_EQ(at(50, 60), r.yellow) << r.args;
        EXPECT_EQ(at(90, 60), r.green) << r.args;
        EXPECT_EQ(at(50, 42), r.gap) << r.args;
    }
}

struct BatchCase {
    const char* name;
    const char* source;
    int sheets;
    int pages;
    friend void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }
};

class ScanimageBatch : public Scanimage, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(ScanimageBatch, EndsCleanlyWhenTheFeederIsEmpty) {
    const BatchCase& c = GetParam();
    const std::string args = std::string("-d ") + e2e::kDevice + " --batch=p%d.pnm --format=pnm --source '" +
                             c.source + "' --sheets " + std::to_string(c.sheets) +
                             " --mode Gray --resolution 100 -x 30 -y 20";
    ASSERT_EQ(Run(args), 0) << m_err;
    EXPECT_NE(m_err.find("Batch terminated, " + std::to_string(c.pages) + " pages scanned"),
              std::string::npos)
        << m_err;
    const bool duplex = std::string(c.source) == "ADF Duplex";
    for (int page = 1; page <= c.pages; ++page) {
        const Side side = duplex && page % 2 == 0 ? Side::back : Side::front;
        ExpectPage("p" + std::to_string(page) + ".pnm", Settings(Mode::gray, 100, 0, 0, 30, 20, page, side));
    }
    EXPECT_FALSE(std::filesystem::exists("p" + std::to_string(c.pages + 1) + ".pnm"));
}

INSTANTIATE_TEST_SUITE_P(Sources, ScanimageBatch,
                         ::testing::Values(BatchCase{"front", "ADF Front", 3, 3},
                                           BatchCase{"duplex", "ADF Duplex", 2, 4}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Scanimage, ReportsAStringTheScannerDoesNotList) {
    struct Row {
        const char* args;
        const char* option;
    };
    const Row rows[] = {{"--mode Sepia", "mode"}, {"--source Flatbed", "source"}, {"--source ADF", "source"}};
    for (const Row& r : rows) {
        EXPECT_NE(Run(std::string("-d ") + e2e::kDevice + " " + r.args), 0) << r.args;
        EXPECT_NE(m_err.find(std::string("setting of option --") + r.option + " failed (Invalid argument)"),
                  std::string::npos)
            << r.args << ": " << m_err;
    }
}

TEST_F(Scanimage, BringsValuesIntoTheirRangeAndScans) {
    ASSERT_EQ(Run(std::string("-d ") + e2e::kDevice +
                  " --format=pnm --mode gray --resolution 1200 --sheets 51 --brightness 12.3"
                  " -l 5 -t 300 -x 30 -y 400"), // -x and -y are a width and height from -l and -t
              0)
        << m_err;
    const char* rounded[] = {"resolution from 1200 to 600", "sheets from 51 to 50",
                             "brightness from 12.3 to 12", "br-y from 700 to 355.6"};
    for (const char* r : rounded)
        EXPECT_NE(m_err.find(std::string("rounded value of ") + r), std::string::npos) << r << ": " << m_err;
    sim::PageSettings s = Settings(Mode::gray, 600, 5, 300, 30, 0);
    s.br_y = sim::kMaxHeight;
    s.brightness = 12;
    ExpectPage("out.pnm", s);
}

TEST_F(Scanimage, RoundsAResolutionBetweenTheListedOnes) {
    ASSERT_EQ(Run(std::string("-d ") + e2e::kDevice + " --mode Gray --resolution 250 -x 20 -y 20"), 0)
        << m_err;
    EXPECT_NE(m_err.find("rounded value of resolution from 250 to 200"), std::string::npos) << m_err;
    ExpectPage("out.pnm", Settings(Mode::gray, 200, 0, 0, 20, 20));
}

TEST_F(Scanimage, EmptyFeederEndsASingleScanWithNoDocs) {
    EXPECT_NE(Run(std::string("-d ") + e2e::kDevice + " --sheets 0 -x 20 -y 20"), 0);
    EXPECT_NE(m_err.find("sane_start: Document feeder out of documents"), std::string::npos) << m_err;
}

// Reads what is there of a pipe within timeout_ms: the byte count, 0 at its end, -1 when nothing came.
ssize_t ReadSome(int fd, char* buf, size_t size, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return -1;
    const ssize_t n = ::read(fd, buf, size);
    return n < 0 && errno == EAGAIN ? -1 : n;
}

// The simulator as a program that ignores SIGINT and as one that dies of it: Ctrl-C is the
// front-end's, and the backend program is kept out of its process group either way.
class ScanimageInterrupted : public Scanimage, public ::testing::WithParamInterface<const char*> {};

TEST_P(ScanimageInterrupted, MidPageExitsCleanly) {
    // scanimage writes the 128 MB of a full legal page at 600 dpi into a pipe that this case stops
    // reading after a part: the signal surely comes in the middle of the page, however fast it
    // streams and however late this case gets to run.
    ASSERT_EQ(::mkfifo("out.pnm", 0600), 0);
    const int fifo = ::open("out.pnm", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    const pid_t pid = e2e::Spawn(e2e::Env() + " MQ4410_SIM_SIGINT=" + GetParam() + " scanimage -d " +
                                     e2e::kDevice + " --resolution 600",
                                 "out.pnm", "err.txt");
    std::vector<char> buf(65536);
    size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got < 200000 && std::chrono::steady_clock::now() < deadline) {
        // Before scanimage opens its end, the pipe reads as ended: wait for it.
        const ssize_t n = ReadSome(fifo, buf.data(), buf.size(), 100);
        if (n > 0) got += static_cast<size_t>(n);
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(got, 200000u) << "the scan did not get going: " << ReadFile("err.txt");
    const std::vector<pid_t> sims = e2e::SimulatorsHere();
    ASSERT_EQ(sims.size(), 1u);
    EXPECT_NE(::getpgid(sims[0]), pid) << "the backend program is in the front-end's process group";
    // As a terminal's Ctrl-C does: to the front-end's whole process group.
    ASSERT_EQ(::kill(-pid, SIGINT), 0);
    // What scanimage still writes, to the end of the pipe.
    ssize_t n = 0;
    while ((n = ReadSome(fifo, buf.data(), buf.size(), 15000)) > 0)
        got += static_cast<size_t>(n);
    ::close(fifo);
    EXPECT_EQ(n, 0) << "scanimage kept its end of the pipe open";
    int status = 0;
    ASSERT_TRUE(e2e::WaitFor(pid, 15000, status)) << "scanimage hangs after SIGINT";
    const std::string err = ReadFile("err.txt");
    EXPECT_TRUE(WIFEXITED(status)) << "scanimage died of a signal: " << err;
    EXPECT_EQ(WEXITSTATUS(status), SANE_STATUS_CANCELLED) << err;
    EXPECT_NE(err.find("received signal 2"), std::string::npos) << err;
    EXPECT_NE(err.find("sane_read: Operation was canceled"), std::string::npos) << err;
    EXPECT_LT(got, 128u * 1000 * 1000) << "the page ran to its end";
}

INSTANTIATE_TEST_SUITE_P(Programs, ScanimageInterrupted, ::testing::Values("ignore", "default"),
                         [](const auto& p) { return std::string(p.param) + "_sigint"; });

} // namespace
