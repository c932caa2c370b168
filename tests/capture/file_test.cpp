// The capture's files through the loaded library, against the scripted peer: where a capture may
// be written, how its file is made, and that a capture that cannot be written changes nothing the
// library does.
#include "tests/peer/script.h"
#include "tests/support/library_case.h"
#include "tests/support/log_lines.h"
#include "tests/support/messages.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using testing_support::CaseSetup;
using testing_support::LibraryCase;

// Sets an environment variable for the length of a case.
class Env {
  public:
    Env(const char* name, const std::string& value) : m_name(name) { ::setenv(name, value.c_str(), 1); }
    ~Env() { ::unsetenv(m_name); }
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

  private:
    const char* m_name;
};

std::vector<fs::path> Captures(const std::string& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".capture") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> DropLines() {
    std::vector<std::string> out;
    for (const std::string& m : log_lines::Messages(testing_support::ReadLog()))
        if (m.rfind("capture dropped: ", 0) == 0) out.push_back(m);
    return out;
}

// Opens and closes one handle on a peer that answers the handshake; what the peer received.
std::string OpenAndClose(LibraryCase& c) {
    peer::Script().handshake().save();
    SANE_Handle h = nullptr;
    EXPECT_EQ(c.lib.open(testing_support::kDeviceName, &h), SANE_STATUS_GOOD);
    if (h != nullptr) c.lib.close(h);
    const peer::Record r = peer::Peer(peer::PeerCount());
    EXPECT_TRUE(r.finished);
    return r.input;
}

std::string Expected() {
    return msg::InitRequest(testing_support::LoginName()) + msg::OpenRequest(testing_support::kDeviceName) +
           msg::CloseAndExit();
}

TEST(CaptureFile, OnlyADirectoryOfOursThatNoOneElseMayWriteTo) {
    struct Row {
        const char* name;
        mode_t mode; // of ./cap, made a directory; 0 makes a plain file, and no ./cap at all is 1
        bool other_owner;
        const char* dropped; // the log line's end, or null when the capture is written
    } rows[] = {
        {"ours, private", 0700, false, nullptr},
        {"ours, others may read", 0755, false, nullptr},
        {"missing", 1, false, "No such file or directory"},
        {"a plain file", 0, false, "Not a directory"},
        {"group may write", 0770, false, "others may write to the directory"},
        {"anyone may write", 01777, false, "others may write to the directory"},
        {"another user's", 0700, true, "the directory belongs to another user"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.other_owner && ::geteuid() != 0) {
            std::printf("skipped \"%s\": changing a directory's owner needs root\n", row.name);
            continue;
        }
        LibraryCase c(CaseSetup().peer());
        if (row.mode == 0) {
            testing_support::WriteFile("cap", "not a directory");
        } else if (row.mode != 1) {
            fs::create_directory("cap");
            ::chmod("cap", row.mode);
            if (row.other_owner) {
                ASSERT_EQ(::chown("cap", 65534, 65534), 0);
            }
        }
        const Env env("SANE_MQ4410_CAPTURE", fs::absolute("cap").string());
        // Whatever becomes of the capture, the program hears the same.
        EXPECT_EQ(peer::Hex(OpenAndClose(c)), peer::Hex(Expected()));
        const std::vector<std::string> drops = DropLines();
        if (row.dropped == nullptr) {
            EXPECT_TRUE(drops.empty()) << drops.front();
            EXPECT_EQ(Captures("cap").size(), 1u);
        } else {
            ASSERT_EQ(drops.size(), 1u);
            EXPECT_EQ(drops[0], "capture dropped: " + fs::absolute("cap").string() + ": " + row.dropped);
            if (row.mode > 1) {
                EXPECT_TRUE(Captures("cap").empty());
            }
        }
    }
}

TEST(CaptureFile, EachHandleGetsANewPrivateFile) {
    LibraryCase c(CaseSetup().peer());
    fs::create_directory("cap");
    ::chmod("cap", 0700);
    const Env env("SANE_MQ4410_CAPTURE", "cap");
    const Env data("SANE_MQ4410_CAPTURE_DATA", "1");
    // Whatever lies at the names the library may choose is left alone: a link to a file
    // elsewhere, and a file of ours.
    const time_t now = std::time(nullptr);
    char stamp[32];
    for (time_t t = now; t <= now + 1; ++t) {
        struct tm utc {};
        ::gmtime_r(&t, &utc);
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
        for (int seq = 0; seq < 40; ++seq) {
            const std::string name = "cap/mq4410-" + std::string(stamp) + "-" + std::to_string(::getpid()) +
                                     "-" + std::to_string(seq) + ".planted";
            fs::create_symlink(fs::absolute("target"), name.substr(0, name.size() - 8) + ".capture");
        }
    }
    const size_t planted = Captures("cap").size();
    testing_support::WriteFile("target", "untouched");

    EXPECT_EQ(peer::Hex(OpenAndClose(c)), peer::Hex(Expected()));
    EXPECT_EQ(peer::Hex(OpenAndClose(c)), peer::Hex(Expected()));
    EXPECT_EQ(testing_support::ReadFile("target"), "untouched");
    std::vector<fs::path> made;
    for (const fs::path& p : Captures("cap"))
        if (!fs::is_symlink(p)) made.push_back(p);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(Captures("cap").size(), planted + 2);
    for (const fs::path& p : made) {
        SCOPED_TRACE(p.string());
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_nlink, 1u);
        const std::string text = testing_support::ReadFile(p.string());
        EXPECT_NE(text.find("\nmq4410-capture 1 device libusb:002:010 model mq-4410 started "),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(" data yes\n"), std::string::npos) << text;
        // Its name is past the planted ones: the library met them and went on.
        const std::string stem = p.stem().string();
        EXPECT_GE(std::stoi(stem.substr(stem.rfind('-') + 1)), 40) << stem;
    }
    EXPECT_TRUE(DropLines().empty());
}

// A directory whose path leaves no room for a file's name after it: the file just made is taken
// away again, and the handle goes on without a capture.
TEST(CaptureFile, NoRoomForTheFilePathLeavesNoFile) {
    LibraryCase c(CaseSetup().peer());
    // Short enough for the directory's own open, too long with "/mq4410-<stamp>-<pid>-<n>.capture"
    // (at least 34 more bytes) for the capture's 4096-byte path.
    const size_t length = 4096 - 24;
    fs::path dir = fs::absolute("deep");
    while (dir.string().size() < length)
        dir /= std::string(std::clamp<size_t>(length - dir.string().size() - 1, 1, 200), 'd');
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    const Env env("SANE_MQ4410_CAPTURE", dir.string());

    EXPECT_EQ(peer::Hex(OpenAndClose(c)), peer::Hex(Expected()));
    // The log cuts a line this long, so only its start is compared.
    const std::vector<std::string> drops = DropLines();
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].rfind("capture dropped: " + fs::absolute("deep").string() + "/ddd", 0), 0u);
    EXPECT_TRUE(Captures(dir.string()).empty());
}

} // namespace
