// The recogniser in the real 0.6B 8-bit and 1.7B 4-bit geometries, random weights
// generated into a temporary folder: 10 s of audio through the encoder, the prefill and
// 40 greedy tokens. Side by side in the same run:
//  - "of_limit": the decode rate over its read limit, round by round: the step's own
//    weight bytes read by its own workers in its own chunks ("read_GB_s",
//    support/WeightRead.h) before and after each round, against the mean of the two;
//    goal >= 0.7. "sweep_GB_s" is the older yardstick, 1 GiB summed by as many threads;
//  - "torch_x": the PyTorch float32 reference (qwen3_asr_torch_reference.py, weights
//    dequantised) time over ours for the same work; goal >= 2;
//  - "rtf": whole-path time over 10 s; goal <= 0.3 for the 0.6B model.
// "BM_Small8bitDecode" repeats the 0.6B decode alone (random audio rows as the prompt,
// one prefill, then rounds of 40 tokens from the same cache position), so its rate and
// "of_limit" average over several rounds instead of one; "best_tok_s" is the fastest
// round's rate and "best_of_limit" the highest round's share.
// Then 5 s and 120 s dictations on the 0.6B model through the library entry with the
// engine's token budget (20 a second, 448 to 4096), stopped after 40 generated tokens
// (random weights never end), after a short pass that makes the mapped weights resident:
// "peak_MiB" is the resident memory the dictation adds at its peak; goal: it follows the tokens generated, far below "budget_kv_MiB", what a
// key-value cache for the whole budget would take.
//   build/bench_qwen3_asr --benchmark_counters_tabular=true
// HUSHWRIGHT_THREADS=N runs the graphs on N threads (default: one per core, at most 8); the
// decode steps run in order and share only their products and attention with N - 1 workers.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "MLXCommon/Graph.h"
#include "MLXCommon/Memory.h"
#include "Platform/Cancellation.h"
#include "Qwen3ASR/Recogniser.h"
#include "support/CopyBandwidth.h"
#include "support/WeightRead.h"
#include "support/ModelFixtures.h"
#include "support/PeakMemory.h"

using namespace Qwen3ASR;
namespace fs = std::filesystem;

namespace {

double seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

using BenchSupport::readBandwidth;

// Tensors written with random contents: quantised words, bfloat16 scales and floats.
class Writer {
public:
    void quantized(const std::string& p, std::int64_t rows, std::int64_t cols, int bits) {
        add(p + ".weight", "U32", {rows, cols * bits / 32}, 'q');
        add(p + ".scales", "BF16", {rows, cols / 64}, 's');
        add(p + ".biases", "BF16", {rows, cols / 64}, 'b');
    }
    void dense(const std::string& name, std::vector<std::int64_t> shape, char kind = 'w') { add(name, "BF16", shape, kind); }
    void write(const fs::path& file) {
        nlohmann::json header = nlohmann::json::object();
        std::uint64_t offset = 0;
        for (const auto& t : tensors_) {
            header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + t.bytes}}};
            offset += t.bytes;
        }
        std::string text = header.dump();
        text.append((8 - text.size() % 8) % 8, ' ');
        std::ofstream out(file, std::ios::binary);
        const std::uint64_t n = text.size();
        out.write(reinterpret_cast<const char*>(&n), 8);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        std::mt19937_64 rng(7);
        std::vector<std::uint16_t> half;
        for (const auto& t : tensors_) {
            if (t.kind == 'q') {
                std::vector<std::uint64_t> words(t.bytes / 8 + 1);
                for (auto& w : words) w = rng();
                out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(t.bytes));
                continue;
            }
            half.resize(t.bytes / 2);
            std::normal_distribution<float> normal(0.0f, t.kind == 'n' ? 0.05f : 0.02f);
            for (auto& h : half) {
                float v = t.kind == 's' ? 0.002f : t.kind == 'b' ? -0.1f : t.kind == 'n' ? 1.0f + normal(rng) : normal(rng);
                std::uint32_t bits;
                std::memcpy(&bits, &v, 4);
                h = static_cast<std::uint16_t>(bits >> 16);
            }
            out.write(reinterpret_cast<const char*>(half.data()), static_cast<std::streamsize>(t.bytes));
        }
    }

