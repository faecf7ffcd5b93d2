#pragma once
// The network layers the speech models are built from, over the ggml graph.
//
//   Graph g;
//   QuantizedLinear proj(1024, 3072, false, 64, 8);
//   proj.update(weights);                                 // "weight", "scales", "biases"
//   Array y = g.compute(proj(g, g.input(x)));
//
// Shapes are row-major as the checkpoints store them: activations [batch, positions,
// features], attention tensors [batch, heads, positions, head size]. Parameters start as
// zeros and are replaced by loading.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "MLXCommon/Array.h"
#include "MLXCommon/Graph.h"
#include "MLXCommon/Module.h"
#include "MLXCommon/QuantizedMatrix.h"

namespace MLXCommon {

// A layer that maps [..., inputs] to [..., outputs].
class LinearLayer : public Module {
public:
    virtual ggml_tensor* operator()(Graph& graph, ggml_tensor* x) const = 0;
};

// y = x * weight^T + bias; weight [outputs, inputs], bias [outputs].
class Linear : public LinearLayer {
public:
    Linear(std::int64_t inputs, std::int64_t outputs, bool bias = true);
    ggml_tensor* operator()(Graph& graph, ggml_tensor* x) const override;

    Array weight;
    std::optional<Array> bias;
};

// The quantised product of x with weight^T (affine, group size and bits as built), plus bias.
// weight uint32 [outputs, inputs * bits / 32]; scales, biases [outputs, inputs / groupSize].
class QuantizedLinear : public LinearLayer {
public:
    QuantizedLinear(std::int64_t inputs, std::int64_t outputs, bool bias, int groupSize, int bits);
    ggml_tensor* operator()(Graph& graph, ggml_tensor* x) const override;

    int groupSize() const { return groupSize_; }
    int bits() const { return bits_; }
    // The ggml form of the current weights (built on first use after every update).
    const QuantizedMatrix& matrix() const { return *shared(); }
    const std::shared_ptr<QuantizedMatrix>& shared() const;

    Array weight;
    Array scales;
    Array biases;
    std::optional<Array> bias;

protected:
    void parametersChanged() override { matrix_.reset(); }

private:
    int groupSize_;
    int bits_;
    mutable std::shared_ptr<QuantizedMatrix> matrix_;
};

// Quantised layers without bias that read the same input, run as one product of their
// stacked rows (the layers then share that storage): one pass over the input and one
// graph node instead of one per layer. Separate products when the layers' forms differ.
//
//   StackedLinear qkv({&qProj, &kProj, &vProj});
//   auto [q, k, v] = qkv(graph, x);   // views [..., outputs of each]
class StackedLinear {
public:
    explicit StackedLinear(std::vector<const QuantizedLinear*> parts) : parts_(std::move(parts)) {}
    std::vector<ggml_tensor*> operator()(Graph& graph, ggml_tensor* x) const;

private:
    std::vector<const QuantizedLinear*> parts_;
    // The parts' matrices the stack was built from: a reload replaces them and so the stack.
    mutable std::vector<std::shared_ptr<QuantizedMatrix>> built_;
    mutable std::shared_ptr<const QuantizedMatrix> stacked_;
};

// A float linear layer when bits <= 0, else a quantised one.
std::unique_ptr<LinearLayer> makeMaybeQuantizedLinear(std::int64_t inputs, std::int64_t outputs, bool bias,
                                                      int groupSize, int bits);

class LayerNorm : public Module {
public:
    explicit LayerNorm(std::int64_t size, float eps = 1e-5f);
    ggml_tensor* operator()(Graph& graph, ggml_tensor* x) const;
    Array weight;
    Array bias;
    float eps;
};

class RMSNorm : public Module {
public:
    explicit RMSNorm(std::int64_t size, float eps = 1e-6f);
    ggml_tensor* operator()(Graph& graph, ggml_tensor* x) const;
    Array weight;
    float eps;

protected:
    void parametersChanged() override;

private:
    // The weight in float32, converted when it is loaded rather than at every call (a
    // decode step runs four norms a layer); `convertedFrom_` is the weight it was made of.
    Array floatWeight_, convertedFrom_;
};

// Float embedding table [count, dimensions].
class Embedding : public Module {
public:
    Embedding(std::int64_t count, std::int64_t dimensions);
    // int32 ids of any shape S -> [S..., dimensions].
    ggml_tensor* operator()(Graph& graph, ggml_tensor* ids) const;
    Array weight;
};

// Rotary position embedding, not traditional: the two halves of each vector rotate
// together; scale 1. Input [batch, heads, positions, head size].
class RoPE {
public:
    RoPE(int dimensions, float base = 10000.0f) : dimensions_(dimensions), base_(base) {}
    ggml_tensor* operator()(Graph& graph, ggml_tensor* x, int offset) const;
    // The same rotation of heads before they are split off: [batch, positions, heads,
    // head size] (ne [D, H, L, B]), without the transposes.
    ggml_tensor* positionsMajor(Graph& graph, ggml_tensor* x, int offset) const;
    // With the positions (int32, one per ne2 of x) a tensor the graph reads when it runs.
    ggml_tensor* positionsMajor(Graph& graph, ggml_tensor* x, ggml_tensor* positions) const;

private:
    int dimensions_;
    float base_;
};

// 2-D convolution, input [batch, height, width, channels] -> [batch, h', w', outputs];
// weight [outputs, kernel h, kernel w, inputs], bias [outputs].
class Conv2d : public Module {
public:
    Conv2d(std::int64_t inputs, std::int64_t outputs, int kernel = 3, int stride = 2, int padding = 1);
    ggml_tensor* operator()(Graph& graph, ggml_tensor* x) const;
    // The same on ggml's own layout, ne [W, H, C, N] -> ne [W', H', O, N]: a stack of
    // convolutions stays in it and transposes once, not twice per layer.
    ggml_tensor* planar(Graph& graph, ggml_tensor* x) const;
    Array weight;
    Array bias;

private:
    int stride_;
    int padding_;
};

// Parameter holders of 1-D convolutions: weight [outputs, kernel, inputs], bias [outputs].
class Conv1d : public Module {
public:
    Conv1d(std::int64_t inputs, std::int64_t outputs, int kernel, bool bias = true);
    Array weight;
    std::optional<Array> bias;
};
class ConvTransposed1d : public Conv1d {
public:
    using Conv1d::Conv1d;
};

// Rows [n, d] looked up for ids of shape S, as [S..., d].
ggml_tensor* reshapeRows(Graph& graph, ggml_tensor* rows, const Shape& idShape);

// Exact GELU, x * (1 + erf(x / sqrt 2)) / 2, and SiLU, x * sigmoid(x).
ggml_tensor* gelu(Graph& graph, ggml_tensor* x);
ggml_tensor* silu(Graph& graph, ggml_tensor* x);

// SwiGLU: down(silu(gate(x)) * up(x)).
class MLP : public Module {
public:
    MLP(std::int64_t dimensions, std::int64_t hiddenDimensions);
    ggml_tensor* operator()(Graph& graph, ggml_tensor* x) const;
    // Float layers at first; a quantisation pass may swap in quantised ones.
    std::unique_ptr<LinearLayer> gateProj, upProj, downProj;

protected:
    MLP() = default;
    void registerProjections();
};

// SwiGLU built quantised (bits > 0) or float, without bias.
class QuantizedMLP : public MLP {
public:
    QuantizedMLP(std::int64_t dimensions, std::int64_t hiddenDimensions, int groupSize, int bits);
};

} // namespace MLXCommon
