/*
 * Runs microphone capture and buffered playback on one device engine. Captured audio goes from the
 * engine's tap to handleInput, which resamples it, measures its level and hands it to the caller.
 * Playback samples are posted to a serial queue, converted to the node's format, held back until
 * enough buffers have gathered and then scheduled on the node. Both paths share one mutex-guarded
 * Shared object, which engine and node callbacks reach through weak pointers. start() ends any
 * previous run before it builds a new one, and both it and stop() move a generation number on, so
 * late callbacks can be recognised.
 */
#include "AudioCommon/FullDuplexAudioIO.h"

#include <cmath>
#include <future>

#include "AudioCommon/AudioDeviceLog.h"
#include "AudioCommon/AudioIO.h"

namespace AudioCommon {

using Platform::AudioFormat;
using Platform::SampleFormat;

// what() carries the prefixed text, while message() keeps the bare reason.
FullDuplexAudioError FullDuplexAudioError::invalidConfiguration(const std::string& message) {
    return {Kind::invalidConfiguration, "invalid full-duplex audio configuration: " + message, message};
}
FullDuplexAudioError FullDuplexAudioError::invalidDeviceFormat() {
    return {Kind::invalidDeviceFormat, "the selected audio device has no usable input/output format", {}};
}

void FullDuplexAudioIO::Configuration::validate() const {
    if (inputSampleRate < 1) throw FullDuplexAudioError::invalidConfiguration("input sample rate must be positive");
    if (outputSampleRate < 1) throw FullDuplexAudioError::invalidConfiguration("output sample rate must be positive");
    // The limit is a floating-point value; it is turned into an integer so the message does not
    // print decimals.
    const auto atMost = std::to_string(std::int64_t(Platform::maximumSampleRate)) + " Hz";
    if (double(inputSampleRate) > Platform::maximumSampleRate) {
        throw FullDuplexAudioError::invalidConfiguration("input sample rate must be at most " + atMost);
    }
    if (double(outputSampleRate) > Platform::maximumSampleRate) {
        throw FullDuplexAudioError::invalidConfiguration("output sample rate must be at most " + atMost);
    }
    if (inputBufferFrames == 0) throw FullDuplexAudioError::invalidConfiguration("input buffer size must be positive");
    // 32 is also the ceiling in recoveryPrebufferTarget, so for a valid configuration the recovery
    // target is never below the configured one.
    if (playbackPrebufferFrames < 1 || playbackPrebufferFrames > 32) {
        throw FullDuplexAudioError::invalidConfiguration("playback prebuffer must be between 1 and 32 frames");
    }
}

// Doubles the configured count and keeps it between 8 and 32: 3 gives 8, 5 gives 10 and 20 gives
// 32.
std::int64_t FullDuplexAudioIO::recoveryPrebufferTarget(std::int64_t configured) {
    return std::min<std::int64_t>(std::max<std::int64_t>(2 * configured, 8), 32);
}

namespace {

// A NaN rate fails the first comparison, and isfinite turns away infinity.
bool usable(const AudioFormat& f) { return f.sampleRate > 0 && std::isfinite(f.sampleRate) && f.channels > 0; }
AudioFormat monoAt(double rate) { return {rate, 1, SampleFormat::float32, false}; }

// Working state of one run's tap, owned by the tap callback. It is kept out of Shared so that the
// capture thread can resample without holding the lock.
struct CaptureTap {
    std::unique_ptr<Platform::AudioConverter> converter;  // capture thread only
    double inputRate = 0;
    std::vector<float> mono;
};

} // namespace

// Everything the capture thread, the playback queue and the callers have in common. The lock
// covers the fields, but calls into the engine, the node and the caller's callback are made after
// it is released, so none of them can block or re-enter while it is held.
struct FullDuplexAudioIO::Shared : std::enable_shared_from_this<Shared> {
    Configuration configuration;
    mutable std::mutex lock;
    // Not owned. The destructor clears it under the lock before the queue is destroyed.
    Platform::SerialExecutor* queue = nullptr;
    std::unique_ptr<Platform::AudioDeviceEngine> engine;
    std::shared_ptr<Platform::AudioPlayerNode> playerNode;
    std::optional<AudioFormat> playbackSourceFormat, playbackFormat;
    std::shared_ptr<Platform::AudioConverter> playbackConverter;  // playbackQueue only
    State audioState;
    // Converted buffers waiting for playback to begin or to resume after an underrun.
    std::vector<std::vector<float>> prebuffer;
    std::int64_t playbackPrebufferTarget = 0;
    bool playbackStarted = false;
    // Moved on by start() and again by stop(): the first run is 1, stopping it makes 2, and the
    // next run is 3.
    std::int64_t playbackGeneration = 0;
    bool stopping = false;
    // Reset by start() but not by stop(), so the counts of a finished run can still be read.
    std::int64_t scheduledBuffers = 0, completedBuffers = 0, underruns = 0;
    float microphoneLevel = 0;
    std::function<void(const std::vector<float>&)> onSamples;

