#pragma once
// A bounds-checked safetensors reader: the file is memory-mapped and every tensor is an
// array over the mapping (no copy).
//
//   WeightMap weights = Safetensors::read("model.safetensors");
//
// Element types U32, BF16, F16, F32 and I32. Every fault of the file (short, header over
// its cap or not JSON, unknown type, offsets outside the data or overlapping, counts
// that do not match the shape) throws SafetensorsError naming the file; nothing is read
// outside it. Callable from any thread.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "MLXCommon/Module.h"

namespace MLXCommon::Safetensors {

class SafetensorsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint64_t maximumHeaderBytes = 100ull << 20;

WeightMap read(const std::filesystem::path& url);
// The same checks over bytes in memory (copied into the arrays); for tests and fuzzing.
WeightMap parse(std::string_view bytes, const std::string& name = "buffer");
// The file format's name of an element type ("F32", "BF16", "U32", ...).
std::string_view dtypeName(DType dtype);

} // namespace MLXCommon::Safetensors
