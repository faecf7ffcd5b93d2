#pragma once
// The speech-model package's shared vocabulary: the interfaces its models implement
// and the plain records that pass between a model and its caller.
//
//   std::shared_ptr<SpeechRecognitionModel> asr = ...;
//   TranscriptionResult r = asr->transcribeWithLanguage(samples, 16000, "Japanese");
//
// Audio is mono 32-bit float at the integer rate in Hz passed beside it; segment and
// word times are seconds from the start of the audio passed in. Models are shared by
// reference (std::shared_ptr); the interfaces prescribe no locking.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AudioCommon/AsyncStream.h"

namespace AudioCommon {

// --- Records -------------------------------------------------------------------

struct CapturedAudioChunk {
    std::vector<float> samples;
    int sampleRate = 0;
    // When the first sample was captured, in nanoseconds of the host's monotonic clock
    // (std::chrono::steady_clock); only from a device that gave a valid one.
    std::optional<std::uint64_t> hostTime;
    std::int64_t frameIndex = 0;
    bool isFinal = false;

    friend bool operator==(const CapturedAudioChunk&, const CapturedAudioChunk&) = default;
};

struct ModelMemoryStats {
    std::int64_t weightMemory = 0;
    std::int64_t activeMemory = 0;
};

struct AudioChunk {
    std::vector<float> samples;
    int sampleRate = 0;
    std::int64_t frameIndex = 0;
    bool isFinal = false;
    std::optional<double> elapsedTime;  // seconds
    std::vector<std::int32_t> textTokens;
};

struct AlignedWord {
    std::string text;
    float startTime = 0;
    float endTime = 0;
};

struct WordConfidence {
    std::string word;
    float confidence = 0;
    std::optional<double> startTime;
    std::optional<double> endTime;
};

struct TimedWord {
    std::string text;
    double startTime = 0;
    double endTime = 0;

    friend bool operator==(const TimedWord&, const TimedWord&) = default;
};

struct TranscriptionResult {
    std::string text;
    std::optional<std::string> language;
    float confidence = 0;
    std::optional<std::vector<WordConfidence>> words;  // absent differs from empty
};

struct StreamingRecognitionUpdate {
    std::string text;
    bool isFinal = false;
    bool endOfUtterance = false;
    int segmentIndex = 0;
    float confidence = 0;
    std::optional<std::string> language;
    std::optional<double> startTime;
    std::optional<double> endTime;
    std::vector<TimedWord> words;

    friend bool operator==(const StreamingRecognitionUpdate&, const StreamingRecognitionUpdate&) = default;
};

// Vocabulary for streaming recognisers; nothing here raises it.
class StreamingRecognitionError : public std::runtime_error {
public:
    static StreamingRecognitionError sampleRateMismatch(int expected, int actual);

    int expected() const { return expected_; }
    int actual() const { return actual_; }
    std::string errorDescription() const { return what(); }

