/*
 * Turns mel features into one embedding row for about every eight frames. The frames are cut into
 * chunks of 2 * nWindow, which pass through three halving convolutions, a projection and added
 * positions; rows that stem from padding are then dropped. The remaining rows are regrouped into
 * attention windows, run through the transformer layers and projected to outputDim. outputLength()
 * and attentionWindows() predict the row counts from the frame count alone, so they must agree
 * with what the convolution stage keeps.
 */
#include "Qwen3ASR/AudioEncoder.h"

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "MLXCommon/SDPA.h"
#include "Qwen3ASR/EncoderKernels.h"

namespace Qwen3ASR {

using MLXCommon::Array;
using MLXCommon::Graph;

namespace {

constexpr std::size_t MiB = std::size_t(1) << 20;

// Rounds chunkLength / 8 up, which equals applying halved() three times: 100 frames keep 13 rows,
// 50 keep 7, and 1 keeps 1.
std::int64_t keptRows(std::int64_t chunkLength) { return chunkLength > 0 ? (chunkLength - 1) / 8 + 1 : 0; }
// Halves rounding up, the length left by one convolution stage: 100, 50, 25, 13.
std::int64_t halved(std::int64_t s) { return (s + 1) / 2; }

} // namespace

// `hidden` must be a multiple of `heads`, since the integer division drops a remainder. With 512
// and 8, headDim is 64 and scale is 1/8.
AudioSelfAttention::AudioSelfAttention(std::int64_t hidden, std::int64_t heads)
    : numHeads(static_cast<int>(heads)), headDim(static_cast<int>(hidden / heads)),
      scale(1.0f / std::sqrt(static_cast<float>(hidden / heads))), qProj(hidden, hidden), kProj(hidden, hidden),
      vProj(hidden, hidden), outProj(hidden, hidden) {
    registerModule("q_proj", qProj);
    registerModule("k_proj", kProj);
    registerModule("v_proj", vProj);
    registerModule("out_proj", outProj);
}

ggml_tensor* AudioSelfAttention::operator()(Graph& g, ggml_tensor* h, const std::optional<Array>& mask) const {
    using EncoderKernels::apply;
    ggml_tensor* out = MLXCommon::SDPA::multiHead(g, apply(g, qProj, h), apply(g, kProj, h), apply(g, vProj, h),
                                                  numHeads, headDim, scale, mask);
    return apply(g, outProj, out);
}

AudioEncoderLayer::AudioEncoderLayer(std::int64_t hidden, std::int64_t heads, std::int64_t ffn, float eps)
    : selfAttn(hidden, heads), selfAttnLayerNorm(hidden, eps), fc1(hidden, ffn), fc2(ffn, hidden),
      finalLayerNorm(hidden, eps) {
    registerModule("self_attn", selfAttn);
    registerModule("self_attn_layer_norm", selfAttnLayerNorm);
    registerModule("fc1", fc1);
    registerModule("fc2", fc2);
    registerModule("final_layer_norm", finalLayerNorm);
}

// Normalisation is applied to the input of each branch, while the sum adds to the unnormalised x.
ggml_tensor* AudioEncoderLayer::operator()(Graph& g, ggml_tensor* x, const std::optional<Array>& mask) const {
    ggml_context* ctx = g.ctx();
    x = ggml_add(ctx, x, selfAttn(g, selfAttnLayerNorm(g, x), mask));
    // This branch reads the x already updated by attention, so the two steps cannot be swapped or
    // run side by side.
    ggml_tensor* h =
        EncoderKernels::apply(g, fc2, MLXCommon::gelu(g, EncoderKernels::apply(g, fc1, finalLayerNorm(g, x))));
    return ggml_add(ctx, x, h);
}

// Sines fill the first half of a row and cosines the second; they are not interleaved. The rates
// fall geometrically from 1 to 0.0001, so with dModel 4 row 1 is sin(1), sin(0.0001), cos(1),
// cos(0.0001). An odd dModel leaves the last column zero.
Array createSinusoidalPositionEmbeddings(std::int64_t seqLen, std::int64_t dModel) {
    const std::int64_t half = dModel / 2;
    std::vector<float> rates(static_cast<std::size_t>(half));
    // With a single rate the divisor would be zero, so the step is set to 0 and the rate is 1.
    const float step = half > 1 ? -9.2103405f / static_cast<float>(half - 1) : 0.0f;
    for (std::int64_t k = 0; k < half; ++k) rates[k] = std::exp(static_cast<float>(k) * step);
    std::vector<float> table(static_cast<std::size_t>(seqLen * dModel), 0.0f);
    for (std::int64_t s = 0; s < seqLen; ++s) {
        for (std::int64_t k = 0; k < half; ++k) {
            const float angle = static_cast<float>(s) * rates[k];
            table[s * dModel + k] = std::sin(angle);
            table[s * dModel + half + k] = std::cos(angle);
        }
    }
    return Array::fromFloats({1, seqLen, dModel}, table);
}

Qwen3AudioEncoder::Qwen3AudioEncoder(const Qwen3AudioEncoderConfig& c)
    : config(c), conv2d1(1, c.downsampleHiddenSize), conv2d2(c.downsampleHiddenSize, c.downsampleHiddenSize),
      conv2d3(c.downsampleHiddenSize, c.downsampleHiddenSize), convOut(c.convOutInputDim, c.dModel, false),
      lnPost(c.dModel, c.layerNormEps), proj1(c.dModel, c.dModel), proj2(c.dModel, c.outputDim) {
    registerModule("conv2d1", conv2d1);
    registerModule("conv2d2", conv2d2);
    registerModule("conv2d3", conv2d3);
    registerModule("conv_out", convOut);
    for (std::int64_t i = 0; i < c.encoderLayers; ++i) {
        layers.push_back(
            std::make_unique<AudioEncoderLayer>(c.dModel, c.encoderAttentionHeads, c.encoderFFNDim, c.layerNormEps));
    }
    registerModules("layers", layers);
    registerModule("ln_post", lnPost);
    registerModule("proj1", proj1);
    registerModule("proj2", proj2);
}

// Builds the table for a length on first use and keeps it. This changes the encoder, so calls on
// one object must not overlap.
const Array& Qwen3AudioEncoder::positions(std::int64_t length) {
    auto found = cachedPosEmbeddings_.find(length);
    if (found == cachedPosEmbeddings_.end()) {
        found = cachedPosEmbeddings_.emplace(length, createSinusoidalPositionEmbeddings(length, config.dModel)).first;
    }
    return found->second;
}

// With nWindow 50 a chunk is 100 frames, and 250 frames give 2 * 13 + 7 = 33 rows. The 13 is
// keptRows(100): a chunk size that keeps another number of rows needs another factor here. The
// tail follows the same rounding as keptRows().
std::int64_t Qwen3AudioEncoder::outputLength(std::int64_t frames) const {
    const std::int64_t chunk = 2 * config.nWindow;
    const std::int64_t rest = frames % chunk;
    const std::int64_t tail = rest == 0 ? 0 : rest <= 8 ? 1 : (rest - 1) / 8 + 1;
    return 13 * (frames / chunk) + tail;
}

// Sizes are in rows. With nWindow 50 and nWindowInfer 800, a window is 13 * 8 = 104 rows, so 1000
// frames (130 rows) give {104, 26}. nWindowInfer must be at least one chunk, or the window size
// becomes zero and the division below fails.
std::vector<std::int64_t> Qwen3AudioEncoder::attentionWindows(std::int64_t frames) const {
    const std::int64_t chunk = 2 * config.nWindow;
    const std::int64_t n = (frames + chunk - 1) / chunk;
    std::int64_t largest = 0;
    for (std::int64_t j = 0; j < n; ++j) largest = std::max(largest, keptRows(std::min(chunk, frames - j * chunk)));
    if (largest == 0) largest = 13;
    const std::int64_t window = largest * (config.nWindowInfer / chunk);
    const std::int64_t tokens = outputLength(frames);
    std::vector<std::int64_t> windows(static_cast<std::size_t>(tokens / window), window);
    if (tokens % window) windows.push_back(tokens % window);
    return windows;
}

// cuSeqlens holds cumulative bounds starting at 0: {0, 3, 5} puts rows 0 to 2 in one window and 3
// to 4 in the next. Pairs in one window get 0, the others -1e9, which leaves them practically no
// weight once added before a softmax. The size grows with the square of seqLen; operator() gets
// the same restriction by running windows separately.
Array Qwen3AudioEncoder::createBlockAttentionMask(std::int64_t seqLen, const std::vector<std::int64_t>& cuSeqlens) {
    std::vector<std::int64_t> window(static_cast<std::size_t>(seqLen), 0);
    for (std::size_t w = 0; w + 1 < cuSeqlens.size(); ++w) {
        for (std::int64_t i = cuSeqlens[w]; i < std::min(cuSeqlens[w + 1], seqLen); ++i) window[i] = std::int64_t(w);
    }
    std::vector<float> mask(static_cast<std::size_t>(seqLen * seqLen));
    for (std::int64_t i = 0; i < seqLen; ++i) {
        for (std::int64_t j = 0; j < seqLen; ++j) mask[i * seqLen + j] = window[i] == window[j] ? 0.0f : -1e9f;
    }
    return Array::fromFloats({1, 1, seqLen, seqLen}, mask);
}

// Takes [mels, frames] or [batch, mels, frames] and returns [tokens, outputDim].
Array Qwen3AudioEncoder::operator()(const Array& input) {
    const Array features = input.ndim() == 3 ? input : input.reshaped({1, input.dim(0), input.dim(1)});
    const std::int64_t mels = features.dim(1);
    const std::int64_t frames = features.dim(2);
    const std::int64_t d = config.dModel;
    if (frames == 0) return Array::zeros({0, config.outputDim});
    // `source` has to stay alive while `f` is used, because `f` points into its storage.
    const auto source = features.dtype() == MLXCommon::DType::float32 ? features : features.astype(MLXCommon::DType::float32);
    const float* f = source.data<float>();  // first batch element

    // 1. Chunks of C frames, the last zero-extended to the longest length L.
    const std::int64_t chunk = 2 * config.nWindow;
    const std::int64_t n = (frames + chunk - 1) / chunk;
    // Audio shorter than one chunk is not stretched to a full one: 60 frames are processed at
    // length 60.
    const std::int64_t longest = std::min(chunk, frames);
    std::vector<std::int64_t> lengths;
    for (std::int64_t j = 0; j < n; ++j) lengths.push_back(std::min(chunk, frames - j * chunk));

    // 2-3. Convolutions, projection and positions, a group of chunks per graph so that
    // the convolutions' unfolded inputs stay bounded.
    const std::int64_t width = halved(halved(halved(longest)));
    const std::int64_t channels = config.downsampleHiddenSize;
    // The table covers a single chunk, so positions start again from 0 in every chunk.
    const Array& table = positions(width);
    std::vector<float> rows;  // kept rows [N, d]
    rows.reserve(static_cast<std::size_t>(outputLength(frames) * d));
    // Small enough that the arena stays in the buffer cache and is reused by the next group.
    constexpr std::int64_t group = 4;
    for (std::int64_t first = 0; first < n; first += group) {
        const std::int64_t count = std::min(group, n - first);
        // The zero fill is the padding; the copy below overwrites just the frames that exist.
        std::vector<float> chunks(static_cast<std::size_t>(count * mels * longest), 0.0f);
        for (std::int64_t c = 0; c < count; ++c) {
            const std::int64_t j = first + c;
            for (std::int64_t m = 0; m < mels; ++m) {
                // Features are stored one mel band after another, so chunk j of band m starts at m
                // * frames + j * chunk. Chunks are spaced by `chunk` in the source but by
                // `longest` in the copy.
                std::memcpy(&chunks[(c * mels + m) * longest], f + m * frames + j * chunk,
                            static_cast<std::size_t>(lengths[j]) * sizeof(float));
            }
        }
        // The specialised kernels are used when they fit the three convolutions; otherwise the
        // general planar path runs. The paths leave their axes in different orders, which the
        // permutes below bring together.
        const bool direct = EncoderKernels::fitsStem(conv2d1, conv2d2, conv2d3);
        std::size_t bytes = 0;
        if (direct) {
            // Per chunk: each stage's output and its gelu, the bfloat16 patches of the next
            // stage, the projection's packed input, output and sum.
            const std::int64_t plane1 = halved(mels) * halved(longest);
            const std::int64_t plane2 = halved(halved(mels)) * halved(halved(longest));
            const std::int64_t plane3 = halved(halved(halved(mels))) * width;
            bytes = static_cast<std::size_t>(count * (channels * (8 * plane1 + 26 * plane2 + 32 * plane3) + 8 * width * d));
        } else {
            const std::size_t unfolded = static_cast<std::size_t>(count * (mels / 2) * halved(longest) * channels * 9 * 4);
            bytes = unfolded * 3 + static_cast<std::size_t>(count * mels * longest * channels) * 4;
        }
        // The 64 MiB come on top of the estimate. Operations added to this graph need their
        // tensors counted in `bytes` as well.
        Graph g(bytes + 64 * MiB);
        ggml_context* ctx = g.ctx();
        // One input channel: [n, mels, L, 1] is already ggml's ne [L, mels, 1, n].
        ggml_tensor* x = g.input(Array::fromFloats({count, 1, mels, longest}, chunks));
        if (direct) {
            x = MLXCommon::gelu(g, EncoderKernels::downsampleFirst(g, conv2d1, x));
            x = MLXCommon::gelu(g, EncoderKernels::downsample(g, conv2d2, x));
            x = MLXCommon::gelu(g, EncoderKernels::downsample(g, conv2d3, x));  // ne [C, W, 16, n]
            // The arguments name the destination of each source axis: C goes to 1, W to 2 and the
            // 16 rows to 0.
            x = ggml_permute(ctx, x, 1, 2, 0, 3);
        } else {
            x = MLXCommon::gelu(g, conv2d1.planar(g, x));
            x = MLXCommon::gelu(g, conv2d2.planar(g, x));
            x = MLXCommon::gelu(g, conv2d3.planar(g, x));  // ne [W, 16, C, n]
            // W goes to 2, the 16 rows to 0 and C to 1, which is the same layout as on the direct
            // path.
            x = ggml_permute(ctx, x, 2, 0, 1, 3);
        }
        const std::int64_t height = x->ne[0];
        // A permute only changes strides; the reshape needs the values laid out contiguously.
        x = ggml_cont(ctx, x);  // ne [16, C, W, n]: feature = channel * 16 + row
        // channels * height must equal convOutInputDim, and the order within a feature must stay
        // channel first, as the projection's weights depend on it.
        x = ggml_reshape_3d(ctx, x, channels * height, width, count);
        x = EncoderKernels::apply(g, convOut, x);
        x = ggml_add(ctx, x, g.input(table.reshaped({width, d})));
        const Array out = g.compute(x, 3);  // [count, W, d]
        const float* o = out.data<float>();
        for (std::int64_t c = 0; c < count; ++c) {
            // Rows computed purely from padding end here: of 250 frames the third chunk has 50, so
            // 7 of its 13 rows are kept.
            const std::int64_t keep = keptRows(lengths[first + c]);
            rows.insert(rows.end(), o + c * width * d, o + (c * width + keep) * d);
        }
    }
    const std::int64_t tokens = static_cast<std::int64_t>(rows.size()) / d;

    // 6-8. Tokens attend only within their window of eight chunks, so a group of windows
    // runs the whole stack on its own: no mask, and memory linear in the length. Windows
    // of one size batch along the first axis; the shorter last window runs alone.
    const std::vector<std::int64_t> windows = attentionWindows(frames);
    std::int64_t windowed = 0;
    for (const auto w : windows) windowed += w;
    // The window sizes come from a formula and `tokens` from the rows really kept. If they
    // differed, the slices below would run past `rows` or leave some out.
    if (windowed != tokens) throw std::logic_error("attention windows do not cover the audio tokens");
    constexpr std::size_t windowsPerGroup = 8;
    std::vector<float> output;
    output.reserve(static_cast<std::size_t>(tokens * config.outputDim));
    std::int64_t begin = 0;
    // Takes runs of equal windows, up to eight at a time: {104, 104, 26} runs as a batch of two,
    // then one alone.
    for (std::size_t w = 0; w < windows.size();) {
        const std::int64_t size = windows[w];
        std::size_t count = 1;
        while (w + count < windows.size() && count < windowsPerGroup && windows[w + count] == size) ++count;
        const std::int64_t batch = static_cast<std::int64_t>(count), rowsInGroup = batch * size;
        Array hidden = Array::fromFloats(
            {batch, size, d}, std::vector<float>(rows.begin() + begin * d, rows.begin() + (begin + rowsInGroup) * d));
        const std::size_t layerBytes =
            static_cast<std::size_t>(rowsInGroup * (16 * d + 4 * config.encoderFFNDim) * 4) + 64 * MiB;
        // A graph per layer keeps the working memory to one layer instead of the whole stack;
        // `hidden` carries the result to the next.
        for (const auto& layer : layers) {
            Graph g(layerBytes);
            hidden = g.compute((*layer)(g, g.input(hidden), std::nullopt), 3);
        }
        Graph g(static_cast<std::size_t>(rowsInGroup * (6 * d + 2 * config.outputDim) * 4) + 64 * MiB);
        // Normalisation and projections treat each row by itself, so the batch axis can be
        // flattened. Windows lie in time order, and so do the output rows.
        ggml_tensor* h = g.input(hidden.reshaped({rowsInGroup, d}));
        h = EncoderKernels::apply(g, proj2, MLXCommon::gelu(g, EncoderKernels::apply(g, proj1, lnPost(g, h))));
        const Array projected = g.compute(h, 2);
        output.insert(output.end(), projected.data<float>(), projected.data<float>() + projected.size());
        // `begin` counts rows and `w` counts windows; both must advance together for the next
        // slice to match its window.
        begin += rowsInGroup;
        w += count;
    }
    return Array::fromFloats({tokens, config.outputDim}, output);
}

} // namespace Qwen3ASR
