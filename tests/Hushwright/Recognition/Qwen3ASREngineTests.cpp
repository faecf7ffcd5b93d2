/*
 * Exercises how QwenEngine loads, transcribes and unloads a Qwen3-ASR model, mostly with a fake
 * recogniser in place of the real one. A Fixture owns the temporary model folders and the fake,
 * and gives each engine the fake's loader and a cache-clearing callback as its runtime. A test
 * sets the fake's state, calls load on a bundle folder, then transcribe, and reads back what the
 * fake recorded. A fixture has to outlive its engines, and transcribe throws until a load has
 * succeeded. One test uses the default runtime on placeholder weights, and two go through
 * EngineRouter.
 */
#include "Hushwright/Recognition/Qwen3ASREngine.h"

#include "Hushwright/Recognition/QwenBundleFixture.h"
#include "Hushwright/Recognition/SpeechEngine.h"
#include "Platform/Cancellation.h"
#include "Platform/ManualMainQueue.h"
#include "support/AwaitFuture.h"
#include "support/FakeQwen3ASRModel.h"
#include "support/ModelFixtures.h"
#include "VoiceCore/LanguageConstraintPolicy.h"
#include "VoiceCore/ModelValidator.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using Hushwright::EngineError;
using Hushwright::QwenEngine;
using VoiceCore::EngineID;
using VoiceCore::RecognitionLanguage;
using VoiceCore::RecognitionLanguagePreferences;

namespace {

const RecognitionLanguagePreferences japaneseOnly(RecognitionLanguage::japanese);

// Declare a fixture before its engines: the clearCache callback holds a pointer to it, and locals
// are destroyed in reverse order, so the engine goes first.
struct Fixture {
    ModelFixtures::TemporaryFolder dir;
    TestSupport::FakeQwen3ASRLoader recogniser;
    // Shared by the engines made from one fixture, so a test with two engines sees their clears
    // added together.
    int cacheClears = 0;

    QwenEngine engine() {
        return QwenEngine({.fromPretrained = recogniser.loader(), .clearCache = [this] { ++cacheClears; }});
    }
    // Writes the bundle on the first call for an id; a later call returns the existing folder as
    // it stands. The folder is named after the id's raw value, so both builds can sit side by
    // side.
    fs::path bundle(EngineID id) {
        const fs::path folder = dir.path() / std::string(VoiceCore::rawValue(id));
        if (!fs::exists(folder)) QwenBundleFixture::write(folder, id);
        return folder;
    }
};

// Feeds silence, because the fake's text is set by the test and does not depend on the sound. Each
// call gets its own cancellation flag, so no state carries over from an earlier call.
std::string transcribe(QwenEngine& engine, std::size_t samples, const RecognitionLanguagePreferences& languages,
                       bool preview) {
    Hushwright::CancellationFlag flag;
    return engine.transcribe(std::vector<float>(samples, 0.0f), languages, preview, flag, {});
}

TEST(QwenEngine, LoadsEachBuildOfflineFromTheCheckedFolder) {
    Fixture f;
    for (auto [id, repository] : {std::pair{EngineID::qwen06, "quarnel/Qwen3-ASR-0.6B-MLX-8bit"},
                                  std::pair{EngineID::qwen17, "quarnel/Qwen3-ASR-1.7B-MLX-4bit"}}) {
        // Each round has a new engine but the same fixture, so recorded calls pile up and back()
        // picks the one this round made.
        QwenEngine engine = f.engine();
        const fs::path folder = f.bundle(id);
        engine.load(folder.string(), id);
        ASSERT_FALSE(f.recogniser.calls->empty());
        const auto& call = f.recogniser.calls->back();
        EXPECT_EQ(call.modelId, repository);
        EXPECT_EQ(call.cacheDir, folder);
        EXPECT_TRUE(call.offlineMode);
        EXPECT_FALSE(call.hadProgressHandler);
        EXPECT_EQ(transcribe(engine, 16000, japaneseOnly, false), "テスト");
    }
}

TEST(QwenEngine, FolderProblemsStopTheLoadBeforeTheRecogniser) {
    Fixture f;
    QwenEngine engine = f.engine();
    // A 0.6B folder chosen for the 1.7B engine.
    try {
        engine.load(f.bundle(EngineID::qwen06).string(), EngineID::qwen17);
        ADD_FAILURE() << "loaded";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::incompatibleModel);
    }
    // One tensor of another shape: it would load, then stop the recogniser at its first transcription.
    const fs::path reshaped = f.dir.path() / "reshaped";
    // The last argument replaces the shape of one named tensor and leaves the other tensors as
    // they were, so the shape comparison is what refuses this folder.
    QwenBundleFixture::write(reshaped, EngineID::qwen06, QwenBundleFixture::Layout::single, {},
                             {{"audio_tower.layers.5.fc2.weight", {896, 3583}}});
    try {
        engine.load(reshaped.string(), EngineID::qwen06);
        ADD_FAILURE() << "loaded";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::loadFailed);
        EXPECT_EQ(error.errorDescription(), "モデルを読み込めませんでした: "
                                            "モデルの形式または内容が対応していません。対応するモデル一式を指定してください。");
    }
    // A folder that fails validation.
    EXPECT_THROW(engine.load(f.dir.path().string(), EngineID::qwen06), VoiceCore::ModelValidationError);
    // One engine went through all three failures, so an empty list here proves that none of them
    // got as far as the loader.
    EXPECT_TRUE(f.recogniser.calls->empty());
    EXPECT_THROW(transcribe(engine, 16000, japaneseOnly, false), EngineError);
}

