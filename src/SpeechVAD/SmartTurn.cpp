#include "SpeechVAD/SmartTurn.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioModelError.h"

namespace SpeechVAD {

using AudioCommon::AudioModelError;
using MLXCommon::Array;
using MLXCommon::DType;

namespace {

constexpr const char* kModelName = "Smart Turn v3.2";
constexpr const char* kOperation = "Smart Turn end-of-turn";

const SmartTurnModelConfiguration& accepted() {
    static const SmartTurnModelConfiguration config{"smart-turn-v3-coreml", 16000, 128000, "audio", "probability",
                                                    "smart_turn.mlmodelc"};
    return config;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

SmartTurnModelConfiguration SmartTurnModel::decodeConfiguration(std::string_view bytes) {
    const nlohmann::json json = nlohmann::json::parse(bytes, nullptr, false);
    if (json.is_discarded() || !json.is_object()) throw ConfigurationDecodingError("config.json is not a JSON object");
    auto text = [&](const char* key) {
        const auto it = json.find(key);
        if (it == json.end()) throw ConfigurationDecodingError(std::string("config.json lacks \"") + key + "\"");
        if (!it->is_string()) throw ConfigurationDecodingError(std::string("\"") + key + "\" is not a string");
        return it->get<std::string>();
    };
    auto integer = [&](const char* key) {
        const auto it = json.find(key);
        if (it == json.end()) throw ConfigurationDecodingError(std::string("config.json lacks \"") + key + "\"");
        if (!it->is_number_integer() || *it < INT32_MIN || *it > INT32_MAX) {
            throw ConfigurationDecodingError(std::string("\"") + key + "\" is not an integer");
        }
        return it->get<int>();
    };
    const SmartTurnModelConfiguration config{text("model_type"),   integer("sample_rate"), integer("window_samples"),
                                             text("input_name"),   text("output_name"),    text("compiled_model")};
    if (config != accepted()) {
        throw AudioModelError::invalidConfiguration(kModelName,
                                                    "config.json does not match the compiled turn-detection runtime");
    }
    return config;
}

std::shared_ptr<SmartTurnModel> SmartTurnModel::fromPretrained(const std::string& modelId,
                                                               const std::optional<std::filesystem::path>& cacheDir,
                                                               bool offlineMode, const ProgressHandler& progress,
                                                               std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime) {
    const auto folder = modelFolder(modelId, cacheDir);
    if (progress) progress(0.0, "Downloading Smart Turn model...");
    downloadModel(modelId, folder, {"smart_turn.mlmodelc/**", "config.json"}, offlineMode, progress,
                  "Downloading Smart Turn model...");
    if (progress) progress(0.8, "Loading Smart Turn model...");
    SmartTurnModelConfiguration config;
    try {
        config = decodeConfiguration(readFile(folder / "config.json"));
    } catch (...) {
        throw AudioModelError::modelLoadFailed(modelId, "Missing or incompatible config.json", std::current_exception());
    }
    const auto compiledPath = folder / config.compiledModel;
    std::error_code ec;
    if (!std::filesystem::is_directory(compiledPath, ec)) {
        throw AudioModelError::modelLoadFailed(modelId, "Core ML model not found at " + compiledPath.string());
    }
    std::shared_ptr<PredictingModel> model;
    try {
        if (!runtime) runtime = defaultCompiledModelRuntime();
        model = std::dynamic_pointer_cast<PredictingModel>(AudioCommon::CoreMLLoader::load(
            *runtime, compiledPath, AudioCommon::MLComputeUnits::cpuAndNeuralEngine, "smart-turn-v3.2"));
        if (!model) throw std::runtime_error("the runtime's model cannot predict");
    } catch (...) {
        throw AudioModelError::modelLoadFailed(modelId, "Failed to load compiled Core ML model",
                                               std::current_exception());
    }
    if (progress) progress(1.0, "Ready");
    return std::make_shared<SmartTurnModel>(std::move(model));
}

SmartTurnModel::SmartTurnModel(std::shared_ptr<PredictingModel> model) : model_(std::move(model)) {}

std::vector<float> SmartTurnModel::resampled(const std::vector<float>& audio, int sampleRate) {
    if (sampleRate == kSampleRate) return audio;
    if (sampleRate <= 0) throw AudioModelError::invalidConfiguration(kModelName, "sample rate must be greater than zero");
    const double r = sampleRate;
    // Eight seconds plus a margin of r / 16000 seconds: all that can reach the window.
    const auto keep = static_cast<std::size_t>(std::floor(r * (r + windowSamples) / kSampleRate));
    std::vector<float> tail = audio.size() > keep
                                  ? std::vector<float>(audio.end() - static_cast<std::ptrdiff_t>(keep), audio.end())
                                  : audio;
    return AudioCommon::AudioFileLoader::resample(tail, sampleRate, kSampleRate);
}

std::vector<float> SmartTurnModel::preparedWindow(const std::vector<float>& audio) {
    if (std::any_of(audio.begin(), audio.end(), [](float v) { return !std::isfinite(v); })) {
        throw AudioModelError::invalidConfiguration(kModelName, "audio contains a non-finite sample");
    }
    if (audio.size() >= static_cast<std::size_t>(windowSamples)) {
        return {audio.end() - windowSamples, audio.end()};
    }
    std::vector<float> window(static_cast<std::size_t>(windowSamples), 0.0f);
    std::copy(audio.begin(), audio.end(), window.end() - static_cast<std::ptrdiff_t>(audio.size()));
    return window;
}

float SmartTurnModel::predict(const std::vector<float>& window) {
    const Array input = Array::fromFloats({1, windowSamples}, window);  // one block copy
    FeatureMap out;
    try {
        out = model_->prediction({{"audio", {input}}});
    } catch (const std::exception& e) {
        throw AudioModelError::inferenceFailed(kOperation, e.what());
    }
    const auto found = out.find("probability");
    if (found == out.end() || !found->second.multiArray || found->second.multiArray->size() == 0) {
        throw AudioModelError::inferenceFailed(kOperation, "missing 'probability' output");
    }
    const float p = found->second.multiArray->toFloats().front();
    if (!std::isfinite(p)) throw AudioModelError::inferenceFailed(kOperation, "model returned a non-finite probability");
    return std::min(std::max(p, 0.0f), 1.0f);
}

float SmartTurnModel::turnCompleteProbability(const std::vector<float>& audio, int sampleRate) {
    return predict(preparedWindow(resampled(audio, sampleRate)));
}

void SmartTurnModel::prewarm() {
    std::vector<float> window(static_cast<std::size_t>(windowSamples), 0.0f);
    for (int n = 112000; n < windowSamples; ++n) {
        window[static_cast<std::size_t>(n)] = 0.05f * std::sin(1086.991f * static_cast<float>(n) / 16000.0f);
    }
    predict(window);
}

} // namespace SpeechVAD
