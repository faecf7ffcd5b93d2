/*
 * Reads the reference tensors through one cached map and reshapes them into plain vectors for the
 * tests. The map is loaded on first use and kept until the program ends, so references handed out
 * stay valid. The double and segment conversions both build on the row splitter, while the integer
 * one reads the flat values.
 */
#include "SpeechVAD/DiarizationTestSupport.h"

#include <cmath>

#include "MLXCommon/Safetensors.h"
#include "SpeechVAD/VADTestSupport.h"

namespace DiarizationTestSupport {

const MLXCommon::WeightMap& reference() {
    static const MLXCommon::WeightMap tensors = MLXCommon::Safetensors::read(
        VADTestSupport::cachedPythonOutput("diarization", "diarization_reference.py", "") / "reference.safetensors");
    return tensors;
}

// An unknown name throws from at().
const MLXCommon::Array& tensor(const std::string& name) { return reference().at(name); }

// A one-dimensional array gives rows of one value; otherwise the last dimension is the width and
// leading ones are flattened.
std::vector<std::vector<float>> rows(const MLXCommon::Array& array) {
    const auto values = array.toFloats();
    const auto width = static_cast<std::size_t>(array.ndim() > 1 ? array.dim(-1) : 1);
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i + width <= values.size(); i += width) out.emplace_back(values.begin() + i, values.begin() + i + width);
    return out;
}

std::vector<std::vector<double>> rowsAsDoubles(const MLXCommon::Array& array) {
    std::vector<std::vector<double>> out;
    for (const auto& row : rows(array)) out.emplace_back(row.begin(), row.end());
    return out;
}

std::vector<int> ints(const MLXCommon::Array& array) {
    std::vector<int> out;
    for (float v : array.toFloats()) out.push_back(static_cast<int>(std::lround(v)));
    return out;
}

std::vector<AudioCommon::DiarizedSegment> segments(const MLXCommon::Array& array) {
    std::vector<AudioCommon::DiarizedSegment> out;
    // Each row needs at least three columns; the speaker is stored as a float, hence the rounding.
    for (const auto& row : rows(array)) out.push_back({row[0], row[1], static_cast<int>(std::lround(row[2]))});
    return out;
}

} // namespace DiarizationTestSupport
