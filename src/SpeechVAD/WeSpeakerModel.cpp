/*
 * Turns audio into a speaker embedding on one of two engines, fixed at construction, and compares
 * embeddings by cosine. fromPretrained fetches the files and builds the model; embed brings the
 * audio to 16 kHz, extracts mel frames and hands them to the ggml network or to the compiled
 * model. The network normalises its own output, while the compiled model's output is normalised
 * here. After unload both paths yield zeros, and the object has no way back to the loaded state.
 */
#include "SpeechVAD/WeSpeakerModel.h"

#include <cmath>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioModelError.h"
#include "SpeechVAD/CosineSimilarity.h"

namespace SpeechVAD {

using AudioCommon::AudioModelError;
using MLXCommon::DType;

namespace {
constexpr const char* kOperation = "SpeakerEmbedding";
std::vector<float> zeros() { return std::vector<float>(WeSpeakerModel::kEmbeddingDimension, 0.0f); }
} // namespace

std::optional<WeSpeakerEngine> weSpeakerEngine(const std::string& raw) {
    if (raw == "mlx") return WeSpeakerEngine::mlx;
    if (raw == "coreml") return WeSpeakerEngine::coreml;
    return std::nullopt;
}

std::string rawValue(WeSpeakerEngine engine) { return engine == WeSpeakerEngine::mlx ? "mlx" : "coreml"; }

// Downloads, then builds the model for the chosen engine, reporting 0.0 at the start, 0.8 before
// loading and 1.0 when ready. The runtime is used by the coreml engine alone.
std::shared_ptr<WeSpeakerModel> WeSpeakerModel::fromPretrained(const std::optional<std::string>& modelId,
                                                               WeSpeakerEngine engine,
                                                               const std::optional<std::filesystem::path>& cacheDir,
                                                               bool offlineMode, const ProgressHandler& progress,
                                                               std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime) {
    const bool coreml = engine == WeSpeakerEngine::coreml;
    // An explicit id replaces either default, but the engine is never inferred from it; the caller
    // must pass a matching pair.
    const std::string id = modelId.value_or(coreml ? defaultCoreMLModelId : defaultModelId);
    checkModelId(id);
    if (progress) progress(0.0, "Downloading speaker embedding model...");
    const auto folder = modelFolder(id, cacheDir);
    downloadModel(id, folder, coreml ? std::vector<std::string>{"wespeaker.mlmodelc/**", "config.json"}
                                     : std::vector<std::string>{},
                  offlineMode, progress, coreml ? "Downloading CoreML model..." : "Downloading weights...");
    if (!coreml) {
        if (progress) progress(0.8, "Loading model...");
        auto network = std::make_shared<WeSpeakerNetwork>();
        // A throw here leaves no half-loaded model behind, as the network is still local.
        WeSpeakerWeightLoader::loadWeights(*network, folder);
        if (progress) progress(1.0, "Ready");
        return std::make_shared<WeSpeakerModel>(std::move(network));
    }
    if (progress) progress(0.8, "Loading CoreML model...");
    const auto compiledPath = folder / "wespeaker.mlmodelc";
    requireCompiledFolder(id, compiledPath, "CoreML");
    std::shared_ptr<PredictingModel> compiled;
    // Any failure of the load itself is rethrown as modelLoadFailed with the original attached.
    // The folder check stays outside the try so that its error passes unwrapped.
    try {
        compiled = loadPredictingModel(std::move(runtime), compiledPath,
                                       {AudioCommon::CoreMLComputeUnitsResolver::resolved(
                                           AudioCommon::MLComputeUnits::cpuAndNeuralEngine)});
    } catch (...) {
        throw AudioModelError::modelLoadFailed(id, "Failed to load CoreML model", std::current_exception());
    }
    if (progress) progress(1.0, "Ready");
    return std::make_shared<WeSpeakerModel>(std::move(compiled));
}

WeSpeakerModel::WeSpeakerModel(std::shared_ptr<WeSpeakerNetwork> network)
    : engine_(WeSpeakerEngine::mlx), network_(std::move(network)) {
    // A null network is replaced by a new one with no weights loaded, so this engine always holds
    // a network.
    if (!network_) network_ = std::make_shared<WeSpeakerNetwork>();
}

// A null model is accepted; embedCoreML throws for it and embed turns that into zeros.
WeSpeakerModel::WeSpeakerModel(std::shared_ptr<PredictingModel> coremlModel)
    : engine_(WeSpeakerEngine::coreml), coremlModel_(std::move(coremlModel)) {}

std::vector<float> WeSpeakerModel::embed(const std::vector<float>& audio, int sampleRate) {
    const std::vector<float> samples =
        sampleRate == kSampleRate ? audio : AudioCommon::AudioFileLoader::resample(audio, sampleRate, kSampleRate);
    if (engine_ == WeSpeakerEngine::mlx) return embedMLX(samples);
    const MelFeatures features = melExtractor_.extractRaw(samples);
    if (features.nFrames == 0) return zeros();
    try {
        return embedCoreML(features.melSpec, features.nFrames);
    } catch (...) {
        return zeros();  // every compiled-model failure scores 0 against anything
    }
}

// Expects samples already at 16 kHz, as embed supplies them; a direct caller has to resample
// first.
std::vector<float> WeSpeakerModel::embedMLX(const std::vector<float>& samples) {
    // After unload() the parameters are empty: nothing left to compute with.
    if (!loaded_ || !network_) return zeros();
    const MelFeatures features = melExtractor_.extractRaw(samples);
    if (features.nFrames == 0) return zeros();
    // A batch of one, with the trailing channel axis the network accepts.
    const Array input = Array::fromFloats({1, features.nFrames, MelFeatureExtractor::nMels, 1}, features.melSpec);
    return (*network_)(input).toFloats();
}

int WeSpeakerModel::inputFrames(int nFrames) {
    // The buckets ascend, so the first that fits is the smallest: 120 frames give 200, exactly 200
    // stay 200, and zero or less gives 20.
    for (int bucket : frameBuckets) {
        if (bucket >= nFrames) return bucket;
    }
    return 2000;
}

// Fits the frames to a bucket by padding with zeros or cutting the end. With 80 bins, 120 frames
// fill 9600 of the 16000 values of the 200-frame bucket; 2500 frames keep their first 2000.
std::vector<float> WeSpeakerModel::embedCoreML(const std::vector<float>& melSpec, int nFrames) {
    if (!coremlModel_) throw AudioModelError::inferenceFailed(kOperation, "CoreML model not loaded");
    constexpr int bins = MelFeatureExtractor::nMels;
    const int frames = inputFrames(nFrames);
    std::vector<float> input(static_cast<std::size_t>(frames) * bins, 0.0f);
    // Bounded by the bucket, the claimed frame count (negative counts as 0) and the data really
    // present, so a melSpec shorter than nFrames says is padded, not overrun.
    const std::size_t copied = std::min({static_cast<std::size_t>(std::min(frames, std::max(nFrames, 0))) * bins,
                                         melSpec.size(), input.size()});
    std::copy(melSpec.begin(), melSpec.begin() + static_cast<std::ptrdiff_t>(copied), input.begin());
    const FeatureMap out = coremlModel_->prediction({{"mel", {Array::fromFloatsAs({1, frames, bins}, input, DType::float16)}}});
    const auto found = out.find("embedding");
    // Anything but 256 values is as good as no output: never read past what is there.
    if (found == out.end() || !found->second.multiArray || found->second.multiArray->size() != kEmbeddingDimension) {
        throw AudioModelError::inferenceFailed(kOperation, "Missing 'embedding' output");
    }
    std::vector<float> e = found->second.multiArray->toFloats();
    float sum = 0.0f;
    for (float v : e) sum += v * v;
    const float norm = std::sqrt(sum);
    // A near-zero vector is returned as it is, which avoids dividing by zero.
    if (norm > 1e-10f) {
        for (float& v : e) v /= norm;
    }
    return e;
}

float WeSpeakerModel::cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
    // The namespace qualifier is needed: the bare name would find this member and recurse without
    // end.
    return SpeechVAD::cosineSimilarity(a, b);
}

// Scale does not matter: (3, 4) and (4, 3) give 24 / (5 * 5) = 0.96. Empty or unequal lengths give
// 0.
float cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || a.size() != b.size()) return 0.0f;
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    // Taking the roots separately keeps the product in float range where na * nb could overflow.
    const float denominator = std::sqrt(na) * std::sqrt(nb);
    return denominator > 0.0f ? dot / denominator : 0.0f;
}

void WeSpeakerModel::unload() {
    if (!loaded_) return;
    // The network is shared, so clearing its parameters empties it for every other holder too; the
    // compiled model only loses this reference.
    if (network_) network_->clearParameters();
    coremlModel_.reset();
    loaded_ = false;
}

// Counts network parameters only, so a model on the coreml engine reports 0 even while loaded.
std::int64_t WeSpeakerModel::memoryFootprint() const {
    return loaded_ && network_ ? network_->parameterMemoryBytes() : 0;
}

} // namespace SpeechVAD
