/*
 * Checks how a preview window is cut from recorded samples: when there is one, how long it is and
 * which samples it holds. The calls go through snapshot, which takes samples, two state flags and
 * a maximum in seconds, and returns the newest samples or nothing. It is given both borrowed spans
 * and an owned buffer.
 */
#include "VoiceCore/PreviewAudioWindow.h"

#include <cmath>

#include <gtest/gtest.h>

using namespace VoiceCore;

namespace {

// Ramp values let a test see which part of the buffer came back.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    // The values start at 0.1, well above the 0.005 silence limit, so the length cases are not
    // refused for being quiet.
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.1f + static_cast<float>(i % 1000) * 1e-4f;
    return v;
}

}  // namespace

TEST(PreviewAudioWindowTest, WindowLengths) {
    const auto samples = ramp(200'000);
    struct Case {
        std::size_t available;
        int maximumSeconds;
        std::optional<std::size_t> length;
    };
    // One second is 16,000 samples. The maximum is clamped to between 2 and 8 seconds, then cut to
    // what is available: 3 seconds gives 48,000 and 20 gives 128,000. Below 32,000 available
    // samples there is no window.
    const std::vector<Case> cases{
        {31'999, 8, std::nullopt}, {32'000, 8, 32'000}, {200'000, 8, 128'000}, {200'000, 20, 128'000},
        {200'000, 0, 32'000},      {200'000, 1, 32'000}, {200'000, -5, 32'000}, {100'000, 8, 100'000},
        {200'000, 3, 48'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.available) + "/" + std::to_string(c.maximumSeconds));
        const std::span<const float> slice(samples.data(), c.available);
        const auto window = PreviewAudioWindow::snapshot(slice, true, false, c.maximumSeconds);
        ASSERT_EQ(window.has_value(), c.length.has_value());
        if (!window) continue;
        ASSERT_EQ(window->size(), *c.length);
        EXPECT_TRUE(std::equal(window->begin(), window->end(), slice.end() - static_cast<long>(*c.length)));
    }
}

TEST(PreviewAudioWindowTest, SilenceAndState) {
    std::vector<float> quiet(32'000, 0.0f);
    quiet[100] = 0.006f;
    EXPECT_EQ(PreviewAudioWindow::snapshot(quiet, true, false, 8)->size(), 32'000u);
    quiet[100] = -0.006f;
    EXPECT_TRUE(PreviewAudioWindow::snapshot(quiet, true, false, 8));
    // The limit itself counts as silence; a sample must exceed it in absolute value.
    quiet[100] = 0.005f;
    quiet[200] = -0.005f;
    EXPECT_FALSE(PreviewAudioWindow::snapshot(quiet, true, false, 8));
    // NaN does not count as sound.
    quiet[300] = std::nanf("");
    EXPECT_FALSE(PreviewAudioWindow::snapshot(quiet, true, false, 8));

    // Speech only in the window's first second, silence after it.
    std::vector<float> tailSilent(200'000, 0.0f);
    tailSilent[200'000 - 128'000 + 5] = 0.5f;
    EXPECT_EQ(PreviewAudioWindow::snapshot(tailSilent, true, false, 8)->size(), 128'000u);
    // Speech only before the window.
    std::vector<float> early(200'000, 0.0f);
    early[10] = 0.5f;
    EXPECT_FALSE(PreviewAudioWindow::snapshot(early, true, false, 8));

    const auto loud = ramp(64'000);
    // Loud input is not enough: the first flag must be true and the second false.
    EXPECT_FALSE(PreviewAudioWindow::snapshot(loud, false, false, 8));
    EXPECT_FALSE(PreviewAudioWindow::snapshot(loud, true, true, 8));
    EXPECT_FALSE(PreviewAudioWindow::snapshot(loud, false, true, 8));
}

TEST(PreviewAudioWindowTest, WholeOwnedBufferIsMovedNotCopied) {
    auto buffer = ramp(64'000);
    const float* storage = buffer.data();
    const auto window = PreviewAudioWindow::snapshot(std::move(buffer), true, false, 8);
    ASSERT_TRUE(window);
    // The same address proves that the vector was passed through. This needs a buffer that fits
    // the window whole, as 64,000 samples do.
    EXPECT_EQ(window->data(), storage);

    auto longer = ramp(200'000);
    const auto tail = PreviewAudioWindow::snapshot(std::move(longer), true, false, 8);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->size(), 128'000u);
}
