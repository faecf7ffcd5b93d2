/*
 * Builds ggml graph nodes for linear, normalisation, embedding, rotary and convolution layers and
 * a gated feed-forward block. Constructors give the parameters placeholder values of the right
 * shape and register them by name, so a load can replace them; the call operators then pass the
 * current arrays to the graph as inputs. Array shapes are row-major while ggml's ne runs the other
 * way, so [outputs, inputs] is ne [inputs, outputs], and most permutes here come from that.
 * Quantised layers build their ggml matrix on first use and drop it when parameters change, and
 * StackedLinear notices a reload by comparing those matrix pointers.
 */
#include "MLXCommon/Layers.h"

#include "MLXCommon/TiledProduct.h"

#include <ggml.h>

#include <cmath>
#include <stdexcept>

namespace MLXCommon {

namespace {

ggml_tensor* contiguous(Graph& graph, ggml_tensor* x) { return ggml_is_contiguous(x) ? x : ggml_cont(graph.ctx(), x); }

// An absent bias and one with no elements both leave y untouched, so no node is added. Otherwise
// the bias, ne [outputs], is broadcast by ggml_add over the remaining dimensions of y.
ggml_tensor* addBias(Graph& graph, ggml_tensor* y, const std::optional<Array>& bias) {
    if (!bias || bias->size() == 0) return y;
    return ggml_add(graph.ctx(), y, graph.input(bias->dtype() == DType::float32 ? *bias : bias->astype(DType::float32)));
}

ggml_tensor* asFloat(Graph& graph, const Array& a) {
    return graph.input(a.dtype() == DType::float32 ? a : a.astype(DType::float32));
}

} // namespace

ggml_tensor* reshapeRows(Graph& graph, ggml_tensor* rows, const Shape& idShape) {
    ggml_context* ctx = graph.ctx();
    const std::int64_t d = rows->ne[0];
    // Counts dimensions from the last, because ggml's ne lists the fastest-varying one first. For
    // idShape [2, 5], at(0) is 5 and at(1) is 2, which gives ne [d, 5, 2].
    const auto at = [&](std::size_t fromEnd) { return idShape[idShape.size() - 1 - fromEnd]; };
    switch (idShape.size()) {
    case 0:
    case 1: return rows;
    case 2: return ggml_reshape_3d(ctx, rows, d, at(0), at(1));
    case 3: return ggml_reshape_4d(ctx, rows, d, at(0), at(1), at(2));
    // A ggml tensor has at most four dimensions and the row width d takes one of them.
    default: throw std::invalid_argument("ids of more than 3 dimensions");
    }
}

Linear::Linear(std::int64_t inputs, std::int64_t outputs, bool withBias) : weight(Array::zeros({outputs, inputs})) {
    registerParameter("weight", weight);
    if (withBias) {
        bias = Array::zeros({outputs});
        registerParameter("bias", *bias);
    }
}

ggml_tensor* Linear::operator()(Graph& graph, ggml_tensor* x) const {
    // float16/bfloat16 weights are multiplied as they are stored, never converted per call.
    ggml_tensor* y = tiledProduct(graph, graph.input(weight), contiguous(graph, x));
    return addBias(graph, y, bias);
}

// Packed values fill 32-bit words: 1024 inputs at 8 bits take 1024 * 8 / 32 = 256 words a row, and
// groups of 64 give 16 scales and 16 biases. Both divisions truncate, so inputs has to be a
// multiple of groupSize and fill whole words.
QuantizedLinear::QuantizedLinear(std::int64_t inputs, std::int64_t outputs, bool withBias, int groupSize, int bits)
    : weight(Array::zeros({outputs, inputs * bits / 32}, DType::uint32)),
      scales(Array::zeros({outputs, inputs / groupSize}, DType::bfloat16)),
      biases(Array::zeros({outputs, inputs / groupSize}, DType::bfloat16)), groupSize_(groupSize), bits_(bits) {
    registerParameter("weight", weight);
    registerParameter("scales", scales);
    registerParameter("biases", biases);
    if (withBias) {
        bias = Array::zeros({outputs});
        registerParameter("bias", *bias);
    }
}

// Builds the matrix lazily from the current parameters and keeps it until parametersChanged()
// resets it. Each rebuild is a new object, which StackedLinear relies on to see that the weights
// changed.
const std::shared_ptr<QuantizedMatrix>& QuantizedLinear::shared() const {
    if (!matrix_) matrix_ = std::make_shared<QuantizedMatrix>(weight, scales, biases, groupSize_, bits_);
    return matrix_;
}

ggml_tensor* QuantizedLinear::operator()(Graph& graph, ggml_tensor* x) const {
    return addBias(graph, matrix().matmul(graph, x), bias);
}

std::vector<ggml_tensor*> StackedLinear::operator()(Graph& graph, ggml_tensor* x) const {
    std::vector<std::shared_ptr<QuantizedMatrix>> current;
    bool biased = false;
    for (const auto* p : parts_) {
        current.push_back(p->shared());
        biased = biased || (p->bias && p->bias->size() > 0);
    }
    // Shared pointers compare by address. built_ keeps the old matrices alive, so a rebuilt one
    // cannot reuse an address and pass for its predecessor.
    if (current != built_) {
        // The stacked product has no place for a bias, so one biased part sends all of them to
        // separate products. A null stack takes that same path.
        stacked_ = biased ? nullptr : QuantizedMatrix::stack(current);
        built_ = std::move(current);
    }
    std::vector<ggml_tensor*> out;
    if (!stacked_) {
        for (const auto* p : parts_) out.push_back((*p)(graph, x));
        return out;
    }
    ggml_tensor* y = stacked_->matmul(graph, x);
    // Byte offset of each part along ne0 of y: three parts of 1024 outputs start at 0, 4096 and
    // 8192. The views keep y's strides, so with several parts their rows are not contiguous and a
    // consumer must accept strides or copy.
    std::size_t offset = 0;
    for (const auto& m : built_) {
        out.push_back(ggml_view_4d(graph.ctx(), y, m->outputs(), y->ne[1], y->ne[2], y->ne[3], y->nb[1], y->nb[2],
                                   y->nb[3], offset));
        offset += static_cast<std::size_t>(m->outputs()) * sizeof(float);
    }
    return out;
}

std::unique_ptr<LinearLayer> makeMaybeQuantizedLinear(std::int64_t inputs, std::int64_t outputs, bool bias,
                                                      int groupSize, int bits) {
    if (bits <= 0) return std::make_unique<Linear>(inputs, outputs, bias);
    return std::make_unique<QuantizedLinear>(inputs, outputs, bias, groupSize, bits);
}

// With ones for the weight and zeros for the bias, an unloaded layer is the plain normalisation.
LayerNorm::LayerNorm(std::int64_t size, float epsilon)
    : weight(Array::fromFloats({size}, std::vector<float>(static_cast<std::size_t>(size), 1.0f))),
      bias(Array::zeros({size})), eps(epsilon) {
    registerParameter("weight", weight);
    registerParameter("bias", bias);
}

ggml_tensor* LayerNorm::operator()(Graph& graph, ggml_tensor* x) const {
    ggml_context* ctx = graph.ctx();
    ggml_tensor* y = ggml_norm(ctx, contiguous(graph, x), eps);
    return ggml_add(ctx, ggml_mul(ctx, y, asFloat(graph, weight)), asFloat(graph, bias));
}

// The initial weight is already float32, so it serves as its own converted copy and the first call
// needs no conversion.
RMSNorm::RMSNorm(std::int64_t size, float epsilon)
    : weight(Array::fromFloats({size}, std::vector<float>(static_cast<std::size_t>(size), 1.0f))), eps(epsilon),
      floatWeight_(weight), convertedFrom_(weight) {
    registerParameter("weight", weight);
}

void RMSNorm::parametersChanged() {
    floatWeight_ = weight.dtype() == DType::float32 ? weight : weight.astype(DType::float32);
    convertedFrom_ = weight;
}

ggml_tensor* RMSNorm::operator()(Graph& graph, ggml_tensor* x) const {
    ggml_context* ctx = graph.ctx();
    // The kernel reads strided rows (heads viewed out of a stacked product) in place.
    if (x->nb[0] != sizeof(float)) x = ggml_cont(ctx, x);
    // Arrays never change their bytes, so the same bytes, type and shape are the same
    // weight; one assigned without a load is converted here.
    const bool converted = weight.data() == convertedFrom_.data() && weight.dtype() == convertedFrom_.dtype() &&
                           weight.shape() == convertedFrom_.shape();
    // A weight that fails the comparison is converted for this call only; the stored copy is
    // refreshed by parametersChanged() alone.
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), converted ? graph.input(floatWeight_) : asFloat(graph, weight));
}