private:
    struct Tensor {
        std::string name, dtype;
        std::vector<std::int64_t> shape;
        std::uint64_t bytes;
        char kind;
    };
    void add(const std::string& name, const char* dtype, std::vector<std::int64_t> shape, char kind) {
        std::uint64_t n = std::string(dtype) == "U32" ? 4 : 2;
        for (const auto d : shape) n *= static_cast<std::uint64_t>(d);
        tensors_.push_back({name, dtype, std::move(shape), n, kind});
    }
    std::vector<Tensor> tensors_;
};

void writeModel(const fs::path& folder, const Qwen3AudioEncoderConfig& e, const TextDecoderConfig& d) {
    fs::create_directories(folder);
    Writer w;
    const std::int64_t ch = e.downsampleHiddenSize;
    w.dense("audio_tower.conv2d1.weight", {ch, 3, 3, 1});
    w.dense("audio_tower.conv2d1.bias", {ch});
    for (const char* c : {"conv2d2", "conv2d3"}) {
        w.dense(std::string("audio_tower.") + c + ".weight", {ch, 3, 3, ch});
        w.dense(std::string("audio_tower.") + c + ".bias", {ch});
    }
    w.dense("audio_tower.conv_out.weight", {e.dModel, e.convOutInputDim});
    for (std::int64_t i = 0; i < e.encoderLayers; ++i) {
        const std::string p = "audio_tower.layers." + std::to_string(i) + ".";
        for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            w.dense(p + "self_attn." + proj + ".weight", {e.dModel, e.dModel});
            w.dense(p + "self_attn." + proj + ".bias", {e.dModel});
        }
        for (const char* n : {"self_attn_layer_norm", "final_layer_norm"}) {
            w.dense(p + n + ".weight", {e.dModel}, 'n');
            w.dense(p + n + ".bias", {e.dModel});
        }
        w.dense(p + "fc1.weight", {e.encoderFFNDim, e.dModel});
        w.dense(p + "fc1.bias", {e.encoderFFNDim});
        w.dense(p + "fc2.weight", {e.dModel, e.encoderFFNDim});
        w.dense(p + "fc2.bias", {e.dModel});
    }
    w.dense("audio_tower.ln_post.weight", {e.dModel}, 'n');
    w.dense("audio_tower.ln_post.bias", {e.dModel});
    w.dense("audio_tower.proj1.weight", {e.dModel, e.dModel});
    w.dense("audio_tower.proj1.bias", {e.dModel});
    w.dense("audio_tower.proj2.weight", {e.outputDim, e.dModel});
    w.dense("audio_tower.proj2.bias", {e.outputDim});
    const int bits = static_cast<int>(d.bits);
    w.quantized("model.embed_tokens", d.vocabSize, d.hiddenSize, bits);
    w.dense("model.norm.weight", {d.hiddenSize}, 'n');
    const std::int64_t q = d.numHeads * d.headDim, kv = d.numKVHeads * d.headDim;
    for (std::int64_t i = 0; i < d.numLayers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        w.quantized(p + "self_attn.q_proj", q, d.hiddenSize, bits);
        w.quantized(p + "self_attn.k_proj", kv, d.hiddenSize, bits);
        w.quantized(p + "self_attn.v_proj", kv, d.hiddenSize, bits);
        w.quantized(p + "self_attn.o_proj", d.hiddenSize, q, bits);
        w.dense(p + "self_attn.q_norm.weight", {d.headDim}, 'n');
        w.dense(p + "self_attn.k_norm.weight", {d.headDim}, 'n');
        w.dense(p + "input_layernorm.weight", {d.hiddenSize}, 'n');
        w.dense(p + "post_attention_layernorm.weight", {d.hiddenSize}, 'n');
        w.quantized(p + "mlp.gate_proj", d.intermediateSize, d.hiddenSize, bits);
        w.quantized(p + "mlp.up_proj", d.intermediateSize, d.hiddenSize, bits);
        w.quantized(p + "mlp.down_proj", d.hiddenSize, d.intermediateSize, bits);
    }
    w.write(folder / "model.safetensors");
}

