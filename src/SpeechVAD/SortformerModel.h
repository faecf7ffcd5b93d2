#pragma once
// The compiled Sortformer model behind one call: a fixed-size chunk of mel frames, the
// padded speaker cache and the padded FIFO in; the speaker probabilities of every frame
// the model saw and the chunk's encoder embeddings out.
//
//   SortformerCoreMLModel model(loadedModel, SortformerConfig::streaming());
//   SortformerOutput out = model.predict(chunk, chunkLength, cache, cacheLength, fifo, fifoLength);
//
// No compiled-model runtime exists here: the model comes from the runtime the loader is
// given (a scripted one in tests). One prediction at a time per object.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "MLXCommon/Array.h"
#include "SpeechVAD/CompiledModels.h"
#include "SpeechVAD/SortformerConfig.h"

namespace SpeechVAD {

// A multi-array as a runtime hands it out: storage plus a logical shape and element
// strides (row padding and the like).
struct StridedMultiArray {
    MLXCommon::Array storage;  // the elements as laid out in memory
    MLXCommon::Shape shape;
    std::vector<std::int64_t> strides;

    // A dense row-major array as it is.
    static StridedMultiArray dense(const MLXCommon::Array& array);
};

struct SortformerOutput {
    std::vector<float> speakerPreds;  // cache, FIFO, then chunk frames; maxSpeakers each
    std::int64_t predsFrames = 0;
    std::int64_t numSpeakers = 0;
    std::vector<float> encoderEmbs;   // the chunk's frames, embDim each
    std::int64_t encoderEmbFrames = 0;
    std::int64_t embDim = 0;
    std::int64_t validEmbFrames = 0;

    // The embedding frames that belong to the chunk: a graph of fixed shape returns as
    // many for every chunk, padding included, and only the first validEmbFrames count.
    std::span<const float> validEmbs() const;
};

class SortformerCoreMLModel {
public:
    // Throws AudioModelError::invalidConfiguration for an invalid config.
    SortformerCoreMLModel(std::shared_ptr<PredictingModel> model, SortformerConfig config);

    // Values beyond an input's size are cut, missing ones are zero. Throws what the
    // prediction throws, and AudioModelError::inferenceFailed for a length that does not
    // fit 32 bits or an output that is missing, not a multi-array or not an integer count.
    SortformerOutput predict(std::span<const float> chunk, std::int64_t chunkLength, std::span<const float> spkcache,
                             std::int64_t spkcacheLength, std::span<const float> fifo, std::int64_t fifoLength) const;

    // Row-major copy of any multi-array, whatever its strides; float types read directly,
    // integers converted. Throws when a stride reaches outside the storage.
    static std::vector<float> denseFloats(const StridedMultiArray& array);
    static std::vector<float> denseFloats(const MLXCommon::Array& array);

    const SortformerConfig& config() const { return config_; }
    std::int64_t chunkFrames() const { return chunkFrames_; }
    std::int64_t spkcacheFrames() const { return spkcacheFrames_; }
    std::int64_t fifoFrames() const { return fifoFrames_; }
    std::int64_t featureDim() const { return featureDim_; }

private:
    static MLXCommon::Array makeMultiArray(const MLXCommon::Shape& shape, std::span<const float> values);

    std::shared_ptr<PredictingModel> model_;
    SortformerConfig config_;
    std::int64_t chunkFrames_, spkcacheFrames_, fifoFrames_, featureDim_;
};

// A count handed to a compiled model as a one-element int32 array; throws
// AudioModelError::inferenceFailed(operation, ...) when it does not fit.
MLXCommon::Array int32Scalar(std::int64_t value, const std::string& operation);

} // namespace SpeechVAD
