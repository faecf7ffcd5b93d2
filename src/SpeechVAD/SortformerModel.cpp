/*
 * Runs one Sortformer prediction and converts between plain float spans and the model's named
 * arrays. predict() pads or cuts its inputs to the fixed shapes taken from the config, sends the
 * real lengths beside them, and copies the outputs into row-major vectors. Output arrays pass
 * through denseFloats(), which checks the strides against the storage before it reads. A missing
 * or malformed output ends in an inferenceFailed error instead of a partial result.
 */
#include "SpeechVAD/SortformerModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "AudioCommon/AudioModelError.h"

namespace SpeechVAD {

using MLXCommon::Array;
using MLXCommon::DType;
using MLXCommon::Shape;

namespace {

constexpr const char* kOperation = "Sortformer CoreML model";

[[noreturn]] void failed(const std::string& reason) {
    throw AudioCommon::AudioModelError::inferenceFailed(kOperation, reason);
}

// The reference points into the map, so the map must outlive it; predict() holds its outputs in a
// local until the copies are made.
const Array& output(const FeatureMap& outputs, const std::string& name) {
    const auto found = outputs.find(name);
    if (found == outputs.end() || !found->second.multiArray) failed("missing multi-array output " + name);
    return *found->second.multiArray;
}

// The offset counts elements, not bytes. Both 16-bit float types are read as raw words and then
// widened.
float elementAt(const Array& storage, std::int64_t offset) {
    switch (storage.dtype()) {
    case DType::float32: return storage.data<float>()[offset];
    case DType::float16: return MLXCommon::halfToFloat(storage.data<std::uint16_t>()[offset]);
    case DType::bfloat16: return MLXCommon::bfloatToFloat(storage.data<std::uint16_t>()[offset]);
    case DType::int32: return static_cast<float>(storage.data<std::int32_t>()[offset]);
    case DType::uint32: return static_cast<float>(storage.data<std::uint32_t>()[offset]);
    }
    return 0.0f;
}

// Takes the second-to-last axis, so shape {1, 50, 4} gives 50. An array of lower rank has no frame
// axis and falls back to `otherwise`, or to `count` when `otherwise` is negative.
std::int64_t framesOf(const Array& array, std::int64_t count, std::int64_t otherwise) {
    return array.ndim() >= 2 ? array.dim(-2) : (otherwise >= 0 ? otherwise : count);
}

} // namespace

// Strides are built from the last axis outwards: shape {2, 3, 4} gives {12, 4, 1}.
StridedMultiArray StridedMultiArray::dense(const Array& array) {
    StridedMultiArray out{array.reshaped({array.size()}), array.shape(), std::vector<std::int64_t>(array.shape().size())};
    std::int64_t stride = 1;
    for (int axis = array.ndim() - 1; axis >= 0; --axis) {
        out.strides[axis] = stride;
        stride *= array.shape()[axis];
    }
    return out;
}

Array int32Scalar(std::int64_t value, const std::string& operation) {
    // The test comes before the narrowing cast, which would otherwise turn 2147483648 into a
    // different number.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        throw AudioCommon::AudioModelError::inferenceFailed(operation, "length does not fit a 32-bit integer");
    }
    return Array::fromInts({1}, {static_cast<std::int32_t>(value)});
}

std::vector<float> SortformerCoreMLModel::denseFloats(const StridedMultiArray& a) {
    const std::int64_t count = MLXCommon::elementCount(a.shape);
    // The loops below index strides by the axes of shape, so the two must have equal rank.
    if (a.strides.size() != a.shape.size()) failed("multi-array strides do not match its shape");
    std::vector<float> out(static_cast<std::size_t>(count), 0.0f);
    // Leaves before the bounds check, where an axis of size 0 would contribute a negative step.
    if (count == 0) return out;
    std::int64_t last = 0;
    for (std::size_t d = 0; d < a.shape.size(); ++d) {
        if (a.strides[d] < 0) failed("negative multi-array stride");
        // With no negative stride, this sum is the furthest offset the walk reaches. Shape {2, 3}
        // with strides {4, 1} gives 4 + 2 = 6, so the storage needs at least 7 elements.
        last += (a.shape[d] - 1) * a.strides[d];
    }
    if (last >= a.storage.size()) failed("multi-array strides reach outside its storage");
    const bool floating = a.storage.dtype() == DType::float32 || a.storage.dtype() == DType::float16 ||
                          a.storage.dtype() == DType::bfloat16;
    if (!floating) {
        // Integers through the linear accessor, element p in memory order.
        for (std::int64_t p = 0; p < count; ++p) out[p] = elementAt(a.storage, p);
        return out;
    }
    // A running multi-index, last dimension fastest.
    const auto rank = a.shape.size();
    std::vector<std::int64_t> index(rank, 0);
    std::int64_t offset = 0;
    for (std::int64_t p = 0; p < count; ++p) {
        out[p] = elementAt(a.storage, offset);
        // Works like an odometer: an axis that still has room advances and stops the carry; a full
        // one rewinds to 0 and passes it on. Shape {2, 3} with strides {4, 1} visits offsets 0, 1,
        // 2, 4, 5, 6, skipping the padding element at 3.
        for (std::size_t d = rank; d-- > 0;) {
            if (++index[d] < a.shape[d]) {
                offset += a.strides[d];
                break;
            }
            offset -= (a.shape[d] - 1) * a.strides[d];
            index[d] = 0;
        }
    }
    return out;
}

