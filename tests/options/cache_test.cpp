// The option descriptor cache through the loaded library: one GET_OPTION_DESCRIPTORS exchange per
// handle unless a control reply asks for another (refresh_test.cpp), every field and constraint
// form kept as received, the descriptor dump in the log, and replies that end early or carry an
// oversized text leaving the cache empty.
#include "tests/options/options_support.h"

#include <gtest/gtest.h>

#include <climits>

using namespace options_support;
using log_lines::kBlank;

namespace {

const char kFn[] = "sane_mq4410_get_option_descriptor";

std::string StartLine(SANE_Handle h, int option) {
    return std::string(kFn) + "(" + Low32(h) + ", " + std::to_string(option) + ") start";
}

// The lines that one lookup of the option wrote, between its start and end lines.
Lines LookupLines(const Lines& log, SANE_Handle h, int option) {
    auto it = std::find(log.begin(), log.end(), StartLine(h, option));
    Lines out;
    if (it == log.end()) return {"<no start line>"};
    for (++it; it != log.end() && *it != std::string(kFn) + "() end"; ++it)
        out.push_back(*it);
    return out;
}

std::string Text(const char* s) { return s == nullptr ? "<null>" : std::string(s); }

std::vector<std::string> StringListOf(const SANE_Option_Descriptor& d, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(Text(d.constraint.string_list[i]));
    return out;
}

std::vector<int32_t> WordListOf(const SANE_Option_Descriptor& d, size_t n) {
    return std::vector<int32_t>(d.constraint.word_list, d.constraint.word_list + n);
}

Bytes Plain(const char* name, int32_t type = SANE_TYPE_INT) {
    return NoConstraint(Desc(name, name, name, type, SANE_UNIT_NONE, 4, SANE_CAP_SOFT_DETECT));
}

} // namespace

// The first lookup fetches whatever the option number; every later one is answered from the
// cache at the same addresses, out-of-range numbers included.
TEST(OptionCache, OneFetchPerHandleWhateverIsAsked) {
    Session s(true);
    s.open(Steps().read(8).write(Descriptors({CountOption(), Plain("mode"), Plain("preview")})));
    EXPECT_EQ(s.desc(7), nullptr);
    const SANE_Option_Descriptor* d1 = s.desc(1);
    ASSERT_NE(d1, nullptr);
    EXPECT_STREQ(d1->name, "mode");
    EXPECT_EQ(s.desc(0), d1 - 1);
    EXPECT_EQ(s.desc(2), d1 + 1);
    EXPECT_EQ(s.desc(1), d1);
    EXPECT_EQ(s.desc(3), nullptr);
    EXPECT_EQ(s.desc(-1), nullptr);
    EXPECT_EQ(s.desc(INT_MIN), nullptr);

    const Lines log = LogMessages();
    EXPECT_TRUE(
        HasRun(log, {StartLine(s.h, 7), "option(7) >= m_num(3)", std::string(kFn) + "() end", kBlank}))
        << testing_support::ReadLog();
    EXPECT_TRUE(HasRun(log, {StartLine(s.h, 3), "option(3) >= m_num(3)", std::string(kFn) + "() end"}));
    // A negative number gives null without a line.
    EXPECT_EQ(LookupLines(log, s.h, -1), Lines{});
    EXPECT_EQ(peer::Hex(s.sent()), "00 00 00 04 00 00 00 00");
}

// A count of 0 or less leaves the cache empty: null without a line, and a new fetch next time.
TEST(OptionCache, EmptyReplyFetchesAgain) {
    Session s(true);
    s.open(Steps().read(8).reply({0}).read(8).reply({-1}).read(8).reply({INT_MIN}).read(8).write(
        Descriptors({CountOption()})));
    EXPECT_EQ(s.desc(0), nullptr);
    EXPECT_EQ(s.desc(5), nullptr);
    EXPECT_EQ(s.desc(0), nullptr);
    ASSERT_NE(s.desc(0), nullptr);
    EXPECT_STREQ(s.desc(0)->title, "Number of options");

    const Lines log = LogMessages();
    EXPECT_EQ(LookupLines(log, s.h, 5), Lines{});
    for (const auto& l : log)
        EXPECT_EQ(l.find("option("), std::string::npos) << l;
    const std::string fetch = GetOptionDescriptorsRequest();
    EXPECT_EQ(peer::Hex(s.sent()), peer::Hex(fetch + fetch + fetch + fetch));
}

