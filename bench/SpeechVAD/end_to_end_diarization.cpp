// End-to-end diarization:
//  - Nemotron 3 offline on 10 minutes of audio (NEMOTRON3_BENCH_SECONDS overrides), full
//    geometry, random INT8 weights, 8 threads: real-time factor (goal <= 0.15) and the run
//    against its FLOPs over the 8-bit matmul throughput measured in the same run (goal <= 2x);
//  - Nemotron 3 streaming at 10 / 0: cost of one 0.8 s chunk once the speaker cache and
//    FIFO are full (a 684-frame head call of which 314 frames are valid);
//  - Sortformer mel features over 60 s on one thread (goal >= 200x real time);
//  - a streaming session after one simulated hour (a cheap backend): bytes held against
//    11.52 MB of confirmed probabilities plus one window of samples (goal within 10%).
//   build/bench_end_to_end_diarization --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

#include "support/CountingAllocator.h"
#include "MLXCommon/Graph.h"
#include "MLXCommon/Layers.h"
#include "MLXCommon/QuantizedMatrix.h"
#include "SpeechVAD/Nemotron3Int8Linear.h"
#include "SpeechVAD/Nemotron3MLXModel.h"
#include "SpeechVAD/Nemotron3StreamingSession.h"
#include "SpeechVAD/SortformerMelExtractor.h"
#include "support/ModelFixtures.h"

using namespace SpeechVAD;
using MLXCommon::Array;

namespace {

// Alternates a 300 Hz and a 1200 Hz tone every 2 s and silences the last 0.4 s of each 2 s block:
// t = 1.0 gives 300 Hz, t = 1.7 silence, t = 2.5 1200 Hz. Nothing is random, so equal lengths give
// equal audio.
std::vector<float> speech(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        const float turn = std::fmod(t, 4.0f) < 2.0f ? 300.0f : 1200.0f;
        v[i] = 0.3f * std::sin(6.2831853f * turn * t) * (std::fmod(t, 2.0f) < 1.6f ? 1.0f : 0.0f);
    }
    return v;
}

// Writes the 8-byte header length, the JSON header, then the raw tensor bytes. Offsets count from
// the start of the data section, not of the file, so the header can be built before its own size
// is known. The length goes out in host byte order, which has to be little-endian for the format.
void writeSafetensors(const std::filesystem::path& file, const MLXCommon::WeightMap& tensors) {
    nlohmann::json header = nlohmann::json::object();
    std::size_t offset = 0;
    for (const auto& [name, a] : tensors) {
        // Types other than uint32 and float16 are labelled F32, so a map holding another type
        // needs its own case here.
        const char* type = a.dtype() == MLXCommon::DType::uint32 ? "U32" : a.dtype() == MLXCommon::DType::float16 ? "F16" : "F32";
        header[name] = {{"dtype", type}, {"shape", a.shape()}, {"data_offsets", {offset, offset + a.nbytes()}}};
        offset += a.nbytes();
    }
    std::string text = header.dump();
    // Pads with spaces, which JSON ignores, so that the data starts on a multiple of 8: 61 bytes
    // get 3 spaces, 64 get none because of the outer modulo. The length is taken after this, so it
    // includes the padding.
    text.append((8 - text.size() % 8) % 8, ' ');
    std::ofstream out(file, std::ios::binary);
    const std::uint64_t length = text.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out << text;
    // Has to visit the tensors in the same order as the loop that assigned the offsets; both walk
    // the same unmodified map.
    for (const auto& [name, a] : tensors) out.write(static_cast<const char*>(a.data()), static_cast<std::streamsize>(a.nbytes()));
}

