// TranscriptProcessor::process on a long mixed Japanese/English transcript
// against a large dictionary, and on a typical dictation.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "VoiceCore/TranscriptProcessor.h"

using namespace VoiceCore;

namespace {

// A xorshift generator that updates the caller's state in place. The state must not be zero, since
// zero would yield zero forever.
std::uint64_t nextRandom(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Katakana and Latin readings of varied lengths, none of which repeat.
std::vector<DictionaryEntry> dictionary(std::size_t count) {
    static const std::vector<std::string> kana{"ア", "イ", "ウ", "エ", "オ", "カ", "キ", "ク", "ケ", "コ",
                                               "サ", "シ", "ス", "タ", "テ", "ナ", "ニ", "マ", "ラ", "ル"};
    // The fixed seed gives the same readings on every run, so timings can be compared; only the
    // UUIDs differ.
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    std::vector<DictionaryEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        std::string reading;
        if (i % 2 == 0) {
            // Even entries get 2 to 7 kana, odd ones 3 to 10 lowercase letters. The length is
            // drawn once, in the loop's initializer.
            for (std::uint64_t k = 0, n = 2 + nextRandom(state) % 6; k < n; ++k) reading += kana[nextRandom(state) % kana.size()];
        } else {
            for (std::uint64_t k = 0, n = 3 + nextRandom(state) % 8; k < n; ++k)
                reading += static_cast<char>('a' + nextRandom(state) % 26);
        }
        entries.push_back({UUID::random(), reading, "R" + std::to_string(i), "General", true, DictionaryOrigin::manual});
    }
    return entries;
}

// Japanese sentences with English words, some of which are dictionary readings.
std::string transcript(std::size_t characters, const std::vector<DictionaryEntry>& entries) {
    static const std::vector<std::string> pieces{"今日は", "会議で", "新しい", "について話しました。", "えーと、", "the deploy ",
                                                 "そして", "release notes ", "を確認して", "ください。", "API ", "です。"};
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::string text;
    std::size_t count = 0;
    // Stops after the piece that reaches the target, so the text can run over by part of a piece.
    while (count < characters) {
        // About one piece in five is a dictionary reading, which gives the processor matches to
        // find. The entries must not be empty, or the remainder would divide by zero.
        const std::string& piece = nextRandom(state) % 5 == 0 ? entries[nextRandom(state) % entries.size()].reading
                                                              : pieces[nextRandom(state) % pieces.size()];
        text += piece;
        // Counts code points by skipping UTF-8 continuation bytes: "今日は" is 9 bytes but adds 3.
        for (unsigned char c : piece) count += (c & 0xC0) != 0x80;
    }
    return text;
}

// Dictionary and text are built before the loop, so only process is timed. Both are reused
// unchanged, so every iteration handles the same input.
void run(benchmark::State& state, std::size_t characters, std::size_t entryCount) {
    const auto entries = dictionary(entryCount);
    const auto text = transcript(characters, entries);
    for (auto _ : state) {
        auto result = TranscriptProcessor::process(text, entries, true);
        benchmark::DoNotOptimize(result);
    }
}

void BM_Process_2000chars_1000entries(benchmark::State& state) { run(state, 2000, 1000); }
void BM_Process_200chars_100entries(benchmark::State& state) { run(state, 200, 100); }

}  // namespace

BENCHMARK(BM_Process_2000chars_1000entries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Process_200chars_100entries)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
