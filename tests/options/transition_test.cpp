// An option that changes its type, size or constraint between two lists, and a front-end that
// calls it before it looks it up again: nothing of its value buffer may be read or written past
// the size it was shown, neither by the request, nor by the reply's value, nor by the log's value
// line. The buffer ends at an inaccessible page, so a byte too many ends the case; each case runs
// in a child process of its own so that the table counts such cases instead of stopping at the
// first.
#include "tests/options/options_support.h"
#include "tests/support/guarded_buffer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

using namespace options_support;

namespace {

constexpr int kOption = 1;
constexpr int kSwitch = 2;

// An option as a list describes it.
struct Kind {
    const char* name;
    int32_t type;
    int32_t size;
    int32_t constraint = SANE_CONSTRAINT_NONE;
};
const Kind kKinds[] = {
    {"int of size 2", SANE_TYPE_INT, 2},
    {"int of size 4", SANE_TYPE_INT, 4},
    {"int of size 8", SANE_TYPE_INT, 8},
    {"string of size 0", SANE_TYPE_STRING, 0},
    {"string of size 2", SANE_TYPE_STRING, 2},
    {"string of size 8", SANE_TYPE_STRING, 8},
    {"string of size 64", SANE_TYPE_STRING, 64},
    {"button", SANE_TYPE_BUTTON, 0},
    {"group", SANE_TYPE_GROUP, 0},
    {"word list", SANE_TYPE_INT, 4, SANE_CONSTRAINT_WORD_LIST},
    {"fixed range", SANE_TYPE_FIXED, 4, SANE_CONSTRAINT_RANGE},
    {"string list", SANE_TYPE_STRING, 8, SANE_CONSTRAINT_STRING_LIST},
};

bool Words(int32_t type) { return IsWordType(type); }

Bytes Describe(const Kind& k) {
    const Bytes d = Desc("value", "Value", "", k.type, SANE_UNIT_NONE, k.size, 5);
    switch (k.constraint) {
    case SANE_CONSTRAINT_WORD_LIST: return WordList(d, {2, 100, 200});
    case SANE_CONSTRAINT_RANGE: return Range(d, 0, 100 << 16, 1 << 16);
    case SANE_CONSTRAINT_STRING_LIST: return StringList(d, {"Color", "Gray"});
    default: return NoConstraint(d);
    }
}
Bytes List(const Kind& k) {
    return Descriptors({CountOption(), Describe(k),
                        NoConstraint(Desc("switch", "Switch", "", SANE_TYPE_BOOL, SANE_UNIT_NONE, 4, 5))});
}

// The program's answer to a call of the option as the second list describes it: a value that
// fills the whole new size.
Bytes Answer(const Kind& k) {
    if (Words(k.type)) {
        std::vector<int32_t> words;
        for (int32_t i = 0; i < std::max(1, k.size / 4); ++i)
            words.push_back(0x0A0B0C0D + i);
        return ControlWordsReply(words, k.type, k.size);
    }
    if (k.type == SANE_TYPE_STRING)
        return ControlStringReply(k.size > 0 ? std::string(static_cast<size_t>(k.size - 1), 'y') + '\0' : "",
                                  k.size);
    return ControlOtherReply(k.type, 0, 0);
}

// What the front-end's buffer holds before the call: a text as long as it takes, or words.
std::string Filled(const Kind& k) {
    std::string b(static_cast<size_t>(k.size), '\0');
    if (k.type == SANE_TYPE_STRING && k.size > 0)
        b.replace(0, b.size() - 1, b.size() - 1, 'x');
    else
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<char>(0x11 * (i % 4 + 1));
    return b;
}

struct Expected {
    SANE_Status status;
    std::string request; // empty: nothing goes out
};

// What the call sends and returns. It carries the new type and size, reads no more of the
// buffer than the smaller of the two sizes, and a set that cannot take one word from there is
// refused unsent; SET_AUTO sends no byte of the caller's.
Expected Expect(const Kind& before, const Kind& after, SANE_Action action, const std::string& buffer) {
    const size_t capacity = static_cast<size_t>(std::min(before.size, after.size));
    std::string request = ControlOptionRequest(kOption, action, after.type, after.size);
    if (action == SANE_ACTION_GET_VALUE) return {SANE_STATUS_GOOD, request};
    if (Words(after.type)) {
        if (after.size != 4) return {SANE_STATUS_INVAL, ""};
        if (action == SANE_ACTION_SET_AUTO) return {SANE_STATUS_GOOD, request + Bytes().word(0).str()};
        if (capacity < 4) return {SANE_STATUS_INVAL, ""};
        SANE_Word w;
        std::memcpy(&w, buffer.data(), sizeof w);
        return {SANE_STATUS_GOOD, request + Bytes().word(w).str()};
    }
    if (after.type == SANE_TYPE_STRING) {
        std::string text;
        if (action == SANE_ACTION_SET_VALUE) text = buffer.substr(0, strnlen(buffer.data(), capacity));
        return {SANE_STATUS_GOOD,
                request + text + std::string(static_cast<size_t>(after.size) - text.size(), '\0')};
    }
    return {SANE_STATUS_GOOD, request};
}

// One case, in the child: the first list, a set of the switch whose reply asks for the options
// again, and the call, which fetches the second list first.
void RunCase(bool log, const Kind& before, const Kind& after, SANE_Action action) {
    const std::string filled = Filled(before);
    const Expected e = Expect(before, after, action, filled);
    const std::string set_switch =
        ControlOptionRequest(kSwitch, SANE_ACTION_SET_VALUE, SANE_TYPE_BOOL, 4) + Bytes().word(1).str();
    peer::Script script = Steps()
                              .expect(GetOptionDescriptorsRequest())
                              .write(List(before))
                              .expect(set_switch)
                              .write(ControlWordsReply({1}, SANE_TYPE_BOOL, 4, SANE_INFO_RELOAD_OPTIONS))
                              .expect(GetOptionDescriptorsRequest())
                              .write(List(after));
    if (!e.request.empty()) script.expect(e.request).write(Answer(after));
    Session s(log);
    s.open(script);
    const SANE_Option_Descriptor* d = s.desc(kOption);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->size, before.size);
    testing_support::CGuardedBuffer buffer(static_cast<size_t>(d->size));
    std::memcpy(buffer.data(), filled.data(), filled.size());
    SANE_Word on = 1;
    ASSERT_EQ(s.control(kSwitch, SANE_ACTION_SET_VALUE, &on), SANE_STATUS_GOOD);