// The weights a decode step reads, in the order it multiplies them (after a first call
// has stacked q/k/v and gate/up).
BenchSupport::WeightRead stepWeights(const QuantizedTextModel& m) {
    std::vector<const MLXCommon::QuantizedMatrix*> matrices;
    for (const auto& l : m.layers) {
        for (const auto* p : {&l->selfAttn.qProj, &l->selfAttn.kProj, &l->selfAttn.vProj, &l->selfAttn.oProj,
                              &l->mlp.gateProj, &l->mlp.upProj, &l->mlp.downProj}) {
            matrices.push_back(&p->matrix());
        }
    }
    matrices.push_back(&m.embedTokens.matrix());
    return BenchSupport::WeightRead(matrices);
}

void run(benchmark::State& state, const char* modelId) {
    const ASRModelSize size = ASRModelSizes::detect(modelId);
    const int bits = ASRModelSizes::detectBits(modelId);
    const auto& enc = ASRModelSizes::audioConfig(size);
    const auto& dec = ASRModelSizes::textConfig(size, bits);
    ModelFixtures::TemporaryFolder tmp;
    const fs::path folder = tmp.path() / "model";
    writeModel(folder, enc, dec);
    auto model = MLX::Qwen3ASRModel::fromPretrained(modelId, folder, true);
    QuantizedTextModel& decoder = *model->decoder();
    std::vector<float> audio(160000);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (auto& s : audio) s = noise(rng);
    constexpr int tokens = 40;
    if (const char* threads = std::getenv("HUSHWRIGHT_THREADS")) MLXCommon::Graph::setThreads(std::atoi(threads));
    state.counters["threads"] = MLXCommon::Graph::threads();

    double encodeS = 0, prefillS = 0, decodeS = 0, ofLimit = 0, bandwidth = 0, bytesPerToken = 1;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const auto features = model->featureExtractor().extractFeatures(audio);
        const auto rows = model->audioEncoder()(features);
        const auto embeds = rows.reshaped({1, rows.dim(0), rows.dim(1)});
        encodeS = seconds(t0);
        t0 = std::chrono::steady_clock::now();
        const auto prompt = buildPromptTokenIds(std::string("English"), std::nullopt, nullptr);
        const auto input = promptEmbeddings(embeds, decoder, prompt);
        KVCache cache = decoder.makeCache(1, input.dim(1) + tokens + 1);
        const auto logits = decoder.logits(decoder(nullptr, &input, std::nullopt, cache));
        prefillS = seconds(t0);
        auto weights = stepWeights(decoder);
        BenchSupport::LimitShares shares(weights);
        t0 = std::chrono::steady_clock::now();
        std::int32_t y = argMax(logits.data<float>(), static_cast<std::size_t>(logits.dim(-1)));
        for (int i = 1; i < tokens; ++i) {
            const auto next = decoder.stepLogits(MLXCommon::Array::fromInts({1, 1}, {y}), cache);
            y = argMax(next.data<float>(), static_cast<std::size_t>(next.dim(-1)));
        }
        decodeS = seconds(t0);
        shares.round(decodeS, (tokens - 1) * weights.bytes());
        state.SetIterationTime(encodeS + prefillS + decodeS);
        ofLimit = shares.mean();
        bandwidth = shares.bandwidth();
        bytesPerToken = weights.bytes();
    }
    const double total = encodeS + prefillS + decodeS;
    const double rate = (tokens - 1) / decodeS;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["encoder_s"] = encodeS;
    state.counters["prefill_s"] = prefillS;
    state.counters["decode_tok_s"] = rate;
    state.counters["read_GB_s"] = bandwidth / 1e9;
    state.counters["limit_tok_s"] = bandwidth / bytesPerToken;
    state.counters["of_limit"] = ofLimit;
    state.counters["sweep_GB_s"] = readBandwidth(MLXCommon::Graph::threads()) / 1e9;
    state.counters["rtf"] = total / 10.0;
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;

    // The PyTorch reference on the same folder.
    const char* source = std::getenv("HUSHWRIGHT_SOURCE_DIR");
    const fs::path script = fs::path(source ? source : ".") / "bench/Qwen3ASR/qwen3_asr_torch_reference.py";
    const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + folder.string() + "' " +
                                std::to_string(enc.dModel) + " " + std::to_string(enc.encoderAttentionHeads) + " " +
                                std::to_string(enc.encoderLayers) + " " + std::to_string(dec.hiddenSize) + " " +
                                std::to_string(dec.numLayers) + " " + std::to_string(bits) + " " + std::to_string(tokens);
    if (FILE* pipe = popen(command.c_str(), "r")) {
        double te = 0, tp = 0, td = 0;
        if (std::fscanf(pipe, "%lf %lf %lf", &te, &tp, &td) == 3 && te + tp + td > 0) {
            state.counters["torch_s"] = te + tp + td;
            state.counters["torch_x"] = (te + tp + td) / total;
        }
        pclose(pipe);
    }
}

