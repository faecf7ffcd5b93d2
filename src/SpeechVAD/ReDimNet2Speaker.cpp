/*
 * Computes a unit-length speaker embedding from a stretch of audio with a compiled model. Both
 * public embed calls go through the private overload, which resamples if needed, lets
 * preparedAudio check the clip and bring it to the fixed input length, and passes it to predict,
 * which runs the model and normalises its answer. They differ just in the shortest clip they
 * accept. Problems with the audio or config.json are reported as invalidConfiguration, those of a
 * model run as inferenceFailed.
 */
#include "SpeechVAD/ReDimNet2Speaker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioModelError.h"
#include "SpeechVAD/CosineSimilarity.h"

namespace SpeechVAD {

using AudioCommon::AudioModelError;
using MLXCommon::Array;

namespace {

constexpr const char* kModelName = "ReDimNet2-B6";
constexpr const char* kOperation = "ReDimNet2 speaker identity";

// The one configuration this class can run. Its sizes repeat the constants in the header and its
// two feature names are spelled out again in predict, so a change here must be made there as well.
const ReDimNet2ModelConfiguration& accepted() {
    static const ReDimNet2ModelConfiguration config{"redimnet2-b6-speaker-coreml", 16000, 96000, 192, "audio",
                                                    "embedding", "ReDimNet2B6.mlmodelc"};
    return config;
}

} // namespace

ReDimNet2ModelConfiguration ReDimNet2SpeakerModel::decodeConfiguration(std::string_view bytes) {
    const ConfigurationFields fields(bytes);
    const ReDimNet2ModelConfiguration config{fields.text("model_type"),         fields.integer("sample_rate"),
                                             fields.integer("input_samples"),   fields.integer("embedding_dimension"),
                                             fields.text("input_name"),         fields.text("output_name"),
                                             fields.text("compiled_model")};
    // All seven fields must match, since predict takes its shape and names from constants and not
    // from the decoded values.
    if (config != accepted()) {
        throw AudioModelError::invalidConfiguration(kModelName, "config.json does not match the compiled identity runtime");
    }
    return config;
}

std::shared_ptr<ReDimNet2SpeakerModel> ReDimNet2SpeakerModel::fromPretrained(
    const std::string& modelId, const std::optional<std::filesystem::path>& cacheDir, bool offlineMode,
    const ProgressHandler& progress, std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime) {
    // The decoder passed here runs the full configuration check and gives back only the compiled
    // model's name.
    const ConfiguredCompiledModel steps{{"ReDimNet2B6.mlmodelc/**", "config.json"},
                                        "Downloading ReDimNet2 speaker identity model...",
                                        "Loading ReDimNet2 speaker identity model...",
                                        AudioCommon::MLComputeUnits::all,
                                        "redimnet2-b6-speaker",
                                        [](std::string_view bytes) { return decodeConfiguration(bytes).compiledModel; }};
    return std::make_shared<ReDimNet2SpeakerModel>(
        loadConfiguredCompiledModel(modelId, cacheDir, offlineMode, progress, std::move(runtime), steps));
}

ReDimNet2SpeakerModel::ReDimNet2SpeakerModel(std::shared_ptr<PredictingModel> model) : model_(std::move(model)) {}

// The length is checked first. Both embed paths pass a minimum above zero (32000 or 9600), so n is
// not zero when the tiling below divides by it.
std::vector<float> ReDimNet2SpeakerModel::preparedAudio(const std::vector<float>& samples, int minimum) {
    const std::size_t n = samples.size();
    if (n < static_cast<std::size_t>(minimum)) {
        char reason[160];
        std::snprintf(reason, sizeof reason,
                      "speaker identity requires at least %.1f seconds of clean audio (received %.2f seconds)",
                      static_cast<double>(minimum) / inputSampleRate, static_cast<double>(n) / inputSampleRate);
        throw AudioModelError::invalidConfiguration(kModelName, reason);
    }
    // The whole clip is tested, including samples that the centre crop would drop.
    if (std::any_of(samples.begin(), samples.end(), [](float v) { return !std::isfinite(v); })) {
        throw AudioModelError::invalidConfiguration(kModelName, "audio contains a non-finite sample");
    }
    if (n == static_cast<std::size_t>(inputSampleCount)) return samples;
    std::vector<float> out(static_cast<std::size_t>(inputSampleCount));
    if (n < out.size()) {
        // The clip is repeated from its start: 9600 samples fit exactly ten times, while 40000
        // give two copies and the first 16000 of a third.
        for (std::size_t j = 0; j < out.size(); ++j) out[j] = samples[j % n];
    } else {
        // With an odd surplus the extra sample is cut from the end: for 100001 samples start is
        // 2000, and 2001 are dropped behind the crop.
        const std::size_t start = (n - out.size()) / 2;
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), out.size(), out.begin());
    }
    return out;
}