std::vector<float> SortformerCoreMLModel::denseFloats(const Array& array) {
    return denseFloats(StridedMultiArray::dense(array));
}

// The count comes from the model, so it is clamped to the frames actually stored: with 10 stored,
// a count of 14 gives 10 and a negative one gives none. The span views encoderEmbs and is valid
// only as long as that vector is unchanged.
std::span<const float> SortformerOutput::validEmbs() const {
    if (embDim <= 0) return {};
    const std::int64_t available = static_cast<std::int64_t>(encoderEmbs.size()) / embDim;
    const std::int64_t frames = std::clamp<std::int64_t>(validEmbFrames, 0, available);
    return std::span<const float>(encoderEmbs).first(static_cast<std::size_t>(frames * embDim));
}

SortformerCoreMLModel::SortformerCoreMLModel(std::shared_ptr<PredictingModel> model, SortformerConfig config)
    : model_(std::move(model)), config_(std::move(config)) {
    // Validation comes first because the sizes below are derived from the config and later fix the
    // input shapes.
    config_.validate();
    chunkFrames_ = config_.coreMLInputFrames();
    spkcacheFrames_ = config_.spkcacheLen;
    fifoFrames_ = config_.fifoLen;
    featureDim_ = config_.fcDModel;
}

Array SortformerCoreMLModel::makeMultiArray(const Shape& shape, std::span<const float> values) {
    std::vector<float> filled(static_cast<std::size_t>(MLXCommon::elementCount(shape)), 0.0f);
    std::copy_n(values.begin(), std::min(filled.size(), values.size()), filled.begin());
    return Array::fromFloats(shape, filled);
}

// The lengths are passed on as given, apart from the 32-bit check, so the caller must keep them in
// step with the spans. They are what tells real frames from the zero padding.
SortformerOutput SortformerCoreMLModel::predict(std::span<const float> chunk, std::int64_t chunkLength,
                                                std::span<const float> spkcache, std::int64_t spkcacheLength,
                                                std::span<const float> fifo, std::int64_t fifoLength) const {
    FeatureMap inputs;
    inputs["chunk"] = {makeMultiArray({1, chunkFrames_, config_.nMels}, chunk)};
    inputs["chunk_lengths"] = {int32Scalar(chunkLength, kOperation)};
    inputs["spkcache"] = {makeMultiArray({1, spkcacheFrames_, featureDim_}, spkcache)};
    inputs["spkcache_lengths"] = {int32Scalar(spkcacheLength, kOperation)};
    inputs["fifo"] = {makeMultiArray({1, fifoFrames_, featureDim_}, fifo)};
    inputs["fifo_lengths"] = {int32Scalar(fifoLength, kOperation)};
    const FeatureMap outputs = model_->prediction(inputs);

    const Array& preds = output(outputs, "speaker_preds_out");
    const Array& embs = output(outputs, "chunk_pre_encoder_embs_out");
    const Array& lengths = output(outputs, "chunk_pre_encoder_lengths_out");
    // front() below needs at least one element.
    if (lengths.size() < 1) failed("chunk_pre_encoder_lengths_out is empty");
    const float length = denseFloats(lengths).front();
    // The count arrives as a float whatever its stored type. Rejecting NaN, infinities, fractions
    // and magnitudes from 2^31 up also keeps the later cast to an integer well defined.
    if (!std::isfinite(length) || length != std::floor(length) || std::abs(length) >= 2147483648.0f) {
        failed("chunk_pre_encoder_lengths_out is not a 32-bit integer");
    }

    SortformerOutput out;
    out.speakerPreds = denseFloats(preds);
    out.numSpeakers = config_.maxSpeakers;
    // The -1 makes framesOf() use the count for a flat array: 200 values with 4 speakers are 50
    // frames.
    out.predsFrames = framesOf(preds, static_cast<std::int64_t>(out.speakerPreds.size()) / config_.maxSpeakers, -1);
    out.encoderEmbs = denseFloats(embs);
    out.embDim = featureDim_;
    out.validEmbFrames = static_cast<std::int64_t>(length);
    // Embeddings without a frame axis take the reported valid count, or 0 if that is negative.
    out.encoderEmbFrames = framesOf(embs, 0, out.validEmbFrames);
    return out;
}

} // namespace SpeechVAD
