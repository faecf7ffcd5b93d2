/*
 * Builds the ggml graphs that turn mel frames into embeddings and embeddings into speaker
 * probabilities. The pre-encoder runs on its own; inferHead then trims the padding, builds the key
 * mask and sends the frames through the encoder, one layer per graph, with the head appended to
 * the last one. Shapes written as ne [...] are in ggml order, innermost first, the reverse of an
 * Array's [B, T, C]. The constructors register layers under the checkpoint's names, and weights
 * must be installed before the outputs mean anything.
 */
#include "SpeechVAD/Nemotron3MLXNetwork.h"

#include <ggml.h>

#include <algorithm>
#include <stdexcept>
#include <string>


namespace SpeechVAD {

using MLXCommon::Array;
using MLXCommon::Graph;
using MLXCommon::Linear;
namespace G = Nemotron3Geometry;

namespace {

constexpr std::size_t MiB = std::size_t(1) << 20;

// The slot holds the base class, so the float layer made here can later give way to a quantised
// one without a change to the code that calls it.
LinearSlot linear(std::int64_t inputs, std::int64_t outputs, bool bias) {
    return std::make_unique<Linear>(inputs, outputs, bias);
}

} // namespace

Nemotron3RoPE::Nemotron3RoPE(int headDimension, std::int64_t maximumLength)
    : rope_(headDimension, 10000.0f), maximumLength_(maximumLength) {}

ggml_tensor* Nemotron3RoPE::apply(Graph& graph, ggml_tensor* x) const {
    // The attention passes ne [64, T, 8, B], so ne[1] counts positions: with the encoder's limit
    // 684 pass and 685 throw.
    if (x->ne[1] > maximumLength_) {
        throw std::invalid_argument("rotary positions beyond " + std::to_string(maximumLength_));
    }
    return rope_(graph, x, 0);
}

// The rotation is held by reference and must outlive this module. One product yields query, key
// and value together, hence 3 * 512 = 1536 outputs.
Nemotron3MLXAttention::Nemotron3MLXAttention(const Nemotron3RoPE& rope)
    : qkvProjection(linear(G::width, 3 * G::width, false)), outputProjection(linear(G::width, G::width, true)),
      rope_(rope) {
    // Registered as a getter rather than a pointer: the slot may be refilled after construction,
    // and a stored pointer would still refer to the destroyed float layer.
    registerModule("w_qkv", [this]() -> Module* { return qkvProjection.get(); });
    registerModule("out_proj", [this]() -> Module* { return outputProjection.get(); });
}

ggml_tensor* Nemotron3MLXAttention::operator()(Graph& graph, ggml_tensor* x, const Array& mask) const {
    ggml_context* ctx = graph.ctx();
    ggml_tensor* qkv = (*qkvProjection)(graph, x);  // ne [1536, T, B]: query, key, value of 8 x 64 each
    const std::int64_t T = qkv->ne[1], B = qkv->ne[2];
    const auto part = [&](int which) {
        // The view cuts one part's 512 channels into 8 heads but keeps the row stride of all 1536,
        // so the key (which = 1) starts at float 512 and its head 2 at 512 + 2 * 64 = 640. The
        // permutation then moves T in front of the heads, where the rotation counts positions, and
        // ggml_cont makes the result contiguous.
        ggml_tensor* v = ggml_view_4d(ctx, qkv, headDimension, heads, T, B, qkv->nb[0] * headDimension, qkv->nb[1],
                                      qkv->nb[2], static_cast<std::size_t>(which) * G::width * qkv->nb[0]);
        return ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));  // ne [64, T, 8, B]
    };
    ggml_tensor* q = rope_.apply(graph, part(0));
    ggml_tensor* k = rope_.apply(graph, part(1));
    // The fused kernel on float keys and values: it would widen float16 ones back to float
    // tile by tile. Its mask is float16 (-10000 is exact there).
    const Array& kernelMask = mask.dtype() == MLXCommon::DType::float16 ? mask : mask.astype(MLXCommon::DType::float16);
    // Only query and key are rotated; the value goes in as it is. The scale 0.125 is 1 / sqrt(64)
    // for the head dimension, and one [T, T] mask is broadcast over heads and batch. The two zeros
    // leave the kernel's ALiBi bias and logit soft cap off.
    ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, part(2), graph.input(kernelMask), scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    // ne [64, 8, T, B] -> [512, T, B]
    return (*outputProjection)(graph, ggml_reshape_3d(ctx, out, G::width, T, B));
}

