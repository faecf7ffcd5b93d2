#pragma once
// Fixtures of the diarization tests: the numpy/scipy reference written by
// diarization_reference.py (once per build folder) and conversions of its tensors.

#include <string>
#include <vector>

#include "AudioCommon/AudioModels.h"
#include "MLXCommon/Array.h"
#include "MLXCommon/Module.h"

namespace DiarizationTestSupport {

const MLXCommon::WeightMap& reference();
const MLXCommon::Array& tensor(const std::string& name);

std::vector<std::vector<float>> rows(const MLXCommon::Array& array);
std::vector<std::vector<double>> rowsAsDoubles(const MLXCommon::Array& array);
std::vector<int> ints(const MLXCommon::Array& array);
// Rows (start, end, speaker).
std::vector<AudioCommon::DiarizedSegment> segments(const MLXCommon::Array& array);

} // namespace DiarizationTestSupport
