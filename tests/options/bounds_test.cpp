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

// Declared as an option's size, never as an amount of data the peer sends. It still fits an
// int32_t, whose maximum is 2147483647, so the wire word stays positive and the refusal of a set
// has to come from a size limit, not from a sign check.
constexpr int32_t kHugeSize = 1000000000;

// The options of the control cases, by number.
enum : int { kCountOpt, kLevel, kText, kShort, kHuge, kBig, kOptions };

// The descriptor stops short of its constraint, so a caller must append one: NoConstraint,
// WordList, or the constraint type and count by hand. Without it the reader would take the next
// descriptor's bytes for the constraint.
Bytes Level() { return Desc("level", "Level", "", SANE_TYPE_INT, SANE_UNIT_NONE, 4, SANE_CAP_SOFT_SELECT); }
// Filler for long lists: with its texts empty, a list at the descriptor limit tests the count and
// not the budget for texts.
Bytes Minimal() { return NoConstraint(Desc("m", "", "", SANE_TYPE_BOOL, SANE_UNIT_NONE, 4, 0)); }

// The order here must follow the enum above and the table in ControlRequest, since all three are
// tied together by position alone. A new option goes at the same place in each.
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
    // The count word is written as given and need not match what follows. With count INT32_MAX and
    // streamed 5000, the reply claims 2147483647 descriptors and carries 5000: the two fixed ones
    // and 4998 minimal ones. Streamed must be at least 2 to be exact, because the fixed two are
    // written regardless.
    Bytes b = Bytes().word(count).append(CountOption()).append(NoConstraint(Level()));
    for (int32_t i = 2; i < streamed; ++i)
        b.append(Minimal());
    return b;
}
// The count option, then level with this constraint.
Bytes WithLevel(const Bytes& level) { return Bytes().word(2).append(CountOption()).append(level); }
// Here n counts all words of the list, including the leading one that in SANE tells how many
// values follow. For n = 3 the words are 2, 1, 2, so a list at the limit is published with a first
// word of the limit minus one.
Bytes LevelWords(int32_t n) {
    // A negative n cast straight to size_t would become an enormous length, so it gives an empty
    // list instead.
    std::vector<int32_t> words(static_cast<size_t>(n > 0 ? n : 0));
    if (!words.empty()) words[0] = n - 1;
    for (size_t i = 1; i < words.size(); ++i)
        words[i] = static_cast<int32_t>(i);
    return WithLevel(WordList(Level(), words));
}
// Unlike CountedList, the count here is true: n strings of the given length really follow. Both
// list limits can therefore be tried with it: many short strings for the number of entries, fewer
// long ones for the total of the texts.
Bytes LevelStrings(int32_t n, uint32_t len) {
    Bytes b = Bytes(Level()).words({SANE_CONSTRAINT_STRING_LIST, n});
    for (int32_t i = 0; i < n; ++i)
        b.string_of_length(len);
    return WithLevel(b);
}
// The words sent and the count claimed are separate. ValueWords(2, INT32_MAX) claims 2147483647
// words but sends only 1000 and 1001, so the library has to refuse on the count itself. The size
// word stays 4 whatever the count, which is why even an accepted reply may change only 4 bytes of
// the buffer.
Bytes ValueWords(int32_t n, int32_t count_word) {
    Bytes b = Bytes().words({SANE_STATUS_GOOD, 0, SANE_TYPE_INT, 4, count_word});
    for (int32_t i = 0; i < n; ++i)
        b.word(1000 + i);
    return b.string("");
}
// The same split for strings: n bytes are sent and length_word is claimed. The size word stays 32,
// the size of the text option, so a reply at the length limit may still fill no more than 32
// bytes. The bytes hold no terminating zero.
Bytes ValueBytes(size_t n, int32_t length_word) {
    return Bytes()
        .words({SANE_STATUS_GOOD, 0, SANE_TYPE_STRING, 32, length_word})
        .raw(std::string(n, 'v'))
        .string("");
}

// Kept as int32_t because the action also goes into the expected request as a wire word; the
// library call casts it back to SANE_Action.
const int32_t kGet = SANE_ACTION_GET_VALUE;
const int32_t kSet = SANE_ACTION_SET_VALUE;

