// The capture while cancels come from another thread in the middle of reads: the cancel's request
// goes through the cancel buffer while the reading thread writes image records to the file. Every
// cancel is in the capture or counted as lost, and the capture reads back. In the concurrency
// label, which CI also runs under ThreadSanitizer.
#include "tools/replay/capture_file.h"
#include "tests/e2e/loaded_library.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace {

using e2e::LoadedLibrary;
using e2e::Settings;
using sim::Mode;

TEST_F(LoadedLibrary, CaptureKeepsEveryCancelFromAnotherThread) {
    testing_support::Watchdog watchdog(100);
    std::filesystem::create_directory("cap");
    ::chmod("cap", 0700);
    ::setenv("SANE_MQ4410_CAPTURE", std::filesystem::absolute("cap").c_str(), 1);
    SANE_Handle h = Open("libusb:002:010");
    ::unsetenv("SANE_MQ4410_CAPTURE");
    ASSERT_NE(h, nullptr);
    Configure(h, Settings(Mode::gray, 150, 0, 0, 100, 100), 50);

    constexpr int kPages = 20;
    std::mt19937 random(18);
    for (int page = 0; page < kPages; ++page) {
        ASSERT_EQ(m_lib->start(h), SANE_STATUS_GOOD) << "page " << page;
        std::atomic<bool> reading{false};
        std::thread reader([&] {
            SANE_Byte buf[4096];
            SANE_Int len = 0;
            SANE_Status s;
            while ((s = m_lib->read(h, buf, sizeof buf, &len)) == SANE_STATUS_GOOD)
                reading = true;
            reading = true;
            EXPECT_TRUE(s == SANE_STATUS_EOF || s == SANE_STATUS_CANCELLED) << m_lib->strstatus(s);
        });
        // Once the page flows, somewhere in it.
        while (!reading)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        m_lib->cancel(h);
        reader.join();
    }
    m_lib->close(h);

    std::string path;
    for (const auto& e : std::filesystem::directory_iterator("cap"))
        path = e.path().string();
    capture::Conversation c;
    std::string error;
    ASSERT_TRUE(capture::Parse(testing_support::ReadFile(path), c, error)) << error;
    int starts = 0, cancels = 0;
    for (const capture::Message& m : c.messages) {
        if (m.direction != capture::Direction::to_program) continue;
        starts += m.name == "START" ? 1 : 0;
        cancels += m.name == "CANCEL" ? 1 : 0;
    }
    EXPECT_EQ(starts, kPages);
    EXPECT_EQ(cancels + c.lost, kPages) << cancels << " cancels kept, " << c.lost << " lost";
}

} // namespace
