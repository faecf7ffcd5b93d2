#pragma once
// The WeSpeaker ResNet34 speaker network: 80-bin log-mel frames to a unit-norm
// 256-value embedding. 2-D convolutions with bias and no normalisation, four residual
// stages (3, 4, 6, 3 blocks; 32 to 256 channels), mean and standard deviation over
// time, one fully connected layer, L2 normalisation.
//
//   WeSpeakerNetwork net;
//   WeSpeakerWeightLoader::loadWeights(net, folder);     // folder/model.safetensors
//   Array e = net(features);                              // [B, T, 80, 1] -> [B, 256]
//
// One graph per call, run on Graph::threads() threads; one caller at a time.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "MLXCommon/Array.h"
#include "MLXCommon/Graph.h"
#include "MLXCommon/Layers.h"
#include "MLXCommon/Module.h"
#include "SpeechVAD/WeSpeakerConvolution.h"

namespace SpeechVAD {

using MLXCommon::Array;

// A convolution whose weight is stored [outputs, kernel h, kernel w, inputs]; the kernel
// the graph runs is rebuilt whenever the weight is replaced.
class WeSpeakerConv2d : public MLXCommon::Module {
public:
    WeSpeakerConv2d(std::int64_t inputs, std::int64_t outputs, int kernel, int stride, int padding);
    // x in ggml order [W, H, C, N] -> [W', H', outputs, N], plus `residual` (same shape as
    // the output) when given, then a ReLU when asked. The result may be written into
    // `into`, a tensor of its shape whose contents are no longer needed (or the residual).
    ggml_tensor* operator()(MLXCommon::Graph& graph, ggml_tensor* x, bool relu = false,
                            ggml_tensor* residual = nullptr, ggml_tensor* into = nullptr) const;

    Array weight;
    Array bias;

protected:
    void parametersChanged() override;

private:
    WeSpeakerConvolution::Op plain_, rectified_;
    Array kernel_;  // packed tiles, or [O, I, kH, kW] for ggml's convolution
};

class BasicBlock : public MLXCommon::Module {
public:
    BasicBlock(std::int64_t inputs, std::int64_t outputs, int stride);
    // The output overwrites x when `overwriteInput` (x is needed by nothing else), and the
    // inner activation goes into `scratch` when it has its shape; scratch is then this
    // block's inner activation, for the next block of the stage.
    ggml_tensor* operator()(MLXCommon::Graph& graph, ggml_tensor* x, ggml_tensor*& scratch, bool overwriteInput) const;

    WeSpeakerConv2d conv1;
    WeSpeakerConv2d conv2;
    std::unique_ptr<WeSpeakerConv2d> shortcut;
    int stride;
};

class WeSpeakerNetwork : public MLXCommon::Module {
public:
    static constexpr int melBins = 80;
    static constexpr int embeddingDimension = 256;

    WeSpeakerNetwork();

    // [B, T, 80, 1] (or [B, T, 80]) -> [B, 256]. T = 0 gives zeros.
    Array operator()(const Array& features) const;

    // Also each stage's output, channels first: the stem and layer1 ... layer4 as
    // [B, C, H, W] (H the mel axis, W time), the pooled statistics [B, 5120] and the
    // embedding before normalisation [B, 256].
    Array forward(const Array& features, std::vector<Array>* stages) const;

    // The graph arena for a batch of B rows of T frames.
    static std::size_t arenaBytes(std::int64_t B, std::int64_t T);

    WeSpeakerConv2d conv1;
    std::vector<std::unique_ptr<BasicBlock>> layer1, layer2, layer3, layer4;
    MLXCommon::Linear embedding;
};

namespace WeSpeakerWeightLoader {
// Throws WeightLoadingError for a missing file, a tensor the network does not have (batch
// norm statistics among them) or one of another shape; nothing changes then.
void loadWeights(WeSpeakerNetwork& model, const std::filesystem::path& folder);
} // namespace WeSpeakerWeightLoader

} // namespace SpeechVAD