// A full-size bundle of random weights, every linear layer quantised to 8-bit groups of 64.
std::filesystem::path randomBundle(const std::filesystem::path& folder) {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Nemotron3MLXNetwork shapes;
    std::set<std::string> quantized;
    // Paths of the layers to be stored in quantised form; the loop below looks up each parameter's
    // path without its last component here.
    for (auto& [path, slot] : shapes.linearSlots()) quantized.insert(path);
    MLXCommon::WeightMap weights;
    for (const auto& [path, p] : shapes.parameters()) {
        const auto dot = path.rfind('.');
        const std::string layer = path.substr(0, dot), name = path.substr(dot + 1);
        std::vector<float> v(static_cast<std::size_t>(p->size()));
        // Dividing by the square root of the row width keeps the output variance of a product
        // independent of that width. For 512 inputs the deviation is about 0.022, and 512 terms of
        // unit input add up to a variance of 0.25, so activations neither explode nor vanish
        // through the layers.
        const float scale = name == "weight" && p->ndim() > 1 ? 0.5f / std::sqrt(static_cast<float>(p->shape().back())) : 0.05f;
        for (float& x : v) x = normal(rng) * scale;
        if (name == "weight" && p->ndim() == 1) for (float& x : v) x += 1.0f;  // norms
        // A quantised weight is replaced by three tensors. The plural "biases" holds the offsets
        // of the quantisation groups; a layer's own "bias" is a separate parameter and takes the
        // float branch below.
        if (name == "weight" && quantized.contains(layer)) {
            auto parts = MLXCommon::quantize(v, p->dim(0), p->dim(1), 64, 8, MLXCommon::DType::float16);
            weights.emplace(layer + ".weight", parts.weight);
            weights.emplace(layer + ".scales", parts.scales);
            weights.emplace(layer + ".biases", parts.biases);
        } else {
            weights.emplace(path, Array::fromFloats(p->shape(), v));
        }
    }
    weights.emplace("sortformer_modules.learnable_sil_emb", Array::zeros({512}));
    writeSafetensors(folder / "model.safetensors", weights);
    // Group size and bits must agree with the quantize call above. The lengths fix the geometry
    // that the cost formulas below hard-code: 264 + 40 + 340 + 40 = 684 head frames, and 340 + 40
    // = 380 pre-encoder frames.
    const nlohmann::json config{{"model_type", "nemotron3_diarization"}, {"source_model", "nvidia/Nemotron-3-Diarization"},
                                {"source_revision", "a435e9867d79e789e90053f9b6d6834053af564a"}, {"dtype", "int8"},
                                {"sample_rate", 16000}, {"n_mels", 128}, {"d_model", 512}, {"tf_model", 192},
                                {"num_layers", 31}, {"num_heads", 8}, {"num_speakers", 8}, {"subsampling_factor", 8},
                                {"upsample_factor", 8}, {"spkcache_len", 264}, {"fifo_len", 40}, {"chunk_len", 340},
                                {"right_context", 40}, {"spkcache_update_period", 300},
                                {"quantization", {{"group_size", 64}, {"bits", 8}, {"mode", "affine"}}}};
    std::ofstream(folder / "config.json") << config.dump();
    return folder;
}

// The bundle is written and loaded once, on the first call, and then shared by the benchmarks. The
// folder is declared first so that it exists before the backend reads it and is destroyed after
// it.
std::shared_ptr<Nemotron3MLXBackend> sharedBackend() {
    static ModelFixtures::TemporaryFolder folder;
    static auto backend = std::make_shared<Nemotron3MLXBackend>(randomBundle(folder.path()));
    return backend;
}

// FLOPs of one head call over 684 frames and of one pre-encoder window.
double headFlops() {
    // Per layer, in order: three input projections, the output projection, the two feed-forward
    // products, and the attention scores with their weighted sum, which alone grow with T squared.
    // That is about 5.26 GFLOP, or 163 GFLOP for 31 layers. The remaining terms add about 1.8; the
    // last one runs on 8 x 684 = 5472 upsampled frames.
    const double T = 684, d = 512;
    const double layer = 2 * T * d * 3 * d + 2 * T * d * d + 2 * 2 * T * d * 2048 + 2 * 2 * T * T * d;
    return 31 * layer + 2 * T * d * 192 + 2 * T * 3 * 192 * 1536 + 2 * 8 * T * (192 * 192 + 192 * 8);
}
// About 0.4 GFLOP, small beside the head. The input width 1024 equals 128 mel bins times the
// subsampling factor 8.
double preencodeFlops() { return 2.0 * 380 * 1024 * 512; }

