/*
 * Pins how a version text is split into numbers and how two pairs of version and build are
 * ordered, with one table for each function. The rows of the second table rest on the splitting
 * shown in the first: versions decide, and builds count only when the versions are equal.
 */
#include "VoiceCore/AppVersionOrder.h"

#include <gtest/gtest.h>

using namespace VoiceCore;
using Components = std::vector<std::int64_t>;

TEST(AppVersionOrderTest, Components) {
    struct Case {
        const char* text;
        Components expected;
    };
    // Digits within one part are joined: "2-beta3" keeps 2 and 3 and gives 23. An empty part is
    // dropped, so "1..2" has two components, but a part without usable digits counts as 0.
    const std::vector<Case> cases{
        {"1.2.3", {1, 2, 3}},
        {"v1.2", {1, 2}},
        {"1..2", {1, 2}},
        {".1.2.", {1, 2}},
        {"1.2-beta3", {1, 23}},
        {"1.2.3rc1", {1, 2, 31}},
        {"１", {0}},                            // full-width digit: numeric but not ASCII
        {"1.½", {1, 0}},                        // a fraction is numeric
        {"1.x", {1, 0}},                        // nothing kept
        {"12345678901234567890", {0}},          // too large
        {"9223372036854775807", {INT64_MAX}},
        {"", {}},
        {"...", {}},
        {" 1 . 2 ", {1, 2}},
        {"1.\xff" "2", {1, 2}},                 // stray invalid byte is dropped
    };
    for (const auto& c : cases) EXPECT_EQ(AppVersionOrder::components(c.text), c.expected) << c.text;
}

TEST(AppVersionOrderTest, IsNewer) {
    struct Case {
        const char *version, *build, *current, *currentBuild;
        bool newer;
    };
    // Missing components count as 0, so "1.2" equals "1.2.0" and builds 6 and 5 decide. "12a" and
    // " 12" read as 0, while "+12" reads as 12.
    const std::vector<Case> cases{
        {"1.10", "", "1.9", "", true},
        {"1.9", "", "1.10", "", false},
        {"1.2", "6", "1.2.0", "5", true},
        {"1.2", "5", "1.2.0", "5", false},
        {"1.2.1", "", "1.2", "", true},
        {"1.2", "", "1.2.1", "", false},
        {"1.2", "12a", "1.2", "0", false},
        {"1.2", " 12", "1.2", "0", false},
        {"1.2", "+12", "1.2", "11", true},
        {"1.2", "", "1.2", "-1", true},
        {"1.2", "-1", "1.2", "", false},
        {"", "2", "", "1", true},
        {"", "", "", "", false},
        {"2.0", "1", "1.99", "900", true},
        {"1.2", "99999999999999999999", "1.2", "1", false},  // unreadable build counts as 0
        {"1.2", "-9223372036854775808", "1.2", "-9223372036854775807", false},
        {"1.2", "+", "1.2", "-", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + "(" + c.build + ") vs " + c.current + "(" + c.currentBuild + ")");
        EXPECT_EQ(AppVersionOrder::isNewer(c.version, c.build, c.current, c.currentBuild), c.newer);
        // A false row may mean equal or older, so only a true row fixes the answer for the swapped
        // order.
        if (c.newer) {
            EXPECT_FALSE(AppVersionOrder::isNewer(c.current, c.currentBuild, c.version, c.build));
        }
    }
}
