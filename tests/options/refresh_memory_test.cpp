// What descriptors fetched again and again cost over a handle's life, counted by this program's
// operator new (so it runs on its own). The open device talks to a program in memory, which
// answers each request as it comes, so that a hundred thousand refreshes take a moment.
#include "proxy/open_device.h"
#include "tests/support/device_probe.h"
#include "tests/support/counting_heap.h"
#include "tests/support/messages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kMode = 1;
constexpr int kToggles = 10000;
constexpr int kCounted = 100000;

// A list of some size, like a real backend's: the mode with its title and modes as given, then
// twenty options with texts and constraints that never change.
std::string List(const std::string& title, const std::vector<const char*>& modes) {
    std::vector<msg::Bytes> descs = {msg::CountOption(),
                                     msg::StringList(msg::Desc("mode", title.c_str(), "Selects the scan mode",
                                                               SANE_TYPE_STRING, SANE_UNIT_NONE, 16, 5),
                                                     modes)};
    for (int i = 0; i < 20; ++i) {
        const std::string name = "option-" + std::to_string(i);
        const std::string text =
            "What option " + std::to_string(i) + " of the scanner does, in a sentence or two.";
        descs.push_back(msg::Range(
            msg::Desc(name.c_str(), name.c_str(), text.c_str(), SANE_TYPE_INT, SANE_UNIT_NONE, 4, 5), 0, 100,
            1));
    }
    return msg::Descriptors(descs);
}

// One open device on the program.
struct Handle {
    explicit Handle(testing_support::CAnsweringProgram& program)
        : dev("libusb:002:010", testing_support::MemoryLink(program, program), CBackendProcess{}) {}
    COpenDevice dev;
};

const std::string kInit = msg::InitReply();
const std::string kOpen = msg::OpenReply();
// The mode set's answer: the options changed.
const std::string kChanged = msg::ControlStringReply(std::string("Gray\0", 5), 16, SANE_INFO_RELOAD_OPTIONS);
const std::string kNothing;

// Sets the mode and looks it up again, which fetches the descriptors: one refresh.
void Toggle(COpenDevice& dev) {
    char value[16] = "Gray";
    SANE_Int info = 0;
    ASSERT_EQ(dev.control_option(kMode, SANE_ACTION_SET_VALUE, value, &info), SANE_STATUS_GOOD);
    ASSERT_EQ(info, SANE_INFO_RELOAD_OPTIONS);
    ASSERT_NE(dev.get_option_descriptor(kMode), nullptr);
}

} // namespace

// A program whose answer alternates the mode's title and string list between two values: after
// the first two fetches the store holds both versions, every later list is made of them, and
// nothing more is kept: the store and the heap stay where they were.
TEST(RefreshMemory, TogglesBetweenTwoListsKeepEveryPieceAndAddNothing) {
    const std::string lists[2] = {List("Scan mode", {"Color", "Gray"}),
                                  List("Mode of the scan", {"Color", "Gray", "Lineart"})};
    int fetches = 0;
    testing_support::CAnsweringProgram program([&](int32_t procedure) -> const std::string& {
        switch (procedure) {
        case msg::INIT: return kInit;
        case msg::OPEN: return kOpen;
        case msg::GET_OPTION_DESCRIPTORS: return lists[fetches++ % 2];
        case msg::CONTROL_OPTION: return kChanged;
        default: return kNothing;
        }
    });
    Handle h(program);
    ASSERT_EQ(h.dev.init("user"), SANE_STATUS_GOOD);
    ASSERT_EQ(h.dev.open(), SANE_STATUS_GOOD);

    const long long before = heap::ResetPeak();
    const SANE_Option_Descriptor* d = h.dev.get_option_descriptor(kMode);
    ASSERT_NE(d, nullptr);
    const long long fetch = heap::Peak() - before;
    const SANE_Option_Descriptor* count = h.dev.get_option_descriptor(0);
    // What the two lists' texts and string lists are, once each.
    const char* titles[2] = {d->title, nullptr};
    const SANE_String_Const* modes[2] = {d->constraint.string_list, nullptr};
    Toggle(h.dev);
    titles[1] = d->title;
    modes[1] = d->constraint.string_list;
    const size_t blocks = COptionCacheProbe::store(COpenDeviceProbe::options(h.dev)).blocks(),
                 bytes = COptionCacheProbe::store(COpenDeviceProbe::options(h.dev)).bytes();
    const long long kept = heap::Live();
    for (int i = 0; i < kToggles; ++i) {
        Toggle(h.dev);
        const int v = i % 2;
        ASSERT_EQ(d->title, titles[v]) << "toggle " << i;
        ASSERT_EQ(d->constraint.string_list, modes[v]) << "toggle " << i;
        ASSERT_EQ(COptionCacheProbe::store(COpenDeviceProbe::options(h.dev)).blocks(), blocks)
            << "toggle " << i;
        ASSERT_EQ(COptionCacheProbe::store(COpenDeviceProbe::options(h.dev)).bytes(), bytes)
            << "toggle " << i;
        ASSERT_EQ(heap::Live(), kept) << "toggle " << i;
    }
    // Every piece of both lists is still there, whatever was published last.
    EXPECT_STREQ(titles[0], "Scan mode");
    EXPECT_STREQ(titles[1], "Mode of the scan");
    EXPECT_STREQ(modes[1][2], "Lineart");
    EXPECT_EQ(modes[0][2], nullptr);
    EXPECT_STREQ(count->title, "Number of options");
    const long long peak = heap::Peak() - before;
    std::printf(
        "one fetch: peak %lld bytes; %d toggles: peak %lld, kept %lld, store %zu bytes in %zu blocks\n",
        fetch, kToggles, peak, kept - before, bytes, blocks);
    EXPECT_EQ(fetches, kToggles + 2);
    EXPECT_LE(peak, 3 * fetch);
    h.dev.close();
}

