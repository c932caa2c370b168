// The diagnostic log unit, called directly: line format, the once-per-process decision, the
// file that is written only when it is a plain file of our own, the lock. Each case runs in a
// process of its own (the decision is taken once per process) and in a folder of its own (the
// internal build keeps the log file in the working directory).
#include "log/log.h"
#include "tests/support/log_lines.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using namespace testing_support;
using log_lines::kBlank;
using log_lines::Messages;

namespace {

const char kLog[] = "libsane-mq4410.log";

struct stat Stat(const char* path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path, &st), 0) << path;
    return st;
}

} // namespace

TEST(Log, LineFormatByteForByte) {
    TestDir dir;
    EnableLog();
    WriteLog_init("mq4410");
    const time_t from = std::time(nullptr);
    WriteLog("plain %d", 7);
    WriteLog("%s end\r\n", "sane_mq4410_init");
    WriteErrorLog("failed %s", "here");
    WriteLog("%s", "");
    WriteLog("%s end\r\n\r\n", "sane_mq4410_exit");
    const time_t to = std::time(nullptr);

    const std::string text = ReadLog();
    const auto lines = log_lines::Parse(text);
    ASSERT_EQ(lines.size(), 8u) << text;
    // Rebuild the exact file from the stamps it carries, after checking each stamp.
    const std::string tid = log_lines::ThreadDigits();
    const struct {
        bool error;
        const char* message;
    } want[] = {{false, "plain 7"},
                {false, "sane_mq4410_init end"},
                {true, "failed here"},
                {false, ""},
                {false, "sane_mq4410_exit end"}};
    std::string expected;
    size_t i = 0;
    for (const auto& w : want) {
        const std::string& stamp = lines[i].stamp;
        EXPECT_TRUE(log_lines::StampWithin(stamp, from, to)) << "line " << i << ": " << lines[i].raw;
        expected += std::string(w.error ? "[ERROR]" : "") + stamp + " [0x" + tid + "]" + w.message + "\r\n";
        ++i;
        // A message ending in CR LF leaves an empty line behind it, the exit line two.
        const std::string m = w.message;
        if (m == "sane_mq4410_init end") expected += "\r\n", ++i;
        if (m == "sane_mq4410_exit end") expected += "\r\n\r\n", i += 2;
    }
    EXPECT_EQ(text, expected);

    // The thread tag is the identifier's low 32 bits, which on this platform is a real cut.
    const auto self = static_cast<uint64_t>(pthread_self());
    EXPECT_GT(self, 0xffffffffull) << "pthread_self() fits in 32 bits here; the cut is not exercised";
    char low[16];
    std::snprintf(low, sizeof low, "%x", static_cast<unsigned>(self & 0xffffffffu));
    EXPECT_EQ(lines[0].thread, low);
    // Nothing else appears in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
}

TEST(Log, MessageIsCutAt2047Characters) {
    TestDir dir;
    EnableLog();
    WriteLog_init("mq4410");
    WriteLog("%s", std::string(3000, 'm').c_str());
    WriteErrorLog("%s", std::string(2047, 'e').c_str());
    WriteLog("%s", std::string(2046, 'k').c_str());
    EXPECT_EQ(Messages(ReadLog()),
              (std::vector<std::string>{std::string(2047, 'm'), "[ERROR]" + std::string(2047, 'e'),
                                        std::string(2046, 'k')}));
}

TEST(Log, LongBackendNameIsCutTo31Characters) {
    TestDir dir;
    // "libsane-" and the first 23 characters of the name: 31 in all.
    std::ofstream("libsane-abcdefghijklmnopqrstuvw").close();
    WriteLog_init("abcdefghijklmnopqrstuvwxyz0123456789");
    WriteLog("hello");
    EXPECT_EQ(Messages(ReadFile("libsane-abcdefghijklmnopqrstuvw")), std::vector<std::string>{"hello"});
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
}

TEST(Log, StaysOffWhenTheFileIsAbsentAtTheFirstLine) {
    TestDir dir;
    WriteLog_init("mq4410");
    WriteLog("before");
    EXPECT_FALSE(IsLogMode());
    EnableLog();
    WriteLog("after");
    WriteErrorLog("after");
    EXPECT_FALSE(IsLogMode());
    EXPECT_EQ(ReadLog(), "");
}

TEST(Log, DeletedFileIsRecreatedWithMode0600) {
    TestDir dir;
    EnableLog();
    WriteLog_init("mq4410");
    WriteLog("first");
    ASSERT_EQ(::unlink(kLog), 0);
    // With no umask the mode is what the library asks for.
    const mode_t old = ::umask(0);
    WriteLog("second");
    ::umask(old);
    const struct stat st = Stat(kLog);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(Messages(ReadLog()), std::vector<std::string>{"second"});
}

