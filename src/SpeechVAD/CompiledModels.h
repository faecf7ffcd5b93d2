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
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
    bool canLoadModels() const override { return false; }
};

// The runtime the loaders use when the caller hands in none.
std::shared_ptr<AudioCommon::CompiledModelRuntime> defaultCompiledModelRuntime();

// The first step of an online (not offline) load of a compiled model: `runtime` (the default one when
// null) must be able to load it, else MLModelUnavailableError names `component` and
// nothing is downloaded.
void requireCompiledModelRuntime(const std::shared_ptr<AudioCommon::CompiledModelRuntime>& runtime,
                                 const std::string& component);

// config.json that is not a JSON object with the required keys of their types.
class ConfigurationDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Required keys of a compiled model's config.json; other keys are ignored.
class ConfigurationFields {
public:
    explicit ConfigurationFields(std::string_view bytes);
    ~ConfigurationFields();
    std::string text(const char* key) const;
    int integer(const char* key) const;

private:
    struct Object;
    std::unique_ptr<Object> json_;
};

std::string readConfigurationFile(const std::filesystem::path& path);

// Throws modelLoadFailed "<prefix> model not found at <path>" when `folder` is no directory.
void requireCompiledFolder(const std::string& modelId, const std::filesystem::path& folder, const char* prefix);

// The runtime's model as a predicting one (the default runtime when none is given);
// throws what the runtime throws, or a runtime_error for a model that cannot predict.
std::shared_ptr<PredictingModel> loadPredictingModel(std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime,
                                                     const std::filesystem::path& folder,
                                                     AudioCommon::MLModelConfiguration configuration);

// The element at [0, t, 0, ...] of a multi-array (row-major), for t < dim(1).
std::optional<std::vector<float>> frameColumn(const MLXCommon::Array& array, std::int64_t frames);

} // namespace SpeechVAD
