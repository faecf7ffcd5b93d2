/*
 * Plays the part of compiled models whose answers a test scripts. A test registers a model under a
 * marker and writes a folder holding that marker; loadModel reads the marker back and returns the
 * registered model. Predictions are recorded in the model before its respond function is called.
 * The array helpers at the end build inputs and outputs of a chosen element type and stride layout
 * and read them back as plain values.
 */
#include "support/ScriptedCoreML.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "MLXCommon/Array.h"

namespace TestSupport {

using AudioCommon::MLMultiArray;
using AudioCommon::MLMultiArrayDataType;

// The call is recorded first, so it is counted even when respond throws. Without a respond
// function the answer is an empty provider.
AudioCommon::MLFeatureProvider ScriptedMLModel::prediction(const AudioCommon::MLFeatureProvider& inputs) {
    calls.push_back({inputs, 0});
    return respond ? respond(inputs, nullptr) : AudioCommon::MLFeatureProvider{};
}

AudioCommon::MLFeatureProvider ScriptedMLModel::prediction(const AudioCommon::MLFeatureProvider& inputs,
                                                           AudioCommon::MLState& state) {
    // A state of another type is recorded with id -1, and respond then gets null, just as for a
    // stateless call; only the recorded id tells them apart.
    auto* scripted = dynamic_cast<ScriptedState*>(&state);
    calls.push_back({inputs, scripted ? scripted->id : -1});
    return respond ? respond(inputs, scripted) : AudioCommon::MLFeatureProvider{};
}

std::shared_ptr<AudioCommon::MLState> ScriptedMLModel::makeState() {
    // Incremented before use, so the first state has id 1 and 0 stays free for stateless calls.
    return std::make_shared<ScriptedState>(++statesMade);
}

std::shared_ptr<ScriptedMLModel> ScriptedMLRuntime::add(const std::string& marker, ScriptedMLModel::Respond respond) {
    auto model = std::make_shared<ScriptedMLModel>(std::move(respond));
    // The map and the caller share one model, so a test can still change its respond function
    // after it was loaded. Adding a marker again replaces the model for later loads.
    models_[marker] = model;
    return model;
}

void ScriptedMLRuntime::add(const std::string& marker, std::shared_ptr<AudioCommon::MLModel> model) {
    models_[marker] = std::move(model);
}

std::shared_ptr<AudioCommon::CompiledModel> ScriptedMLRuntime::loadModel(
    const std::filesystem::path& url, const AudioCommon::MLModelConfiguration& configuration) {
    // Recorded before any check, so failed loads are listed as well.
    loads.push_back({url, configuration.computeUnits});
    std::ifstream in(url / "model.marker");
    if (!in) throw std::runtime_error("not a compiled model folder: " + url.string());
    std::stringstream text;
    text << in.rdbuf();
    // The whole file is the key and must match exactly: a trailing newline would make the marker
    // unknown. Repeated loads return the same model, so its calls add up across them.
    const auto found = models_.find(text.str());
    if (found == models_.end()) throw std::runtime_error("no scripted model \"" + text.str() + "\"");
    return found->second;
}

void writeCompiledModelFolder(const std::filesystem::path& folder, const std::string& marker) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "model.marker", std::ios::binary | std::ios::trunc) << marker;
}

namespace {

void store(MLMultiArray& a, std::int64_t at, float v) {
    switch (a.dataType()) {
    case MLMultiArrayDataType::float16: a.data<std::uint16_t>()[at] = MLXCommon::floatToHalf(v); break;
    case MLMultiArrayDataType::float32: a.data<float>()[at] = v; break;
    case MLMultiArrayDataType::float64: a.data<double>()[at] = v; break;
    case MLMultiArrayDataType::int32: a.data<std::int32_t>()[at] = static_cast<std::int32_t>(v); break;
    }
}

float load(const MLMultiArray& a, std::int64_t at) {
    switch (a.dataType()) {
    case MLMultiArrayDataType::float16: return MLXCommon::halfToFloat(a.data<std::uint16_t>()[at]);
    case MLMultiArrayDataType::float32: return a.data<float>()[at];
    case MLMultiArrayDataType::float64: return static_cast<float>(a.data<double>()[at]);
    case MLMultiArrayDataType::int32: return static_cast<float>(a.data<std::int32_t>()[at]);
    }
    return 0;
}

// Storage offset of row-major element `flat`.
std::int64_t offsetOf(const MLMultiArray& a, std::int64_t flat) {
    // Peels off the last axis first. With shape {2, 3} and strides {4, 1}, element 4 has column 4
    // % 3 = 1 and row 4 / 3 = 1, so its offset is 1 + 4 = 5.
    std::int64_t offset = 0;
    for (std::size_t i = a.shape().size(); i-- > 0;) {
        const std::int64_t d = a.shape()[i];
        offset += (flat % d) * a.strides()[i];
        flat /= d;
    }
    return offset;
}

} // namespace

MLMultiArray multiArray(const std::vector<std::int64_t>& shape, const std::vector<float>& values,
                        MLMultiArrayDataType type, std::int64_t rowPadding) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    std::int64_t extent = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = extent;
        // Padding widens the last axis only, and the outer strides grow with it. Shape {2, 3} with
        // rowPadding 1 gives strides {4, 1} and an extent of 8 elements.
        extent *= shape[i] + (i + 1 == shape.size() ? rowPadding : 0);
    }
    // The bytes start as zero, so padding and elements without a value read as 0.
    auto storage = std::make_shared<std::vector<std::byte>>(static_cast<std::size_t>(extent) * AudioCommon::elementBytes(type));
    MLMultiArray out(shape, strides, type, storage);
    // Surplus values are ignored, and too few leave the rest at zero.
    for (std::size_t k = 0; k < values.size() && static_cast<std::int64_t>(k) < out.count(); ++k) {
        store(out, offsetOf(out, static_cast<std::int64_t>(k)), values[k]);
    }
    return out;
}

std::vector<float> valuesOf(const MLMultiArray& array) {
    std::vector<float> out(static_cast<std::size_t>(array.count()));
    for (std::int64_t k = 0; k < array.count(); ++k) out[static_cast<std::size_t>(k)] = load(array, offsetOf(array, k));
    return out;
}

// Goes through float, so integers are exact only up to a magnitude of 2^24.
std::vector<std::int32_t> intsOf(const MLMultiArray& array) {
    std::vector<std::int32_t> out;
    for (const float v : valuesOf(array)) out.push_back(static_cast<std::int32_t>(v));
    return out;
}

} // namespace TestSupport
