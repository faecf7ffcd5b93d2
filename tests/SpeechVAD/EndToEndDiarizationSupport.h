#pragma once
// Fixtures of the end-to-end diarization tests (Sortformer, Nemotron 3): tone audio with
// speaker turns, a scripted compiled Sortformer model whose outputs are a fixed function
// of its inputs,
// Nemotron 3 backends (input-driven, and scripted by absolute mel frame), a runtime that
// hands out models by folder name, and the reference folder of nemotron3_reference.py.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MLXCommon/Safetensors.h"
#include "SpeechVAD/CompiledModels.h"
#include "SpeechVAD/SpeakerTestSupport.h"
#include "SpeechVAD/Nemotron3Diarizer.h"
#include "SpeechVAD/SortformerConfig.h"
#include "SpeechVAD/VADTestSupport.h"

namespace EndToEndSupport {

// One tone per speaker (300, 1200, 3000 Hz) in turns of `turn` seconds, with a pause
// of `pause` seconds after every turn; speakers cycle 0, 1, 0, 2, ...
inline std::vector<float> turnsAudio(double seconds, double turn = 1.7, double pause = 0.6, int rate = 16000) {
    const double tones[] = {300.0, 1200.0, 3000.0};
    const int order[] = {0, 1, 0, 2};
    std::vector<float> out(static_cast<std::size_t>(seconds * rate), 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const auto slot = static_cast<long>(t / (turn + pause));
        if (t - static_cast<double>(slot) * (turn + pause) >= turn) continue;
        out[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * tones[order[slot % 4]] * t));
    }
    return out;
}

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The chunk's encoder frames: frame i is the mean of mel frames 8i ... 8i + 7 (bands
// repeated over the width), scaled down; speaker s of a frame is loud in bands 32s ... 32s + 31.
inline std::vector<float> pooledFrames(const float* mel, std::int64_t melFrames, std::int64_t bands, std::int64_t width,
                                       std::int64_t factor) {
    const std::int64_t frames = (melFrames + factor - 1) / factor;
    std::vector<float> out(static_cast<std::size_t>(frames * width), 0.0f);
    for (std::int64_t i = 0; i < frames; ++i) {
        const std::int64_t last = std::min(melFrames, (i + 1) * factor);
        for (std::int64_t d = 0; d < width; ++d) {
            float sum = 0.0f;
            for (std::int64_t f = i * factor; f < last; ++f) sum += mel[f * bands + d % bands];
            out[i * width + d] = sum / static_cast<float>(last - i * factor) / 20.0f;
        }
    }
    return out;
}

inline float speakerProbability(const float* frame, int speaker) {
    float loudest = -INFINITY;
    for (int b = 32 * speaker; b < 32 * speaker + 32; ++b) loudest = std::max(loudest, frame[b]);
    return sigmoid(10.0f * (loudest + 0.4f));
}

// The compiled Sortformer model's stand-in: ceil(chunk_lengths / 8) embedding frames of
// the chunk, and a probability for every cache, FIFO and chunk frame from that frame's
// own embedding. With `fixedShape` it returns the frames of the whole zero-padded input
// (W / 8 of them, every chunk) as a compiled graph of fixed shape does, and still reports
// ceil(chunk_lengths / 8) valid ones. `failOnCall` makes one prediction throw.
class ScriptedSortformerModel : public SpeechVAD::PredictingModel {
public:
    explicit ScriptedSortformerModel(SpeechVAD::SortformerConfig config) : config_(std::move(config)) {}

    SpeechVAD::FeatureMap prediction(const SpeechVAD::FeatureMap& inputs) override {
        const auto call = calls++;
        const auto length = [&](const char* name) {
            return static_cast<std::int64_t>(inputs.at(name).multiArray->toFloats().front());
        };
        chunkLengths.push_back(length("chunk_lengths"));
        chunks.push_back(inputs.at("chunk").multiArray->toFloats());
        if (failOnCall && *failOnCall == call) throw std::runtime_error("scripted failure");
        const std::int64_t D = config_.fcDModel, M = config_.nMels, N = config_.maxSpeakers;
        const auto chunk = inputs.at("chunk").multiArray->toFloats();
        const std::int64_t S = config_.subsamplingFactor;
        const auto embs = pooledFrames(chunk.data(), fixedShape ? config_.coreMLInputFrames() : chunkLengths.back(), M, D, S);
        const std::int64_t K = static_cast<std::int64_t>(embs.size()) / D;
        const std::int64_t valid = (chunkLengths.back() + S - 1) / S;
        const std::int64_t h = length("spkcache_lengths"), l = length("fifo_lengths");
        const auto cache = inputs.at("spkcache").multiArray->toFloats();
        const auto fifo = inputs.at("fifo").multiArray->toFloats();
        std::vector<float> preds;
        const auto addFrame = [&](const float* frame) {
            for (std::int64_t s = 0; s < N; ++s) preds.push_back(speakerProbability(frame, static_cast<int>(s % 4)));
        };
        for (std::int64_t i = 0; i < h; ++i) addFrame(cache.data() + i * D);
        for (std::int64_t i = 0; i < l; ++i) addFrame(fifo.data() + i * D);
        for (std::int64_t i = 0; i < K; ++i) addFrame(embs.data() + i * D);
        SpeechVAD::FeatureMap out;
        out["speaker_preds_out"] = {MLXCommon::Array::fromFloats({1, h + l + K, N}, preds)};
        out["chunk_pre_encoder_embs_out"] = {MLXCommon::Array::fromFloats({1, K, D}, embs)};
        out["chunk_pre_encoder_lengths_out"] = {MLXCommon::Array::fromInts({1}, {static_cast<std::int32_t>(valid)})};
        return out;
    }

