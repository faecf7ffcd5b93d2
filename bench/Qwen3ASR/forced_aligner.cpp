// The forced aligner and streaming recognition in the real 0.6B geometries, random
// weights set in memory. Side by side in the same run:
//  - "rtf": align time over the audio's length (20 s, 60 words); goal <= 0.3 on 8 threads;
//  - "of_bound": our time over the FLOPs of the pass divided by the matmul throughput
//    measured here on the same layers ("bound_s"); goal <= 2;
//  - "torch_x": the PyTorch float32 reference (forced_aligner_torch_reference.py, same
//    geometry and lengths) time over ours; goal >= 2;
//  - "encoder_s": features and audio encoder alone, the part of "align_s" before the decoder;
//  - peak memory: "peak_rss_MB" of the process and "peak_arrays_MB" of our arrays;
//  - alignLong on 120 s with 400 words, each pass stalling after 30 s: "passes" (at most
//    10), "words" aligned in all, "rtf" of the whole;
//  - StreamingASR on 60 s of spoken sentences (0.6B 4-bit recogniser, real Silero
//    weights): "rtf" with partials off (goal <= 0.35) and on, and their ratio "growth".
//   build/bench_forced_aligner --benchmark_counters_tabular=true
// HUSHWRIGHT_THREADS=N runs the graphs on N threads (default: one per core, at most 8);
// HUSHWRIGHT_TORCH=0 leaves the PyTorch reference out (for quick profiling runs).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "AudioCommon/AudioFileLoader.h"
#include "MLXCommon/Graph.h"
#include "MLXCommon/Memory.h"
#include "Qwen3ASR/ForcedAligner.h"
#include "Qwen3ASR/StreamingASR.h"
#include "support/ModelFixtures.h"

using namespace Qwen3ASR;
using MLXCommon::Array;
using MLXCommon::DType;
namespace fs = std::filesystem;

namespace {

double since(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

fs::path sourceDir() {
    const char* source = std::getenv("HUSHWRIGHT_SOURCE_DIR");
    return source ? fs::path(source) : fs::current_path();
}

void useThreads(benchmark::State& state) {
    if (const char* threads = std::getenv("HUSHWRIGHT_THREADS")) MLXCommon::Graph::setThreads(std::atoi(threads));
    state.counters["threads"] = MLXCommon::Graph::threads();
}

// Every parameter replaced by random values of its shape: packed words at random,
// scales 0.002 and biases -0.1 (values within +-0.25), norms near 1, the rest small.
void randomize(MLXCommon::Module& module, std::uint64_t seed) {
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    module.mapParameters([&](const std::string& path, const Array& p) {
        const auto n = static_cast<std::size_t>(p.size());
        if (p.dtype() == DType::uint32) {
            std::vector<std::uint32_t> words(n);
            for (auto& w : words) w = static_cast<std::uint32_t>(next());
            return Array::fromWords(p.shape(), words);
        }
        const bool isNorm = path.find("orm") != std::string::npos || path.find("ln_") != std::string::npos;
        std::vector<float> values(n);
        for (auto& v : values) {
            const float u = static_cast<float>(next() >> 40) / static_cast<float>(1ull << 24) - 0.5f;
            if (path.ends_with("scales")) v = 0.002f;
            else if (path.ends_with("biases")) v = -0.1f;
            else if (path.ends_with("bias")) v = 0.02f * u;
            else if (isNorm) v = 1.0f + 0.1f * u;
            else v = 0.07f * u;
        }
        return Array::fromFloatsAs(p.shape(), values, p.ndim() >= 2 ? DType::bfloat16 : DType::float32);
    });
}

// Two tokens per word, as a subword vocabulary gives for ordinary English.
class TwoTokensAWord : public AudioCommon::TokenizerProtocol {
public:
    std::vector<int> encode(const std::string& text) const override {
        const auto h = static_cast<int>(std::hash<std::string>{}(text) % 150000);
        return {h, (h + 7) % 150000};
    }
    std::string decode(const std::vector<int>&) const override { return {}; }
};

std::unique_ptr<Qwen3ForcedAligner> randomAligner(ForcedAlignerVariant variant) {
    auto aligner = std::make_unique<Qwen3ForcedAligner>(Qwen3AudioEncoderConfig::forcedAligner(),
                                                        ForcedAlignerVariants::textConfig(variant), 5000,
                                                        ForcedAlignerVariants::usesFloatTextDecoder(variant));
    randomize(aligner->audioEncoder, 1);
    if (auto* f = aligner->floatDecoder()) randomize(*f, 2);
    if (auto* q = aligner->quantizedDecoder()) {
        randomize(*q, 2);
        q->prepare();
    }
    randomize(aligner->classifyHead, 3);
    aligner->tokenizer = std::make_shared<TwoTokensAWord>();
    return aligner;
}

std::vector<float> noise(std::size_t n) {
    std::vector<float> audio(n);
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    for (auto& s : audio) s = normal(rng);
    return audio;
}

std::string words(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? " word" : "word") + std::to_string(i);
    return out;
}

// Seconds of ggml matrix products per FLOP for a layer (best of three runs).
double secondsPerFlop(const MLXCommon::LinearLayer& layer, std::int64_t inputs, std::int64_t outputs,
                      std::int64_t rows) {
    const Array x = Array::fromFloats({1, rows, inputs}, noise(static_cast<std::size_t>(rows * inputs)));
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        MLXCommon::Graph g(static_cast<std::size_t>(rows * (inputs + outputs) * 16) + (64 << 20));
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(g.compute(layer(g, g.input(x)), 3));
        best = std::min(best, since(t0));
    }
    return best / (2.0 * static_cast<double>(rows * inputs * outputs));
}

