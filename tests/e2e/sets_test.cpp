// Option sets through the loaded library against the simulated scanner, as front-ends and their
// test tools expect of a SANE backend: values brought within their constraint and written back,
// the scan area's edges set in any order, and a feeder that is refilled once it ran empty.
#include "sim/options.h"
#include "tests/e2e/loaded_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace {

using e2e::LoadedLibrary;
using e2e::Settings;
using sim::Mode;

// The bits tell a front-end what to read again. In the table below the sets of resolution, scan
// area edges and mode carry kParams, while those of sheets, brightness and source do not, since
// they leave the frame size as it was.
constexpr SANE_Int kParams = SANE_INFO_RELOAD_PARAMS;
constexpr SANE_Int kInexact = SANE_INFO_INEXACT;
constexpr SANE_Int kUnwritten = -1; // the library leaves info alone when a set fails

// A row holds one set and what must come of it. The info word is compared as a whole, so a bit too
// many fails the case just as a missing one does. For strings, text_back and listed differ when
// the caller's buffer is short: "gr" comes back as "Gr", while a get with a full-sized buffer
// shows "Gray".
struct SetRow {
    const char* what;
    const char* option;
    SANE_Word word;   // the value of a word option
    const char* text; // the value of a string option, in a buffer just as long (null: a word)
    SANE_Status status;
    SANE_Int info;
    SANE_Word word_back;   // what the set leaves in the caller's word
    const char* text_back; // ... or in the caller's text
    const char* listed;    // what a get then shows of a string option
};

// clang-format off
const SetRow kSetRows[] = {
    {"in the list", "resolution", 300, nullptr, SANE_STATUS_GOOD, kParams, 300, nullptr, nullptr},
    {"below the list", "resolution", 50, nullptr, SANE_STATUS_GOOD, kParams | kInexact, 100, nullptr, nullptr},
    {"above the list", "resolution", 1200, nullptr, SANE_STATUS_GOOD, kParams | kInexact, 600, nullptr, nullptr},
    {"between entries", "resolution", 280, nullptr, SANE_STATUS_GOOD, kParams | kInexact, 300, nullptr, nullptr},
    {"halfway: the lower", "resolution", 250, nullptr, SANE_STATUS_GOOD, kParams | kInexact, 200, nullptr, nullptr},
    {"in range", "sheets", 7, nullptr, SANE_STATUS_GOOD, 0, 7, nullptr, nullptr},
    {"above the range", "sheets", 51, nullptr, SANE_STATUS_GOOD, kInexact, 50, nullptr, nullptr},
    {"below the range", "sheets", -3, nullptr, SANE_STATUS_GOOD, kInexact, 0, nullptr, nullptr},
    {"beyond the sheet", "br-x", SANE_FIX(216), nullptr, SANE_STATUS_GOOD, kParams | kInexact, sim::kMaxWidth, nullptr, nullptr},
    {"above the top", "tl-y", SANE_FIX(-1), nullptr, SANE_STATUS_GOOD, kParams | kInexact, 0, nullptr, nullptr},
    {"on a step", "brightness", SANE_FIX(-40), nullptr, SANE_STATUS_GOOD, 0, SANE_FIX(-40), nullptr, nullptr},
    {"off a step", "brightness", SANE_FIX(12.3), nullptr, SANE_STATUS_GOOD, kInexact, SANE_FIX(12), nullptr, nullptr},
    {"off a step, up", "brightness", SANE_FIX(12.6), nullptr, SANE_STATUS_GOOD, kInexact, SANE_FIX(13), nullptr, nullptr},
    {"beyond the range", "brightness", SANE_FIX(150), nullptr, SANE_STATUS_GOOD, kInexact, SANE_FIX(100), nullptr, nullptr},
    {"another case", "mode", 0, "color", SANE_STATUS_GOOD, kParams, 0, "Color", "Color"},
    {"a unique prefix, cut to the caller's text", "mode", 0, "gr", SANE_STATUS_GOOD, kParams, 0, "Gr", "Gray"},
    {"all of it in another case", "source", 0, "adf DUPLEX", SANE_STATUS_GOOD, 0, 0, "ADF Duplex", "ADF Duplex"},
    {"unknown string", "mode", 0, "Sepia", SANE_STATUS_INVAL, kUnwritten, 0, "Sepia", "Color"},
    {"a prefix of two entries", "source", 0, "ADF", SANE_STATUS_INVAL, kUnwritten, 0, "ADF", "ADF Front"},
    {"read-only", "", 5, nullptr, SANE_STATUS_INVAL, kUnwritten, 5, nullptr, nullptr},
};
// clang-format on

