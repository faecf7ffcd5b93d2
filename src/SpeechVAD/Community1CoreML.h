#pragma once
// The two compiled networks of a Community-1 bundle around one 10-second chunk at 16 kHz:
// segmentation to 589 frames of three local speakers' activity (powerset decoded), and
// three 256-value speaker embeddings from the chunk weighted by each speaker's frames.
// No compiled-model runtime exists here: the caller hands one in (the default refuses).
//
//   Community1CoreMLModels models(bundle, manifest, MLComputeUnits::all, runtime);
//   auto masks = models.segment(chunk);            // 589 rows of 3 values, 0 or 1
//   auto embeddings = models.embed(chunk, masks);  // 3 x 256
//
// One caller at a time; predictions run on the caller's thread.

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AudioCommon/CoreMLLoader.h"
#include "MLXCommon/Array.h"
#include "SpeechVAD/CompiledModels.h"
#include "SpeechVAD/Community1Configuration.h"

namespace SpeechVAD {

using Community1Masks = std::vector<std::array<float, 3>>;

class Community1CoreMLModels {
public:
    // Loads <directory>/<segmentation.model> then <directory>/<embedding.model>; throws
    // Community1Error::invalidBundle naming the stage.
    Community1CoreMLModels(const std::filesystem::path& directory, Community1BundleManifest manifest,
                           AudioCommon::MLComputeUnits computeUnits,
                           std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime = nullptr);

    // Exactly 160000 samples. Throws Community1Error::inference, or the prediction's error.
    Community1Masks segment(const std::vector<float>& waveform) const;
    // The samples and 589 rows of 3 mask values; local speaker 0 first.
    std::vector<std::vector<float>> embed(const std::vector<float>& waveform, const Community1Masks& masks) const;
    // Rows given as lists: each must hold exactly 3 values.
    std::vector<std::vector<float>> embed(const std::vector<float>& waveform,
                                          const std::vector<std::vector<float>>& masks) const;

    const Community1BundleManifest& manifest() const { return manifest_; }

    // The output read back as float32 (float16 widened); other types and other counts
    // throw Community1Error::inference for `stage`. The layer's arrays carry no float64.
    static std::vector<float> floatValues(const MLXCommon::Array& array, std::int64_t expectedCount,
                                          const std::string& stage);
    // Core ML's numeric code of an element type (0 where it has none).
    static int coreMLDataTypeCode(MLXCommon::DType dtype);

private:
    FeatureMap predict(PredictingModel& model, FeatureMap inputs, const std::string& outputName,
                       const std::string& stage) const;

    std::shared_ptr<PredictingModel> segmentation_;
    std::shared_ptr<PredictingModel> embedding_;
    Community1BundleManifest manifest_;
};

} // namespace SpeechVAD