struct Flops {
    double encoder = 0, decoder = 0;
};

// Multiply-adds x 2 of one pass: 20 chunks of the encoder, L decoder positions, the head.
Flops passFlops(const Qwen3AudioEncoderConfig& e, const TextDecoderConfig& d, std::int64_t frames, std::int64_t audio,
                std::int64_t length, std::int64_t slots) {
    Flops f;
    const double chunks = static_cast<double>((frames + 99) / 100), ch = static_cast<double>(e.downsampleHiddenSize);
    f.encoder += 2 * chunks * (64.0 * 50 * ch * 9 + 32.0 * 25 * ch * ch * 9 + 16.0 * 13 * ch * ch * 9);
    const double n = static_cast<double>(audio), dm = static_cast<double>(e.dModel);
    f.encoder += 2 * n * static_cast<double>(e.convOutInputDim) * dm;
    f.encoder += static_cast<double>(e.encoderLayers) *
                 (2 * n * (4 * dm * dm + 2 * dm * static_cast<double>(e.encoderFFNDim)) + 4 * n * 104 * dm);
    f.encoder += 2 * n * dm * dm + 2 * n * dm * static_cast<double>(e.outputDim);
    const double l = static_cast<double>(length), h = static_cast<double>(d.hiddenSize);
    const double q = static_cast<double>(d.numHeads * d.headDim), kv = static_cast<double>(d.numKVHeads * d.headDim);
    f.decoder = static_cast<double>(d.numLayers) *
                (2 * l * (h * q * 2 + h * kv * 2 + 3 * h * static_cast<double>(d.intermediateSize)) + 2 * l * l * q);
    f.decoder += 2 * static_cast<double>(slots) * h * 5000;
    return f;
}

