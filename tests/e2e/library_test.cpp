// The library loaded through the real dynamic loader, as a front-end loads it, driving
// simulated scanners: a cancel in the middle of a page, and two scanners scanned at once.
#include "tests/e2e/loaded_library.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using e2e::LoadedLibrary;
using e2e::Settings;
using sim::Mode;

TEST_F(LoadedLibrary, CancelMidPageThenTheNextPageIsWhole) {
    const SANE_Device** list = nullptr;
    ASSERT_EQ(m_lib->get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
    SANE_Handle h = Open("libusb:002:010");
    ASSERT_NE(h, nullptr);
    // About 1 MB a page: far more than a pipe holds, so the writer is waiting for room at the cancel.
    const sim::PageSettings first = Settings(Mode::color, 150, 0, 0, 100, 100, 1);
    Configure(h, first, 2);

    ASSERT_EQ(m_lib->start(h), SANE_STATUS_GOOD);
    SANE_Status end = SANE_STATUS_GOOD;
    const std::string part = ReadAll(h, end, 20000);
    ASSERT_EQ(end, SANE_STATUS_GOOD);
    ASSERT_EQ(part.size(), 20000u);
    m_lib->cancel(h);
    SANE_Int len = -1;
    SANE_Byte byte = 0;
    EXPECT_EQ(m_lib->read(h, &byte, 1, &len), SANE_STATUS_CANCELLED);

    // The cancelled sheet is gone; the next start feeds sheet 2 and gives all of page 2.
    ASSERT_EQ(m_lib->start(h), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    ASSERT_EQ(m_lib->get_parameters(h, &p), SANE_STATUS_GOOD);
    const std::string page = ReadAll(h, end);
    EXPECT_EQ(end, SANE_STATUS_EOF);
    sim::PageSettings second = first;
    second.page = 2;
    const SANE_Parameters want = sim::parameters_for(second);
    EXPECT_EQ(p.bytes_per_line, want.bytes_per_line);
    EXPECT_EQ(p.lines, want.lines);
    ASSERT_EQ(page.size(), static_cast<size_t>(want.bytes_per_line) * static_cast<size_t>(want.lines));
    EXPECT_EQ(e2e::Checksum(page), sim::page_checksum(second));

    EXPECT_EQ(m_lib->start(h), SANE_STATUS_NO_DOCS);
    m_lib->close(h);
}

TEST_F(LoadedLibrary, TwoScannersScannedFromTwoThreadsGiveTheirOwnPages) {
    testing_support::FakeLsusb(
        {"Bus 002 Device 010: ID 7e3a:2b07 Orvix mq-4410", "Bus 003 Device 004: ID 7e3a:2b07 Orvix mq-4410"});
    const SANE_Device** list = nullptr;
    ASSERT_EQ(m_lib->get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
    int listed = 0;
    while (list[listed] != nullptr)
        ++listed;
    ASSERT_EQ(listed, 2);

    // The same settings on both: only the device name printed on each page tells them apart.
    const char* names[] = {"libusb:002:010", "libusb:003:004"};
    constexpr int kPages = 3;
    SANE_Handle handles[2] = {Open(names[0]), Open(names[1])};
    ASSERT_NE(handles[0], nullptr);
    ASSERT_NE(handles[1], nullptr);
    for (SANE_Handle h : handles)
        Configure(h, Settings(Mode::gray, 200, 0, 0, 60, 40), kPages);

    std::string pages[2][kPages];
    SANE_Status ends[2][kPages] = {};
    const auto scan = [&](int d) {
        for (int i = 0; i < kPages; ++i) {
            if (m_lib->start(handles[d]) != SANE_STATUS_GOOD) return;
            pages[d][i] = ReadAll(handles[d], ends[d][i]);
        }
    };
    std::thread a(scan, 0), b(scan, 1);
    a.join();
    b.join();

    for (int d = 0; d < 2; ++d)
        for (int i = 0; i < kPages; ++i) {
            EXPECT_EQ(ends[d][i], SANE_STATUS_EOF) << names[d] << " page " << i + 1;
            EXPECT_EQ(e2e::Checksum(pages[d][i]),
                      sim::page_checksum(
                          Settings(Mode::gray, 200, 0, 0, 60, 40, i + 1, sim::Side::front, names[d])))
                << names[d] << " page " << i + 1;
        }
    EXPECT_NE(pages[0][0], pages[1][0]);
    for (SANE_Handle h : handles)
        m_lib->close(h);
}

} // namespace
