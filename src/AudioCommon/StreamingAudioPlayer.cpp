/*
 * Feeds chunks of mono audio from a producer into a ring buffer that an engine's render block
 * drains. The shared State holds the ring, counters and flags under one lock, and is reached from
 * the producer, the output thread and the main queue. The render block and the poll hold State by
 * weak pointer, so they do nothing once it is gone. A source node must exist before chunks can be
 * stored. markGenerationComplete() then lets the remainder play out, and either the render block
 * or the poll claims the end by setting playbackFinishedFired under the lock.
 */
#include "AudioCommon/StreamingAudioPlayer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/Sleep.h"

namespace AudioCommon {

using Platform::AudioFormat;

namespace {

// A generation's leading chunks below this RMS are discarded, so a chunk of constant 0.004 is
// dropped and one of constant 0.005 or a little more opens the generation.
constexpr float silenceGateRMS = 0.005f;
// Both stall limits in tick() count in this unit: 10 ticks make 2 s, 3 ticks make 0.6 s.
constexpr auto pollInterval = std::chrono::milliseconds(200);
constexpr auto waitInterval = std::chrono::milliseconds(50);
// An output that has consumed nothing for this many ticks after the generation was
// complete (2 s) has stalled; before that it has only not started yet.
constexpr std::int64_t notStartedPolls = 10;

// The divisor is at least 1, so an empty span gives 0 instead of 0/0.
float rms(std::span<const float> samples) {
    float sum = 0;
    for (const float v : samples) sum += v * v;
    return std::sqrt(sum / float(std::max<std::size_t>(samples.size(), 1)));
}

// Seconds to whole samples; nonsense durations count as none.
std::int64_t samplesFor(double rate, double seconds) {
    // The product of an infinite or NaN setting is not finite and ends as 0 below.
    const double n = rate * seconds;
    if (!std::isfinite(n) || n <= 0) return 0;
    // Casting a double outside the int64 range is undefined, so the value is capped just under
    // 2^63. Otherwise the fraction is cut: 22050 Hz for 0.0001 s is 2.205, hence 2 samples.
    return n >= 9.2e18 ? std::int64_t(9.2e18) : std::int64_t(n);
}

std::optional<AudioFormat> monoFloat(double rate) {
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (!(rate > 0) || !std::isfinite(rate)) return std::nullopt;
    return AudioFormat{rate, 1, Platform::SampleFormat::float32, false};
}

} // namespace

struct StreamingAudioPlayer::State {
    explicit State(Platform::MainQueue& q) : queue(q) {}

    // Held by reference, so the queue must outlive this state and every wait that shares it.
    Platform::MainQueue& queue;
    mutable std::mutex lock;
    // Shared with the render block, which keeps its own pointer. Replacing this one in a new
    // set-up does not pull the buffer from under a block still running.
    std::shared_ptr<AudioSampleRingBuffer> ring;
    bool playbackStarted = false;
    bool generationComplete = false;
    // Stays true through silent leading chunks, until the first one that passes the RMS gate.
    bool isFirstChunk = true;
    std::int64_t preBufferSamples = 0;
    // Counts whole chunks as offered to the ring, whereas totalRead counts only samples taken out
    // of it, without the zeros that pad a block.
    std::int64_t totalWritten = 0;
    std::int64_t totalRead = 0;
    // Counts render blocks that ran short, not missing samples.
    std::int64_t underflowEvents = 0;
    std::int64_t dropped = 0;
    bool playbackFinishedFired = false;
    bool stalled = false;  // the generation ended by a stall rule, not played out
    // Atomic because waitForCompletion() and isPlaying() read it without the lock.
    std::atomic<bool> isPlaying{false};
    Platform::DelayedJob completionPollTimer;
    std::uint64_t pollGeneration = 0;  // a tick of an older poll does nothing
    // Together with noProgressPolls this detects a stall: the read count at the last tick that saw
    // it move. It is set to -1 before polling, a value no read count can have.
    std::int64_t lastPolledRead = 0;
    std::int64_t noProgressPolls = 0;
    std::function<void()> onPlaybackFinished;

