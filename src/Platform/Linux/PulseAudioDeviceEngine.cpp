#include "Platform/Linux/PulseAudioDeviceEngine.h"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "Platform/Linux/PulseAudioEngine.h"
#include "Platform/Linux/PulseMainloop.h"

namespace Platform::Linux {

namespace {

// Played buffers: filled by the playback stream's write callback (loop thread).
class PulsePlayerNode final : public AudioPlayerNode {
public:
    explicit PulsePlayerNode(AudioFormat format) : format_(format) {}
    AudioFormat outputFormat() override { return format_; }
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
            const std::size_t left = front.samples.size() - offset_;
            const std::size_t n = std::min(left, (frames - done) * channels);
            std::memcpy(out + done * channels, front.samples.data() + offset_, n * sizeof(float));
            offset_ += n;
            done += n / channels;
            if (offset_ >= front.samples.size()) {
                inFlight_.push_back({position + done * channels * sizeof(float), std::move(front.playedBack)});
                queue_.pop_front();
                offset_ = 0;
            }
        }
        std::memset(out + done * channels, 0, (frames - done) * channels * sizeof(float));
    }

    // The completions of buffers whose last byte the server has read.
    std::vector<std::function<void()>> played(std::uint64_t readIndex) {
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

} // namespace

struct PulseAudioDeviceEngine::State {
    std::string server;
    std::chrono::milliseconds deadline;
    PulseAudioEngine capture;
    bool tapInstalled = false;
    bool running = false;

    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    // Under the loop lock.
    RenderBlock render;
    std::optional<AudioFormat> sourceFormat;
    std::shared_ptr<PulsePlayerNode> player;
    AudioFormat streamFormat;
    std::uint64_t written = 0;
    std::vector<float> scratch;

    State(std::string s, std::chrono::milliseconds d) : server(s), deadline(d), capture(s, d) {}

    bool connect() {
        if (context && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Hushwright playback");
        if (!context) return false;
        if (pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        return waitContextReady(loop, deadline, context);
    }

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
        pa_stream_write(s, out, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
        self->written += frames * frameBytes;
        if (self->player) {
            if (const pa_timing_info* timing = pa_stream_get_timing_info(s); timing && timing->read_index_corrupt == 0) {
                for (auto& done : self->player->played(std::uint64_t(std::max<std::int64_t>(timing->read_index, 0)))) {
                    if (done) done();
                }
            }
        }
    }

    bool openPlayback() {
        closePlayback();
        if (!render && !player) return true;
        if (!connect()) return false;
        streamFormat = render ? AudioFormat{sourceFormat->sampleRate, 1, SampleFormat::float32, true} : player->outputFormat();
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, std::uint32_t(streamFormat.sampleRate), std::uint8_t(streamFormat.channels)};
        stream = pa_stream_new(context, "Playback", &spec, nullptr);
        if (!stream) return false;
        written = 0;
        pa_stream_set_write_callback(stream, &State::onWrite, this);
        const auto flags = pa_stream_flags_t(PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
        if (pa_stream_connect_playback(stream, nullptr, nullptr, flags, nullptr, nullptr) < 0) return false;
        return waitStreamReady(loop, deadline, stream);
    }

    void closePlayback() { releaseStream(stream); }
};

PulseAudioDeviceEngine::PulseAudioDeviceEngine(std::string server, std::chrono::milliseconds deadline)
    : state_(std::make_unique<State>(std::move(server), deadline)) {
    state_->loop = startMainloop();
}

PulseAudioDeviceEngine::~PulseAudioDeviceEngine() {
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
    stopMainloop(state_->loop);
}

AudioFormat PulseAudioDeviceEngine::inputFormat() { return state_->capture.inputFormat(); }

void PulseAudioDeviceEngine::installTap(std::uint32_t bufferFrames, const AudioFormat& format, InputTap tap) {
    state_->capture.installTap(bufferFrames, format,
                               [tap = std::move(tap)](const AudioBuffer& buffer) { tap(buffer, std::nullopt); });
    state_->tapInstalled = true;
}

void PulseAudioDeviceEngine::removeTap() {
    state_->capture.removeTap();
    state_->tapInstalled = false;
}

void PulseAudioDeviceEngine::setVoiceProcessingEnabled(bool enabled) {
    if (enabled) throw AudioEngineError("echo cancellation is not available on this system");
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
    if (state_->running && !state_->render) state_->openPlayback();
    return state_->player;
}

void PulseAudioDeviceEngine::detachPlayerNode(const std::shared_ptr<AudioPlayerNode>& node) {
    if (!state_->loop) return;
    PulseLock lock(state_->loop);
    if (node != state_->player) return;
    state_->player.reset();
    if (!state_->render) state_->closePlayback();
}

void PulseAudioDeviceEngine::start() {
    if (!state_->loop) throw AudioEngineError("PulseAudio is not available");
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

bool PulseAudioDeviceEngine::isRunning() {
    if (!state_->loop) return false;
    PulseLock lock(state_->loop);
    return state_->running;
}

std::optional<std::string> PulseAudioDeviceEngine::microphoneName() {
    const auto id = state_->capture.activeInputID();
    return id ? state_->capture.deviceName(*id) : std::nullopt;
}

} // namespace Platform::Linux
