/*
 * Drives the engine router with scripted fake engines and checks how it loads, swaps, cancels and
 * unloads them. Requests return futures, which awaitOutcome settles with the help of the manual
 * main queue. Gates in the fakes hold an engine inside a load or a recognition, so a test can act
 * at a known point before it opens the gate. The loaded engine is identified by engine id and path
 * together, and final recognition and preview have separate cancel flags. The last test checks
 * which real engine class the default factory builds.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Hushwright/Recognition/Qwen3ASREngine.h"
#include "Hushwright/Recognition/SpeechEngine.h"
#include "Hushwright/Recognition/WhisperEngine.h"
#include "Platform/ManualMainQueue.h"
#include "VoiceCore/LanguageConstraintPolicy.h"
#include "support/AwaitFuture.h"
#include "support/FakeSpeechEngine.h"

using Hushwright::EngineError;
using Hushwright::EngineRouter;
using Platform::Outcome;
using TestSupport::awaitOutcome;
using TestSupport::FakeEngineFactory;
using TestSupport::FakeEngineScript;
using VoiceCore::EngineID;
using VoiceCore::RecognitionLanguage;
using VoiceCore::RecognitionLanguagePreferences;

namespace {

const RecognitionLanguagePreferences japanese{RecognitionLanguage::japanese};
// The fakes record the sample count, so a call with this buffer (8000) can be told from a warm-up
// (16,000).
const std::vector<float> samples(8000, 0.1f);

// Gets the kind by letting value() throw the stored error and catching it. A success or an error
// of another type records a test failure; the emptyTranscript returned then only satisfies the
// return type, and the test fails even if the caller compares with that kind.
template <class T>
EngineError::Kind engineErrorKind(const Outcome<T>& outcome) {
    try {
        outcome.value();
    } catch (const EngineError& e) {
        return e.kind();
    } catch (...) {
        ADD_FAILURE() << "not an EngineError: " << TestSupport::describeError(outcome.error());
    }
    ADD_FAILURE() << "no error";
    return EngineError::Kind::emptyTranscript;
}

class EngineRouterTest : public ::testing::Test {
protected:
    Platform::ManualMainQueue queue;
    FakeEngineFactory engines;
    // Declared after queue and engines because its initialiser uses both; it is also destroyed
    // before them. The true is the GPU switch that the engines receive as useGPU.
    EngineRouter router{queue, true, engines.factory()};

    // Blocks until the load has settled. Tests that must act while an engine is still loading call
    // router.load directly and keep the future.
    Outcome<void> load(EngineID id, const std::string& path) { return awaitOutcome(queue, router.load(id, path)); }
    Outcome<std::string> transcribe() { return awaitOutcome(queue, router.transcribe(samples, japanese)); }
};

}  // namespace

TEST(EngineError, DescriptionsAreTheUserFacingTexts) {
    EXPECT_STREQ(EngineError::loadFailed("x").what(), "モデルを読み込めませんでした: x");
    // The numeric code becomes part of the text, here -6.
    EXPECT_STREQ(EngineError::inferenceFailed(-6).what(), "音声認識に失敗しました（-6）。再試行できます");
    EXPECT_STREQ(EngineError::missingModel().what(), "ローカルモデルが読み込まれていません");
    EXPECT_STREQ(EngineError::emptyTranscript().what(), "音声を文字にできませんでした。もう一度話してください");
    EXPECT_EQ(EngineError::incompatibleModel().errorDescription(),
              "選択したモデルとファイルの種類が一致しません。Qwen0.6Bは8bit、1.7Bは4bitの対応モデルを選んでください");
    // Equality covers the detail text as well as the kind: "a" equals "a" but not "b".
    EXPECT_EQ(EngineError::loadFailed("a"), EngineError::loadFailed("a"));
    EXPECT_FALSE(EngineError::loadFailed("a") == EngineError::loadFailed("b"));
}

TEST_F(EngineRouterTest, LoadsOnceAndTranscribesWithTheFinalFlag) {
    ASSERT_TRUE(load(EngineID::whisperTurbo, "/models/w.bin").hasValue());
    ASSERT_TRUE(load(EngineID::whisperTurbo, "/models/w.bin").hasValue());  // loaded key: no second load
    // An ASSERT, because engine(0) below needs an engine to exist.
    ASSERT_EQ(engines.count(), 1u);
    auto engine = engines.engine(0);
    EXPECT_EQ(engine->createdFor, EngineID::whisperTurbo);
    EXPECT_TRUE(engine->useGPU);
    EXPECT_EQ(engine->path(), "/models/w.bin");
    EXPECT_EQ(engine->loads.load(), 1);

    auto text = transcribe();
    EXPECT_EQ(text.value(), "fake text");
    ASSERT_EQ(engine->calls().size(), 1u);
    // A final request must arrive with preview off; the preview test further down expects the
    // opposite.
    EXPECT_FALSE(engine->calls()[0].preview);
    EXPECT_EQ(engine->calls()[0].sampleCount, samples.size());
}

TEST_F(EngineRouterTest, CloudEnginesAreRefusedAndLeaveTheLoadedEngineInPlace) {
    ASSERT_TRUE(load(EngineID::qwen06, "/q").hasValue());
    // The path is that of the loaded engine, so only the id can cause the refusal. It has to come
    // before the swap: an unload first would cost the user a working engine for a request that
    // can't succeed.
    for (auto cloud : {EngineID::soniox, EngineID::openAICompatible}) {
        EXPECT_EQ(engineErrorKind(load(cloud, "/q")), EngineError::Kind::missingModel);
    }
    EXPECT_EQ(engines.count(), 1u);
    EXPECT_EQ(engines.engine(0)->unloads.load(), 0);
    EXPECT_TRUE(transcribe().hasValue());
}

// Runs once with a load that succeeds and once with one that fails, since both callers must
// receive the shared result in either case.
TEST_F(EngineRouterTest, OverlappingLoadsOfOneKeyShareOneEngineLoad) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing load" : "succeeding load");
        // The load is held at its gate, so the second request surely arrives while the first is
        // still under way and can't be answered from an already loaded engine.
        FakeEngineScript script{.holdLoad = true};
        if (fails) script.loadError = std::make_exception_ptr(EngineError::loadFailed("broken"));
        engines.script(script);
        // The factory counts on through both rounds, so the count before a load is the index of
        // the engine it will make: 0 in the first round, 1 in the second.
        const auto made = engines.count();
        const std::string path = fails ? "/bad" : "/good";

        auto first = router.load(EngineID::qwen17, path);
        auto second = router.load(EngineID::qwen17, path);
        ASSERT_TRUE(engines.waitForEngines(made + 1));
        auto engine = engines.engine(made);
        ASSERT_TRUE(engine->loadStarted.wait());
        engine->loadRelease.open();

        auto a = awaitOutcome(queue, first);
        auto b = awaitOutcome(queue, second);
        EXPECT_EQ(engines.count(), made + 1);
        EXPECT_EQ(engine->loads.load(), 1);
        EXPECT_EQ(a.hasValue(), !fails);
        EXPECT_EQ(b.hasValue(), !fails);
        if (fails) {
            EXPECT_EQ(engineErrorKind(a), EngineError::Kind::loadFailed);
            EXPECT_EQ(engineErrorKind(b), EngineError::Kind::loadFailed);
            EXPECT_EQ(engine->unloads.load(), 1);  // a failed load is unloaded
            // The engine for "/good" from the first round doesn't come back: it gave way to the
            // load that then failed, so the router is empty.
            EXPECT_EQ(engineErrorKind(transcribe()), EngineError::Kind::missingModel);
        }
    }
}

TEST_F(EngineRouterTest, AnotherPathUnloadsTheCurrentEngineFirstAndAFailedLoadLeavesItEmpty) {
    ASSERT_TRUE(load(EngineID::whisperTurbo, "/a").hasValue());
    // A plain runtime_error rather than an EngineError, to see that the router doesn't wrap
    // foreign errors in its own type.
    engines.script({.holdLoad = true, .loadError = std::make_exception_ptr(std::runtime_error("unreadable"))});
    auto next = router.load(EngineID::whisperTurbo, "/b");
    ASSERT_TRUE(engines.waitForEngines(2));
    ASSERT_TRUE(engines.engine(1)->loadStarted.wait());
    EXPECT_EQ(engines.engine(0)->unloads.load(), 1);  // before the new one finished loading
    engines.engine(1)->loadRelease.open();

    auto outcome = awaitOutcome(queue, next);
    EXPECT_EQ(TestSupport::describeError(outcome.error()), "unreadable");  // passed on unchanged
    EXPECT_EQ(engineErrorKind(transcribe()), EngineError::Kind::missingModel);
    // For a key that isn't loaded, a preview succeeds without text, while a final request reports
    // missingModel.
    auto preview = awaitOutcome(queue, router.preview(samples, EngineID::whisperTurbo, "/b", japanese));
    EXPECT_EQ(preview.value(), std::nullopt);
}

TEST_F(EngineRouterTest, CancelDuringRecognitionFailsWithCancellationUntilTheNextLoad) {
    engines.script({.runUntilCancelled = true});
    ASSERT_TRUE(load(EngineID::whisperTurbo, "/w").hasValue());
    auto running = router.transcribe(samples, japanese);
    // Waits until the engine is at work. A cancel before that point would test the refusal of a
    // waiting request, not the interruption of a running one.
    ASSERT_TRUE(engines.engine(0)->transcribeStarted.wait());
    router.cancel();  // from the test thread, while the executor is busy
    EXPECT_TRUE(awaitOutcome(queue, running).isCancellation());

    // Still set: a further request is refused without reaching the engine.
    EXPECT_TRUE(transcribe().isCancellation());
    // The count is still 1, the interrupted call, so the second request never got as far as the
    // engine.
    EXPECT_EQ(engines.engine(0)->calls().size(), 1u);

    // A load of the loaded key clears it.
    ASSERT_TRUE(load(EngineID::whisperTurbo, "/w").hasValue());
    EXPECT_EQ(engines.count(), 1u);
}

TEST_F(EngineRouterTest, TextThatArrivesAfterCancellationIsDropped) {
    engines.script({.holdTranscribe = true});
    ASSERT_TRUE(load(EngineID::qwen06, "/q").hasValue());
    // The stop comes from the caller's own token here, not from router.cancel().
    std::stop_source caller;
    auto running = router.transcribe(samples, japanese, caller.get_token());
    ASSERT_TRUE(engines.engine(0)->transcribeStarted.wait());
    // Stop first, release second: the fake is still held when the stop is set, so its text is
    // ready only after the cancellation. In the reverse order the text could win and the test
    // would be a race.
    caller.request_stop();
    engines.engine(0)->transcribeRelease.open();
    EXPECT_TRUE(awaitOutcome(queue, running).isCancellation());
}

TEST_F(EngineRouterTest, RecognitionErrorsPassUnchangedAndTheEngineStaysLoaded) {
    engines.script({.transcribeError = std::make_exception_ptr(
                        VoiceCore::LanguageConstraintException(VoiceCore::LanguageConstraintError::unexpectedScript))});
    ASSERT_TRUE(load(EngineID::qwen06, "/q").hasValue());
    auto failed = transcribe();
    EXPECT_THROW(failed.value(), VoiceCore::LanguageConstraintException);
    EXPECT_EQ(engines.engine(0)->unloads.load(), 0);
    // The preview meets the same scripted error and brings the calls to 2. That proves the engine
    // is still loaded, since an empty router would have answered with a nullopt value instead of
    // an error.
    EXPECT_FALSE(awaitOutcome(queue, router.preview(samples, EngineID::qwen06, "/q", japanese)).hasValue());
    EXPECT_EQ(engines.engine(0)->calls().size(), 2u);
}

TEST_F(EngineRouterTest, CancelWhileLoadingUnloadsTheFreshEngineAndLeavesTheRouterEmpty) {
    engines.script({.holdLoad = true});
    auto loading = router.load(EngineID::qwen06, "/q");
    ASSERT_TRUE(engines.waitForEngines(1));
    ASSERT_TRUE(engines.engine(0)->loadStarted.wait());
    // The load is held, so the flag is set before the engine reports success; the router then has
    // to discard an engine that did load.
    router.cancel();
    engines.engine(0)->loadRelease.open();
    EXPECT_TRUE(awaitOutcome(queue, loading).isCancellation());
    EXPECT_EQ(engines.engine(0)->unloads.load(), 1);
    EXPECT_FALSE(engines.engine(0)->loaded.load());
    EXPECT_TRUE(transcribe().isCancellation());  // the flag stays set until the next load
    // Previews ignore the final flag, so this shows what transcribe can't show while the flag is
    // set: no engine is loaded.
    EXPECT_EQ(awaitOutcome(queue, router.preview(samples, EngineID::qwen06, "/q", japanese)).value(), std::nullopt);
}

TEST_F(EngineRouterTest, CallerCancelledDuringASuccessfulLoadFailsButKeepsTheEngine) {
    engines.script({.holdLoad = true});
    std::stop_source caller;
    auto loading = router.load(EngineID::qwen06, "/q", caller.get_token());
    ASSERT_TRUE(engines.waitForEngines(1));
    ASSERT_TRUE(engines.engine(0)->loadStarted.wait());
    // Unlike router.cancel(), a caller's stop touches only that caller's future. The load itself
    // runs on and its engine is installed, as the transcription below shows.
    caller.request_stop();
    engines.engine(0)->loadRelease.open();
    EXPECT_TRUE(awaitOutcome(queue, loading).isCancellation());
    EXPECT_EQ(transcribe().value(), "fake text");

    std::stop_source already;
    // A token that is stopped before the call must prevent the load altogether: no second engine
    // is made, so the count stays at 1.
    already.request_stop();
    EXPECT_TRUE(awaitOutcome(queue, router.load(EngineID::qwen17, "/other", already.get_token())).isCancellation());
    EXPECT_EQ(engines.count(), 1u);
}

// An earlier load of another key must not install its engine over the later
// one, whichever finishes first, and must unload what it made.
TEST_F(EngineRouterTest, SupersededLoadUnloadsItsEngineAndFailsWithCancellation) {
    for (bool earlierFinishesLast : {true, false}) {
        SCOPED_TRACE(earlierFinishesLast ? "earlier load finishes last" : "earlier load finishes first");
        // Each round has its own queue, factory and router, so engine indices start at 0 again and
        // nothing loaded in the first round affects the second.
        Platform::ManualMainQueue q;
        FakeEngineFactory made;
        made.setDefault({.holdLoad = true});
        EngineRouter r(q, false, made.factory());

        auto earlier = r.load(EngineID::qwen06, "/small");
        // Waiting here before the next load fixes the indices: engine 0 belongs to "/small" and
        // engine 1 to "/large".
        ASSERT_TRUE(made.waitForEngines(1));
        auto later = r.load(EngineID::qwen17, "/large");
        ASSERT_TRUE(made.waitForEngines(2));
        auto small = made.engine(0), large = made.engine(1);

        if (earlierFinishesLast) {
            // Opening one gate and awaiting its outcome before opening the other forces the
            // finishing order that the round is about.
            large->loadRelease.open();
            EXPECT_TRUE(awaitOutcome(q, later).hasValue());
            small->loadRelease.open();
            EXPECT_TRUE(awaitOutcome(q, earlier).isCancellation());
        } else {
            small->loadRelease.open();
            EXPECT_TRUE(awaitOutcome(q, earlier).isCancellation());
            large->loadRelease.open();
            EXPECT_TRUE(awaitOutcome(q, later).hasValue());
        }
        EXPECT_EQ(small->unloads.load(), 1);
        EXPECT_FALSE(small->loaded.load());
        EXPECT_EQ(large->unloads.load(), 0);

        auto text = awaitOutcome(q, r.transcribe(samples, japanese));
        EXPECT_TRUE(text.hasValue());
        // The call counts show which engine answered; the text alone wouldn't, as both fakes may
        // return the same.
        EXPECT_EQ(small->calls().size(), 0u);
        EXPECT_EQ(large->calls().size(), 1u);
        // The later key is the loaded one: loading it again makes nothing new.
        EXPECT_TRUE(awaitOutcome(q, r.load(EngineID::qwen17, "/large")).hasValue());
        EXPECT_EQ(made.count(), 2u);
    }
}

TEST_F(EngineRouterTest, RequestsRunWhileALoadIsUnderWay) {
    engines.script({.holdLoad = true});
    auto loading = router.load(EngineID::qwen06, "/q");
    ASSERT_TRUE(engines.waitForEngines(1));
    ASSERT_TRUE(engines.engine(0)->loadStarted.wait());
    // Both requests settle while the load is still held, so they don't queue up behind it. Nothing
    // is installed yet, hence nullopt for the preview and missingModel for the final request.
    EXPECT_EQ(awaitOutcome(queue, router.preview(samples, EngineID::qwen06, "/q", japanese)).value(), std::nullopt);
    EXPECT_EQ(engineErrorKind(transcribe()), EngineError::Kind::missingModel);
    engines.engine(0)->loadRelease.open();
    EXPECT_TRUE(awaitOutcome(queue, loading).hasValue());
}

TEST_F(EngineRouterTest, RequestsNeverOverlapOnTheEngine) {
    engines.script({.holdTranscribe = true});
    ASSERT_TRUE(load(EngineID::qwen06, "/q").hasValue());
    std::vector<Platform::Future<std::string>> pending;
    // Four final requests and one preview are issued while the gate is shut, so they are
    // outstanding together. 4 + 1 makes the five calls expected at the end.
    for (int i = 0; i < 4; ++i) pending.push_back(router.transcribe(samples, japanese));
    auto previewing = router.preview(samples, EngineID::qwen06, "/q", japanese);
    engines.engine(0)->transcribeRelease.open();
    for (auto& f : pending) EXPECT_TRUE(awaitOutcome(queue, f).hasValue());
    EXPECT_TRUE(awaitOutcome(queue, previewing).hasValue());
    EXPECT_FALSE(engines.engine(0)->overlapped.load());
    EXPECT_EQ(engines.engine(0)->calls().size(), 5u);
}

TEST_F(EngineRouterTest, PreviewRunsOnlyForTheLoadedKeyWithItsOwnFlag) {
    engines.script({.runUntilCancelled = false});
    const std::string path = "/models/a:b";  // a colon inside the path is part of the key
    ASSERT_TRUE(load(EngineID::qwen06, path).hasValue());
    // Near misses of the loaded key: the right path with another engine, then the right engine
    // with only the part before or after the colon. A key cut at that colon could take one of
    // these for a match.
    for (auto [engine, p] : std::vector<std::pair<EngineID, std::string>>{
             {EngineID::qwen17, path}, {EngineID::qwen06, "/models/a"}, {EngineID::qwen06, "b"}}) {
        EXPECT_EQ(awaitOutcome(queue, router.preview(samples, engine, p, japanese)).value(), std::nullopt);
    }
    EXPECT_EQ(engines.engine(0)->calls().size(), 0u);

    router.cancel();  // the final flag does not touch previews
    router.cancelPreview();  // cleared by the next preview
    auto text = awaitOutcome(queue, router.preview(samples, EngineID::qwen06, path, japanese));
    EXPECT_EQ(text.value(), std::optional<std::string>("fake text"));
    // The three near misses made no call, so the first recorded one is this preview.
    ASSERT_EQ(engines.engine(0)->calls().size(), 1u);
    EXPECT_TRUE(engines.engine(0)->calls()[0].preview);
}

TEST_F(EngineRouterTest, CancelPreviewStopsARunningPreview) {
    engines.script({.runUntilCancelled = true});
    ASSERT_TRUE(load(EngineID::qwen06, "/q").hasValue());
    auto running = router.preview(samples, EngineID::qwen06, "/q", japanese);
    // The preview must be running, because a cancelPreview before it starts would be cleared
    // again.
    ASSERT_TRUE(engines.engine(0)->transcribeStarted.wait());
    router.cancelPreview();
    EXPECT_TRUE(awaitOutcome(queue, running).isCancellation());
}

TEST_F(EngineRouterTest, WarmUpRunsOneRecognitionOfFaintNoiseAndSwallowsItsFailure) {
    EXPECT_TRUE(awaitOutcome(queue, router.warmUp()).hasValue());  // empty router: nothing
    EXPECT_EQ(engines.count(), 0u);

    // The scripted failure gives warmUp something to swallow; its outcome must still be a success.
    engines.script({.transcribeError = std::make_exception_ptr(EngineError::inferenceFailed(3))});
    ASSERT_TRUE(load(EngineID::whisperTurbo, "/w").hasValue());
    router.cancel();  // warm-up uses a fresh flag of its own
    EXPECT_TRUE(awaitOutcome(queue, router.warmUp()).hasValue());
    auto calls = engines.engine(0)->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sampleCount, 16'000u);
    // Together the two bounds put the samples in the half-open range from -0.02 up to but not
    // including 0.02.
    EXPECT_GE(calls[0].minSample, -0.02f);
    EXPECT_LT(calls[0].maxSample, 0.02f);
    EXPECT_LT(calls[0].minSample, 0.0f);  // noise, not silence
    EXPECT_FALSE(calls[0].preview);
    // warmUp() takes no languages, so this preference is supplied by the router itself.
    EXPECT_EQ(calls[0].languages, japanese);
}

TEST_F(EngineRouterTest, UnloadReturnsToEmpty) {
    ASSERT_TRUE(load(EngineID::qwen06, "/q").hasValue());
    EXPECT_TRUE(awaitOutcome(queue, router.unload()).hasValue());
    EXPECT_EQ(engines.engine(0)->unloads.load(), 1);
    EXPECT_EQ(engineErrorKind(transcribe()), EngineError::Kind::missingModel);
    EXPECT_TRUE(awaitOutcome(queue, router.unload()).hasValue());  // twice: nothing more
    EXPECT_EQ(engines.engine(0)->unloads.load(), 1);
    // An unload also forgets the key. If it were remembered, this load would count as already done
    // and leave the router without an engine.
    ASSERT_TRUE(load(EngineID::qwen06, "/q").hasValue());  // the same key loads anew
    EXPECT_EQ(engines.count(), 2u);
}

TEST(DefaultEngineFactory, WhisperForWhisperTurboWithTheRoutersGpuSwitchQwenForTheRest) {
    for (bool gpu : {true, false}) {
        // The cast yields null for another class, so it has to be asserted before useGPU() is read
        // through it.
        auto whisper = std::dynamic_pointer_cast<Hushwright::WhisperEngine>(
            Hushwright::makeDefaultEngine(EngineID::whisperTurbo, gpu));
        ASSERT_TRUE(whisper);
        EXPECT_EQ(whisper->useGPU(), gpu);
    }
    for (auto id : {EngineID::qwen06, EngineID::qwen17}) {
        EXPECT_TRUE(std::dynamic_pointer_cast<Hushwright::QwenEngine>(Hushwright::makeDefaultEngine(id, true)));
    }
}
