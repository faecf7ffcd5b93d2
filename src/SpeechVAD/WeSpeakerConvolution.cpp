/*
 * Runs a 2-D convolution as one custom ggml node, cut into tiles of 32 output channels by 8
 * columns of a single output row. packKernel reorders the weights ahead of time into the exact
 * order tile reads them, so the two must change together. convolve checks shapes, settles the
 * target tensor and adds the node; nothing is computed until the graph runs. Then each thread
 * enters compute, which rebuilds the sizes from the tensors and goes through computeTiles to the
 * loop specialised for that kernel and stride.
 */
#include "SpeechVAD/WeSpeakerConvolution.h"

#include "MLXCommon/ProductKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace SpeechVAD::WeSpeakerConvolution {

using MLXCommon::Array;
using MLXCommon::DType;

namespace {

// packKernel pads to this width and tile loads it as exactly two registers, so it cannot change
// alone.
constexpr int kBlock = 32;  // output channels per tile: two 16-float vectors
// Eight columns by two vectors is 16 accumulators; with two weight vectors and one broadcast value
// that fits the 32 AVX-512 registers.
constexpr int kColumns = 8; // output columns per tile

} // namespace

// The tiles are AVX-512 code; convolve() is only reached where the processor has it.
#pragma GCC push_options
#pragma GCC target("avx512f")