// Every field of every descriptor as received, every constraint form, texts always ended inside
// their allocation, and the dump of each. A last descriptor after all the others shows that the
// reader stayed in step with the stream.
TEST(OptionCache, KeepsEveryFieldAndConstraintAndDumpsThem) {
    const std::vector<Bytes> descs = {
        CountOption(),
        // title of length 0 (null), desc of length 1 (empty)
        NoConstraint(
            Bytes()
                .word(0)
                .string("untitled")
                .word(0)
                .string("")
                .words({SANE_TYPE_BOOL, SANE_UNIT_BIT, 4, SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT})),
        // a range whose pointer flag is 1: nothing of it follows
        Desc("unranged", "Unranged", "No range", SANE_TYPE_FIXED, SANE_UNIT_MM, 4, 5)
            .words({SANE_CONSTRAINT_RANGE, 1}),
        // a string list with an empty second entry
        Desc("mode", "Scan mode", "Selects the mode", SANE_TYPE_STRING, SANE_UNIT_NONE, 16, 5)
            .word(SANE_CONSTRAINT_STRING_LIST)
            .word(3)
            .string("Color")
            .word(0)
            .string("Gray"),
        WordList(Desc("resolution", "Resolution", "Dots per inch", SANE_TYPE_INT, SANE_UNIT_DPI, 4, 5),
                 {2, 150, 300}),
        Range(Desc("brightness", "Brightness", "Lighter or darker", SANE_TYPE_FIXED, SANE_UNIT_PERCENT, 4, 5),
              0, 100 * 65536, 65536),
        // words outside every enumeration, kept as they came; constraint 4 has no fields
        Desc("odd", "Odd", "Out of range words", 9, -1, -5, 0).word(4),
        NoConstraint(Desc("calibrate", "Calibrate", "Runs a calibration", SANE_TYPE_BUTTON,
                          SANE_UNIT_MICROSECOND, 0, SANE_CAP_SOFT_SELECT)),
        // texts whose bytes hold no NUL, or a NUL inside: ended at the first NUL, within their length
        NoConstraint(Bytes()
                         .word(0)
                         .word(4)
                         .raw("abcd")
                         .word(6)
                         .raw(std::string("ab\0cd\0", 6))
                         .string("Geometry")
                         .words({SANE_TYPE_GROUP, SANE_UNIT_PIXEL, 0, 0})),
        // a word list with a negative count, a string list with none, a word list with a 0 inside
        Desc("nolist", "", "", SANE_TYPE_INT, SANE_UNIT_NONE, 4, 5).words({SANE_CONSTRAINT_WORD_LIST, -1}),
        StringList(Desc("nostrings", "", "", SANE_TYPE_STRING, SANE_UNIT_NONE, 8, 5), {}),
        WordList(Desc("zeroed", "", "", SANE_TYPE_INT, SANE_UNIT_NONE, 4, 5), {3, 0, 5, 7}),
        // a string-list entry whose bytes hold no NUL
        Desc("unended", "", "", SANE_TYPE_STRING, SANE_UNIT_NONE, 8, 5)
            .words({SANE_CONSTRAINT_STRING_LIST, 2, 4})
            .raw("Lint")
            .string("Gray"),
        Plain("last", SANE_TYPE_BOOL),
    };
    Session s(true);
    s.open(Steps().read(8).write(Descriptors(descs)));

    const int n = static_cast<int>(descs.size());
    std::vector<const SANE_Option_Descriptor*> d(descs.size());
    for (int i = 0; i < n; ++i) {
        d[static_cast<size_t>(i)] = s.desc(i);
        ASSERT_NE(d[static_cast<size_t>(i)], nullptr) << i;
    }
    EXPECT_EQ(s.desc(n), nullptr);

    EXPECT_EQ(Text(d[0]->name), "");
    EXPECT_EQ(RawEnum(d[0]->type), SANE_TYPE_INT);
    EXPECT_EQ(d[0]->cap, SANE_CAP_SOFT_DETECT);
    EXPECT_EQ(d[0]->constraint.range, nullptr);

    EXPECT_EQ(Text(d[1]->title), "<null>");
    EXPECT_EQ(Text(d[1]->desc), "");
    EXPECT_EQ(RawEnum(d[1]->unit), SANE_UNIT_BIT);

    // A range constraint without its range reaches the front-end as no constraint (the dump below
    // still shows what came).
    EXPECT_EQ(RawEnum(d[2]->constraint_type), SANE_CONSTRAINT_NONE);
    EXPECT_EQ(d[2]->constraint.range, nullptr);

    EXPECT_EQ(StringListOf(*d[3], 4), (std::vector<std::string>{"Color", "<null>", "Gray", "<null>"}));
    EXPECT_EQ(d[3]->size, 16);

    EXPECT_EQ(WordListOf(*d[4], 4), (std::vector<int32_t>{2, 150, 300, 0}));
    EXPECT_EQ(RawEnum(d[4]->unit), SANE_UNIT_DPI);

    ASSERT_NE(d[5]->constraint.range, nullptr);
    EXPECT_EQ(d[5]->constraint.range->min, 0);
    EXPECT_EQ(d[5]->constraint.range->max, 100 * 65536);
    EXPECT_EQ(d[5]->constraint.range->quant, 65536);

    EXPECT_EQ(RawEnum(d[6]->type), 9);
    EXPECT_EQ(RawEnum(d[6]->unit), -1);
    // A negative size is published as a capacity of 0; the dump shows the -5 received.
    EXPECT_EQ(d[6]->size, 0);
    EXPECT_EQ(RawEnum(d[6]->constraint_type), 4);
    EXPECT_EQ(d[6]->constraint.range, nullptr);

    EXPECT_EQ(Text(d[8]->name), "abc");
    EXPECT_EQ(Text(d[8]->title), "ab");

    EXPECT_EQ(Text(d[9]->title), "");
    EXPECT_EQ(WordListOf(*d[9], 1), std::vector<int32_t>{0});
    EXPECT_EQ(StringListOf(*d[10], 1), std::vector<std::string>{"<null>"});
    EXPECT_EQ(WordListOf(*d[11], 5), (std::vector<int32_t>{3, 0, 5, 7, 0}));
    EXPECT_EQ(StringListOf(*d[12], 3), (std::vector<std::string>{"Lin", "Gray", "<null>"}));
    EXPECT_EQ(Text(d[13]->name), "last");
    EXPECT_EQ(RawEnum(d[13]->type), SANE_TYPE_BOOL);

    // The dumps, one per lookup.
    auto dump = [](const std::string& name, const std::string& title, const std::string& desc,
                   const std::string& type, const std::string& unit, int size, int cap, Lines constraint) {
        Lines l{"  name:" + name,
                "  title:" + title,
                "  desc:" + desc,
                "  type:" + type,
                "  unit:" + unit,
                "  size:" + std::to_string(size),
                "  cap:" + std::to_string(cap)};
        l.insert(l.end(), constraint.begin(), constraint.end());
        return l;
    };
    const Lines log = LogMessages();
    const struct {
        int option;
        Lines lines;
    } dumps[] = {
        {1, dump("untitled", "(null)", "", "SANE_TYPE_BOOL", "SANE_UNIT_BIT", 4, 5,
                 {"  constraint_type:SANE_CONSTRAINT_NONE"})},
        {2, dump("unranged", "Unranged", "No range", "SANE_TYPE_FIXED", "SANE_UNIT_MM", 4, 5,
                 {"  constraint_type:SANE_CONSTRAINT_RANGE"})},
        {3, dump("mode", "Scan mode", "Selects the mode", "SANE_TYPE_STRING", "SANE_UNIT_NONE", 16, 5,
                 {"  constraint_type:SANE_CONSTRAINT_STRING_LIST", "      Color"})},
        {4, dump("resolution", "Resolution", "Dots per inch", "SANE_TYPE_INT", "SANE_UNIT_DPI", 4, 5,
                 {"  constraint_type:SANE_CONSTRAINT_WORD_LIST", "      2", "      150", "      300"})},
        {5,
         dump("brightness", "Brightness", "Lighter or darker", "SANE_TYPE_FIXED", "SANE_UNIT_PERCENT", 4, 5,
              {"  constraint_type:SANE_CONSTRAINT_RANGE",
               "      min 0.000000 max 100.000000 quant 1.000000"})},
        {6, dump("odd", "Odd", "Out of range words", "unknown", "unknown", -5, 0,
                 {"  constraint_type:Unknown"})},
        {7, dump("calibrate", "Calibrate", "Runs a calibration", "SANE_TYPE_BUTTON", "SANE_UNIT_MICROSECOND",
                 0, 1, {"  constraint_type:SANE_CONSTRAINT_NONE"})},
        {8, dump("abc", "ab", "Geometry", "SANE_TYPE_GROUP", "SANE_UNIT_PIXEL", 0, 0,
                 {"  constraint_type:SANE_CONSTRAINT_NONE"})},
        {9, dump("nolist", "", "", "SANE_TYPE_INT", "SANE_UNIT_NONE", 4, 5,
                 {"  constraint_type:SANE_CONSTRAINT_WORD_LIST"})},
        {10, dump("nostrings", "", "", "SANE_TYPE_STRING", "SANE_UNIT_NONE", 8, 5,
                  {"  constraint_type:SANE_CONSTRAINT_STRING_LIST"})},
        {11, dump("zeroed", "", "", "SANE_TYPE_INT", "SANE_UNIT_NONE", 4, 5,
                  {"  constraint_type:SANE_CONSTRAINT_WORD_LIST", "      3"})},
        {12, dump("unended", "", "", "SANE_TYPE_STRING", "SANE_UNIT_NONE", 8, 5,
                  {"  constraint_type:SANE_CONSTRAINT_STRING_LIST", "      Lin", "      Gray"})},
    };
    for (const auto& c : dumps)
        EXPECT_EQ(LookupLines(log, s.h, c.option), c.lines) << "option " << c.option;
    EXPECT_EQ(LookupLines(log, s.h, n), (Lines{"option(14) >= m_num(14)"}));
    EXPECT_EQ(peer::Hex(s.sent()), peer::Hex(GetOptionDescriptorsRequest()));
}