class Sets : public LoadedLibrary {
  protected:
    // One set as the row says, on a freshly opened device, and what it gave.
    struct Outcome {
        SANE_Status status;
        // Stays at kUnwritten when the library stores nothing, which 0, the info of an exact set,
        // could not show.
        SANE_Int info;
        SANE_Word word;
        std::string text;
    };
    // Passes the value in memory the library may write to and returns what it left there. The text
    // buffer holds exactly the text and its NUL, so "gr" gives 3 bytes: "Gray" would need 5, and
    // the library has to cut what it writes back to "Gr" or run past the end.
    Outcome Set(SANE_Handle h, int option, const SetRow& r, SANE_Word word, const std::string& text) {
        Outcome o{SANE_STATUS_GOOD, kUnwritten, word, text};
        if (r.text != nullptr) {
            std::vector<char> buf(text.begin(), text.end());
            buf.push_back('\0');
            o.status = m_lib->control_option(h, option, SANE_ACTION_SET_VALUE, buf.data(), &o.info);
            o.text = buf.data();
        } else {
            // The copy in the outcome is handed over, so the value written back lands there and
            // the row's own word stays unchanged for the comparisons.
            o.status = m_lib->control_option(h, option, SANE_ACTION_SET_VALUE, &o.word, &o.info);
        }
        return o;
    }
};

// Runs a row as set, get and second set on its own handle, so no row sees a value an earlier one
// left behind and rows can be added or reordered freely.
TEST_F(Sets, AreBroughtWithinTheConstraintAndWrittenBack) {
    for (const SetRow& r : kSetRows) {
        SCOPED_TRACE(std::string(r.option) + ": " + r.what);
        SANE_Handle h = Open("libusb:002:010");
        ASSERT_NE(h, nullptr);
        // Option 0, the option count, has no name to look up, so a row reaches it with the empty
        // string.
        const int option = r.option[0] == '\0' ? 0 : Find(h, r.option);
        ASSERT_GE(option, 0);
        const Outcome first = Set(h, option, r, r.word, r.text ? r.text : "");
        EXPECT_EQ(first.status, r.status);
        EXPECT_EQ(first.info, r.info);
        if (r.text != nullptr) {
            EXPECT_EQ(first.text, r.text_back);
            // The descriptor's size has room for the longest value and its NUL, unlike the buffer
            // used for the set. A get must therefore show the full entry. After a refused set it
            // shows the value from before: "Sepia" leaves "Color" in place.
            std::vector<char> got(static_cast<size_t>(m_lib->get_option_descriptor(h, option)->size));
            ASSERT_EQ(m_lib->control_option(h, option, SANE_ACTION_GET_VALUE, got.data(), nullptr),
                      SANE_STATUS_GOOD);
            EXPECT_STREQ(got.data(), r.listed);
        } else {
            EXPECT_EQ(first.word, r.word_back);
            SANE_Word got = 0;
            ASSERT_EQ(m_lib->control_option(h, option, SANE_ACTION_GET_VALUE, &got, nullptr),
                      SANE_STATUS_GOOD);
            // The one word row that is refused aims at the option count. Its get returns that
            // count and not the 5 that was tried, so only the success of the get is checked.
            if (r.status == SANE_STATUS_GOOD) {
                EXPECT_EQ(got, r.word_back);
            }
        }
        // An adjusted value must be a fixed point: 280 became 300, and setting 300 must not report
        // kInexact again. Other info bits may still be there, so only that one is masked out. For
        // text this means that the shortened "Gr" has to be accepted as well.
        if (r.status == SANE_STATUS_GOOD) {
            // The value written back is taken as it is.
            const Outcome again = Set(h, option, r, first.word, first.text);
            EXPECT_EQ(again.status, SANE_STATUS_GOOD);
            EXPECT_EQ(again.info & SANE_INFO_INEXACT, 0);
            EXPECT_EQ(again.word, first.word);
            EXPECT_EQ(again.text, first.text);
        }
        m_lib->close(h);
    }
}

