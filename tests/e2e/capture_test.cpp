// Captures of real sessions and their replay: every session of capture_sessions.cpp recorded from
// the simulator (or a malformed peer) and played back by the scripted peer, the captures kept in
// tests/captures/, a changed request, image bytes kept with the capture, and a capture that runs
// out of room.
#include "tools/replay/capture_file.h"
#include "tests/e2e/capture_sessions.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/log_lines.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace {

using capture_sessions::Outcome;
using capture_sessions::Parsed;
using capture_sessions::Session;

class Capture : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_TRUE(e2e::AllChildrenGone()) << "a process outlived its session"; }
};

void ExpectClean(const peer::Record& r) {
    EXPECT_TRUE(r.has_event("replay done")) << testing_support::ReadFile("peer.1.info");
    EXPECT_FALSE(r.has_event("replay differs")) << testing_support::ReadFile("peer.1.info");
}

TEST_F(Capture, EverySessionRecordsAndReplaysClean) {
    const char* keep = std::getenv("MQ4410_RECORD_CAPTURES");
    for (const Session& s : capture_sessions::Sessions()) {
        SCOPED_TRACE(s.name);
        testing_support::TestDir dir;
        Outcome recorded;
        const std::string path = capture_sessions::Record(s, recorded);
        ASSERT_FALSE(path.empty());
        const capture::Conversation c = Parsed(path);
        EXPECT_EQ(c.device, "libusb:002:010");
        EXPECT_FALSE(c.data);
        EXPECT_EQ(c.lost, 0);

        Outcome replayed;
        ExpectClean(capture_sessions::Replay(s, path, replayed));
        EXPECT_EQ(replayed.status, recorded.status);
        EXPECT_EQ(replayed.out, recorded.out);
        EXPECT_EQ(replayed.pages.size(), recorded.pages.size());
        if (keep != nullptr) {
            // Kept as a test fixture, not as a private capture.
            const fs::path kept = fs::path(keep) / fs::path(path).filename();
            fs::copy_file(path, kept, fs::copy_options::overwrite_existing);
            fs::permissions(kept, fs::perms(0644));
        }
    }
}

TEST_F(Capture, KeptCapturesReplayClean) {
    std::set<std::string> kept;
    for (const auto& e : fs::directory_iterator(MQ4410_CAPTURES_DIR)) {
        if (e.path().extension() != ".capture") continue;
        const std::string name = e.path().stem().string();
        SCOPED_TRACE(name);
        kept.insert(name);
        const Session* s = capture_sessions::Find(name);
        ASSERT_NE(s, nullptr) << "a kept capture needs its session in tests/e2e/capture_sessions.cpp";
        testing_support::TestDir dir;
        Outcome replayed;
        ExpectClean(capture_sessions::Replay(*s, e.path().string(), replayed));
    }
    for (const Session& s : capture_sessions::Sessions())
        EXPECT_EQ(kept.count(s.name), 1u) << "no kept capture of " << s.name;
}

// Where the library asks for something else than it did, the replay stops at that field.
TEST_F(Capture, ChangedRequestFailsAtItsField) {
    testing_support::TestDir dir;
    const Session& batch = *capture_sessions::Find("scanimage-batch");
    Outcome recorded;
    const std::string path = capture_sessions::Record(batch, recorded);
    ASSERT_FALSE(path.empty());
    // The resolution set: the first request field that carries 100, and its offset among the
    // bytes of all requests.
    int line = 0;
    size_t offset = 0;
    for (const capture::Message& m : Parsed(path).messages) {
        if (m.direction != capture::Direction::to_program) continue;
        for (const capture::Field& f : m.fields) {
            if (m.name == "CONTROL_OPTION" && f.name == "value" && f.value == 100) {
                line = f.line;
                break;
            }
            offset += f.kind == capture::Field::word     ? 4
                      : f.kind == capture::Field::string ? 4 + f.length
                                                         : f.length;
        }
        if (line != 0) break;
    }
    ASSERT_NE(line, 0);

    e2e::InstallSimulator();
    testing_support::InstallBackend(testing_support::PeerPath());
    peer::Script().replay(path).save();
    const Outcome changed =
        capture_sessions::Scanimage("-d mq4410:libusb:002:010 --mode Gray --resolution 150 -l 0 -t 0 -x 20 "
                                    "-y 10 --sheets 2 --batch=page%d.pnm");
    EXPECT_NE(changed.status, 0);
    const peer::Record r = peer::Peer(1);
    EXPECT_TRUE(r.has_event("replay differs at line " + std::to_string(line) + " (CONTROL_OPTION, byte " +
                            std::to_string(offset) + "): recorded word value 100, received word value 150"))
        << testing_support::ReadFile("peer.1.info");
    EXPECT_FALSE(r.has_event("replay done"));
}

