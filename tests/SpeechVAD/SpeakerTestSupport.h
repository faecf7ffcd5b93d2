/*
 * Lets loader and model tests run without a real compiled model. A test wraps a callback in
 * ScriptedModel, gives that to ScriptedRuntime and passes the runtime to a loader; predictions
 * then come back to the callback. The public vectors keep paths, compute units and inputs in call
 * order for later checks.
 */
#pragma once
// Scripted compiled models for the speaker and FireRedVAD tests: they record what they
// were given and answer from a script; and a runtime that hands one out.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "SpeechVAD/CompiledModels.h"

namespace SpeakerTestSupport {

class ScriptedModel : public SpeechVAD::PredictingModel {
public:
    using Script = std::function<SpeechVAD::FeatureMap(const SpeechVAD::FeatureMap& inputs, std::size_t call)>;
    explicit ScriptedModel(Script script) : script_(std::move(script)) {}
    SpeechVAD::FeatureMap prediction(const SpeechVAD::FeatureMap& inputs) override {
        // Recorded before the script runs, so the inputs are kept even if the script throws. The
        // first call has index 0.
        calls.push_back(inputs);
        return script_(inputs, calls.size() - 1);
    }
    std::vector<SpeechVAD::FeatureMap> calls;

private:
    Script script_;
};

class ScriptedRuntime : public AudioCommon::CompiledModelRuntime {
public:
    explicit ScriptedRuntime(std::shared_ptr<AudioCommon::CompiledModel> model) : model_(std::move(model)) {}
    std::shared_ptr<AudioCommon::CompiledModel> loadModel(const std::filesystem::path& url,
                                                          const AudioCommon::MLModelConfiguration& config) override {
        // Recorded before the failure check, so a refused load is visible too.
        loaded.push_back(url);
        units.push_back(config.computeUnits);
        if (failure) throw std::runtime_error(*failure);
        // Every load returns the same model, so predictions made after several loads add up in one
        // calls list.
        return model_;
    }
    std::vector<std::filesystem::path> loaded;
    std::vector<AudioCommon::MLComputeUnits> units;
    // While set, each load throws a runtime_error with this text.
    std::optional<std::string> failure;

private:
    std::shared_ptr<AudioCommon::CompiledModel> model_;
};

// Builds the one-entry map that a script returns for a model with a single output.
inline SpeechVAD::FeatureMap output(const std::string& name, MLXCommon::Array array) {
    return {{name, SpeechVAD::FeatureValue{std::move(array)}}};
}

} // namespace SpeakerTestSupport