void align(benchmark::State& state, ForcedAlignerVariant variant) {
    useThreads(state);
    const auto aligner = randomAligner(variant);
    const std::vector<float> audio = noise(20 * 16000);
    const std::string text = words(60);
    double alignS = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto aligned = aligner->align(std::span<const float>(audio), text, 16000, "English");
        alignS = since(t0);
        if (aligned.size() != 60) state.SkipWithError("not every word aligned");
        state.SetIterationTime(alignS);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The encoder's share of the pass, timed alone (features and encoder).
    const auto e0 = std::chrono::steady_clock::now();
    const Array features = aligner->featureExtractor.extractFeatures(audio);
    benchmark::DoNotOptimize(aligner->audioEncoder(features.reshaped({1, features.dim(0), features.dim(1)})));
    state.counters["encoder_s"] = since(e0);
    state.counters["align_s"] = alignS;
    state.counters["rtf"] = alignS / 20.0;
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["peak_arrays_MB"] = static_cast<double>(MLXCommon::Memory::peakMemory()) / 1048576.0;

    // The bound: this pass's FLOPs at the matmul rates of its own layers.
    const auto& e = aligner->audioEncoder.config;
    const auto& d = aligner->config.textDecoder;
    const std::int64_t frames = 2000, audioTokens = aligner->audioEncoder.outputLength(frames);
    const std::int64_t length = 15 + audioTokens + 60 * 4;
    const Flops flops = passFlops(e, d, frames, audioTokens, length, 120);
    const double encoderRate = secondsPerFlop(aligner->audioEncoder.layers[0]->fc1, e.dModel, e.encoderFFNDim, audioTokens);
    const MLXCommon::LinearLayer& decoderLayer =
        aligner->floatDecoder() ? static_cast<const MLXCommon::LinearLayer&>(aligner->floatDecoder()->layers[0]->mlp.gateProj)
                                : aligner->quantizedDecoder()->layers[0]->mlp.gateProj;
    const double decoderRate = secondsPerFlop(decoderLayer, d.hiddenSize, d.intermediateSize, length);
    const double bound = flops.encoder * encoderRate + flops.decoder * decoderRate;
    state.counters["GFLOP"] = (flops.encoder + flops.decoder) / 1e9;
    state.counters["bound_s"] = bound;
    state.counters["of_bound"] = alignS / bound;

    const char* torch = std::getenv("HUSHWRIGHT_TORCH");
    if (torch && std::strcmp(torch, "0") == 0) return;
    const std::string command = "/usr/bin/python3 '" +
                                (sourceDir() / "bench/Qwen3ASR/forced_aligner_torch_reference.py").string() + "' " +
                                std::to_string(frames) + " " + std::to_string(length) + " 120";
    if (FILE* pipe = popen(command.c_str(), "r")) {
        double torchS = 0;
        if (std::fscanf(pipe, "%lf", &torchS) == 1 && torchS > 0) {
            state.counters["torch_s"] = torchS;
            state.counters["torch_x"] = torchS / alignS;
        }
        pclose(pipe);
    }
}

void BM_Align4bit(benchmark::State& state) { align(state, ForcedAlignerVariant::mlx4bit); }
void BM_AlignBF16(benchmark::State& state) { align(state, ForcedAlignerVariant::bf16); }

void BM_AlignLong(benchmark::State& state) {
    useThreads(state);
    const auto aligner = randomAligner(ForcedAlignerVariant::mlx4bit);
    const std::vector<float> audio = noise(120 * 16000);
    const std::string text = words(400);
    int passes = 0;
    std::size_t aligned = 0;
    double total = 0;
    for (auto _ : state) {
        passes = 0;
        // Random weights give every word one time, so the first pass would stop at word 0.
        // Each pass runs the real network (its cost), then its words are timed as a model
        // that keeps the transcript's pace for the first 30 s of its audio and stalls there.
        const Qwen3ForcedAligner::AlignFunction counted = [&](std::span<const float> a, const std::string& t, int rate,
                                                               const std::string& language) {
            ++passes;
            auto timed = aligner->align(a, t, rate, language);
            const float pace = static_cast<float>(a.size()) / static_cast<float>(rate) / static_cast<float>(timed.size());
            for (std::size_t k = 0; k < timed.size(); ++k) {
                timed[k].startTime = std::min(30.0f, pace * static_cast<float>(k));
                timed[k].endTime = std::min(30.0f, timed[k].startTime + 0.8f * pace);
            }
            return timed;
        };
        const auto t0 = std::chrono::steady_clock::now();
        aligned = Qwen3ForcedAligner::alignLong(counted, aligner->tokenizer.get(), audio, text, 16000, "English").size();
        total = since(t0);
        state.SetIterationTime(total);
    }
    state.counters["passes"] = passes;
    state.counters["words"] = static_cast<double>(aligned);
    state.counters["rtf"] = total / 120.0;
}