// The 0.6B 8-bit recogniser of random weights written into `folder`.
std::unique_ptr<MLX::Qwen3ASRModel> smallModel(const fs::path& folder) {
    writeModel(folder, Qwen3AudioEncoderConfig::small(), TextDecoderConfig::small8bit());
    return MLX::Qwen3ASRModel::fromPretrained("quarnel/Qwen3-ASR-0.6B-MLX-8bit", folder, true);
}

void BM_Small8bitDecode(benchmark::State& state) {
    const auto& dec = TextDecoderConfig::small8bit();
    ModelFixtures::TemporaryFolder tmp;
    auto model = smallModel(tmp.path() / "model");
    QuantizedTextModel& decoder = *model->decoder();
    if (const char* threads = std::getenv("HUSHWRIGHT_THREADS")) MLXCommon::Graph::setThreads(std::atoi(threads));
    state.counters["threads"] = MLXCommon::Graph::threads();
    // The audio rows of 10 s, as the encoder would hand them on.
    const std::int64_t rows = model->audioEncoder().outputLength(1000);
    std::vector<float> values(static_cast<std::size_t>(rows * dec.hiddenSize));
    std::mt19937 rng(4);
    std::normal_distribution<float> normal(0.0f, 0.5f);
    for (auto& v : values) v = normal(rng);
    const auto embeds = MLXCommon::Array::fromFloats({1, rows, dec.hiddenSize}, values);
    const auto input = promptEmbeddings(embeds, decoder, buildPromptTokenIds(std::string("English"), std::nullopt, nullptr));
    constexpr int tokens = 40;
    KVCache prompt = decoder.makeCache(1, input.dim(1) + tokens + 1);
    const auto logits = decoder.logits(decoder(nullptr, &input, std::nullopt, prompt));
    const std::int32_t first = argMax(logits.data<float>(), static_cast<std::size_t>(logits.dim(-1)));
    auto weights = stepWeights(decoder);
    BenchSupport::LimitShares shares(weights);
    double decodeS = 0, bestS = 1e30;
    for (auto _ : state) {
        // Shares the prompt's storage: each round writes the same positions after it.
        KVCache cache = prompt;
        const auto t0 = std::chrono::steady_clock::now();
        std::int32_t y = first;
        for (int i = 1; i < tokens; ++i) {
            const auto next = decoder.stepLogits(MLXCommon::Array::fromInts({1, 1}, {y}), cache);
            y = argMax(next.data<float>(), static_cast<std::size_t>(next.dim(-1)));
        }
        const double s = seconds(t0);
        decodeS += s;
        bestS = std::min(bestS, s);
        state.SetIterationTime(s);
        shares.round(s, (tokens - 1) * weights.bytes());
    }
    const double rate = static_cast<double>(state.iterations()) * (tokens - 1) / decodeS;
    state.counters["decode_tok_s"] = rate;
    state.counters["read_GB_s"] = shares.bandwidth() / 1e9;
    state.counters["limit_tok_s"] = shares.bandwidth() / weights.bytes();
    state.counters["of_limit"] = shares.mean();
    // The fastest round, the one least disturbed by other work on the machine, and the
    // round closest to its limit.
    state.counters["best_tok_s"] = (tokens - 1) / bestS;
    state.counters["best_of_limit"] = shares.best();
    // The old yardstick: a sweep of 1 GiB by as many plain threads.
    state.counters["sweep_GB_s"] = readBandwidth(MLXCommon::Graph::threads()) / 1e9;
}