// One case: what the peer is scripted to answer, the call to make, and what must be seen
// afterwards. Rows use designated initializers, which must keep the order of these fields; reply,
// log and check have defaults and may be left out.
struct Row {
    const char* name;
    Bytes descriptors; // the GET_OPTION_DESCRIPTORS reply
    // Indexes the table in ControlRequest as well as the descriptors. The rows with a list of
    // their own ask for kLevel, whose type and size are the same there as in Options().
    int option;
    int32_t action;
    bool requested; // the control request goes out (the peer expects it); false when none may
    Bytes reply{};  // the control reply
    // What control_option returns. Where the descriptor list itself is refused, this is still the
    // later control call's status, as the result of the descriptor fetch is not compared.
    SANE_Status status;
    // Independent of the status: setting the option of 10^9 bytes is refused with
    // SANE_STATUS_INVAL, yet the handle must go on working.
    bool given_up;
    const char* log = nullptr; // a line the log must hold, or null
    size_t written;            // bytes of the buffer the reply may change
    long long max_kib;         // the library's peak heap in the case, at most
    // Runs after the control call, on the descriptor pointer fetched before it, so it also sees
    // what the control reply did to the published descriptor.
    std::function<void(const SANE_Option_Descriptor&)> check = nullptr;
};

// Limits are tried from both sides: a reply exactly at the limit must be accepted and one just
// past it refused, so a comparison that is off by one fails one of the two rows.
std::vector<Row> Rows() {
    const Bytes seven = ControlWordsReply({7});
    const int32_t over = 1;
    // The inner lambda copies w, because it is stored in the row and runs long after this call has
    // returned.
    auto first_word = [](int32_t w) {
        return [w](const SANE_Option_Descriptor& d) {
            // The constraint is a union, so its type has to be established before word_list may be
            // read; the ASSERT leaves the lambda if it is something else.
            ASSERT_EQ(RawEnum(d.constraint_type), SANE_CONSTRAINT_WORD_LIST);
            EXPECT_EQ(d.constraint.word_list[0], w);
        };
    };
    // Several refused rows claim far more than they send, down to a string list of 10^9 with no
    // string at all, so the refusal must rest on the count and come before any storage is sized by
    // it. For the get of 10^9 bytes, the heap limit is 192 KiB: twice the 64 KiB the reply brings,
    // plus the 64 allowed to small cases.
    return {
        // The descriptor list.
        {.name = "descriptors at the bound",
         .descriptors = CountedList(wire::kMaxDescriptors, wire::kMaxDescriptors),
         .option = kLevel,
         .action = kGet,
         .requested = true,
         .reply = seven,
         .status = SANE_STATUS_GOOD,
         .given_up = false,
         .written = 4,
         .max_kib = 4096},
        {.name = "descriptors past the bound",
         .descriptors = CountedList(wire::kMaxDescriptors + over, wire::kMaxDescriptors + over),
         .option = kLevel,
         .action = kGet,
         .requested = false,
         .status = SANE_STATUS_IO_ERROR,
         .given_up = true,
         .log = "is past kMaxDescriptors",
         .written = 0,
         .max_kib = 64},
        {.name = "a descriptor count of 2^31-1, descriptors streamed",
         .descriptors = CountedList(INT32_MAX, 5000),
         .option = kLevel,
         .action = kGet,
         .requested = false,
         .status = SANE_STATUS_IO_ERROR,
         .given_up = true,
         .log = "2147483647 is past kMaxDescriptors",
         .written = 0,
         .max_kib = 64},
        {.name = "a word list at the bound",
         .descriptors = LevelWords(wire::kMaxWordListEntries),
         .option = kLevel,
         .action = kGet,
         .requested = true,
         .reply = seven,
         .status = SANE_STATUS_GOOD,
         .given_up = false,
         .written = 4,
         .max_kib = 512,
         .check = first_word(wire::kMaxWordListEntries - 1)},
        {.name = "a word list past the bound",
         .descriptors = LevelWords(wire::kMaxWordListEntries + over),
         .option = kLevel,
         .action = kGet,
         .requested = false,
         .status = SANE_STATUS_IO_ERROR,
         .given_up = true,
         .log = "is past kMaxWordListEntries",
         .written = 0,
         .max_kib = 64},
        {.name = "a string list at the bound",
         .descriptors = LevelStrings(wire::kMaxStringListEntries, 2),
         .option = kLevel,
         .action = kGet,
         .requested = true,
         .reply = seven,
         .status = SANE_STATUS_GOOD,
         .given_up = false,
         .written = 4,
         .max_kib = 1024},
        {.name = "a string list past the bound",
         .descriptors = LevelStrings(wire::kMaxStringListEntries + over, 2),
         .option = kLevel,
         .action = kGet,
         .requested = false,
         .status = SANE_STATUS_IO_ERROR,
         .given_up = true,
         .log = "is past kMaxStringListEntries",
         .written = 0,
         .max_kib = 64},
        {.name = "a string list of 10^9",
         .descriptors = WithLevel(Bytes(Level()).words({SANE_CONSTRAINT_STRING_LIST, 1000000000})),
         .option = kLevel,
         .action = kGet,
         .requested = false,
         .status = SANE_STATUS_IO_ERROR,
         .given_up = true,
         .log = "1000000000 is past kMaxStringListEntries",
         .written = 0,
         .max_kib = 64},
        // Publishing copies a string list into one block of the option store while the received
        // list still exists: for that moment, twice what the budget lets a list keep.
        {.name = "descriptor texts under their budget",
         .descriptors = LevelStrings(1900, wire::kTextSize),
         .option = kLevel,
         .action = kGet,
         .requested = true,
         .reply = seven,
         .status = SANE_STATUS_GOOD,
         .given_up = false,
         .written = 4,
         .max_kib = 17 * 1024},
        {.name = "descriptor texts past their budget",
         .descriptors = LevelStrings(2100, wire::kTextSize),
         .option = kLevel,
         .action = kGet,
         .requested = false,
         .status = SANE_STATUS_IO_ERROR,
         .given_up = true,
         .log = "is past kMaxDescriptorBytes",
         .written = 0,
         .max_kib = 10 * 1024},
        {.name = "a word list whose first word claims more than follow",
         .descriptors = WithLevel(WordList(Level(), {40, 150, 300})),
         .option = kLevel,
         .action = kGet,
         .requested = true,
         .reply = seven,
         .status = SANE_STATUS_GOOD,
         .given_up = false,
         .written = 4,
         .max_kib = 64,
         .check = first_word(2)},
        {.name = "a word list whose first word is negative",
         .descriptors = WithLevel(WordList(Level(), {-5, 150})),
         .option = kLevel,
         .action = kGet,
         .requested = true,
         .reply = seven,
         .status = SANE_STATUS_GOOD,
         .given_up = false,
         .written = 4,
         .max_kib = 64,
         .check = first_word(0)},
        {.name = "a range constraint without its range",
         .descriptors = WithLevel(Bytes(Level()).words({SANE_CONSTRAINT_RANGE, 1})),
         .option = kLevel,
         .action = kGet,
         .requested = true,
         .reply = seven,
         .status = SANE_STATUS_GOOD,
         .given_up = false,
         .written = 4,
         .max_kib = 64,
         .check =
             [](const SANE_Option_Descriptor& d) {
                 // A front-end that sees SANE_CONSTRAINT_RANGE will follow the range pointer. With
                 // no range received that pointer is null, so the type must be published as none
                 // as well.
                 EXPECT_EQ(RawEnum(d.constraint_type), SANE_CONSTRAINT_NONE);
                 EXPECT_EQ(d.constraint.range, nullptr);
             }},
        // Control replies.
        {.name = "a reply that would grow the size",
         .descriptors = Options(),
         .option = kLevel,
         .action = kGet,
         .requested = true,
         .reply = ControlWordsReply({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, SANE_TYPE_INT, 40),
         .status = SANE_STATUS_GOOD,
         .given_up = false,
         .log = "option 1: reply size 40 cut to its capacity 4",
         .written = 4,
         .max_kib = 64,
         .check = [](const SANE_Option_Descriptor& d) { EXPECT_EQ(d.size, 4); }},
        {.name = "value words at the bound",
         .descriptors = Options(),
         .option = kLevel,
         .action = kGet,
         .requested = true,
         .reply = ValueWords(wire::kMaxValueCount, wire::kMaxValueCount),
         .status = SANE_STATUS_GOOD,
         .given_up = false,
         .written = 4,
         .max_kib = 64},
        {.name = "value words past the bound",
         .descriptors = Options(),
         .option = kLevel,
         .action = kGet,
         .requested = true,
         .reply = ValueWords(2, wire::kMaxValueCount + over),
         .status = SANE_STATUS_IO_ERROR,
         .given_up = true,
         .log = "is past kMaxValueCount",
         .written = 0,
         .max_kib = 64},
        {.name = "a value count of 2^31-1",
         .descriptors = Options(),
         .option = kLevel,
         .action = kGet,
         .requested = true,
         .reply = ValueWords(2, INT32_MAX),
         .status = SANE_STATUS_IO_ERROR,
         .given_up = true,
         .log = "2147483647 is past kMaxValueCount",
         .written = 0,
         .max_kib = 64},
        {.name = "value bytes at the bound",
         .descriptors = Options(),
         .option = kText,
         .action = kGet,
         .requested = true,
         .reply = ValueBytes(static_cast<size_t>(wire::kMaxValueLength), wire::kMaxValueLength),
         .status = SANE_STATUS_GOOD,
         .given_up = false,
         .written = 32,
         .max_kib = 64},
        {.name = "value bytes past the bound",
         .descriptors = Options(),
         .option = kText,
         .action = kGet,
         .requested = true,
         .reply = ValueBytes(16, wire::kMaxValueLength + over),
         .status = SANE_STATUS_IO_ERROR,
         .given_up = true,
         .log = "is past kMaxValueLength",
         .written = 0,
         .max_kib = 64},
        // A get of an option of 10^9 bytes stages only what the reply brings.
        {.name = "a get of an option of 10^9 bytes",
         .descriptors = Options(),
         .option = kHuge,
         .action = kGet,
         .requested = true,
         .reply = ControlStringReply(std::string(65535, 'h') + '\0', kHugeSize),
         .status = SANE_STATUS_GOOD,
         .given_up = false,
         .written = 65536,
         .max_kib = 2 * 64 + 64},
        {.name = "a set of an option of 10^9 bytes",
         .descriptors = Options(),
         .option = kHuge,
         .action = kSet,
         .requested = false,
         .status = SANE_STATUS_INVAL,
         .given_up = false,
         .log = "option 4: size 1000000000 is past kMaxOptionSize",
         .written = 0,
         .max_kib = 64},
        {.name = "a set of an option at the size bound",
         .descriptors = Options(),
         .option = kBig,
         .action = kSet,
         .requested = true,
         .reply = ControlStringReply(std::string("ok\0", 3), 32),
         .status = SANE_STATUS_GOOD,
         .given_up = false,
         .written = 3,
         .max_kib = 64},
        // The value line reads no word out of a 2-byte buffer.
        {.name = "a get of an int option of size 2",
         .descriptors = Options(),
         .option = kShort,
         .action = kGet,
         .requested = true,
         .reply = ControlWordsReply({9}, SANE_TYPE_INT, 2),
         .status = SANE_STATUS_GOOD,
         .given_up = false,
         .written = 0,
         .max_kib = 64},
    };
}

// The control request of a row as the library must send it: a get, or a set of the text "set"
// (what the case puts in the buffer), padded with zeros to the option's size.
std::string ControlRequest(const Row& row) {
    // Entries stand in the order of the option numbers and repeat the types and sizes of
    // Options(). A mismatch would make the script expect a request the library does not send.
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
    // A set carries the option's whole size, not the length of the text: for a size of 32 that
    // would be "set" and 29 zeros. The size must be at least 3 or the subtraction wraps. The set
    // of 10^9 bytes never gets here, because its row has requested false.
    if (row.action == kSet) request += "set" + std::string(static_cast<size_t>(o.size) - 3, '\0');
    return request;
}

struct Outcome {
    SANE_Status status;
    bool given_up;
    long long peak_kib;
};

} // namespace

