// The local store on a large history. Targets: opening the store and loading
// 100,000 records under 300 ms, putting one record under 2 ms, loading a
// dictionary of 1,000 entries under 20 ms.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>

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

// Rows as the store writes them, in one transaction: a put per row would wait
// for the disk 101,000 times before the first measurement.
void fill(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    auto insert = [db](const char* sql, const std::string& id, const std::string& payload, double created) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, payload.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(statement, 3, created);
        if (sqlite3_step(statement) != SQLITE_DONE)
            std::abort();
        sqlite3_finalize(statement);
    };
    for (int i = 0; i < 100'000; ++i) {
        const auto r = record(i);
        insert("INSERT INTO transcripts (id,payload,created) VALUES (?,?,?)", r.id.uuidString(),
               VoiceCore::json::dump(r.toJSON()), r.startedAt.unixSeconds());
    }
    for (int i = 0; i < 1'000; ++i) {
        VoiceCore::DictionaryEntry e;
        e.id = VoiceCore::UUID::random();
        e.reading = "よみ" + std::to_string(i);
        e.replacement = "読み" + std::to_string(i);
        insert("INSERT INTO dictionary (id,payload) VALUES (?,?)", e.id.uuidString(), VoiceCore::json::dump(e.toJSON()),
               0);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_close(db);
}

// One filled database per process, shared by the benchmarks.
const std::filesystem::path& filledStore() {
    static ModelFixtures::TemporaryFolder folder;
    static const std::filesystem::path dir = [] {
        auto path = folder.path() / "store";
        { Hushwright::LocalStore schema(path); }
        fill(path / Hushwright::LocalStore::fileName);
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
