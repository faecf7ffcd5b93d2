/*
 * Checks how leases on a cache limit lower it and give it back, with a plain variable in place of
 * the real limit. The coordinator reaches that variable through two callbacks that also count
 * their calls. The tests take and drop leases in a fixed order and look at the limit after each
 * step, so their statements can't be reordered. The remaining tests cover the ceilings per model
 * size and the wording of the memory reports.
 */
#include <gtest/gtest.h>

#include "Qwen3ASR/CacheLimit.h"
#include "Qwen3ASR/Recogniser.h"

using namespace Qwen3ASR;

namespace {
constexpr std::int64_t GiB = std::int64_t(1) << 30;

struct FakeLimit {
    std::int64_t limit;
    int reads = 0, writes = 0;
    // Both callbacks hold `this`, so the FakeLimit must stay in place and outlive the coordinator
    // and its leases. The tests ensure this by declaring it first.
    std::shared_ptr<Qwen3ASRCacheLimitCoordinator> coordinator() {
        return std::make_shared<Qwen3ASRCacheLimitCoordinator>([this] { return ++reads, limit; },
                                                               [this](std::int64_t v) { ++writes, limit = v; });
    }
};
} // namespace

TEST(CacheLimit, SmallestCeilingWinsAndTheBaselineReturns) {
    FakeLimit fake{10 * GiB};
    auto c = fake.coordinator();
    auto one = c->acquire(1 * GiB);
    EXPECT_EQ(fake.limit, 1 * GiB);
    auto four = c->acquire(4 * GiB);
    EXPECT_EQ(fake.limit, 1 * GiB);
    // The limit goes up to the smallest ceiling still held, 4 GiB, and not straight to the
    // baseline of 10 GiB.
    one.reset();
    EXPECT_EQ(fake.limit, 4 * GiB);
    four->release();
    EXPECT_EQ(fake.limit, 10 * GiB);
    EXPECT_FALSE(c->baselineLimit().has_value());
    EXPECT_FALSE(c->appliedLimit().has_value());
    // release() ended the lease but the object is still there, so the write count is noted before
    // destroying it.
    const int writes = fake.writes;
    four.reset();  // a second release changes nothing
    EXPECT_EQ(fake.writes, writes);
    EXPECT_EQ(c->leaseCount(), 0u);
}

TEST(CacheLimit, LowerExistingLimitIsKept) {
    // 512 MiB is already below the 1 GiB ceiling, so there is nothing to lower and the write count
    // stays at 0.
    FakeLimit fake{512 << 20};
    auto c = fake.coordinator();
    auto lease = c->acquire(1 * GiB);
    EXPECT_EQ(fake.limit, 512 << 20);
    EXPECT_EQ(fake.writes, 0);
    lease.reset();
    EXPECT_EQ(fake.limit, 512 << 20);
}

TEST(CacheLimit, OutsideChangeBecomesTheBaseline) {
    FakeLimit fake{10 * GiB};
    auto c = fake.coordinator();
    auto one = c->acquire(1 * GiB);
    fake.limit = 2 * GiB;  // somebody else
    // The coordinator had set 1 GiB and now finds 2 GiB, so it takes 2 as the new baseline. The
    // limit becomes min(2, 1, 3) = 1, then min(2, 3) = 2 once the first lease goes, and 2 remains
    // at the end.
    auto three = c->acquire(3 * GiB);
    EXPECT_EQ(fake.limit, 1 * GiB);
    EXPECT_EQ(c->baselineLimit(), 2 * GiB);
    one.reset();
    EXPECT_EQ(fake.limit, 2 * GiB);
    three.reset();
    EXPECT_EQ(fake.limit, 2 * GiB);
}

TEST(CacheLimit, NonPositiveCeilingGivesNoLeaseAndReadsNothing) {
    FakeLimit fake{10 * GiB};
    auto c = fake.coordinator();
    EXPECT_EQ(c->acquire(0), nullptr);
    EXPECT_EQ(c->acquire(-5), nullptr);
    // Zero reads show that the ceiling is checked before the limit is touched.
    EXPECT_EQ(fake.reads, 0);
}

TEST(CacheLimit, CeilingsPerModelSize) {
    // In these rows the large ceiling is a quarter of the memory, while the small one stays at 1
    // GiB until the 4 GiB machine halves it.
    const struct {
        std::uint64_t memory;
        std::int64_t small, large;
    } cases[] = {{16ull << 30, 1 * GiB, 4 * GiB}, {8ull << 30, 1 * GiB, 2 * GiB}, {4ull << 30, GiB / 2, 1 * GiB}};
    for (const auto& c : cases) {
        EXPECT_EQ(ASRModelSizes::cacheCeiling(ASRModelSize::small, c.memory), c.small);
        EXPECT_EQ(ASRModelSizes::cacheCeiling(ASRModelSize::large, c.memory), c.large);
    }
}

TEST(CacheLimit, MemoryReportTexts) {
    const auto warning = Qwen3ASRMemory::largeRAMWarning(16ull << 30);
    EXPECT_EQ(warning,
              "[Qwen3ASR] Warning: loading 1.7B variant on 16.0 GB Mac.\n"
              "[Qwen3ASR]   The 1.7B model has been observed to swap and stall on <24 GB systems\n"
              "[Qwen3ASR]   when other apps are running. If you see a hang, consider:\n"
              "[Qwen3ASR]     quarnel/Qwen3-ASR-0.6B-MLX-8bit   (recommended for 8-16 GB)\n"
              "[Qwen3ASR]     quarnel/Qwen3-ASR-1.7B-MLX-4bit   (smaller, similar quality)\n");
    // One byte less than 16 GiB still rounds to 16.0 at one decimal.
    EXPECT_NE(Qwen3ASRMemory::largeRAMWarning(17179869183ull).find(" 16.0 GB Mac."), std::string::npos);
    // The snapshot is in bytes and its MB are units of 2^20, so 412 << 20 prints as 412.
    EXPECT_EQ(Qwen3ASRMemory::formatSnapshot({412ll << 20, 0, 950ll << 20}, "pre-load"),
              "[Qwen3ASR][mem] pre-load: active=412 MB cache=0 MB peak=950 MB");
}