Nemotron3MLXFeedForward::Nemotron3MLXFeedForward()
    : linear1(linear(G::width, G::ffnWidth, true)), linear2(linear(G::ffnWidth, G::width, true)) {
    registerModule("linear1", [this]() -> Module* { return linear1.get(); });
    registerModule("linear2", [this]() -> Module* { return linear2.get(); });
}

Nemotron3MLXLayer::Nemotron3MLXLayer(const Nemotron3RoPE& rope) : attention(rope) {
    registerModule("norm1", norm1);
    registerModule("attn", attention);
    registerModule("norm2", norm2);
    registerModule("ffn", feedForward);
}

ggml_tensor* Nemotron3MLXLayer::operator()(Graph& graph, ggml_tensor* x, const Array& mask) const {
    ggml_context* ctx = graph.ctx();
    ggml_tensor* h = ggml_add(ctx, x, attention(graph, norm1(graph, x), mask));
    // The second normalisation reads the attention's residual sum h, not x, so the two steps
    // cannot be swapped or run side by side.
    ggml_tensor* f = (*feedForward.linear2)(graph, MLXCommon::gelu(graph, (*feedForward.linear1)(graph, norm2(graph, h))));
    return ggml_add(ctx, h, f);
}

Nemotron3MLXPreEncoder::Nemotron3MLXPreEncoder() : proj(linear(G::stackedFrames * G::melBands, G::width, false)) {
    registerModule("proj", [this]() -> Module* { return proj.get(); });
}

Array Nemotron3MLXPreEncoder::run(const Array& mel) const {
    if (mel.ndim() != 3 || mel.dim(2) != G::melBands || mel.dim(1) < 1 || mel.dim(1) % G::stackedFrames != 0) {
        throw std::invalid_argument("pre-encoder input " + MLXCommon::shapeText(mel.shape()) +
                                    " is not [B, 8k, 128] mel frames");
    }
    const std::int64_t B = mel.dim(0), F = mel.dim(1) / G::stackedFrames;
    // The graph's size must grow with the input. Eight bytes per value allow two floats for each
    // stacked input and output value: 380 stacked frames give 380 * 1536 * 8, about 4.7 MB, on top
    // of 64 MiB of headroom.
    Graph graph(static_cast<std::size_t>(B * F * (G::stackedFrames * G::melBands + G::width) * 8) + 64 * MiB);
    // Mel frames lie one after another in memory, so reshaping alone joins eight neighbours of 128
    // bands into one vector of 1024; 3040 frames become 380.
    ggml_tensor* x = graph.input(mel.reshaped({B, F, G::stackedFrames * G::melBands}));
    return graph.compute((*proj)(graph, x), 3);
}

Nemotron3MLXEncoder::Nemotron3MLXEncoder() {
    registerModule("pre_encode", preEncode);
    registerModule("embed_norm", embedNorm);
    // Each layer keeps a reference to this encoder's rope, so the encoder must stay at its
    // address. rope is declared before layers and is therefore destroyed after them.
    for (std::int64_t i = 0; i < G::layers; ++i) layers.push_back(std::make_unique<Nemotron3MLXLayer>(rope));
    registerModules("layers", layers);
    registerModule("final_norm", finalNorm);
}

