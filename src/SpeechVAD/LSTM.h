#pragma once
// One LSTM direction (gates in the order input, forget, candidate, output, one bias),
// stacks of them, and the bidirectional run of two stacks, on host arrays.
//
//   LSTMLayer layer(60, 128);
//   Array h = layer(x);                                   // [..., T, 60] -> [..., T, 128]
//   Array y = runBiLSTM(x, forwardStack, backwardStack);  // [..., T, 2 * 128]
//
// The input projection of all time steps is one product on the array layer; the
// recurrence is a step loop, and the sequences of a layer (each direction of each batch
// row) run side by side on up to Graph::threads() threads.

#include <cstdint>
#include <memory>
#include <vector>

#include "MLXCommon/Array.h"
#include "MLXCommon/Module.h"

namespace SpeechVAD {

using MLXCommon::Array;

class LSTMLayer : public MLXCommon::Module {
public:
    LSTMLayer(std::int64_t inputSize, std::int64_t hiddenSize);

    Array operator()(const Array& x) const;

    // Input projections bias + x Wx^T of `steps` rows of `inputSize` each: [steps, 4H].
    std::vector<float> project(const float* x, std::int64_t steps) const;
    // The same for several layers of one input size over the same rows, in one graph; x is
    // read in place for the call.
    static std::vector<std::vector<float>> projectAll(const std::vector<const LSTMLayer*>& layers, const float* x,
                                                      std::int64_t steps);
    // The recurrence over projections [T, 4H] from zero state; outputs go to
    // out[t * outStride ...], in time order whichever way the steps run.
    void recur(const float* projections, std::int64_t steps, bool reverse, float* out, std::int64_t outStride) const;
    // One step from (h, c) in place; `gates` holds the step's projection (4H) and is overwritten.
    void step(float* gates, float* h, float* c, bool hasState) const;

    std::int64_t inputSize() const { return inputSize_; }
    std::int64_t hiddenSize() const { return hiddenSize_; }

    Array wx;    // [4H, inputSize]
    Array wh;    // [4H, H]
    Array bias;  // [4H]

protected:
    void parametersChanged() override;

private:
    std::int64_t inputSize_;
    std::int64_t hiddenSize_;
    // Wh^T [H, 4H]: a step adds column k times h[k] to all gates at once.
    std::vector<float> whColumns_;
};

class LSTMStack : public MLXCommon::Module {
public:
    explicit LSTMStack(std::vector<std::unique_ptr<LSTMLayer>> layers);
    std::vector<std::unique_ptr<LSTMLayer>> layers;
};

// [..., T, features] -> [..., T, 2H]; the input unchanged for empty stacks. `layerOutputs`,
// when given, receives every layer's output.
Array runBiLSTM(const Array& x, const LSTMStack& fwd, const LSTMStack& bwd, std::vector<Array>* layerOutputs = nullptr);

} // namespace SpeechVAD