// A program that puts a counter in a title makes a new text at every refresh: the store frees
// what no descriptor uses once it is past its bound, and the handle goes on.
TEST(RefreshMemory, ACounterInATitleStaysWithinTheStoresBound) {
    // A long title, so that the store passes its bound a few times over.
    std::string list = List("Pass 000000 " + std::string(300, '.'), {"Color", "Gray"});
    const size_t digits = list.find("Pass 000000") + 5;
    int fetches = 0;
    testing_support::CAnsweringProgram program([&](int32_t procedure) -> const std::string& {
        switch (procedure) {
        case msg::INIT: return kInit;
        case msg::OPEN: return kOpen;
        case msg::GET_OPTION_DESCRIPTORS: {
            char counter[7];
            std::snprintf(counter, sizeof counter, "%06d", fetches++);
            list.replace(digits, 6, counter);
            return list;
        }
        case msg::CONTROL_OPTION: return kChanged;
        default: return kNothing;
        }
    });
    Handle h(program);
    ASSERT_EQ(h.dev.init("user"), SANE_STATUS_GOOD);
    ASSERT_EQ(h.dev.open(), SANE_STATUS_GOOD);
    long long before = heap::ResetPeak();
    const SANE_Option_Descriptor* d = h.dev.get_option_descriptor(kMode);
    ASSERT_NE(d, nullptr);
    const char* first_title = d->title;
    const long long fetch = heap::Peak() - before;

    before = heap::ResetPeak();
    size_t releases = 0, most = 0, last = COptionCacheProbe::store(COpenDeviceProbe::options(h.dev)).bytes();
    for (int i = 0; i < kCounted; ++i) {
        Toggle(h.dev);
        const size_t bytes = COptionCacheProbe::store(COpenDeviceProbe::options(h.dev)).bytes();
        ASSERT_LE(bytes, kStoreReleaseBytes) << "after refresh " << i;
        releases += bytes < last;
        most = std::max(most, bytes);
        last = bytes;
    }
    const long long peak = heap::Peak() - before;
    const long long kept = heap::Live() - before;
    std::printf(
        "%d counted titles: %zu releases, store at most %zu bytes, now %zu bytes in %zu blocks; heap over "
        "the first fetch (peak %lld bytes): peak %lld, now %lld\n",
        kCounted, releases, most, last, COptionCacheProbe::store(COpenDeviceProbe::options(h.dev)).blocks(),
        fetch, peak, kept);
    EXPECT_GE(releases, 2u) << "the store never reached its bound";
    // What stays is within the bound; on top of it, only what a fetch holds while it runs.
    EXPECT_LE(kept, static_cast<long long>(kStoreReleaseBytes));
    EXPECT_LE(peak, static_cast<long long>(kStoreReleaseBytes) + fetch);
    // The handle works on, and the slot shows the last list.
    EXPECT_EQ(h.dev.get_option_descriptor(kMode), d);
    EXPECT_EQ(std::string(d->title).substr(0, 11), "Pass " + std::to_string(kCounted));
    EXPECT_NE(d->title, first_title);
    h.dev.close();
}
