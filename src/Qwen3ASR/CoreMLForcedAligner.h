#pragma once
// The Qwen3 forced aligner on compiled models: an audio encoder with the fixed 30 s
// input, the decoder's token-embedding table kept outside as a mapped file of half
// floats, and a fixed-length text decoder with the timestamp classifier. One pass
// handles at most 30 s of audio and a prompt of at most T positions.
//
//   auto aligner = CoreMLForcedAligner::fromDirectory(folder, MLComputeUnits::cpuAndNeuralEngine,
//                                                     MLComputeUnits::cpuAndNeuralEngine);
//   std::vector<AlignedWord> words = aligner->align(samples, "hello world", 16000, "English");
//
// Alignment and loading throw AudioModelError (and the platform's errors); one call at
// a time per aligner, on the caller's thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "AudioCommon/AudioModels.h"
#include "AudioCommon/CoreMLModel.h"
#include "MLXCommon/MappedFile.h"
#include "Qwen3ASR/CoreMLEncoder.h"
#include "Qwen3ASR/WhisperFeatureExtractor.h"

namespace Qwen3ASR {

class CoreMLForcedAlignerEncoder {
public:
    static constexpr std::int64_t paddedMelLength = 3000;
    static constexpr std::int64_t paddedAudioTokens = 390;

    struct EncodedAudio {
        AudioCommon::MLMultiArray embeddings;
        std::int64_t outputLength = 0;  // not limited by the rows (the splice checks it)
    };

    // <name>.mlmodelc, else <name>.mlpackage; modelLoadFailed "Neither … nor … exists".
    static std::filesystem::path resolveURL(const std::filesystem::path& folder, const std::string& name);
    static std::unique_ptr<CoreMLForcedAlignerEncoder> load(const std::filesystem::path& folder,
                                                            AudioCommon::MLComputeUnits computeUnits,
                                                            const CoreMLRuntime& runtime = {});
    CoreMLForcedAlignerEncoder(std::shared_ptr<AudioCommon::MLModel> model, std::int64_t hiddenSize)
        : hiddenSize(hiddenSize), model(std::move(model)) {}

    EncodedAudio encode(std::span<const float> melData, std::int64_t melBins, std::int64_t timeFrames);
    void warmUp();

    const std::int64_t hiddenSize;
    const std::shared_ptr<AudioCommon::MLModel> model;
};

class CoreMLForcedAlignerEmbedding {
public:
    static constexpr const char* binFilename = "embed_tokens.fp16.bin";

    static std::unique_ptr<CoreMLForcedAlignerEmbedding> load(const std::filesystem::path& folder,
                                                              std::int64_t vocabSize, std::int64_t hiddenSize);
    // Maps the file read-only; its size must be vocabSize x hiddenSize x 2 bytes.
    CoreMLForcedAlignerEmbedding(const std::filesystem::path& fileURL, std::int64_t vocabSize, std::int64_t hiddenSize);
    CoreMLForcedAlignerEmbedding(const CoreMLForcedAlignerEmbedding&) = delete;
    CoreMLForcedAlignerEmbedding& operator=(const CoreMLForcedAlignerEmbedding&) = delete;

    // float32 [1, fixedT, hiddenSize]: the ids' rows, then token 0's row; ids outside
    // the table read as 0.
    AudioCommon::MLMultiArray embed(const std::vector<int>& tokenIds, std::int64_t fixedT, std::int64_t hiddenSize) const;
    void warmUp() const;

    const std::filesystem::path fileURL;
    const std::int64_t vocabSize;
    const std::int64_t hiddenSize;
    // The mapped table and its size in bytes.
    const std::uint16_t* table() const { return reinterpret_cast<const std::uint16_t*>(file_.data()); }
    std::size_t byteCount() const { return file_.size(); }

private:
    MLXCommon::MappedFile file_;
    // The last result's buffer, taken again once the caller has dropped it.
    mutable std::optional<AudioCommon::MLMultiArray> spare_;
};

class CoreMLForcedAlignerDecoder {
public:
    static constexpr std::int64_t defaultFixedT = 768;

