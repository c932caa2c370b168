// Option control through the loaded library against the scripted peer: the request bytes of every
// action and value type, the reply's value forms with the capacity rule, the rewrite of the cached
// type and size, refused sets, unencodable sets, null values and out-of-range options, and
// programs that die mid-reply.
#include "tests/options/options_support.h"

#include <gtest/gtest.h>

#include <climits>

using namespace options_support;
using log_lines::kBlank;

namespace {

constexpr SANE_Word kUntouched = 0x5a5a5a5a;

// The options of these cases, by number.
constexpr int kCount = 0;
constexpr int kResolution = 1; // int, size 4
constexpr int kMode = 2;       // string, size 32
constexpr int kCalibrate = 3;  // button
constexpr int kGeometry = 4;   // group
constexpr int kGamma = 5;      // int, size 8
constexpr int kLabel = 6;      // string, size -1
constexpr int kBrightness = 7; // fixed, size 4
constexpr int kOptions = 8;

Bytes Options() {
    return Descriptors({
        CountOption(),
        WordList(Desc("resolution", "Resolution", "", SANE_TYPE_INT, SANE_UNIT_DPI, 4, 5), {2, 150, 300}),
        StringList(Desc("mode", "Mode", "", SANE_TYPE_STRING, SANE_UNIT_NONE, 32, 5), {"Color", "Gray"}),
        NoConstraint(Desc("calibrate", "Calibrate", "", SANE_TYPE_BUTTON, SANE_UNIT_NONE, 0, 1)),
        NoConstraint(Desc("geometry", "Geometry", "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0)),
        NoConstraint(Desc("gamma", "Gamma", "", SANE_TYPE_INT, SANE_UNIT_NONE, 8, 5)),
        NoConstraint(Desc("label", "Label", "", SANE_TYPE_STRING, SANE_UNIT_NONE, -1, 5)),
        Range(Desc("brightness", "Brightness", "", SANE_TYPE_FIXED, SANE_UNIT_PERCENT, 4, 5), 0, 100 << 16,
              1 << 16),
    });
}

// The handshake and the descriptor fetch that the first control call makes.
peer::Script Fetched() { return Steps().expect(GetOptionDescriptorsRequest()).write(Options()); }

std::string Get(int32_t option, int32_t type, int32_t size) {
    return ControlOptionRequest(option, SANE_ACTION_GET_VALUE, type, size);
}

// A value as the caller's buffer holds it.
std::string Native(SANE_Word w) { return std::string(reinterpret_cast<const char*>(&w), sizeof w); }

// Reply whose value type is t > 3 or negative: two words that are read and not used.
Bytes OtherReply(int32_t t, int32_t info = 0) { return ControlOtherReply(t, 111, 222, info); }

} // namespace

// A get of an int option is the 28 bytes of seven words; the reply's word lands in the buffer,
// its info word behind the info pointer, and with no info pointer the info word is dropped.
TEST(OptionControl, GetOfAnIntOption) {
    Session s(true);
    s.open(Fetched()
               .read(28)
               .write(ControlWordsReply({300}, SANE_TYPE_INT, 4, SANE_INFO_INEXACT, 0, "resource"))
               .read(28)
               .write(ControlWordsReply({150})));
    const std::string handle = Low32(s.h);
    SANE_Word value = kUntouched;
    SANE_Int info = kUntouched;
    ASSERT_EQ(s.control(kResolution, SANE_ACTION_GET_VALUE, &value, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(value, 300);
    EXPECT_EQ(info, SANE_INFO_INEXACT);
    ASSERT_EQ(s.control(kResolution, SANE_ACTION_GET_VALUE, &value, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(value, 150);

    const std::string get =
        "00 00 00 05 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 04 00 00 00 00";
    EXPECT_EQ(peer::Hex(s.sent()), peer::Hex(GetOptionDescriptorsRequest()) + " " + get + " " + get);

    const std::string fn = "sane_mq4410_control_option";
    const Lines log = LogMessages();
    EXPECT_TRUE(
        HasRun(log, {fn + "(" + handle + ", 1, get, " + Low32(&value) + ", " + Low32(&info) + ") start",
                     "value is 300", fn + "() end", kBlank}))
        << testing_support::ReadLog();
    EXPECT_TRUE(HasRun(log, {fn + "(" + handle + ", 1, get, " + Low32(&value) + ", 0x0) start",
                             "value is 150", fn + "() end", kBlank}));
}

// Sets of every value type: seven words with the set flag 1, then the value by the cached type.
// A string goes out as exactly `size` raw bytes: the text up to its NUL, then zeros, never the
// caller's bytes beyond the NUL; SET_AUTO may come without a value. The reply's value comes back
// into the caller's buffer, a string's only within the caller's own text (front-ends pass texts
// shorter than the option) and always ended by a NUL.
TEST(OptionControl, SetRequestOfEveryType) {
    const std::string text31 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde";
    const std::string nul(1, '\0');
    const struct {
        const char* name;
        int32_t option;
        SANE_Action action;
        std::string value; // bytes of the caller's buffer, exactly that long
        bool null_value;
        std::string tail; // what follows the seven words
        Bytes reply;
        std::string after; // the caller's buffer after the reply
    } cases[] = {
        {"int_set", kResolution, SANE_ACTION_SET_VALUE, Native(300), false, Bytes().word(300),
         ControlWordsReply({300}), Native(300)},
        // SET_AUTO reads nothing of the caller's: the word sent is 0 whatever the buffer holds.
        {"int_auto", kResolution, SANE_ACTION_SET_AUTO, Native(-150), false, Bytes().word(0),
         ControlWordsReply({150}), Native(150)},
        {"int_auto_without_value", kResolution, SANE_ACTION_SET_AUTO, "", true, Bytes().word(0),
         ControlWordsReply({150}), ""},
        {"fixed_set", kBrightness, SANE_ACTION_SET_VALUE, Native(3 << 15), false, Bytes().word(3 << 15),
         ControlWordsReply({5 << 15}, SANE_TYPE_FIXED), Native(5 << 15)},
        {"string_of_full_size", kMode, SANE_ACTION_SET_VALUE, text31 + nul, false, text31 + nul,
         ControlStringReply("Color", 32), "Color" + nul + text31.substr(6) + nul},
        {"string_short_text_then_garbage", kMode, SANE_ACTION_SET_VALUE, "Gray" + nul + "XXXXXXX", false,
         "Gray" + std::string(28, '\0'), ControlStringReply("Lineart" + nul, 32), "Line" + nul + "XXXXXXX"},
        {"string_short_text_in_its_own_buffer", kMode, SANE_ACTION_SET_VALUE, "Gray" + nul, false,
         "Gray" + std::string(28, '\0'), ControlStringReply("Lineart" + nul, 32), "Line" + nul},
        {"string_without_nul_within_size", kMode, SANE_ACTION_SET_VALUE, std::string(40, 'A') + nul, false,
         std::string(32, 'A'), ControlStringReply("Color" + nul, 32),
         "Color" + nul + std::string(34, 'A') + nul},
        {"string_auto_without_value", kMode, SANE_ACTION_SET_AUTO, "", true, std::string(32, '\0'),
         ControlStringReply("Color" + nul, 32), ""},
        {"button", kCalibrate, SANE_ACTION_SET_VALUE, Native(1), false, "", OtherReply(SANE_TYPE_BUTTON),
         Native(1)},
        {"group", kGeometry, SANE_ACTION_SET_VALUE, Native(1), false, "", OtherReply(SANE_TYPE_GROUP),
         Native(1)},
    };
    const int32_t types[kOptions] = {1, 1, 3, 4, 5, 1, 3, 2};
    const int32_t sizes[kOptions] = {4, 4, 32, 0, 0, 8, -1, 4};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string request =
            ControlOptionRequest(c.option, c.action, types[c.option], sizes[c.option]);
        Session s;
        s.open(Fetched().read(request.size() + c.tail.size()).write(c.reply));
        // A heap buffer of exactly the value's length, so that a read or write past it is a fault.
        std::unique_ptr<char[]> buf(c.null_value ? nullptr : new char[c.value.size()]);
        if (buf) std::memcpy(buf.get(), c.value.data(), c.value.size());
        SANE_Int info = kUntouched;
        EXPECT_EQ(s.control(c.option, c.action, buf.get(), &info), SANE_STATUS_GOOD);
        EXPECT_EQ(info, 0);
        if (buf) {
            EXPECT_EQ(peer::Hex(std::string(buf.get(), c.value.size())), peer::Hex(c.after));
        }
        EXPECT_EQ(peer::Hex(s.sent()), peer::Hex(GetOptionDescriptorsRequest() + request + c.tail));
    }
}

// A set that cannot be encoded for the cached descriptor (a word type whose size is not 4, a
// string whose size is negative) is refused before any byte goes out, and the handle works on.
TEST(OptionControl, UnencodableSetIsRefusedUnsent) {
    Session s;
    s.open(Fetched()
               .read(28)
               .write(ControlWordsReply({7, 8, 9}, SANE_TYPE_INT, 8))
               .read(28)
               .write(ControlStringReply(std::string("abc\0", 4), -1)));
    SANE_Word words[2] = {1, 2};
    char text[4] = "xyz";
    const struct {
        const char* name;
        int32_t option;
        SANE_Action action;
        void* value;
    } refused[] = {
        {"int_size_8_set", kGamma, SANE_ACTION_SET_VALUE, words},
        {"int_size_8_auto", kGamma, SANE_ACTION_SET_AUTO, words},
        {"int_size_8_auto_without_value", kGamma, SANE_ACTION_SET_AUTO, nullptr},
        {"string_size_negative_set", kLabel, SANE_ACTION_SET_VALUE, text},
        {"string_size_negative_auto_without_value", kLabel, SANE_ACTION_SET_AUTO, nullptr},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        SANE_Int info = kUntouched;
        EXPECT_EQ(s.control(c.option, c.action, c.value, &info), SANE_STATUS_INVAL);
        EXPECT_EQ(info, kUntouched);
    }
    // Gets are sent as they are; two words fit a size of 8, and a negative size holds nothing.
    EXPECT_EQ(s.control(kGamma, SANE_ACTION_GET_VALUE, words), SANE_STATUS_GOOD);
    EXPECT_EQ(words[0], 7);
    EXPECT_EQ(words[1], 8);
    EXPECT_EQ(s.control(kLabel, SANE_ACTION_GET_VALUE, text), SANE_STATUS_GOOD);
    EXPECT_STREQ(text, "xyz");
    EXPECT_EQ(peer::Hex(s.sent()), peer::Hex(GetOptionDescriptorsRequest() + Get(kGamma, SANE_TYPE_INT, 8) +
                                             Get(kLabel, SANE_TYPE_STRING, -1)));
}

// The reply's value type replaces the cached one, and for word values its size too: the next
// request carries it and the dump shows it. The front-end sees the type through the pointer it
// already holds; the published size never grows past what its buffers were sized for.
TEST(OptionControl, ReplyRewritesTheCachedTypeAndSize) {
    Session s(true);
    s.open(Fetched()
               .read(28)
               .write(ControlWordsReply({1 << 16, 2 << 16}, SANE_TYPE_FIXED, 8))
               .read(28)
               .write(ControlStringReply(std::string("ab\0", 3), 99))
               .read(28)
               .write(OtherReply(-1))
               .read(28)
               .write(OtherReply(7))
               .read(28)
               .write(ControlWordsReply({5}, SANE_TYPE_INT, 4)));
    const SANE_Option_Descriptor* d = s.desc(kResolution);
    ASSERT_NE(d, nullptr);
    SANE_Word value[2] = {kUntouched, kUntouched};
    const struct {
        int32_t type;
        int32_t size;
    } after[] = {{SANE_TYPE_FIXED, 4}, {SANE_TYPE_STRING, 4}, {-1, 4}, {7, 4}, {SANE_TYPE_INT, 4}};
    for (const auto& a : after) {
        EXPECT_EQ(s.control(kResolution, SANE_ACTION_GET_VALUE, value), SANE_STATUS_GOOD);
        EXPECT_EQ(s.desc(kResolution), d);
        EXPECT_EQ(RawEnum(d->type), a.type);
        EXPECT_EQ(d->size, a.size);
    }
    // The first reply filled both words: its size was 8, but the buffer's capacity is the size
    // the descriptor had before the reply, 4.
    EXPECT_EQ(value[1], kUntouched);

    EXPECT_EQ(peer::Hex(s.sent()),
              peer::Hex(GetOptionDescriptorsRequest() + Get(kResolution, SANE_TYPE_INT, 4) +
                        Get(kResolution, SANE_TYPE_FIXED, 8) + Get(kResolution, SANE_TYPE_STRING, 8) +
                        Get(kResolution, -1, 8) + Get(kResolution, 7, 8)));

    const Lines log = LogMessages();
    EXPECT_TRUE(Has(log, "  type:SANE_TYPE_INT")) << testing_support::ReadLog();
    // The lookups after the first reply dump the rewritten type and size.
    EXPECT_TRUE(HasRun(log, {"  type:SANE_TYPE_FIXED", "  unit:SANE_UNIT_DPI", "  size:8"}));
    EXPECT_TRUE(HasRun(log, {"  type:SANE_TYPE_STRING", "  unit:SANE_UNIT_DPI", "  size:8"}));
    EXPECT_TRUE(HasRun(log, {"  type:unknown", "  unit:SANE_UNIT_DPI", "  size:8"}));
    // The value line shows what the call wrote, by the type the caller was shown: the fixed
    // reply's word; the string written into a buffer shown as FIXED (three bytes, no word) none.
    EXPECT_TRUE(Has(log, "value is 65536"));
    EXPECT_FALSE(Has(log, "value is ab"));
}

// Words are stored while they fit whole within the option's size, bytes while they fit; the rest
// is read and dropped so that the resource string and the next reply are read in step. A string
// value handed over always ends inside the option's size.
TEST(OptionControl, ValueIsStoredWithinTheOptionSize) {
    Session s;
    s.open(Fetched()
               .expect(Get(kResolution, SANE_TYPE_INT, 4))
               .write(ControlWordsReply({7, 8, 9}, SANE_TYPE_INT, 4, 0, 0, "resource after three words"))
               .expect(Get(kResolution, SANE_TYPE_INT, 4))
               .write(Bytes().words({0, 0, SANE_TYPE_INT, 4, -2}).string(""))
               .expect(Get(kMode, SANE_TYPE_STRING, 32))
               .write(ControlStringReply(std::string(40, 'z'), 32, 0, 0, "resource after forty bytes"))
               .expect(Get(kMode, SANE_TYPE_STRING, 32))
               .write(ControlStringReply("abc", 32))
               .expect(Get(kMode, SANE_TYPE_STRING, 32))
               .write(ControlStringReply(std::string("Gray\0", 5), 32))
               .expect(Get(kResolution, SANE_TYPE_INT, 4))
               .write(ControlWordsReply({42})));
    SANE_Word words[3] = {-1, -1, -1};
    ASSERT_EQ(s.control(kResolution, SANE_ACTION_GET_VALUE, words), SANE_STATUS_GOOD);
    EXPECT_EQ(words[0], 7);
    EXPECT_EQ(words[1], -1);
    EXPECT_EQ(words[2], -1);
    // A count below 0: no words, the buffer as it was.
    ASSERT_EQ(s.control(kResolution, SANE_ACTION_GET_VALUE, words), SANE_STATUS_GOOD);
    EXPECT_EQ(words[0], 7);

    char text[48];
    std::memset(text, '#', sizeof text);
    ASSERT_EQ(s.control(kMode, SANE_ACTION_GET_VALUE, text), SANE_STATUS_GOOD);
    EXPECT_EQ(std::string(text, 32), std::string(31, 'z') + '\0');
    EXPECT_EQ(std::string(text + 32, 16), std::string(16, '#'));

    std::memset(text, '#', sizeof text);
    ASSERT_EQ(s.control(kMode, SANE_ACTION_GET_VALUE, text), SANE_STATUS_GOOD);
    EXPECT_EQ(std::string(text, 5), std::string("abc\0#", 5));

    std::memset(text, '#', sizeof text);
    ASSERT_EQ(s.control(kMode, SANE_ACTION_GET_VALUE, text), SANE_STATUS_GOOD);
    EXPECT_EQ(std::string(text, 6), std::string("Gray\0#", 6));

    ASSERT_EQ(s.control(kResolution, SANE_ACTION_GET_VALUE, words), SANE_STATUS_GOOD);
    EXPECT_EQ(words[0], 42);
    s.sent();
}

// A reply the program refuses, for any action, returns its status and leaves the caller's value,
// the info word and the cached type and size as they were, after the reply was read to its end;
// its reload bit asks for nothing, so the next call fetches nothing. Each row is its own session:
// a refused reply (a value of another type and size, the reload bit), then a get that must go out
// with the type and size as they were.
class RefusedReplies : public ::testing::TestWithParam<bool> {};

TEST_P(RefusedReplies, ChangeNothing) {
    const bool log = GetParam();
    const std::string nul(1, '\0');
    const struct Row {
        const char* name;
        int option;
        SANE_Action action;
        int32_t info;
        int32_t status;
    } rows[] = {
        {"get", kResolution, SANE_ACTION_GET_VALUE, 0, SANE_STATUS_INVAL},
        {"get with the reload bit", kResolution, SANE_ACTION_GET_VALUE, SANE_INFO_RELOAD_OPTIONS,
         SANE_STATUS_INVAL},
        {"set", kResolution, SANE_ACTION_SET_VALUE, SANE_INFO_INEXACT, SANE_STATUS_DEVICE_BUSY},
        {"set with the reload bit", kResolution, SANE_ACTION_SET_VALUE, SANE_INFO_RELOAD_OPTIONS, 77},
        {"auto", kResolution, SANE_ACTION_SET_AUTO, SANE_INFO_INEXACT, SANE_STATUS_INVAL},
        {"auto with the reload bit", kResolution, SANE_ACTION_SET_AUTO, SANE_INFO_RELOAD_OPTIONS,
         SANE_STATUS_JAMMED},
        {"string get", kMode, SANE_ACTION_GET_VALUE, 0, SANE_STATUS_INVAL},
        {"string set with the reload bit", kMode, SANE_ACTION_SET_VALUE, SANE_INFO_RELOAD_OPTIONS,
         SANE_STATUS_INVAL},
        {"string auto", kMode, SANE_ACTION_SET_AUTO, SANE_INFO_RELOAD_OPTIONS, SANE_STATUS_INVAL},
    };
    for (const Row& r : rows) {
        {
            SCOPED_TRACE(r.name);
            const bool text = r.option == kMode;
            const int32_t type = text ? SANE_TYPE_STRING : SANE_TYPE_INT;
            const int32_t size = text ? 32 : 4;
            std::string request = ControlOptionRequest(r.option, r.action, type, size);
            if (r.action == SANE_ACTION_SET_VALUE)
                request += text ? "Gray" + std::string(28, '\0') : Bytes().word(1234).str();
            if (r.action == SANE_ACTION_SET_AUTO)
                request += text ? std::string(32, '\0') : Bytes().word(0).str();
            // The refusal brings a value of another type and size, which nothing may take.
            const Bytes refusal = text ? ControlStringReply("Color" + nul, 32, r.info, r.status)
                                       : ControlWordsReply({99, 98}, SANE_TYPE_FIXED, 8, r.info, r.status);
            const std::string get = Get(r.option, type, size);
            Session s(log);
            s.open(Fetched().expect(request).write(refusal).expect(get).write(
                text ? ControlStringReply("Gray" + nul, 32) : ControlWordsReply({5})));
            const SANE_Option_Descriptor* d = s.desc(r.option);
            ASSERT_NE(d, nullptr);
            char value[32] = "Gray";
            const SANE_Word word = 1234;
            if (!text) std::memcpy(value, &word, sizeof word);
            const std::string before(value, sizeof value);
            SANE_Int info = kUntouched;
            EXPECT_EQ(static_cast<int>(s.control(r.option, r.action, value, &info)), r.status);
            EXPECT_EQ(peer::Hex(std::string(value, sizeof value)), peer::Hex(before));
            EXPECT_EQ(info, kUntouched);
            EXPECT_EQ(RawEnum(d->type), type);
            EXPECT_EQ(d->size, size);
            EXPECT_EQ(s.control(r.option, SANE_ACTION_GET_VALUE, value, &info), SANE_STATUS_GOOD);
            EXPECT_EQ(peer::Hex(s.sent()), peer::Hex(GetOptionDescriptorsRequest() + request + get));
            if (log) {
                const std::string line = "option " + std::to_string(r.option) + ": the program refused the " +
                                         (r.action == SANE_ACTION_GET_VALUE ? "get" : "set") +
                                         " with status " + std::to_string(r.status);
                EXPECT_TRUE(Has(LogMessages(), line)) << testing_support::ReadLog();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Log, RefusedReplies, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "On" : "Off"; });

// A null value pointer is refused before anything, the fetch included, whatever the option
// number; an out-of-range number fetches into an empty cache first, then is refused.
TEST(OptionControl, NullValueAndOptionOutOfRange) {
    Session s;
    s.open(Fetched());
    SANE_Int info = kUntouched;
    for (int option : {99, -1, kResolution, kMode})
        for (SANE_Action action : {SANE_ACTION_GET_VALUE, SANE_ACTION_SET_VALUE}) {
            SCOPED_TRACE(std::to_string(option) + " " + std::to_string(action));
            EXPECT_EQ(s.control(option, action, nullptr, &info), SANE_STATUS_INVAL);
        }
    SANE_Word value = kUntouched;
    for (int option : {kOptions, 99, -1, INT_MIN, INT_MAX})
        for (SANE_Action action : {SANE_ACTION_GET_VALUE, SANE_ACTION_SET_VALUE, SANE_ACTION_SET_AUTO}) {
            SCOPED_TRACE(std::to_string(option) + " " + std::to_string(action));
            EXPECT_EQ(s.control(option, action, &value, &info), SANE_STATUS_INVAL);
        }
    EXPECT_EQ(s.control(kResolution, SANE_ACTION_SET_VALUE, nullptr, &info), SANE_STATUS_INVAL);
    EXPECT_EQ(value, kUntouched);
    EXPECT_EQ(info, kUntouched);
    EXPECT_EQ(peer::Hex(s.sent()), peer::Hex(GetOptionDescriptorsRequest()));
}

// The log changes nothing on the wire: a call refused before its fetch fetches nothing for the
// log's value line either.
TEST(OptionControl, ACallRefusedBeforeItsFetchSendsNothingWithTheLogOn) {
    Session s(true);
    s.open(Steps());
    SANE_Int info = kUntouched;
    EXPECT_EQ(s.control(kResolution, SANE_ACTION_GET_VALUE, nullptr, &info), SANE_STATUS_INVAL);
    EXPECT_EQ(info, kUntouched);
    EXPECT_EQ(peer::Hex(s.sent()), "");
}

// Control's own first fetch: a count of 0 or less gives SANE_STATUS_EOF and the next call fetches
// again.
TEST(OptionControl, EmptyDescriptorReplyGivesEndOfFile) {
    Session s;
    s.open(Steps().read(8).reply({0}).read(8).reply({-7}).read(8).write(Options()).read(28).write(
        ControlWordsReply({300})));
    SANE_Word value = kUntouched;
    SANE_Int info = kUntouched;
    EXPECT_EQ(s.control(kResolution, SANE_ACTION_GET_VALUE, &value, &info), SANE_STATUS_EOF);
    EXPECT_EQ(s.control(kCount, SANE_ACTION_SET_VALUE, &value, &info), SANE_STATUS_EOF);
    EXPECT_EQ(value, kUntouched);
    EXPECT_EQ(info, kUntouched);
    EXPECT_EQ(s.control(kResolution, SANE_ACTION_GET_VALUE, &value, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(value, 300);
    const std::string fetch = GetOptionDescriptorsRequest();
    EXPECT_EQ(peer::Hex(s.sent()), peer::Hex(fetch + fetch + fetch + Get(kResolution, SANE_TYPE_INT, 4)));
}

// A program that dies mid-reply, or a reply with an oversized resource string: an I/O error, and
// nothing of the reply reaches the caller or the cache. The handle answers later lookups from its
// cache and fails later exchanges at once.
TEST(OptionControl, BrokenReplyHandsNothingOver) {
    const Bytes word_reply = ControlWordsReply({300}, SANE_TYPE_FIXED, 8, SANE_INFO_INEXACT, 0, "res");
    const Bytes string_reply = ControlStringReply(std::string("Color\0", 6), 32, SANE_INFO_INEXACT, 0, "res");
    const struct {
        const char* name;
        int32_t option;
        std::string request_tail; // after a set's seven words
        peer::Script steps;
        bool peer_stays;
    } cases[] = {
        {"no_reply", kResolution, Bytes().word(300), Fetched().read(32).close(), false},
        {"after_the_status", kResolution, Bytes().word(300), Fetched().read(32).write_cut(word_reply, 4),
         false},
        {"after_the_type", kResolution, Bytes().word(300), Fetched().read(32).write_cut(word_reply, 12),
         false},
        {"inside_the_words", kResolution, Bytes().word(300), Fetched().read(32).write_cut(word_reply, 22),
         false},
        {"inside_the_resource", kResolution, Bytes().word(300),
         Fetched().read(32).write_cut(word_reply, word_reply.size() - 2), false},
        {"inside_the_string", kMode, "Gray" + std::string(28, '\0'),
         Fetched().read(60).write_cut(string_reply, 22), false},
        {"resource_of_4097_bytes", kResolution, Bytes().word(300),
         Fetched().read(32).write(
             Bytes().words({0, SANE_INFO_INEXACT, SANE_TYPE_FIXED, 8, 1, 77}).string_of_length(4097)),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.open(c.steps);
        const SANE_Option_Descriptor* d = s.desc(c.option);
        ASSERT_NE(d, nullptr);
        const int32_t type = RawEnum(d->type);
        const int32_t size = d->size;
        char value[32] = {};
        const SANE_Word word = 300;
        if (c.option == kMode)
            std::memcpy(value, "Gray", 5);
        else
            std::memcpy(value, &word, sizeof word);
        const std::string before(value, sizeof value);
        SANE_Int info = kUntouched;
        EXPECT_EQ(s.control(c.option, SANE_ACTION_SET_VALUE, value, &info), SANE_STATUS_IO_ERROR);
        EXPECT_EQ(std::string(value, sizeof value), before);
        EXPECT_EQ(info, kUntouched);
        EXPECT_EQ(RawEnum(d->type), type);
        EXPECT_EQ(d->size, size);
        // Later: lookups from the cache, exchanges refused without a byte.
        EXPECT_EQ(s.desc(c.option), d);
        EXPECT_EQ(s.control(c.option, SANE_ACTION_GET_VALUE, value, &info), SANE_STATUS_IO_ERROR);
        EXPECT_EQ(info, kUntouched);
        const std::string expected = GetOptionDescriptorsRequest() +
                                     ControlOptionRequest(c.option, SANE_ACTION_SET_VALUE, type, size) +
                                     c.request_tail;
        EXPECT_EQ(peer::Hex(c.peer_stays ? s.sent() : s.received()), peer::Hex(expected));
    }
}
