#pragma once
// The Nemotron 3 backend on the ggml network: the bundle's config.json and quantisation
// checked, one safetensors file read, the learned silence embedding taken out, the
// remaining tensors renamed and installed with strict verification (every parameter
// supplied, none left over, every shape right), linear layers with scales as 8-bit
// group-64 quantised products.
//
//   auto backend = std::make_shared<Nemotron3MLXBackend>(bundle);
//   Nemotron3Diarizer diarizer(backend);
//
// Calls block on the calling thread; the backend holds no lock (callers serialise).

#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "MLXCommon/Module.h"
#include "SpeechVAD/Nemotron3Diarizer.h"
#include "SpeechVAD/Nemotron3MLXNetwork.h"

namespace SpeechVAD {

class Nemotron3MLXBackend : public Nemotron3InferenceBackend {
public:
    // Throws Nemotron3DiarizationError, or the file reader's and the decoder's own errors.
    explicit Nemotron3MLXBackend(const std::filesystem::path& directory);

    const std::vector<float>& learnedSilenceEmbedding() const override { return learnedSilenceEmbedding_; }
    std::vector<float> preencode(std::span<const float> chunk) override;
    Nemotron3HeadOutput predictHead(std::span<const float> packedEmbeddings, std::int64_t validLength) override;

    const Nemotron3MLXNetwork& network() const { return *network_; }

    // The renaming and filtering of a checkpoint's tensors (the silence embedding already out).
    static MLXCommon::WeightMap networkTensors(const MLXCommon::WeightMap& weights);
    // Linear layers whose path + ".scales" is among `weights` become 8-bit group-64 layers.
    static void quantizeLayers(Nemotron3MLXNetwork& network, const MLXCommon::WeightMap& weights);
    // Throws incompatibleWeights naming the first missing, left-over or mis-shaped tensor.
    static void applyVerified(MLXCommon::Module& network, const MLXCommon::WeightMap& weights);

private:
    std::unique_ptr<Nemotron3MLXNetwork> network_;
    std::vector<float> learnedSilenceEmbedding_;
};

} // namespace SpeechVAD