    // T from the "inputs_embeds" constraint [1, T, hidden], else 768.
    static std::unique_ptr<CoreMLForcedAlignerDecoder> load(const std::filesystem::path& folder,
                                                            AudioCommon::MLComputeUnits computeUnits,
                                                            const CoreMLRuntime& runtime = {});
    CoreMLForcedAlignerDecoder(std::shared_ptr<AudioCommon::MLModel> model, std::int64_t fixedT)
        : model(std::move(model)), fixedT(fixedT) {}

    AudioCommon::MLMultiArray run(const AudioCommon::MLMultiArray& inputsEmbeds);
    void warmUp();

    const std::shared_ptr<AudioCommon::MLModel> model;
    const std::int64_t fixedT;
};

class CoreMLForcedAligner : public AudioCommon::ForcedAlignmentModel {
public:
    static constexpr int classifyNumDefault = 5000;
    static constexpr float segmentTimeDefault = 0.08f;
    static constexpr std::int64_t tableVocabSize = 152064;
    static constexpr std::int64_t tableHiddenSize = 1024;

    struct Configuration {
        int classifyNum = classifyNumDefault;
        float segmentTime = segmentTimeDefault;
    };
    // "classify_num" (a non-negative integer) and "timestamp_segment_time" (a number);
    // anything else, per key or for the whole file, gives the defaults.
    static Configuration readConfiguration(const std::filesystem::path& file);

    CoreMLForcedAligner(std::unique_ptr<CoreMLForcedAlignerEncoder> audioEncoder,
                        std::unique_ptr<CoreMLForcedAlignerEmbedding> embedding,
                        std::unique_ptr<CoreMLForcedAlignerDecoder> textDecoder, int classifyNum, float segmentTime);

    static std::unique_ptr<CoreMLForcedAligner> fromDirectory(const std::filesystem::path& folder,
                                                              AudioCommon::MLComputeUnits encoderComputeUnits,
                                                              AudioCommon::MLComputeUnits decoderComputeUnits,
                                                              const CoreMLRuntime& runtime = {});
    static std::unique_ptr<CoreMLForcedAligner> fromPretrained(const std::string& modelId,
                                                               AudioCommon::MLComputeUnits encoderComputeUnits,
                                                               AudioCommon::MLComputeUnits decoderComputeUnits,
                                                               const std::optional<std::filesystem::path>& cacheDir,
                                                               bool offlineMode,
                                                               const CoreMLProgressHandler& progressHandler = {},
                                                               const CoreMLRuntime& runtime = {});

    void warmUp();
    std::vector<AudioCommon::AlignedWord> align(std::span<const float> audio, const std::string& text, int sampleRate,
                                                const std::string& language);
    // ForcedAlignmentModel: "English" when no language is given.
    std::vector<AudioCommon::AlignedWord> align(const std::vector<float>& audio, const std::string& text, int sampleRate,
                                                const std::optional<std::string>& language) override;

    static void spliceAudioEmbeddings(AudioCommon::MLMultiArray& into, const AudioCommon::MLMultiArray& audioEmbeds,
                                      std::int64_t tokenStart, std::int64_t audioTokenCount, std::int64_t hiddenSize);
    // One class per position: the first highest of min(classifyNum, classes) logits.
    static std::vector<int> argmaxAtPositions(const AudioCommon::MLMultiArray& logits,
                                              const std::vector<std::int64_t>& positions, int classifyNum);

    const std::unique_ptr<CoreMLForcedAlignerEncoder> audioEncoder;
    const std::unique_ptr<CoreMLForcedAlignerEmbedding> embedding;
    const std::unique_ptr<CoreMLForcedAlignerDecoder> textDecoder;
    WhisperFeatureExtractor featureExtractor;
    std::shared_ptr<const AudioCommon::TokenizerProtocol> tokenizer;
    const int classifyNum;
    const float segmentTime;
};

} // namespace Qwen3ASR
