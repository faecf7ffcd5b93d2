// The local store on a large history. Targets: opening the store and loading
// 100,000 records under 300 ms, putting one record under 2 ms, loading a
// dictionary of 1,000 entries under 20 ms.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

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

// This process's minor page faults and CPU seconds so far.
struct Usage {
    double faults = 0, cpuSeconds = 0;

    static Usage now() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        auto seconds = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
        return {double(usage.ru_minflt), seconds(usage.ru_utime) + seconds(usage.ru_stime)};
    }
};

void openAndLoad(const std::filesystem::path& dir) {
    Hushwright::LocalStore store(dir);
    auto records = store.records();
    benchmark::DoNotOptimize(records.data());
}

// Repeated in one process: later rounds find the heap grown by earlier ones.
void BM_OpenAndLoadHistory(benchmark::State& state) {
    const auto& dir = filledStore();
    const Usage before = Usage::now();
    for (auto _ : state)
        openAndLoad(dir);
    state.counters["faults"] =
        benchmark::Counter(Usage::now().faults - before.faults, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OpenAndLoadHistory)->Unit(benchmark::kMillisecond);

// The child side of the next benchmark: one open and load in a fresh process,
// its wall seconds, CPU seconds and page faults written to standard output.
int openAndLoadOnce(const char* dir) {
    const Usage before = Usage::now();
    const auto start = std::chrono::steady_clock::now();
    openAndLoad(dir);
    const Usage after = Usage::now();
    const double out[3] = {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                           after.cpuSeconds - before.cpuSeconds, after.faults - before.faults};
    return write(STDOUT_FILENO, out, sizeof out) == sizeof out ? 0 : 1;
}

// As at application start: a new process whose heap has never held a history.
void BM_OpenAndLoadHistoryInFreshProcess(benchmark::State& state) {
    const auto& dir = filledStore();
    double cpu = 0, faults = 0;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0)
            std::abort();
        const pid_t child = fork();
        if (child == 0) {
            dup2(fds[1], STDOUT_FILENO);
            execl("/proc/self/exe", "bench_local_store", "--open-and-load-once", dir.c_str(), nullptr);
            _exit(127);
        }
        close(fds[1]);
        double in[3] = {};
        const bool complete = read(fds[0], in, sizeof in) == sizeof in;
        close(fds[0]);
        waitpid(child, nullptr, 0);
        if (!complete)
            std::abort();
        state.SetIterationTime(in[0]);
        cpu += in[1];
        faults += in[2];
    }
    state.counters["cpu_ms"] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["faults"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OpenAndLoadHistoryInFreshProcess)->Unit(benchmark::kMillisecond)->UseManualTime();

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

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--open-and-load-once")
        return openAndLoadOnce(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