std::vector<Array> Nemotron3MLXEncoder::encode(
    const Array& x, const Array& mask,
    const std::function<std::vector<std::pair<ggml_tensor*, int>>(Graph&, ggml_tensor*)>& tail) const {
    const std::int64_t tokens = x.dim(0) * x.dim(1);
    // An estimate for one layer's tensors, with a term quadratic in T for the mask. For one batch
    // of 684 tokens it is 684 * 18432 * 4, about 50 MB, plus 684 * 684 * 8, about 3.7 MB, plus the
    // headroom. Operations added to a layer have to fit in here.
    const std::size_t layerBytes =
        static_cast<std::size_t>(tokens * (20 * G::width + 4 * G::ffnWidth) * 4 + x.dim(1) * x.dim(1) * 8) + 64 * MiB;
    // The last graph also holds the tail (the head's eight sub-frames per frame).
    const std::size_t tailBytes = static_cast<std::size_t>(tokens * 32 * 1024 * 4);
    Array hidden = x;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        Graph graph(i + 1 < layers.size() ? layerBytes : layerBytes + tailBytes);
        ggml_tensor* h = graph.input(hidden);
        // The embedding normalisation belongs to the input, so it runs once, inside the first
        // layer's graph.
        if (i == 0) h = embedNorm(graph, h);
        h = (*layers[i])(graph, h, mask);
        if (i + 1 < layers.size()) {
            // The result leaves the graph as an Array before the graph is destroyed at the end of
            // this pass; the next layer's graph takes it as its input.
            hidden = graph.compute(h, 3);
            continue;
        }
        h = finalNorm(graph, h);
        // Without a tail the caller gets exactly one array, the normalised encoding.
        if (!tail) return {graph.compute(h, 3)};
        std::vector<ggml_tensor*> outputs;
        std::vector<int> ranks;
        // The two lists stay parallel, and the arrays come back in the tail's order. A ggml tensor
        // has four extents whatever its meaning, so the rank has to be passed along with it.
        for (const auto& [t, rank] : tail(graph, h)) {
            outputs.push_back(t);
            ranks.push_back(rank);
        }
        return graph.compute(outputs, ranks);
    }
    // Reached only when the layer list is empty, and then the input comes back without either
    // normalisation.
    return {hidden};
}

Nemotron3Conv1d::Nemotron3Conv1d(std::int64_t inputs, std::int64_t outputs) : Conv1d(inputs, outputs, 3, true) {}

ggml_tensor* Nemotron3Conv1d::operator()(Graph& graph, ggml_tensor* x) const {
    ggml_context* ctx = graph.ctx();
    const std::int64_t outputs = weight.dim(0), inputs = weight.dim(2);
    // The three taps are cut from the weight on first use and kept for later graphs.
    // parametersChanged() empties the list, so newly installed weights are picked up by the next
    // call.
    if (taps_.empty()) {
        const auto w = weight.toFloats();
        for (int k = 0; k < 3; ++k) {
            std::vector<float> tap(static_cast<std::size_t>(outputs * inputs));
            for (std::int64_t o = 0; o < outputs; ++o) {
                // The weight is laid out [outputs, 3, inputs]. With 192 inputs, tap 2 of output 1
                // starts at (1 * 3 + 2) * 192 = 960.
                std::copy_n(w.begin() + (o * 3 + k) * inputs, inputs, tap.begin() + o * inputs);
            }
            taps_.push_back(Array::fromFloats({outputs, inputs}, tap));
        }
    }
    // y[t] = W0 x[t - 1] + W1 x[t] + W2 x[t + 1] + b, zero beyond both ends; float products
    // throughout (an im2col route would round the input to float16).
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    const std::int64_t T = x->ne[1], B = x->ne[2];
    ggml_tensor* padded = ggml_pad_ext(ctx, x, 0, 0, 1, 1, 0, 0, 0, 0);  // ne [inputs, T + 2, B]
    ggml_tensor* y = nullptr;
    for (int k = 0; k < 3; ++k) {
        // Row t of padded is x[t - 1], so a view starting at row k lines up x[t + k - 1] with
        // output t. For T = 4 and k = 2 it holds x[1], x[2], x[3] and a zero row. Each batch has
        // two rows more than the view, hence the copy into contiguous memory.
        ggml_tensor* shifted = ggml_cont(ctx, ggml_view_3d(ctx, padded, inputs, T, B, padded->nb[1], padded->nb[2],
                                                           static_cast<std::size_t>(k) * padded->nb[1]));
        ggml_tensor* z = ggml_mul_mat(ctx, graph.input(taps_[static_cast<std::size_t>(k)]), shifted);
        y = y ? ggml_add(ctx, y, z) : z;
    }
    return ggml_add(ctx, y, graph.input(bias->astype(MLXCommon::DType::float32)));
}

