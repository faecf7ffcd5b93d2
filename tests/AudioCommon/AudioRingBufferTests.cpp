/*
 * Compares two ring buffers with opposite policies when full. AudioRingBuffer drops its oldest
 * samples and pads short reads with zeros, while AudioSampleRingBuffer refuses what does not fit
 * and reports how many samples it moved. The tables and loops carry positions past the end of the
 * storage, where order is easiest to lose, and one test runs several writers against a reader.
 */
#include "AudioCommon/AudioRingBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace AudioCommon;

namespace {

// Shrinks the result to the count that read() returned, so comparisons cover delivered samples and
// not the fill value.
std::vector<float> readSample(AudioSampleRingBuffer& ring, std::int64_t n, float fill = -9) {
    std::vector<float> out(std::size_t(n), fill);
    out.resize(std::size_t(ring.read(out.data(), n)));
    return out;
}

} // namespace

TEST(AudioRingBuffer, KeepsTheNewestAndPadsReadsWithSilence) {
    // A step writes before it reads, so an empty write gives a pure read and a read of 0 gives a
    // pure write.
    struct Step {
        std::vector<float> write;
        std::int64_t read;
        std::vector<float> expected;
        std::int64_t availableAfter;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // With capacity 4, writing six samples drops 1 and 2, and a read of six returns 3, 4, 5, 6 and
    // two zeros. In the wrapping case, 3 is still unread when 4, 5 and 6 arrive, which fills the
    // ring exactly.
    const Case cases[] = {
        {"fresh ring reads zeros", {{{}, 3, {0, 0, 0}, 0}}},
        {"overflow pushes out the oldest", {{{1, 2, 3, 4, 5, 6}, 0, {}, 4}, {{}, 6, {3, 4, 5, 6, 0, 0}, 0}}},
        {"wraps", {{{1, 2, 3}, 2, {1, 2}, 1}, {{4, 5, 6}, 4, {3, 4, 5, 6}, 0}}},
        {"empty write changes nothing", {{{7}, 0, {}, 1}, {{}, 0, {}, 1}, {{}, 2, {7, 0}, 0}}},
    };
    for (const auto& c : cases) {
        AudioRingBuffer ring(4);
        for (const auto& step : c.steps) {
            ring.write(step.write);
            EXPECT_EQ(ring.read(step.read), step.expected) << c.name;
            EXPECT_EQ(ring.available(), step.availableAfter) << c.name;
        }
    }
}

TEST(AudioRingBuffer, ConcurrentWritersAndReaderNeverExceedTheCapacity) {
    AudioRingBuffer ring(64);
    std::atomic<bool> readerDone{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&] {
            const std::vector<float> block(10, 1.0f);
            for (int i = 0; i < 2000; ++i) ring.write(block.data(), 10);
            // The last writes come after the reader stopped, so the ring ends full.
            while (!readerDone) std::this_thread::yield();
            // Three writers add 3 * 7 * 10 = 210 samples with nobody reading, more than the 64
            // slots, so the final count is 64 however the threads interleave.
            for (int i = 0; i < 7; ++i) ring.write(block.data(), 10);
        });
    }
    std::int64_t maxSeen = 0;
    for (int i = 0; i < 2000; ++i) {
        maxSeen = std::max(maxSeen, ring.available());
        // Writers store 1 and padding is 0, so a different value would mean a torn or
        // uninitialised sample.
        for (const float v : ring.read(7)) EXPECT_TRUE(v == 0.0f || v == 1.0f);
    }
    // This has to come before the joins, since the writers spin until they see it.
    readerDone = true;
    for (auto& w : writers) w.join();
    EXPECT_LE(maxSeen, 64);
    EXPECT_EQ(ring.available(), 64);
}

TEST(AudioSampleRingBuffer, NeverOverwritesAndKeepsOneSlotEmpty) {
    // One slot stays empty, so a size of 4 holds three samples and the last two of five are
    // refused.
    AudioSampleRingBuffer ring(4);
    EXPECT_EQ(ring.write(std::vector<float>{1, 2, 3, 4, 5}), 3);
    EXPECT_EQ(ring.availableToRead(), 3);
    EXPECT_EQ(ring.availableToWrite(), 0);
    EXPECT_EQ(ring.write(std::vector<float>{9}), 0);
    std::vector<float> out(5, -9);
    EXPECT_EQ(ring.read(out.data(), 5), 3);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, -9, -9}));  // the rest is the caller's
    EXPECT_EQ(ring.read(out.data(), 5), 0);

    // With a single slot, which must stay empty, nothing can be stored.
    AudioSampleRingBuffer single(1);
    EXPECT_EQ(single.write(std::vector<float>{1}), 0);
    EXPECT_EQ(single.availableToWrite(), 0);

    AudioSampleRingBuffer wrap(5);
    EXPECT_EQ(wrap.write(std::vector<float>{1, 2, 3}), 3);
    EXPECT_EQ(readSample(wrap, 3), (std::vector<float>{1, 2, 3}));
    // Three samples have already passed through the five slots, so these four can't be stored
    // without crossing the end of the storage.
    EXPECT_EQ(wrap.write(std::vector<float>{4, 5, 6, 7}), 4);
    EXPECT_EQ(readSample(wrap, 4), (std::vector<float>{4, 5, 6, 7}));

    EXPECT_EQ(wrap.write(std::vector<float>{1, 2}), 2);
    wrap.reset();
    EXPECT_EQ(wrap.availableToRead(), 0);
    EXPECT_EQ(wrap.availableToWrite(), 4);
}

TEST(AudioSampleRingBuffer, StreamsInOrderAcrossManyWraps) {
    AudioSampleRingBuffer ring(7);
    std::vector<float> produced, consumed;
    float next = 0;
    for (int round = 0; round < 200; ++round) {
        // Rounds offer 1 to 5 samples and take at most 1 to 3, so the ring fills up and some
        // writes are partial. Only the stored prefix counts as produced.
        std::vector<float> chunk(std::size_t(round % 5 + 1));
        for (auto& v : chunk) v = next++;
        const auto stored = ring.write(chunk);
        produced.insert(produced.end(), chunk.begin(), chunk.begin() + stored);
        next -= float(std::int64_t(chunk.size()) - stored);  // unstored samples are offered again
        const auto got = readSample(ring, round % 3 + 1);
        consumed.insert(consumed.end(), got.begin(), got.end());
    }
    // Asking for 7 drains the ring, which holds at most 6.
    const auto rest = readSample(ring, 7);
    consumed.insert(consumed.end(), rest.begin(), rest.end());
    EXPECT_EQ(consumed, produced);
}