    friend bool operator==(const StreamingRecognitionError& a, const StreamingRecognitionError& b) {
        return a.expected_ == b.expected_ && a.actual_ == b.actual_;
    }

private:
    StreamingRecognitionError(int expected, int actual);
    int expected_;
    int actual_;
};

struct SpeechSegment {
    float startTime = 0;
    float endTime = 0;
    float duration() const { return endTime - startTime; }  // not clamped
};

struct DiarizedSegment {
    float startTime = 0;
    float endTime = 0;
    int speakerId = 0;
    float duration() const { return endTime - startTime; }
};

// --- Interfaces ------------------------------------------------------------------

class ModelMemoryManageable {
public:
    virtual ~ModelMemoryManageable() = default;
    virtual bool isLoaded() const = 0;
    // Releases the weights; afterwards isLoaded() is false.
    virtual void unload() = 0;
    // Bytes held by the weights; 0 when not loaded.
    virtual std::int64_t memoryFootprint() const = 0;
};

class SpeechRecognitionModel {
public:
    virtual ~SpeechRecognitionModel() = default;
    virtual int inputSampleRate() const = 0;
    virtual std::string transcribe(const std::vector<float>& audio, int sampleRate,
                                   const std::optional<std::string>& language) = 0;
    // By default: transcribe()'s text with no language, confidence 0 and no words.
    virtual TranscriptionResult transcribeWithLanguage(const std::vector<float>& audio, int sampleRate,
                                                       const std::optional<std::string>& language);
};

class ForcedAlignmentModel {
public:
    virtual ~ForcedAlignmentModel() = default;
    virtual std::vector<AlignedWord> align(const std::vector<float>& audio, const std::string& text, int sampleRate,
                                           const std::optional<std::string>& language) = 0;
};

class VoiceActivityDetectionModel {
public:
    virtual ~VoiceActivityDetectionModel() = default;
    virtual int inputSampleRate() const = 0;
    virtual std::vector<SpeechSegment> detectSpeech(const std::vector<float>& audio, int sampleRate) = 0;
};

class StreamingVADProvider {
public:
    virtual ~StreamingVADProvider() = default;
    virtual int inputSampleRate() const = 0;
    // Samples one processChunk() call expects.
    virtual int chunkSize() const = 0;
    // Speech probability of the chunk.
    virtual float processChunk(const std::vector<float>& chunk) = 0;
    virtual void resetState() = 0;
};

class TurnCompletionProvider {
public:
    virtual ~TurnCompletionProvider() = default;
    // May throw.
    virtual float turnCompleteProbability(const std::vector<float>& audio, int sampleRate) = 0;
};

class SpeakerEmbeddingModel {
public:
    virtual ~SpeakerEmbeddingModel() = default;
    virtual int inputSampleRate() const = 0;
    virtual int embeddingDimension() const = 0;
    virtual std::vector<float> embed(const std::vector<float>& audio, int sampleRate) = 0;
};

class SpeakerDiarizationModel {
public:
    virtual ~SpeakerDiarizationModel() = default;
    virtual int inputSampleRate() const = 0;
    virtual std::vector<DiarizedSegment> diarize(const std::vector<float>& audio, int sampleRate) = 0;
};

class SpeakerExtractionCapable : public SpeakerDiarizationModel {
public:
    // Segments in which the speaker of `targetEmbedding` talks.
    virtual std::vector<SpeechSegment> extractSpeaker(const std::vector<float>& audio, int sampleRate,
                                                      const std::vector<float>& targetEmbedding) = 0;
};

class TokenizerProtocol {
public:
    virtual ~TokenizerProtocol() = default;
    virtual std::string decode(const std::vector<int>& tokens) const = 0;
    virtual std::vector<int> encode(const std::string& text) const = 0;
};

// Speech synthesis; no implementer here.
class SpeechGenerationModel {
public:
    virtual ~SpeechGenerationModel() = default;
    virtual int sampleRate() const = 0;
    // All samples of the spoken text; runs as long as synthesis takes, may throw.
    virtual std::vector<float> generate(const std::string& text, const std::optional<std::string>& language) = 0;
    // Synthesis that calls `onChunk` as samples become ready, on the calling thread.
    virtual void generateIncrementally(const std::string& text, const std::optional<std::string>& language,
                                       const std::function<void(const AudioChunk&)>& onChunk) = 0;
};

// One chunk with all of generate()'s samples, produced on a thread of its own, or the
// stream ends with generate()'s error. Nothing stops that thread when the reader stops.
AsyncStream<AudioChunk> generateStream(const std::shared_ptr<SpeechGenerationModel>& model, const std::string& text,
                                       const std::optional<std::string>& language);

// Streaming recognition; no implementer here.
class StreamingRecognitionSession {
public:
    virtual ~StreamingRecognitionSession() = default;
    virtual int inputSampleRate() const = 0;
    // May throw.
    virtual std::vector<StreamingRecognitionUpdate> push(const CapturedAudioChunk& chunk) = 0;
    // Flushes what is still pending at the end of the audio.
    virtual std::vector<StreamingRecognitionUpdate> finish() = 0;

    // Builds a chunk without host time and pushes it; errors pass unchanged. (An
    // implementer that overrides push(chunk) brings this in with a using-declaration.)
    std::vector<StreamingRecognitionUpdate> push(std::vector<float> samples, int sampleRate, std::int64_t frameIndex,
                                                 bool isFinal);
};

class StreamingRecognitionModel {
public:
    virtual ~StreamingRecognitionModel() = default;
    virtual std::unique_ptr<StreamingRecognitionSession> makeSession(const std::optional<std::string>& language) = 0;
};

class SpeechToSpeechModel {
public:
    virtual ~SpeechToSpeechModel() = default;
    virtual int sampleRate() const = 0;
    virtual std::vector<float> respond(const std::vector<float>& audio, int sampleRate) = 0;
    virtual void resetConversation() = 0;
};

class SpeechEnhancementModel {
public:
    virtual ~SpeechEnhancementModel() = default;
    virtual int sampleRate() const = 0;
    virtual std::vector<float> enhance(const std::vector<float>& audio, int sampleRate) = 0;
};

} // namespace AudioCommon