// A descriptor reply that ends early (the program died mid-reply) or carries an oversized text
// leaves the cache empty: null from every lookup, no zero-filled descriptors, and control-option
// reports an I/O error without touching the caller's variables. A handle given up that way sends
// nothing more but its close.
TEST(OptionCache, BrokenReplyLeavesTheCacheEmpty) {
    const Bytes full = Descriptors({CountOption(), Range(Plain("brightness"), 0, 100, 1),
                                    WordList(Plain("resolution"), {2, 150, 300}), Plain("last")});
    const Bytes count_only = Descriptors({CountOption()});
    const struct {
        const char* name;
        peer::Script reply;
        bool peer_stays;
    } cases[] = {
        {"inside_the_count_word", Steps().read(8).write_cut(full, 2), false},
        {"after_the_count_word", Steps().read(8).write_cut(full, 4), false},
        // count, pointer flag, the empty name, the title's length word and 3 of its bytes
        {"inside_a_text", Steps().read(8).write_cut(full, 4 + 4 + 5 + 4 + 3), false},
        // the second descriptor, its constraint type and pointer flag, then 6 bytes of the range
        {"inside_the_range",
         Steps().read(8).write_cut(full, count_only.size() + Plain("brightness").size() + 4 + 4 + 6), false},
        {"before_the_last_descriptor", Steps().read(8).write_cut(full, full.size() - Plain("last").size()),
         false},
        {"one_byte_short", Steps().read(8).write_cut(full, full.size() - 1), false},
        {"title_of_4097_bytes",
         Steps().read(8).write(Bytes().words({1, 0}).string("name").string_of_length(4097)), true},
    };
    for (const auto& c : cases)
        for (bool control_first : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (control_first ? ", control first" : ", lookup first"));
            Session s;
            s.open(c.reply);
            SANE_Word value = 0x5a5a5a5a;
            SANE_Int info = 0x5a5a5a5a;
            // Either call may be the one whose fetch meets the broken reply.
            if (control_first) {
                EXPECT_EQ(s.control(1, SANE_ACTION_GET_VALUE, &value, &info), SANE_STATUS_IO_ERROR);
            }
            EXPECT_EQ(s.desc(0), nullptr);
            EXPECT_EQ(s.desc(3), nullptr);
            EXPECT_EQ(s.control(0, SANE_ACTION_GET_VALUE, &value, &info), SANE_STATUS_IO_ERROR);
            EXPECT_EQ(s.control(1, SANE_ACTION_SET_VALUE, &value, &info), SANE_STATUS_IO_ERROR);
            EXPECT_EQ(value, 0x5a5a5a5a);
            EXPECT_EQ(info, 0x5a5a5a5a);
            EXPECT_EQ(peer::Hex(c.peer_stays ? s.sent() : s.received()),
                      peer::Hex(GetOptionDescriptorsRequest()));
        }
}