// Things someone else may have put at the log's fixed name. The library must neither write
// through them nor replace them.
enum class Plant { symlink, dangling_symlink, hard_link, foreign_file, fifo };

struct PlantCase {
    const char* name;
    Plant plant;
};

class LogPlanted : public ::testing::TestWithParam<std::tuple<PlantCase, bool>> {};

namespace {

void PlantAtLogPath(Plant p) {
    std::error_code ec;
    fs::remove(kLog, ec);
    switch (p) {
    case Plant::symlink:
        std::ofstream("target") << "victim\n";
        fs::create_symlink("target", kLog);
        break;
    case Plant::dangling_symlink: fs::create_symlink("target", kLog); break;
    case Plant::hard_link:
        std::ofstream("target") << "victim\n";
        fs::create_hard_link("target", kLog);
        break;
    case Plant::foreign_file:
        std::ofstream(kLog) << "victim\n";
        ASSERT_EQ(::chown(kLog, 65534, 65534), 0);
        ::chmod(kLog, 0666);
        break;
    case Plant::fifo: ASSERT_EQ(::mkfifo(kLog, 0666), 0); break;
    }
}

// The planted thing is still there, unchanged.
void ExpectUntouched(Plant p) {
    switch (p) {
    case Plant::symlink:
        EXPECT_TRUE(fs::is_symlink(kLog));
        EXPECT_EQ(ReadFile("target"), "victim\n");
        break;
    case Plant::dangling_symlink:
        EXPECT_TRUE(fs::is_symlink(kLog));
        EXPECT_FALSE(fs::exists("target")) << "created through a dangling symlink";
        break;
    case Plant::hard_link:
        EXPECT_EQ(Stat(kLog).st_nlink, 2u);
        EXPECT_EQ(ReadFile("target"), "victim\n");
        break;
    case Plant::foreign_file:
        EXPECT_EQ(Stat(kLog).st_uid, 65534u);
        EXPECT_EQ(ReadLog(), "victim\n");
        break;
    case Plant::fifo: EXPECT_TRUE(S_ISFIFO(Stat(kLog).st_mode)); break;
    }
}

} // namespace

TEST_P(LogPlanted, IsNeverWrittenThrough) {
    const auto [pc, before_first_line] = GetParam();
    TestDir dir;
    WriteLog_init("mq4410");
    if (before_first_line) {
        // Planted before the decision: it counts as no log file at all.
        PlantAtLogPath(pc.plant);
        WriteLog("line %d", 1);
        EXPECT_FALSE(IsLogMode());
        WriteLog("line %d", 2);
        ExpectUntouched(pc.plant);
        return;
    }
    EnableLog();
    WriteLog("line %d", 1);
    ASSERT_TRUE(IsLogMode());
    PlantAtLogPath(pc.plant);
    // A FIFO without a reader must not block the caller either.
    WriteLog("line %d", 2);
    WriteErrorLog("line %d", 3);
    ExpectUntouched(pc.plant);
    // Logging itself stays on: once the plant is gone, the next line makes a file of our own.
    ASSERT_EQ(::unlink(kLog), 0);
    WriteLog("line %d", 4);
    EXPECT_EQ(Messages(ReadLog()), std::vector<std::string>{"line 4"});
}

INSTANTIATE_TEST_SUITE_P(Log, LogPlanted,
                         ::testing::Combine(::testing::Values(PlantCase{"symlink", Plant::symlink},
                                                              PlantCase{"dangling_symlink",
                                                                        Plant::dangling_symlink},
                                                              PlantCase{"hard_link", Plant::hard_link},
                                                              PlantCase{"foreign_file", Plant::foreign_file},
                                                              PlantCase{"fifo", Plant::fifo}),
                                            ::testing::Bool()),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) +
                                    (std::get<1>(p.param) ? "_before_first_line" : "_while_logging");
                         });

namespace {

// Lines of many writers: each writes `count` lines of one letter; every line must come out whole.
void ExpectWholeLines(const std::string& text, size_t writers, size_t count, size_t width) {
    std::map<std::string, std::map<char, size_t>> per_thread;
    size_t total = 0;
    for (const auto& l : log_lines::Parse(text)) {
        ASSERT_TRUE(l.well_formed && !l.blank) << "mixed or broken line: " << l.raw.substr(0, 200);
        ASSERT_EQ(l.message.size(), width) << l.raw.substr(0, 200);
        ASSERT_EQ(l.message.find_first_not_of(l.message[0]), std::string::npos) << l.raw.substr(0, 200);
        ++per_thread[l.thread][l.message[0]];
        ++total;
    }
    EXPECT_EQ(total, writers * count);
    EXPECT_EQ(per_thread.size(), writers);
    for (const auto& [thread, letters] : per_thread) {
        ASSERT_EQ(letters.size(), 1u) << "thread " << thread << " wrote more than its own letter";
        EXPECT_EQ(letters.begin()->second, count);
    }
}

} // namespace