Embedding::Embedding(std::int64_t count, std::int64_t dimensions) : weight(Array::zeros({count, dimensions})) {
    registerParameter("weight", weight);
}

// The ids' shape is taken before they are flattened, since the lookup runs over one list. Ids [2,
// 5] become 10 ids, then rows ne [d, 10], and reshapeRows restores ne [d, 5, 2].
ggml_tensor* Embedding::operator()(Graph& graph, ggml_tensor* ids) const {
    ggml_context* ctx = graph.ctx();
    const Shape s = shapeOf(ids);
    ggml_tensor* rows = ggml_get_rows(ctx, graph.input(weight), ggml_reshape_1d(ctx, ids, ggml_nelements(ids)));
    return reshapeRows(graph, rows, s);
}

ggml_tensor* RoPE::operator()(Graph& graph, ggml_tensor* x, int offset) const {
    ggml_context* ctx = graph.ctx();
    // [B, H, L, D] is ne [D, L, H, B]; ggml rotates ne [D, H, L, B] by the positions of ne2.
    ggml_tensor* t = positionsMajor(graph, ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3)), offset);
    // Exchanging axes 1 and 2 is its own inverse, so the same permute restores the caller's
    // layout.
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
}

// Numbers the positions consecutively from offset, so a later chunk continues an earlier one:
// offset 7 with three positions gives 7, 8, 9.
ggml_tensor* RoPE::positionsMajor(Graph& graph, ggml_tensor* x, int offset) const {
    const std::int64_t positions = x->ne[2];
    std::vector<std::int32_t> pos(static_cast<std::size_t>(positions));
    for (std::int64_t i = 0; i < positions; ++i) pos[i] = offset + static_cast<std::int32_t>(i);
    return positionsMajor(graph, x, graph.input(Array::fromInts({positions}, pos)));
}

