#pragma once
// Scripted compiled models for tests: the test chooses each prediction's outputs
// (element types, strides, missing outputs, failures) and reads back every call; a
// runtime that loads them from ".mlmodelc" fixture folders by the marker file inside.
//
//   auto runtime = std::make_shared<TestSupport::ScriptedMLRuntime>();
//   auto model = runtime->add("encoder", [](const MLFeatureProvider& in, TestSupport::ScriptedState*) { ... });
//   TestSupport::writeCompiledModelFolder(folder / "encoder.mlmodelc", "encoder");
//   auto encoder = CoreMLASREncoder::load(folder, MLComputeUnits::cpuOnly, runtime);
//
// One thread at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioCommon/CoreMLModel.h"

namespace TestSupport {

// A state made by a scripted model; `id` counts the model's states from 1.
class ScriptedState : public AudioCommon::MLState {
public:
    explicit ScriptedState(int id) : id(id) {}
    const int id;
};

class ScriptedMLModel : public AudioCommon::MLModel {
public:
    // `state` is null for a stateless call.
    using Respond = std::function<AudioCommon::MLFeatureProvider(const AudioCommon::MLFeatureProvider& inputs,
                                                                 ScriptedState* state)>;
    explicit ScriptedMLModel(Respond respond = {}) : respond(std::move(respond)) {}

    AudioCommon::MLFeatureProvider prediction(const AudioCommon::MLFeatureProvider& inputs) override;
    AudioCommon::MLFeatureProvider prediction(const AudioCommon::MLFeatureProvider& inputs,
                                              AudioCommon::MLState& state) override;
    std::shared_ptr<AudioCommon::MLState> makeState() override;
    AudioCommon::MLModelDescription modelDescription() const override { return description; }

    struct Call {
        AudioCommon::MLFeatureProvider inputs;
        int stateId = 0;  // 0: stateless
    };
    Respond respond;
    AudioCommon::MLModelDescription description;
    std::vector<Call> calls;
    int statesMade = 0;
};

class ScriptedMLRuntime : public AudioCommon::CompiledModelRuntime {
public:
    // Registers a model under a marker (and returns it for scripting).
    std::shared_ptr<ScriptedMLModel> add(const std::string& marker, ScriptedMLModel::Respond respond = {});
    void add(const std::string& marker, std::shared_ptr<AudioCommon::MLModel> model);

    // Reads <url>/model.marker; a folder without one, or an unknown marker, fails.
    std::shared_ptr<AudioCommon::CompiledModel> loadModel(const std::filesystem::path& url,
                                                          const AudioCommon::MLModelConfiguration& configuration) override;

    struct Load {
        std::filesystem::path url;
        AudioCommon::MLComputeUnits units;
    };
    std::vector<Load> loads;

private:
    std::map<std::string, std::shared_ptr<AudioCommon::MLModel>> models_;
};

// A ".mlmodelc" (or ".mlpackage") folder holding the marker the runtime reads.
void writeCompiledModelFolder(const std::filesystem::path& folder, const std::string& marker);

// A multi-array of `shape` holding `values` in row-major order, stored as `type`;
// `rowPadding` extra elements after every row of the last axis (strides follow).
AudioCommon::MLMultiArray multiArray(const std::vector<std::int64_t>& shape, const std::vector<float>& values,
                                     AudioCommon::MLMultiArrayDataType type = AudioCommon::MLMultiArrayDataType::float32,
                                     std::int64_t rowPadding = 0);
// Every element as float32 in row-major order (through the strides).
std::vector<float> valuesOf(const AudioCommon::MLMultiArray& array);
std::vector<std::int32_t> intsOf(const AudioCommon::MLMultiArray& array);

} // namespace TestSupport
