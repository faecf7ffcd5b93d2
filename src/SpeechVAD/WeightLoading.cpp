/*
 * Loads one safetensors file into a module in two phases. Each tensor is first matched by name
 * against the module's parameters, checked and copied into a staging map; a single update then
 * hands the whole map over. Both loadWeights functions take this path and differ only in
 * strictness: segmentation must find every parameter in the file, Silero may leave some out.
 */
#include "SpeechVAD/WeightLoading.h"

#include <map>
#include <system_error>

#include "MLXCommon/Safetensors.h"
#include "SpeechVAD/Segmentation.h"
#include "SpeechVAD/SileroNetwork.h"

namespace SpeechVAD {

using MLXCommon::Array;
using MLXCommon::DType;

void loadSingleFileWeights(MLXCommon::Module& module, const std::filesystem::path& folder, bool everyTensor) {
    const auto file = folder / "model.safetensors";
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be queried also ends as
    // noWeightsFound rather than as a filesystem_error.
    if (!std::filesystem::is_regular_file(file, ec)) throw WeightLoadingError::noWeightsFound(folder);
    const MLXCommon::WeightMap tensors = MLXCommon::Safetensors::read(file);

    // Borrowed pointers into the module. They are read only before the update at the end, so
    // nothing replaces the arrays while they are in use.
    std::map<std::string, const Array*> parameters;
    for (const auto& [name, parameter] : std::as_const(module).parameters()) parameters.emplace(name, parameter);

    // Every check before the first change, so a refused file leaves the module as it was.
    MLXCommon::WeightMap accepted;
    for (const auto& [name, tensor] : tensors) {
        const auto found = parameters.find(name);
        if (found == parameters.end()) {
            throw WeightLoadingError::incompatibleWeights("tensor '" + name + "' is not a parameter of the model");
        }
        const auto& expected = found->second->shape();
        // Shapes must be identical; nothing is reshaped or broadcast, so [1, 4] is refused where
        // [4] is expected.
        if (tensor.shape() != expected) {
            throw WeightLoadingError::incompatibleWeights("tensor '" + name + "' has shape " +
                                                          MLXCommon::shapeText(tensor.shape()) + ", the model expects " +
                                                          MLXCommon::shapeText(expected));
        }
        if (tensor.dtype() != DType::float32 && tensor.dtype() != DType::float16 && tensor.dtype() != DType::bfloat16) {
            throw WeightLoadingError::incompatibleWeights("tensor '" + name + "' is " +
                                                          MLXCommon::dtypeName(tensor.dtype()) + ", not a float type");
        }
        // An owned float32 copy: resident now, and independent of the mapped file.
        accepted.emplace(name, tensor.dtype() == DType::float32
                                   ? Array::fromBytes(tensor.shape(), DType::float32, tensor.data())
                                   : tensor.astype(DType::float32));
    }
    // Accepted names are unique and all belong to the module, so equal counts prove that none is
    // missing.
    if (everyTensor && accepted.size() != parameters.size()) {
        // A parameter left at its initial value computes plausible nonsense: refuse the file.
        for (const auto& [name, parameter] : parameters) {
            // The map is sorted, so the error names the alphabetically first missing parameter.
            if (accepted.contains(name)) continue;
            throw WeightLoadingError::missingRequiredWeight(
                name + " (shape " + MLXCommon::shapeText(parameter->shape()) + "; " + std::to_string(accepted.size()) +
                " of the model's " + std::to_string(parameters.size()) + " tensors in the file)");
        }
    }
    module.update(accepted);
}

namespace SegmentationWeightLoader {
void loadWeights(SegmentationModel& model, const std::filesystem::path& folder) {
    loadSingleFileWeights(model, folder, true);
}
} // namespace SegmentationWeightLoader

namespace SileroWeightLoader {
void loadWeights(SileroVADNetwork& model, const std::filesystem::path& folder) {
    loadSingleFileWeights(model, folder, false);
}
} // namespace SileroWeightLoader

} // namespace SpeechVAD
