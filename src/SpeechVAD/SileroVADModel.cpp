/*
 * Loads the detector for one of two engines and turns audio into speech probabilities and
 * segments. detectSpeech resamples, resets the state and feeds fixed-size chunks to processChunk,
 * which puts the saved context in front and hands the window to the network or to predictCompiled.
 * Context and recurrent state live in the object between calls, so chunks must arrive in order and
 * resetState must come between unrelated streams. The per-chunk probabilities finally go to
 * VADPipeline, which makes the segments.
 */
#include "SpeechVAD/SileroVADModel.h"

#include <algorithm>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioModelError.h"
#include "SpeechVAD/VADPipeline.h"
#include "SpeechVAD/WeightLoading.h"

namespace SpeechVAD {

using AudioCommon::AudioModelError;
using MLXCommon::Array;
using MLXCommon::DType;

std::optional<SileroVADEngine> sileroVADEngine(const std::string& raw) {
    if (raw == "mlx") return SileroVADEngine::mlx;
    if (raw == "coreml") return SileroVADEngine::coreml;
    return std::nullopt;
}

// The inverse of sileroVADEngine for both engines.
std::string rawValue(SileroVADEngine engine) { return engine == SileroVADEngine::mlx ? "mlx" : "coreml"; }

std::shared_ptr<SileroVADModel> SileroVADModel::fromPretrained(const std::optional<std::string>& modelId,
                                                               SileroVADEngine engine,
                                                               const std::optional<std::filesystem::path>& cacheDir,
                                                               bool offlineMode, const ProgressHandler& progress,
                                                               std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime) {
    const bool coreml = engine == SileroVADEngine::coreml;
    // Only the default id depends on the engine; a given id is used as it is, so it has to name a
    // model in that engine's format.
    const std::string id = modelId.value_or(coreml ? defaultCoreMLModelId : defaultModelId);
    checkModelId(id);
    if (progress) progress(0.0, "Downloading model...");
    const auto folder = modelFolder(id, cacheDir);
    // The compiled engine asks for just its model folder and config.json; the other passes an
    // empty pattern list.
    downloadModel(id, folder, coreml ? std::vector<std::string>{"silero_vad.mlmodelc/**", "config.json"}
                                     : std::vector<std::string>{},
                  offlineMode, progress, coreml ? "Downloading CoreML model..." : "Downloading weights...");
    if (!coreml) {
        if (progress) progress(0.8, "Loading model...");
        auto network = std::make_shared<SileroVADNetwork>();
        SileroWeightLoader::loadWeights(*network, folder);
        if (progress) progress(1.0, "Ready");
        return std::make_shared<SileroVADModel>(std::move(network));
    }
    if (progress) progress(0.8, "Loading CoreML model...");
    const auto compiledPath = folder / "silero_vad.mlmodelc";
    std::error_code ec;
    // With the error code, a file system error counts as a missing folder and gives the same
    // modelLoadFailed instead of a filesystem exception.
    if (!std::filesystem::is_directory(compiledPath, ec)) {
        throw AudioModelError::modelLoadFailed(id, "CoreML model not found at " + compiledPath.string());
    }
    std::shared_ptr<PredictingModel> compiled;
    try {
        if (!runtime) runtime = defaultCompiledModelRuntime();
        AudioCommon::MLModelConfiguration configuration{
            AudioCommon::CoreMLComputeUnitsResolver::resolved(AudioCommon::MLComputeUnits::cpuAndNeuralEngine)};
        // The runtime returns a general model type, while processChunk needs one that can predict.
        // A failed cast throws inside the try, so it reaches the caller as modelLoadFailed with
        // this error as its cause.
        compiled = std::dynamic_pointer_cast<PredictingModel>(runtime->loadModel(compiledPath, configuration));
        if (!compiled) throw std::runtime_error("the runtime's model cannot predict");
    } catch (...) {
        throw AudioModelError::modelLoadFailed(id, "Failed to load CoreML model", std::current_exception());
    }
    if (progress) progress(1.0, "Ready");
    return std::make_shared<SileroVADModel>(std::move(compiled));
}

SileroVADModel::SileroVADModel(std::shared_ptr<SileroVADNetwork> network)
    : engine_(SileroVADEngine::mlx), network_(std::move(network)) {
    // A null network is replaced by a fresh one, so network_ is always set for this engine and
    // processChunk can use it unchecked.
    if (!network_) network_ = std::make_shared<SileroVADNetwork>();
}

SileroVADModel::SileroVADModel(std::shared_ptr<PredictingModel> compiled)
    : engine_(SileroVADEngine::coreml), compiled_(std::move(compiled)) {}

float SileroVADModel::processChunk(const std::vector<float>& chunk) {
    if (chunk.size() != static_cast<std::size_t>(kChunkSize)) return 0.0f;
    // 64 context samples plus 512 new ones make the 576-sample window.
    std::vector<float> window(kContextSize + kChunkSize);
    std::copy(context_.begin(), context_.end(), window.begin());
    std::copy(chunk.begin(), chunk.end(), window.begin() + kContextSize);
    // The context advances before inference, so a failed chunk still moves it.
    std::copy(chunk.end() - kContextSize, chunk.end(), context_.begin());
    if (engine_ == SileroVADEngine::coreml) return predictCompiled(window);
    // Zeros are filled in on the first chunk after construction or resetState.
    if (!hasState_) {
        h_.assign(128, 0.0f);
        c_.assign(128, 0.0f);
    }
    // The network works on copies, so h_ and c_ change only once the call has returned.
    std::vector<float> h = h_, c = c_;
    const float p = network_->forwardWindow(window.data(), window.size(), h, c);
    h_ = std::move(h);
    c_ = std::move(c);
    hasState_ = true;
    return p;
}

// Runs the compiled model on one window. Its recurrent state is kept as float16 arrays, apart from
// h_ and c_, and any exception ends in a probability of 0.
float SileroVADModel::predictCompiled(const std::vector<float>& window) {
    if (!compiled_) return 0.0f;
    try {
        // The first call after a reset starts from zeros; later calls pass back the arrays the
        // model returned.
        if (!compiledH_) {
            compiledH_ = Array::zeros({1, 1, 128}, DType::float16);
            compiledC_ = Array::zeros({1, 1, 128}, DType::float16);
        }
        FeatureMap inputs{{"audio", {Array::fromFloatsAs({1, 1, kContextSize + kChunkSize}, window, DType::float16)}},
                          {"h", {*compiledH_}},
                          {"c", {*compiledC_}}};
        FeatureMap out = compiled_->prediction(inputs);
        auto array = [&](const char* name) -> const Array& {
            const auto found = out.find(name);
            // A missing, non-array or empty output throws to the catch below, so front() never
            // meets an empty vector.
            if (found == out.end() || !found->second.multiArray || found->second.multiArray->size() == 0) {
                throw std::runtime_error(std::string("missing '") + name + "' output");
            }
            return *found->second.multiArray;
        };
        const Array& hOut = array("h_out");
        const Array& cOut = array("c_out");
        const float p = array("probability").astype(DType::float16).toFloats().front();
        // Both states are stored only after all three outputs were found and the probability was
        // read, so a failure cannot leave one new and one old.
        compiledH_ = hOut;
        compiledC_ = cOut;
        return p;
    } catch (...) {
        return 0.0f;  // a failed prediction counts as no speech and keeps the state
    }
}

void SileroVADModel::resetState() {
    hasState_ = false;
    h_.clear();
    c_.clear();
    compiledH_.reset();
    compiledC_.reset();
    // Zero context makes the next chunk look as if it followed silence.
    context_.fill(0.0f);
}

std::vector<SpeechSegment> SileroVADModel::detectSpeech(const std::vector<float>& audio, int sampleRate,
                                                        const VADConfig& config) {
    const std::vector<float> samples =
        sampleRate == kSampleRate ? audio : AudioCommon::AudioFileLoader::resample(audio, sampleRate, kSampleRate);
    // Results must not depend on earlier audio. This also drops the state of a stream in progress,
    // and the state left by the recording's last chunk remains afterwards.
    resetState();
    std::vector<float> probs;
    probs.reserve(samples.size() / kChunkSize + 1);
    std::vector<float> chunk(kChunkSize);
    // Steps through the recording without overlap, since processChunk supplies the 64 earlier
    // samples. 1000 samples give two chunks, starting at 0 and 512.
    for (std::size_t start = 0; start < samples.size(); start += kChunkSize) {
        const std::size_t n = std::min<std::size_t>(kChunkSize, samples.size() - start);
        std::copy(samples.begin() + static_cast<std::ptrdiff_t>(start),
                  samples.begin() + static_cast<std::ptrdiff_t>(start + n), chunk.begin());
        // The buffer is reused, so without zeros a short last chunk would still hold samples of
        // the one before. For 1000 samples, n is 488 and 24 zeros follow.
        std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(n), chunk.end(), 0.0f);
        probs.push_back(processChunk(chunk));
    }
    if (probs.empty()) return {};
    const auto n = static_cast<int>(probs.size());
    // Thresholds and minimum durations come from the caller, the last two values do not. One chunk
    // lasts 512 / 16000 = 0.032 s, so 2 probabilities span 0.064 s.
    const VADConfig frames{config.onset, config.offset, config.minSpeechDuration, config.minSilenceDuration,
                           static_cast<float>(n) * 0.032f, 1.0f};
    return VADPipeline(frames, kSampleRate, n).binarize(probs);
}

std::vector<SpeechSegment> SileroVADModel::detectSpeech(const std::vector<float>& audio, int sampleRate) {
    return detectSpeech(audio, sampleRate, VADConfig::sileroDefault());
}

// Clears the parameters inside the shared network, so anyone holding it through network() loses
// them too. The network object stays, the compiled model is released, and later chunks find
// nothing to run and give 0.
void SileroVADModel::unload() {
    if (!loaded_) return;
    if (network_) network_->clearParameters();
    compiled_.reset();
    loaded_ = false;
}

std::int64_t SileroVADModel::memoryFootprint() const {
    // Counts only the network's parameters; the compiled engine has no network and reports 0 even
    // while loaded.
    return loaded_ && network_ ? network_->parameterMemoryBytes() : 0;
}

} // namespace SpeechVAD
