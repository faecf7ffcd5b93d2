#pragma once
// What the application asks of the on-device Qwen3-ASR recogniser.
//
//   auto model = loader("quarnel/Qwen3-ASR-0.6B-MLX-8bit", folder, /*offlineMode=*/true, {});
//   std::string text = model->transcribeCheckingCancellation(samples, 16000, options, stop);
//   model->unload();
//
// A model is used by one thread at a time (its engine router's executor).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

namespace Qwen3ASR {

// With repetitionPenalty 1.0, noRepeatNgramSize 0 and temperature 0 decoding is greedy.
struct Qwen3DecodingOptions {
    int maxTokens = 448;                      // decoding budget, end token included
    std::optional<std::string> language;      // "Japanese", "English", ...; none lets the model decide
    std::optional<std::string> context;
    float repetitionPenalty = 1.0f;
    int noRepeatNgramSize = 0;
    float temperature = 0.0f;
    double longInputThresholdSeconds = 15.0;  // above it, with noRepeatNgramSize 0 ...
    int longInputNoRepeatNgramSize = 3;       // ... this n-gram size is banned instead
};

// The recogniser's text decoder; present once the weights were applied.
class Qwen3TextDecoder {
public:
    virtual ~Qwen3TextDecoder() = default;
};

class Qwen3ASRModel {
public:
    virtual ~Qwen3ASRModel() = default;

    // True from a successful load until unload().
    virtual bool isLoaded() const = 0;
    virtual const Qwen3TextDecoder* textDecoder() const = 0;

    // Checks `cancellation` before feature extraction, after it and during decoding and
    // then throws the platform's cancellation error. Without a text decoder it returns
    // "[Audio encoded: <shape>] - Text decoder not loaded" instead of failing.
    virtual std::string transcribeCheckingCancellation(std::span<const float> audio, int sampleRate,
                                                       const Qwen3DecodingOptions& options,
                                                       std::stop_token cancellation) = 0;

    // Releases the weights and the memory lease; does nothing when not loaded. Never throws.
    virtual void unload() noexcept = 0;
};

using ProgressHandler = std::function<void(double fraction)>;

// The recogniser's static constructor `fromPretrained(modelId, cacheDir, offlineMode,
// progressHandler)`. The size ("0.6B"/"1.7B") and bit width ("8bit"/"4bit") in
// `modelId` pick the architecture. In offline mode it builds the model from the files
// already in `cacheDir` and never touches the network; a folder without weights fails
// with an offline cache-miss error, weights that cannot be applied with a model error.
using Qwen3ASRModelLoader = std::function<std::unique_ptr<Qwen3ASRModel>(
    const std::string& modelId, const std::filesystem::path& cacheDir, bool offlineMode,
    const ProgressHandler& progressHandler)>;

} // namespace Qwen3ASR
