#pragma once
// The segmentation network: a convolutional front end (SincNet), a bidirectional LSTM
// stack, fully connected layers and a softmax over the speaker-combination classes.
//
//   SegmentationModel net(SegmentationConfig::defaultConfig());
//   SegmentationWeightLoader::loadWeights(net, folder);
//   Array probs = net(window);                            // [B, 1, 160000] -> [B, 589, 7]
//   Array speech = SegmentationModel::speechProbability(probs);   // [B, 589]
//
// Shapes are row-major. Convolution weights are [outputs, kernel, inputs] as stored;
// the front end computes in float32 throughout. One caller at a time per network.

#include <cstdint>
#include <memory>
#include <vector>

#include "MLXCommon/Array.h"
#include "MLXCommon/Layers.h"
#include "MLXCommon/Module.h"
#include "SpeechVAD/Configuration.h"
#include "SpeechVAD/LSTM.h"

namespace SpeechVAD {

using MLXCommon::Array;

// Normalisation over time per channel, eps 1e-5, then weight and bias per channel.
class InstanceNorm : public MLXCommon::Module {
public:
    explicit InstanceNorm(std::int64_t dimensions);
    std::int64_t dimensions;
    Array weight;  // ones
    Array bias;    // zeros
};

// A 1-D convolution holder that keeps its weights in [outputs, inputs, kernel] order
// for the im2col product, rebuilt whenever the stored weights change.
class Conv1dLayer : public MLXCommon::Conv1d {
public:
    Conv1dLayer(std::int64_t inputs, std::int64_t outputs, int kernel, int stride, bool bias = true);
    std::int64_t inputs() const { return inputs_; }
    std::int64_t outputs() const { return outputs_; }
    int kernel() const { return kernel_; }
    int stride() const { return stride_; }
    // [outputs, inputs, kernel]; empty when the weights are not of the built shape.
    const Array& kernelMajor() const;
    // [outputs, taps x inputs] for products over columns read straight from the input: one
    // input channel pads the taps to a multiple of 8, more pad the channels of every tap.
    // Empty when the weights are not of the built shape.
    const Array& columnKernel() const;

private:
    std::int64_t inputs_, outputs_;
    int kernel_, stride_;
    mutable Array permuted_;
    mutable const void* permutedFrom_ = nullptr;
    mutable Array columns_;
    mutable const void* columnsFrom_ = nullptr;
};

class SincNet : public MLXCommon::Module {
public:
    explicit SincNet(const SegmentationConfig& config);
    // [B, 1, samples] -> [B, last filter count, frames], all windows in one graph.
    Array operator()(const Array& x) const;

    InstanceNorm wavNorm{1};
    std::vector<std::unique_ptr<Conv1dLayer>> conv;
    std::vector<std::unique_ptr<InstanceNorm>> norm;
};

class SegmentationModel : public MLXCommon::Module {
public:
    explicit SegmentationModel(const SegmentationConfig& config);

    // [B, 1, samples] -> class probabilities [B, frames, numClasses].
    Array operator()(const Array& x) const;

    // The three stages apart (for checks and timing): front end [B, C, F]; recurrent part
    // [B, F, C] -> [B, F, 2H] (every layer's output into `layers` when given); head -> probabilities.
    Array frontEnd(const Array& x) const { return sincnet(x); }
    Array recurrent(const Array& features, std::vector<Array>* layers = nullptr) const;
    Array head(const Array& hidden) const;

    // [B, F, classes] -> [B, F]: 1 - P(class 0).
    static Array speechProbability(const Array& probabilities);
    // Frames of a window of `samples` samples; 0 when it is too short.
    std::int64_t frameCount(std::int64_t samples) const;

    const SegmentationConfig& config() const { return config_; }

    SincNet sincnet;
    LSTMStack lstmFwd;
    LSTMStack lstmBwd;
    std::vector<std::unique_ptr<MLXCommon::Linear>> linear;
    MLXCommon::Linear classifier;

private:
    SegmentationConfig config_;
};

// [B, L, C] -> [B, (L - k) / s + 1, C], the maximum over each window of the length axis.
Array maxPool1d(const Array& x, int kernelSize, int stride);

} // namespace SpeechVAD
