// Our WhisperEngine::transcribe against a bare whisper_full call with the
// same parameters, on the same tiny generated model and the same audio. The
// difference is the engine's own work (audio check, language choice with one
// language, segment joining, script check); the goal is within 5 %.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <whisper.h>

#include "Hushwright/Recognition/WhisperEngine.h"
#include "support/TinyWhisperModel.h"

namespace {

const Hushwright::WhisperEngineOptions options{{1, 8, 1, 8, 80, 51865}, {1, 1024, 1ull << 34}, 2};
const VoiceCore::RecognitionLanguagePreferences japanese{VoiceCore::RecognitionLanguage::japanese};

// The destructor removes the model file, so the path must stay valid for as long as an engine may
// load it. The process id in the name keeps two runs at once from writing to the same file.
struct Fixture {
    std::filesystem::path path;
    std::vector<float> audio;
    Fixture() {
        path = std::filesystem::temp_directory_path() / ("pamuli-bench-whisper-" + std::to_string(::getpid()) + ".bin");
        TestSupport::writeTinyWhisperModel(path);
        // The fixed seed gives the same noise on each run, so timings compare. 5 * 16'000 is
        // 80,000 samples, five seconds at whisper's 16 kHz.
        std::mt19937 random(3);
        std::uniform_real_distribution<float> d(-0.3f, 0.3f);
        audio.resize(5 * 16'000);
        for (auto& s : audio) s = d(random);
    }
    ~Fixture() { std::filesystem::remove(path); }
};

// Built on the first call, by whichever benchmark runs first, then shared; both therefore read the
// same model file and audio, and the file goes at process exit.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_WhisperEngineTranscribe(benchmark::State& state) {
    auto& f = fixture();
    Hushwright::WhisperEngine engine(false, options);
    engine.load(f.path.string(), VoiceCore::EngineID::whisperTurbo);
    Hushwright::CancellationFlag flag;
    for (auto _ : state) benchmark::DoNotOptimize(engine.transcribe(f.audio, japanese, false, flag, {}));
}

void BM_BareWhisperFull(benchmark::State& state) {
    auto& f = fixture();
    Hushwright::WhisperEngine engine(false, options);  // the same context set-up
    engine.load(f.path.string(), VoiceCore::EngineID::whisperTurbo);
    Hushwright::CancellationFlag flag;
    const int threads = Hushwright::WhisperEngine::threadCount(options.activeProcessors, false);
    for (auto _ : state) {
        // Built inside the loop, so setting up the parameters counts towards the measured time.
        auto params = Hushwright::WhisperEngine::baseParams(false, false, threads);
        // A fixed language matches the single preference given to the engine and spares whisper
        // its language detection.
        params.language = "ja";
        params.abort_callback = &Hushwright::WhisperEngine::abortCheck;
        // whisper_full keeps only this pointer, so the flag has to outlive the call.
        params.abort_callback_user_data = &flag;
        benchmark::DoNotOptimize(whisper_full(engine.context(), params, f.audio.data(), static_cast<int>(f.audio.size())));
        // The segment texts belong to the context and the next whisper_full replaces them, so they
        // are copied out within the same iteration.
        std::string text;
        for (int i = 0; i < whisper_full_n_segments(engine.context()); ++i)
            text += whisper_full_get_segment_text(engine.context(), i);
        benchmark::DoNotOptimize(text);
    }
}

}  // namespace

BENCHMARK(BM_WhisperEngineTranscribe)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_BareWhisperFull)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_MAIN();
