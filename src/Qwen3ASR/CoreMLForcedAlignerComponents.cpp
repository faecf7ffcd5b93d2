// The compiled aligner's pieces: encoder, mapped embedding table, fixed-length decoder.
#include <algorithm>

#include "AudioCommon/AudioModelError.h"
#include "Qwen3ASR/CoreMLArrays.h"
#include "Qwen3ASR/CoreMLForcedAligner.h"

namespace Qwen3ASR {

using AudioCommon::AudioModelError;
using AudioCommon::MLFeatureValue;
using AudioCommon::MLMultiArray;
using AudioCommon::MLMultiArrayDataType;

namespace {
constexpr const char* encoderOperation = "CoreML forced aligner encoder";

// The encoder and decoder loaders both build their settings here; everything except the compute
// units keeps its default.
AudioCommon::MLModelConfiguration configurationFor(AudioCommon::MLComputeUnits units) {
    AudioCommon::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    return configuration;
}
} // namespace

// --- Encoder --------------------------------------------------------------------

std::filesystem::path CoreMLForcedAlignerEncoder::resolveURL(const std::filesystem::path& folder,
                                                             const std::string& name) {
    // The compiled form wins when both exist: for "audio_encoder" the .mlmodelc path is tested
    // first, and the .mlpackage is returned only when that one is absent.
    const auto compiled = folder / (name + ".mlmodelc");
    const auto package = folder / (name + ".mlpackage");
    // Passing an error code makes exists() return false on a file system error instead of
    // throwing, so an unreadable folder also ends in the modelLoadFailed below. The value of ec
    // itself is not looked at.
    std::error_code ec;
    if (std::filesystem::exists(compiled, ec)) return compiled;
    if (std::filesystem::exists(package, ec)) return package;
    throw AudioModelError::modelLoadFailed(name, "Neither " + compiled.string() + " nor " + package.string() + " exists");
}

std::unique_ptr<CoreMLForcedAlignerEncoder> CoreMLForcedAlignerEncoder::load(const std::filesystem::path& folder,
                                                                             AudioCommon::MLComputeUnits units,
                                                                             const CoreMLRuntime& runtime) {
    const auto url = resolveURL(folder, "audio_encoder");
    return std::make_unique<CoreMLForcedAlignerEncoder>(
        AudioCommon::MLModelLoading::load(runtime, url, configurationFor(units)), 1024);
}

CoreMLForcedAlignerEncoder::EncodedAudio CoreMLForcedAlignerEncoder::encode(std::span<const float> melData,
                                                                            std::int64_t melBins,
                                                                            std::int64_t timeFrames) {
    // The model input has a fixed length, so a longer clip is refused before any input array is
    // built. A clip of exactly paddedMelLength frames is still accepted.
    if (timeFrames > paddedMelLength) {
        throw AudioModelError::inferenceFailed(encoderOperation, "Audio too long: " + std::to_string(timeFrames) +
                                                                     " mel frames exceeds fixed " +
                                                                     std::to_string(paddedMelLength) +
                                                                     ". Segment with VAD or process in 30 s windows.");
    }
    const auto outputs =
        model->prediction(CoreMLArrays::melInputs(melData, melBins, timeFrames, paddedMelLength, encoderOperation));
    const auto embeddings = AudioCommon::multiArrayFeature(outputs, "audio_embeddings");
    const auto length = AudioCommon::multiArrayFeature(outputs, "output_length");
    if (!embeddings || !length) {
        throw AudioModelError::inferenceFailed(encoderOperation, "Missing audio_embeddings or output_length output");
    }
    // The embeddings are returned as the model gave them, not cut to the valid part, so the caller
    // needs the length to know where real audio ends. A negative length becomes 0.
    return {*embeddings, std::max<std::int64_t>(0, CoreMLArrays::firstInteger(*length, encoderOperation))};
}

void CoreMLForcedAlignerEncoder::warmUp() {
    // The buffer covers the full padded length, yet encode is told of 100 frames, so the warm-up
    // goes through the same input preparation as a short clip. It relies on paddedMelLength being
    // at least 100, since encode would throw otherwise.
    const std::vector<float> zeros(static_cast<std::size_t>(128 * paddedMelLength), 0.0f);
    (void)encode(zeros, 128, 100);
}

// --- Embedding table --------------------------------------------------------------

std::unique_ptr<CoreMLForcedAlignerEmbedding> CoreMLForcedAlignerEmbedding::load(const std::filesystem::path& folder,
                                                                                 std::int64_t vocabSize,
                                                                                 std::int64_t hiddenSize) {
    const auto url = folder / binFilename;
    std::error_code ec;
    // Tested before the constructor maps the file, so that a missing table produces this re-export
    // advice rather than whatever error the mapping would raise.
    if (!std::filesystem::exists(url, ec)) {
        throw AudioModelError::modelLoadFailed(
            binFilename, "Missing embed_tokens.fp16.bin in " + folder.string() +
                             ". The CoreML aligner runtime no longer reads embedding.mlpackage — re-export with the "
                             "latest convert_coreml.");
    }
    return std::make_unique<CoreMLForcedAlignerEmbedding>(url, vocabSize, hiddenSize);
}

// Maps the file first and then compares its size with the dimensions, at two bytes per
// half-precision value. A table of 10 tokens by 4 values must be exactly 80 bytes. This equality
// is what lets embed read a row from any id in 0 to vocabSize - 1 without checking the file bounds
// again.
CoreMLForcedAlignerEmbedding::CoreMLForcedAlignerEmbedding(const std::filesystem::path& url, std::int64_t vocab,
                                                           std::int64_t hidden)
    : fileURL(url), vocabSize(vocab), hiddenSize(hidden),
      file_(url, MLXCommon::MappedFile::Access::random) {  // prompts read scattered rows
    const auto bytes = static_cast<std::int64_t>(file_.size());
    const std::int64_t expected = vocab * hidden * 2;
    if (vocab < 0 || hidden < 0 || bytes != expected) {
        throw AudioModelError::modelLoadFailed(url.filename().string(),
                                               "Embedding binary is " + std::to_string(bytes) + " bytes, expected " +
                                                   std::to_string(expected) + " (" + std::to_string(vocab) + " × " +
                                                   std::to_string(hidden) + " × 2)");
    }
}

// Builds a float32 array of shape 1 × fixedT × hiddenSize by widening one table row per position.
// It is const but replaces spare_, so calls on the same object must not overlap.
MLMultiArray CoreMLForcedAlignerEmbedding::embed(const std::vector<int>& tokenIds, std::int64_t fixedT,
                                                 std::int64_t requested) const {
    if (requested != hiddenSize) {
        throw AudioModelError::inferenceFailed("CoreML forced aligner embedding",
                                               "Hidden size mismatch: requested " + std::to_string(requested) +
                                                   ", table has " + std::to_string(hiddenSize));
    }
    const auto count = static_cast<std::int64_t>(tokenIds.size());
    if (count > fixedT) {
        throw AudioModelError::inferenceFailed("CoreML forced aligner embedding",
                                               "Token count " + std::to_string(count) + " exceeds fixed T " +
                                                   std::to_string(fixedT));
    }
    const std::vector<std::int64_t> shape{1, fixedT, hiddenSize};
    // The last result's buffer is used again only if nobody else still holds it and the shape is
    // unchanged. Otherwise a caller keeping an earlier result would see it overwritten. Old
    // contents do no harm, because the loop below writes all fixedT rows.
    MLMultiArray out = spare_ && !spare_->storageShared() && spare_->shape() == shape
                           ? *spare_
                           : MLMultiArray(shape, MLMultiArrayDataType::float32);
    spare_ = out;
    // Rows are placed by the array's own stride, which need not equal hiddenSize.
    const std::int64_t stride = out.strides()[1];
    float* rows = out.data<float>();
    for (std::int64_t i = 0; i < fixedT; ++i) {
        // Positions past the last token are filled with the row of id 0. With 3 tokens and a
        // fixedT of 16, rows 0 to 2 come from the tokens and rows 3 to 15 from id 0.
        std::int64_t id = i < count ? tokenIds[static_cast<std::size_t>(i)] : 0;
        // An id outside the table falls back to row 0 instead of reading beyond the mapping.
        if (id < 0 || id >= vocabSize) id = 0;
        if (vocabSize == 0) {  // an empty table has no row 0
            std::fill_n(rows + i * stride, hiddenSize, 0.0f);
            continue;
        }
        CoreMLArrays::widenHalfRow(table() + id * hiddenSize, rows + i * stride, hiddenSize);
    }
    return out;
}

// Passing hiddenSize satisfies the width check in embed; the 16-row result stays behind in spare_
// and is replaced once a call asks for another length.
void CoreMLForcedAlignerEmbedding::warmUp() const { (void)embed({0, 1, 2}, 16, hiddenSize); }

// --- Decoder ------------------------------------------------------------------------

std::unique_ptr<CoreMLForcedAlignerDecoder> CoreMLForcedAlignerDecoder::load(const std::filesystem::path& folder,
                                                                             AudioCommon::MLComputeUnits units,
                                                                             const CoreMLRuntime& runtime) {
    const auto url = CoreMLForcedAlignerEncoder::resolveURL(folder, "text_decoder");
    auto model = AudioCommon::MLModelLoading::load(runtime, url, configurationFor(units));
    // The default length stands unless the model declares a three-dimensional inputs_embeds with a
    // positive middle size. A declared shape of 1 × 512 × 1024 would give 512. The length has to
    // be read before the model is moved into the decoder.
    std::int64_t t = defaultFixedT;
    const auto description = model->modelDescription();
    const auto input = description.inputDescriptionsByName.find("inputs_embeds");
    if (input != description.inputDescriptionsByName.end() && input->second.multiArrayShape &&
        input->second.multiArrayShape->size() == 3 && (*input->second.multiArrayShape)[1] > 0) {
        t = (*input->second.multiArrayShape)[1];
    }
    return std::make_unique<CoreMLForcedAlignerDecoder>(std::move(model), t);
}

// The logits come back whole, with no trimming to the number of real tokens, so the caller must
// keep track of which rows are padding.
MLMultiArray CoreMLForcedAlignerDecoder::run(const MLMultiArray& inputsEmbeds) {
    auto logits = AudioCommon::multiArrayFeature(model->prediction({{"inputs_embeds", MLFeatureValue(inputsEmbeds)}}),
                                                 "logits");
    if (!logits) throw AudioModelError::inferenceFailed("CoreML forced aligner decoder", "Missing logits output");
    return *logits;
}

// Runs one pass at the length found by load and drops the result. The width is written out as 1024
// here and has to agree with the model's input.
void CoreMLForcedAlignerDecoder::warmUp() { (void)run(MLMultiArray({1, fixedT, 1024}, MLMultiArrayDataType::float32)); }

} // namespace Qwen3ASR
