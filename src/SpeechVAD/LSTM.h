#pragma once
// One LSTM direction (gates in the order input, forget, candidate, output, one bias),
// stacks of them, and the bidirectional run of two stacks, on host arrays.
//
//   LSTMLayer layer(60, 128);
//   Array h = layer(x);                                   // [..., T, 60] -> [..., T, 128]
//   Array y = runBiLSTM(x, forwardStack, backwardStack);  // [..., T, 2 * 128]
//
// The input projection of all time steps of all rows is one product on the array layer;
// the recurrence steps a few rows of one direction together (one pass over the recurrent
// weights serves all of them), and those groups run side by side on up to
// Graph::threads() threads.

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

    // x Wx^T of `steps` rows of `inputSize` each into out[k] ([steps, 4H], without the
    // bias), for several layers of one input size over the same rows in one graph.
    static void projectAll(const std::vector<const LSTMLayer*>& layers, const float* x, std::int64_t steps,
                           const std::vector<float*>& out);
    // The recurrence of `rows` sequences of `steps` steps from zero state. Row j's
    // projections are projections[(j * steps + t) * 4H ...]; its outputs go to
    // out[(j * steps + t) * outStride ...], in time order whichever way the steps run.
    void recur(const float* projections, std::int64_t rows, std::int64_t steps, bool reverse, float* out,
               std::int64_t outStride) const;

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
    // Wh^T in blocks of kBlock gate columns: block c holds [H, kBlock], so a step reads the
    // weights once, front to back, for all rows it advances. Columns past 4H are zero.
    std::vector<float> whBlocks_;
    std::vector<float> bias_;  // padded like the blocks
    Array wxPadded_;           // Wx with its rows padded to a multiple of 8, when they are not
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