// Each row gets a library case and a script of its own. The script is saved before the handle is
// opened, then the descriptor fetch and the control call run under the heap count, and
// get_parameters afterwards shows whether the handle survived.
TEST(ReplyBounds, MalformedAndOversizedReplies) {
    std::printf("%-55s %-12s %-9s %s\n", "case", "status", "given up", "peak heap (KiB)");
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        testing_support::LibraryCase c(testing_support::CaseSetup().peer());
        const peer::SweepAtEnd sweep;
        {
            peer::Script script = Steps().expect(GetOptionDescriptorsRequest()).write(row.descriptors);
            // Requests are scripted in the order the library must send them: descriptors, control,
            // parameters. Leaving the control step out is how a row says that the call must be
            // refused locally.
            if (row.requested) script.expect(ControlRequest(row)).write(row.reply);
            // A handle given up sends nothing more but its close.
            if (!row.given_up)
                script.expect(GetParametersRequest())
                    .write(ParametersReply(SANE_STATUS_GOOD, SANE_Parameters{}));
            script.save();
        }
        SANE_Handle h = nullptr;
        ASSERT_EQ(c.lib.open(testing_support::kDeviceName, &h), SANE_STATUS_GOOD);

        // Taken after the open, so what the open left allocated is in the baseline. From here to
        // the reading of the peak, anything this test takes from operator new counts against the
        // row's limit too.
        const long long before = heap::ResetPeak();
        // This call brings in the descriptor list, so its cost falls inside the measured stretch.
        // When it yields no descriptor, the size falls back to 4 and the control call is still
        // made, since the row's status is that call's.
        const SANE_Option_Descriptor* d = c.lib.get_option_descriptor(h, row.option);
        // The front-end sizes its buffer from the descriptor, as SANE asks.
        const size_t size = d != nullptr && d->size > 0 ? static_cast<size_t>(d->size) : 4;
        // Follows the descriptor, so it is 2 bytes for the short option and 10^9 for the huge one.
        // The latter must not come from operator new, or it would swamp a limit of 192 KiB.
        testing_support::CGuardedBuffer buffer(size);
        // Four bytes with the terminating zero, so a set needs an option of at least that size.
        if (row.action == kSet) std::memcpy(buffer.data(), "set", 4);
        // An arbitrary marker and not zero: a library that cleared info on a refused reply would
        // otherwise go unnoticed.
        SANE_Int info = 0x5a5a;
        const SANE_Status status =
            c.lib.control_option(h, row.option, static_cast<SANE_Action>(row.action), buffer.data(), &info);
        // Read straight after the control call, before the log is loaded into a string that would
        // count as well. The division drops the remainder, so 66000 bytes are reported as 64 KiB.
        const Outcome out{status, false, (heap::Peak() - before) / 1024};

        EXPECT_EQ(status, row.status);
        // For a set, the first 4 bytes were filled by the test itself. The row at the size limit
        // allows 3 written bytes, but the check starts at byte 4, past the test's own zero. For a
        // get, 0 means that the whole buffer must be unchanged.
        EXPECT_TRUE(
            buffer.untouched_from(row.action == kSet ? std::max<size_t>(row.written, 4) : row.written))
            << "the buffer changed past the bytes the reply may write";
        if (status != SANE_STATUS_GOOD) {
            EXPECT_EQ(info, 0x5a5a) << "nothing is handed over from a refused reply";
        }
        EXPECT_LE(out.peak_kib, row.max_kib);
        if (row.check) {
            // An ASSERT in this loop ends the whole test, so the rows after a failing one are not
            // run.
            ASSERT_NE(d, nullptr);
            row.check(*d);
        }
        SANE_Parameters p{};
        // Used as a probe: a surviving handle gets the scripted SANE_STATUS_GOOD, one given up
        // answers SANE_STATUS_IO_ERROR. It comes after the measured call because it adds a request
        // of its own to the exchange.
        const bool given_up = c.lib.get_parameters(h, &p) == SANE_STATUS_IO_ERROR;
        EXPECT_EQ(given_up, row.given_up);
        const std::string log = testing_support::ReadLog();
        if (row.log != nullptr) {
            EXPECT_NE(log.find(row.log), std::string::npos)
                << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        }
        // Checks that a line is absent, which row.log cannot express, as it only names text that
        // must be there.
        if (row.option == kShort) {
            EXPECT_EQ(log.find("value is"), std::string::npos);
        }
        c.lib.close(h);
        std::printf("%-55s %-12s %-9s %lld\n", row.name, c.lib.strstatus(status), given_up ? "yes" : "no",
                    out.peak_kib);
        // A request that must not go out did not.
        if (!row.requested && !row.given_up) {
            // Only the set of the 10^9 byte option gets here. Comparing all the bytes sent proves
            // that nothing went out between the descriptor request and the probe.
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
    // A thousand full-length texts stay under the budget, as the row with 1900 of them is
    // accepted. No control or parameters request is scripted, because the test makes neither call.
    Steps().expect(GetOptionDescriptorsRequest()).write(LevelStrings(1000, wire::kTextSize)).save();
    SANE_Handle h = nullptr;
    ASSERT_EQ(c.lib.open(testing_support::kDeviceName, &h), SANE_STATUS_GOOD);
    const long long before = heap::ResetPeak();
    ASSERT_NE(c.lib.get_option_descriptor(h, kLevel), nullptr);
    // Live and not Peak: the texts must still be held once the fetch has returned, so buffers used
    // only while receiving cannot satisfy this. It has to be read while the handle is open.
    EXPECT_GE(heap::Live() - before, 1000LL * wire::kTextSize);
    c.lib.close(h);
}