Nemotron3MLXHead::Nemotron3MLXHead()
    : encoderProjection(linear(G::width, G::headWidth, true)), hiddenProjection(linear(G::headWidth, G::headWidth, true)),
      speakerProjection(linear(G::headWidth, G::speakers, true)) {
    registerModule("encoder_proj", [this]() -> Module* { return encoderProjection.get(); });
    registerModule("subpixel_upsample", subpixelUpsample);
    registerModule("first_hidden_to_hidden", [this]() -> Module* { return hiddenProjection.get(); });
    registerModule("single_hidden_to_spks", [this]() -> Module* { return speakerProjection.get(); });
}

std::pair<ggml_tensor*, ggml_tensor*> Nemotron3MLXHead::operator()(Graph& graph, ggml_tensor* x,
                                                                  std::int64_t validLength) const {
    ggml_context* ctx = graph.ctx();
    // The convolution widens 192 channels to 1536 = 8 * 192, one set of 192 for each sub-frame,
    // and needs the neighbouring frames t - 1 and t + 1 to do so.
    ggml_tensor* u = subpixelUpsample(graph, (*encoderProjection)(graph, x));  // ne [1536, T, B]
    const std::int64_t T = u->ne[1], B = u->ne[2];
    // Sub-frame 8t + k of frame t takes channels 192k ... 192k + 191.
    ggml_tensor* r = ggml_relu(ctx, ggml_reshape_3d(ctx, u, G::headWidth, G::upsample * T, B));
    r = ggml_relu(ctx, (*hiddenProjection)(graph, r));
    ggml_tensor* s = ggml_sigmoid(ctx, (*speakerProjection)(graph, r));  // ne [8, 8T, B]
    std::vector<float> valid(static_cast<std::size_t>(G::upsample * T));
    // One valid length serves the whole batch. With T = 4 and validLength = 3 the first 24 of 32
    // sub-frames keep their probabilities and the last 8 become 0.
    for (std::int64_t i = 0; i < G::upsample * T; ++i) valid[i] = i < G::upsample * validLength ? 1.0f : 0.0f;
    ggml_tensor* high = ggml_mul(ctx, s, graph.input(Array::fromFloats({G::upsample * T, 1}, valid)));
    // The 80 ms probability is the mean of its eight 10 ms ones.
    ggml_tensor* bySub = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, high, G::speakers, G::upsample, T, B),
                                                     1, 0, 2, 3));  // ne [8 sub, 8 speakers, T, B]
    // ggml_mean averages along the innermost extent, which is why the sub-frames were moved there.
    // It leaves ne [1, 8, T, B], and the reshape drops the 1. Since the mask came first, padded
    // frames average to 0 here too.
    ggml_tensor* low = ggml_reshape_3d(ctx, ggml_mean(ctx, bySub), G::speakers, T, B);
    return {high, low};
}

Nemotron3MLXNetwork::Nemotron3MLXNetwork() {
    registerModule("encoder", encoder);
    registerModule("sortformer_modules", head);
}

