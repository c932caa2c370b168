// Debian's python-sane (the system's /usr/bin/python3) scanning through the library.
#include "tests/e2e/e2e_support.h"
#include "tests/peer/script.h"
#include "tests/support/messages.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

// python-sane reads the options again when a set says so: after Lineart it finds the threshold
// active, sets it, and the page's black and white follow that threshold, not the default one.
TEST(PythonSane, SetsTheThresholdThatLineartMakesActive) {
    testing_support::TestDir dir;
    e2e::InstallSimulator();
    // Below the page frame's grey (94 for the first page), which the usual cut makes black.
    constexpr int kThreshold = 60;
    sim::PageSettings settings = e2e::Settings(sim::Mode::lineart, 100, 0, 0, 50, 40);
    const sim::CPagePainter usual(settings);
    settings.threshold = kThreshold;
    const sim::CPagePainter painter(settings);
    const SANE_Parameters p = sim::parameters_for(settings);

    // Pixels that the threshold turns white, and some that are black or white either way.
    std::string args;
    int turned = 0, black = 0, white = 0;
    for (int y = 0; y < p.lines; ++y)
        for (int x = 0; x < p.pixels_per_line; ++x) {
            const int v = painter.gray_at(x, y);
            const bool differs = v != usual.gray_at(x, y);
            int& n = differs ? turned : v == 1 ? black : white;
            if (n >= 8 || (!differs && (x + y) % 17 != 0)) continue;
            ++n;
            args += " " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(v);
        }
    ASSERT_EQ(turned, 8) << "no pixel of this page lies between the two thresholds";
    ASSERT_EQ(black, 8);
    ASSERT_EQ(white, 8);

    std::string out;
    const int rc = testing_support::Run(
        e2e::Env() + " /usr/bin/python3 " MQ4410_E2E_SOURCE_DIR "/threshold_python.py " + e2e::kDevice + " " +
            std::to_string(kThreshold) + " " + std::to_string(p.pixels_per_line) + " " +
            std::to_string(p.lines) + args + " 2>&1",
        &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("scanned 197x157 at threshold 60"), std::string::npos) << out;
    EXPECT_TRUE(e2e::AllChildrenGone());
}

// A get that the program refuses (the threshold, inactive in Color) reaches python-sane as the
// program's status, which it raises; it is not handed whatever its buffer held as a value.
TEST(PythonSane, RaisesTheStatusOfARefusedGet) {
    testing_support::TestDir dir;
    e2e::InstallSimulator();
    std::string out;
    const int rc = testing_support::Run(
        e2e::Env() + " /usr/bin/python3 " MQ4410_E2E_SOURCE_DIR "/refused_get_python.py " + e2e::kDevice +
            " 2>&1",
        &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("refused: Invalid argument"), std::string::npos) << out;
    EXPECT_EQ(out.find("value:"), std::string::npos) << out;
    EXPECT_NE(out.find("brightness: 0.0"), std::string::npos) << out;
    EXPECT_TRUE(e2e::AllChildrenGone());
}

// What the backend program holds when a Python front-end opens the scanner: its socket on 0 and 1,
// the front-end's standard error (or /dev/null when it has none) on 2, and none of the files and
// sockets that the front-end holds, inheritable as they are.
TEST(PythonSane, ProgramHoldsOnlyItsSocketAndStandardError) {
    for (const char* setup : {"held", "no-stderr"}) {
        SCOPED_TRACE(setup);
        testing_support::TestDir dir;
        e2e::InstallSimulator();
        testing_support::InstallBackend(testing_support::PeerPath());
        // Option 0 alone, for python-sane's look at the options; then the peer reads until close.
        peer::Script().handshake().read(8).write(msg::Descriptors({msg::CountOption()})).save();

        std::string out;
        const int rc = testing_support::Run(
            e2e::Env() + " /usr/bin/python3 " MQ4410_E2E_SOURCE_DIR "/descriptors_python.py " + e2e::kDevice +
                " " + setup + " 2>&1",
            &out);
        ASSERT_EQ(rc, 0) << out;
        if (std::string(setup) == "held") {
            ASSERT_NE(out.find("held "), std::string::npos) << out;
        }

        const peer::Record r = peer::Peer(1);
        ASSERT_TRUE(r.finished) << testing_support::ReadFile("peer.1.info");
        EXPECT_TRUE(r.eof);
        EXPECT_EQ(r.stdio[0].socket, "unix-stream");
        EXPECT_EQ(r.stdio[0].id, r.stdio[1].id);
        ASSERT_TRUE(r.stdio[2].open);
        if (std::string(setup) == "no-stderr") {
            EXPECT_EQ(r.stdio[2].link, "/dev/null");
        } else {
            // The front-end's standard error is the pipe that Run reads.
            EXPECT_EQ(r.stdio[2].type, "pipe");
        }
        for (const auto& d : r.inherited)
            ADD_FAILURE() << "descriptor " << d.fd << " reached the program: " << d.type << " " << d.socket
                          << " " << d.link;
        EXPECT_TRUE(e2e::AllChildrenGone());
    }
}

// A front-end that acts for another user: its real ids stay root's, its effective ids are nobody's.
// The program runs with all its ids nobody's and no capability, and the page arrives: its /proc
// descriptors are the front-end's to open.
TEST(PythonSane, FrontEndWithSplitIdsScansAndItsProgramHasTheirEffectiveIds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as nobody";
    testing_support::TestDir dir;
    e2e::InstallSimulator();
    // nobody writes the page and the simulator its files here.
    ASSERT_EQ(::chmod(".", 0777), 0);
    const sim::PageSettings settings = e2e::Settings(sim::Mode::gray, 100, 0, 0, 50, 40);
    std::string out;
    const int rc =
        testing_support::Run(e2e::Env() + " /usr/bin/python3 " MQ4410_E2E_SOURCE_DIR "/scan_python_as.py " +
                                 e2e::kDevice + " page.raw 65534 65534 2>&1",
                             &out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("front-end ids (0, 65534, 0) (0, 65534, 0)"), std::string::npos) << out;
    for (const char* line :
         {"program Uid:\t65534\t65534\t65534\t65534\n", "program Gid:\t65534\t65534\t65534\t65534\n",
          "program CapPrm:\t0000000000000000\n", "program CapEff:\t0000000000000000\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    const std::string raw = testing_support::ReadFile("page.raw");
    const SANE_Parameters p = sim::parameters_for(settings);
    ASSERT_EQ(raw.size(), static_cast<size_t>(p.bytes_per_line) * static_cast<size_t>(p.lines));
    EXPECT_EQ(e2e::Checksum(raw), sim::page_checksum(settings));
    EXPECT_TRUE(e2e::AllChildrenGone());
}

} // namespace
