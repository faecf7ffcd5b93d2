#pragma once
// Long recordings as a series of transcript segments: the Silero detector cuts the audio
// into speech regions (512-sample chunks at 16 kHz), regions longer than
// maxSegmentDuration are cut, and each range is recognised from scratch; optionally the
// growing open region is re-recognised every partialResultInterval as a partial.
//
//   auto asr = StreamingASR::fromPretrained("quarnel/Qwen3-ASR-0.6B-MLX-4bit", "quarnel/Silero-VAD-v6.2.1-MLX");
//   auto stream = asr->transcribeStream(samples, 48000, StreamingASRConfig::defaultConfig());
//   while (auto segment = stream.next()) show(*segment);
//
// transcribeStream does all its work on the caller's thread before it returns the
// buffered stream; it starts no thread and takes no lock. Every call resets the
// detector's recurrent state first, so calls on the same audio give the same segments.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "AudioCommon/AsyncStream.h"
#include "AudioCommon/AudioModels.h"
#include "Qwen3ASR/Recogniser.h"
#include "SpeechVAD/Configuration.h"
#include "SpeechVAD/SileroVADModel.h"
#include "SpeechVAD/StreamingVADProcessor.h"

namespace Qwen3ASR {

struct TranscriptionSegment {
    std::string text;  // trimmed
    float startTime = 0;
    float endTime = 0;
    bool isFinal = false;
    int segmentIndex = 0;  // a partial carries the index the next final will get

    friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;
};

struct StreamingASRConfig {
    float maxSegmentDuration;
    SpeechVAD::VADConfig vadConfig;
    std::optional<std::string> language;
    int maxTokens;
    bool emitPartialResults;
    float partialResultInterval;
    std::optional<std::string> context;

    // 10 s, Silero's defaults, no language, 448 tokens, no partials every 1 s, no context.
    static StreamingASRConfig defaultConfig();
};

// Speech events from 16 kHz samples in pieces: the streaming detector's face.
class SpeechEventSource {
public:
    virtual ~SpeechEventSource() = default;
    virtual std::vector<SpeechVAD::VADEvent> process(const std::vector<float>& samples) = 0;
    virtual std::vector<SpeechVAD::VADEvent> flush() = 0;
    // Seconds of audio consumed.
    virtual float currentTime() const = 0;
};

class StreamingASR {
public:
    // The recogniser's transcribe(audio, sampleRate, language, maxTokens, context).
    using Transcriber = std::function<std::string(std::span<const float> audio, int sampleRate,
                                                  const std::optional<std::string>& language, int maxTokens,
                                                  const std::optional<std::string>& context)>;
    using ProgressHandler = std::function<void(double fraction, const std::string& message)>;
    // A fresh detector for one call.
    using DetectorFactory = std::function<std::unique_ptr<SpeechEventSource>(const StreamingASRConfig& config)>;

    StreamingASR(std::shared_ptr<MLX::Qwen3ASRModel> asrModel, std::shared_ptr<SpeechVAD::SileroVADModel> vadModel);
    // Any recogniser and any 16 kHz chunk detector (its state reset at every call).
    StreamingASR(Transcriber transcriber, std::shared_ptr<AudioCommon::StreamingVADProvider> vad);
    // Any recogniser and any event source.
    StreamingASR(Transcriber transcriber, DetectorFactory detector);
    virtual ~StreamingASR() = default;

    // The recogniser, then the detector (engine mlx), each reporting 0 ... 1 through the
    // same handler; their errors pass unchanged.
    static std::unique_ptr<StreamingASR> fromPretrained(const std::string& asrModelId, const std::string& vadModelId,
                                                        const std::optional<std::filesystem::path>& cacheDir = std::nullopt,
                                                        bool offlineMode = false,
                                                        const ProgressHandler& progressHandler = {});

    // Never ends with an error: empty audio, silence, a rate of 0 or less and empty texts
    // only give fewer segments.
    virtual AudioCommon::AsyncStream<TranscriptionSegment> transcribeStream(const std::vector<float>& audio,
                                                                            int sampleRate,
                                                                            const StreamingASRConfig& config);

private:
    std::vector<TranscriptionSegment> segments(const std::vector<float>& audio16k, const StreamingASRConfig& config);

    std::shared_ptr<MLX::Qwen3ASRModel> asrModel_;
    Transcriber transcriber_;
    DetectorFactory detector_;
};

// The words both lists start with (compared lower-cased), as the second list writes them.
std::vector<std::string> longestCommonPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b);

} // namespace Qwen3ASR