// The maintainer's replay tool in the program's place, as the README runs it: a kept capture
// replays through scanimage, and a front-end run that asks for something else is told where.
TEST_F(Capture, ReplayToolStandsInForTheProgram) {
    const Session& batch = *capture_sessions::Find("scanimage-batch");
    const std::string kept = std::string(MQ4410_CAPTURES_DIR) + "/scanimage-batch.capture";
    testing_support::TestDir dir;
    e2e::InstallSimulator();
    testing_support::InstallBackend(MQ4410_REPLAY_TOOL);
    ::setenv("MQ4410_REPLAY", kept.c_str(), 1);
    const Outcome replayed = batch.run();
    batch.check(replayed, Parsed(kept));
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_NE(replayed.err.find("mq4410-replay: replay done\n"), std::string::npos) << replayed.err;
    EXPECT_EQ(replayed.err.find("replay differs"), std::string::npos) << replayed.err;

    const Outcome changed =
        capture_sessions::Scanimage("-d mq4410:libusb:002:010 --mode Gray --resolution 150 -l 0 -t 0 -x 20 "
                                    "-y 10 --sheets 2 --batch=page%d.pnm");
    ::unsetenv("MQ4410_REPLAY");
    EXPECT_NE(changed.status, 0);
    EXPECT_NE(changed.err.find("mq4410-replay: replay differs at line "), std::string::npos) << changed.err;
    EXPECT_NE(changed.err.find("recorded word value 100, received word value 150"), std::string::npos)
        << changed.err;
    EXPECT_EQ(changed.err.find("replay done"), std::string::npos) << changed.err;
}

// With SANE_MQ4410_CAPTURE_DATA=1 the pages themselves replay, byte for byte.
TEST_F(Capture, KeptImageBytesReplayAsRecorded) {
    testing_support::TestDir dir;
    const Session& batch = *capture_sessions::Find("scanimage-batch");
    Outcome recorded;
    const std::string path = capture_sessions::Record(batch, recorded, true);
    ASSERT_FALSE(path.empty());
    const capture::Conversation c = Parsed(path);
    EXPECT_TRUE(c.data);
    std::vector<std::string> pages;
    for (const std::string& p : recorded.pages)
        pages.push_back(testing_support::ReadFile(p));
    ASSERT_EQ(pages.size(), 2u);

    Outcome replayed;
    ExpectClean(capture_sessions::Replay(batch, path, replayed));
    ASSERT_EQ(replayed.pages.size(), 2u);
    for (size_t i = 0; i < pages.size(); ++i)
        EXPECT_TRUE(testing_support::ReadFile(replayed.pages[i]) == pages[i])
            << replayed.pages[i] << " differs";
}

// A capture directory that fills up: the capture is dropped with one log line, and the front-end
// sees what it sees without a capture.
TEST_F(Capture, FullDirectoryDropsTheCaptureAndNothingElse) {
    testing_support::TestDir dir;
    e2e::InstallSimulator();
    const Outcome plain = capture_sessions::Scanimage("-d mq4410:libusb:002:010 -A");
    ASSERT_EQ(plain.status, 0) << plain.err;

    testing_support::EnableLog();
    fs::create_directory("full");
    // A private mount namespace with a one-page file system on ./full (root, or a user namespace).
    const std::string mount = "mount -t tmpfs -o size=4k,mode=0700 none full";
    const std::string unshare = ::geteuid() == 0 ? "unshare -m --propagation private" : "unshare -rm";
    if (testing_support::Run(unshare + " sh -c '" + mount + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "no private mount namespace here";
    const std::string cmd = unshare + " sh -c '" + mount +
                            " && SANE_MQ4410_CAPTURE=" + fs::absolute("full").string() + " exec " +
                            e2e::Env() + " scanimage -d mq4410:libusb:002:010 -A' > out.txt 2> err.txt";
    EXPECT_EQ(testing_support::Run(cmd), 0) << testing_support::ReadFile("err.txt");
    EXPECT_EQ(testing_support::ReadFile("out.txt"), plain.out);
    std::vector<std::string> drops;
    for (const std::string& m : log_lines::Messages(testing_support::ReadLog()))
        if (m.rfind("capture dropped: ", 0) == 0) drops.push_back(m);
    ASSERT_EQ(drops.size(), 1u);
    const std::string prefix = "capture dropped: " + fs::absolute("full").string() + "/mq4410-";
    const std::string suffix = ".capture: No space left on device";
    EXPECT_EQ(drops[0].rfind(prefix, 0), 0u) << drops[0];
    EXPECT_TRUE(drops[0].size() > suffix.size() &&
                drops[0].compare(drops[0].size() - suffix.size(), suffix.size(), suffix) == 0)
        << drops[0];
}

} // namespace
