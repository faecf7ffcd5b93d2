// The local store on a large history. Targets: opening the store and loading
// 100,000 records under 300 ms, putting one record under 2 ms, loading a
// dictionary of 1,000 entries under 20 ms.
#include <benchmark/benchmark.h>

#include "Hushwright/App/LocalStore.h"
#include "support/ModelFixtures.h"

namespace {

VoiceCore::TranscriptRecord record(int i) {
    VoiceCore::TranscriptRecord r;
    r.id = VoiceCore::UUID::random();
    r.startedAt = VoiceCore::Date::fromUnixSeconds(1.7e9 + i);
    r.finishedAt = r.startedAt.addingSeconds(3);
    r.rawText = "きょうはいいてんきですね";
    r.normalizedText = "今日はいい天気ですね";
    r.finalText = "今日はいい天気ですね。";
    r.modelPath = "/home/user/.local/share/pamuli/Models/ggml-large-v3-turbo.bin";
    r.processingMilliseconds = 812;
    return r;
}

// One filled database per process, shared by the benchmarks.
const std::filesystem::path& filledStore() {
    static ModelFixtures::TemporaryFolder folder;
    static const std::filesystem::path dir = [] {
        auto path = folder.path() / "store";
        Hushwright::LocalStore store(path);
        for (int i = 0; i < 100'000; ++i)
            store.putRecord(record(i));
        for (int i = 0; i < 1'000; ++i) {
            VoiceCore::DictionaryEntry e;
            e.id = VoiceCore::UUID::random();
            e.reading = "よみ" + std::to_string(i);
            e.replacement = "読み" + std::to_string(i);
            store.putEntry(e);
        }
        return path;
    }();
    return dir;
}

void BM_OpenAndLoadHistory(benchmark::State& state) {
    const auto& dir = filledStore();
    for (auto _ : state) {
        Hushwright::LocalStore store(dir);
        auto records = store.records();
        benchmark::DoNotOptimize(records.data());
    }
}
BENCHMARK(BM_OpenAndLoadHistory)->Unit(benchmark::kMillisecond);

// The same read with the rows parsed as JSON but not decoded into records: the
// share of the load that is SQLite and parsing.
void BM_ReadHistoryRowsOnly(benchmark::State& state) {
    Hushwright::LocalStore store(filledStore());
    for (auto _ : state) {
        std::size_t rows = 0;
        store.read(Hushwright::LocalStore::Table::transcripts, Hushwright::LocalStore::Order::newestFirst,
                   [&](const VoiceCore::JsonValue&) { ++rows; });
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_ReadHistoryRowsOnly)->Unit(benchmark::kMillisecond);

// The rows' payload texts only: the share of the load that is SQLite alone.
void BM_ReadHistoryPayloadsOnly(benchmark::State& state) {
    Hushwright::LocalStore store(filledStore());
    for (auto _ : state) {
        std::size_t bytes = 0;
        store.readPayloads(Hushwright::LocalStore::Table::transcripts, Hushwright::LocalStore::Order::newestFirst,
                           [&](std::string_view payload) { bytes += payload.size(); });
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadHistoryPayloadsOnly)->Unit(benchmark::kMillisecond);

void BM_PutOneRecord(benchmark::State& state) {
    Hushwright::LocalStore store(filledStore());
    int i = 200'000;
    for (auto _ : state)
        store.putRecord(record(i++));
}
BENCHMARK(BM_PutOneRecord)->Unit(benchmark::kMillisecond);

void BM_LoadDictionary(benchmark::State& state) {
    Hushwright::LocalStore store(filledStore());
    for (auto _ : state) {
        auto entries = store.dictionaryEntries();
        benchmark::DoNotOptimize(entries.data());
    }
}
BENCHMARK(BM_LoadDictionary)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
