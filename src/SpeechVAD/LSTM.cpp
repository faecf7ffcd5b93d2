/*
 * Runs LSTM layers on the CPU with each step split in two. The input products of all steps are one
 * ggml matrix product (projectAll); recur then walks through time, adding the bias and the
 * hidden-state product and applying the gates. recur reads packed copies of the recurrent weights
 * and bias, so parametersChanged has to run after the parameters change. A single layer goes
 * through operator(), while runBiLSTM stacks layers, projects both directions in one graph and
 * spreads their recurrences over threads. Vector kernels are picked at run time, with portable
 * loops as the fallback.
 */
#include "SpeechVAD/LSTM.h"

#include <ggml.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include "MLXCommon/Graph.h"

namespace SpeechVAD {

using MLXCommon::Graph;

namespace {

Array uniform(MLXCommon::Shape shape, float bound, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-bound, bound);
    std::vector<float> values(static_cast<std::size_t>(MLXCommon::elementCount(shape)));
    for (auto& v : values) v = dist(rng);
    return Array::fromFloats(std::move(shape), values);
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Both features are needed, as the kernels use fused multiply-add. Those kernels are compiled for
// AVX2 whatever the build flags, so calling one without this check can stop on an illegal
// instruction.
bool hasAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return avx2;
}

// Gate columns per weight block and rows stepped together: with two 8-lane accumulators per
// row, four rows keep every accumulator, both weight vectors and the broadcast in registers.
constexpr std::int64_t kBlock = 16;
// accumulate has one case for each row count up to this and treats anything else as four, so
// raising it needs new cases there.
constexpr std::int64_t kMaxRows = 4;

// Rounds up to whole blocks, so the kernels need no tail loop: H = 128 stays at 512 gates, H = 10
// goes from 40 to 48.
std::int64_t paddedGates(std::int64_t hidden) { return (4 * hidden + kBlock - 1) / kBlock * kBlock; }
std::int64_t paddedInputs(std::int64_t inputs) { return (inputs + 7) / 8 * 8; }

// gates [R, Gp] += h [R, H] Wh^T, the weights in blocks of [H, kBlock].
template <int R>
[[gnu::target("avx2,fma")]] void accumulateAvx2(const float* blocks, std::int64_t H, std::int64_t Gp, float* gates,
                                                const float* h) {
    // A block holds H rows of 16 weights, so the one for column c starts at c * H: with H = 128,
    // column 32 starts at float 4096.
    for (std::int64_t c = 0; c < Gp; c += kBlock) {
        const float* w = blocks + c * H;
        __m256 acc[R][2];
        for (int j = 0; j < R; ++j) {
            acc[j][0] = _mm256_loadu_ps(gates + j * Gp + c);
            acc[j][1] = _mm256_loadu_ps(gates + j * Gp + c + 8);
        }
        // The sums stay in registers over all H hidden values and are stored once per block.
        // Starting from the loaded gates keeps the projection and bias already in them.
        for (std::int64_t k = 0; k < H; ++k) {
            const __m256 w0 = _mm256_loadu_ps(w + k * kBlock), w1 = _mm256_loadu_ps(w + k * kBlock + 8);
            for (int j = 0; j < R; ++j) {
                const __m256 s = _mm256_broadcast_ss(h + j * H + k);
                acc[j][0] = _mm256_fmadd_ps(w0, s, acc[j][0]);
                acc[j][1] = _mm256_fmadd_ps(w1, s, acc[j][1]);
            }
        }
        for (int j = 0; j < R; ++j) {
            _mm256_storeu_ps(gates + j * Gp + c, acc[j][0]);
            _mm256_storeu_ps(gates + j * Gp + c + 8, acc[j][1]);
        }
    }
}

// Same block layout and same sums as the vector kernel, but without fused operations, so the last
// bits may differ.
void accumulatePortable(int rows, const float* blocks, std::int64_t H, std::int64_t Gp, float* gates, const float* h) {
    for (std::int64_t c = 0; c < Gp; c += kBlock) {
        const float* w = blocks + c * H;
        for (int j = 0; j < rows; ++j) {
            float* g = gates + j * Gp + c;
            for (std::int64_t k = 0; k < H; ++k) {
                const float s = h[j * H + k];
                for (std::int64_t q = 0; q < kBlock; ++q) g[q] += w[k * kBlock + q] * s;
            }
        }
    }
}

void accumulate(int rows, const float* blocks, std::int64_t H, std::int64_t Gp, float* gates, const float* h) {
    if (!hasAvx2()) return accumulatePortable(rows, blocks, H, Gp, gates, h);
    switch (rows) {
    case 1: return accumulateAvx2<1>(blocks, H, Gp, gates, h);
    case 2: return accumulateAvx2<2>(blocks, H, Gp, gates, h);
    case 3: return accumulateAvx2<3>(blocks, H, Gp, gates, h);
    default: return accumulateAvx2<4>(blocks, H, Gp, gates, h);
    }
}

// e^x to about 2 ulp over the range an LSTM gate needs (inputs clamped to +-88).
[[gnu::target("avx2,fma")]] inline __m256 expAvx2(__m256 x) {
    // The clamp keeps n within +-127 and the biased exponent below within 0 to 254, clear of the
    // sign bit. At n = -127 the scale is zero and so is the result, which does no harm in a
    // sigmoid that adds 1 to it.
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-88.0f)), _mm256_set1_ps(88.0f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // ln 2 is subtracted in two parts, the first short enough for n times it to be exact, so that
    // r keeps its low bits. For x = 1, n = 1 and r = 0.3069; the polynomial gives about 1.3591,
    // and doubling it gives 2.7183.
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // Builds 2^n by writing n + 127 into the exponent bits: n = 1 gives 128 << 23, the bit pattern
    // of 2.0f.
    const __m256i scale = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(scale));
}