// Goes through the 24 orders of setting the four edges on one open device, so that each order
// starts from the edges the previous one left.
TEST_F(Sets, ScanAreaEdgesSetInAnyOrderGiveTheAreaBetweenThem) {
    SANE_Handle h = Open("libusb:002:010");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(SetText(h, "mode", "Gray"), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(h, "resolution", 100), SANE_STATUS_GOOD);
    const std::array<const char*, 4> names = {"tl-x", "tl-y", "br-x", "br-y"};
    // Two areas in turn, so that every order passes through edges that cross: the second has its
    // top-left beyond its bottom-right.
    const double areas[2][4] = {{10, 20, 60, 50}, {150, 300, 40, 30}};
    // next_permutation returns false after the last, descending order, so the indices must start
    // out ascending for the loop to visit each order once.
    std::array<int, 4> order = {0, 1, 2, 3};
    int turn = 0;
    do {
        // Even turns take the first area and odd turns the second. Going from the first to the
        // second with tl-x first puts the left edge at 150 while br-x is still 60. The 24th order
        // is turn 23, so the loop ends on the second area.
        const double* area = areas[turn++ % 2];
        std::string seq;
        for (int i : order) {
            seq += std::string(names[static_cast<size_t>(i)]) + " ";
            ASSERT_EQ(SetWord(h, names[static_cast<size_t>(i)], SANE_FIX(area[i])), SANE_STATUS_GOOD) << seq;
        }
        // The library must not swap or clamp crossed edges in the options themselves: tl-x still
        // reads 150 with br-x at 40. Only the frame computed from them is put in order.
        for (size_t i = 0; i < 4; ++i) {
            SANE_Word v = 0;
            ASSERT_EQ(m_lib->control_option(h, Find(h, names[i]), SANE_ACTION_GET_VALUE, &v, nullptr),
                      SANE_STATUS_GOOD);
            EXPECT_EQ(v, SANE_FIX(area[i])) << names[i] << " after " << seq << ": each edge keeps its value";
        }
        // The smaller of two opposite edges is the start and their distance the size. The second
        // area gives left 40, top 30, width 150 - 40 = 110 and height 300 - 30 = 270, the numbers
        // used for the scanned page at the end.
        const double left = std::min(area[0], area[2]), top = std::min(area[1], area[3]);
        const SANE_Parameters want = sim::parameters_for(Settings(
            Mode::gray, 100, left, top, std::max(area[0], area[2]) - left, std::max(area[1], area[3]) - top));
        SANE_Parameters p{};
        ASSERT_EQ(m_lib->get_parameters(h, &p), SANE_STATUS_GOOD);
        EXPECT_EQ(p.pixels_per_line, want.pixels_per_line) << seq;
        EXPECT_EQ(p.lines, want.lines) << seq;
        EXPECT_EQ(p.bytes_per_line, want.bytes_per_line) << seq;
    } while (std::next_permutation(order.begin(), order.end()));

    // The page scanned with the crossed edges of the last order is the area between them.
    ASSERT_EQ(m_lib->start(h), SANE_STATUS_GOOD);
    // ReadAll hands back the status that ended the page through this variable. A complete page
    // ends with SANE_STATUS_EOF, so the initial GOOD would fail the check.
    SANE_Status end = SANE_STATUS_GOOD;
    const std::string page = ReadAll(h, end);
    EXPECT_EQ(end, SANE_STATUS_EOF);
    EXPECT_EQ(e2e::Checksum(page), sim::page_checksum(Settings(Mode::gray, 100, 40, 30, 110, 270)));
    m_lib->close(h);
}

// Runs two rounds of two sheets on one handle. The start that finds the feeder empty is also what
// refills it, so the second round needs no new set of the sheets option.
TEST_F(Sets, TheFeederIsRefilledAfterItRanEmpty) {
    SANE_Handle h = Open("libusb:002:010");
    ASSERT_NE(h, nullptr);
    const sim::PageSettings settings = Settings(Mode::gray, 100, 0, 0, 30, 20);
    Configure(h, settings, 2);
    const int sheets = Find(h, "sheets");
    // Counts on across the refill: the second round must deliver pages 3 and 4, not 1 and 2 again.
    int page = 0;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(m_lib->start(h), SANE_STATUS_GOOD) << "round " << round << " sheet " << i;
            SANE_Status end = SANE_STATUS_GOOD;
            const std::string image = ReadAll(h, end);
            EXPECT_EQ(end, SANE_STATUS_EOF);
            sim::PageSettings s = settings;
            s.page = ++page;
            EXPECT_EQ(e2e::Checksum(image), sim::page_checksum(s)) << "page " << page;
        }
        // Starts at -1 so that a get that stores nothing is not mistaken for the expected 0.
        SANE_Word left = -1;
        ASSERT_EQ(m_lib->control_option(h, sheets, SANE_ACTION_GET_VALUE, &left, nullptr), SANE_STATUS_GOOD);
        EXPECT_EQ(left, 0);
        // The order matters here: the option reads 0 after the last sheet and goes back to 2 only
        // once a start has answered NO_DOCS. That answer ends a front-end's batch, and the next
        // start scans again.
        EXPECT_EQ(m_lib->start(h), SANE_STATUS_NO_DOCS) << "round " << round;
        ASSERT_EQ(m_lib->control_option(h, sheets, SANE_ACTION_GET_VALUE, &left, nullptr), SANE_STATUS_GOOD);
        EXPECT_EQ(left, 2) << "refilled with the sheets last loaded";
    }
    m_lib->close(h);
}