TEST(QwenEngine, UnusableModelsAreRefusedAndReleased) {
    struct Case {
        const char* name;
        bool loaded;
        bool decoder;
    };
    // Each case breaks just one of the two conditions, so a check that looked only at the other
    // would be caught. The fixture is built inside the loop so that unloadCalls starts afresh.
    for (const Case c : {Case{"no text decoder", true, false}, Case{"not loaded", false, true}}) {
        Fixture f;
        f.recogniser.model->loaded = c.loaded;
        f.recogniser.model->hasTextDecoder = c.decoder;
        QwenEngine engine = f.engine();
        try {
            engine.load(f.bundle(EngineID::qwen06).string(), EngineID::qwen06);
            ADD_FAILURE() << c.name;
        } catch (const EngineError& error) {
            EXPECT_EQ(error.kind(), EngineError::Kind::loadFailed) << c.name;
            EXPECT_EQ(error.message(), "Qwenデコーダーを初期化できません") << c.name;
        }
        // The loader had already handed over a model, so the engine has to unload it when refusing
        // it. The missingModel error below shows that it was not kept either.
        EXPECT_EQ(f.recogniser.model->unloadCalls, 1) << c.name;
        try {
            transcribe(engine, 16000, japaneseOnly, false);
            ADD_FAILURE() << c.name;
        } catch (const EngineError& error) {
            EXPECT_EQ(error.kind(), EngineError::Kind::missingModel) << c.name;
        }
    }
}

TEST(QwenEngine, RecogniserErrorsPassUnchanged) {
    Fixture f;
    f.recogniser.error = std::make_exception_ptr(std::runtime_error("offline cache miss"));
    QwenEngine engine = f.engine();
    // The inner catch compares the text and rethrows, so the outer macro can still check the type.
    // An error wrapped with added text would fail the comparison.
    EXPECT_THROW(
        {
            try {
                engine.load(f.bundle(EngineID::qwen06).string(), EngineID::qwen06);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "offline cache miss");
                throw;
            }
        },
        std::runtime_error);

    // A second fixture is needed because the first one's loader is set to fail. Here the load
    // succeeds and transcription throws; cancellation has to keep its own type so that callers can
    // tell it from a failure.
    Fixture g;
    g.recogniser.model->transcribeError = std::make_exception_ptr(Platform::CancellationError());
    QwenEngine loaded = g.engine();
    loaded.load(g.bundle(EngineID::qwen06).string(), EngineID::qwen06);
    EXPECT_THROW(transcribe(loaded, 16000, japaneseOnly, false), Platform::CancellationError);
}

