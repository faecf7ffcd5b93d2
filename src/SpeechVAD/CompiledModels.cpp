/*
 * Supplies the shared plumbing for loading compiled models: a fallback runtime that refuses loads,
 * strict reading of config.json, folder checks and the extraction of per-frame values from an
 * output array. A null runtime is replaced by the fallback both in the check before a load and in
 * the load itself, so the two agree. Configuration text is parsed once on construction and its
 * fields are then looked up by key. Failures surface as exceptions, except in the frame
 * extraction, which returns nullopt for an unsuitable shape.
 */
#include "SpeechVAD/CompiledModels.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/CoreMLModel.h"

namespace SpeechVAD {

std::shared_ptr<AudioCommon::CompiledModel> UnavailableCompiledModelRuntime::loadModel(
    const std::filesystem::path&, const AudioCommon::MLModelConfiguration&) {
    throw std::runtime_error("no runtime");
}

std::shared_ptr<AudioCommon::CompiledModelRuntime> defaultCompiledModelRuntime() {
    // A function-local static: created on the first call, with thread-safe initialisation, and
    // shared by all callers.
    static const auto runtime = std::make_shared<UnavailableCompiledModelRuntime>();
    return runtime;
}

void requireCompiledModelRuntime(const std::shared_ptr<AudioCommon::CompiledModelRuntime>& runtime,
                                 const std::string& component) {
    AudioCommon::MLModelLoading::requireRuntime(runtime ? runtime : defaultCompiledModelRuntime(), component);
}

// Defined here so that the header needs no JSON include.
struct ConfigurationFields::Object {
    nlohmann::json value;
};

ConfigurationFields::ConfigurationFields(std::string_view bytes) : json_(std::make_unique<Object>()) {
    // With exceptions switched off, malformed text yields a discarded value, so bad syntax and a
    // non-object such as [1] end in the same ConfigurationDecodingError.
    json_->value = nlohmann::json::parse(bytes, nullptr, false);
    if (json_->value.is_discarded() || !json_->value.is_object()) {
        throw ConfigurationDecodingError("config.json is not a JSON object");
    }
}

// Must stay in this file: unique_ptr can only delete Object where its type is complete.
ConfigurationFields::~ConfigurationFields() = default;

std::string ConfigurationFields::text(const char* key) const {
    const auto it = json_->value.find(key);
    if (it == json_->value.end()) throw ConfigurationDecodingError(std::string("config.json lacks \"") + key + "\"");
    // A missing key and a wrong type give different messages; an empty string is accepted.
    if (!it->is_string()) throw ConfigurationDecodingError(std::string("\"") + key + "\" is not a string");
    return it->get<std::string>();
}

int ConfigurationFields::integer(const char* key) const {
    const auto it = json_->value.find(key);
    if (it == json_->value.end()) throw ConfigurationDecodingError(std::string("config.json lacks \"") + key + "\"");
    // 7.0 is refused because it parses as a float, and 2147483648 is refused before get<int> could
    // narrow it.
    if (!it->is_number_integer() || *it < INT32_MIN || *it > INT32_MAX) {
        throw ConfigurationDecodingError(std::string("\"") + key + "\" is not an integer");
    }
    return it->get<int>();
}

std::string readConfigurationFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    // An empty file gives an empty string, which ConfigurationFields then rejects as not being a
    // JSON object.
    out << in.rdbuf();
    return out.str();
}

void requireCompiledFolder(const std::string& modelId, const std::filesystem::path& folder, const char* prefix) {
    // The error_code overload does not throw, so a folder that cannot be examined is also reported
    // as not found.
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        throw AudioCommon::AudioModelError::modelLoadFailed(modelId,
                                                            std::string(prefix) + " model not found at " + folder.string());
    }
}

std::shared_ptr<PredictingModel> loadPredictingModel(std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime,
                                                     const std::filesystem::path& folder,
                                                     AudioCommon::MLModelConfiguration configuration) {
    if (!runtime) runtime = defaultCompiledModelRuntime();
    // The cast gives null for a model without prediction and for a null model alike, so the test
    // below covers both. The fallback runtime throws before this point is decided.
    auto model = std::dynamic_pointer_cast<PredictingModel>(runtime->loadModel(folder, configuration));
    if (!model) throw std::runtime_error("the runtime's model cannot predict");
    return model;
}

std::optional<std::vector<float>> frameColumn(const MLXCommon::Array& array, std::int64_t frames) {
    if (array.ndim() < 2 || array.dim(0) < 1 || array.dim(1) < frames) return std::nullopt;
    // The stride is the number of elements per frame, the product of the axes after the second.
    // For shape [1, 5, 2] it is 2, so frame 3 is read from element 6; a two-axis array has stride
    // 1.
    std::int64_t stride = 1;
    for (int axis = 2; axis < array.ndim(); ++axis) stride *= array.dim(axis);
    // A zero-length trailing axis means the array has no elements to read.
    if (stride == 0) return std::nullopt;
    const std::vector<float> all = array.toFloats();
    std::vector<float> out(static_cast<std::size_t>(frames));
    for (std::int64_t t = 0; t < frames; ++t) out[static_cast<std::size_t>(t)] = all[static_cast<std::size_t>(t * stride)];
    return out;
}

} // namespace SpeechVAD
