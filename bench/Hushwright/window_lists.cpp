// The main window's lists, recomputed on every change: the history filter
// plus day grouping (target: under 16 ms for 10,000 records; 100,000 shown;
// a search keystroke, historyPageRebuild/search, under 8 ms for 100,000),
// and the dictionary filter plus file-browser sort (under 16 ms for 10,000
// entries). Peer: a plain std::stable_sort by byte order of the same entries.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "Hushwright/UI/DictionaryPage.h"
#include "Hushwright/UI/HistoryPage.h"
#include "Hushwright/UI/WindowFixture.h"
#include "support/OffscreenApplication.h"

namespace {

using namespace Hushwright::UI;

std::vector<VoiceCore::TranscriptRecord> history(std::size_t count) {
    std::vector<VoiceCore::TranscriptRecord> records(count);
    const double now = VoiceCore::Date::fromTimePoint(std::chrono::system_clock::now()).secondsSinceReferenceDate;
    for (std::size_t i = 0; i < count; ++i) {
        records[i].id = VoiceCore::UUID::random();
        records[i].startedAt = {now - double(i) * 1800};  // about 48 a day
        records[i].finalText = "会議の議事録 " + std::to_string(i) + " 今日の打ち合わせでは予定を確認しました";
    }
    return records;
}

std::vector<VoiceCore::DictionaryEntry> dictionary(std::size_t count) {
    std::mt19937 random(7);
    std::vector<VoiceCore::DictionaryEntry> entries(count);
    const char* stems[] = {"項目", "item", "Next.js", "打ち合わせ", "Banana", "apple"};
    for (auto& e : entries) {
        e.id = VoiceCore::UUID::random();
        e.replacement = std::string(stems[random() % 6]) + std::to_string(random() % 5000);
        e.reading = "よみ" + std::to_string(random() % 5000);
    }
    return entries;
}

void historyFilterAndGroup(benchmark::State& state, const char* query) {
    const auto records = history(std::size_t(state.range(0)));
    const QString q = QString::fromUtf8(query);
    for (auto _ : state) benchmark::DoNotOptimize(historyGrouped(records, historyMatches(records, q), "Asia/Tokyo"));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(historyFilterAndGroup, all, "")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(historyFilterAndGroup, search, "議事録 12")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The page's whole rebuild after a search edit: filter, grouping, the day
// headings and the list's rows, on a real controller's published records
// (their folded texts indexed once, when the records came).
void historyPageRebuild(benchmark::State& state, const char* query) {
    offscreenApplication();
    windowtest::ControllerHarness harness;
    harness.withStore = false;
    auto controller = harness.make(true);
    controller->setRecords(history(std::size_t(state.range(0))));
    HistoryPageModel model(*controller, {});
    model.setClock([] { return VoiceCore::Date::fromTimePoint(std::chrono::system_clock::now()); }, "Asia/Tokyo",
                   "ja_JP");
    model.setQuery(QString::fromUtf8(query));
    for (auto _ : state) {
        model.rebuild();
        benchmark::DoNotOptimize(model.rowCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(historyPageRebuild, all, "")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(historyPageRebuild, search, "議事録 12")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void dictionaryFilterAndSort(benchmark::State& state, const char* query) {
    const auto entries = dictionary(std::size_t(state.range(0)));
    const QString q = QString::fromUtf8(query);
    for (auto _ : state) benchmark::DoNotOptimize(dictionaryEntries(entries, q, "ja_JP"));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(dictionaryFilterAndSort, all, "")->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dictionaryFilterAndSort, search, "item")->Arg(10'000)->Unit(benchmark::kMillisecond);

void byteOrderSortPeer(benchmark::State& state) {
    const auto entries = dictionary(std::size_t(state.range(0)));
    for (auto _ : state) {
        auto copy = entries;
        std::stable_sort(copy.begin(), copy.end(),
                         [](const auto& a, const auto& b) { return a.replacement < b.replacement; });
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(byteOrderSortPeer)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