    // Runs with `lock` held from the snapshot to the counters, so a reset never interleaves.
    static void render(const std::weak_ptr<State>& weak, AudioSampleRingBuffer& ring, float* out,
                       std::uint32_t frames) {
        // The strong pointer keeps the state alive for the whole block, even if the player is
        // destroyed meanwhile.
        const auto self = weak.lock();
        if (!self || !out) return;
        bool finished = false;
        {
            std::lock_guard guard(self->lock);
            const std::int64_t available = ring.availableToRead();
            // Until playback starts the queue is left untouched, so the pre-buffer can fill while
            // the output gets silence.
            if (!self->playbackStarted) {
                std::fill(out, out + frames, 0.0f);
            } else if (available == 0) {
                std::fill(out, out + frames, 0.0f);
                // The end is noticed one block after the last sample was handed over, when a block
                // finds nothing left. Setting the flag under the lock keeps the poll from
                // reporting the same end.
                if (self->generationComplete && !self->playbackFinishedFired) {
                    self->playbackFinishedFired = true;
                    finished = true;
                } else if (!self->generationComplete) {
                    ++self->underflowEvents;
                }
            } else {
                // With 300 samples queued and 512 frames wanted, 300 are read, the other 212
                // become zeros, and one underflow is counted unless the generation is complete,
                // where a short last block is expected.
                const std::int64_t n = ring.read(out, std::min<std::int64_t>(available, frames));
                if (n < frames) {
                    std::fill(out + n, out + frames, 0.0f);
                    if (!self->generationComplete) ++self->underflowEvents;
                }
                self->totalRead += n;
            }
        }
        if (finished) {
            // Posted rather than called, so the user's callback runs on the main queue and never
            // holds up the output thread.
            self->queue.post([weak] {
                if (const auto state = weak.lock()) state->finish();
            });
        }
    }

    // Clears isPlaying and runs the callback, without the lock.
    void finish() {
        // Cleared before the callback, which therefore already sees isPlaying() as false.
        isPlaying = false;
        std::function<void()> callback;
        {
            std::lock_guard guard(lock);
            // The callback is copied and run after the lock is released, because it may call back
            // into the player and the mutex is not recursive.
            callback = onPlaybackFinished;
        }
        if (callback) callback();
    }

    // Reports the end unless it was reported already; true when this call did it.
    bool fireOnce() {
        {
            std::lock_guard guard(lock);
            if (playbackFinishedFired) return false;
            playbackFinishedFired = true;
        }
        finish();
        return true;
    }

    // What every reset clears: flags, counters and the queued audio.
    void clearGenerationLocked() {
        // The caller must hold the lock. The finished and stalled flags are left alone here;
        // resetGeneration() clears those itself.
        playbackStarted = false;
        generationComplete = false;
        isFirstChunk = true;
        totalWritten = totalRead = underflowEvents = 0;
        if (ring) ring->reset();
    }

    void cancelPollLocked() {
        completionPollTimer.cancel();
        completionPollTimer = {};
        // Cancelling cannot recall a tick that has already begun and waits for the lock. The new
        // number makes such a tick return at its first check.
        ++pollGeneration;
    }

    // Arms a single tick, and tick() arms the next one. The caller holds the lock, which guards
    // the timer handle.
    static void schedulePoll(const std::shared_ptr<State>& self, std::uint64_t generation) {
        std::weak_ptr<State> weak = self;
        self->completionPollTimer = self->queue.postAfter(pollInterval, [weak, generation] {
            if (const auto state = weak.lock()) tick(state, generation);
        });
    }

