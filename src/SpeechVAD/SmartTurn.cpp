/*
 * Turns a stretch of speech into the probability that the speaker has finished. Audio passes
 * through three steps in a fixed order: conversion to 16 kHz, cutting or padding to 128000
 * samples, and one run of the compiled model held in model_. The first two steps are static and
 * keep nothing between calls. Loading demands a config.json equal to the built-in record, because
 * predict relies on fixed tensor names and sizes.
 */
#include "SpeechVAD/SmartTurn.h"

#include <algorithm>
#include <cmath>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioModelError.h"

namespace SpeechVAD {

using AudioCommon::AudioModelError;
using MLXCommon::Array;
using MLXCommon::DType;

namespace {

constexpr const char* kModelName = "Smart Turn v3.2";
constexpr const char* kOperation = "Smart Turn end-of-turn";

// predict repeats "audio" and "probability" as literals and fromPretrained repeats the folder
// name, so a change here has to be made there too.
const SmartTurnModelConfiguration& accepted() {
    static const SmartTurnModelConfiguration config{"smart-turn-v3-coreml", 16000, 128000, "audio", "probability",
                                                    "smart_turn.mlmodelc"};
    return config;
}

} // namespace

SmartTurnModelConfiguration SmartTurnModel::decodeConfiguration(std::string_view bytes) {
    const ConfigurationFields fields(bytes);
    const SmartTurnModelConfiguration config{fields.text("model_type"),     fields.integer("sample_rate"),
                                             fields.integer("window_samples"), fields.text("input_name"),
                                             fields.text("output_name"),       fields.text("compiled_model")};
    // The comparison covers all six fields, so a config that differs in just one, such as a
    // sample_rate of 8000, is refused.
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
    const ConfiguredCompiledModel steps{{"smart_turn.mlmodelc/**", "config.json"},
                                        "Downloading Smart Turn model...",
                                        "Loading Smart Turn model...",
                                        AudioCommon::MLComputeUnits::cpuAndNeuralEngine,
                                        "smart-turn-v3.2",
                                        [](std::string_view bytes) { return decodeConfiguration(bytes).compiledModel; }};
    return std::make_shared<SmartTurnModel>(
        loadConfiguredCompiledModel(modelId, cacheDir, offlineMode, progress, std::move(runtime), steps));
}

SmartTurnModel::SmartTurnModel(std::shared_ptr<PredictingModel> model) : model_(std::move(model)) {}

std::vector<float> SmartTurnModel::resampled(const std::vector<float>& audio, int sampleRate) {
    if (sampleRate == kSampleRate) return audio;
    if (sampleRate <= 0) throw AudioModelError::invalidConfiguration(kModelName, "sample rate must be greater than zero");
    // Held as a double because the product outgrows an int: at 48000 Hz it is 48000 * 176000.
    // Divided by 16000 that keeps 528000 samples, or 11 seconds, so a long recording is not
    // resampled in full.
    const double r = sampleRate;
    // Eight seconds plus a margin of r / 16000 seconds: all that can reach the window.
    const auto keep = static_cast<std::size_t>(std::floor(r * (r + windowSamples) / kSampleRate));
    std::vector<float> tail = audio.size() > keep
                                  ? std::vector<float>(audio.end() - static_cast<std::ptrdiff_t>(keep), audio.end())
                                  : audio;
    return AudioCommon::AudioFileLoader::resample(tail, sampleRate, kSampleRate);
}

std::vector<float> SmartTurnModel::preparedWindow(const std::vector<float>& audio) {
    // For audio that needed resampling this sees the trimmed tail; at 16 kHz it covers the whole
    // input, so a bad sample older than the window still throws.
    if (std::any_of(audio.begin(), audio.end(), [](float v) { return !std::isfinite(v); })) {
        throw AudioModelError::invalidConfiguration(kModelName, "audio contains a non-finite sample");
    }
    if (audio.size() >= static_cast<std::size_t>(windowSamples)) {
        return {audio.end() - windowSamples, audio.end()};
    }
    std::vector<float> window(static_cast<std::size_t>(windowSamples), 0.0f);
    // Audio is aligned to the end: 16000 samples land at 112000 to 127999, after seven seconds of
    // zeros. Empty audio gives a window of silence.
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
    // This has to precede the clamp, which would turn infinity into 1 and let NaN through.
    if (!std::isfinite(p)) throw AudioModelError::inferenceFailed(kOperation, "model returned a non-finite probability");
    return std::min(std::max(p, 0.0f), 1.0f);
}

float SmartTurnModel::turnCompleteProbability(const std::vector<float>& audio, int sampleRate) {
    return predict(preparedWindow(resampled(audio, sampleRate)));
}

// Sends seven seconds of silence and one second of a quiet tone, near 173 Hz, through predict,
// laid out as preparedWindow would place one second of audio. The result is dropped, but a failure
// still throws.
void SmartTurnModel::prewarm() {
    std::vector<float> window(static_cast<std::size_t>(windowSamples), 0.0f);
    for (int n = 112000; n < windowSamples; ++n) {
        window[static_cast<std::size_t>(n)] = 0.05f * std::sin(1086.991f * static_cast<float>(n) / 16000.0f);
    }
    predict(window);
}

} // namespace SpeechVAD
