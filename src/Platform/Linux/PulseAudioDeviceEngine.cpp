/*
 * Runs microphone capture and loudspeaker playback on PulseAudio as one engine, with optional echo
 * cancellation between them. Captured buffers go from PulseAudioEngine to the tap, through
 * EchoPath when voice processing is on. Playback is pulled: the server's requests reach onWrite,
 * which takes samples from the render block or else the player node, writes them and feeds them to
 * the canceller. The playback state is shared with the PulseAudio loop thread and guarded by the
 * loop lock. Sources, players and taps may be attached before start(), which opens the playback
 * stream; stop() leaves the render block and player attached.
 */
#include "Platform/Linux/PulseAudioDeviceEngine.h"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/AudioConverter.h"
#include "Platform/Linux/PulseAudioEngine.h"
#include "Platform/Linux/PulseMainloop.h"
#include "Platform/Linux/SpeexEchoCanceller.h"

namespace Platform::Linux {

namespace {

// Played buffers: filled by the playback stream's write callback (loop thread).
class PulsePlayerNode final : public AudioPlayerNode {
public:
    explicit PulsePlayerNode(AudioFormat format) : format_(format) {}
    AudioFormat outputFormat() override { return format_; }
    // Buffers are interleaved and hold whole frames of format_. playedBack is kept until the
    // server has read the buffer's last byte, not merely until the samples are copied out.
    void schedule(std::vector<float> interleaved, std::function<void()> playedBack) override {
        std::lock_guard guard(mutex_);
        queue_.push_back({std::move(interleaved), std::move(playedBack)});
    }
    void play() override {
        std::lock_guard guard(mutex_);
        playing_ = true;
    }
    void pause() override {
        std::lock_guard guard(mutex_);
        playing_ = false;
    }
    // Drops queued and in-flight buffers together with their callbacks, which are not called.
    // pause() keeps both, and offset_, so play() goes on in the middle of a buffer.
    void stop() override {
        std::lock_guard guard(mutex_);
        playing_ = false;
        queue_.clear();
        inFlight_.clear();
        offset_ = 0;
    }
    bool isPlaying() override {
        std::lock_guard guard(mutex_);
        return playing_;
    }

    // Fills `frames` frames at stream byte position `position`; silence where nothing plays.
    void fill(float* out, std::size_t frames, std::uint64_t position) {
        const std::size_t channels = format_.channels;
        std::size_t done = 0;
        std::lock_guard guard(mutex_);
        while (playing_ && done < frames && !queue_.empty()) {
            auto& front = queue_.front();
            // Samples are single channel values: a stereo buffer of 960 samples with offset_ 200
            // has 760 left. A request with 256 frames to go takes min(760, 512) = 512, so done
            // grows by 256 and offset_ becomes 712.
            const std::size_t left = front.samples.size() - offset_;
            const std::size_t n = std::min(left, (frames - done) * channels);
            std::memcpy(out + done * channels, front.samples.data() + offset_, n * sizeof(float));
            offset_ += n;
            done += n / channels;
            if (offset_ >= front.samples.size()) {
                // The end is a byte position in the stream: in stereo, a buffer ending 100 frames
                // into a request at position 8000 gets 8000 + 100 * 2 * 4 = 8800. played()
                // compares it with the server's read index.
                inFlight_.push_back({position + done * channels * sizeof(float), std::move(front.playedBack)});
                queue_.pop_front();
                offset_ = 0;
            }
        }
        std::memset(out + done * channels, 0, (frames - done) * channels * sizeof(float));
    }

    // The completions of buffers whose last byte the server has read.
    std::vector<std::function<void()>> played(std::uint64_t readIndex) {
        // Returned rather than called here, so they run without mutex_ held and may call
        // schedule() or stop() on this node.
        std::vector<std::function<void()>> out;
        std::lock_guard guard(mutex_);
        while (!inFlight_.empty() && inFlight_.front().end <= readIndex) {
            out.push_back(std::move(inFlight_.front().playedBack));
            inFlight_.pop_front();
        }
        return out;
    }

private:
    struct Scheduled {
        std::vector<float> samples;
        std::function<void()> playedBack;
    };
    struct InFlight {
        std::uint64_t end;
        std::function<void()> playedBack;
    };
    std::mutex mutex_;
    AudioFormat format_;
    std::deque<Scheduled> queue_;
    std::deque<InFlight> inFlight_;
    std::size_t offset_ = 0;
    bool playing_ = false;
};

// The capture side of echo cancellation: int16 mono in, cleaned buffers of the tap's
// size out (capture thread); the canceller's far end is fed by the playback stream.
class EchoPath {
public:
    // A bufferFrames of 0 is raised to 1; the loop in deliver() would otherwise never advance.
    EchoPath(AudioFormat format, std::uint32_t bufferFrames, AudioDeviceEngine::InputTap tap)
        : canceller(unsigned(format.sampleRate)), format_(format), bufferFrames_(std::max<std::uint32_t>(bufferFrames, 1)),
          tap_(std::move(tap)) {
        ready_.reserve(bufferFrames_ * 2);
    }