std::pair<Array, Array> Nemotron3MLXNetwork::inferHead(const Array& packed, std::int64_t validLength) const {
    const std::int64_t B = packed.dim(0), T = packed.dim(1), C = packed.dim(2);
    // A padded key's weight exp(score - 10000 - max) is exactly 0 in float, so no frame's
    // encoding depends on the padded ones. Only the first padded frame matters (the head's
    // convolution reads it for the last valid frame); later ones end up zeroed by the head's
    // mask, so they are left out and their outputs are those zeros.
    const std::int64_t used = std::clamp<std::int64_t>(validLength + 1, 1, T);
    Array kept = packed;
    // Batches lie T frames apart in the source but only used frames apart in the copy. For T = 684
    // and validLength = 300, 301 frames of each batch are kept.
    if (used < T) {
        const auto all = packed.toFloats();
        std::vector<float> front(static_cast<std::size_t>(B * used * C));
        for (std::int64_t b = 0; b < B; ++b) std::copy_n(all.begin() + b * T * C, used * C, front.begin() + b * used * C);
        kept = Array::fromFloats({B, used, C}, front);
    }
    std::vector<float> mask(static_cast<std::size_t>(used * used), 0.0f);
    // Columns are keys: a padded key is blocked for each query, the padded query included. When
    // validLength is at least T there is no such column and the mask stays zero.
    for (std::int64_t q = 0; q < used; ++q) {
        for (std::int64_t k = validLength; k < used; ++k) mask[q * used + k] = -10000.0f;
    }
    // Made float16 once here, so the attention in each layer can use it directly instead of
    // converting it again.
    const Array keyMask = Array::fromFloatsAs({used, used}, mask, MLXCommon::DType::float16);
    const auto outputs = encoder.encode(kept, keyMask, [&](Graph& graph, ggml_tensor* h) {
        auto [high, low] = head(graph, h, validLength);
        if (used < T) {
            // Zeros are appended at the end of the time axis to restore the caller's length: with
            // 301 of 684 frames used, high grows from 2408 to 5472 rows and low from 301 to 684.
            high = ggml_pad(graph.ctx(), high, 0, static_cast<int>(G::upsample * (T - used)), 0, 0);
            low = ggml_pad(graph.ctx(), low, 0, static_cast<int>(T - used), 0, 0);
        }
        return std::vector<std::pair<ggml_tensor*, int>>{{high, 3}, {low, 3}};
    });
    return {outputs[0], outputs[1]};
}

std::vector<std::pair<std::string, LinearSlot*>> Nemotron3MLXNetwork::linearSlots() {
    // The entries point at the slots, not at the layers in them, so the caller can replace a layer
    // in place; they hold only while this network exists. The paths must match the registered
    // names, because the quantisation pass looks up path + ".scales" among the weights.
    std::vector<std::pair<std::string, LinearSlot*>> slots{{"encoder.pre_encode.proj", &encoder.preEncode.proj}};
    for (std::size_t i = 0; i < encoder.layers.size(); ++i) {
        auto& layer = *encoder.layers[i];
        const std::string p = "encoder.layers." + std::to_string(i) + ".";
        slots.emplace_back(p + "attn.w_qkv", &layer.attention.qkvProjection);
        slots.emplace_back(p + "attn.out_proj", &layer.attention.outputProjection);
        slots.emplace_back(p + "ffn.linear1", &layer.feedForward.linear1);
        slots.emplace_back(p + "ffn.linear2", &layer.feedForward.linear2);
    }
    slots.emplace_back("sortformer_modules.encoder_proj", &head.encoderProjection);
    slots.emplace_back("sortformer_modules.first_hidden_to_hidden", &head.hiddenProjection);
    slots.emplace_back("sortformer_modules.single_hidden_to_spks", &head.speakerProjection);
    return slots;
}

} // namespace SpeechVAD
