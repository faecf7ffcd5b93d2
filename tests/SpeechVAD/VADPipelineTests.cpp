/*
 * Checks the arithmetic that leads from per-frame speech probabilities to speech segments, without
 * any network. A recording is cut into overlapping windows, the windows' frames are averaged onto
 * one grid, the grid is thresholded with hysteresis, and short segments and gaps are then
 * filtered. The tests feed these steps separately with small hand-made input, so a failure points
 * at one of them.
 */
#include "SpeechVAD/VADPipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace SpeechVAD;

namespace {

// Reduces segments to start and end pairs, which compare with == and print readably when a case
// fails.
std::vector<std::pair<float, float>> times(const std::vector<SpeechSegment>& segments) {
    std::vector<std::pair<float, float>> out;
    for (const auto& s : segments) out.emplace_back(s.startTime, s.endTime);
    return out;
}

// Expands runs of equal probability: {{2, 0.9f}, {1, 0.1f}} becomes 0.9, 0.9, 0.1.
std::vector<float> repeated(std::initializer_list<std::pair<int, float>> runs) {
    std::vector<float> out;
    for (auto [n, p] : runs) out.insert(out.end(), static_cast<std::size_t>(n), p);
    return out;
}

} // namespace

TEST(VADPipeline, BinarizeHysteresisAndEnds) {
    const VADPipeline pipeline(VADConfig::sileroDefault(), 16000, 1);
    ASSERT_FLOAT_EQ(pipeline.frameDuration(), 0.032f);
    struct Case {
        const char* name;
        std::vector<float> probs;
        std::vector<std::pair<float, float>> expected;
    };
    const float d = 0.032f;
    // Times are compared exactly, so the expected ends are written as products such as d * 14;
    // adding d fourteen times could round differently. In the onset case frame 0 is quiet, frames
    // 1 to 13 are held by 0.5 and then 0.35, and frame 14 ends the segment. The last case brackets
    // the minimum speech length between seven frames, 0.224 s, and eight, 0.256 s.
    const Case cases[] = {
        {"empty", {}, {}},
        {"ten speech frames then quiet", repeated({{10, 0.9f}, {1, 0.3f}}), {{0.0f, d * 10}}},
        {"ten speech frames at the end", repeated({{10, 0.9f}}), {{0.0f, d * 10}}},
        {"exactly onset starts, exactly offset does not end", repeated({{1, 0.2f}, {10, 0.5f}, {3, 0.35f}, {1, 0.0f}}),
         {{d, d * 14}}},
        {"between offset and onset never starts", repeated({{20, 0.49f}}), {}},
        {"a gap below the minimum silence is bridged", repeated({{9, 0.9f}, {1, 0.1f}, {9, 0.9f}}),
         {{0.0f, d * 19}}},
        {"eight frames stay, seven are dropped", repeated({{8, 0.9f}, {10, 0.1f}, {7, 0.9f}, {10, 0.1f}}),
         {{0.0f, d * 8}}},
    };
    for (const auto& c : cases) EXPECT_EQ(times(pipeline.binarize(c.probs)), c.expected) << c.name;
}

TEST(VADPipeline, DurationFilterDropsBeforeBridging) {
    VADConfig config = VADConfig::sileroDefault();
    config.minSpeechDuration = 0.1f;
    config.minSilenceDuration = 0.1f;
    const VADPipeline pipeline(config, 16000, 1);
    // The middle segment lasts 0.05 s and is dropped first, which leaves a gap of 0.15 s that is
    // too long to bridge. Bridging first would have closed both gaps of 0.05 s and returned a
    // single segment from 0 to 2.
    EXPECT_EQ(times(pipeline.filterDurations({{0.0f, 1.0f}, {1.05f, 1.1f}, {1.15f, 2.0f}})),
              (std::vector<std::pair<float, float>>{{0.0f, 1.0f}, {1.15f, 2.0f}}));
    EXPECT_EQ(times(pipeline.filterDurations({{0.0f, 1.0f}, {1.05f, 2.0f}})),
              (std::vector<std::pair<float, float>>{{0.0f, 2.0f}}));
    EXPECT_TRUE(pipeline.filterDurations({{0.0f, 0.05f}}).empty());
    EXPECT_TRUE(pipeline.filterDurations({}).empty());
}

