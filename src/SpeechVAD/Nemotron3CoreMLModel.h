#pragma once
// The Nemotron 3 backend on two compiled graphs: a pre-encoder and a head holding the
// transformer encoder and the speaker head, with fixed input shapes, plus the learned
// silence embedding from a raw float file.
//
//   auto backend = std::make_shared<Nemotron3CoreMLBackend>(bundle, MLComputeUnits::all, runtime);
//   Nemotron3Diarizer diarizer(backend);
//
// No compiled-model runtime exists on this platform: the graphs load through the runtime
// handed in (the default one refuses). Predictions run on the calling thread.

#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "AudioCommon/CoreMLLoader.h"
#include "SpeechVAD/CompiledModels.h"
#include "SpeechVAD/Nemotron3Diarizer.h"

namespace SpeechVAD {

class Nemotron3CoreMLBackend : public Nemotron3InferenceBackend {
public:
    // Throws Nemotron3DiarizationError, or the reader's and the decoder's own errors.
    Nemotron3CoreMLBackend(const std::filesystem::path& directory, AudioCommon::MLComputeUnits computeUnits,
                           std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime = {});

    const std::vector<float>& learnedSilenceEmbedding() const override { return learnedSilenceEmbedding_; }
    std::vector<float> preencode(std::span<const float> chunk) override;
    Nemotron3HeadOutput predictHead(std::span<const float> packedEmbeddings, std::int64_t validLength) override;

private:
    static MLXCommon::Array multiArray(const MLXCommon::Shape& shape, std::span<const float> values);

    std::shared_ptr<PredictingModel> preencoder_;
    std::shared_ptr<PredictingModel> head_;
    std::vector<float> learnedSilenceEmbedding_;
};

} // namespace SpeechVAD