[[gnu::target("avx2,fma")]] inline __m256 sigmoidAvx2(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    return _mm256_div_ps(one, _mm256_add_ps(one, expAvx2(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

// tanh(x) = 2 sigmoid(2x) - 1: an absolute error of a few 1e-8, all a gate needs.
[[gnu::target("avx2,fma")]] inline __m256 tanhAvx2(__m256 x) {
    const __m256 two = _mm256_set1_ps(2.0f);
    return _mm256_fmsub_ps(two, sigmoidAvx2(_mm256_mul_ps(two, x)), _mm256_set1_ps(1.0f));
}

// The cell update of one row from its gates (i, f, candidate, o, H each); returns the first
// unit it left to the caller (H when all are done).
[[gnu::target("avx2,fma")]] std::int64_t cellAvx2(const float* g, std::int64_t H, float* c, float* h, bool hasState) {
    std::int64_t k = 0;
    // Takes whole groups of eight units; with H = 20 it stops at 16 and the scalar loop in cell
    // does the last four.
    for (; k + 8 <= H; k += 8) {
        const __m256 i = sigmoidAvx2(_mm256_loadu_ps(g + k));
        const __m256 f = sigmoidAvx2(_mm256_loadu_ps(g + H + k));
        const __m256 candidate = tanhAvx2(_mm256_loadu_ps(g + 2 * H + k));
        const __m256 o = sigmoidAvx2(_mm256_loadu_ps(g + 3 * H + k));
        __m256 cell = _mm256_mul_ps(i, candidate);
        // On the first step c still holds values of an earlier row group or the initial zeros, so
        // it is left unread and the forget term is dropped.
        if (hasState) cell = _mm256_fmadd_ps(f, _mm256_loadu_ps(c + k), cell);
        _mm256_storeu_ps(c + k, cell);
        _mm256_storeu_ps(h + k, _mm256_mul_ps(o, tanhAvx2(cell)));
    }
    return k;
}

void cell(const float* g, std::int64_t H, float* c, float* h, bool hasState) {
    // Continues where the vector kernel stopped, or does all units when the CPU lacks AVX2.
    for (std::int64_t k = hasAvx2() ? cellAvx2(g, H, c, h, hasState) : 0; k < H; ++k) {
        const float i = sigmoid(g[k]);
        const float f = sigmoid(g[H + k]);
        const float candidate = std::tanh(g[2 * H + k]);
        const float o = sigmoid(g[3 * H + k]);
        c[k] = hasState ? f * c[k] + i * candidate : i * candidate;
        h[k] = o * std::tanh(c[k]);
    }
}

// Scratch reused across calls of one thread: fresh buffers of this size cost more in page
// faults than the products that fill them.
std::vector<float>& scratch(int slot, std::size_t size) {
    // Slots 0 and 1 hold layer outputs in turn, 2 and 3 the projections of the two directions, and
    // 4 the padded input. A buffer keeps its old contents, so users must overwrite what they read.
    // Asking for a larger size can move it, which invalidates pointers taken earlier from the same
    // slot.
    thread_local std::vector<float> buffers[5];
    std::vector<float>& b = buffers[slot];
    if (b.size() < size) b.resize(size);
    return b;
}

// Runs work(0 .. tasks-1) on up to Graph::threads() threads.
template <class Work>
void inParallel(std::int64_t tasks, const Work& work) {
    // A shared counter hands out the tasks, so a thread that finishes early takes the next one.
    // The caller works too: 6 tasks on 4 threads start 3 helpers. The joins let work refer to the
    // caller's locals and make all results visible on return.
    std::atomic<std::int64_t> next{0};
    const auto run = [&] {
        for (std::int64_t q; (q = next.fetch_add(1)) < tasks;) work(q);
    };
    std::vector<std::thread> helpers;
    const std::int64_t threads = std::min<std::int64_t>(tasks, MLXCommon::Graph::threads());
    for (std::int64_t i = 1; i < threads; ++i) helpers.emplace_back(run);
    run();
    for (auto& t : helpers) t.join();
}

} // namespace

LSTMLayer::LSTMLayer(std::int64_t inputSize, std::int64_t hiddenSize)
    : inputSize_(inputSize), hiddenSize_(hiddenSize) {
    // The seed comes from the sizes alone, so layers of equal size start with equal weights on
    // every run.
    std::mt19937 rng(static_cast<unsigned>(inputSize * 7919 + hiddenSize));
    const float bound = 1.0f / std::sqrt(static_cast<float>(hiddenSize));
    wx = uniform({4 * hiddenSize, inputSize}, bound, rng);
    wh = uniform({4 * hiddenSize, hiddenSize}, bound, rng);
    bias = uniform({4 * hiddenSize}, bound, rng);
    registerParameter("Wx", wx);
    registerParameter("Wh", wh);
    registerParameter("bias", bias);
    // Packs the starting values, so that the layer can run before other weights are put in.
    parametersChanged();
}

void LSTMLayer::parametersChanged() {
    const std::int64_t G = 4 * hiddenSize_, H = hiddenSize_, Gp = paddedGates(H);
    whBlocks_.clear();
    bias_.clear();
    // On a shape mismatch the packed tables stay empty, and recur then throws instead of reading
    // weights that do not fit.
    if (wh.ndim() != 2 || wh.dim(0) != G || wh.dim(1) != H || bias.size() != G) return;
    const std::vector<float> w = wh.toFloats();
    whBlocks_.assign(static_cast<std::size_t>(Gp * H), 0.0f);
    for (std::int64_t r = 0; r < G; ++r) {
        const std::int64_t c = r / kBlock * kBlock;
        for (std::int64_t k = 0; k < H; ++k) {
            // Row r lies in the block starting at c, with its 16 rows side by side for each hidden
            // unit k. For H = 128, r = 20 and k = 3, c is 16 and the index is 16 * 128 + 3 * 16 +
            // 4 = 2100.
            whBlocks_[static_cast<std::size_t>(c * H + k * kBlock + r - c)] = w[static_cast<std::size_t>(r * H + k)];
        }
    }
    bias_ = bias.toFloats();
    bias_.resize(static_cast<std::size_t>(Gp), 0.0f);
    wxPadded_ = Array();
    const std::int64_t padded = paddedInputs(inputSize_);
    // Only an input size that is not a multiple of 8 needs a padded copy, such as 60 widened to
    // 64; otherwise projectAll uses wx itself.
    if (padded != inputSize_ && wx.ndim() == 2 && wx.dim(0) == G && wx.dim(1) == inputSize_) {
        const std::vector<float> v = wx.toFloats();
        std::vector<float> rows(static_cast<std::size_t>(G * padded), 0.0f);
        for (std::int64_t r = 0; r < G; ++r) std::copy_n(v.begin() + r * inputSize_, inputSize_, rows.begin() + r * padded);
        wxPadded_ = Array::fromFloats({G, padded}, rows);
    }
}

void LSTMLayer::projectAll(const std::vector<const LSTMLayer*>& layers, const float* x, std::int64_t steps,
                           const std::vector<float*>& out) {
    // Here steps counts rows over all batches, since the product does not depend on time order. x
    // must hold steps * inputs floats and each output steps * 4H.
    if (steps == 0 || layers.empty()) return;
    const std::int64_t inputs = layers.front()->inputSize_;
    // Per layer the product of [4H, steps]; the input, the weights and `out` are used in place.
    std::size_t bytes = std::size_t(8) << 20;
    for (const LSTMLayer* layer : layers) {
        if (layer->inputSize_ != inputs) throw std::invalid_argument("LSTM layers of different input sizes");
        bytes += static_cast<std::size_t>(steps * 4 * layer->hiddenSize_) * sizeof(float);
    }
    // Rows of a multiple of 8 take ggml's tiled product; others are padded with zeros.
    const std::int64_t padded = paddedInputs(inputs);
    if (padded != inputs) {
        // Slot 4 is separate from the layer outputs, so x may itself lie in slot 0 or 1, as it
        // does for the later layers of runBiLSTM. The zeros added here meet zero weights and leave
        // the product unchanged.
        float* rows = scratch(4, static_cast<std::size_t>(steps * padded)).data();
        for (std::int64_t t = 0; t < steps; ++t) {
            std::copy_n(x + t * inputs, inputs, rows + t * padded);
            std::fill(rows + t * padded + inputs, rows + (t + 1) * padded, 0.0f);
        }
        x = rows;
    }
    Graph graph(bytes);
    ggml_context* ctx = graph.ctx();
    ggml_tensor* input = graph.inputRaw(GGML_TYPE_F32, {padded, steps}, nullptr, x);
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const LSTMLayer* layer = layers[i];
        const Array& weights = padded != inputs ? layer->wxPadded_ : layer->wx;
        if (weights.size() != 4 * layer->hiddenSize_ * padded) throw std::logic_error("LSTM projection without weights");
        ggml_tensor* into = graph.inputRaw(GGML_TYPE_F32, {4 * layer->hiddenSize_, steps}, nullptr, out[i]);
        // The result has the 4H gates of one step next to each other, the order recur reads. The
        // layers are all added before the single compute below.
        graph.expand(ggml_cpy(ctx, ggml_mul_mat(ctx, graph.input(weights), input), into));
    }
    graph.compute(std::vector<ggml_tensor*>{});
}

// Rows are independent sequences, with projections laid out as [rows, steps, 4H]. outStride is the
// distance between outputs of successive steps: H for a lone layer, 2H when two directions share
// the buffer.
void LSTMLayer::recur(const float* projections, std::int64_t rows, std::int64_t steps, bool reverse, float* out,
                      std::int64_t outStride) const {
    const std::int64_t H = hiddenSize_, G = 4 * H, Gp = paddedGates(H);
    if (whBlocks_.size() != static_cast<std::size_t>(Gp * H)) throw std::logic_error("LSTM step without weights");
    std::vector<float> gates(static_cast<std::size_t>(kMaxRows * Gp)), h(static_cast<std::size_t>(kMaxRows * H)),
        c(static_cast<std::size_t>(kMaxRows * H));
    // h and c are not cleared between groups of rows, because the first step of a group reads
    // neither.
    for (std::int64_t r0 = 0; r0 < rows; r0 += kMaxRows) {
        const int R = static_cast<int>(std::min(kMaxRows, rows - r0));
        for (std::int64_t n = 0; n < steps; ++n) {
            // The reverse direction visits the last step first but writes at t, so its output is
            // still in forward time order: with 100 steps, n = 0 writes step 99.
            const std::int64_t t = reverse ? steps - 1 - n : n;
            for (int j = 0; j < R; ++j) {
                const float* p = projections + ((r0 + j) * steps + t) * G;
                float* g = gates.data() + j * Gp;
                // Only the 4H real gates are refilled. The padding columns have zero weights, and
                // cell does not read them.
                for (std::int64_t i = 0; i < G; ++i) g[i] = p[i] + bias_[static_cast<std::size_t>(i)];
            }
            // Must come before the cells, which overwrite h: the gates of step n need the hidden
            // state of step n - 1.
            if (n > 0) accumulate(R, whBlocks_.data(), H, Gp, gates.data(), h.data());
            for (int j = 0; j < R; ++j) {
                float* hj = h.data() + j * H;
                cell(gates.data() + j * Gp, H, c.data() + j * H, hj, n > 0);
                std::copy(hj, hj + H, out + ((r0 + j) * steps + t) * outStride);
            }
        }
    }
}

Array LSTMLayer::operator()(const Array& x) const {
    if (x.ndim() < 2 || x.dim(-1) != inputSize_) {
        throw std::invalid_argument("LSTM input " + MLXCommon::shapeText(x.shape()) + " does not end in " +
                                    std::to_string(inputSize_) + " features");
    }
    const Array xf = x.dtype() == MLXCommon::DType::float32 ? x : x.astype(MLXCommon::DType::float32);
    const std::int64_t T = x.dim(-2);
    // The divisor is kept at 1 or more, so an input with no steps gives 0 batches and an empty
    // result. A [2, 100, 60] input gives 12000 / 6000 = 2.
    const std::int64_t batches = x.size() / std::max<std::int64_t>(1, T * inputSize_);
    MLXCommon::Shape shape = x.shape();
    shape.back() = hiddenSize_;
    std::vector<float> out(static_cast<std::size_t>(batches * T * hiddenSize_));
    std::vector<float> projections(static_cast<std::size_t>(batches * T * 4 * hiddenSize_));
    // All batches are projected as one run of batches * T steps; only recur has to know where a
    // sequence starts.
    projectAll({this}, xf.data<float>(), batches * T, {projections.data()});
    recur(projections.data(), batches, T, false, out.data(), hiddenSize_);
    return Array::fromFloats(shape, out);
}

LSTMStack::LSTMStack(std::vector<std::unique_ptr<LSTMLayer>> list) : layers(std::move(list)) {
    registerModules("layers", layers);
}

Array runBiLSTM(const Array& x, const LSTMStack& fwd, const LSTMStack& bwd, std::vector<Array>* layerOutputs) {
    // An empty forward stack passes x through as it is. Backward layers beyond the forward depth
    // are not used.
    if (fwd.layers.empty()) return x;
    if (bwd.layers.size() < fwd.layers.size()) throw std::invalid_argument("backward LSTM stack is shallower");
    const Array xf = x.dtype() == MLXCommon::DType::float32 ? x : x.astype(MLXCommon::DType::float32);
    const std::int64_t T = x.dim(-2);
    const std::int64_t batches = x.size() / std::max<std::int64_t>(1, T * x.dim(-1));
    const auto cells = static_cast<std::size_t>(batches * T);
    // Layers read and write scratch in turn; only what the caller sees becomes an array.
    const float* in = xf.data<float>();
    std::int64_t features = x.dim(-1);
    for (std::size_t k = 0; k < fwd.layers.size(); ++k) {
        const LSTMLayer& f = *fwd.layers[k];
        const LSTMLayer& b = *bwd.layers[k];
        if (features != f.inputSize() || features != b.inputSize() || f.hiddenSize() != b.hiddenSize()) {
            throw std::invalid_argument("LSTM layer " + std::to_string(k) + " does not fit its input");
        }
        const std::int64_t H = f.hiddenSize();
        // Layer k writes slot k % 2 and reads its input from the other slot (or from xf for the
        // first layer), so neither writing nor growing the buffer disturbs the input.
        float* out = scratch(static_cast<int>(k % 2), cells * static_cast<std::size_t>(2 * H)).data();
        float* pf = scratch(2, cells * static_cast<std::size_t>(4 * H)).data();
        float* pb = scratch(3, cells * static_cast<std::size_t>(4 * H)).data();
        // Projecting is per step, so the backward direction projects in forward order
        // and runs its recurrence from the last step.
        // One graph for both: two graphs side by side would each spin all graph threads.
        LSTMLayer::projectAll({&f, &b}, in, batches * T, {pf, pb});
        // Groups of rows of one direction, as many rows to a group as still gives every
        // thread a group.
        const std::int64_t threads = MLXCommon::Graph::threads();
        // With 8 batches on 4 threads this gives 4 rows, so 2 groups and 4 tasks; on 12 threads it
        // gives 1 row and 16 tasks.
        const std::int64_t rows = std::clamp<std::int64_t>(2 * batches / std::max<std::int64_t>(1, threads), 1, kMaxRows);
        const std::int64_t groups = (batches + rows - 1) / rows;
        inParallel(2 * groups, [&](std::int64_t q) {
            // Even tasks run forward and odd ones backward over the same rows. The last group may
            // be smaller: 5 batches in groups of 2 leave it 1 row.
            const std::int64_t first = (q / 2) * rows, count = std::min(rows, batches - first);
            const std::int64_t cell = first * T;
            if (q % 2 == 0) {
                f.recur(pf + cell * 4 * H, count, T, false, out + cell * 2 * H, 2 * H);
            } else {
                // The backward half starts H floats into each step, so the two directions write
                // disjoint parts of out and need no lock.
                b.recur(pb + cell * 4 * H, count, T, true, out + cell * 2 * H + H, 2 * H);
            }
        });
        in = out;
        // The next layer sees both directions side by side: with H = 128 it must take 256
        // features, which the check at the top of the loop enforces.
        features = 2 * H;
        if (layerOutputs || k + 1 == fwd.layers.size()) {
            MLXCommon::Shape shape = x.shape();
            shape.back() = features;
            const Array layer = Array::fromBytes(shape, MLXCommon::DType::float32, out);
            if (layerOutputs) layerOutputs->push_back(layer);
            if (k + 1 == fwd.layers.size()) return layer;
        }
    }
    return Array();  // not reached: the stack has a last layer
}

} // namespace SpeechVAD