TEST(Log, LinesOfConcurrentThreadsNeverMix) {
    TestDir dir;
    EnableLog();
    WriteLog_init("mq4410");
    constexpr size_t kThreads = 8, kLines = 150, kWidth = 1500;
    // All threads start at once, so the first of them also race on the enabling check.
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string text(kWidth, static_cast<char>('a' + t));
            go.arrive_and_wait();
            for (size_t i = 0; i < kLines; ++i)
                (i % 2 ? WriteErrorLog : WriteLog)("%s", text.c_str());
        });
    for (auto& t : threads)
        t.join();
    ExpectWholeLines(ReadLog(), kThreads, kLines, kWidth);
}

// The lines of cancel (which may run in a signal handler, and so takes no lock) are neither
// dropped nor mixed while other threads hold the lock for their own lines: 2,000 cancel lines from
// one thread, long locked lines from two others meanwhile.
TEST(Log, NoWaitLinesAreNeverDroppedWhileOthersLog) {
    TestDir dir;
    EnableLog();
    WriteLog_init("mq4410");
    constexpr int kCancels = 2000;
    const std::string wide(1500, 'w');
    std::atomic<bool> done{false};
    std::atomic<int> locked{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 2; ++t)
        loggers.emplace_back([&] {
            while (!done.load()) {
                WriteLog("%s", wide.c_str());
                locked.fetch_add(1);
            }
        });
    // Only once the others are writing.
    while (locked.load() < 10)
        std::this_thread::yield();
    std::thread cancels([] {
        for (int i = 0; i < kCancels; ++i)
            WriteLogNoWait("COpenDevice::cancel() %d", i);
    });
    cancels.join();
    done = true;
    for (auto& t : loggers)
        t.join();
    std::vector<bool> seen(kCancels, false);
    int others = 0;
    for (const std::string& m : Messages(ReadLog())) {
        int i = -1;
        if (std::sscanf(m.c_str(), "COpenDevice::cancel() %d", &i) == 1 && i >= 0 && i < kCancels &&
            m == "COpenDevice::cancel() " + std::to_string(i)) {
            EXPECT_FALSE(seen[static_cast<size_t>(i)]) << m;
            seen[static_cast<size_t>(i)] = true;
        } else {
            ASSERT_EQ(m, wide) << "a mixed line";
            ++others;
        }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kCancels);
    EXPECT_EQ(others, locked.load());
}

TEST(Log, LinesOfConcurrentProcessesNeverMix) {
    TestDir dir;
    EnableLog();
    WriteLog_init("mq4410");
    ASSERT_TRUE(IsLogMode());
    constexpr size_t kProcs = 4, kLines = 150, kWidth = 2000;
    std::vector<pid_t> pids;
    for (size_t p = 0; p < kProcs; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string text(kWidth, static_cast<char>('A' + p));
            for (size_t i = 0; i < kLines; ++i)
                WriteLog("%s", text.c_str());
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Forked children share the parent's thread identifier, so tell them apart by letter only.
    std::map<char, size_t> letters;
    for (const auto& l : log_lines::Parse(ReadLog())) {
        ASSERT_TRUE(l.well_formed && !l.blank) << "mixed or broken line: " << l.raw.substr(0, 200);
        ASSERT_EQ(l.message.size(), kWidth);
        ASSERT_EQ(l.message.find_first_not_of(l.message[0]), std::string::npos) << l.raw.substr(0, 200);
        ++letters[l.message[0]];
    }
    EXPECT_EQ(letters.size(), kProcs);
    for (const auto& [letter, n] : letters)
        EXPECT_EQ(n, kLines) << letter;
}

// FileExists also picks the backend program's path, which may be a root-owned file or a symlink:
// it tests readability through symlinks, unlike the log's own check.
TEST(Log, FileExistsTestsReadabilityThroughSymlinks) {
    TestDir dir;
    std::ofstream("plain") << "x";
    fs::create_symlink("plain", "link");
    fs::create_symlink("missing", "dangling");
    std::ofstream("foreign") << "x";
    ASSERT_EQ(::chown("foreign", 65534, 65534), 0);
    const struct {
        const char* path;
        bool exists;
    } cases[] = {{"plain", true}, {"link", true}, {"foreign", true}, {"dangling", false}, {"missing", false}};
    for (const auto& c : cases)
        EXPECT_EQ(FileExists(c.path), c.exists) << c.path;
}