namespace {

struct Geometry {
    std::int64_t width, height, inputs, batch;  // input
    std::int64_t outWidth, outHeight, outputs;
    int kernel, stride, padding;
    bool relu;
};

// One tile: output channels [block * 32, +32), columns [x0, x0 + 8) of row y of image n.
// `Masked` tiles touch the zero padding or end past the row: their columns are read
// through a clamped index and a 0/1 factor.
template <int K, int S, bool Masked>
inline __attribute__((always_inline)) void tile(const Geometry& g, const float* x, const float* packed,
                                                std::int64_t n, std::int64_t y, std::int64_t x0, std::int64_t block,
                                                float (&out)[kColumns][kBlock]) {
    __m512 acc[kColumns][2];
    for (auto& a : acc) a[0] = a[1] = _mm512_setzero_ps();
    std::int64_t column[K][kColumns];
    float keep[K][kColumns];
    for (int kx = 0; kx < K; ++kx) {
        for (int i = 0; i < kColumns; ++i) {
            // Input column under tap kx of output column x0 + i. With S = 1, padding 1 and x0 = 0,
            // the first tap of the first column gives c = -1: it reads index 0 times 0, which
            // stands for the zero padding without a branch in the inner loop.
            const std::int64_t c = S * (x0 + i) + kx - g.padding;
            const bool inside = c >= 0 && c < g.width && x0 + i < g.outWidth;
            column[kx][i] = inside ? c : 0;
            keep[kx][i] = inside ? 1.0f : 0.0f;
        }
    }
    const std::int64_t top = S * y - g.padding;
    // Rows in the vertical padding add nothing, so they are skipped in both tile variants. With K
    // = 3 and padding 1, output row 0 has top = -1 and runs ky 1 to 2; at height 80 and stride 1,
    // row 79 has top = 78 and runs ky 0 to 1.
    const int kyFrom = static_cast<int>(std::max<std::int64_t>(0, -top));
    const int kyTo = static_cast<int>(std::min<std::int64_t>(K, g.height - top));
    const std::int64_t taps = std::int64_t(K) * K;
    const float* weights = packed + block * g.inputs * taps * kBlock;
    for (std::int64_t c = 0; c < g.inputs; ++c) {
        const float* plane = x + ((n * g.inputs + c) * g.height + top) * g.width;
        const float* w = weights + c * taps * kBlock;
        for (int ky = kyFrom; ky < kyTo; ++ky) {
            const float* row = plane + ky * g.width;
            for (int kx = 0; kx < K; ++kx) {
                const float* wk = w + (ky * K + kx) * kBlock;
                const __m512 w0 = _mm512_loadu_ps(wk), w1 = _mm512_loadu_ps(wk + 16);
                for (int i = 0; i < kColumns; ++i) {
                    // Unmasked tiles index directly because run has already shown that each column
                    // they touch lies inside the row.
                    const float s = Masked ? row[column[kx][i]] * keep[kx][i] : row[S * (x0 + i) + kx - g.padding];
                    const __m512 b = _mm512_set1_ps(s);
                    acc[i][0] = _mm512_fmadd_ps(w0, b, acc[i][0]);
                    acc[i][1] = _mm512_fmadd_ps(w1, b, acc[i][1]);
                }
            }
        }
    }
    for (int i = 0; i < kColumns; ++i) {
        _mm512_storeu_ps(out[i], acc[i][0]);
        _mm512_storeu_ps(out[i] + 16, acc[i][1]);
    }
}

// Splits the output into numbered tiles and computes this thread's share. Each tile owns its
// output elements, and its sums do not depend on which thread runs it.
template <int K, int S>
void run(const Geometry& g, const float* x, const float* packed,
                                               const float* bias, const float* residual, float* y, int ith, int nth) {
    const std::int64_t columnTiles = (g.outWidth + kColumns - 1) / kColumns;
    const std::int64_t blocks = (g.outputs + kBlock - 1) / kBlock;
    // Blocks outermost: a thread's run of tiles shares one block of weights.
    const std::int64_t items = blocks * g.batch * g.outHeight * columnTiles;
    const auto mine = MLXCommon::ProductKernels::share(items, ith, nth);
    float out[kColumns][kBlock];
    for (std::int64_t item = mine.from; item < mine.to; ++item) {
        // Unpacks the tile number, column tile fastest and block slowest. With 7 column tiles, 40
        // rows and one image, item 300 is column tile 6, row 2, block 1.
        std::int64_t rest = item;
        const std::int64_t tileX = rest % columnTiles;
        rest /= columnTiles;
        const std::int64_t row = rest % g.outHeight;
        rest /= g.outHeight;
        const std::int64_t n = rest % g.batch;
        const std::int64_t block = rest / g.batch;
        const std::int64_t x0 = tileX * kColumns;
        // True when neither padding nor the row's end is touched. For width 100, K = 3, S = 2,
        // padding 1 there are 50 output columns: x0 = 0 starts at input -1 and is masked, x0 = 40
        // ends at input 95 and is not, x0 = 48 would pass column 50 and is masked.
        const bool inside = S * x0 - g.padding >= 0 && x0 + kColumns <= g.outWidth &&
                            S * (x0 + kColumns - 1) + K - 1 - g.padding < g.width;
        if (inside) {
            tile<K, S, false>(g, x, packed, n, row, x0, block, out);
        } else {
            tile<K, S, true>(g, x, packed, n, row, x0, block, out);
        }
        // A tile is computed at full size, but only its real part is stored: at x0 = 48 of 50
        // columns, 2 of the 8. The channel limit likewise drops the lanes packKernel filled with
        // zeros.
        const std::int64_t columns = std::min<std::int64_t>(kColumns, g.outWidth - x0);
        const std::int64_t channels = std::min<std::int64_t>(kBlock, g.outputs - block * kBlock);
        for (std::int64_t o = 0; o < channels; ++o) {
            const std::int64_t channel = block * kBlock + o;
            const std::int64_t at = ((n * g.outputs + channel) * g.outHeight + row) * g.outWidth + x0;
            for (std::int64_t i = 0; i < columns; ++i) {
                float v = out[i][o] + bias[channel];
                // The residual is read at the same index just before y is written there, which is
                // what lets the residual tensor itself be the output.
                if (residual) v += residual[at + i];
                y[at + i] = g.relu ? std::max(v, 0.0f) : v;
            }
        }
    }
}

// Turns the run-time kernel and stride into template constants. The last return takes whatever is
// left as 1x1 with stride 2, relying on convolve to have rejected other shapes.
void computeTiles(const Geometry& g, const float* x, const float* packed, const float* bias, const float* residual,
                  float* y, int ith, int nth) {
    if (g.kernel == 3 && g.stride == 1) return run<3, 1>(g, x, packed, bias, residual, y, ith, nth);
    if (g.kernel == 3 && g.stride == 2) return run<3, 2>(g, x, packed, bias, residual, y, ith, nth);
    if (g.kernel == 1 && g.stride == 1) return run<1, 1>(g, x, packed, bias, residual, y, ith, nth);
    return run<1, 2>(g, x, packed, bias, residual, y, ith, nth);
}

} // namespace

#pragma GCC pop_options