    // The caller must hold the lock.
    bool liveLocked() const { return audioState.kind == State::Case::running && !stopping; }

    // A device that went away ends the run as it stands: nothing is delivered or played
    // any more, and the state says why instead of "running". stop() still tears down.
    void deviceLost(Platform::DeviceLoss side, std::int64_t generation) {
        std::lock_guard guard(lock);
        // A notice from an earlier run, or one that arrives during or after a stop, must not
        // overwrite the current state.
        if (generation != playbackGeneration || stopping || audioState.kind != State::Case::running) return;
        audioState = {State::Case::failed, side == Platform::DeviceLoss::input
                                               ? "the microphone is no longer available"
                                               : "the audio output is no longer available"};
        microphoneLevel = 0;
    }

    // Runs on the capture thread. Copying, resampling and measuring happen before the lock is
    // taken, which keeps the locked part short.
    void handleInput(CaptureTap& tap, const Platform::AudioBuffer& buffer) {
        if (buffer.endOfStream) return;
        copyFirstChannel(buffer, tap.mono);
        if (tap.mono.empty()) return;
        auto samples = AudioIO::resampleMicrophoneBuffer(tap.mono, tap.inputRate, *tap.converter);
        if (!samples || samples->empty()) return;
        // Root mean square of the resampled buffer: samples 0.5 and -0.5 give 0.5. The early
        // return for an empty buffer rules out a division by zero.
        float sum = 0;
        for (const float v : *samples) sum += v * v;
        const float level = std::sqrt(sum / float(samples->size()));
        std::function<void(const std::vector<float>&)> callback;
        {
            std::lock_guard guard(lock);
            if (!liveLocked()) return;
            microphoneLevel = level;
            // Copied so it can be called without the lock; the callback may then use state() or
            // schedulePlayback(), which take the same lock. The copy also stays valid if stop()
            // clears onSamples meanwhile.
            callback = onSamples;
        }
        if (callback) callback(*samples);
    }

    // Mono at the output rate to the node's format (every channel the same).
    std::optional<std::vector<float>> convertPlaybackBuffer(const std::vector<float>& samples,
                                                            Platform::AudioConverter& converter,
                                                            const AudioFormat& to) {
        // Takes the larger of two capacity estimates so the converter has room for its output,
        // then cuts the vector to what was really produced.
        const auto capacity = AudioIO::outputCapacity(converter.inputFormat().sampleRate, to.sampleRate,
                                                      std::uint32_t(samples.size()));
        std::vector<float> mono(std::max<std::size_t>(capacity, converter.outputCapacity(samples.size())));
        const auto produced = converter.convert(samples.data(), samples.size(), mono);
        if (!produced) return std::nullopt;
        mono.resize(*produced);
        if (to.channels == 1) return mono;
        // Samples are interleaved, so for two channels the mono samples a, b become a, a, b, b.
        std::vector<float> out(mono.size() * to.channels);
        for (std::size_t i = 0; i < mono.size(); ++i) {
            for (std::uint32_t c = 0; c < to.channels; ++c) out[i * to.channels + c] = mono[i];
        }
        return out;
    }

    // Runs on the playback queue. The converter and format are copied under the lock, so a
    // concurrent stop() can reset the members while this conversion finishes with its own
    // reference.
    void convertAndEnqueue(const std::vector<float>& samples) {
        std::shared_ptr<Platform::AudioConverter> converter;
        std::optional<AudioFormat> format;
        {
            std::lock_guard guard(lock);
            if (!liveLocked() || !playbackConverter || !playbackFormat) return;
            converter = playbackConverter;
            format = playbackFormat;
        }
        auto converted = convertPlaybackBuffer(samples, *converter, *format);
        if (converted && !converted->empty()) enqueue(std::move(*converted));
    }

