/*
 * Runs the real whisper.cpp library on a tiny generated model, so that loading, recognition,
 * language detection and cancellation are tested without a large file. The fixture writes the
 * model to its own directory and holds an engine set up to accept it; a test loads the model,
 * transcribes noise and compares the text, which this model fixes at " w200" per segment. A
 * cancellation flag passed to transcribe stops runs until it is reset. The settings tests need no
 * model, and the last test drives the engine through the router and a manual queue.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <thread>
#include <whisper.h>

#include "Hushwright/Recognition/SpeechEngine.h"
#include "Hushwright/Recognition/WhisperEngine.h"
#include "Hushwright/Recognition/WhisperLanguageSelection.h"
#include "Platform/Cancellation.h"
#include "Platform/ManualMainQueue.h"
#include "support/AwaitFuture.h"
#include "support/TinyWhisperModel.h"

namespace fs = std::filesystem;
using Hushwright::CancellationFlag;
using Hushwright::EngineError;
using Hushwright::WhisperEngine;
using Hushwright::WhisperGeometry;
using VoiceCore::EngineID;
using VoiceCore::LanguageConstraintError;
using VoiceCore::LanguageConstraintException;
using VoiceCore::RecognitionLanguage;
using VoiceCore::RecognitionLanguagePreferences;

namespace {

// Has to match what writeTinyWhisperModel writes by default, or the fixture's engine refuses the
// model. The last number is the multilingual vocabulary, one token more than the English-only
// 51,864.
const WhisperGeometry tinyGeometry{1, 8, 1, 8, 80, 51865};
// Lets the generated model of about 1.5 MB through the file check; the application limits refuse
// it as too small.
const VoiceCore::ModelValidationLimits smallFiles{1, 1024, 1ull << 34};
// Two processors: one thread, so that busy test machines do not slow
// whisper.cpp's spinning thread barrier down.
const Hushwright::WhisperEngineOptions tinyOptions{tinyGeometry, smallFiles, 2};
const RecognitionLanguagePreferences japanese{RecognitionLanguage::japanese};
const RecognitionLanguagePreferences japaneseThenEnglish{RecognitionLanguage::japanese, RecognitionLanguage::english};
const std::string largeTurboMessage = "モデルを読み込めませんでした: Whisper large-v3-turboの多言語モデルを選択してください";
const std::string unreadableMessage = "モデルを読み込めませんでした: Whisper GGMLモデルを確認してください";

// The fixed seed gives the same samples on each run. Lengths are in samples at 16 kHz, so 48,000
// is three seconds.
std::vector<float> noise(std::size_t n, float amplitude = 0.3f) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> s(n);
    for (auto& v : s) v = d(random);
    return s;
}

class WhisperEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("pamuli-whisper-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        model = dir / "tiny.bin";
        TestSupport::writeTinyWhisperModel(model);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path write(const std::string& name, const std::string& bytes) {
        auto p = dir / name;
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    // Returns the message rather than throwing, so one comparison covers both outcomes: a load
    // that succeeds gives "loaded", which equals neither expected error text.
    std::string loadError(WhisperEngine& engine, const fs::path& path) {
        try {
            engine.load(path.string(), EngineID::whisperTurbo);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "loaded";
    }

    fs::path dir, model;
    WhisperEngine engine{false, tinyOptions};
    CancellationFlag flag;
};

}  // namespace

TEST_F(WhisperEngineTest, LoadsAndTranscribesWithWhisperCpp) {
    engine.load(model.string(), EngineID::whisperTurbo);
    ASSERT_TRUE(engine.isLoaded());
    // Reads the size back from whisper.cpp itself: 8 is the tiny model's, so the context really
    // comes from this file.
    EXPECT_EQ(whisper_model_n_audio_state(engine.context()), 8);

    // The tiny model's decoder always says " w200" (see TinyWhisperModel.h).
    const auto audio = noise(48'000);
    for (bool preview : {false, true}) {
        for (const auto& languages : {japanese, japaneseThenEnglish}) {
            EXPECT_EQ(engine.transcribe(audio, languages, preview, flag, {}), " w200");
            EXPECT_TRUE(engine.isLoaded());
        }
    }
    // 70 s: three 30-second windows, one segment each, joined as they come
    // (whisper.cpp's leading spaces kept, nothing added). Two languages: both
    // ends are detected first.
    EXPECT_EQ(engine.transcribe(noise(70 * 16'000), japaneseThenEnglish, false, flag, {}), " w200 w200 w200");
}

TEST_F(WhisperEngineTest, RefusesOtherGeometriesAndLeavesNoContext) {
    struct Case {
        const char* name;
        TestSupport::TinyWhisperGeometry file;
        WhisperGeometry expected;
    };
    // Each row changes one thing: the first keeps the file and expects the large geometry, the
    // others alter one header field of the file.
    const std::vector<Case> cases{
        {"large-v3-turbo expected", {}, WhisperGeometry::largeV3Turbo()},
        {"English-only vocabulary", {.n_vocab = 51864}, tinyGeometry},
        {"another layer count", {.n_audio_layer = 2}, tinyGeometry},
        {"another mel count", {.n_mels = 128}, tinyGeometry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "other.bin";
        TestSupport::writeTinyWhisperModel(path, c.file);
        // A new engine for each row, so no context from an earlier row can blur the isLoaded
        // check.
        WhisperEngine picky(false, {c.expected, smallFiles, 2});
        EXPECT_EQ(loadError(picky, path), largeTurboMessage);
        EXPECT_FALSE(picky.isLoaded());
    }
}

TEST_F(WhisperEngineTest, DamagedFilesFailWithAClearError) {
    const auto good = TestSupport::tinyWhisperModelBytes();
    // The first 48 bytes are the magic number and eleven 32-bit header fields, 4 + 44. Keeping
    // them intact means the failure comes from the data after the header.
    std::string garbage = good.substr(0, 48) + std::string(200'000, '\x7f');
    std::string absurdVocabulary = good;
    // The mel filter count right after the header: a huge value makes the
    // loader's allocation fail.
    const std::int32_t huge = 0x7fffffff;
    // Two 32-bit counts follow the header, at 48 and 52, and both are made huge. memcpy is used
    // since a byte string promises no alignment for int32_t.
    std::memcpy(absurdVocabulary.data() + 48, &huge, sizeof huge);
    std::memcpy(absurdVocabulary.data() + 52, &huge, sizeof huge);

    struct Case {
        const char* name;
        fs::path path;
        bool validationError;  // refused by the file check before whisper.cpp sees it
    };
    // The first three never reach whisper.cpp, because the file check refuses them. The last three
    // are large enough and start with a good header, so whisper.cpp itself has to fail, and the
    // engine turns each of these failures into one common message.
    const std::vector<Case> cases{
        {"missing file", dir / "absent.bin", true},
        {"below the minimum size", write("small.bin", good.substr(0, 512)), true},
        {"not GGML", write("text.bin", std::string(4096, 'x')), true},
        {"truncated", write("truncated.bin", good.substr(0, good.size() / 2)), false},
        {"garbage after the header", write("garbage.bin", garbage), false},
        {"absurd sizes inside", write("absurd.bin", absurdVocabulary), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Loaded afresh on each pass, as the failed load before it left the engine empty; without
        // a context there would be nothing to lose.
        engine.load(model.string(), EngineID::whisperTurbo);
        ASSERT_TRUE(engine.isLoaded());
        if (c.validationError) {
            EXPECT_THROW(engine.load(c.path.string(), EngineID::whisperTurbo), VoiceCore::ModelValidationError);
        } else {
            EXPECT_EQ(loadError(engine, c.path), unreadableMessage);
        }
        // The earlier context went first, even though this load failed.
        EXPECT_FALSE(engine.isLoaded());
    }
}

TEST_F(WhisperEngineTest, ProductionEngineChecksFilesWithTheApplicationLimits) {
    WhisperEngine production(true);
    EXPECT_TRUE(production.useGPU());
    try {
        production.load(model.string(), EngineID::whisperTurbo);
        FAIL() << "a 1.5 MB file passed the 64 MiB minimum";
    } catch (const VoiceCore::ModelValidationError& e) {
        EXPECT_EQ(e.kind(), VoiceCore::ModelValidationError::Kind::tooSmall);
    }
}

TEST_F(WhisperEngineTest, BadAudioAndMissingModelFailCleanly) {
    EXPECT_THROW(engine.transcribe(noise(48'000), japanese, false, flag, {}), EngineError);
    // EXPECT_THROW does not hand over the exception, so a second call is made to read its kind.
    try {
        engine.transcribe(noise(48'000), japanese, false, flag, {});
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::missingModel);
    }

    engine.load(model.string(), EngineID::whisperTurbo);
    auto withNaN = noise(48'000);
    withNaN[1234] = std::numeric_limits<float>::quiet_NaN();
    // Three kinds of unusable audio give the same error, and none costs the loaded model. A single
    // NaN among 48,000 samples is enough, and 3,000 samples last under 0.2 s.
    for (const auto& [name, samples] : std::vector<std::pair<const char*, std::vector<float>>>{
             {"empty", {}}, {"NaN", withNaN}, {"too short", noise(3'000)}}) {
        SCOPED_TRACE(name);
        try {
            engine.transcribe(samples, japaneseThenEnglish, false, flag, {});
            ADD_FAILURE() << "accepted";
        } catch (const LanguageConstraintException& e) {
            EXPECT_EQ(e.error(), LanguageConstraintError::insufficientAudio);
        }
        EXPECT_TRUE(engine.isLoaded());
    }
    // Far outside [-1, 1] but finite: whisper.cpp copes.
    EXPECT_NO_THROW(engine.transcribe(noise(48'000, 40.0f), japanese, false, flag, {}));
}

TEST_F(WhisperEngineTest, CancellationStopsRecognitionAndKeepsTheModel) {
    engine.load(model.string(), EngineID::whisperTurbo);
    // transcribe does not clear a flag set before the call, so it counts as a request to stop this
    // run.
    flag.cancel();
    EXPECT_THROW(engine.transcribe(noise(48'000), japanese, false, flag, {}), Platform::CancellationError);

    // Set from another thread while whisper.cpp is working on two minutes of
    // audio: wherever it lands (language check or abort callback), the
    // outcome is cancellation.
    flag.reset();
    const auto audio = noise(120 * 16'000);
    // The thread may run before transcribe has begun; the outcome is the same because the flag
    // stays set.
    std::thread canceller([&] { flag.cancel(); });
    EXPECT_THROW(engine.transcribe(audio, japanese, false, flag, {}), Platform::CancellationError);
    // Joined before the flag is reset, so that no late cancel can reach the last transcription; a
    // joinable std::thread would also end the program when destroyed.
    canceller.join();
    EXPECT_TRUE(engine.isLoaded());

    flag.reset();
    EXPECT_NO_THROW(engine.transcribe(noise(48'000), japanese, false, flag, {}));
}

TEST(WhisperEngineSettings, ThreadCountsLeaveOneProcessorFree) {
    struct Case {
        int processors, final, preview;
    };
    // Final runs get the processors minus one, held between 1 and 8; previews get the same but at
    // most 2. So 4 gives 3 and 2, 64 gives 8 and 2, and a count of 0 still gives one thread.
    for (auto c : std::vector<Case>{{0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 2, 2}, {4, 3, 2}, {9, 8, 2}, {64, 8, 2}}) {
        SCOPED_TRACE(c.processors);
        EXPECT_EQ(WhisperEngine::threadCount(c.processors, false), c.final);
        EXPECT_EQ(WhisperEngine::threadCount(c.processors, true), c.preview);
    }
}

TEST(WhisperEngineSettings, PreviewParametersAreCheapAndFinalOnesKeepTheDefaults) {
    // Taken from the library, so the checks on final runs hold whatever values its defaults have.
    const auto defaults = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    for (bool gpu : {true, false}) {
        const auto preview = WhisperEngine::baseParams(true, gpu, 2);
        EXPECT_TRUE(preview.single_segment);
        EXPECT_EQ(preview.max_tokens, 128);
        EXPECT_EQ(preview.audio_ctx, gpu ? 512 : 256);
        EXPECT_EQ(preview.n_threads, 2);

        const auto final = WhisperEngine::baseParams(false, gpu, 7);
        EXPECT_EQ(final.single_segment, defaults.single_segment);
        EXPECT_EQ(final.max_tokens, defaults.max_tokens);
        EXPECT_EQ(final.audio_ctx, defaults.audio_ctx);
        EXPECT_EQ(final.n_threads, 7);
        EXPECT_EQ(final.strategy, WHISPER_SAMPLING_GREEDY);
        for (const auto& p : {preview, final}) {
            EXPECT_FALSE(p.translate);
            EXPECT_TRUE(p.no_context);
            EXPECT_TRUE(p.no_timestamps);
            EXPECT_FALSE(p.print_special || p.print_progress || p.print_realtime || p.print_timestamps);
            // In whisper.cpp this setting ends the run once the language is known, so it has to
            // stay off to get text.
            EXPECT_FALSE(p.detect_language);
        }
    }
}

TEST(WhisperEngineSettings, SegmentsJoinAsTheyStandAndIllFormedBytesBecomeReplacementCharacters) {
    struct Case {
        std::vector<const char*> segments;
        std::string text;
    };
    // Bytes are joined first and checked as UTF-8 afterwards: C3 and A9 from two segments meet as
    // é, while E3 81 before a space is cut short and becomes one U+FFFD. Null segments are
    // skipped. One expected text is split before its b because the hex escape would take that
    // letter in as another digit.
    for (const auto& c : std::vector<Case>{
             {{" Hello", " world."}, " Hello world."},
             {{"一", nullptr, "二"}, "一二"},
             {{"caf\xC3", "\xA9"}, "café"},                     // one character split across two segments
             {{"\xE3\x81", " next"}, "\xEF\xBF\xBD next"},         // cut short before other text
             {{"end\xE6\x97"}, "end\xEF\xBF\xBD"},                  // cut at the very end
             {{"a\xFF", "b"}, "a\xEF\xBF\xBD" "b"},
             {{}, ""},
         }) {
        EXPECT_EQ(Hushwright::WhisperEngine::joinedSegments(c.segments), c.text) << c.text;
    }
}

TEST(WhisperEngineSettings, AbortCheckAnswersTheFlag) {
    CancellationFlag flag;
    // No flag means abort, so a run without one stops rather than being impossible to cancel.
    EXPECT_TRUE(WhisperEngine::abortCheck(nullptr));
    EXPECT_FALSE(WhisperEngine::abortCheck(&flag));
    flag.cancel();
    EXPECT_TRUE(WhisperEngine::abortCheck(&flag));
    flag.reset();
    EXPECT_FALSE(WhisperEngine::abortCheck(&flag));
}

TEST_F(WhisperEngineTest, LanguageDetectionRunsOnTheLoadedModel) {
    struct Case {
        const char* name;
        int detected;  // whisper.cpp language index the tiny model favours
        RecognitionLanguage expected;
    };
    const RecognitionLanguagePreferences englishThenJapanese{RecognitionLanguage::english, RecognitionLanguage::japanese};
    // The numbers are whisper.cpp's language ids: en 0, de 2, ja 7. English comes first in the
    // preferences, so German, which is neither choice, falls back to English.
    for (const auto& c : std::vector<Case>{{"detects ja", 7, RecognitionLanguage::japanese},
                                           {"detects en", 0, RecognitionLanguage::english},
                                           {"detects de: first language", 2, RecognitionLanguage::english}}) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "lang.bin";
        TestSupport::writeTinyWhisperModel(path, {.detectedLanguageIndex = c.detected});
        engine.load(path.string(), EngineID::whisperTurbo);
        // 50,000 samples fit in one detection window of 64,000; 100,000 take two.
        for (std::size_t n : {50'000u, 100'000u}) {
            auto choice = Hushwright::WhisperLanguageSelection::resolve(engine.context(), noise(n), englishThenJapanese,
                                                                        1, [] { return false; });
            EXPECT_EQ(choice.language, c.expected);
        }
    }
}

TEST_F(WhisperEngineTest, RouterCancelReachesWhisperAndTheNextLoadClearsIt) {
    Platform::ManualMainQueue queue;
    // The factory ignores the engine id and gives a whisper engine with the tiny options, so that
    // the small model is accepted.
    Hushwright::EngineRouter router(queue, false, [](EngineID, bool gpu) {
        return std::make_shared<WhisperEngine>(gpu, tinyOptions);
    });
    ASSERT_TRUE(TestSupport::awaitOutcome(queue, router.load(EngineID::whisperTurbo, model.string())).hasValue());
    auto running = router.transcribe(noise(120 * 16'000), japanese);
    router.cancel();
    EXPECT_TRUE(TestSupport::awaitOutcome(queue, running).isCancellation());

    // Nothing resets the flag by hand: without the clearing in load, the transcription and the
    // preview below would be cancelled too.
    ASSERT_TRUE(TestSupport::awaitOutcome(queue, router.load(EngineID::whisperTurbo, model.string())).hasValue());
    EXPECT_EQ(TestSupport::awaitOutcome(queue, router.transcribe(noise(48'000), japanese)).value(), " w200");
    auto preview = TestSupport::awaitOutcome(queue, router.preview(noise(48'000), EngineID::whisperTurbo,
                                                                   model.string(), japanese));
    EXPECT_EQ(preview.value(), std::optional<std::string>(" w200"));
}
