#pragma once
// The Encodec codec's recurrent block: unidirectional LSTM layers with one bias vector
// (gates in the order input, forget, candidate, output), stacked at one width with a
// skip connection around the stack.
//
//   EncodecLSTM lstm(512, 2);
//   lstm.update(weights);                  // lstm.0.Wx, lstm.0.Wh, lstm.0.bias, ...
//   Array y = lstm(x);                     // [B, T, 512] -> [B, T, 512], stack(x) + x
//
// The input projection of all steps is one ggml product; the recurrence runs on the
// caller's thread. Parameters start as zeros.

#include <cstdint>
#include <memory>
#include <vector>

#include "MLXCommon/Array.h"
#include "MLXCommon/Module.h"

namespace MLXCommon {

class EncodecLSTMCell : public Module {
public:
    EncodecLSTMCell(std::int64_t inputSize, std::int64_t hiddenSize);

    // [B, T, inputSize] -> [B, T, hiddenSize] in x's element type, from zero state.
    // T = 0 gives [B, 0, hiddenSize].
    Array operator()(const Array& x) const;

    std::int64_t hiddenSize() const { return hiddenSize_; }

    Array Wx;    // [4H, inputSize]
    Array Wh;    // [4H, H]
    Array bias;  // [4H]

private:
    std::int64_t inputSize_;
    std::int64_t hiddenSize_;
};

class EncodecLSTM : public Module {
public:
    EncodecLSTM(std::int64_t dimension, int numLayers);
    // With no layers: 2x.
    Array operator()(const Array& x) const;

    std::vector<std::unique_ptr<EncodecLSTMCell>> lstm;
};

} // namespace MLXCommon
