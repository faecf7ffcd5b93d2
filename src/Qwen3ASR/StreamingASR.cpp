/*
 * Turns a whole recording into transcript segments. The samples are brought to 16 kHz and fed in
 * small chunks to a speech detector, whose start and end events open and close a range of the same
 * buffer. The recogniser then gets that range, once at its end and, if asked, also while it is
 * still growing. Recogniser and detector are held as plain callables, so the constructors differ
 * only in how they fill them. Results collect in a vector first and reach the stream afterwards.
 */
#include "Qwen3ASR/StreamingASR.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "AudioCommon/AudioFileLoader.h"
#include "VoiceCore/TextTrimming.h"

namespace Qwen3ASR {

namespace {

constexpr int workingRate = 16000;
// 512 samples are 32 ms at 16 kHz. Partials and length cuts are considered once per chunk, so this
// is also their time resolution.
constexpr std::size_t chunkSamples = 512;

// The cast drops the fraction: 1.5 s gives sample 24000. Results can lie past the end of the
// audio, so callers clamp them to its size.
std::int64_t toSample(float seconds) { return static_cast<std::int64_t>(seconds * static_cast<float>(workingRate)); }

// Runs of spaces give no empty words. For "a  b" the finds stop at 1, 2 and the clamped end 4,
// giving "a", nothing and "b"; from then becomes 5, which ends the loop.
std::vector<std::string> splitAtSpaces(const std::string& text) {
    std::vector<std::string> words;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t space = std::min(text.find(' ', from), text.size());
        if (space > from) words.push_back(text.substr(from, space - from));
        from = space + 1;
    }
    return words;
}

std::string lowered(std::string text) {
    // The unsigned char parameter matters, because std::tolower is undefined for negative values,
    // which bytes above 127 can be as plain char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The streaming processor over a chunk detector whose recurrent state starts afresh:
// the detector is shared by every call, so calls stay independent.
class ProcessorSource : public SpeechEventSource {
public:
    ProcessorSource(const std::shared_ptr<AudioCommon::StreamingVADProvider>& vad, const SpeechVAD::VADConfig& config)
        : processor_(reset(vad), config, nullptr, SpeechVAD::TurnCompletionConfig::defaultConfig()) {}
    std::vector<SpeechVAD::VADEvent> process(const std::vector<float>& samples) override {
        return processor_.process(samples);
    }
    std::vector<SpeechVAD::VADEvent> flush() override { return processor_.flush(); }
    float currentTime() const override { return processor_.currentTime(); }

private:
    // Static because it runs while processor_ is still being initialised. The shared detector is
    // cleared before the new processor sees it, so a second source must not be created while the
    // first is still in use.
    static std::shared_ptr<AudioCommon::StreamingVADProvider> reset(
        const std::shared_ptr<AudioCommon::StreamingVADProvider>& vad) {
        vad->resetState();
        return vad;
    }
    SpeechVAD::StreamingVADProcessor processor_;
};

// The closure owns a share of the detector and keeps it alive between calls, while the thresholds
// come from the config of each call.
StreamingASR::DetectorFactory detectorOver(std::shared_ptr<AudioCommon::StreamingVADProvider> vad) {
    return [vad = std::move(vad)](const StreamingASRConfig& config) -> std::unique_ptr<SpeechEventSource> {
        return std::make_unique<ProcessorSource>(vad, config.vadConfig);
    };
}

} // namespace

StreamingASRConfig StreamingASRConfig::defaultConfig() {
    // The values are positional and must follow the member order of the struct; a field added in
    // the middle shifts those after it.
    return {10.0f, SpeechVAD::VADConfig::sileroDefault(), std::nullopt, 448, false, 1.0f, std::nullopt};
}

StreamingASR::StreamingASR(std::shared_ptr<MLX::Qwen3ASRModel> asrModel,
                           std::shared_ptr<SpeechVAD::SileroVADModel> vadModel)
    : asrModel_(std::move(asrModel)), detector_(detectorOver(std::move(vadModel))) {
    // The lambda holds a raw pointer, which stays valid because asrModel_ owns a share of the
    // model. This overload returns "" for audio it cannot recognise, and such ranges give no
    // segment.
    transcriber_ = [model = asrModel_.get()](std::span<const float> audio, int rate,
                                             const std::optional<std::string>& language, int maxTokens,
                                             const std::optional<std::string>& context) {
        return model->transcribe(audio, rate, language, maxTokens, context);
    };
}

// asrModel_ stays null here, so the callable itself has to keep whatever it uses alive.
StreamingASR::StreamingASR(Transcriber transcriber, std::shared_ptr<AudioCommon::StreamingVADProvider> vad)
    : transcriber_(std::move(transcriber)), detector_(detectorOver(std::move(vad))) {}

StreamingASR::StreamingASR(Transcriber transcriber, DetectorFactory detector)
    : transcriber_(std::move(transcriber)), detector_(std::move(detector)) {}

std::unique_ptr<StreamingASR> StreamingASR::fromPretrained(const std::string& asrModelId,
                                                           const std::string& vadModelId,
                                                           const std::optional<std::filesystem::path>& cacheDir,
                                                           bool offlineMode, const ProgressHandler& progress) {
    // The two loads run one after the other, so an error from the recogniser means the detector is
    // never loaded.
    std::shared_ptr<MLX::Qwen3ASRModel> asr = MLX::Qwen3ASRModel::fromPretrained(asrModelId, cacheDir, offlineMode, progress);
    auto vad = SpeechVAD::SileroVADModel::fromPretrained(vadModelId, SpeechVAD::SileroVADEngine::mlx, cacheDir,
                                                         offlineMode, progress);
    return std::make_unique<StreamingASR>(std::move(asr), std::move(vad));
}

AudioCommon::AsyncStream<TranscriptionSegment> StreamingASR::transcribeStream(const std::vector<float>& audio,
                                                                              int sampleRate,
                                                                              const StreamingASRConfig& config) {
    auto [stream, feed] = AudioCommon::AsyncStream<TranscriptionSegment>::make();
    if (sampleRate <= 0) {
        std::cout << "StreamingASR: sample rate must be positive, got " << sampleRate << " Hz; no segments" << std::endl;
    } else {
        // Audio already at 16 kHz is used as it is. Segment times are in seconds, so they fit the
        // original recording whatever its rate.
        const std::vector<float> audio16k =
            sampleRate == workingRate ? audio : AudioCommon::AudioFileLoader::resample(audio, sampleRate, workingRate);
        for (auto& segment : segments(audio16k, config)) feed.yield(std::move(segment));
    }
    // Reached for a bad sample rate too, so the consumer gets an ended, empty stream.
    feed.finish();
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(stream);
}

std::vector<TranscriptionSegment> StreamingASR::segments(const std::vector<float>& audio,
                                                         const StreamingASRConfig& config) {
    std::vector<TranscriptionSegment> out;
    const std::unique_ptr<SpeechEventSource> detector = detector_(config);
    SpeechEventSource& vad = *detector;
    const auto n = static_cast<std::int64_t>(audio.size());
    // State of the open range: its first sample, whether one is open, the time of the last
    // partial, and the index of the next final.
    std::int64_t segmentStart = 0;
    bool inSpeech = false;
    float lastPartial = 0;
    int counter = 0;

    const auto transcribe = [&](std::int64_t from, std::int64_t to) {
        // A view into the buffer, not a copy. Callers check from < to and clamp to n beforehand.
        const std::span<const float> range(audio.data() + from, static_cast<std::size_t>(to - from));
        return VoiceCore::TextTrimming::trimmed(
            transcriber_(range, workingRate, config.language, config.maxTokens, config.context));
    };
    // An empty range or empty text adds nothing and leaves the counter alone, so the indexes of
    // finals have no gaps.
    const auto emitFinal = [&](std::int64_t to, float start, float end) {
        if (segmentStart >= to) return;
        std::string text = transcribe(segmentStart, to);
        if (text.empty()) return;
        out.push_back({std::move(text), start, end, true, counter++});
    };
    const auto handle = [&](const SpeechVAD::VADEvent& event, bool fromFlush) {
        if (event.kind == SpeechVAD::VADEvent::Kind::speechStarted) {
            // No samples follow a flush, so a start reported only then opens nothing, and with
            // inSpeech false its end is dropped too.
            if (fromFlush) return;
            segmentStart = toSample(event.time);
            inSpeech = true;
            lastPartial = event.time;
            return;
        }
        if (!inSpeech) return;
        emitFinal(std::min(n, toSample(event.segment.endTime)), event.segment.startTime, event.segment.endTime);
        inSpeech = false;
    };

    for (std::int64_t position = 0; position < n; position += static_cast<std::int64_t>(chunkSamples)) {
        // The last chunk may be short: 1200 samples give chunks of 512, 512 and 176.
        const std::int64_t end = std::min(n, position + static_cast<std::int64_t>(chunkSamples));
        for (const auto& event : vad.process(std::vector<float>(audio.begin() + position, audio.begin() + end))) {
            handle(event, false);
        }
        if (!inSpeech) continue;
        const float now = vad.currentTime();
        // Measured on the detector's audio clock, not on real time. With speech from 1.0 s and an
        // interval of 1 s, the first partial comes at the first chunk where now reaches 2.0. An
        // empty text also uses up the interval.
        if (config.emitPartialResults && now - lastPartial >= config.partialResultInterval) {
            lastPartial = now;
            const std::int64_t to = std::min(n, toSample(now));
            if (segmentStart < to) {
                const auto words = splitAtSpaces(transcribe(segmentStart, to));
                if (!words.empty()) {
                    // Splitting and rejoining reduces runs of spaces to one space.
                    std::string text = words.front();
                    for (std::size_t i = 1; i < words.size(); ++i) text += " " + words[i];
                    out.push_back({std::move(text), static_cast<float>(segmentStart) / workingRate, now, false, counter});
                }
            }
        }
        // Cuts a region that has grown too long. With a start at 2.0 s and a limit of 10 s, the
        // first chunk at or past 12.0 s emits a final. The next range starts there even if the
        // text was empty, and inSpeech stays true so that the rest of the region is still
        // transcribed.
        if (now - static_cast<float>(segmentStart) / workingRate >= config.maxSegmentDuration) {
            emitFinal(std::min(n, toSample(now)), static_cast<float>(segmentStart) / workingRate, now);
            segmentStart = toSample(now);
        }
    }
    // Closes a region that was still open when the audio ended.
    for (const auto& event : vad.flush()) handle(event, true);
    return out;
}

// Stops at the first difference or at the end of the shorter list: {"Hello", "world"} and
// {"hello", "there"} give {"hello"}.
std::vector<std::string> longestCommonPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (lowered(a[i]) != lowered(b[i])) break;
        out.push_back(b[i]);
    }
    return out;
}

} // namespace Qwen3ASR
