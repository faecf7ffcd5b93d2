#pragma once
// The Qwen3-ASR text decoder as three compiled models: a token embedding and two
// stateful halves whose key/value caches are the models' states. Every call feeds one
// chunk of T rows: the real rows last, filler rows first at the scratch positions
// W ... S - 1 that no real row ever sees (W = S - T + 1).
//
//   auto decoder = CoreMLTextDecoder::load(folder, MLComputeUnits::cpuAndNeuralEngine);
//   decoder->resetCache();
//   auto logits = decoder->decoderPrefillTokens(prefix);
//   std::int32_t next = decoder->argmax(logits);
//   logits = decoder->decoderStep(decoder->embed(next));
//
// One sequence per decoder, one caller at a time; everything blocks on the models.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "AudioCommon/CoreMLModel.h"
#include "MLXCommon/Array.h"
#include "Qwen3ASR/CoreMLEncoder.h"

namespace Qwen3ASR {

class CoreMLTextDecoder {
public:
    static constexpr const char* defaultModelId = "quarnel/Qwen3-ASR-CoreML";
    static constexpr float maskedValue = -10000.0f;

    struct Configuration {
        std::int64_t maxSeqLength = 1024;
        std::int64_t vocabSize = 151936;
        std::int64_t hiddenSize = 1024;
        std::int64_t batchSize = 128;  // the first of "enumerated_t"
    };
    // config.json's keys; a missing or unreadable file, invalid JSON, a value that is
    // not an object, or a key absent or of the wrong type give the defaults.
    static Configuration readConfiguration(const std::filesystem::path& file);

    // The three chunk inputs.
    struct Chunk {
        AudioCommon::MLMultiArray embeds;     // float32 [1, T, H]
        AudioCommon::MLMultiArray positions;  // int32 [T]
        AudioCommon::MLMultiArray mask;       // float32 [1, 1, T, S], additive
    };
    // Writes `realCount` rows of H floats for the real rows; `destination` is the
    // chunk's first real row.
    using RowWriter = std::function<void(float* destination)>;

    CoreMLTextDecoder(std::shared_ptr<AudioCommon::MLModel> embeddingModel,
                      std::shared_ptr<AudioCommon::MLModel> decoderPart1Model,
                      std::shared_ptr<AudioCommon::MLModel> decoderPart2Model, std::int64_t maxSeqLength,
                      std::int64_t vocabSize, std::int64_t hiddenSize, std::int64_t batchSize);

    void warmUp();
    void resetCache();
    AudioCommon::MLMultiArray embed(std::int32_t tokenId);
    AudioCommon::MLMultiArray decoderStep(const AudioCommon::MLMultiArray& embedding);
    AudioCommon::MLMultiArray decoderPrefill(const AudioCommon::MLMultiArray& embeddings, std::int64_t realCount);
    AudioCommon::MLMultiArray decoderPrefillTokens(const std::vector<std::int32_t>& tokens);
    AudioCommon::MLMultiArray decoderPrefill(std::span<const float> flatEmbeddings, std::int64_t offset,
                                             std::int64_t realCount);
    std::int64_t prefillBatchSize() const { return batchSize; }
    std::int32_t argmax(const AudioCommon::MLMultiArray& logits, std::optional<std::int32_t> skipping = std::nullopt) const;
    float logit(const AudioCommon::MLMultiArray& logits, std::int32_t index) const;
    AudioCommon::MLMultiArray audioEmbeddingToMultiArray(const MLXCommon::Array& embeddings, std::int64_t index) const;
    AudioCommon::MLMultiArray audioEmbeddingFromMultiArray(const AudioCommon::MLMultiArray& source,
                                                           std::int64_t index) const;
    std::vector<float> audioEmbeddingsToFloatArray(const AudioCommon::MLMultiArray& source, std::int64_t count) const;

    static std::unique_ptr<CoreMLTextDecoder> load(const std::filesystem::path& folder,
                                                   AudioCommon::MLComputeUnits computeUnits,
                                                   const CoreMLRuntime& runtime = {});
    static std::unique_ptr<CoreMLTextDecoder> fromPretrained(const std::string& modelId,
                                                             AudioCommon::MLComputeUnits computeUnits,
                                                             const std::optional<std::filesystem::path>& cacheDir,
                                                             bool offlineMode,
                                                             const CoreMLProgressHandler& progressHandler = {},
                                                             const CoreMLRuntime& runtime = {});

    // Row `sourceRow` of the source (at its own strides) as H float32 values at row
    // `destSlot` of `destination`; other element types write zeros.
    static void copyRow(const AudioCommon::MLMultiArray& source, std::int64_t sourceRow, std::int64_t hidden,
                        float* destination, std::int64_t destSlot);
    static void validateEmbeddingSource(const AudioCommon::MLMultiArray& source, std::int64_t hidden,
                                        std::int64_t requiredRows);
    static AudioCommon::MLMultiArray extractRow(const AudioCommon::MLMultiArray& source, std::int64_t index,
                                                std::int64_t hidden);

    // Builds one chunk for `realCount` rows and advances currentPosition (public for
    // the benchmark of the glue around a model call).
    Chunk writeChunk(const RowWriter& realEmbeddingsSource, std::int64_t realCount);
    std::int64_t usableWindow() const { return maxSeqLength - batchSize + 1; }

    const std::shared_ptr<AudioCommon::MLModel> embeddingModel;
    const std::shared_ptr<AudioCommon::MLModel> decoderPart1Model;
    const std::shared_ptr<AudioCommon::MLModel> decoderPart2Model;
    const std::int64_t maxSeqLength;
    const std::int64_t vocabSize;
    const std::int64_t hiddenSize;
    const std::int64_t batchSize;
    std::shared_ptr<AudioCommon::MLState> part1State;
    std::shared_ptr<AudioCommon::MLState> part2State;
    std::int64_t currentPosition = 0;

private:
    AudioCommon::MLMultiArray runParts(const Chunk& chunk);
    AudioCommon::MLMultiArray feed(const RowWriter& writer, std::int64_t realCount);
    // The last chunk's buffers, taken again once no model holds them: fresh ones
    // fault in a megabyte of new pages on every call.
    std::optional<Chunk> spare_;
    std::int32_t argmaxImpl(const AudioCommon::MLMultiArray& logits, std::optional<std::int64_t> skipIdx) const;
    static std::optional<std::filesystem::path> findModel(const std::string& name, const std::filesystem::path& folder);
};

} // namespace Qwen3ASR
