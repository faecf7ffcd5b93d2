// The work around the compiled models, the models themselves replaced by ones that
// answer at once (there is no compiled-model runtime here):
//  - "DecoderCallGlue": one decoder call's chunk (T 128, embeds [1, 128, 1024], positions,
//    mask [1, 1, 128, 1024]: about 1 MB written) and the greedy choice over 151936
//    logits; goal <= 0.2 ms. "bound_ms" is the time the bytes written take at the
//    machine's copy bandwidth, measured in the same run;
//  - "TranscriptionGlue": every call of a 30 s transcription (prefix, 390 audio rows in
//    4 chunks, suffix, 448 tokens) with its embeddings and choices;
//  - "TableLookup": 768 rows of 1024 halves widened from the mapped table; goal <= 0.5 ms;
//  - "AlignMemory": resident memory of the 297 MiB table mapping after one align of a
//    768-row prompt ("table_rss_MB", goal < 16) and of the whole process ("process_MB").
//   build/bench_coreml_glue --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "Qwen3ASR/CoreMLForcedAligner.h"
#include "Qwen3ASR/CoreMLTextDecoder.h"
#include "support/CopyBandwidth.h"
#include "support/ModelFixtures.h"
#include "support/ScriptedCoreML.h"

using namespace Qwen3ASR;
using AudioCommon::MLFeatureProvider;
using AudioCommon::MLFeatureValue;
using AudioCommon::MLMultiArray;
using AudioCommon::MLMultiArrayDataType;