    void handle(const AudioBuffer& buffer) {
        // The end of the stream first flushes what is left, even a short buffer, and then passes
        // the marker on to the tap without a time.
        if (buffer.endOfStream) {
            deliver(true);
            tap_(buffer, std::nullopt);
            return;
        }
        if (!buffer.data || buffer.frameLength == 0) return;
        // The canceller pairs each frame with what the loudspeaker played when it was
        // recorded: date the samples by the capture time, not by when this thread runs.
        // What comes out next was held back from earlier buffers: date it from this one.
        const auto behind = std::int64_t(canceller.pendingFrames() + ready_.size());
        std::optional<SpeexEchoCanceller::Clock::time_point> recordedEnd;
        if (buffer.hostTime) {
            // hostTime dates the first sample, in nanoseconds, while the canceller is given the
            // end: at 48000 Hz, 480 frames add 10 ms.
            recordedEnd = SpeexEchoCanceller::Clock::time_point(std::chrono::nanoseconds(
                *buffer.hostTime + std::uint64_t(nanoseconds(buffer.frameLength))));
        }
        canceller.capture({static_cast<const std::int16_t*>(buffer.data), buffer.frameLength}, cleaned_,
                          recordedEnd.value_or(SpeexEchoCanceller::Clock::now()));
        if (buffer.hostTime) {
            // behind was measured before the new samples went in. With 100 frames pending in the
            // canceller and 380 in ready_, ready_[0] is 480 frames older than this buffer, 10 ms
            // at 48000 Hz.
            readyTime_ = *buffer.hostTime - std::uint64_t(nanoseconds(behind));
        } else if (ready_.empty()) {
            // An untimed buffer clears the time only when nothing is waiting; samples already in
            // ready_ keep theirs.
            readyTime_.reset();
        }
        ready_.insert(ready_.end(), cleaned_.begin(), cleaned_.end());
        deliver(false);
    }

    SpeexEchoCanceller canceller;

private:
    double nanoseconds(std::int64_t frames) const { return double(frames) * 1e9 / format_.sampleRate; }

    // Hands out full buffers, and with partialToo the rest as well. With bufferFrames_ 480 and
    // 1000 samples ready, two buffers go out and 40 samples stay; the second is dated 480 frames
    // after readyTime_, which then moves on by 960 frames. The data pointer leads into ready_, so
    // it is good only during the tap call.
    void deliver(bool partialToo) {
        std::size_t at = 0;
        while (ready_.size() - at >= bufferFrames_ || (partialToo && at < ready_.size())) {
            const auto n = std::min<std::size_t>(bufferFrames_, ready_.size() - at);
            AudioBuffer out;
            out.format = format_;
            out.data = ready_.data() + at;
            out.frameLength = std::uint32_t(n);
            const auto time = readyTime_ ? std::optional(*readyTime_ + std::uint64_t(nanoseconds(std::int64_t(at))))
                                         : std::nullopt;
            tap_(out, time);
            at += n;
        }
        ready_.erase(ready_.begin(), ready_.begin() + std::ptrdiff_t(at));
        if (readyTime_) *readyTime_ += std::uint64_t(nanoseconds(std::int64_t(at)));
    }

    AudioFormat format_;
    std::uint32_t bufferFrames_;
    AudioDeviceEngine::InputTap tap_;
    std::vector<std::int16_t> cleaned_, ready_;
    std::optional<std::uint64_t> readyTime_;  // capture time of ready_[0]
};

// Latency asked of the playback stream: short, so the render block is pulled often and
// what is scheduled is heard soon (the server's default of two seconds delays it by
// that much and pulls it in rare large requests), yet long enough not to run dry on a
// busy machine.
constexpr pa_usec_t playbackLatencyUsec = 150'000;

} // namespace

// The stream callbacks and the capture's stopped handler hold this address as a raw pointer, so
// the State must outlive them.
struct PulseAudioDeviceEngine::State {
    std::string server;
    std::chrono::milliseconds deadline;
    PulseAudioEngine capture;
    bool tapInstalled = false;
    bool running = false;
    bool voiceProcessing = false;

    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    // Under the loop lock.
    RenderBlock render;
    std::optional<AudioFormat> sourceFormat;
    std::shared_ptr<PulsePlayerNode> player;
    AudioFormat streamFormat;
    // Bytes written to the current stream; openPlayback() resets it, as read positions start again
    // with each stream.
    std::uint64_t written = 0;
    std::vector<float> scratch;
    // Echo cancellation, while a tap is installed with voice processing on.
    std::shared_ptr<EchoPath> echo;
    std::unique_ptr<AudioConverter> farConverter;  // playback format to the canceller's rate
    std::vector<float> farScratch;