    SANE_Int info = 0;
    EXPECT_EQ(s.control(kOption, action, buffer.data(), &info), e.status);
    // Nothing past the smaller size was written; the reply's value landed within it.
    const size_t capacity = static_cast<size_t>(std::min(before.size, after.size));
    const std::string now(reinterpret_cast<const char*>(buffer.data()), filled.size());
    EXPECT_EQ(peer::Hex(now.substr(capacity)), peer::Hex(filled.substr(capacity)));
    if (action == SANE_ACTION_GET_VALUE && Words(after.type) && capacity >= 4) {
        SANE_Word w;
        std::memcpy(&w, buffer.data(), sizeof w);
        EXPECT_EQ(w, 0x0A0B0C0D);
    }
    if (action == SANE_ACTION_GET_VALUE && after.type == SANE_TYPE_STRING && capacity > 0 && after.size > 0) {
        const size_t n = std::min(capacity, static_cast<size_t>(after.size)) - 1;
        EXPECT_EQ(now.substr(0, n + 1), std::string(n, 'y') + '\0');
    }
    EXPECT_EQ(peer::Hex(s.sent()), peer::Hex(GetOptionDescriptorsRequest() + set_switch +
                                             GetOptionDescriptorsRequest() + e.request));
}

class Transitions : public ::testing::TestWithParam<bool> {};

TEST_P(Transitions, NothingPastWhatTheFrontEndWasShown) {
    const bool log = GetParam();
    int cases = 0, failed = 0;
    for (const Kind& before : kKinds)
        for (const Kind& after : kKinds)
            for (SANE_Action action : {SANE_ACTION_GET_VALUE, SANE_ACTION_SET_VALUE, SANE_ACTION_SET_AUTO}) {
                const std::string name = std::string(before.name) + " to " + after.name + ", " +
                                         (action == SANE_ACTION_GET_VALUE   ? "get"
                                          : action == SANE_ACTION_SET_VALUE ? "set"
                                                                            : "auto");
                ++cases;
                std::fflush(nullptr);
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    // The child inherits the failures recorded so far: only its own count.
                    const ::testing::TestResult& result =
                        *::testing::UnitTest::GetInstance()->current_test_info()->result();
                    const int from = result.total_part_count();
                    RunCase(log, before, after, action);
                    std::fflush(nullptr);
                    bool failed_here = false;
                    for (int i = from; i < result.total_part_count(); ++i)
                        failed_here = failed_here || result.GetTestPartResult(i).failed();
                    ::_exit(failed_here ? 1 : 0);
                }
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
                ++failed;
                ADD_FAILURE() << name << ": "
                              << (WIFSIGNALED(status) ? std::string("ended by ") + strsignal(WTERMSIG(status))
                                                      : "exit status " + std::to_string(WEXITSTATUS(status)));
            }
    std::printf("%d transitions, %d failed, log %s\n", cases, failed, log ? "on" : "off");
}

INSTANTIATE_TEST_SUITE_P(Log, Transitions, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "On" : "Off"; });

// Without any refresh: an integer published with size 2 whose get reply says size 4. The next
// request carries 4, but the front-end's buffer still holds 2 bytes: a set is refused unsent.
TEST(Transitions, AReplyThatGrowsTheSizeGivesTheBufferNoMore) {
    Session s(true);
    s.open(Steps()
               .expect(GetOptionDescriptorsRequest())
               .write(List(kKinds[0]))
               .expect(ControlOptionRequest(kOption, SANE_ACTION_GET_VALUE, SANE_TYPE_INT, 2))
               .write(ControlWordsReply({7}, SANE_TYPE_INT, 4)));
    const SANE_Option_Descriptor* d = s.desc(kOption);
    ASSERT_NE(d, nullptr);
    testing_support::CGuardedBuffer buffer(2);
    EXPECT_EQ(s.control(kOption, SANE_ACTION_GET_VALUE, buffer.data()), SANE_STATUS_GOOD);
    EXPECT_TRUE(buffer.untouched_from(0)) << "a word was written into two bytes";
    EXPECT_EQ(s.control(kOption, SANE_ACTION_SET_VALUE, buffer.data()), SANE_STATUS_INVAL);
    EXPECT_EQ(peer::Hex(s.sent()),
              peer::Hex(GetOptionDescriptorsRequest() +
                        ControlOptionRequest(kOption, SANE_ACTION_GET_VALUE, SANE_TYPE_INT, 2)));
    EXPECT_TRUE(Has(LogMessages(),
                    "option 1: a set reads a word, but the buffer the front-end was shown holds 2 bytes"))
        << testing_support::ReadLog();
}

} // namespace