namespace {

// dst is a view of src[0], the tensor written into; then x, the packed kernel, the bias
// and the residual when there is one.
void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const auto& op = *static_cast<const Op*>(userdata);
    const ggml_tensor* x = dst->src[1];
    const Geometry g{x->ne[0],   x->ne[1],    x->ne[2],  x->ne[3], dst->ne[0], dst->ne[1],
                     dst->ne[2], op.kernel,   op.stride, op.padding, op.relu};
    // src[4] is null when convolve passed three arguments, meaning no residual.
    const auto* residual = dst->src[4] ? static_cast<const float*>(dst->src[4]->data) : nullptr;
    computeTiles(g, static_cast<const float*>(x->data), static_cast<const float*>(dst->src[2]->data),
                 static_cast<const float*>(dst->src[3]->data), residual, static_cast<float*>(dst->data), ith, nth);
}

} // namespace

bool available() { return MLXCommon::ProductKernels::cpu().avx512; }

// Regroups weights so the 32 output channels of a block lie side by side for each tap. For O = 40
// there are two blocks, the second with 8 real channels and 24 zero lanes; channel 33 goes to
// block 1, lane 1.
Array packKernel(const Array& weight) {
    if (weight.ndim() != 4 || weight.dim(1) != weight.dim(2)) {
        throw std::invalid_argument("convolution weight " + MLXCommon::shapeText(weight.shape()) +
                                    " is not [O, k, k, I]");
    }
    const Array w = weight.dtype() == DType::float32 ? weight : weight.astype(DType::float32);
    const std::int64_t O = w.dim(0), K = w.dim(1), I = w.dim(3);
    const std::int64_t blocks = (O + kBlock - 1) / kBlock, taps = I * K * K;
    std::vector<float> packed(static_cast<std::size_t>(blocks * taps * kBlock), 0.0f);
    const float* src = w.data<float>();
    for (std::int64_t o = 0; o < O; ++o)
        for (std::int64_t ky = 0; ky < K; ++ky)
            for (std::int64_t kx = 0; kx < K; ++kx)
                for (std::int64_t i = 0; i < I; ++i) {
                    // Input channel slowest, then kernel row, then column, as tile walks them: i =
                    // 2, ky = 1, kx = 0 with K = 3 is tap 21.
                    const std::int64_t tap = (i * K + ky) * K + kx;
                    packed[static_cast<std::size_t>(((o / kBlock) * taps + tap) * kBlock + o % kBlock)] =
                        src[((o * K + ky) * K + kx) * I + i];
                }
    return Array::fromFloats({blocks, taps, kBlock}, packed);
}

ggml_tensor* convolve(MLXCommon::Graph& graph, ggml_tensor* x, const Array& packed, const Array& bias, const Op& op,
                      ggml_tensor* residual, ggml_tensor* into) {
    const bool supported = (op.kernel == 1 || op.kernel == 3) && (op.stride == 1 || op.stride == 2);
    // The tile code does no bounds checks on the kernel, so its size is checked here: one tap per
    // input channel and kernel cell, and enough blocks for the output count, which is taken from
    // the bias.
    if (!available() || !supported || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) ||
        bias.dtype() != DType::float32 || packed.ndim() != 3 || packed.dim(1) != x->ne[2] * op.kernel * op.kernel ||
        packed.dim(0) * kBlock < bias.size()) {
        throw std::logic_error("convolution does not fit its input");
    }
    // Integer division drops a last partial step: 200 frames with kernel 3, stride 2, padding 1
    // give 199 / 2 + 1 = 100.
    const std::int64_t ne[4] = {(x->ne[0] + 2 * op.padding - op.kernel) / op.stride + 1,
                                (x->ne[1] + 2 * op.padding - op.kernel) / op.stride + 1, bias.size(), x->ne[3]};
    ggml_context* ctx = graph.ctx();
    if (!into) into = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    const auto fits = [&ne](const ggml_tensor* t) {
        return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && t->ne[0] == ne[0] && t->ne[1] == ne[1] &&
               t->ne[2] == ne[2] && t->ne[3] == ne[3];
    };
    // Writing over x would destroy input that other tiles still have to read, since a tile also
    // reads neighbouring rows and columns.
    if (!fits(into) || (residual && !fits(residual)) || into->data == x->data) {
        throw std::logic_error("convolution output does not fit");
    }
    ggml_tensor* args[4] = {x, graph.input(packed), graph.input(bias), residual};
    // The node keeps the address of op, not a copy. The cast only satisfies the void pointer;
    // compute reads op and does not change it.
    return ggml_custom_inplace(ctx, into, args, residual ? 4 : 3, compute, GGML_N_TASKS_MAX, const_cast<Op*>(&op));
}

} // namespace SpeechVAD::WeSpeakerConvolution
