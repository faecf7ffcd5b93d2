/*
 * Runs the detector's forward pass as a ggml compute graph and keeps that graph between calls.
 * forwardWindow builds a plan when the window length or a weight array differs from the cached
 * one, then writes the samples and recurrent state into the plan's input tensors, computes, and
 * copies the new state back to the caller. forward splits a batch into rows and sends each through
 * forwardWindow, so rows share the plan but not their state. The plan is mutable state behind
 * const methods, which is why calls must not overlap.
 */
#include "SpeechVAD/SileroNetwork.h"

#include <ggml-cpu.h>
#include <ggml.h>

#include <cstring>
#include <stdexcept>

namespace SpeechVAD {

using MLXCommon::DType;

Array reflectionPadRight(const Array& x, int padding) {
    if (x.ndim() != 3) throw std::invalid_argument("reflection padding needs [batch, length, channels]");
    const std::int64_t B = x.dim(0), L = x.dim(1), C = x.dim(2);
    // The last mirrored index is L - 1 - padding, so padding can be at most L - 1. With L = 4 and
    // padding = 2, t = 4 and 5 read from 2 and 1.
    if (padding <= 0 || padding >= L) return x;
    const std::vector<float> v = x.toFloats();
    const std::int64_t out = L + padding;
    std::vector<float> result(static_cast<std::size_t>(B * out * C));
    for (std::int64_t b = 0; b < B; ++b) {
        for (std::int64_t t = 0; t < out; ++t) {
            const std::int64_t from = t < L ? t : 2 * (L - 1) - t;  // L-2, L-3, ... for the appended part
            std::memcpy(&result[static_cast<std::size_t>((b * out + t) * C)], &v[static_cast<std::size_t>((b * L + from) * C)],
                        static_cast<std::size_t>(C) * sizeof(float));
        }
    }
    return Array::fromFloats({B, out, C}, result);
}

namespace {

constexpr int kPadding = 64;
constexpr int kHidden = 128;

struct EncoderGeometry {
    int inputs, outputs, stride;
};
// Each row's inputs match the outputs of the row before: 129 magnitudes enter, and the final 128
// are the LSTM's input width. With one frame of padding per side, 4 frames become 4, 2, 1 and 1.
constexpr EncoderGeometry kEncoder[4] = {{129, 128, 1}, {128, 64, 2}, {64, 64, 2}, {64, 128, 1}};

} // namespace

// The chunk graph for one window length, with its own copies of the weights.
struct SileroVADNetwork::Plan {
    std::size_t count = 0;
    // Data addresses of the parameters at build time, in the order parameters() gives them.
    std::vector<const void*> weightsFrom;
    // Owns the graph and the tensors below, so those raw pointers are valid exactly as long as the
    // plan.
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* x = nullptr;
    ggml_tensor* h = nullptr;
    ggml_tensor* c = nullptr;
    ggml_tensor* probability = nullptr;
    ggml_tensor* hOut = nullptr;
    ggml_tensor* cOut = nullptr;
    // Scratch memory that cplan.work_data points into; resizing it after the build would leave
    // that pointer dangling.
    std::vector<std::uint8_t> work;
    ggml_cplan cplan{};

