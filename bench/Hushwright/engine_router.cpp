// Router latency: from transcribe() on the main thread, through the router's
// executor to the engine and back onto the main queue, with an engine that
// answers at once. Goal: under 1 ms.

#include <benchmark/benchmark.h>

#include "Hushwright/Recognition/SpeechEngine.h"
#include "Platform/MainQueue.h"

namespace {

class InstantEngine final : public Hushwright::SpeechRecognitionEngine {
public:
    void load(const std::string&, VoiceCore::EngineID) override {}
    std::string transcribe(std::span<const float> samples, const VoiceCore::RecognitionLanguagePreferences&, bool,
                           Hushwright::CancellationFlag&, std::stop_token) override {
        return samples.empty() ? "" : "text";
    }
    void unload() override {}
};

void BM_RouterTranscribeRoundTrip(benchmark::State& state) {
    Platform::RunLoopMainQueue queue;
    Hushwright::EngineRouter router(queue, false,
                                    [](VoiceCore::EngineID, bool) { return std::make_shared<InstantEngine>(); });
    auto loaded = router.load(VoiceCore::EngineID::qwen06, "/bench");
    queue.runUntil([&] { return loaded.ready(); }, std::chrono::seconds(10));
    const VoiceCore::RecognitionLanguagePreferences japanese{VoiceCore::RecognitionLanguage::japanese};
    const std::vector<float> samples(static_cast<std::size_t>(state.range(0)), 0.1f);
    for (auto _ : state) {
        auto text = router.transcribe(samples, japanese);
        queue.runUntil([&] { return text.ready(); }, std::chrono::seconds(10));
        benchmark::DoNotOptimize(text.outcome().value());
    }
}

}  // namespace

// One second and two minutes of audio (the samples are copied into the request).
BENCHMARK(BM_RouterTranscribeRoundTrip)->Arg(16'000)->Arg(120 * 16'000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