    static void tick(const std::shared_ptr<State>& self, std::uint64_t generation) {
        bool done = false, stalled = false;
        std::int64_t read = 0, written = 0;
        {
            std::lock_guard guard(self->lock);
            if (generation != self->pollGeneration) return;
            // The render block got there first and has posted finish() already, so the poll just
            // ends.
            if (self->playbackFinishedFired) {
                self->cancelPollLocked();
                return;
            }
            if (self->generationComplete) {
                const std::int64_t a = self->ring ? self->ring->availableToRead() : 0;
                const std::int64_t r = self->totalRead, w = self->totalWritten;
                // Everything written has been read. Normally the render block reports this on its
                // next call; the poll covers an output that makes no further call.
                if (a == 0 && r >= w) {
                    done = r > 0 && w > 0;
                } else if (r == 0) {
                    // Nothing consumed yet: the output has not started (a sound server may
                    // first pull most of a second late), unless that lasts the bound.
                    done = w > 0 && ++self->noProgressPolls >= notStartedPolls;
                    stalled = done;
                } else if (r < w || a > 0) {
                    // With reads at 100, 500, 500, 500, 500 on successive ticks, the second sets
                    // the mark, the next three count 1, 2, 3, and the last ends the generation as
                    // stalled. Any movement starts the count again.
                    if (r == self->lastPolledRead) {
                        ++self->noProgressPolls;
                    } else {
                        self->lastPolledRead = r;
                        self->noProgressPolls = 0;
                    }
                    done = self->noProgressPolls >= 3;
                    stalled = done;
                }
                if (stalled) {
                    self->stalled = true;
                    read = r;
                    written = w;
                }
            }
            // Rescheduling happens under the same lock as the generation check, so a cancel can't
            // slip in between and leave a live timer behind.
            if (done) {
                self->cancelPollLocked();
            } else {
                schedulePoll(self, generation);
            }
        }
        if (stalled) {
            AudioDeviceLog::audioIO().error("Playback stalled: the output consumed " + std::to_string(read) + " of " +
                                            std::to_string(written) + " samples");
        }
        // Called after the lock is released, since fireOnce() takes it again. It does nothing if
        // the render block reported the end in the meantime.
        if (done) self->fireOnce();
    }
};

StreamingAudioPlayer::StreamingAudioPlayer(Platform::MainQueue& mainQueue, Platform::AudioDeviceEngineFactory factory)
    : state_(std::make_shared<State>(mainQueue)), factory_(std::move(factory)) {}

// The state can outlive the player through a pending wait, so the poll is cancelled explicitly.
StreamingAudioPlayer::~StreamingAudioPlayer() {
    std::lock_guard guard(state_->lock);
    state_->cancelPollLocked();
}

// Sizes come from the settings at this moment: at 24000 Hz the default 30 s ring holds 720000
// samples and the 1 s pre-buffer is 24000. The ring is published before the node is attached, so
// the first render call finds the state ready.
void StreamingAudioPlayer::setupSourceNode(Platform::AudioDeviceEngine& engine, const AudioFormat& format) {
    auto ring = std::make_shared<AudioSampleRingBuffer>(samplesFor(format.sampleRate, ringBufferDuration));
    {
        std::lock_guard guard(state_->lock);
        state_->ring = ring;
        state_->preBufferSamples = samplesFor(format.sampleRate, preBufferDuration);
    }
    std::weak_ptr<State> weak = state_;
    engine.attachSourceNode(format, [weak, ring](float* out, std::uint32_t frames) {
        State::render(weak, *ring, out, frames);
    });
    hasSourceNode_ = true;
}

void StreamingAudioPlayer::startOwnEngine(std::unique_ptr<Platform::AudioDeviceEngine> engine, double sampleRate) {
    const auto format = monoFloat(sampleRate);
    if (!format) throw AudioDeviceError("Cannot create playback format at " + std::to_string(sampleRate) + " Hz");
    setupSourceNode(*engine, *format);
    try {
        // If the engine does not start, the node is removed and the flag reset before rethrowing.
        // The engine is kept in engine_ only after success, so the player is then as it was
        // without a node.
        engine->start();
    } catch (...) {
        engine->detachSourceNode();
        hasSourceNode_ = false;
        throw;
    }
    engine_ = std::move(engine);
    format_ = format;
}

void StreamingAudioPlayer::start(double sampleRate) {
    stop();
    // Checked before the factory runs, so a bad rate creates no engine. startOwnEngine() tests
    // again because ensureStandaloneEngine() passes it a rate read from the device.
    if (!monoFloat(sampleRate)) {
        throw AudioDeviceError("Cannot create playback format at " + std::to_string(sampleRate) + " Hz");
    }
    startOwnEngine(factory_(), sampleRate);
}

void StreamingAudioPlayer::ensureStandaloneEngine() {
    if (hasSourceNode_) return;
    auto engine = factory_();
    const double rate = engine->mixerOutputFormat().sampleRate;
    startOwnEngine(std::move(engine), rate);
}

void StreamingAudioPlayer::attach(Platform::AudioDeviceEngine& engine, const AudioFormat& format) {
    setupSourceNode(engine, format);
    format_ = format;
}

void StreamingAudioPlayer::detach(Platform::AudioDeviceEngine& engine) {
    if (hasSourceNode_) engine.detachSourceNode();
    hasSourceNode_ = false;
    format_.reset();
    upsampler_.reset();
    std::lock_guard guard(state_->lock);
    if (state_->ring) state_->ring->reset();
}

void StreamingAudioPlayer::scheduleChunk(std::span<const float> chunk) {
    if (chunk.empty()) return;
    // Lives for the whole function because chunk is pointed at its contents below.
    std::vector<float> declicked;
    bool first;
    {
        std::lock_guard guard(state_->lock);
        // The lock is not held during the RMS and fade work, so the render block need not wait for
        // it. This relies on there being one producer at a time.
        first = state_->isFirstChunk;
    }
    if (first) {
        // A gated chunk changes no counter and leaves isPlaying as it was; the next chunk is
        // tested as the first again.
        if (rms(chunk) < silenceGateRMS) return;
        {
            std::lock_guard guard(state_->lock);
            state_->isFirstChunk = false;
        }
        if (format_) {
            declicked = startupDeclick(chunk, format_->sampleRate, startupPrerollDuration, startupFadeInDuration);
            chunk = declicked;
        }
    }
    std::int64_t dropped = 0;
    {
        std::lock_guard guard(state_->lock);
        const std::int64_t stored = state_->ring ? state_->ring->write(chunk) : 0;
        dropped = std::int64_t(chunk.size()) - stored;
        state_->dropped += dropped;
        state_->totalWritten += std::int64_t(chunk.size());
        state_->isPlaying = true;
        // With a 24000-sample pre-buffer and chunks of 9600, the queue reaches 9600, 19200, then
        // 28800, so the third chunk starts playback if nothing has been read. A pre-buffer of 0
        // starts at the first chunk. Once set, a later underflow does not bring the waiting back.
        if (!state_->playbackStarted && state_->ring) {
            if (state_->preBufferSamples >= 1) {
                if (state_->ring->availableToRead() >= state_->preBufferSamples) state_->playbackStarted = true;
            } else if (state_->preBufferSamples == 0) {
                state_->playbackStarted = true;
            }
        }
    }
    // The producer is never blocked: what does not fit is cut, but not silently.
    if (dropped > 0) {
        AudioDeviceLog::audioIO().error("Playback ring full: dropped " + std::to_string(dropped) + " of " +
                                        std::to_string(chunk.size()) + " samples");
    }
}

void StreamingAudioPlayer::play(std::span<const float> samples, int sampleRate) {
    if (!format_ || samples.empty()) return;
    // Matching rates bypass the converter, so these samples reach the ring without filtering.
    if (double(sampleRate) == format_->sampleRate) {
        scheduleChunk(samples);
        return;
    }
    const auto source = monoFloat(sampleRate);
    if (!source) return;
    // A new input rate needs a new converter, and the old one's filter state is given up with it.
    if (!upsampler_ || upsampler_->inputFormat().sampleRate != source->sampleRate) {
        upsampler_ = Platform::AudioConverter::make(*source, format_->sampleRate);
        if (!upsampler_) return;
    }
    // The converter keeps its filter state: the next chunk continues this one.
    converted_.resize(upsampler_->outputCapacity(samples.size()));
    const auto produced = upsampler_->convert(samples.data(), samples.size(), converted_);
    if (!produced || *produced == 0) return;
    scheduleChunk(std::span<const float>(converted_.data(), *produced));
}

void StreamingAudioPlayer::markGenerationComplete() {
    std::int64_t available, written;
    {
        std::lock_guard guard(state_->lock);
        // Audio shorter than the pre-buffer would otherwise stay queued forever.
        state_->playbackStarted = true;
        state_->generationComplete = true;
        available = state_->ring ? state_->ring->availableToRead() : 0;
        written = state_->totalWritten;
    }
    // Without a source node, or with nothing written, no render call or poll could ever observe an
    // end, so it is reported at once.
    if (hasSourceNode_ && (available > 0 || written > 0)) {
        startCompletionPolling();
    } else {
        state_->fireOnce();
    }
}

void StreamingAudioPlayer::startCompletionPolling() {
    std::lock_guard guard(state_->lock);
    // A repeated call replaces the running poll and restarts its stall counts, so two polls never
    // run side by side.
    state_->cancelPollLocked();
    state_->lastPolledRead = -1;
    state_->noProgressPolls = 0;
    State::schedulePoll(state_, state_->pollGeneration);
}

void StreamingAudioPlayer::resetGeneration() {
    std::lock_guard guard(state_->lock);
    state_->cancelPollLocked();
    state_->clearGenerationLocked();
    state_->playbackFinishedFired = false;
    state_->stalled = false;
    state_->lastPolledRead = -1;
    state_->noProgressPolls = 0;
}

// Queued audio is discarded and the render block returns to zeros, while the node and engine stay
// in place. A pending waitForCompletion() resolves, but onPlaybackFinished is not run from here.
void StreamingAudioPlayer::fadeOutAndStop() {
    std::lock_guard guard(state_->lock);
    state_->clearGenerationLocked();
    state_->isPlaying = false;
}

void StreamingAudioPlayer::stop() {
    {
        std::lock_guard guard(state_->lock);
        // The lock is released again before the engine is shut down: the render block takes the
        // same lock, so holding it there could leave the two waiting on each other.
        state_->cancelPollLocked();
    }
    if (engine_) {
        if (hasSourceNode_) engine_->detachSourceNode();
        engine_->stop();
        engine_.reset();
    }
    hasSourceNode_ = false;
    format_.reset();
    upsampler_.reset();
    std::lock_guard guard(state_->lock);
    state_->clearGenerationLocked();
    state_->isPlaying = false;
}

namespace {

Platform::Future<void> waitWhilePlaying(std::shared_ptr<StreamingAudioPlayer::State> state, Platform::MainQueue& queue,
                                        std::stop_token stop);

} // namespace

Platform::Future<void> StreamingAudioPlayer::waitForCompletion(std::stop_token stop) {
    return waitWhilePlaying(state_, state_->queue, std::move(stop));
}

namespace {

// The state is taken by value so that the coroutine frame owns a share of it across each
// suspension.
Platform::Future<void> waitWhilePlaying(std::shared_ptr<StreamingAudioPlayer::State> state, Platform::MainQueue& queue,
                                        std::stop_token stop) {
    while (state->isPlaying) {
        // A cancelled sleep returns at once; from then on the sleeps ignore the token,
        // so the wait keeps its pace instead of spinning.
        // (A named token: GCC 12 destroys temporaries inside a co_await expression twice.)
        std::stop_token token;
        if (!stop.stop_requested()) token = stop;
        try {
            co_await Platform::sleepFor(queue, waitInterval, token);
        } catch (const Platform::CancellationError&) {
        }
    }
}

} // namespace

bool StreamingAudioPlayer::isPlaying() const { return state_->isPlaying; }

bool StreamingAudioPlayer::playbackStalled() const {
    std::lock_guard guard(state_->lock);
    return state_->stalled;
}

std::int64_t StreamingAudioPlayer::totalWritten() const {
    std::lock_guard guard(state_->lock);
    return state_->totalWritten;
}

std::int64_t StreamingAudioPlayer::underflowCount() const {
    std::lock_guard guard(state_->lock);
    return state_->underflowEvents;
}

std::int64_t StreamingAudioPlayer::droppedSamples() const {
    std::lock_guard guard(state_->lock);
    return state_->dropped;
}

std::int64_t StreamingAudioPlayer::ringCapacity() const {
    std::lock_guard guard(state_->lock);
    return state_->ring ? state_->ring->capacity() : 0;
}

std::int64_t StreamingAudioPlayer::preBufferSamples() const {
    std::lock_guard guard(state_->lock);
    return state_->preBufferSamples;
}

std::int64_t StreamingAudioPlayer::availableToRead() const {
    std::lock_guard guard(state_->lock);
    return state_->ring ? state_->ring->availableToRead() : 0;
}

void StreamingAudioPlayer::setOnPlaybackFinished(std::function<void()> callback) {
    std::lock_guard guard(state_->lock);
    state_->onPlaybackFinished = std::move(callback);
}

std::vector<float> StreamingAudioPlayer::startupDeclick(std::span<const float> chunk, double sampleRate,
                                                        double prerollDuration, double fadeInDuration) {
    std::vector<float> faded(chunk.begin(), chunk.end());
    if (chunk.empty() || !(sampleRate > 0)) return faded;
    const auto fade = std::int64_t(std::ceil(sampleRate * std::max(fadeInDuration, 0.0)));
    // At 24000 Hz a 0.005 s fade is 120 samples, so t runs from 0/119 to 119/119 and the last
    // faded sample keeps its full value. At least two samples are covered where the chunk has
    // them: even a zero fade mutes the first sample and keeps the second.
    const auto count = std::min<std::int64_t>(std::int64_t(chunk.size()), std::max<std::int64_t>(fade, 2));
    const float d = float(std::max<std::int64_t>(count - 1, 1));
    for (std::int64_t i = 0; i < count; ++i) {
        const float t = float(i) / d;
        // Smoothstep has zero slope at both ends, so the gain joins silence and full level without
        // a kink; halfway, at t = 0.5, it is 0.5.
        faded[std::size_t(i)] *= t * t * (3.0f - 2.0f * t);
    }
    const auto preroll = std::int64_t(std::ceil(sampleRate * std::max(prerollDuration, 0.0)));
    if (preroll <= 0) return faded;
    std::vector<float> out(std::size_t(preroll), 0.0f);
    out.insert(out.end(), faded.begin(), faded.end());
    return out;
}

} // namespace AudioCommon