    ~Plan() {
        if (ctx) ggml_free(ctx);
    }
};

SileroVADNetwork::SileroVADNetwork() {
    for (const auto& g : kEncoder) encoder.push_back(std::make_unique<Conv1dLayer>(g.inputs, g.outputs, 3, g.stride));
    registerModule("stft", stft);
    registerModules("encoder", encoder);
    registerModule("lstm", lstm);
    registerModule("decoder", decoder);
}

// Defined here because deleting plan_ needs the complete Plan type.
SileroVADNetwork::~SileroVADNetwork() = default;

float SileroVADNetwork::forwardWindow(const float* samples, std::size_t count, std::vector<float>& h,
                                      std::vector<float>& c) const {
    std::vector<const void*> from;
    // Weights are compared by address: replacing an array rebuilds the plan, while the values
    // themselves are not looked at.
    for (const auto& [name, parameter] : parameters()) from.push_back(parameter->data());
    if (!plan_ || plan_->count != count || plan_->weightsFrom != from) {
        plan_.reset();
        // Weights of the built shapes only (an unloaded network has none).
        for (const auto& [name, parameter] : parameters()) {
            // The weights are copied as raw float32 bytes, so another type cannot be used. Leaving
            // here keeps plan_ null, and the next call checks again.
            if (parameter->dtype() != DType::float32 || parameter->size() == 0) return 0.0f;
        }
        // Mirroring 64 samples needs at least 65; shorter input stays unpadded and fails the next
        // test.
        const std::size_t padded = count > kPadding ? count + kPadding : count;
        // The transform's kernel spans 256 samples, so less gives no frame. The shortest usable
        // count is 192, padded to 256.
        if (padded < 256) return 0.0f;

        auto plan = std::make_unique<Plan>();
        plan->count = count;
        plan->weightsFrom = from;
        // A 16 MiB arena for weight copies and intermediate results. The final false (no_alloc)
        // gives each tensor its memory at creation, which constant relies on.
        ggml_init_params params{std::size_t(16) << 20, nullptr, false};
        plan->ctx = ggml_init(params);
        if (!plan->ctx) return 0.0f;
        ggml_context* ctx = plan->ctx;
        // Copies an array into the arena. The length comes from the array, so ne must describe the
        // same number of floats.
        auto constant = [&](const Array& a, std::vector<std::int64_t> ne) {
            ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
            std::memcpy(t->data, a.data(), a.nbytes());
            return t;
        };
        auto conv = [&](const Conv1dLayer& layer, ggml_tensor* input, int padding) {
            // ggml lists the innermost dimension first, so [outputs, inputs, kernel] becomes ne
            // {kernel, inputs, outputs} without moving data.
            ggml_tensor* kernel = constant(layer.kernelMajor(), {layer.kernel(), layer.inputs(), layer.outputs()});
            // Each input window is laid out as one row of kernel x inputs values, which turns the
            // convolution into a single matrix product.
            ggml_tensor* cols =
                ggml_im2col(ctx, kernel, input, layer.stride(), 0, padding, 0, 1, 0, false, GGML_TYPE_F32);
            ggml_tensor* y = ggml_mul_mat(ctx, cols, ggml_reshape_2d(ctx, kernel, layer.kernel() * layer.inputs(),
                                                                   layer.outputs()));  // ne [T', O]
            // The leading 1 broadcasts one bias value per output over all frames.
            if (layer.bias) y = ggml_add(ctx, y, constant(*layer.bias, {1, layer.outputs()}));
            return y;
        };

        plan->x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, static_cast<std::int64_t>(padded), 1);
        plan->h = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kHidden);
        plan->c = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kHidden);

        // 576 samples padded to 640 give (640 - 256) / 128 + 1 = 4 frames.
        ggml_tensor* spectrum = conv(stft, plan->x, 0);  // ne [frames, 258]
        const std::int64_t frames = spectrum->ne[0];
        ggml_tensor* re = ggml_view_2d(ctx, spectrum, frames, 129, spectrum->nb[1], 0);
        // The imaginary parts are the second 129 of the 258 outputs, hence the offset of 129 rows.
        ggml_tensor* im = ggml_view_2d(ctx, spectrum, frames, 129, spectrum->nb[1], 129 * spectrum->nb[1]);
        ggml_tensor* y = ggml_sqrt(ctx, ggml_add(ctx, ggml_sqr(ctx, re), ggml_sqr(ctx, im)));
        for (const auto& layer : encoder) y = ggml_relu(ctx, conv(*layer, y, 1));

        // LSTM: all input projections in one product, then the steps.
        ggml_tensor* steps = ggml_cont(ctx, ggml_transpose(ctx, y));  // ne [128, T]
        // The input part does not depend on the state, so one product serves all steps; only the
        // wh product has to wait for the previous hidden state.
        ggml_tensor* projections = ggml_add(ctx, ggml_mul_mat(ctx, constant(lstm.wx, {kHidden, 4 * kHidden}), steps),
                                            constant(lstm.bias, {4 * kHidden}));
        ggml_tensor* wh = constant(lstm.wh, {kHidden, 4 * kHidden});
        ggml_tensor* hs = plan->h;
        ggml_tensor* cs = plan->c;
        // The loop unrolls the recurrence into graph nodes; nothing is computed yet. A 576-sample
        // window leaves one frame here, hence one step.
        for (std::int64_t t = 0; t < projections->ne[1]; ++t) {
            ggml_tensor* g = ggml_add(ctx, ggml_view_1d(ctx, projections, 4 * kHidden, t * projections->nb[1]),
                                      ggml_mul_mat(ctx, wh, hs));
            // The 512 values hold four blocks of 128, in the order input gate, forget gate,
            // candidate, output gate. Weights stored in another order would load but mix up the
            // gates.
            auto part = [&](int k) { return ggml_view_1d(ctx, g, kHidden, static_cast<std::size_t>(k * kHidden) * sizeof(float)); };
            ggml_tensor* i = ggml_sigmoid(ctx, part(0));
            ggml_tensor* f = ggml_sigmoid(ctx, part(1));
            ggml_tensor* candidate = ggml_tanh(ctx, part(2));
            ggml_tensor* o = ggml_sigmoid(ctx, part(3));
            // The cell is updated first because the new hidden state is taken from the new cell.
            cs = ggml_add(ctx, ggml_mul(ctx, f, cs), ggml_mul(ctx, i, candidate));
            hs = ggml_mul(ctx, o, ggml_tanh(ctx, cs));
        }
        ggml_tensor* logit = ggml_add(ctx, ggml_mul_mat(ctx, constant(decoder.weight, {kHidden, 1}), ggml_relu(ctx, hs)),
                                      constant(*decoder.bias, {1}));
        plan->probability = ggml_sigmoid(ctx, logit);
        plan->hOut = hs;
        plan->cOut = cs;
        plan->graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(plan->graph, plan->probability);
        ggml_build_forward_expand(plan->graph, plan->hOut);
        ggml_build_forward_expand(plan->graph, plan->cOut);
        plan->cplan = ggml_graph_plan(plan->graph, 1, nullptr);
        plan->work.resize(plan->cplan.work_size);
        plan->cplan.work_data = plan->work.empty() ? nullptr : plan->work.data();
        // Stored only once complete, so an early return above never leaves a half-built plan
        // behind.
        plan_ = std::move(plan);
    }

    Plan& plan = *plan_;
    float* x = static_cast<float*>(plan.x->data);
    std::memcpy(x, samples, count * sizeof(float));
    const std::int64_t padded = plan.x->ne[0];
    for (std::int64_t t = static_cast<std::int64_t>(count); t < padded; ++t) {
        // Same mirroring as reflectionPadRight: with count = 576, positions 576 to 639 read
        // samples 574 down to 511.
        x[t] = samples[2 * (static_cast<std::int64_t>(count) - 1) - t];
    }
    // An empty state becomes 128 zeros, which is a fresh start.
    h.resize(kHidden, 0.0f);
    c.resize(kHidden, 0.0f);
    std::memcpy(plan.h->data, h.data(), kHidden * sizeof(float));
    std::memcpy(plan.c->data, c.data(), kHidden * sizeof(float));
    // The caller's state is overwritten only after a successful run.
    if (ggml_graph_compute(plan.graph, &plan.cplan) != GGML_STATUS_SUCCESS) return 0.0f;
    std::memcpy(h.data(), plan.hOut->data, kHidden * sizeof(float));
    std::memcpy(c.data(), plan.cOut->data, kHidden * sizeof(float));
    return *static_cast<const float*>(plan.probability->data);
}

