#include "Platform/Linux/SpeexEchoCanceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Platform::Linux {

namespace {

// Far end kept: the output writes up to its buffer (2 s by default) ahead of playing.
constexpr double farSeconds = 5.0;
constexpr auto leadTime = std::chrono::milliseconds(30);
// Re-pairing: when every difference of the last second says the reference is older than
// the estimate by more than this (or newer by more than half the filter's tail).
constexpr auto resyncTime = std::chrono::milliseconds(25);

std::int16_t toInt16(float v) {
    if (!(v == v)) return 0;  // NaN is silence
    return std::int16_t(std::lrint(std::clamp(v, -1.0f, 32767.0f / 32768.0f) * 32768.0f));
}

std::int64_t framesIn(std::chrono::nanoseconds d, unsigned rate) {
    return std::int64_t(std::llround(std::chrono::duration<double>(d).count() * rate));
}

} // namespace

SpeexEchoCanceller::SpeexEchoCanceller(unsigned sampleRate, std::chrono::milliseconds tail)
    : rate_(sampleRate), frame_(std::max(1u, sampleRate / 100)), lead_(framesIn(leadTime, sampleRate)),
      resync_(framesIn(resyncTime, sampleRate)) {
    if (sampleRate == 0) throw std::invalid_argument("echo cancellation needs a sample rate");
    const int filter = int(std::max<std::int64_t>(framesIn(tail, sampleRate), std::int64_t(frame_)));
    lateResync_ = std::max<std::int64_t>(filter / 2, resync_);
    echo_ = speex_echo_state_init(int(frame_), filter);
    preprocess_ = speex_preprocess_state_init(int(frame_), int(rate_));
    if (!echo_ || !preprocess_) {
        if (echo_) speex_echo_state_destroy(echo_);
        if (preprocess_) speex_preprocess_state_destroy(preprocess_);
        throw std::runtime_error("speexdsp refused the echo canceller");
    }
    int rate = int(rate_);
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
    far_.assign(std::size_t(farSeconds * rate_), 0);
    pending_.reserve(frame_ * 2);
    near_.resize(frame_);
    ref_.resize(frame_);
    clean_.resize(frame_);
}

SpeexEchoCanceller::~SpeexEchoCanceller() {
    speex_preprocess_state_destroy(preprocess_);
    speex_echo_state_destroy(echo_);
}

void SpeexEchoCanceller::playback(std::span<const float> mono) {
    std::lock_guard guard(mutex_);
    const auto capacity = std::int64_t(far_.size());
    for (const float v : mono) far_[std::size_t(farEnd_++ % capacity)] = toInt16(v);
}

void SpeexEchoCanceller::played(std::int64_t frames, Clock::time_point when) {
    std::lock_guard guard(mutex_);
    report_ = {frames, when};
}

void SpeexEchoCanceller::resetPlayback() {
    std::lock_guard guard(mutex_);
    farEnd_ = 0;
    std::fill(far_.begin(), far_.end(), std::int16_t(0));
    report_.reset();
    ++generation_;
}

std::optional<std::int64_t> SpeexEchoCanceller::playingAt(Clock::time_point now) const {
    if (!report_) return std::nullopt;
    return report_->first + framesIn(now - report_->second, rate_);
}

void SpeexEchoCanceller::reference(std::int64_t first, std::int16_t* out) const {
    const auto capacity = std::int64_t(far_.size());
    for (std::size_t i = 0; i < frame_; ++i) {
        const std::int64_t at = first + std::int64_t(i);
        // Not written yet, or overwritten: nothing known was playing.
        out[i] = at >= 0 && at < farEnd_ && at >= farEnd_ - capacity ? far_[std::size_t(at % capacity)] : 0;
    }
}

void SpeexEchoCanceller::capture(std::span<const std::int16_t> in, std::vector<std::int16_t>& out,
                                 Clock::time_point now) {
    out.clear();
    std::size_t used = 0;
    while (pending_.size() + (in.size() - used) >= frame_) {
        const std::size_t take = frame_ - pending_.size();
        std::copy_n(pending_.begin(), pending_.size(), near_.begin());
        std::copy_n(in.begin() + std::ptrdiff_t(used), take, near_.begin() + std::ptrdiff_t(pending_.size()));
        pending_.clear();
        used += take;
        // Samples recorded after this frame's last one: they date the frame.
        const auto after = std::int64_t(in.size() - used);
        {
            std::lock_guard guard(mutex_);
            if (const auto playing = playingAt(now)) {
                const std::int64_t wanted = *playing - after - std::int64_t(frame_) + lead_;
                if (refNext_ && pairedGeneration_ == generation_) {
                    recent_[recentCount_++ % recent_.size()] = wanted - *refNext_;
                    if (recentCount_ >= recent_.size()) {
                        // Moved only when nine in ten of the last two seconds agree. A
                        // reference too old breaks the echo path's causality beyond the lead;
                        // one too new only lengthens it, which the filter covers up to half
                        // its tail. Each move makes the canceller learn the room again, so a
                        // machine slow for a second must not cause one; yet a few captures
                        // dated far off (a thread preempted between the stream's latency and
                        // the clock) must not keep a wrong pairing for ever, the first one
                        // included.
                        auto sorted = recent_;
                        const std::size_t tenth = sorted.size() / 10;
                        std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(tenth), sorted.end());
                        const std::int64_t least = sorted[tenth];
                        std::nth_element(sorted.begin(), sorted.end() - std::ptrdiff_t(tenth + 1), sorted.end());
                        const std::int64_t most = sorted[sorted.size() - tenth - 1];
                        std::int64_t move = 0;
                        if (least > resync_) move = least;
                        else if (most < -lateResync_) move = most;
                        if (move != 0) {
                            *refNext_ += move;
                            recentCount_ = 0;
                            ++repairings_;
                        }
                    }
                } else {
                    refNext_ = wanted;
                    recentCount_ = 0;
                    pairedGeneration_ = generation_;
                }
                reference(*refNext_, ref_.data());
                *refNext_ += std::int64_t(frame_);
            } else {
                refNext_.reset();
                std::fill(ref_.begin(), ref_.end(), std::int16_t(0));
            }
        }
        speex_echo_cancellation(echo_, near_.data(), ref_.data(), clean_.data());
        speex_preprocess_run(preprocess_, clean_.data());
        out.insert(out.end(), clean_.begin(), clean_.end());
    }
    pending_.insert(pending_.end(), in.begin() + std::ptrdiff_t(used), in.end());
}

} // namespace Platform::Linux