namespace {

constexpr std::int64_t H = 1024, T = 128, S = 1024, V = 151936;

// Answers at once and keeps nothing of its inputs (as a real model's prediction).
class InstantModel : public AudioCommon::MLModel {
public:
    using Respond = std::function<MLFeatureProvider(const MLFeatureProvider&)>;
    explicit InstantModel(Respond respond) : respond_(std::move(respond)) {}
    MLFeatureProvider prediction(const MLFeatureProvider& in) override { return respond_(in); }
    MLFeatureProvider prediction(const MLFeatureProvider& in, AudioCommon::MLState&) override { return respond_(in); }
    std::shared_ptr<AudioCommon::MLState> makeState() override { return std::make_shared<AudioCommon::MLState>(); }

private:
    Respond respond_;
};

// Models that hand back prepared outputs (part 1 passes its rows on, as the real one's shape).
struct InstantDecoder {
    InstantDecoder() {
        std::vector<float> row(static_cast<std::size_t>(V));
        std::mt19937 random(3);
        std::normal_distribution<float> normal;
        for (auto& v : row) v = normal(random);
        logits = TestSupport::multiArray({1, 1, V}, row);
        embedding = TestSupport::multiArray({1, 1, H}, std::vector<float>(H, 0.25f));
        const auto answer = [](MLFeatureProvider out) {
            return std::make_shared<InstantModel>([out](const MLFeatureProvider&) { return out; });
        };
        auto e = answer({{"embedding", MLFeatureValue(embedding)}});
        auto p1 = std::make_shared<InstantModel>(
            [](const MLFeatureProvider& in) { return MLFeatureProvider{{"hidden_state", in.at("input_embeds")}}; });
        auto p2 = answer({{"logits", MLFeatureValue(logits)}});
        decoder = std::make_unique<CoreMLTextDecoder>(e, p1, p2, S, V, H, T);
    }
    MLMultiArray logits = MLMultiArray({1}, MLMultiArrayDataType::float32);
    MLMultiArray embedding = MLMultiArray({1}, MLMultiArrayDataType::float32);
    std::unique_ptr<CoreMLTextDecoder> decoder;
};

void DecoderCallGlue(benchmark::State& state) {
    InstantDecoder d;
    for (auto _ : state) {
        if (d.decoder->currentPosition + 1 > d.decoder->usableWindow()) {
            state.PauseTiming();
            d.decoder->resetCache();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(d.decoder->argmax(d.decoder->decoderStep(d.embedding)));
    }
    const double bytes = static_cast<double>(T * H * 4 + T * 4 + T * S * 4);
    state.counters["bound_ms"] = bytes / BenchSupport::copyBandwidth() * 2 * 1000;  // written once, read never
    state.counters["MB_written"] = bytes / 1e6;
}
BENCHMARK(DecoderCallGlue)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void TranscriptionGlue(benchmark::State& state) {
    InstantDecoder d;
    const std::vector<std::int32_t> prefix{151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669};
    const std::vector<std::int32_t> suffix{151670, 151645, 198, 151644, 77091, 198, 151704};
    const std::vector<float> audio(static_cast<std::size_t>(390 * H), 0.5f);
    int calls = 0;
    for (auto _ : state) {
        d.decoder->resetCache();
        d.decoder->decoderPrefillTokens(prefix);
        for (std::int64_t offset = 0; offset < 390; offset += std::min<std::int64_t>(T, 390 - offset)) {
            d.decoder->decoderPrefill(audio, offset, std::min<std::int64_t>(T, 390 - offset));
        }
        std::int32_t token = d.decoder->argmax(d.decoder->decoderPrefillTokens(suffix));
        for (int i = 1; i < 448; ++i) token = d.decoder->argmax(d.decoder->decoderStep(d.decoder->embed(token)));
        benchmark::DoNotOptimize(token);
        calls = 1 + 4 + 1 + 447;
    }
    state.counters["model_calls"] = calls;
}
BENCHMARK(TranscriptionGlue)->Unit(benchmark::kMillisecond)->MinTime(3.0);

struct Table {
    Table() {
        file = folder.path() / "embed_tokens.fp16.bin";
        ModelFixtures::writeFile(file, "");
        ModelFixtures::padSparse(file, static_cast<std::uint64_t>(152064) * 1024 * 2);
        // Real bytes in the rows a prompt reads, so the pages are in the page cache.
        std::mt19937 random(5);
        std::uniform_int_distribution<int> pick(0, 152063);
        for (int i = 0; i < 768; ++i) ids.push_back(pick(random));
        const int fd = ::open(file.c_str(), O_WRONLY);
        std::vector<std::uint16_t> row(1024, 0x3C00);  // 1.0
        for (const int id : ids) (void)!::pwrite(fd, row.data(), 2048, static_cast<off_t>(id) * 2048);
        ::close(fd);
    }
    ModelFixtures::TemporaryFolder folder;
    std::filesystem::path file;
    std::vector<int> ids;
};

void TableLookup(benchmark::State& state) {
    Table t;
    const CoreMLForcedAlignerEmbedding table(t.file, 152064, 1024);
    for (auto _ : state) benchmark::DoNotOptimize(table.embed(t.ids, 768, 1024).dataPointer());
    state.counters["bound_ms"] = (768.0 * 1024 * 2 + 768.0 * 1024 * 4) / BenchSupport::copyBandwidth() * 1000;
}
BENCHMARK(TableLookup)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Resident kB of the mapping that starts at `address`, from /proc/self/smaps.
double mappingRSSMB(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    char start[32];
    std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(address));
    while (std::getline(smaps, line)) {
        if (line.find('-') != std::string::npos && line.find(' ') > line.find('-') && std::isxdigit(line[0])) {
            inside = line.rfind(start, 0) == 0;
        } else if (inside && line.rfind("Rss:", 0) == 0) {
            return std::stod(line.substr(4)) / 1024.0;
        }
    }
    return -1;
}

double processRSSMB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

void AlignMemory(benchmark::State& state) {
    Table t;
    const std::int64_t fixedT = 768;
    const auto respond = [](MLFeatureProvider out) {
        return std::make_shared<InstantModel>([out](const MLFeatureProvider&) { return out; });
    };
    for (auto _ : state) {
        state.PauseTiming();
        const double before = processRSSMB();
        auto embedding = std::make_unique<CoreMLForcedAlignerEmbedding>(t.file, 152064, 1024);
        const void* address = embedding->table();
        const double mapped = mappingRSSMB(address);
        MLFeatureProvider encoded{{"audio_embeddings", MLFeatureValue(MLMultiArray({1, 390, 1024}, MLMultiArrayDataType::float16))},
                                  {"output_length", MLFeatureValue(TestSupport::multiArray({1}, {390}, MLMultiArrayDataType::int32))}};
        MLFeatureProvider logits{{"logits", MLFeatureValue(MLMultiArray({1, fixedT, 5000}, MLMultiArrayDataType::float16))}};
        CoreMLForcedAligner aligner(std::make_unique<CoreMLForcedAlignerEncoder>(respond(encoded), 1024), std::move(embedding),
                                    std::make_unique<CoreMLForcedAlignerDecoder>(respond(logits), fixedT), 5000, 0.08f);
        // A tokenizer whose ids spread over the whole table, 88 words of 1 + 2 slots: 15 + 390 + 352 rows.
        struct Spread : AudioCommon::TokenizerProtocol {
            std::vector<int> encode(const std::string& w) const override {
                return {static_cast<int>((std::hash<std::string>{}(w) * 2654435761u) % 152064), 77};
            }
            std::string decode(const std::vector<int>&) const override { return {}; }
        };
        aligner.tokenizer = std::make_shared<Spread>();
        std::string text;
        for (int i = 0; i < 88; ++i) text += "w" + std::to_string(i) + " ";
        const std::vector<float> audio(16000 * 20, 0.01f);
        state.ResumeTiming();
        benchmark::DoNotOptimize(aligner.align(std::span<const float>(audio), text, 16000, "English"));
        state.PauseTiming();
        state.counters["table_mapped_MB"] = mapped;
        state.counters["table_rss_MB"] = mappingRSSMB(address);
        state.counters["process_MB"] = processRSSMB() - before;
        state.ResumeTiming();
    }
}
BENCHMARK(AlignMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