void BM_Dictation(benchmark::State& state) {
    const auto& dec = TextDecoderConfig::small8bit();
    ModelFixtures::TemporaryFolder tmp;
    auto model = smallModel(tmp.path() / "model");
    if (const char* threads = std::getenv("HUSHWRIGHT_THREADS")) MLXCommon::Graph::setThreads(std::atoi(threads));
    const std::int64_t clipSeconds = state.range(0);
    std::vector<float> audio(static_cast<std::size_t>(clipSeconds * 16000));
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (auto& s : audio) s = noise(rng);
    Qwen3DecodingOptions options;  // the engine's: long-input n-gram ban above 15 s
    options.language = "English";
    options.maxTokens = static_cast<int>(std::clamp<std::int64_t>(clipSeconds * 20, 448, 4096));
    constexpr int generated = 40;
    // One short pass first: the mapped weights become resident and are not counted as the
    // dictation's own memory.
    try {
        int warm = 0;
        (void)model->transcribe(std::span<const float>(audio.data(), 16000), 16000, options,
                                CancellationCheck([&] {
                                    if (++warm > 6) Platform::throwCancellation();
                                }));
    } catch (const Platform::CancellationError&) {
    }
    double peak = 0, elapsed = 0;
    for (auto _ : state) {
        const BenchSupport::PeakMemory memory;
        const auto t0 = std::chrono::steady_clock::now();
        // Before any work, after the features, before the prefill and the loop, then one a token.
        int checks = 0;
        try {
            (void)model->transcribe(audio, 16000, options, CancellationCheck([&] {
                                        if (++checks > 4 + generated) Platform::throwCancellation();
                                    }));
        } catch (const Platform::CancellationError&) {
        }
        elapsed = seconds(t0);
        peak = memory.aboveStartMiB();
        state.SetIterationTime(elapsed);
    }
    const double promptTokens = static_cast<double>(model->audioEncoder().outputLength(clipSeconds * 100)) + 20;
    const double bytesPerPosition = static_cast<double>(dec.numLayers * 2 * dec.numKVHeads * dec.headDim * 2);
    state.counters["budget"] = options.maxTokens;
    state.counters["peak_MiB"] = peak;
    state.counters["budget_kv_MiB"] = (promptTokens + options.maxTokens) * bytesPerPosition / 1048576.0;
}

void BM_Small8bit(benchmark::State& state) { run(state, "quarnel/Qwen3-ASR-0.6B-MLX-8bit"); }
void BM_Large4bit(benchmark::State& state) { run(state, "quarnel/Qwen3-ASR-1.7B-MLX-4bit"); }

} // namespace

BENCHMARK(BM_Small8bit)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Small8bitDecode)->UseManualTime()->Iterations(8)->Unit(benchmark::kSecond);
BENCHMARK(BM_Large4bit)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Dictation)->Arg(5)->Arg(120)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
