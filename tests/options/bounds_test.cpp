// Malformed and oversized replies from the backend program, through the loaded library against
// the scripted peer: for each, the status a front-end gets, its value buffer untouched past what
// the reply may write (the buffer ends at an inaccessible page, so a write past it, or a read of
// a word it does not hold, ends the case), whether the handle is given up, and the library's peak
// heap, counted by the operator new of this program (so it runs on its own).
#include "codec/codec.h"
#include "tests/options/options_support.h"
#include "tests/support/counting_heap.h"
#include "tests/support/guarded_buffer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>

using namespace options_support;

namespace {

constexpr int32_t kHugeSize = 1000000000;

// The options of the control cases, by number.
enum : int { kCountOpt, kLevel, kText, kShort, kHuge, kBig, kOptions };

Bytes Level() { return Desc("level", "Level", "", SANE_TYPE_INT, SANE_UNIT_NONE, 4, SANE_CAP_SOFT_SELECT); }
Bytes Minimal() { return NoConstraint(Desc("m", "", "", SANE_TYPE_BOOL, SANE_UNIT_NONE, 4, 0)); }

Bytes Options() {
    return Descriptors({
        CountOption(),
        NoConstraint(Level()),
        NoConstraint(Desc("text", "Text", "", SANE_TYPE_STRING, SANE_UNIT_NONE, 32, SANE_CAP_SOFT_SELECT)),
        NoConstraint(Desc("short", "Short", "", SANE_TYPE_INT, SANE_UNIT_NONE, 2, SANE_CAP_SOFT_SELECT)),
        NoConstraint(
            Desc("huge", "Huge", "", SANE_TYPE_STRING, SANE_UNIT_NONE, kHugeSize, SANE_CAP_SOFT_SELECT)),
        NoConstraint(Desc("big", "Big", "", SANE_TYPE_STRING, SANE_UNIT_NONE, wire::kMaxOptionSize,
                          SANE_CAP_SOFT_SELECT)),
    });
}

// A reply of `count` descriptors: the count option, level with the given constraint, then minimal ones.
Bytes CountedList(int32_t count, int32_t streamed) {
    Bytes b = Bytes().word(count).append(CountOption()).append(NoConstraint(Level()));
    for (int32_t i = 2; i < streamed; ++i)
        b.append(Minimal());
    return b;
}
// The count option, then level with this constraint.
Bytes WithLevel(const Bytes& level) { return Bytes().word(2).append(CountOption()).append(level); }
Bytes LevelWords(int32_t n) {
    std::vector<int32_t> words(static_cast<size_t>(n > 0 ? n : 0));
    if (!words.empty()) words[0] = n - 1;
    for (size_t i = 1; i < words.size(); ++i)
        words[i] = static_cast<int32_t>(i);
    return WithLevel(WordList(Level(), words));
}
Bytes LevelStrings(int32_t n, uint32_t len) {
    Bytes b = Bytes(Level()).words({SANE_CONSTRAINT_STRING_LIST, n});
    for (int32_t i = 0; i < n; ++i)
        b.string_of_length(len);
    return WithLevel(b);
}
Bytes ValueWords(int32_t n, int32_t count_word) {
    Bytes b = Bytes().words({SANE_STATUS_GOOD, 0, SANE_TYPE_INT, 4, count_word});
    for (int32_t i = 0; i < n; ++i)
        b.word(1000 + i);
    return b.string("");
}
Bytes ValueBytes(size_t n, int32_t length_word) {
    return Bytes()
        .words({SANE_STATUS_GOOD, 0, SANE_TYPE_STRING, 32, length_word})
        .raw(std::string(n, 'v'))
        .string("");
}

const int32_t kGet = SANE_ACTION_GET_VALUE;
const int32_t kSet = SANE_ACTION_SET_VALUE;

struct Row {
    const char* name;
    Bytes descriptors; // the GET_OPTION_DESCRIPTORS reply
    int option;
    int32_t action;
    bool requested; // the control request goes out (the peer expects it); false when none may
    Bytes reply;    // the control reply
    SANE_Status status;
    bool given_up;
    const char* log;   // a line the log must hold, or null
    size_t written;    // bytes of the buffer the reply may change
    long long max_kib; // the library's peak heap in the case, at most
    std::function<void(const SANE_Option_Descriptor&)> check = nullptr;
};

std::vector<Row> Rows() {
    const Bytes seven = ControlWordsReply({7});
    const int32_t over = 1;
    auto first_word = [](int32_t w) {
        return [w](const SANE_Option_Descriptor& d) {
            ASSERT_EQ(RawEnum(d.constraint_type), SANE_CONSTRAINT_WORD_LIST);
            EXPECT_EQ(d.constraint.word_list[0], w);
        };
    };
    return {
        // The descriptor list.
        {"descriptors at the bound", CountedList(wire::kMaxDescriptors, wire::kMaxDescriptors), kLevel, kGet,
         true, seven, SANE_STATUS_GOOD, false, nullptr, 4, 4096},
        {"descriptors past the bound",
         CountedList(wire::kMaxDescriptors + over, wire::kMaxDescriptors + over),
         kLevel,
         kGet,
         false,
         {},
         SANE_STATUS_IO_ERROR,
         true,
         "is past kMaxDescriptors",
         0,
         64},
        {"a descriptor count of 2^31-1, descriptors streamed",
         CountedList(INT32_MAX, 5000),
         kLevel,
         kGet,
         false,
         {},
         SANE_STATUS_IO_ERROR,
         true,
         "2147483647 is past kMaxDescriptors",
         0,
         64},
        {"a word list at the bound", LevelWords(wire::kMaxWordListEntries), kLevel, kGet, true, seven,
         SANE_STATUS_GOOD, false, nullptr, 4, 512, first_word(wire::kMaxWordListEntries - 1)},
        {"a word list past the bound",
         LevelWords(wire::kMaxWordListEntries + over),
         kLevel,
         kGet,
         false,
         {},
         SANE_STATUS_IO_ERROR,
         true,
         "is past kMaxWordListEntries",
         0,
         64},
        {"a string list at the bound", LevelStrings(wire::kMaxStringListEntries, 2), kLevel, kGet, true,
         seven, SANE_STATUS_GOOD, false, nullptr, 4, 1024},
        {"a string list past the bound",
         LevelStrings(wire::kMaxStringListEntries + over, 2),
         kLevel,
         kGet,
         false,
         {},
         SANE_STATUS_IO_ERROR,
         true,
         "is past kMaxStringListEntries",
         0,
         64},
        {"a string list of 10^9",
         WithLevel(Bytes(Level()).words({SANE_CONSTRAINT_STRING_LIST, 1000000000})),
         kLevel,
         kGet,
         false,
         {},
         SANE_STATUS_IO_ERROR,
         true,
         "1000000000 is past kMaxStringListEntries",
         0,
         64},
        // Publishing copies a string list into one block of the option store while the received
        // list still exists: for that moment, twice what the budget lets a list keep.
        {"descriptor texts under their budget", LevelStrings(1900, wire::kTextSize), kLevel, kGet, true,
         seven, SANE_STATUS_GOOD, false, nullptr, 4, 17 * 1024},
        {"descriptor texts past their budget",
         LevelStrings(2100, wire::kTextSize),
         kLevel,
         kGet,
         false,
         {},
         SANE_STATUS_IO_ERROR,
         true,
         "is past kMaxDescriptorBytes",
         0,
         10 * 1024},
        {"a word list whose first word claims more than follow", WithLevel(WordList(Level(), {40, 150, 300})),
         kLevel, kGet, true, seven, SANE_STATUS_GOOD, false, nullptr, 4, 64, first_word(2)},
        {"a word list whose first word is negative", WithLevel(WordList(Level(), {-5, 150})), kLevel, kGet,
         true, seven, SANE_STATUS_GOOD, false, nullptr, 4, 64, first_word(0)},
        {"a range constraint without its range", WithLevel(Bytes(Level()).words({SANE_CONSTRAINT_RANGE, 1})),
         kLevel, kGet, true, seven, SANE_STATUS_GOOD, false, nullptr, 4, 64,
         [](const SANE_Option_Descriptor& d) {
             EXPECT_EQ(RawEnum(d.constraint_type), SANE_CONSTRAINT_NONE);
             EXPECT_EQ(d.constraint.range, nullptr);
         }},
        // Control replies.
        {"a reply that would grow the size", Options(), kLevel, kGet, true,
         ControlWordsReply({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, SANE_TYPE_INT, 40), SANE_STATUS_GOOD, false,
         "option 1: reply size 40 cut to its capacity 4", 4, 64,
         [](const SANE_Option_Descriptor& d) { EXPECT_EQ(d.size, 4); }},
        {"value words at the bound", Options(), kLevel, kGet, true,
         ValueWords(wire::kMaxValueCount, wire::kMaxValueCount), SANE_STATUS_GOOD, false, nullptr, 4, 64},
        {"value words past the bound", Options(), kLevel, kGet, true,
         ValueWords(2, wire::kMaxValueCount + over), SANE_STATUS_IO_ERROR, true, "is past kMaxValueCount", 0,
         64},
        {"a value count of 2^31-1", Options(), kLevel, kGet, true, ValueWords(2, INT32_MAX),
         SANE_STATUS_IO_ERROR, true, "2147483647 is past kMaxValueCount", 0, 64},
        {"value bytes at the bound", Options(), kText, kGet, true,
         ValueBytes(static_cast<size_t>(wire::kMaxValueLength), wire::kMaxValueLength), SANE_STATUS_GOOD,
         false, nullptr, 32, 64},
        {"value bytes past the bound", Options(), kText, kGet, true,
         ValueBytes(16, wire::kMaxValueLength + over), SANE_STATUS_IO_ERROR, true, "is past kMaxValueLength",
         0, 64},
        // A get of an option of 10^9 bytes stages only what the reply brings.
        {"a get of an option of 10^9 bytes", Options(), kHuge, kGet, true,
         ControlStringReply(std::string(65535, 'h') + '\0', kHugeSize), SANE_STATUS_GOOD, false, nullptr,
         65536, 2 * 64 + 64},
        {"a set of an option of 10^9 bytes",
         Options(),
         kHuge,
         kSet,
         false,
         {},
         SANE_STATUS_INVAL,
         false,
         "option 4: size 1000000000 is past kMaxOptionSize",
         0,
         64},
        {"a set of an option at the size bound", Options(), kBig, kSet, true,
         ControlStringReply(std::string("ok\0", 3), 32), SANE_STATUS_GOOD, false, nullptr, 3, 64},
        // The value line reads no word out of a 2-byte buffer.
        {"a get of an int option of size 2", Options(), kShort, kGet, true,
         ControlWordsReply({9}, SANE_TYPE_INT, 2), SANE_STATUS_GOOD, false, nullptr, 0, 64},
    };
}

// The control request of a row as the library must send it: a get, or a set of the text "set"
// (what the case puts in the buffer), padded with zeros to the option's size.
std::string ControlRequest(const Row& row) {
    struct {
        int32_t type;
        int32_t size;
    } const options[kOptions] = {{SANE_TYPE_INT, 4},
                                 {SANE_TYPE_INT, 4},
                                 {SANE_TYPE_STRING, 32},
                                 {SANE_TYPE_INT, 2},
                                 {SANE_TYPE_STRING, kHugeSize},
                                 {SANE_TYPE_STRING, wire::kMaxOptionSize}};
    const auto& o = options[row.option];
    std::string request = ControlOptionRequest(row.option, row.action, o.type, o.size);
    if (row.action == kSet) request += "set" + std::string(static_cast<size_t>(o.size) - 3, '\0');
    return request;
}

struct Outcome {
    SANE_Status status;
    bool given_up;
    long long peak_kib;
};

} // namespace

TEST(ReplyBounds, MalformedAndOversizedReplies) {
    std::printf("%-55s %-12s %-9s %s\n", "case", "status", "given up", "peak heap (KiB)");
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        testing_support::LibraryCase c(testing_support::CaseSetup().peer());
        const peer::SweepAtEnd sweep;
        {
            peer::Script script = Steps().expect(GetOptionDescriptorsRequest()).write(row.descriptors);
            if (row.requested) script.expect(ControlRequest(row)).write(row.reply);
            // A handle given up sends nothing more but its close.
            if (!row.given_up)
                script.expect(GetParametersRequest())
                    .write(ParametersReply(SANE_STATUS_GOOD, SANE_Parameters{}));
            script.save();
        }
        SANE_Handle h = nullptr;
        ASSERT_EQ(c.lib.open(testing_support::kDeviceName, &h), SANE_STATUS_GOOD);

        const long long before = heap::ResetPeak();
        const SANE_Option_Descriptor* d = c.lib.get_option_descriptor(h, row.option);
        // The front-end sizes its buffer from the descriptor, as SANE asks.
        const size_t size = d != nullptr && d->size > 0 ? static_cast<size_t>(d->size) : 4;
        testing_support::CGuardedBuffer buffer(size);
        if (row.action == kSet) std::memcpy(buffer.data(), "set", 4);
        SANE_Int info = 0x5a5a;
        const SANE_Status status =
            c.lib.control_option(h, row.option, static_cast<SANE_Action>(row.action), buffer.data(), &info);
        const Outcome out{status, false, (heap::Peak() - before) / 1024};

        EXPECT_EQ(status, row.status);
        EXPECT_TRUE(
            buffer.untouched_from(row.action == kSet ? std::max<size_t>(row.written, 4) : row.written))
            << "the buffer changed past the bytes the reply may write";
        if (status != SANE_STATUS_GOOD) {
            EXPECT_EQ(info, 0x5a5a) << "nothing is handed over from a refused reply";
        }
        EXPECT_LE(out.peak_kib, row.max_kib);
        if (row.check) {
            ASSERT_NE(d, nullptr);
            row.check(*d);
        }
        SANE_Parameters p{};
        const bool given_up = c.lib.get_parameters(h, &p) == SANE_STATUS_IO_ERROR;
        EXPECT_EQ(given_up, row.given_up);
        const std::string log = testing_support::ReadLog();
        if (row.log != nullptr) {
            EXPECT_NE(log.find(row.log), std::string::npos)
                << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        }
        if (row.option == kShort) {
            EXPECT_EQ(log.find("value is"), std::string::npos);
        }
        c.lib.close(h);
        std::printf("%-55s %-12s %-9s %lld\n", row.name, c.lib.strstatus(status), given_up ? "yes" : "no",
                    out.peak_kib);
        // A request that must not go out did not.
        if (!row.requested && !row.given_up) {
            const std::string sent = SentTo();
            EXPECT_EQ(peer::Hex(sent), peer::Hex(GetOptionDescriptorsRequest() + GetParametersRequest()));
        }
    }
}

// The counting above sees the library's own allocations: a fetch that keeps a few megabytes of
// texts shows up as megabytes, so a peak that stays small is a measurement, not a blind spot.
TEST(ReplyBounds, TheCountSeesTheLibrarysAllocations) {
    testing_support::LibraryCase c(testing_support::CaseSetup().peer());
    const peer::SweepAtEnd sweep;
    Steps().expect(GetOptionDescriptorsRequest()).write(LevelStrings(1000, wire::kTextSize)).save();
    SANE_Handle h = nullptr;
    ASSERT_EQ(c.lib.open(testing_support::kDeviceName, &h), SANE_STATUS_GOOD);
    const long long before = heap::ResetPeak();
    ASSERT_NE(c.lib.get_option_descriptor(h, kLevel), nullptr);
    EXPECT_GE(heap::Live() - before, 1000LL * wire::kTextSize);
    c.lib.close(h);
}