// The real recogniser refuses the fixture's placeholder weights with a clear load error.
TEST(QwenEngine, RealRecogniserRefusesPlaceholderWeightsAfterTheChecks) {
    // Only the bundle folders come from this fixture; its fake loader and cache counter are not
    // connected to the engine below.
    Fixture f;
    QwenEngine engine;  // the default runtime
    try {
        engine.load(f.bundle(EngineID::qwen06).string(), EngineID::qwen06);
        ADD_FAILURE() << "loaded";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::loadFailed);
        EXPECT_TRUE(error.message().starts_with(QwenEngine::loadFailedMessage)) << error.message();
    }
    // The folder checks still come first.
    EXPECT_THROW(engine.load(f.dir.path().string(), EngineID::qwen06), VoiceCore::ModelValidationError);
    engine.unload();

    // The application's router makes this engine for both Qwen3-ASR identifiers.
    Platform::ManualMainQueue queue;
    // No engine factory is passed, so the router builds the engine itself.
    Hushwright::EngineRouter router(queue, true);
    // Loading the real 1.7B geometry can take minutes on a busy machine; the wait only guards against a hang.
    const auto outcome = TestSupport::awaitOutcome(queue, router.load(EngineID::qwen17, f.bundle(EngineID::qwen17).string()),
                                                   std::chrono::minutes(5));
    try {
        // value() rethrows the error the load ended with, so reaching the next line means that the
        // load succeeded.
        outcome.value();
        ADD_FAILURE() << "loaded";
    } catch (const EngineError& error) {
        EXPECT_TRUE(error.message().starts_with(QwenEngine::loadFailedMessage)) << error.message();
    }
}

TEST(QwenEngine, DecodingOptionsFollowDurationPreviewAndLanguages) {
    const RecognitionLanguagePreferences englishThenJapanese(RecognitionLanguage::english, RecognitionLanguage::japanese);
    struct Case {
        const char* name;
        double seconds;
        bool preview;
        RecognitionLanguagePreferences languages;
        int maxTokens;
        std::optional<std::string> language;
    };
    // Final passes expect 20 tokens for each second, held between 448 and 4096: 60 s gives 1200
    // and 22.45 s gives 449, while 10 s would give 200 and is raised, and 300 s would give 6000
    // and is cut. An 8 s preview expects 128, below the 160 of that rate.
    const Case cases[] = {
        {"10 s final: the floor", 10, false, japaneseOnly, 448, "Japanese"},
        {"60 s final", 60, false, japaneseOnly, 1200, "Japanese"},
        {"22.45 s final: truncated", 22.45, false, japaneseOnly, 449, "Japanese"},
        {"300 s final: the ceiling", 300, false, japaneseOnly, 4096, "Japanese"},
        {"preview", 8, true, japaneseOnly, 128, "Japanese"},
        {"two languages, final: the first", 10, false, englishThenJapanese, 448, "English"},
        {"two languages, preview: the model decides", 8, true, englishThenJapanese, 128, std::nullopt},
    };
    Fixture f;
    QwenEngine engine = f.engine();
    engine.load(f.bundle(EngineID::qwen06).string(), EngineID::qwen06);
    for (const auto& c : cases) {
        transcribe(engine, static_cast<std::size_t>(c.seconds * 16000), c.languages, c.preview);
        const auto& options = f.recogniser.model->options.back();
        EXPECT_EQ(options.maxTokens, c.maxTokens) << c.name;
        EXPECT_EQ(options.language, c.language) << c.name;
        // From here on the expected values are the same for each case. The 15 s threshold is
        // passed on even with 8 s and 10 s of audio, so the engine does not drop the long-input
        // settings for short recordings.
        EXPECT_EQ(options.context, std::nullopt) << c.name;
        EXPECT_EQ(options.repetitionPenalty, 1.0f) << c.name;
        EXPECT_EQ(options.noRepeatNgramSize, 0) << c.name;
        EXPECT_EQ(options.temperature, 0.0f) << c.name;
        EXPECT_EQ(options.longInputThresholdSeconds, 15.0) << c.name;
        EXPECT_EQ(options.longInputNoRepeatNgramSize, 3) << c.name;
        EXPECT_EQ(f.recogniser.model->sampleRates.back(), 16000) << c.name;
    }
}