    std::size_t calls = 0;
    bool fixedShape = false;
    std::optional<std::size_t> failOnCall;
    std::vector<std::int64_t> chunkLengths;
    std::vector<std::vector<float>> chunks;

private:
    SpeechVAD::SortformerConfig config_;
};

// Models by folder name; every load recorded.
class FolderRuntime : public AudioCommon::CompiledModelRuntime {
public:
    std::shared_ptr<AudioCommon::CompiledModel> loadModel(const std::filesystem::path& url,
                                                          const AudioCommon::MLModelConfiguration& config) override {
        loaded.push_back(url.filename().string());
        units.push_back(config.computeUnits);
        if (failure) throw std::runtime_error(*failure);
        return models.at(url.filename().string());
    }
    std::map<std::string, std::shared_ptr<AudioCommon::CompiledModel>> models;
    std::vector<std::string> loaded;
    std::vector<AudioCommon::MLComputeUnits> units;
    std::optional<std::string> failure;
};

// A Nemotron 3 backend whose outputs are a fixed function of its inputs: pooled mel
// frames as embeddings, each packed frame's probabilities from its own embedding (the
// eight sub-frames differ a little). Records every call.
class InputFunctionBackend : public SpeechVAD::Nemotron3InferenceBackend {
public:
    InputFunctionBackend() : silence_(512, 0.01f) {}
    const std::vector<float>& learnedSilenceEmbedding() const override { return silence_; }
    std::vector<float> preencode(std::span<const float> chunk) override {
        preencodeInputs.emplace_back(chunk.begin(), chunk.end());
        if (preencodeValues) return std::vector<float>(*preencodeValues, 0.0f);
        return pooledFrames(chunk.data(), 3040, 128, 512, 8);
    }
    SpeechVAD::Nemotron3HeadOutput predictHead(std::span<const float> packed, std::int64_t validLength) override {
        validLengths.push_back(validLength);
        packedInputs.emplace_back(packed.begin(), packed.end());
        if (failOnHeadCall && *failOnHeadCall == validLengths.size() - 1) throw std::runtime_error("scripted head failure");
        SpeechVAD::Nemotron3HeadOutput out{std::vector<float>(5472 * 8, 0.0f), std::vector<float>(684 * 8, 0.0f)};
        for (std::int64_t i = 0; i < validLength; ++i) {
            for (int s = 0; s < 8; ++s) {
                const float p = speakerProbability(packed.data() + i * 512, s % 4);
                float sum = 0.0f;
                for (int k = 0; k < 8; ++k) {
                    const float sub = std::clamp(p + 0.01f * static_cast<float>(k - 4), 0.0f, 1.0f);
                    out.speakerProbabilities10ms[(8 * i + k) * 8 + s] = sub;
                    sum += sub;
                }
                out.speakerProbabilities80ms[i * 8 + s] = sum / 8.0f;
            }
        }
        return out;
    }

    std::optional<std::size_t> preencodeValues;
    std::optional<std::size_t> failOnHeadCall;
    std::vector<std::int64_t> validLengths;
    std::vector<std::vector<float>> preencodeInputs;
    std::vector<std::vector<float>> packedInputs;

private:
    std::vector<float> silence_;
};

// A Nemotron 3 backend that answers a probability per absolute 10 ms frame and speaker:
// the pre-encoder marks its frames so the head finds where the chunk's rows begin, and
// chunk c starts at mel frame c x `coreMelFrames`.
class FrameScriptBackend : public SpeechVAD::Nemotron3InferenceBackend {
public:
    using Script = std::function<float(std::int64_t frame, int speaker)>;
    FrameScriptBackend(std::int64_t coreMelFrames, Script script)
        : core_(coreMelFrames), script_(std::move(script)), silence_(512, 0.0f) {}
    const std::vector<float>& learnedSilenceEmbedding() const override { return silence_; }
    std::vector<float> preencode(std::span<const float>) override {
        std::vector<float> e(380 * 512, 0.0f);
        for (int j = 0; j < 380; ++j) e[j * 512 + 511] = marker(calls_, j);
        return e;
    }
    SpeechVAD::Nemotron3HeadOutput predictHead(std::span<const float> packed, std::int64_t) override {
        std::int64_t row = 0;
        while (row < 684 && packed[row * 512 + 511] != marker(calls_, 0)) ++row;
        SpeechVAD::Nemotron3HeadOutput out{std::vector<float>(5472 * 8, 0.0f), std::vector<float>(684 * 8, 0.5f)};
        for (std::int64_t r = 8 * row; r < 5472; ++r) {
            for (int s = 0; s < 8; ++s) out.speakerProbabilities10ms[r * 8 + s] = script_(calls_ * core_ + r - 8 * row, s);
        }
        ++calls_;
        return out;
    }

private:
    static float marker(std::int64_t call, int j) { return static_cast<float>(1000 * (call + 1) + j); }
    std::int64_t core_;
    Script script_;
    std::vector<float> silence_;
    std::int64_t calls_ = 0;
};

// The mel and speaker-cache references of nemotron3_reference.py, written once.
inline const MLXCommon::WeightMap& sortformerExpected() {
    static const MLXCommon::WeightMap tensors = MLXCommon::Safetensors::read(
        VADTestSupport::cachedPythonOutput("sortformer", "nemotron3_reference.py", "sortformer") /
        "expected.safetensors");
    return tensors;
}

// The network reference into `folder`: bundle/ (config.json and the ~100 MB INT8
// model.safetensors) and expected.safetensors; the caller removes the folder.
inline void writeNetworkReference(const std::filesystem::path& folder) {
    VADTestSupport::runPython("nemotron3_reference.py", "network '" + folder.string() + "'");
}

} // namespace EndToEndSupport
