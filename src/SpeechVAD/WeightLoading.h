#pragma once
// One "model.safetensors" file into a module tree, refusing what does not fit before
// any parameter changes: a name that addresses no parameter, a tensor whose shape
// differs from its parameter's, a type that is not a float. F16 and BF16 widen to F32.
// With everyTensor a file that leaves any parameter out is refused too; without it such
// parameters keep their values.
//
//   SegmentationModel model(SegmentationConfig::defaultConfig());
//   SegmentationWeightLoader::loadWeights(model, folder);    // throws WeightLoadingError

#include <filesystem>

#include "MLXCommon/CommonWeightLoader.h"
#include "MLXCommon/Module.h"

namespace SpeechVAD {

using MLXCommon::WeightLoadingError;

class SegmentationModel;
class SileroVADNetwork;

// The shared steps; a missing file throws noWeightsFound with the folder, an unreadable
// one the safetensors reader's error, a missing parameter (with everyTensor)
// missingRequiredWeight naming it and its shape.
void loadSingleFileWeights(MLXCommon::Module& module, const std::filesystem::path& folder, bool everyTensor);

namespace SegmentationWeightLoader {
void loadWeights(SegmentationModel& model, const std::filesystem::path& folder);
}
namespace SileroWeightLoader {
void loadWeights(SileroVADNetwork& model, const std::filesystem::path& folder);
}

} // namespace SpeechVAD