SileroVADNetwork::Output SileroVADNetwork::forward(const Array& x, const std::optional<Array>& h,
                                                   const std::optional<Array>& c) const {
    if (x.ndim() != 2) throw std::invalid_argument("Silero input must be [batch, samples]");
    const std::int64_t B = x.dim(0), S = x.dim(1);
    const std::vector<float> samples = x.toFloats();
    const std::vector<float> h0 = h ? h->toFloats() : std::vector<float>(static_cast<std::size_t>(B * kHidden), 0.0f);
    const std::vector<float> c0 = c ? c->toFloats() : std::vector<float>(static_cast<std::size_t>(B * kHidden), 0.0f);
    // Only the element count is compared, so any shape holding batch x 128 values passes.
    if (h0.size() != static_cast<std::size_t>(B * kHidden) || c0.size() != static_cast<std::size_t>(B * kHidden)) {
        throw std::invalid_argument("Silero state must be [1, batch, 128]");
    }
    std::vector<float> probs(static_cast<std::size_t>(B)), hs, cs;
    for (std::int64_t b = 0; b < B; ++b) {
        std::vector<float> hb(h0.begin() + b * kHidden, h0.begin() + (b + 1) * kHidden);
        std::vector<float> cb(c0.begin() + b * kHidden, c0.begin() + (b + 1) * kHidden);
        // hb and cb are this row's own copies, updated in place and then appended in batch order.
        // A row that yields 0 early passes its state on unchanged.
        probs[static_cast<std::size_t>(b)] = forwardWindow(samples.data() + b * S, static_cast<std::size_t>(S), hb, cb);
        hs.insert(hs.end(), hb.begin(), hb.end());
        cs.insert(cs.end(), cb.begin(), cb.end());
    }
    return {Array::fromFloats({B}, probs), Array::fromFloats({1, B, kHidden}, hs), Array::fromFloats({1, B, kHidden}, cs)};
}

} // namespace SpeechVAD