    std::mutex lostMutex;
    std::function<void(DeviceLoss)> lost;

    void tellLost(DeviceLoss side) {
        // Copied out so the handler runs without lostMutex held and can itself replace the
        // handler. It is called on the thread that noticed the loss.
        std::function<void(DeviceLoss)> handler;
        {
            std::lock_guard guard(lostMutex);
            handler = lost;
        }
        if (handler) handler(side);
    }

    State(std::string s, std::chrono::milliseconds d) : server(s), deadline(d), capture(s, d) {}

    // Reuses a ready context and otherwise builds a new one, dropping one that failed or never got
    // ready. The caller holds the loop lock.
    bool connect() {
        if (context && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Hushwright playback");
        if (!context) return false;
        // No autospawn: a missing server is a failure here, not a reason to launch one.
        if (pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        return waitContextReady(loop, deadline, context);
    }

    // Makes two queries in turn: the default sink's name, then that sink's rate and channel count.
    // The sample type is given as float32, whatever the sink itself uses. Without a connection or
    // a name, the result is a default AudioFormat.
    AudioFormat defaultSinkFormat() {
        if (!connect()) return {};
        struct Q {
            bool finished = false;
            std::string name;
        } server;
        if (!runOperation(loop, deadline, [&] {
                return pa_context_get_server_info(
                    context,
                    [](pa_context*, const pa_server_info* info, void* data) {
                        auto* q = static_cast<Q*>(data);
                        if (info && info->default_sink_name) q->name = info->default_sink_name;
                        q->finished = true;
                    },
                    &server);
            }, server.finished) || server.name.empty())
            return {};
        struct S {
            bool finished = false;
            AudioFormat format;
        } sink;
        runOperation(loop, deadline, [&] {
            return pa_context_get_sink_info_by_name(
                context, server.name.c_str(),
                [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                    auto* q = static_cast<S*>(data);
                    if (eol) {
                        q->finished = true;
                    } else if (info) {
                        q->format = {double(info->sample_spec.rate), info->sample_spec.channels, SampleFormat::float32, true};
                    }
                },
                &sink);
        }, sink.finished);
        return sink.format;
    }

    // Runs on the loop thread when the server wants data. The render block comes before the
    // player, and with neither the stream gets silence. In stereo a frame is 8 bytes, so a request
    // for 4096 bytes is 512 frames.
    static void onWrite(pa_stream* s, std::size_t bytes, void* data) {
        auto* self = static_cast<State*>(data);
        const std::size_t frameBytes = self->streamFormat.channels * sizeof(float);
        const std::size_t frames = bytes / frameBytes;
        if (frames == 0) return;
        if (self->scratch.size() < frames * self->streamFormat.channels) self->scratch.resize(frames * self->streamFormat.channels);
        float* out = self->scratch.data();
        if (self->render) {
            self->render(out, std::uint32_t(frames));
        } else if (self->player) {
            self->player->fill(out, frames, self->written);
        } else {
            std::memset(out, 0, frames * frameBytes);
        }
        // With no free callback PulseAudio copies the data, so scratch can be reused at once.
        pa_stream_write(s, out, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
        self->written += frames * frameBytes;
        if (self->echo) self->feedFarEnd(s, out, frames);
        if (self->player) {
            // Completions wait until timing information exists and its read index is not marked
            // corrupt; a negative index counts as 0.
            if (const pa_timing_info* timing = pa_stream_get_timing_info(s); timing && timing->read_index_corrupt == 0) {
                for (auto& done : self->player->played(std::uint64_t(std::max<std::int64_t>(timing->read_index, 0)))) {
                    if (done) done();
                }
            }
        }
    }

    // What was just written, as the canceller's far end, and where the output is now.
    void feedFarEnd(pa_stream* s, const float* out, std::size_t frames) {
        auto& canceller = echo->canceller;
        // Made on first use, since it depends on both the stream's format and the canceller's
        // rate; a new stream or tap resets it.
        if (!farConverter) {
            farConverter = AudioConverter::make(streamFormat, double(canceller.sampleRate()));
            if (!farConverter) return;
        }
        for (std::size_t at = 0; at < frames; at += AudioConverter::maximumInputFrames) {
            const std::size_t n = std::min(frames - at, AudioConverter::maximumInputFrames);
            farScratch.resize(farConverter->outputCapacity(n));
            if (const auto produced = farConverter->convert(out + at * streamFormat.channels, n, farScratch)) {
                canceller.playback(std::span<const float>(farScratch.data(), *produced));
            }
        }
        pa_usec_t usec = 0;
        if (pa_stream_get_time(s, &usec) == 0) {
            // The stream clock in microseconds becomes a sample position at the canceller's rate:
            // 250000 microseconds at 16000 Hz is 4000.
            canceller.played(std::int64_t(double(usec) * canceller.sampleRate() / 1e6),
                             SpeexEchoCanceller::Clock::now());
        }
    }

    static void onStreamState(pa_stream* s, void* data) {
        // A sink unplugged with none to move to, or a server that goes away, fails the
        // stream: the output no longer runs.
        auto* self = static_cast<State*>(data);
        // start() sets running only after the stream is ready and stop() clears it before closing,
        // so neither a failed start nor a normal stop is reported as a loss.
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(s)) || !self->running) return;
        self->running = false;
        self->tellLost(DeviceLoss::output);
    }

    bool openPlayback() {
        closePlayback();
        // Nothing to play is no failure: start() then runs with capture alone.
        if (!render && !player) return true;
        if (!connect()) return false;
        // A render block is played as mono at its own rate, whatever channel count the source
        // format names. A player brings the format it was attached with.
        streamFormat = render ? AudioFormat{sourceFormat->sampleRate, 1, SampleFormat::float32, true} : player->outputFormat();
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, std::uint32_t(streamFormat.sampleRate), std::uint8_t(streamFormat.channels)};
        stream = pa_stream_new(context, "Playback", &spec, nullptr);
        if (!stream) return false;
        written = 0;
        farConverter.reset();
        // The new stream's clock starts at zero, so the canceller's playback position must start
        // over too.
        if (echo) echo->canceller.resetPlayback();
        pa_stream_set_write_callback(stream, &State::onWrite, this);
        pa_stream_set_state_callback(stream, &State::onStreamState, this);
        pa_buffer_attr attr;
        std::memset(&attr, 0xFF, sizeof attr);  // the server's choice for all but the latency
        // At 48000 Hz in stereo, 150 ms is 7200 frames of 8 bytes, or 57600 bytes.
        attr.tlength = std::uint32_t(pa_usec_to_bytes(playbackLatencyUsec, &spec));
        // ADJUST_LATENCY applies tlength to the whole path, including the sink's own buffer. The
        // timing flags keep the read index and pa_stream_get_time() current for onWrite and
        // feedFarEnd().
        const auto flags =
            pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
        if (pa_stream_connect_playback(stream, nullptr, &attr, flags, nullptr, nullptr) < 0) return false;
        return waitStreamReady(loop, deadline, stream);
    }