// NEOX mode pairs element i with element i + dimensions_ / 2. Frequency scale 1 and extension
// factor 0 leave the plain rotation, with no context stretching.
ggml_tensor* RoPE::positionsMajor(Graph& graph, ggml_tensor* x, ggml_tensor* positions) const {
    return ggml_rope_ext(graph.ctx(), x, positions, nullptr, dimensions_, GGML_ROPE_TYPE_NEOX, 0, base_, 1.0f, 0.0f,
                         1.0f, 0.0f, 0.0f);
}

Conv2d::Conv2d(std::int64_t inputs, std::int64_t outputs, int kernel, int stride, int padding)
    : weight(Array::zeros({outputs, kernel, kernel, inputs})), bias(Array::zeros({outputs})), stride_(stride),
      padding_(padding) {
    registerParameter("weight", weight);
    registerParameter("bias", bias);
}

ggml_tensor* Conv2d::operator()(Graph& graph, ggml_tensor* x) const {
    ggml_context* ctx = graph.ctx();
    // NHWC (ne [C, W, H, N]) -> ne [W, H, C, N] -> ne [W', H', O, N] -> ne [O, W', H', N].
    ggml_tensor* y = planar(graph, ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3)));
    return ggml_cont(ctx, ggml_permute(ctx, y, 1, 2, 0, 3));
}

