/*
 * Cuts the most recent stretch from a recording and rejects it when it holds no sound. Both
 * snapshot overloads rely on window, which returns a view into the caller's buffer, and turn that
 * view into an owned array.
 */
#include "VoiceCore/PreviewAudioWindow.h"

#include <algorithm>
#include <cmath>

namespace VoiceCore::PreviewAudioWindow {

namespace {

// The window within `samples`, or an empty span when there is nothing to preview.
std::span<const float> window(std::span<const float> samples, bool active, bool failed, int maximumSeconds) {
    if (!active || failed || samples.size() < minimumSamples) return {};
    // A limit of 20 becomes 8 seconds, or 128,000 samples; a buffer of 48,000 is shorter than that
    // and is taken whole.
    const auto seconds = static_cast<std::size_t>(std::clamp(maximumSeconds, 2, 8));
    const std::size_t length = std::min(samples.size(), seconds * sampleRate);
    auto tail = samples.subspan(samples.size() - length);
    // NaN compares false, so it never counts as sound.
    const bool audible = std::any_of(tail.begin(), tail.end(), [](float s) { return std::fabs(s) > silenceThreshold; });
    return audible ? tail : std::span<const float>{};
}

}  // namespace

std::optional<std::vector<float>> snapshot(std::span<const float> samples, bool active, bool failed,
                                           int maximumSeconds) {
    const auto w = window(samples, active, failed, maximumSeconds);
    if (w.empty()) return std::nullopt;
    return std::vector<float>(w.begin(), w.end());
}

std::optional<std::vector<float>> snapshot(std::vector<float>&& samples, bool active, bool failed,
                                           int maximumSeconds) {
    const auto w = window(samples, active, failed, maximumSeconds);
    if (w.empty()) return std::nullopt;
    // The view is always a tail, so equal sizes mean identical samples. It must not be used after
    // the move.
    if (w.size() == samples.size()) return std::move(samples);
    return std::vector<float>(w.begin(), w.end());
}

}  // namespace VoiceCore::PreviewAudioWindow