// Takes exactly inputSampleCount values, because the input shape is fixed; preparedAudio delivers
// that length.
std::vector<float> ReDimNet2SpeakerModel::predict(const std::vector<float>& samples) {
    FeatureMap out;
    try {
        out = model_->prediction({{"audio", {Array::fromFloats({1, inputSampleCount}, samples)}}});
    } catch (const std::exception& e) {
        // Whatever the runtime throws is turned into one error type that keeps the original
        // message.
        throw AudioModelError::inferenceFailed(kOperation, e.what());
    }
    const auto found = out.find("embedding");
    // The presence of the array is tested before its size is read, and the size before the values
    // are used.
    if (found == out.end() || !found->second.multiArray || found->second.multiArray->size() != embeddingDimension) {
        throw AudioModelError::inferenceFailed(kOperation, "missing 192-dimensional 'embedding' output");
    }
    std::vector<float> e = found->second.multiArray->toFloats();
    if (std::any_of(e.begin(), e.end(), [](float v) { return !std::isfinite(v); })) {
        throw AudioModelError::inferenceFailed(kOperation, "model returned a non-finite embedding");
    }
    float sum = 0.0f;
    for (float v : e) sum += v * v;
    const float norm = std::sqrt(sum);
    // The length is tested before the division below, which would otherwise give meaningless
    // values. As an example of the scaling, the pair 3 and 4 has length 5 and becomes 0.6 and 0.8.
    if (!(norm > 1e-8f)) throw AudioModelError::inferenceFailed(kOperation, "model returned a zero embedding");
    for (float& v : e) v /= norm;
    return e;
}

std::vector<float> ReDimNet2SpeakerModel::embed(const std::vector<float>& audio, int sampleRate, int minimum) {
    if (sampleRate == inputSampleRate) return predict(preparedAudio(audio, minimum));
    if (sampleRate < 1) throw AudioModelError::invalidConfiguration(kModelName, "sample rate must be greater than zero");
    // The minimum applies after resampling, so it always counts 16 kHz samples: two seconds at 48
    // kHz are 96000 samples here but about 32000 when checked.
    return predict(preparedAudio(AudioCommon::AudioFileLoader::resample(audio, sampleRate, inputSampleRate), minimum));
}

std::vector<float> ReDimNet2SpeakerModel::embed(const std::vector<float>& audio, int sampleRate) {
    return embed(audio, sampleRate, minimumSampleCount);
}

std::vector<float> ReDimNet2SpeakerModel::embedShortUtterance(const std::vector<float>& audio, int sampleRate) {
    return embed(audio, sampleRate, minimumShortUtteranceSampleCount);
}

// Sends a quiet sine through the complete predict path and discards the embedding. A model that
// cannot run or gives an unusable answer therefore throws already here.
void ReDimNet2SpeakerModel::prewarm() {
    std::vector<float> tone(static_cast<std::size_t>(inputSampleCount));
    for (int i = 0; i < inputSampleCount; ++i) {
        tone[static_cast<std::size_t>(i)] = 0.01f * std::sin(static_cast<float>(i) * 1086.991f / 16000.0f);
    }
    predict(tone);
}

float ReDimNet2SpeakerModel::cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
    // The namespace must be spelled out; the bare name would find this member and call itself
    // without end.
    return SpeechVAD::cosineSimilarity(a, b);
}

} // namespace SpeechVAD