// The mode decides which options are active, as with SANE backends: only a set that enters or
// leaves Lineart says the options changed, the descriptors then read show the change in the slots
// the front-end already holds, an inactive option is refused, and the option count stays.
TEST_F(Sets, LineartSwapsTheThresholdForTheBrightness) {
    SANE_Handle h = Open("libusb:002:010");
    ASSERT_NE(h, nullptr);
    const int mode = Find(h, "mode"), threshold = Find(h, "threshold"), brightness = Find(h, "brightness");
    // Front-ends address options by index, so a new option placed before existing ones would shift
    // their numbers.
    ASSERT_EQ(threshold, sim::NUM_OPTIONS - 1) << "the newest option comes last";
    // These pointers are kept through the mode changes and compared further down, because a
    // front-end may hold on to a descriptor and expects to see the change in that same place.
    const SANE_Option_Descriptor* t = m_lib->get_option_descriptor(h, threshold);
    const SANE_Option_Descriptor* b = m_lib->get_option_descriptor(h, brightness);
    ASSERT_TRUE(t != nullptr && b != nullptr);
    // Asks for the descriptor again at each call, so the answer reflects the mode set last.
    auto active = [&](int option) {
        const SANE_Option_Descriptor* d = m_lib->get_option_descriptor(h, option);
        return d != nullptr && (d->cap & SANE_CAP_INACTIVE) == 0;
    };
    // Uses a buffer of the option's full size, so a written-back name fits whole. It is zeroed and
    // strncpy leaves its last byte alone, which keeps the text terminated. The info word is
    // returned for the caller to compare.
    auto set_mode = [&](const char* value) {
        std::vector<char> buf(static_cast<size_t>(m_lib->get_option_descriptor(h, mode)->size), '\0');
        std::strncpy(buf.data(), value, buf.size() - 1);
        SANE_Int info = kUnwritten;
        EXPECT_EQ(m_lib->control_option(h, mode, SANE_ACTION_SET_VALUE, buf.data(), &info), SANE_STATUS_GOOD)
            << value;
        return info;
    };
    // Takes the value by copy and passes no info pointer: only the status counts here, and a value
    // written back is dropped.
    auto set = [&](int option, SANE_Word value) {
        return m_lib->control_option(h, option, SANE_ACTION_SET_VALUE, &value, nullptr);
    };
    EXPECT_FALSE(active(threshold));
    EXPECT_TRUE(active(brightness));
    EXPECT_EQ(set(threshold, 200), SANE_STATUS_INVAL);

    // Color and Gray have the same active options, so this change touches the frame only. The next
    // one enters Lineart and must add RELOAD_OPTIONS.
    EXPECT_EQ(set_mode("Gray"), kParams);
    EXPECT_EQ(set_mode("Lineart"), kParams | SANE_INFO_RELOAD_OPTIONS);
    EXPECT_TRUE(active(threshold));
    EXPECT_FALSE(active(brightness));
    EXPECT_EQ(m_lib->get_option_descriptor(h, threshold), t) << "the descriptor moved";
    EXPECT_EQ(m_lib->get_option_descriptor(h, brightness), b) << "the descriptor moved";
    EXPECT_EQ(set(brightness, SANE_FIX(10)), SANE_STATUS_INVAL);
    EXPECT_EQ(set(threshold, 200), SANE_STATUS_GOOD);
    SANE_Word got = 0;
    ASSERT_EQ(m_lib->control_option(h, threshold, SANE_ACTION_GET_VALUE, &got, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(got, 200);
    // Setting the mode it already has still reports kParams, but must not make the front-end
    // reload its options.
    EXPECT_EQ(set_mode("Lineart"), kParams) << "nothing changed";

    EXPECT_EQ(set_mode("Color"), kParams | SANE_INFO_RELOAD_OPTIONS);
    EXPECT_FALSE(active(threshold));
    EXPECT_TRUE(active(brightness));
    // Inactive options still count: a front-end walks the indices up to this number and must find
    // the same slots in each mode.
    SANE_Word count = 0;
    ASSERT_EQ(m_lib->control_option(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(count, sim::NUM_OPTIONS);
    m_lib->close(h);
}

} // namespace
