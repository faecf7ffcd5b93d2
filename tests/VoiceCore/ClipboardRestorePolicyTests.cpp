/*
 * Tests the choice between waiting, handing over to the receipt, and restoring after a grace time.
 * Without both supplied data and a receipt, the elapsed time decides; once both are there, only
 * the kind of receipt sets the grace time. The last test covers when a stale pending entry may be
 * released.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VoiceCore/ClipboardRestorePolicy.h"

using namespace VoiceCore;
using namespace VoiceCore::ClipboardRestorePolicy;

namespace {

TEST(ClipboardRestorePolicy, Decide) {
    using R = PasteReceipt;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        bool supplied;
        R receipt;
        double elapsed, timeout;
        Decision decision;
    };
    // The limit is inclusive: with a timeout of 8, 7.99 still waits and 8.0 does not. Grace grows
    // from exact (0.08) through relaxed (0.3) to dataOnly (1.0).
    const Case cases[] = {
        {false, R::exact, 0, 8, Decision::wait()},
        {false, R::exact, 8, 8, Decision::awaitReceipt()},
        {false, R::dataOnly, 100, 8, Decision::awaitReceipt()},
        {true, R::none, 7.99, 8, Decision::wait()},
        {true, R::none, 8.0, 8, Decision::awaitReceipt()},
        {true, R::exact, 0, 8, Decision::restore(0.08)},
        {true, R::relaxed, 3, 8, Decision::restore(0.3)},
        {true, R::dataOnly, 0.5, 8, Decision::restore(1.0)},
        {true, R::dataOnly, 20, 8, Decision::restore(1.0)},  // elapsed plays no part once a receipt is in
        {true, R::exact, nan, 8, Decision::restore(exactGraceSeconds)},
        {false, R::none, nan, 8, Decision::awaitReceipt()},   // a broken clock ends the polling
        {false, R::none, 1, nan, Decision::awaitReceipt()},
        {false, R::none, -1, 8, Decision::wait()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide(c.supplied, c.receipt, c.elapsed, c.timeout), c.decision)
            << c.supplied << " " << int(c.receipt) << " " << c.elapsed;
}

TEST(ClipboardRestorePolicy, DecisionEquality) {
    EXPECT_EQ(Decision::restore(0.3), Decision::restore(0.3));
    EXPECT_NE(Decision::restore(0.3), Decision::restore(1.0));
    EXPECT_NE(Decision::wait(), Decision::awaitReceipt());
    // Even with a grace of 0 a restore is not a wait, so equality must compare the kind as well as
    // the number.
    EXPECT_NE(Decision::restore(0), Decision::wait());
}

TEST(ClipboardRestorePolicy, StalePendingRelease) {
    EXPECT_TRUE(mayReleaseStalePending(8, 8));
    EXPECT_TRUE(mayReleaseStalePending(30, 8));
    EXPECT_FALSE(mayReleaseStalePending(7.5, 8));
    // An unreadable elapsed time releases the entry; otherwise it could stay pending without end.
    EXPECT_TRUE(mayReleaseStalePending(std::nan(""), 8));
}

}  // namespace
