/*
 * Pins the preset values of the voice activity, turn completion and segmentation configurations,
 * so that a changed default shows up as a failing test. The presets are compared exactly, as both
 * sides come from plain literals.
 */
#include "SpeechVAD/Configuration.h"

#include <gtest/gtest.h>

using namespace SpeechVAD;

TEST(VADConfigurations, PresetsHoldTheirValuesAndCopiesAreIndependent) {
    // Fields are given in declaration order, and the extra parentheses keep the commas inside the
    // braces from splitting the macro's arguments.
    EXPECT_EQ(VADConfig::defaultConfig(), (VADConfig{0.767f, 0.377f, 0.136f, 0.067f, 10.0f, 0.1f}));
    EXPECT_EQ(VADConfig::sileroDefault(), (VADConfig{0.5f, 0.35f, 0.25f, 0.1f, 0.032f, 1.0f}));
    VADConfig copy = VADConfig::sileroDefault();
    // Changing a copy must not reach the preset, which is asked for again below.
    copy.onset = 0.9f;
    EXPECT_EQ(copy.onset, 0.9f);
    EXPECT_EQ(VADConfig::sileroDefault().onset, 0.5f);

    const TurnCompletionConfig turn = TurnCompletionConfig::defaultConfig();
    EXPECT_EQ(turn, (TurnCompletionConfig{0.5f, 2.0f, 0.5f}));
    EXPECT_EQ((TurnCompletionConfig{0.5f, 0.0f, 0.5f}).maxSilenceDuration, 0.0f);  // stored unchanged
}

TEST(VADConfigurations, SegmentationDefaultGeometry) {
    const SegmentationConfig& c = SegmentationConfig::defaultConfig();
    EXPECT_EQ(c.sampleRate(), 16000);
    EXPECT_EQ(c.sincnetFilters(), (std::vector<int>{80, 60, 60}));
    EXPECT_EQ(c.sincnetKernelSizes(), (std::vector<int>{251, 5, 5}));
    EXPECT_EQ(c.sincnetStrides(), (std::vector<int>{10, 1, 1}));
    EXPECT_EQ(c.sincnetPoolSizes(), (std::vector<int>{3, 3, 3}));
    EXPECT_EQ(c.lstmHiddenSize(), 128);
    EXPECT_EQ(c.lstmNumLayers(), 4);
    EXPECT_EQ(c.linearHiddenSize(), 128);
    EXPECT_EQ(c.linearNumLayers(), 2);
    EXPECT_EQ(c.numClasses(), 7);
}
