#pragma once
// Acoustic echo cancellation of a mono capture against our own playback (speexdsp's
// echo canceller, then its preprocessor for the residual echo and noise).
//
//   SpeexEchoCanceller aec(48000);
//   aec.playback(mono48k);                       // output thread: what was written out
//   aec.played(framesPlayedSoFar, now);          // output thread: where the loudspeaker is
//   aec.capture(input, cleaned);                 // capture thread: int16 mono at the same rate
//
// The far end is a timeline in frames since the output began. Each captured frame is
// paired with the far-end frames the loudspeaker was playing when it was recorded
// (from the last `played` report, extrapolated), a little ahead so the echo path stays
// causal. Once paired, the reference advances sample by sample: each estimate is only
// as good as the capture time it was given, and each jump of the reference would make
// the canceller learn the room again. It is paired again when nine in ten estimates of
// the last two seconds are off the same way, by more than the filter can follow (an
// output that stalled, clock drift, a first pairing on a capture dated far off), and
// after a new output stream. The capture side is dated
// by the capture time its stream reports, not by when the capture thread runs.
//
// Threads: playback()/played()/resetPlayback() on one thread, capture() on another;
// one mutex guards the timeline. Only `out` of capture() ever grows.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace Platform::Linux {

class SpeexEchoCanceller {
public:
    using Clock = std::chrono::steady_clock;

    // Frames of 10 ms; an echo tail of `tail` (the delay past the estimate plus the room).
    explicit SpeexEchoCanceller(unsigned sampleRate, std::chrono::milliseconds tail = std::chrono::milliseconds(200));
    ~SpeexEchoCanceller();
    SpeexEchoCanceller(const SpeexEchoCanceller&) = delete;
    SpeexEchoCanceller& operator=(const SpeexEchoCanceller&) = delete;

    unsigned sampleRate() const { return rate_; }
    std::size_t frameSize() const { return frame_; }

    // Far end: the next mono samples sent to the output, at sampleRate().
    void playback(std::span<const float> mono);
    // The output had played `frames` of the far-end timeline at `when`.
    void played(std::int64_t frames, Clock::time_point when);
    // A new output stream: its timeline starts at 0 again.
    void resetPlayback();

    // Cleans `in`, whose last sample was recorded at `now`, into `out`, which gets as many
    // samples as whole frames are complete; the remainder waits for the next call.
    void capture(std::span<const std::int16_t> in, std::vector<std::int16_t>& out, Clock::time_point now = Clock::now());
    // Captured samples held back until their frame is complete.
    std::size_t pendingFrames() const { return pending_.size(); }

    // How far ahead of the estimate the reference is taken, and how far the estimate
    // may move before the pairing is redone.
    std::int64_t leadFrames() const { return lead_; }
    // Times the reference was paired again after the first pairing.
    std::uint64_t repairings() const { return repairings_; }

private:
    // The far-end frame playing at `now`, from the last report; none before one.
    std::optional<std::int64_t> playingAt(Clock::time_point now) const;
    void reference(std::int64_t first, std::int16_t* out) const;

    unsigned rate_;
    std::size_t frame_;
    std::int64_t lead_, resync_, lateResync_ = 0;
    SpeexEchoState_* echo_ = nullptr;
    SpeexPreprocessState_* preprocess_ = nullptr;

    mutable std::mutex mutex_;
    std::vector<std::int16_t> far_;  // ring of the latest far-end samples
    std::int64_t farEnd_ = 0;        // timeline index after the newest far-end sample
    std::optional<std::pair<std::int64_t, Clock::time_point>> report_;

    // Capture thread only.
    std::vector<std::int16_t> pending_, near_, ref_, clean_;
    std::optional<std::int64_t> refNext_;  // timeline index paired with the next frame
    std::array<std::int64_t, 200> recent_{};  // the estimate minus the reference, last two seconds
    std::size_t recentCount_ = 0;
    std::uint64_t repairings_ = 0;
    std::uint64_t generation_ = 0, pairedGeneration_ = 0;  // generation_ under mutex_
};

} // namespace Platform::Linux
