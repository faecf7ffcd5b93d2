#pragma once
// The Silero speech detector as a module: a learned short-time transform (a strided
// convolution whose outputs are real and imaginary parts), four convolutions, one
// LSTM step and a one-channel decoder.
//
//   SileroVADNetwork net;
//   SileroWeightLoader::loadWeights(net, folder);
//   auto [p, h, c] = net.forward(window);                 // [B, 576] -> [B], [1, B, 128] x2
//
// The graph for one window length is built once and reused while the weights stay;
// it runs on one thread. One caller at a time per network.

#include <memory>
#include <optional>
#include <vector>

#include "MLXCommon/Array.h"
#include "MLXCommon/Module.h"
#include "SpeechVAD/LSTM.h"
#include "SpeechVAD/Segmentation.h"

namespace SpeechVAD {

// x [B, L, C] with `padding` mirrored samples appended on axis 1 (the edge not
// repeated); unchanged when padding <= 0 or padding >= L.
Array reflectionPadRight(const Array& x, int padding);

class SileroVADNetwork : public MLXCommon::Module {
public:
    SileroVADNetwork();
    ~SileroVADNetwork() override;

    struct Output {
        Array probability;  // [B]
        Array h;            // [1, B, 128]
        Array c;            // [1, B, 128]
    };
    Output forward(const Array& x, const std::optional<Array>& h = {}, const std::optional<Array>& c = {}) const;

    // One window of `count` samples for batch 1, state in place (128 each; zeros for a
    // fresh state). Returns the probability; 0 and the state untouched when the
    // network holds no usable weights.
    float forwardWindow(const float* samples, std::size_t count, std::vector<float>& h, std::vector<float>& c) const;

    Conv1dLayer stft{1, 258, 256, 128, false};
    std::vector<std::unique_ptr<Conv1dLayer>> encoder;
    LSTMLayer lstm{128, 128};
    Conv1dLayer decoder{128, 1, 1, 1};

private:
    struct Plan;
    mutable std::unique_ptr<Plan> plan_;
};

} // namespace SpeechVAD