    // The handler only passes the completion on to the playback queue, so bufferCompleted never
    // runs in the middle of an enqueue. It holds the node weakly, because the node keeps the
    // handler and a strong reference would form a cycle.
    void completionHandlerFor(const std::shared_ptr<Platform::AudioPlayerNode>& node, std::int64_t generation,
                              std::function<void()>& out) {
        std::weak_ptr<Shared> weak = weak_from_this();
        std::weak_ptr<Platform::AudioPlayerNode> weakNode = node;
        out = [weak, weakNode, generation] {
            const auto self = weak.lock();
            if (!self) return;
            // Held across the post as well, so the destructor cannot clear and destroy the queue
            // between the check and its use.
            std::lock_guard guard(self->lock);
            if (!self->queue) return;
            self->queue->post([weak, weakNode, generation] {
                if (const auto s = weak.lock()) s->bufferCompleted(weakNode.lock(), generation);
            });
        };
    }

    // Before playback has started, buffers gather until the target is met: with a target of 3, the
    // first two are held and the third releases all three in order. Once started, each buffer goes
    // straight to the node.
    void enqueue(std::vector<float> buffer) {
        bool started;
        std::int64_t generation;
        std::shared_ptr<Platform::AudioPlayerNode> node;
        {
            std::lock_guard guard(lock);
            if (!liveLocked() || !playerNode) return;
            started = playbackStarted;
            generation = playbackGeneration;
            node = playerNode;
        }
        if (started) {
            schedule(std::move(buffer), node, generation);
            if (!node->isPlaying()) node->play();
            return;
        }
        std::vector<std::vector<float>> flush;
        {
            std::lock_guard guard(lock);
            prebuffer.push_back(std::move(buffer));
            if (std::int64_t(prebuffer.size()) < playbackPrebufferTarget) return;
            flush.swap(prebuffer);
        }
        for (auto& b : flush) schedule(std::move(b), node, generation);
        {
            // Completions of the buffers just scheduled are handled on this same queue, so they
            // are seen only after this flag is set and play() has been called.
            std::lock_guard guard(lock);
            playbackStarted = true;
        }
        node->play();
    }

    void schedule(std::vector<float> buffer, const std::shared_ptr<Platform::AudioPlayerNode>& node,
                  std::int64_t generation) {
        {
            // The run may have ended since enqueue took its copies, so generation and node are
            // checked again. The buffer is counted before the node receives it, so its completion
            // cannot be counted first.
            std::lock_guard guard(lock);
            if (generation != playbackGeneration || node != playerNode || !liveLocked()) return;
            ++scheduledBuffers;
        }
        std::function<void()> completion;
        completionHandlerFor(node, generation, completion);
        node->schedule(std::move(buffer), std::move(completion));
    }

