#pragma once
// Reading the compiled models' multi-arrays: float16, float32 and float64 elements
// through the array's own strides, half-precision rows widened in one pass, and the
// mel input every compiled encoder takes.
//
//   std::optional<std::vector<float>> dense = CoreMLArrays::denseFloats(output);
//   CoreMLArrays::widenHalfRow(table + id * hidden, row, hidden);
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "AudioCommon/CoreMLModel.h"

namespace Qwen3ASR::CoreMLArrays {

bool isFloatType(AudioCommon::MLMultiArrayDataType type);
// Element `index` (in elements from the start of the storage) as float32; the type
// must be a float type and the index inside the storage.
float floatAt(const AudioCommon::MLMultiArray& array, std::int64_t index);
// Every element in row-major order of the shape, read at the array's strides; none
// for a type that is not float16, float32 or float64.
std::optional<std::vector<float>> denseFloats(const AudioCommon::MLMultiArray& array);
void widenHalfRow(const std::uint16_t* source, float* destination, std::int64_t count);

// "mel" float32 [1, melBins, 3000] (zeros past the real frames) and "mel_length"
// int32 [1]. `operation` names the caller in the errors for a negative count or a
// list shorter than melBins x frames.
AudioCommon::MLFeatureProvider melInputs(std::span<const float> melData, std::int64_t melBins, std::int64_t frames,
                                         std::int64_t paddedFrames, const std::string& operation);
// The first element of an "output_length" output as a 32-bit integer.
std::int64_t firstInteger(const AudioCommon::MLMultiArray& array, const std::string& operation);

} // namespace Qwen3ASR::CoreMLArrays
