/*
 * Turns mel features into audio embeddings with a compiled encoder model and feeds the valid rows
 * to a text decoder for transcription. A model is obtained by fetching its folder and then loading
 * it, with progress reported across both stages. The encode overloads end in encodeRaw, which
 * checks the length, runs the prediction and clamps the reported row count, so callers can slice
 * the embeddings by that count without further checks. The folder, download and configuration
 * helpers here also serve the forced aligner.
 */
#include "Qwen3ASR/CoreMLEncoder.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "MLXCommon/Memory.h"
#include "Qwen3ASR/CoreMLArrays.h"
#include "Qwen3ASR/Decoding.h"
#include "Qwen3ASR/Recogniser.h"

namespace Qwen3ASR {

using AudioCommon::AudioModelError;
using AudioCommon::MLMultiArray;
using MLXCommon::Array;

namespace {
constexpr const char* encoderOperation = "CoreML encoder";
}

// A given cacheDir is returned as it stands: modelId is not appended, so two repositories given
// the same directory share one folder.
std::filesystem::path coreMLModelFolder(const std::string& modelId, const std::optional<std::filesystem::path>& cacheDir) {
    return cacheDir ? *cacheDir : AudioCommon::HuggingFaceDownloader::getCacheDirectory(modelId, std::nullopt, "sorvelin");
}

std::filesystem::path fetchCoreMLModelFolder(const std::string& modelId,
                                             const std::optional<std::filesystem::path>& cacheDir,
                                             const std::vector<std::string>& patterns, bool offlineMode,
                                             const CoreMLProgressHandler& progress, const std::string& status,
                                             const CoreMLRuntime& runtime, const std::string& component) {
    // Checked ahead of everything else so that an unusable runtime costs no download; offline
    // there is no download to save, and the check is skipped.
    if (!offlineMode) AudioCommon::MLModelLoading::requireRuntime(runtime, component);
    const std::filesystem::path folder = coreMLModelFolder(modelId, cacheDir);
    if (progress) progress(0.0, status);
    // The download is scaled to the first 0.8 of the range, leaving the rest for loading: f = 0.5
    // is reported as 0.4, and f = 1 as 0.8.
    AudioCommon::HuggingFaceDownloader::downloadWeights(modelId, folder, patterns, offlineMode, {}, [&](double f) {
        if (progress) progress(f * 0.8, status);
    });
    return folder;
}

std::optional<nlohmann::json> readConfigurationObject(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The null callback and the false flag make the parser return a discarded value on malformed
    // text instead of throwing, so bad JSON ends in the same empty result as a missing file.
    auto json = nlohmann::json::parse(bytes.str(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    return json;
}

std::unique_ptr<CoreMLASREncoder> CoreMLASREncoder::fromPretrained(const std::string& modelId,
                                                                   AudioCommon::MLComputeUnits computeUnits,
                                                                   const std::optional<std::filesystem::path>& cacheDir,
                                                                   bool offlineMode, const CoreMLProgressHandler& progress,
                                                                   const CoreMLRuntime& runtime) {
    const auto folder = fetchCoreMLModelFolder(modelId, cacheDir, {"encoder.mlmodelc/**", "config.json"}, offlineMode,
                                               progress, "Downloading CoreML encoder...", runtime,
                                               "the compiled Qwen3-ASR encoder");
    // 0.9 lies above the download's last 0.8, so the fraction does not step back. If load throws,
    // "Ready" is not reported and the exception reaches the caller.
    return loadReporting(progress, 0.9, "Loading CoreML encoder...",
                         [&] { return load(folder, computeUnits, runtime); });
}

std::unique_ptr<CoreMLASREncoder> CoreMLASREncoder::load(const std::filesystem::path& folder,
                                                         AudioCommon::MLComputeUnits computeUnits,
                                                         const CoreMLRuntime& runtime) {
    const auto url = folder / "encoder.mlmodelc";
    std::error_code ec;
    // With the error code overload a failed lookup does not throw; it counts as absent and ends in
    // the same load error.
    if (!std::filesystem::exists(url, ec)) {
        throw AudioModelError::modelLoadFailed("encoder", "CoreML encoder not found at " + url.string());
    }
    AudioCommon::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    return std::make_unique<CoreMLASREncoder>(AudioCommon::MLModelLoading::load(runtime, url, configuration));
}

// Runs one prediction on silence and drops the result, so that first-use costs fall here and not
// on real audio. The buffer holds 128 x 3000 = 384000 zeros, more than the 128 x 100 values that
// the stated 100 frames need. A failing prediction throws from here too.
void CoreMLASREncoder::warmUp() {
    const std::vector<float> zeros(static_cast<std::size_t>(128 * paddedMelLength), 0.0f);
    (void)encodeRaw(zeros, 128, 100);
}

CoreMLASREncoder::EncodedAudio CoreMLASREncoder::encodeRaw(std::span<const float> melData, std::int64_t melBins,
                                                           std::int64_t realFrames) {
    // The model's input shape is fixed, so longer input is refused rather than cut; exactly 3000
    // frames still pass.
    if (realFrames > paddedMelLength) {
        throw AudioModelError::inferenceFailed(encoderOperation, "Audio too long: " + std::to_string(realFrames) +
                                                                     " mel frames exceeds fixed shape " +
                                                                     std::to_string(paddedMelLength) +
                                                                     ". Segment with SpeechVAD or process in 30s windows.");
    }
    const auto outputs =
        model->prediction(CoreMLArrays::melInputs(melData, melBins, realFrames, paddedMelLength, encoderOperation));
    auto embeddings = AudioCommon::multiArrayFeature(outputs, "audio_embeddings");
    if (!embeddings) throw AudioModelError::inferenceFailed(encoderOperation, "Missing audio_embeddings output");
    // The row count is required as well: without it, rows made from padding could not be told from
    // rows of real audio.
    const auto length = AudioCommon::multiArrayFeature(outputs, "output_length");
    if (!length) {
        throw AudioModelError::inferenceFailed(
            encoderOperation,
            "Missing output_length output (encoder may be an older export without the chunked-attention mask)");
    }
    const auto& shape = embeddings->shape();
    // Rows are the second to last dimension, so [1, 390, 1024] gives 390; an array with fewer than
    // two dimensions counts as having none.
    const std::int64_t rows = shape.size() >= 2 ? std::max<std::int64_t>(0, shape[shape.size() - 2]) : 0;
    const std::int64_t valid = std::max<std::int64_t>(0, CoreMLArrays::firstInteger(*length, encoderOperation));
    // The model's own count is held to 0 ... rows: with 390 rows, a reported 400 becomes 390 and
    // -1 becomes 0. transcribe() relies on this when it copies outputLength rows.
    return {*embeddings, std::min(rows, valid)};
}

CoreMLASREncoder::EncodedAudio CoreMLASREncoder::encode(std::span<const float> melData, std::int64_t melBins,
                                                        std::int64_t timeFrames) {
    return encodeRaw(melData, melBins, timeFrames);
}

CoreMLASREncoder::EncodedAudio CoreMLASREncoder::encode(const MelFeatures& mel) {
    return encodeRaw(mel.data, mel.melBins, mel.timeFrames);
}

// Takes the bin and frame counts from the array's two dimensions and goes through encodeRaw. The
// returned array still has all rows, padding included; the second value tells how many of them to
// use.
std::pair<Array, std::int64_t> CoreMLASREncoder::encode(const Array& mel) {
    if (mel.ndim() != 2) {
        throw AudioModelError::inferenceFailed(encoderOperation,
                                               "Mel features of shape " + MLXCommon::shapeText(mel.shape()) +
                                                   " are not [melBins, frames]");
    }
    const std::vector<float> values = mel.toFloats();
    const EncodedAudio encoded = encodeRaw(values, mel.dim(0), mel.dim(1));
    return {multiArrayToArray(encoded.embeddings), encoded.outputLength};
}

Array CoreMLASREncoder::multiArrayToArray(const MLMultiArray& array) {
    // No value here means an element type that cannot be read as floats, which is why the error
    // names the raw type.
    auto values = CoreMLArrays::denseFloats(array);
    if (!values) {
        throw AudioModelError::inferenceFailed(encoderOperation,
                                               "Unsupported audio_embeddings dtype (raw " +
                                                   std::to_string(static_cast<int>(array.dataType())) +
                                                   ") — expected Float16, Float32 or Float64");
    }
    return Array::fromFloats(array.shape(), *values);
}

namespace MLX {

// Brings the audio to 16 kHz, extracts mel features, encodes them with the given encoder and lets
// this model's own text decoder generate from the valid rows. Unusable audio is refused before any
// of that work.
std::string Qwen3ASRModel::transcribe(std::span<const float> audio, int sampleRate,
                                      const std::optional<std::string>& language, int maxTokens,
                                      CoreMLASREncoder& coremlEncoder) {
    if (const auto reason = unusableAudio(audio, sampleRate)) {
        throw AudioCommon::AudioModelError::inferenceFailed("transcription", *reason);
    }
    std::vector<float> resampled;
    // At 16 kHz this views the caller's buffer without a copy. Otherwise it views resampled, which
    // is declared outside the block below because it must outlive the view.
    std::span<const float> samples = audio;
    if (sampleRate != 16000) {
        resampled = AudioCommon::AudioFileLoader::resample(std::vector<float>(audio.begin(), audio.end()), sampleRate,
                                                           16000);
        samples = resampled;
    }
    const auto [embeddings, outputLength] = coremlEncoder.encode(featureExtractor_.extractFeatures(samples));
    // A missing text decoder is not an error here: the caller gets a description of the encoder's
    // output in place of a transcript.
    if (!textDecoder_) {
        return "[CoreML encoded: " + MLXCommon::shapeText(embeddings.shape()) + " length=" +
               std::to_string(outputLength) + "] - Text decoder not loaded";
    }
    // The valid leading rows, [1, outputLength, hidden].
    const std::int64_t hidden = embeddings.dim(-1);
    // The rows lie one after another in a single batch, so the valid part is a plain prefix: 100
    // rows of 1024 values are the first 102400 floats. The clamp in encodeRaw keeps that end
    // inside the buffer.
    const std::vector<float> all = embeddings.toFloats();
    const Array rows = Array::fromFloats(
        {1, outputLength, hidden}, std::vector<float>(all.begin(), all.begin() + outputLength * hidden));
    // The cache is cleared on success and on failure alike; the bare throw passes the original
    // exception on unchanged.
    try {
        std::string text = generateText(rows, *textDecoder_, tokenizer_.get(), language, maxTokens, std::nullopt,
                                        Qwen3DecodingOptions{}, [] {});
        MLXCommon::Memory::clearCache();
        return text;
    } catch (...) {
        MLXCommon::Memory::clearCache();
        throw;
    }
}

} // namespace MLX

} // namespace Qwen3ASR
