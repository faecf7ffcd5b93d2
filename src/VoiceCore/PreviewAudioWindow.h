#pragma once
// Which recent samples a live-preview run transcribes, or that nothing is worth
// transcribing yet (inactive, failed, under two seconds, or silent).
//
//   if (auto window = PreviewAudioWindow::snapshot(samples, active, failed, 8)) preview(*window);
//
// Pure; the capture calls it under its own lock. Samples are 16 kHz mono floats.

#include <optional>
#include <span>
#include <vector>

namespace VoiceCore::PreviewAudioWindow {

inline constexpr std::size_t sampleRate = 16'000;
inline constexpr std::size_t minimumSamples = 2 * sampleRate;
inline constexpr float silenceThreshold = 0.005f;

// The last clamp(maximumSeconds, 2, 8) seconds of `samples` as a new array,
// when at least one of them has a magnitude above 0.005.
std::optional<std::vector<float>> snapshot(std::span<const float> samples, bool active, bool failed,
                                           int maximumSeconds);

// The same, taking ownership: when the window is the whole buffer it is moved,
// not copied.
std::optional<std::vector<float>> snapshot(std::vector<float>&& samples, bool active, bool failed,
                                           int maximumSeconds);

}  // namespace VoiceCore::PreviewAudioWindow