    void closePlayback() { releaseStream(stream); }
};

PulseAudioDeviceEngine::PulseAudioDeviceEngine(std::string server, std::chrono::milliseconds deadline)
    : state_(std::make_unique<State>(std::move(server), deadline)) {
    state_->loop = startMainloop();
    state_->capture.setStoppedHandler([state = state_.get()] { state->tellLost(DeviceLoss::input); });
}

PulseAudioDeviceEngine::~PulseAudioDeviceEngine() {
    // Handlers go first, so closing down is not reported as a lost device.
    setDeviceLostHandler(nullptr);
    state_->capture.setStoppedHandler(nullptr);
    stop();
    if (!state_->loop) return;
    {
        PulseLock lock(state_->loop);
        state_->closePlayback();
        if (state_->context) {
            pa_context_disconnect(state_->context);
            pa_context_unref(state_->context);
            state_->context = nullptr;
        }
    }
    // Outside the lock block: stopping a threaded main loop waits for its thread, which needs that
    // lock to finish.
    stopMainloop(state_->loop);
}

AudioFormat PulseAudioDeviceEngine::inputFormat() {
    AudioFormat format = state_->capture.inputFormat();
    // The echo canceller works on 16-bit mono at the source's rate; the server converts.
    if (state_->voiceProcessing && format.usable()) format = {format.sampleRate, 1, SampleFormat::int16, true};
    return format;
}

// With voice processing, only the rate of format is used, and capture delivers 16-bit mono to
// EchoPath, which calls the tap with cleaned samples. The capture closure and State share the
// EchoPath, so it lives until both let go.
void PulseAudioDeviceEngine::installTap(std::uint32_t bufferFrames, const AudioFormat& format, InputTap tap) {
    std::shared_ptr<EchoPath> echo;
    if (state_->voiceProcessing && format.usable()) {
        const AudioFormat mono{format.sampleRate, 1, SampleFormat::int16, true};
        echo = std::make_shared<EchoPath>(mono, bufferFrames, std::move(tap));
        state_->capture.installTap(bufferFrames, mono, [echo](const AudioBuffer& buffer) { echo->handle(buffer); });
    } else {
        state_->capture.installTap(bufferFrames, format,
                                   [tap = std::move(tap)](const AudioBuffer& buffer) { tap(buffer, buffer.hostTime); });
    }
    // Under the lock because onWrite reads echo. Without voice processing this stores null, which
    // ends the feeding of the far end.
    if (state_->loop) {
        PulseLock lock(state_->loop);
        state_->echo = std::move(echo);
        state_->farConverter.reset();
    }
    state_->tapInstalled = true;
}

void PulseAudioDeviceEngine::removeTap() {
    state_->capture.removeTap();
    state_->tapInstalled = false;
    if (!state_->loop) return;
    PulseLock lock(state_->loop);
    state_->echo.reset();
}

void PulseAudioDeviceEngine::setVoiceProcessingEnabled(bool enabled) {
    // Takes effect for the next tap: the input format changes with it.
    state_->voiceProcessing = enabled;
}

AudioFormat PulseAudioDeviceEngine::mixerOutputFormat() {
    if (!state_->loop) return {};
    PulseLock lock(state_->loop);
    return state_->defaultSinkFormat();
}

void PulseAudioDeviceEngine::attachSourceNode(const AudioFormat& format, RenderBlock render) {
    if (!state_->loop) return;
    PulseLock lock(state_->loop);
    state_->render = std::move(render);
    state_->sourceFormat = format;
    // While running, the stream is reopened at once, since its format is fixed when it is made.
    if (state_->running) state_->openPlayback();
}

void PulseAudioDeviceEngine::detachSourceNode() {
    if (!state_->loop) return;
    PulseLock lock(state_->loop);
    state_->render = nullptr;
    state_->sourceFormat.reset();
    if (!state_->player) state_->closePlayback();
}

std::shared_ptr<AudioPlayerNode> PulseAudioDeviceEngine::attachPlayerNode() {
    if (!state_->loop) return std::make_shared<PulsePlayerNode>(AudioFormat{});
    PulseLock lock(state_->loop);
    state_->player = std::make_shared<PulsePlayerNode>(state_->defaultSinkFormat());
    // With a render block attached the stream stays as it is, because onWrite prefers that block.
    if (state_->running && !state_->render) state_->openPlayback();
    return state_->player;
}

void PulseAudioDeviceEngine::detachPlayerNode(const std::shared_ptr<AudioPlayerNode>& node) {
    if (!state_->loop) return;
    PulseLock lock(state_->loop);
    // A node that has already been replaced must not take down the current one.
    if (node != state_->player) return;
    state_->player.reset();
    if (!state_->render) state_->closePlayback();
}

void PulseAudioDeviceEngine::start() {
    if (!state_->loop) throw AudioEngineError("PulseAudio is not available");
    // Capture starts before playback and is stopped again if playback cannot open, so that failure
    // does not leave the microphone running.
    if (state_->tapInstalled) {
        state_->capture.prepare();
        state_->capture.start();
    }
    {
        PulseLock lock(state_->loop);
        if (!state_->openPlayback()) {
            state_->closePlayback();
            if (state_->tapInstalled) state_->capture.stop();
            throw AudioEngineError("cannot open the playback stream");
        }
        state_->running = true;
    }
}

void PulseAudioDeviceEngine::stop() {
    state_->capture.stop();
    if (!state_->loop) return;
    PulseLock lock(state_->loop);
    state_->running = false;
    state_->closePlayback();
}

// Also false after the output was lost, as onStreamState() clears the flag.
bool PulseAudioDeviceEngine::isRunning() {
    if (!state_->loop) return false;
    PulseLock lock(state_->loop);
    return state_->running;
}

std::optional<std::string> PulseAudioDeviceEngine::microphoneName() {
    const auto id = state_->capture.activeInputID();
    return id ? state_->capture.deviceName(*id) : std::nullopt;
}

void PulseAudioDeviceEngine::setDeviceLostHandler(std::function<void(DeviceLoss)> handler) {
    std::lock_guard guard(state_->lostMutex);
    state_->lost = std::move(handler);
}

} // namespace Platform::Linux
