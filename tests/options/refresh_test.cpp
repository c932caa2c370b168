// Descriptors fetched again: a control reply with SANE_INFO_RELOAD_OPTIONS has the next call that
// needs the descriptors fetch them once more, through the loaded library against the scripted
// peer. What the front-end looked up before stays at its address: the descriptor's slot shows the
// new list, and the texts and lists it pointed to still hold what they held. A refresh that
// fails keeps the last good descriptors, and the log changes nothing on the wire.
#include "tests/options/options_support.h"
#include "tests/support/guarded_buffer.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

using namespace options_support;

namespace {

// One option as a program lists it, and as a front-end should see it.
struct Spec {
    const char* name;
    const char* title;
    int32_t type;
    int32_t size;
    int32_t cap;
    int32_t constraint = SANE_CONSTRAINT_NONE;
    std::vector<const char*> strings = {};
    SANE_Range range = {};
    std::vector<int32_t> words = {};
};

Bytes Encode(const Spec& s) {
    const Bytes d = Desc(s.name, s.title, "", s.type, SANE_UNIT_NONE, s.size, s.cap);
    switch (s.constraint) {
    case SANE_CONSTRAINT_RANGE: return Range(d, s.range.min, s.range.max, s.range.quant);
    case SANE_CONSTRAINT_WORD_LIST: return WordList(d, s.words);
    case SANE_CONSTRAINT_STRING_LIST: return StringList(d, s.strings);
    default: return NoConstraint(d);
    }
}
Bytes List(const std::vector<Spec>& specs) {
    std::vector<Bytes> descs;
    for (const Spec& s : specs)
        descs.push_back(Encode(s));
    return Descriptors(descs);
}

std::string Text(const char* t) { return t ? t : "<null>"; }

// The texts and the constraint, read through the pointers of a descriptor.
std::string Pieces(const SANE_Option_Descriptor& d) {
    std::string out = Text(d.name) + "|" + Text(d.title) + "|";
    switch (RawEnum(d.constraint_type)) {
    case SANE_CONSTRAINT_RANGE:
        return out + "range " + std::to_string(d.constraint.range->min) + ".." +
               std::to_string(d.constraint.range->max) + "/" + std::to_string(d.constraint.range->quant);
    case SANE_CONSTRAINT_WORD_LIST:
        out += "words";
        for (SANE_Word i = 1; i <= d.constraint.word_list[0]; ++i)
            out += " " + std::to_string(d.constraint.word_list[i]);
        return out;
    case SANE_CONSTRAINT_STRING_LIST:
        out += "strings";
        for (const SANE_String_Const* s = d.constraint.string_list; *s != nullptr; ++s)
            out += std::string(" ") + *s;
        return out;
    default: return out + "none";
    }
}
std::string Pieces(const Spec& s) {
    std::string out = Text(s.name) + "|" + Text(s.title) + "|";
    switch (s.constraint) {
    case SANE_CONSTRAINT_RANGE:
        return out + "range " + std::to_string(s.range.min) + ".." + std::to_string(s.range.max) + "/" +
               std::to_string(s.range.quant);
    case SANE_CONSTRAINT_WORD_LIST:
        out += "words";
        for (size_t i = 1; i < s.words.size(); ++i)
            out += " " + std::to_string(s.words[i]);
        return out;
    case SANE_CONSTRAINT_STRING_LIST:
        out += "strings";
        for (const char* t : s.strings)
            out += std::string(" ") + t;
        return out;
    default: return out + "none";
    }
}
// The whole descriptor as the front-end sees it.
std::string Seen(const SANE_Option_Descriptor& d) {
    return Pieces(d) + "|type " + std::to_string(RawEnum(d.type)) + " size " + std::to_string(d.size) +
           " cap " + std::to_string(d.cap);
}
std::string Seen(const Spec& s, int32_t extra_cap = 0) {
    return Pieces(s) + "|type " + std::to_string(s.type) + " size " + std::to_string(s.size) + " cap " +
           std::to_string(s.cap | extra_cap);
}

constexpr int32_t kSettable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
enum : int { kCountOpt, kMode, kLevel, kResolution, kPreview, kOptions };

Spec CountSpec() { return {"", "Number of options", SANE_TYPE_INT, 4, SANE_CAP_SOFT_DETECT}; }
std::vector<Spec> FirstList() {
    return {
        CountSpec(),
        {"mode",
         "Scan mode",
         SANE_TYPE_STRING,
         8,
         kSettable,
         SANE_CONSTRAINT_STRING_LIST,
         {"Color", "Gray", "Lineart"}},
        {"level", "Level", SANE_TYPE_INT, 4, kSettable, SANE_CONSTRAINT_RANGE, {}, {0, 100, 1}},
        {"resolution",
         "Resolution",
         SANE_TYPE_INT,
         4,
         kSettable,
         SANE_CONSTRAINT_WORD_LIST,
         {},
         {},
         {3, 100, 200, 300}},
        {"preview", "Preview", SANE_TYPE_BOOL, 4, kSettable},
    };
}

// The set that every row makes: mode to Lineart, 8 raw bytes.
std::string ModeSet() {
    return ControlOptionRequest(kMode, SANE_ACTION_SET_VALUE, SANE_TYPE_STRING, 8) +
           std::string("Lineart\0", 8);
}
Bytes Flagged(int32_t info = SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS,
              int32_t status = SANE_STATUS_GOOD) {
    return ControlStringReply(std::string("Lineart\0", 8), 8, info, status);
}

enum class Refresh {
    none,      // no fetch may follow
    whole,     // the new list comes whole
    cut,       // the new list ends early: the handle is given up
    past,      // the new list's count is past kMaxDescriptors: refused, the handle given up
    refused,   // a count of 0: no list, and the handle works on
    cancelled, // a cancel lands while the new list is awaited
};

struct Row {
    const char* name;
    Bytes reply; // to the mode set
    SANE_Status set_status;
    Refresh refresh;
    std::vector<Spec> next; // the list the refresh brings
    const char* log = nullptr;
};

std::vector<Row> Rows() {
    auto changed = [](auto change) {
        std::vector<Spec> l = FirstList();
        change(l);
        return l;
    };
    return {
        {"a changed capability", Flagged(), SANE_STATUS_GOOD, Refresh::whole,
         changed([](auto& l) { l[kLevel].cap |= SANE_CAP_INACTIVE; }), "descriptors fetched again: 5"},
        {"a changed string list and title", Flagged(), SANE_STATUS_GOOD, Refresh::whole, changed([](auto& l) {
             l[kMode].strings = {"Color", "Gray", "Lineart", "Halftone"};
             l[kMode].title = "Mode of the scan";
         })},
        {"a changed range", Flagged(), SANE_STATUS_GOOD, Refresh::whole, changed([](auto& l) {
             l[kLevel].range = {0, 255, 1};
         })},
        {"a changed word list", Flagged(), SANE_STATUS_GOOD, Refresh::whole, changed([](auto& l) {
             l[kResolution].words = {2, 150, 600};
         })},
        {"one more option", Flagged(), SANE_STATUS_GOOD, Refresh::whole, changed([](auto& l) {
             l.push_back({"threshold",
                          "Threshold",
                          SANE_TYPE_INT,
                          4,
                          kSettable,
                          SANE_CONSTRAINT_RANGE,
                          {},
                          {0, 255, 1}});
         }),
         "option list grew from 5 to 6 descriptors (6 slots)"},
        {"one fewer option", Flagged(), SANE_STATUS_GOOD, Refresh::whole,
         changed([](auto& l) { l.pop_back(); }),
         "option list shrank from 5 to 4 descriptors; options 4 and up are inactive"},
        {"a list cut short", Flagged(), SANE_STATUS_GOOD, Refresh::cut,
         changed([](auto& l) { l[kLevel].title = "Cut"; })},
        {"a list past a bound",
         Flagged(),
         SANE_STATUS_GOOD,
         Refresh::past,
         {},
         "4097 is past kMaxDescriptors"},
        {"a refused list", Flagged(), SANE_STATUS_GOOD, Refresh::refused,
         changed([](auto& l) { l[kLevel].title = "Asked again"; }),
         "descriptors refused (count 0): the last ones stay"},
        {"a cancelled refresh", Flagged(), SANE_STATUS_GOOD, Refresh::cancelled,
         changed([](auto& l) { l[kLevel].title = "Cancelled"; })},
        {"a refused set with the bit",
         Flagged(SANE_INFO_RELOAD_OPTIONS, SANE_STATUS_INVAL),
         SANE_STATUS_INVAL,
         Refresh::none,
         {}},
        {"a reply without the bit", Flagged(SANE_INFO_RELOAD_PARAMS), SANE_STATUS_GOOD, Refresh::none, {}},
    };
}

bool GivenUp(const Row& r) { return r.refresh == Refresh::cut || r.refresh == Refresh::past; }

// The peer's side of one row: the first list, the set's reply, the refresh as the row says, and
// the reply to a get of the level where the handle works on.
peer::Script Script(const Row& r) {
    peer::Script s = Steps().read(8).write(List(FirstList())).read(ModeSet().size()).write(r.reply);
    switch (r.refresh) {
    case Refresh::none: break;
    case Refresh::whole: s.read(8).write(List(r.next)); break;
    case Refresh::cut: s.read(8).write_cut(List(r.next), List(r.next).size() - 20); break;
    case Refresh::past:
        s.read(8).write(Bytes().word(wire::kMaxDescriptors + 1).append(Encode(CountSpec())));
        break;
    // A refresh that did not happen is tried again by the next lookup.
    case Refresh::refused:
        s.expect(GetOptionDescriptorsRequest()).reply({0});
        s.expect(GetOptionDescriptorsRequest()).write(List(r.next));
        break;
    case Refresh::cancelled:
        // The list comes once the case has cancelled; the cancel's own request follows it.
        s.read(8).wait_file("go").write(List(r.next)).expect(CancelRequest()).write(CancelReply());
        s.expect(GetOptionDescriptorsRequest()).write(List(r.next));
        break;
    }
    if (!GivenUp(r)) s.read(28).write(ControlWordsReply({7}));
    return s;
}

// Runs the lookup on a thread of its own and cancels once it waits for the new list.
const SANE_Option_Descriptor* CancelledLookup(Session& s, int option) {
    std::atomic<long> tid{0};
    const SANE_Option_Descriptor* got = reinterpret_cast<const SANE_Option_Descriptor*>(1);
    std::thread lookup([&] {
        tid = static_cast<long>(::syscall(SYS_gettid));
        got = s.desc(option);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((tid == 0 || !testing_support::WaitingOn(tid, -1)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s.lib.cancel(s.h);
    std::ofstream("go").put('\n');
    lookup.join();
    return got;
}

class RefreshTable : public ::testing::TestWithParam<bool> {};

TEST_P(RefreshTable, EachRowAsTheFrontEndAndTheWireSeeIt) {
    const bool log = GetParam();
    const std::vector<Spec> first = FirstList();
    for (const Row& r : Rows()) {
        SCOPED_TRACE(r.name);
        Session s(log);
        s.open(Script(r));
        // The front-end walks the options and keeps what it was given.
        std::vector<const SANE_Option_Descriptor*> slots;
        std::vector<SANE_Option_Descriptor> kept;
        for (int i = 0; i < kOptions; ++i) {
            slots.push_back(s.desc(i));
            ASSERT_NE(slots.back(), nullptr);
            kept.push_back(*slots.back());
        }
        char value[8] = "Lineart";
        SANE_Int info = -1;
        EXPECT_EQ(s.control(kMode, SANE_ACTION_SET_VALUE, value, &info), r.set_status);

        // The first lookup after the set is the one that fetches; one whose refresh fails
        // answers from the last good list all the same, since front-ends take a null lookup for
        // a descriptor.
        const bool whole = r.refresh == Refresh::whole;
        const SANE_Option_Descriptor* d =
            r.refresh == Refresh::cancelled ? CancelledLookup(s, kLevel) : s.desc(kLevel);
        EXPECT_EQ(d, slots[kLevel]);

        // A refused or cancelled refresh answered from the last good list, and the next lookup
        // asks again; the lookups of a given-up handle answer from the last good list.
        const bool retried = r.refresh == Refresh::refused || r.refresh == Refresh::cancelled;
        if (retried) {
            EXPECT_EQ(Seen(*d), Seen(first[kLevel]));
        }
        // What the lookups give now: the new list in the old slots, slots past a shorter list
        // inactive, a new slot for a longer one; after a given-up refresh, the last good list.
        const std::vector<Spec>& now = whole || retried ? r.next : first;
        const int listed = static_cast<int>(now.size());
        for (int i = 0; i < std::max(listed, static_cast<int>(kOptions)); ++i) {
            SCOPED_TRACE("option " + std::to_string(i));
            const SANE_Option_Descriptor* later = s.desc(i);
            ASSERT_NE(later, nullptr);
            if (i < kOptions) {
                EXPECT_EQ(later, slots[static_cast<size_t>(i)]) << "the descriptor moved";
            }
            EXPECT_EQ(Seen(*later), i < listed ? Seen(now[static_cast<size_t>(i)])
                                               : Seen(first[static_cast<size_t>(i)], SANE_CAP_INACTIVE));
        }
        EXPECT_EQ(s.desc(std::max(listed, static_cast<int>(kOptions))), nullptr);
        // The pieces the front-end was given before hold what they held.
        for (int i = 0; i < kOptions; ++i)
            EXPECT_EQ(Pieces(kept[static_cast<size_t>(i)]), Pieces(first[static_cast<size_t>(i)]))
                << "option " << i;
        // A slot past the list's end is refused without an exchange.
        if (listed < kOptions) {
            SANE_Word w = 0;
            EXPECT_EQ(s.control(kPreview, SANE_ACTION_GET_VALUE, &w), SANE_STATUS_INVAL);
        }

        // One fetch for the flagged reply, and no more; a given-up handle sends nothing further.
        std::string wire = GetOptionDescriptorsRequest() + ModeSet();
        if (r.refresh != Refresh::none) wire += GetOptionDescriptorsRequest();
        if (r.refresh == Refresh::cancelled) wire += CancelRequest();
        if (retried) wire += GetOptionDescriptorsRequest();
        SANE_Word level = 0;
        EXPECT_EQ(s.control(kLevel, SANE_ACTION_GET_VALUE, &level),
                  GivenUp(r) ? SANE_STATUS_IO_ERROR : SANE_STATUS_GOOD);
        if (!GivenUp(r)) {
            EXPECT_EQ(level, 7);
            wire += ControlOptionRequest(kLevel, SANE_ACTION_GET_VALUE, SANE_TYPE_INT, 4);
        }
        if (log && r.log != nullptr) {
            EXPECT_NE(testing_support::ReadLog().find(r.log), std::string::npos)
                << testing_support::ReadLog();
        }
        EXPECT_EQ(peer::Hex(r.refresh == Refresh::cut ? s.received() : s.sent()), peer::Hex(wire));
    }
}

INSTANTIATE_TEST_SUITE_P(Log, RefreshTable, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "On" : "Off"; });

// A front-end sized its buffer from the size it looked up. After a refresh that grew an option,
// a get writes no more than that until the front-end looks the option up again (the library's
// own lookups for its log do not count), and the whole new size once it has. Each buffer ends
// at an inaccessible page, so one word too many ends the case.
class RefreshCapacity : public ::testing::TestWithParam<bool> {};

TEST_P(RefreshCapacity, AGetWritesNoMoreThanTheFrontEndLastSaw) {
    std::vector<Spec> first = FirstList();
    first.push_back({"gamma", "Gamma table", SANE_TYPE_INT, 8, kSettable});
    std::vector<Spec> next = first;
    next.back().size = 16;
    const int gamma = static_cast<int>(first.size()) - 1;
    const Bytes table = ControlWordsReply({11, 22, 33, 44}, SANE_TYPE_INT, 16);
    const std::string get = ControlOptionRequest(gamma, SANE_ACTION_GET_VALUE, SANE_TYPE_INT, 16);

    Session s(GetParam());
    s.open(Steps()
               .read(8)
               .write(List(first))
               .read(ModeSet().size())
               .write(Flagged())
               .read(8)
               .write(List(next))
               .read(get.size())
               .write(table)
               .read(get.size())
               .write(table)
               .read(get.size())
               .write(table));
    const SANE_Option_Descriptor* d = s.desc(gamma);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->size, 8);
    testing_support::CGuardedBuffer small(static_cast<size_t>(d->size));
    char mode[8] = "Lineart";
    ASSERT_EQ(s.control(kMode, SANE_ACTION_SET_VALUE, mode), SANE_STATUS_GOOD);

    // The get fetches the new list first, and asks for the new size; two words fit.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(s.control(gamma, SANE_ACTION_GET_VALUE, small.data()), SANE_STATUS_GOOD);
        SANE_Word w[2];
        std::memcpy(w, small.data(), sizeof w);
        EXPECT_EQ(w[0], 11);
        EXPECT_EQ(w[1], 22);
        EXPECT_TRUE(small.untouched_from(8));
    }
    EXPECT_EQ(d->size, 16) << "the slot shows the new size";

    // Looked up again, the whole new size.
    ASSERT_EQ(s.desc(gamma), d);
    testing_support::CGuardedBuffer large(static_cast<size_t>(d->size));
    ASSERT_EQ(s.control(gamma, SANE_ACTION_GET_VALUE, large.data()), SANE_STATUS_GOOD);
    SANE_Word w[4];
    std::memcpy(w, large.data(), sizeof w);
    EXPECT_EQ(std::vector<SANE_Word>(w, w + 4), (std::vector<SANE_Word>{11, 22, 33, 44}));
    EXPECT_EQ(peer::Hex(s.sent()), peer::Hex(GetOptionDescriptorsRequest() + ModeSet() +
                                             GetOptionDescriptorsRequest() + get + get + get));
}

INSTANTIATE_TEST_SUITE_P(Log, RefreshCapacity, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "On" : "Off"; });

// The call that needs the descriptors may be a control call: it fetches them first, and its
// request carries the type and size of the new list.
TEST(Refresh, AControlCallFetchesFirst) {
    std::vector<Spec> next = FirstList();
    next[kLevel].type = SANE_TYPE_FIXED;
    next[kLevel].range = {0, 100 << 16, 1 << 16};
    Session s(true);
    s.open(Steps()
               .read(8)
               .write(List(FirstList()))
               .read(ModeSet().size())
               .write(Flagged())
               .read(8)
               .write(List(next))
               .read(28)
               .write(ControlWordsReply({5 << 16}, SANE_TYPE_FIXED))
               .read(28)
               .write(ControlWordsReply({6 << 16}, SANE_TYPE_FIXED)));
    char mode[8] = "Lineart";
    ASSERT_EQ(s.control(kMode, SANE_ACTION_SET_VALUE, mode), SANE_STATUS_GOOD);
    SANE_Word level = 0;
    ASSERT_EQ(s.control(kLevel, SANE_ACTION_GET_VALUE, &level), SANE_STATUS_GOOD);
    EXPECT_EQ(level, 5 << 16);
    ASSERT_EQ(s.control(kLevel, SANE_ACTION_GET_VALUE, &level), SANE_STATUS_GOOD);
    EXPECT_EQ(level, 6 << 16);
    const SANE_Option_Descriptor* d = s.desc(kLevel);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(RawEnum(d->type), SANE_TYPE_FIXED);
    EXPECT_EQ(d->constraint.range->max, 100 << 16);
    const std::string get = ControlOptionRequest(kLevel, SANE_ACTION_GET_VALUE, SANE_TYPE_FIXED, 4);
    EXPECT_EQ(peer::Hex(s.sent()), peer::Hex(GetOptionDescriptorsRequest() + ModeSet() +
                                             GetOptionDescriptorsRequest() + get + get));
    // The dump shows the list as it came again.
    EXPECT_NE(testing_support::ReadLog().find("      min 0.000000 max 100.000000 quant 1.000000"),
              std::string::npos);
}

} // namespace
