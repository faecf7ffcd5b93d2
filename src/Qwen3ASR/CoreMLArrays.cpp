/*
 * Moves numbers between flat float buffers and the multi-arrays of compiled models. On the way
 * out, `denseFloats` walks an array by its strides and packs the elements without gaps, using
 * `floatAt` or `widenHalfRow` according to type and layout. On the way in, `melInputs` spreads
 * packed mel rows over a wider padded array and records the real frame count. `firstInteger` reads
 * the length that an encoder reports.
 */
#include "Qwen3ASR/CoreMLArrays.h"

#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "AudioCommon/AudioModelError.h"

namespace Qwen3ASR::CoreMLArrays {

using AudioCommon::AudioModelError;
using AudioCommon::MLMultiArray;
using AudioCommon::MLMultiArrayDataType;

// Must list the same types that `floatAt` handles; a type added only here would make `denseFloats`
// return zeros for it.
bool isFloatType(MLMultiArrayDataType type) {
    return type == MLMultiArrayDataType::float16 || type == MLMultiArrayDataType::float32 ||
           type == MLMultiArrayDataType::float64;
}

// The index counts storage elements, so callers apply strides first. Doubles are narrowed to
// float.
float floatAt(const MLMultiArray& array, std::int64_t index) {
    switch (array.dataType()) {
    case MLMultiArrayDataType::float16: return ggml_fp16_to_fp32(array.data<ggml_fp16_t>()[index]);
    case MLMultiArrayDataType::float32: return array.data<float>()[index];
    case MLMultiArrayDataType::float64: return static_cast<float>(array.data<double>()[index]);
    default: return 0.0f;
    }
}

// Both pointers must cover `count` elements.
void widenHalfRow(const std::uint16_t* source, float* destination, std::int64_t count) {
    // The CPU backend's row conversion uses the F16C instructions; ggml_fp16_to_fp32_row
    // converts one element at a time, several times slower on a table row. Its scalar
    // tail reads the backend's tables, filled by ggml_cpu_init().
    static const bool initialised = (ggml_cpu_init(), true);
    (void)initialised;
    ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(source), destination, count);
}

std::optional<std::vector<float>> denseFloats(const MLMultiArray& array) {
    // An unsupported type gives no value, whereas a supported but empty array gives an empty
    // vector.
    if (!isFloatType(array.dataType())) return std::nullopt;
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const std::int64_t n = array.count();
    std::vector<float> out(static_cast<std::size_t>(n));
    // Also protects the division by `width` below, which would be zero for an empty last axis.
    if (n == 0) return out;
    const auto rank = static_cast<int>(shape.size());
    // An array of rank 0 is treated as one row holding one element.
    const std::int64_t width = rank ? shape.back() : 1;
    const std::int64_t step = rank ? strides.back() : 1;
    // Rows of the last axis; the index of every leading axis walks like an odometer.
    std::vector<std::int64_t> index(static_cast<std::size_t>(std::max(rank - 1, 0)), 0);
    for (std::int64_t row = 0; row < n / width; ++row) {
        std::int64_t base = 0;
        // Strides may leave gaps. With shape {2, 3} and strides {4, 1} the rows start at elements
        // 0 and 4, yet land at 0 and 3 in the output.
        for (int a = 0; a + 1 < rank; ++a) base += index[a] * strides[a];
        float* dst = out.data() + row * width;
        // Whole-row copies are possible only when neighbours on the last axis are adjacent in
        // storage; other layouts and doubles go element by element.
        if (step == 1 && array.dataType() == MLMultiArrayDataType::float32) {
            std::memcpy(dst, array.data<float>() + base, static_cast<std::size_t>(width) * 4);
        } else if (step == 1 && array.dataType() == MLMultiArrayDataType::float16) {
            widenHalfRow(array.data<std::uint16_t>() + base, dst, width);
        } else {
            for (std::int64_t e = 0; e < width; ++e) dst[e] = floatAt(array, base + e * step);
        }
        // Advances the innermost leading axis and carries outwards on overflow: for leading sizes
        // {2, 2} the index runs 00, 01, 10, 11. After the last row it wraps to zeros, and the row
        // count ends the loop.
        for (int a = rank - 2; a >= 0; --a) {
            if (++index[a] < shape[a]) break;
            index[a] = 0;
        }
    }
    return out;
}

AudioCommon::MLFeatureProvider melInputs(std::span<const float> melData, std::int64_t melBins, std::int64_t frames,
                                         std::int64_t paddedFrames, const std::string& operation) {
    // Must come before the size check, because a negative product such as -1 * 100 would pass it.
    if (melBins < 0 || frames < 0) {
        throw AudioModelError::inferenceFailed(operation, "Negative mel size: " + std::to_string(melBins) + " bins × " +
                                                              std::to_string(frames) + " frames");
    }
    // Extra values are accepted and ignored; only a shortage is an error.
    if (static_cast<std::int64_t>(melData.size()) < melBins * frames) {
        throw AudioModelError::inferenceFailed(operation, "Mel data holds " + std::to_string(melData.size()) +
                                                              " values, fewer than " + std::to_string(melBins) + " × " +
                                                              std::to_string(frames));
    }
    MLMultiArray mel({1, melBins, paddedFrames}, MLMultiArrayDataType::float32);
    float* dst = mel.data<float>();
    for (std::int64_t b = 0; b < melBins; ++b) {
        // Rows are `frames` apart in the source and `paddedFrames` apart in the target. With 100
        // frames padded to 3000, bin 2 is read from 200 and written at 6000.
        std::copy_n(melData.data() + b * frames, frames, dst + b * paddedFrames);
    }
    MLMultiArray length({1}, MLMultiArrayDataType::int32);
    // Carries the unpadded frame count, which the mel array's shape no longer shows.
    length.data<std::int32_t>()[0] = static_cast<std::int32_t>(frames);
    return {{"mel", AudioCommon::MLFeatureValue(mel)}, {"mel_length", AudioCommon::MLFeatureValue(length)}};
}

std::int64_t firstInteger(const MLMultiArray& array, const std::string& operation) {
    if (array.count() < 1) throw AudioModelError::inferenceFailed(operation, "output_length holds no element");
    // Read directly, since passing through float would lose exactness above 2^24.
    if (array.dataType() == MLMultiArrayDataType::int32) return array.data<std::int32_t>()[0];
    const float value = floatAt(array, 0);
    // NaN and infinity count as length 0; converting them to an integer would be undefined.
    if (!std::isfinite(value)) return 0;
    // 2147483520 is the largest float below 2^31. `INT32_MAX` itself rounds up to 2^31 as a float,
    // which would overflow the cast. Fractions are cut, so 374.9 gives 374.
    return static_cast<std::int32_t>(std::clamp(value, static_cast<float>(INT32_MIN), 2147483520.0f));
}

} // namespace Qwen3ASR::CoreMLArrays