// 8-bit group-64 matmul throughput on the encoder's largest product, FLOP/s: the layer
// the network uses, or ggml's Q8_0 path it falls back to.
double matmulThroughput(bool ggmlPath) {
    std::vector<float> w(2048 * 512), x(684 * 512);
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    for (float& v : w) v = normal(rng);
    for (float& v : x) v = normal(rng);
    std::unique_ptr<MLXCommon::QuantizedLinear> layer = ggmlPath
        ? std::make_unique<MLXCommon::QuantizedLinear>(512, 2048, true, 64, 8)
        : std::make_unique<Nemotron3Int8Linear>(512, 2048, true);
    auto parts = MLXCommon::quantize(w, 2048, 512, 64, 8, MLXCommon::DType::float16);
    layer->update({{"weight", parts.weight}, {"scales", parts.scales}, {"biases", parts.biases}});
    const Array input = Array::fromFloats({1, 684, 512}, x);
    double best = 1e9;
    // Keeps the fastest of five runs, so that a disturbed run does not lower the bound. Each run
    // builds a fresh graph before the clock starts, which leaves graph construction out of the
    // time.
    for (int rep = 0; rep < 5; ++rep) {
        MLXCommon::Graph g(std::size_t(64) << 20);
        ggml_tensor* y = (*layer)(g, g.input(input));
        const auto start = std::chrono::steady_clock::now();
        g.compute(y, 3);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // Counts a multiply and an add per weight and frame, about 1.43 GFLOP, the same convention as
    // headFlops, so the two can be divided.
    return 2.0 * 684 * 512 * 2048 / best;
}

// NEMOTRON3_BENCH_THREADS overrides the 8 threads (1 for profiles on a loaded machine).
int benchThreads() { return std::getenv("NEMOTRON3_BENCH_THREADS") ? std::atoi(std::getenv("NEMOTRON3_BENCH_THREADS")) : 8; }

void BM_Nemotron3Offline(benchmark::State& state) {
    MLXCommon::Graph::setThreads(benchThreads());
    const double seconds = std::getenv("NEMOTRON3_BENCH_SECONDS") ? std::atof(std::getenv("NEMOTRON3_BENCH_SECONDS")) : 600.0;
    // The length must be positive, as the real-time factor divides by it.
    const auto audio = speech(static_cast<std::size_t>(seconds * 16000));
    Nemotron3Diarizer diarizer(sharedBackend());
    const double throughput = matmulThroughput(false);
    const double ggmlThroughput = matmulThroughput(true);
    double elapsed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(diarizer.diarize(audio, 16000));
        // Assigned, not summed: with more than one iteration the counters would describe the last
        // run only.
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // 100 mel frames per second plus one, in chunks of 340 x 8 = 2720. For 600 s, 60001 / 2720 =
    // 22.06 rounds up to 23. The partly filled last chunk is charged in full, giving about 3.8
    // TFLOP.
    const double chunks = std::ceil((seconds * 100 + 1) / 2720.0);
    const double flops = chunks * (headFlops() + preencodeFlops());
    state.counters["audio_s"] = seconds;
    state.counters["RTF"] = elapsed / seconds;
    state.counters["GFLOP/s"] = flops / elapsed / 1e9;
    state.counters["matmul_GFLOP/s"] = throughput / 1e9;
    state.counters["ggml_q8_GFLOP/s"] = ggmlThroughput / 1e9;
    // Measured time over the time the same FLOPs would take at pure matmul speed: 1 means no
    // overhead, 2 is the goal's limit.
    state.counters["vs_matmul_bound"] = elapsed / (flops / throughput);
}
BENCHMARK(BM_Nemotron3Offline)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Passes every call on and keeps the last head call's valid frames.
class ValidLengthProbe : public Nemotron3InferenceBackend {
public:
    explicit ValidLengthProbe(std::shared_ptr<Nemotron3InferenceBackend> inner) : inner_(std::move(inner)) {}
    const std::vector<float>& learnedSilenceEmbedding() const override { return inner_->learnedSilenceEmbedding(); }
    std::vector<float> preencode(std::span<const float> chunk) override { return inner_->preencode(chunk); }
    Nemotron3HeadOutput predictHead(std::span<const float> packed, std::int64_t validLength) override {
        // A push that triggers no head call leaves the previous value in place.
        lastValidLength = validLength;
        return inner_->predictHead(packed, validLength);
    }
    std::int64_t lastValidLength = 0;

private:
    std::shared_ptr<Nemotron3InferenceBackend> inner_;
};

// After 60 s, once the speaker cache and FIFO are full (264 + 40 frames), so that every
// timed chunk packs as many frames as a long session does.
void BM_Nemotron3Streaming10(benchmark::State& state) {
    MLXCommon::Graph::setThreads(benchThreads());
    auto probe = std::make_shared<ValidLengthProbe>(sharedBackend());
    Nemotron3Diarizer diarizer(probe);
    auto session = diarizer.makeStreamingSession(10, 0);
    const auto audio = speech(16000 * 90);
    // 60 s is 75 chunks of 10 frames, 750 in all, well beyond the 304 that fill cache and FIFO.
    const std::size_t warm = 16000 * 60;
    session->push(std::span<const float>(audio).subspan(0, warm));
    std::size_t at = warm;
    double valid = 0;
    for (auto _ : state) {
        // The 30 s left after the warm-up hold 37 whole chunks. The 8 registered iterations use
        // 6.4 s; raising them past 37 needs longer audio, since subspan does not check its range.
        session->push(std::span<const float>(audio).subspan(at, 12800));  // one 0.8 s chunk
        at += 12800;
        valid += static_cast<double>(probe->lastValidLength);
    }
    state.counters["chunk_s"] = benchmark::Counter(0.8, benchmark::Counter::kDefaults);
    state.counters["valid_frames"] = valid / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Nemotron3Streaming10)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SortformerMel60s(benchmark::State& state) {
    SortformerMelExtractor mel(SortformerConfig::nemotron3Offline());
    const auto audio = speech(16000 * 60);
    for (auto _ : state) benchmark::DoNotOptimize(mel.extract(audio));
    // The library multiplies by the iteration count and divides by the elapsed time, so 0.3 s per
    // extraction shows as 200. Without UseRealTime that is CPU time.
    state.counters["x_realtime"] = benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SortformerMel60s)->Unit(benchmark::kMillisecond);

// Cheap stages: the session's own memory is what is measured.
class ConstantBackend : public Nemotron3InferenceBackend {
public:
    const std::vector<float>& learnedSilenceEmbedding() const override { return silence_; }
    // Same sizes as the full geometry: 380 frames of width 512 here, and below 5472 = 684 x 8 fine
    // frames and 684 coarse ones, each with 8 speakers.
    std::vector<float> preencode(std::span<const float>) override { return std::vector<float>(380 * 512, 0.1f); }
    Nemotron3HeadOutput predictHead(std::span<const float>, std::int64_t) override {
        return {std::vector<float>(5472 * 8, 0.6f), std::vector<float>(684 * 8, 0.6f)};
    }

private:
    std::vector<float> silence_ = std::vector<float>(512, 0.0f);
};

void BM_Nemotron3StreamHour(benchmark::State& state) {
    Nemotron3Diarizer diarizer(std::make_shared<ConstantBackend>());
    const auto piece = speech(12800);
    for (auto _ : state) {
        const std::size_t before = liveBytes.load();
        auto session = diarizer.makeStreamingSession(340, 40);
        // Taken after the session is created, so its fixed cost goes to session_base_KB and not to
        // the held bytes. The later reading has to happen while the session is still alive.
        const std::size_t empty = liveBytes.load();
        for (int i = 0; i < 4500; ++i) session->push(piece);  // 4500 x 0.8 s = one hour
        const double held = static_cast<double>(liveBytes.load() - empty);
        // One hour of 100 frames per second, 8 speakers and 4-byte floats is 11.52 MB. The window
        // is 380 x 8 = 3040 mel frames of 160 samples, 1.95 MB, for a target of about 13.47 MB.
        const double target = 3600.0 * 100 * 8 * 4 + 3040.0 * 160 * 4;
        state.counters["held_MB"] = held / 1e6;
        state.counters["target_MB"] = target / 1e6;
        state.counters["held/target"] = held / target;
        state.counters["session_base_KB"] = static_cast<double>(empty - before) / 1024.0;
    }
}
BENCHMARK(BM_Nemotron3StreamHour)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
