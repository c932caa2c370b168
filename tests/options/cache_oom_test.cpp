// The option cache when memory runs out while it takes a later list: every allocation of the take
// in turn fails once. A take that fails must leave the descriptors as they were, and one that
// returns must have taken the new list whole; the program replaces operator new for that
// (failing_heap.cpp), so it runs on its own.
#include "proxy/option_cache.h"

#include "tests/support/failing_heap.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

namespace {

// A list of three options, each with a title of this pass and a string list.
std::vector<wire::Descriptor> List(const std::string& pass) {
    std::vector<wire::Descriptor> list(3);
    for (size_t i = 0; i < list.size(); ++i) {
        wire::Descriptor& d = list[i];
        d.name = "option-" + std::to_string(i);
        d.title = "Option " + std::to_string(i) + " " + pass;
        d.type = SANE_TYPE_STRING;
        d.size = 16;
        d.constraint_type = SANE_CONSTRAINT_STRING_LIST;
        d.strings = {"Color " + pass, "Gray " + pass};
    }
    return list;
}

} // namespace

// A store bound of 0: every take ends with a trim of the store, after the list is written.
TEST(OptionCacheOutOfMemory, ATakeEitherFailsAndChangesNothingOrTakesTheWholeList) {
    int failures = 0;
    bool taken = false;
    for (long n = 0; n < 10000 && !taken; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        COptionCache cache(0);
        cache.take(List("first"));
        cache.mark_stale();
        std::vector<wire::Descriptor> second = List("second");
        heap::FailAfter(n);
        try {
            cache.take(std::move(second));
            heap::FailNone();
            taken = true;
            EXPECT_FALSE(cache.stale());
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(std::string(cache.descriptor(i)->title), "Option " + std::to_string(i) + " second");
                EXPECT_EQ(std::string(cache.descriptor(i)->constraint.string_list[1]), "Gray second");
            }
        } catch (const std::bad_alloc&) {
            heap::FailNone();
            ++failures;
            EXPECT_TRUE(cache.stale()) << "a failed take cleared the stale mark";
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(std::string(cache.descriptor(i)->title), "Option " + std::to_string(i) + " first");
                EXPECT_EQ(std::string(cache.descriptor(i)->constraint.string_list[0]), "Color first");
            }
        }
    }
    EXPECT_TRUE(taken);
    EXPECT_GT(failures, 0);
}