// 60 s of spoken sentences with pauses, 16 kHz.
std::vector<float> speech(const fs::path& dir) {
    const std::vector<std::string> sentences = {
        "The quick brown fox jumps over the lazy dog near the river bank",
        "Please call me back tomorrow morning before the meeting starts",
        "It is raining again today so take an umbrella with you",
        "We will review the quarterly numbers after lunch on Friday"};
    std::vector<float> out;
    for (int i = 0; out.size() < 60 * 16000; ++i) {
        const auto raw = dir / "s.wav", wav = dir / "s16.wav";
        const std::string command = "espeak-ng -v en -s 150 -w '" + raw.string() + "' '" + sentences[i % 4] +
                                    "' && sox '" + raw.string() + "' -r 16000 -c 1 '" + wav.string() + "'";
        if (std::system(command.c_str()) != 0) return {};
        const auto clip = AudioCommon::AudioFileLoader::load(wav, 16000);
        out.insert(out.end(), clip.begin(), clip.end());
        out.insert(out.end(), 16000 * (i % 3 == 2 ? 2 : 1) / 2, 0.0f);
    }
    out.resize(60 * 16000);
    return out;
}

void BM_StreamingASR(benchmark::State& state) {
    useThreads(state);
    ModelFixtures::TemporaryFolder dir;
    const auto onnx = sourceDir() / ".deps/silero-vad/silero_vad_16k_op15.onnx";
    const std::string convert = "/usr/bin/python3 '" + (sourceDir() / "tests/SpeechVAD/silero_onnx_to_safetensors.py").string() +
                                "' '" + onnx.string() + "' '" + (dir.path() / "silero").string() + "'";
    const auto audio = speech(dir.path());
    if (std::system(convert.c_str()) != 0 || audio.empty()) {
        state.SkipWithError("no Silero weights or no speech");
        return;
    }
    auto vad = SpeechVAD::SileroVADModel::fromPretrained(std::nullopt, SpeechVAD::SileroVADEngine::mlx,
                                                         dir.path() / "silero", true);
    const auto& text = TextDecoderConfig::small();
    auto asr = std::make_shared<MLX::Qwen3ASRModel>(Qwen3AudioEncoderConfig::small(), text);
    randomize(asr->audioEncoder(), 4);
    auto decoder = std::make_unique<QuantizedTextModel>(text);
    randomize(*decoder, 5);
    decoder->prepare();
    asr->setTextDecoder(std::move(decoder));
    StreamingASR streaming(asr, vad);

    // Random weights never end a text: every range decodes its whole budget, about what
    // ten seconds of speech need.
    auto config = StreamingASRConfig::defaultConfig();
    config.maxTokens = 32;
    const auto run = [&](bool partials, int& finals, int& provisional) {
        config.emitPartialResults = partials;
        finals = provisional = 0;
        const auto t0 = std::chrono::steady_clock::now();
        auto stream = streaming.transcribeStream(audio, 16000, config);
        const double s = since(t0);
        while (auto segment = stream.next()) ++(segment->isFinal ? finals : provisional);
        return s;
    };
    double off = 0, on = 0;
    int finals = 0, provisional = 0, unused = 0;
    for (auto _ : state) {
        off = run(false, finals, unused);
        on = run(true, unused, provisional);
        state.SetIterationTime(off + on);
    }
    state.counters["rtf"] = off / 60.0;
    state.counters["rtf_partials"] = on / 60.0;
    state.counters["growth"] = on / off;
    state.counters["finals"] = finals;
    state.counters["partials"] = provisional;
}

} // namespace

BENCHMARK(BM_Align4bit)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AlignBF16)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AlignLong)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StreamingASR)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