// Each output position becomes one flattened patch, and the convolution is a matrix product of
// patches and flattened kernels. A 64 wide input with kernel 3, stride 2 and padding 1 gives (64 +
// 2 - 3) / 2 + 1 = 32 columns.
ggml_tensor* Conv2d::planar(Graph& graph, ggml_tensor* x) const {
    ggml_context* ctx = graph.ctx();
    // weight [O, KH, KW, I] (ne [I, KW, KH, O]) -> ne [KW, KH, I, O].
    ggml_tensor* kernel = ggml_cont(ctx, ggml_permute(ctx, asFloat(graph, weight), 2, 0, 1, 3));
    // ggml's convolution as patches times kernel, the product on the tiled kernel.
    ggml_tensor* patches = ggml_im2col(ctx, kernel, contiguous(graph, x), stride_, stride_, padding_, padding_, 1, 1,
                                       true, GGML_TYPE_F32);  // ne [C*KH*KW, W', H', N]
    // With the patches as first operand the positions land in ne0 and the outputs in ne1, so the
    // result splits back into W', H', N without a transpose of the planes.
    ggml_tensor* y = tiledProduct(
        graph, ggml_reshape_2d(ctx, patches, patches->ne[0], patches->ne[1] * patches->ne[2] * patches->ne[3]),
        ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1] * kernel->ne[2], kernel->ne[3]));
    y = ggml_reshape_4d(ctx, y, patches->ne[1], patches->ne[2], patches->ne[3], kernel->ne[3]);  // ne [W', H', N, O]
    // Swaps N and O to reach ne [W', H', O, N], where the bias shaped [1, 1, O, 1] broadcasts per
    // channel.
    y = ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));
    return ggml_add(ctx, y, ggml_reshape_4d(ctx, asFloat(graph, bias), 1, 1, bias.size(), 1));
}

Conv1d::Conv1d(std::int64_t inputs, std::int64_t outputs, int kernel, bool withBias)
    : weight(Array::zeros({outputs, kernel, inputs})) {
    registerParameter("weight", weight);
    if (withBias) {
        bias = Array::zeros({outputs});
        registerParameter("bias", *bias);
    }
}

ggml_tensor* gelu(Graph& graph, ggml_tensor* x) { return ggml_gelu_erf(graph.ctx(), x); }
ggml_tensor* silu(Graph& graph, ggml_tensor* x) { return ggml_silu(graph.ctx(), x); }

MLP::MLP(std::int64_t dimensions, std::int64_t hiddenDimensions)
    : gateProj(std::make_unique<Linear>(dimensions, hiddenDimensions, false)),
      upProj(std::make_unique<Linear>(dimensions, hiddenDimensions, false)),
      downProj(std::make_unique<Linear>(hiddenDimensions, dimensions, false)) {
    registerProjections();
}

// Registers lookups rather than pointers: each reads its member when called, so a layer swapped in
// later is the one found. They capture this, so the object must stay at its address while they are
// in use.
void MLP::registerProjections() {
    registerModule("gateProj", [this]() -> Module* { return gateProj.get(); });
    registerModule("upProj", [this]() -> Module* { return upProj.get(); });
    registerModule("downProj", [this]() -> Module* { return downProj.get(); });
}

ggml_tensor* MLP::operator()(Graph& graph, ggml_tensor* x) const {
    ggml_context* ctx = graph.ctx();
    ggml_tensor* h = ggml_mul(ctx, ggml_silu(ctx, (*gateProj)(graph, x)), (*upProj)(graph, x));
    return (*downProj)(graph, h);
}

// The protected default constructor creates and registers nothing, so the projections are filled
// in and registered here. bits <= 0 yields float layers.
QuantizedMLP::QuantizedMLP(std::int64_t dimensions, std::int64_t hiddenDimensions, int groupSize, int bits) {
    gateProj = makeMaybeQuantizedLinear(dimensions, hiddenDimensions, false, groupSize, bits);
    upProj = makeMaybeQuantizedLinear(dimensions, hiddenDimensions, false, groupSize, bits);
    downProj = makeMaybeQuantizedLinear(hiddenDimensions, dimensions, false, groupSize, bits);
    registerProjections();
}

} // namespace MLXCommon