TEST(VADPipeline, WindowPositions) {
    const VADPipeline pipeline(VADConfig::defaultConfig(), 16000, 589);
    struct Case {
        std::int64_t samples;
        std::size_t count;
        WindowPosition last;
    };
    // Windows are 160000 samples long and start every 16000. For 400000 samples that gives 240000
    // / 16000 + 1 = 16 windows ending exactly at the end. For 408000 a seventeenth is added, moved
    // back to start at 248000 so that it is full length. A recording shorter than one window gets
    // a single window cut at its end.
    const Case cases[] = {
        {400000, 16, {240000, 400000}},
        {408000, 17, {248000, 408000}},
        {100000, 1, {0, 100000}},
        {160000, 1, {0, 160000}},
        {168000, 2, {8000, 168000}},  // 10.5 s: 0-10 s and 0.5-10.5 s
    };
    for (const auto& c : cases) {
        const auto windows = pipeline.windowPositions(c.samples);
        ASSERT_EQ(windows.size(), c.count) << c.samples;
        EXPECT_EQ(windows.back(), c.last) << c.samples;
        // The last window is left out here because it may be aligned to the end of the recording
        // and not to the 16000-sample step.
        for (std::size_t k = 0; k + 1 < windows.size() && k < 16; ++k) {
            EXPECT_EQ(windows[k], (WindowPosition{std::int64_t(k) * 16000, std::int64_t(k) * 16000 + 160000}));
        }
    }
    EXPECT_TRUE(pipeline.windowPositions(0).empty());
    EXPECT_TRUE(pipeline.windowPositions(-5).empty());
}

TEST(VADPipeline, AggregationReachesEveryFrameOfAWindowAtZero) {
    // A single window starting at 0 must land frame j on grid frame j; the float index
    // (offset + d*j)/d falls one short for some j and left holes of 0 in constant speech.
    const VADPipeline pipeline(VADConfig::defaultConfig(), 16000, 589);
    std::vector<float> probs(589);
    // A ramp gives each frame its own value, so a frame that lands one place off is noticed;
    // constant input would reveal only the holes.
    for (int j = 0; j < 589; ++j) probs[static_cast<std::size_t>(j)] = 0.5f + 0.0005f * static_cast<float>(j);
    const auto grid = pipeline.aggregateFrames({probs}, {{0, 160000}}, 160000);
    ASSERT_EQ(grid.size(), 589u);
    for (std::size_t j = 0; j < grid.size(); ++j) ASSERT_EQ(grid[j], probs[j]) << j;

    // 3 s: 177 grid frames; the window's later frames are dropped.
    const auto short3 = pipeline.aggregateFrames({probs}, {{0, 48000}}, 48000);
    ASSERT_EQ(short3.size(), 177u);
    EXPECT_EQ(short3.back(), probs[176]);
}

TEST(VADPipeline, AggregationAveragesOverlapsAndLeavesUnreachedFramesAtZero) {
    VADConfig config = VADConfig::defaultConfig();
    config.windowDuration = 1.0f;  // 10 frames of 0.1 s
    // At 10 Hz with 10 frames per one-second window, a frame is exactly one sample, so sample
    // positions and grid indices coincide.
    const VADPipeline pipeline(config, 10, 10);
    // Windows of 10 samples at 0 and at 5 over 15 samples: frames 5..9 are averaged.
    const auto grid = pipeline.aggregateFrames({std::vector<float>(10, 1.0f), std::vector<float>(10, 0.0f)},
                                               {{0, 10}, {5, 15}}, 15);
    ASSERT_EQ(grid.size(), 15u);
    for (std::size_t k = 0; k < 5; ++k) EXPECT_FLOAT_EQ(grid[k], 1.0f) << k;
    for (std::size_t k = 5; k < 10; ++k) EXPECT_FLOAT_EQ(grid[k], 0.5f) << k;
    for (std::size_t k = 10; k < 15; ++k) EXPECT_FLOAT_EQ(grid[k], 0.0f) << k;

    // Frames 0 to 9 have no contribution, and the average must give 0 there instead of dividing by
    // a count of zero.
    const auto gap = pipeline.aggregateFrames({std::vector<float>(10, 1.0f)}, {{10, 20}}, 20);
    ASSERT_EQ(gap.size(), 20u);
    EXPECT_EQ(gap[0], 0.0f);  // no window reached it
    EXPECT_EQ(gap[10], 1.0f);
    EXPECT_TRUE(pipeline.aggregateFrames({}, {}, 0).empty());
}

TEST(VADPipeline, TwoHoursOfWindowsStayInIntegerRange) {
    const VADPipeline pipeline(VADConfig::defaultConfig(), 16000, 589);
    const std::int64_t samples = std::int64_t(2) * 3600 * 16000;
    const auto windows = pipeline.windowPositions(samples);
    // (115200000 - 160000) / 16000 + 1 = 7191. Multiplying a sample position of this size by 589
    // frames gives about 6.8e10, far beyond 32 bits.
    ASSERT_EQ(windows.size(), 7191u);
    EXPECT_EQ(windows.back(), (WindowPosition{samples - 160000, samples}));
    const auto grid = pipeline.aggregateFrames(
        std::vector<std::vector<float>>(windows.size(), std::vector<float>(589, 1.0f)), windows, samples);
    EXPECT_EQ(grid.size(), static_cast<std::size_t>(std::ceil(7200.0f / (10.0f / 589.0f))));
    // An average of ones is exactly 1 however many windows overlap, so any other value means a
    // hole or a misplaced frame.
    EXPECT_EQ(std::count(grid.begin(), grid.end(), 1.0f), static_cast<std::ptrdiff_t>(grid.size()));
}