    void bufferCompleted(const std::shared_ptr<Platform::AudioPlayerNode>& node, std::int64_t generation) {
        std::shared_ptr<Platform::AudioPlayerNode> pause;
        {
            std::lock_guard guard(lock);
            if (generation != playbackGeneration || !node || node != playerNode) return;
            ++completedBuffers;
            // All scheduled buffers have been played, so the node has run dry. That counts as an
            // underrun even if the caller simply had nothing more to play. Playback then goes back
            // to prebuffering with the larger recovery target, 8 buffers for a configured 3, which
            // stays in force until the run ends.
            if (completedBuffers == scheduledBuffers && liveLocked()) {
                ++underruns;
                playbackStarted = false;
                playbackPrebufferTarget = recoveryPrebufferTarget(configuration.playbackPrebufferFrames);
                pause = node;
            }
        }
        if (pause) pause->pause();
    }
};

FullDuplexAudioIO::FullDuplexAudioIO(Platform::AudioDeviceEngineFactory factory, Configuration configuration)
    : configuration_(configuration), factory_(std::move(factory)), shared_(std::make_shared<Shared>()),
      playbackQueue_(std::make_unique<Platform::SerialExecutor>("audio.vendaro.full-duplex-playback")) {
    shared_->configuration = configuration;
    shared_->queue = playbackQueue_.get();
}

// The order matters: stop() needs the queue to run its player cleanup, and the queue pointer must
// be cleared before the queue is destroyed, or a late completion could post to it.
FullDuplexAudioIO::~FullDuplexAudioIO() {
    stop();
    {
        std::lock_guard guard(shared_->lock);
        shared_->queue = nullptr;
    }
    playbackQueue_.reset();
}

FullDuplexAudioIO::State FullDuplexAudioIO::state() const {
    std::lock_guard guard(shared_->lock);
    return shared_->audioState;
}

FullDuplexAudioIO::Statistics FullDuplexAudioIO::statistics() const {
    std::lock_guard guard(shared_->lock);
    return {shared_->scheduledBuffers, shared_->completedBuffers, shared_->underruns, shared_->microphoneLevel};
}

// Creates a separate engine just to ask for the name, so it works without a run and leaves a
// current one alone.
std::string FullDuplexAudioIO::microphoneName() {
    auto engine = factory_();
    auto name = engine ? engine->microphoneName() : std::nullopt;
    return name.value_or("Default microphone");
}

// The configuration is checked first, so an invalid one throws while a current run carries on.
// From stop() onwards the old run is gone, whatever happens next.
void FullDuplexAudioIO::start(std::function<void(const std::vector<float>&)> onSamples) {
    configuration_.validate();
    stop();
    auto setFailed = [&](std::string message) {
        std::lock_guard guard(shared_->lock);
        shared_->audioState = {State::Case::failed, std::move(message)};
    };
    auto engine = factory_();
    if (configuration_.enableAEC) {
        try {
            // Done before inputFormat() is read, so the tap and its converter are built for the
            // format in effect with voice processing on.
            engine->setVoiceProcessingEnabled(true);
        } catch (const std::exception& e) {
            setFailed(std::string("Cannot enable acoustic echo cancellation: ") + e.what());
            throw;
        }
    }
    const AudioFormat hardware = engine->inputFormat();
    auto tap = std::make_shared<CaptureTap>();
    if (usable(hardware)) {
        tap->converter = Platform::AudioConverter::make(monoAt(hardware.sampleRate), double(configuration_.inputSampleRate));
    }
    const AudioFormat sourceFormat = monoAt(double(configuration_.outputSampleRate));
    // An unusable hardware format leaves the converter null. No tap is installed yet and the
    // engine has not been started, so there is nothing to undo.
    if (!tap->converter) {
        setFailed(FullDuplexAudioError::invalidDeviceFormat().what());
        throw FullDuplexAudioError::invalidDeviceFormat();
    }
    tap->inputRate = hardware.sampleRate;
    std::weak_ptr<Shared> weak = shared_;
    // The engine will be owned by Shared, so the callback holds Shared weakly to avoid a cycle.
    // Buffers that arrive before the state becomes running are dropped in handleInput.
    engine->installTap(configuration_.inputBufferFrames, hardware,
                       [weak, tap](const Platform::AudioBuffer& buffer, std::optional<std::uint64_t>) {
                           if (const auto self = weak.lock()) self->handleInput(*tap, buffer);
                       });
    std::int64_t generation;
    {
        std::lock_guard guard(shared_->lock);
        // stop() has already moved the counter on, so one more than its present value is what the
        // increment further down will produce. The handler needs the number before the engine
        // starts.
        generation = shared_->playbackGeneration + 1;  // the one this run gets below
    }
    engine->setDeviceLostHandler([weak, generation](Platform::DeviceLoss side) {
        if (const auto self = weak.lock()) self->deviceLost(side, generation);
    });
    std::shared_ptr<Platform::AudioPlayerNode> node;
    try {
        // The two modes attach the player on different sides of engine->start(). Either call may
        // throw, so the node can still be null in the handler below.
        if (configuration_.enableAEC) {
            engine->start();
            node = engine->attachPlayerNode();
        } else {
            node = engine->attachPlayerNode();
            engine->start();
        }
    } catch (const std::exception& e) {
        engine->removeTap();
        if (node) engine->detachPlayerNode(node);
        engine->stop();
        setFailed(e.what());
        throw;
    }
    const AudioFormat output = node->outputFormat();
    std::shared_ptr<Platform::AudioConverter> converter;
    // Converts only the rate and stays mono; convertPlaybackBuffer copies the result to the other
    // channels.
    if (usable(output)) converter = Platform::AudioConverter::make(sourceFormat, output.sampleRate);
    if (!converter) {
        engine->removeTap();
        engine->detachPlayerNode(node);
        engine->stop();
        setFailed(FullDuplexAudioError::invalidDeviceFormat().what());
        throw FullDuplexAudioError::invalidDeviceFormat();
    }
    {
        // The run is published in one locked step, so other threads see either no run or a
        // complete one. `stopping` is still set from an earlier stop() and must be cleared here.
        std::lock_guard guard(shared_->lock);
        shared_->engine = std::move(engine);
        shared_->playerNode = node;
        shared_->playbackSourceFormat = sourceFormat;
        shared_->playbackFormat = output;
        shared_->playbackConverter = converter;
        shared_->prebuffer.clear();
        shared_->playbackPrebufferTarget = configuration_.playbackPrebufferFrames;
        shared_->playbackStarted = false;
        ++shared_->playbackGeneration;
        shared_->stopping = false;
        shared_->scheduledBuffers = shared_->completedBuffers = shared_->underruns = 0;
        shared_->onSamples = std::move(onSamples);
        shared_->audioState = {State::Case::running, {}};
    }
    AudioDeviceLog::fullDuplex().info("Full-duplex audio started: input " + std::to_string(configuration_.inputSampleRate) +
                                      " Hz, output " + std::to_string(configuration_.outputSampleRate) + " Hz, AEC " +
                                      (configuration_.enableAEC ? "on" : "off"));
}

void FullDuplexAudioIO::stop() {
    std::unique_ptr<Platform::AudioDeviceEngine> engine;
    std::shared_ptr<Platform::AudioPlayerNode> node;
    {
        std::lock_guard guard(shared_->lock);
        // Nothing is held before the first run, after a completed stop or after a failed start.
        // Resetting the state here also clears an old failure message.
        if (!shared_->engine && !shared_->playerNode) {
            shared_->audioState = {};
            return;
        }
        shared_->stopping = true;
        // Moved on before the node is stopped, so completions that its stopping sets off belong to
        // an old generation and are ignored.
        ++shared_->playbackGeneration;
        engine = std::move(shared_->engine);
        node = std::move(shared_->playerNode);
        shared_->playbackSourceFormat.reset();
        shared_->playbackFormat.reset();
        shared_->playbackConverter.reset();
        shared_->audioState = {};
        shared_->microphoneLevel = 0;
        shared_->onSamples = nullptr;
    }
    if (engine) engine->removeTap();
    // An enqueue already under way may still add to the prebuffer after the locked part above, so
    // the prebuffer is cleared here, in turn on the queue. The target also drops back from its
    // recovery value.
    auto stopPlayer = [shared = shared_, node] {
        if (node) node->stop();
        std::lock_guard guard(shared->lock);
        shared->prebuffer.clear();
        shared->playbackPrebufferTarget = shared->configuration.playbackPrebufferFrames;
        shared->playbackStarted = false;
    };
    // On the playback queue, so a conversion or flush in progress ends first; inline
    // when stop() is called from that queue (a synchronous hop would wait for itself).
    if (playbackQueue_->isCurrent()) {
        stopPlayer();
    } else {
        // The posted task refers to locals of this function, which is valid because the wait below
        // does not return until the task has set the promise.
        std::promise<void> done;
        playbackQueue_->post([&] {
            stopPlayer();
            done.set_value();
        });
        done.get_future().wait();
    }
    // Detached only after the player has been stopped on the queue, with the engine stopped last.
    if (engine && node) engine->detachPlayerNode(node);
    if (engine) engine->stop();
}

// May be called from any thread; buffers play in the order they were posted. Empty input and
// samples given while no run is live are dropped silently. convertAndEnqueue checks again, since
// the run can end while the task waits.
void FullDuplexAudioIO::schedulePlayback(std::vector<float> samples) {
    if (samples.empty()) return;
    {
        std::lock_guard guard(shared_->lock);
        if (!shared_->liveLocked() || !shared_->playbackSourceFormat) return;
    }
    std::weak_ptr<Shared> weak = shared_;
    playbackQueue_->post([weak, samples = std::move(samples)] {
        if (const auto self = weak.lock()) self->convertAndEnqueue(samples);
    });
}

} // namespace AudioCommon
