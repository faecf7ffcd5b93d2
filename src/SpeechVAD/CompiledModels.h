#pragma once
// What the voice-activity and turn models need of a compiled model beyond loading it:
// a synchronous prediction from named multi-arrays to named features. No runtime
// exists here; the stand-in refuses every load with "no runtime".
//
//   auto model = std::dynamic_pointer_cast<PredictingModel>(CoreMLLoader::load(runtime, url, units, "x"));
//   FeatureMap out = model->prediction({{"audio", FeatureValue{window}}});

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "AudioCommon/CoreMLLoader.h"
#include "MLXCommon/Array.h"

namespace SpeechVAD {

// One named feature: a multi-array (float16 or float32), or something else (no array).
struct FeatureValue {
    std::optional<MLXCommon::Array> multiArray;
};
using FeatureMap = std::map<std::string, FeatureValue>;

class PredictingModel : public AudioCommon::CompiledModel {
public:
    // Throws when the prediction fails.
    virtual FeatureMap prediction(const FeatureMap& inputs) = 0;
};

class UnavailableCompiledModelRuntime : public AudioCommon::CompiledModelRuntime {
public:
    std::shared_ptr<AudioCommon::CompiledModel> loadModel(const std::filesystem::path& url,
                                                          const AudioCommon::MLModelConfiguration& configuration) override;
};

// The runtime the loaders use when the caller hands in none.
std::shared_ptr<AudioCommon::CompiledModelRuntime> defaultCompiledModelRuntime();

} // namespace SpeechVAD