TEST(QwenEngine, RefusesPlaceholderAndForeignScriptOutput) {
    Fixture f;
    QwenEngine engine = f.engine();
    engine.load(f.bundle(EngineID::qwen06).string(), EngineID::qwen06);
    // The fake returns these as ordinary results, not as errors, so the engine has to recognise
    // them in the text. They differ in what comes before the shared phrase, so comparing with one
    // exact string would miss one of them.
    for (const char* placeholder : {"[Audio encoded: [1, 100, 1024]] - Text decoder not loaded", "Text decoder not loaded"}) {
        f.recogniser.model->text = placeholder;
        try {
            transcribe(engine, 16000, japaneseOnly, false);
            ADD_FAILURE() << placeholder;
        } catch (const EngineError& error) {
            EXPECT_EQ(error.message(), "Qwenデコーダーの状態が不正です");
        }
    }
    // Hangul is refused because only Japanese was asked for. The exception is VoiceCore's own
    // type, so a handler for EngineError alone would not be the one the test expects here.
    f.recogniser.model->text = "안녕하세요";
    try {
        transcribe(engine, 16000, japaneseOnly, false);
        ADD_FAILURE() << "Hangul accepted";
    } catch (const VoiceCore::LanguageConstraintException& error) {
        EXPECT_EQ(error.error(), VoiceCore::LanguageConstraintError::unexpectedScript);
    }
    // The model stays loaded after refused outputs.
    f.recogniser.model->text = "こんにちは";
    EXPECT_EQ(transcribe(engine, 16000, japaneseOnly, false), "こんにちは");
}

TEST(QwenEngine, UnloadReleasesTheModelAndAlwaysClearsTheCache) {
    Fixture f;
    QwenEngine never = f.engine();
    // There is no model to release yet, but the cache still has to be cleared.
    never.unload();
    EXPECT_EQ(f.cacheClears, 1);

    QwenEngine engine = f.engine();
    engine.load(f.bundle(EngineID::qwen06).string(), EngineID::qwen06);
    engine.unload();
    EXPECT_EQ(f.recogniser.model->unloadCalls, 1);
    // One clear comes from never and one from this engine.
    EXPECT_EQ(f.cacheClears, 2);
    EXPECT_THROW(transcribe(engine, 16000, japaneseOnly, false), EngineError);
}

TEST(QwenEngine, RunsBehindTheEngineRouter) {
    Fixture f;
    Platform::ManualMainQueue queue;
    // The factory captures the fixture by reference, which holds because f is declared before the
    // router and so outlives it.
    Hushwright::EngineRouter router(queue, true, [&f](EngineID, bool) {
        return std::make_shared<QwenEngine>(QwenEngine::Runtime{f.recogniser.loader(), [] {}});
    });
    const fs::path folder = f.bundle(EngineID::qwen17);
    TestSupport::awaitOutcome(queue, router.load(EngineID::qwen17, folder.string())).value();
    EXPECT_EQ(TestSupport::awaitOutcome(queue, router.transcribe(std::vector<float>(16000), japaneseOnly)).value(),
              "テスト");
    // A single loader call after a load and a transcription shows that the loaded engine is
    // reused, not loaded again.
    EXPECT_EQ(f.recogniser.calls->size(), 1u);
}

} // namespace
