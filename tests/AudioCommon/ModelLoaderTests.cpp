/*
 * Checks how a set of models is loaded: which loaders run together, how their progress is merged
 * into one fraction, what is logged, and how results are sorted into roles. Models in group 0 load
 * concurrently, and later groups follow one after another. The fakes do no audio work; the tests
 * care only about which object lands in which field. Loaders call back from several threads, so
 * reports are collected under a lock and the flags shared between concurrent loaders are atomic.
 */
#include "AudioCommon/ModelLoader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <mutex>
#include <thread>

#include "AudioCommon/AudioLog.h"
#include "support/ErrorText.h"

using namespace AudioCommon;
using namespace std::chrono_literals;

namespace {

// Returns fixed values, since only the object's identity and its base type matter to the loader.
struct FakeVAD : StreamingVADProvider {
    int inputSampleRate() const override { return 16000; }
    int chunkSize() const override { return 512; }
    float processChunk(const std::vector<float>&) override { return 0; }
    void resetState() override {}
};
struct FakeASR : SpeechRecognitionModel {
    int inputSampleRate() const override { return 16000; }
    std::string transcribe(const std::vector<float>&, int, const std::optional<std::string>&) override { return ""; }
};
// Fills two roles at once. Both bases declare inputSampleRate, so without the using declaration a
// call through this type would be ambiguous.
struct FakeASRWithVAD : FakeASR, FakeVAD {
    using FakeASR::inputSampleRate;
};
struct FakeTTS : SpeechGenerationModel {
    int sampleRate() const override { return 24000; }
    std::vector<float> generate(const std::string&, const std::optional<std::string>&) override { return {}; }
    void generateIncrementally(const std::string&, const std::optional<std::string>&,
                               const std::function<void(const AudioChunk&)>&) override {}
};

// Every report, from whichever thread.
struct Reports {
    std::mutex mutex;
    std::vector<std::pair<double, std::string>> list;
    // The returned callback holds a pointer to this object, which therefore has to outlive the
    // load.
    LoadProgress callback() {
        return [this](double f, const std::string& label) {
            std::lock_guard lock(mutex);
            list.emplace_back(f, label);
        };
    }
    // Returns a copy made under the lock, so a test can look at the reports while loaders are
    // still adding to them. The prefix must match at the start of the label.
    std::vector<std::pair<double, std::string>> of(const std::string& prefix) {
        std::lock_guard lock(mutex);
        std::vector<std::pair<double, std::string>> out;
        for (const auto& r : list) {
            if (r.second.rfind(prefix, 0) == 0) out.push_back(r);
        }
        return out;
    }
};

template <class Condition>
void waitFor(Condition condition) {
    // Polls for up to ten seconds, so a wrong order of events becomes a test failure and not a
    // hang. The assertion leaves only this function; the loader that called it carries on.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(condition());
}

bool logged(const AudioLog::LogCapture& capture, const std::string& message) {
    for (const auto& m : capture.messages("ModelLoader")) {
        if (m == message) return true;
    }
    return false;
}

} // namespace

TEST(ModelLoader, NothingToLoad) {
    Reports reports;
    AudioLog::LogCapture capture;
    int called = 0;
    const ModelSet empty = ModelLoader::load({}, reports.callback());
    EXPECT_FALSE(empty.vad || empty.stt || empty.tts);
    const auto counting = [&](const LoadProgress&, std::stop_token) {
        ++called;
        return AnyModel::of(std::make_shared<FakeVAD>());
    };
    // A spec is name, weight, group and loader. With a total weight of zero there is nothing to
    // divide progress by, so the load returns an empty set without calling a loader, reporting or
    // logging.
    const ModelSet weightless = ModelLoader::load({{"A", 0.0, 0, counting}, {"B", 0.0, 1, counting}}, reports.callback());
    EXPECT_FALSE(weightless.vad);
    // NaN compares false with everything, so a test such as total <= 0 would let it through; the
    // guard has to ask whether the total is positive.
    const ModelSet notANumber = ModelLoader::load({{"A", std::nan(""), 0, counting}}, reports.callback());
    EXPECT_FALSE(notANumber.vad);
    EXPECT_EQ(called, 0);
    EXPECT_TRUE(reports.list.empty());
    EXPECT_TRUE(capture.messages("ModelLoader").empty());
}

TEST(ModelLoader, ASingleModelReportsItsOwnFractions) {
    Reports reports;
    AudioLog::LogCapture capture;
    const auto vad = std::make_shared<FakeVAD>();
    const ModelSet set = ModelLoader::load({ModelSpec::vad([&](const LoadProgress& p, std::stop_token) {
                                               p(0.25, "weights");
                                               p(0.75, "");
                                               return vad;
                                           })},
                                           reports.callback());
    using Steps = std::vector<std::pair<double, std::string>>;
    // With one model the total equals its own weight, so its fractions pass through unchanged. An
    // empty label leaves out the colon, and finishing adds no report of its own before the final
    // one.
    EXPECT_EQ(reports.list, (Steps{{0.0, "VAD..."}, {0.25, "VAD: weights"}, {0.75, "VAD"}, {1.0, "Ready"}}));
    EXPECT_EQ(set.vad, vad);
    EXPECT_FALSE(set.stt || set.tts);
    EXPECT_EQ(capture.messages("ModelLoader"), (std::vector<std::string>{"Loading VAD...", "VAD loaded", "All models loaded"}));
    for (const auto& r : capture.records()) {
        if (r.category != "ModelLoader") continue;
        EXPECT_EQ(r.subsystem, "audio.vendaro");
        EXPECT_EQ(r.level, LogLevel::info);
    }
}

TEST(ModelLoader, WeightedProgressOfAPipeline) {
    Reports reports;
    AudioLog::LogCapture capture;
    std::atomic<bool> vadReturned{false}, asrReturned{false}, ttsEarly{false};
    const auto vad = std::make_shared<FakeVAD>();
    const auto asr = std::make_shared<FakeASR>();
    const auto tts = std::make_shared<FakeTTS>();
    // TTS is listed first but must run last, which shows that the group decides the order and not
    // the position in the list.
    const ModelSet set = ModelLoader::load(
        {ModelSpec::tts([&](const LoadProgress&, std::stop_token) {
             if (!vadReturned || !asrReturned) ttsEarly = true;
             return tts;
         }),
         ModelSpec::vad([&](const LoadProgress&, std::stop_token) {
             // This loader waits for ASR to start and the ASR loader waits for this one to finish,
             // so the pair can complete in time only if both run concurrently.
             waitFor([&] { return !reports.of("ASR").empty(); });  // both have started
             vadReturned = true;
             return vad;
         }),
         ModelSpec::stt([&](const LoadProgress& p, std::stop_token) {
             // Waiting on vadReturned would be too early: it is set before the loader has received
             // the model. The log line comes after that, so the VAD weight is already counted in
             // the next report.
             waitFor([&] { return logged(capture, "VAD loaded"); });  // the VAD model has finished
             p(0.5, "half");
             // Gives a TTS load that started too soon time to run and be noticed before the flag
             // is set.
             std::this_thread::sleep_for(5ms);
             asrReturned = true;
             return asr;
         })},
        reports.callback());
    EXPECT_FALSE(ttsEarly);
    EXPECT_EQ(set.vad, vad);
    EXPECT_EQ(set.stt, asr);
    EXPECT_EQ(set.tts, tts);
    const auto asrReports = reports.of("ASR");
    ASSERT_EQ(asrReports.size(), 2u);
    EXPECT_EQ(asrReports[0].first, 0.0);  // both group-0 models start at once
    EXPECT_EQ(reports.of("VAD").front().first, 0.0);
    // The expected fractions fit weights of 1 for VAD, 15 for ASR and 20 for TTS, 36 in all. VAD
    // is done and ASR is half done: (1 + 7.5) / 36 = 0.236.
    EXPECT_NEAR(asrReports[1].first, 0.236, 5e-4);
    EXPECT_EQ(asrReports[1].second, "ASR: half");
    const auto ttsReports = reports.of("TTS");
    ASSERT_EQ(ttsReports.size(), 1u);
    // TTS begins once the other two are complete: (1 + 15) / 36 = 0.444.
    EXPECT_NEAR(ttsReports[0].first, 0.444, 5e-4);
    EXPECT_EQ(reports.list.back(), std::make_pair(1.0, std::string("Ready")));
}

TEST(ModelLoader, FractionsAreNotClamped) {
    Reports reports;
    std::atomic<bool> reported{false};
    ModelLoader::load({ModelSpec::vad([&](const LoadProgress&, std::stop_token) {
                           // If VAD finished first, its weight would join the sum and the result
                           // would be 31/36 instead of 30/36.
                           waitFor([&] { return reported.load(); });  // still loading when ASR reports
                           return std::make_shared<FakeVAD>();
                       }),
                       ModelSpec::stt([&](const LoadProgress& p, std::stop_token) {
                           p(2.0, "");
                           reported = true;
                           return std::make_shared<FakeASR>();
                       }),
                       ModelSpec::tts([](const LoadProgress&, std::stop_token) { return std::make_shared<FakeTTS>(); })},
                      reports.callback());
    const auto asr = reports.of("ASR");
    ASSERT_EQ(asr.size(), 2u);
    // A fraction of 2.0 counts as twice the ASR weight: 2 * 15 / 36.
    EXPECT_NEAR(asr[1].first, 30.0 / 36.0, 1e-12);
    EXPECT_NEAR(asr[1].first, 0.833, 5e-4);
    EXPECT_EQ(asr[1].second, "ASR");
}

TEST(ModelLoader, AFailureStopsAndAwaitsTheOthers) {
    Reports reports;
    AudioLog::LogCapture capture;
    std::atomic<bool> vadStopped{false}, vadFinished{false}, ttsCalled{false};
    const std::string error = TestSupport::errorText([&] {
        // The return type is written out because a body that only throws would otherwise be
        // deduced as void.
        ModelLoader::load({ModelSpec::vad([&](const LoadProgress&, std::stop_token stop) -> std::shared_ptr<StreamingVADProvider> {
                               // ASR's failure has to request a stop while this loader is still
                               // running; otherwise the wait times out.
                               waitFor([&] { return stop.stop_requested(); });
                               vadStopped = stop.stop_requested();
                               std::this_thread::sleep_for(20ms);  // the loader must still wait for this
                               vadFinished = true;
                               throw std::runtime_error("VAD cancelled");
                           }),
                           ModelSpec::stt([](const LoadProgress&, std::stop_token) -> std::shared_ptr<SpeechRecognitionModel> {
                               throw std::runtime_error("ASR weights missing");
                           }),
                           ModelSpec::tts([&](const LoadProgress&, std::stop_token) {
                               ttsCalled = true;
                               return std::make_shared<FakeTTS>();
                           })},
                          reports.callback());
    });
    // VAD also throws, but later, and its error must not replace the one that caused the stop.
    EXPECT_EQ(error, "ASR weights missing");
    EXPECT_TRUE(vadStopped);
    // True only if the load waited for this thread. The loaders refer to locals of this test, so
    // returning earlier would leave them with dangling references.
    EXPECT_TRUE(vadFinished);
    EXPECT_FALSE(ttsCalled);
    EXPECT_TRUE(reports.of("Ready").empty());
    EXPECT_FALSE(logged(capture, "All models loaded"));
    EXPECT_FALSE(logged(capture, "ASR loaded"));

    // In the sequential part, later models never start.
    bool laterCalled = false;
    const auto failing = [](const LoadProgress&, std::stop_token) -> AnyModel { throw std::runtime_error("first"); };
    const auto later = [&](const LoadProgress&, std::stop_token) {
        laterCalled = true;
        return AnyModel::of(std::make_shared<FakeTTS>());
    };
    // Groups 1 and 2 are in the sequential part, so the first error ends the load before B is
    // reached. The empty progress callback is accepted.
    EXPECT_EQ(TestSupport::errorText([&] { ModelLoader::load({{"A", 1, 1, failing}, {"B", 1, 2, later}}, {}); }), "first");
    EXPECT_FALSE(laterCalled);
}

TEST(ModelLoader, TheSetIsFilledByWhatEachModelIs) {
    const auto both = std::make_shared<FakeASRWithVAD>();
    const ModelSet set = ModelLoader::load({ModelSpec::stt([&](const LoadProgress&, std::stop_token) { return both; })}, {});
    // The two bases sit at different addresses inside the object, so each pointer is compared
    // after a cast to its own base. The spec was made for speech recognition, yet the VAD field is
    // filled too.
    EXPECT_EQ(set.stt.get(), static_cast<SpeechRecognitionModel*>(both.get()));
    EXPECT_EQ(set.vad.get(), static_cast<StreamingVADProvider*>(both.get()));
    EXPECT_FALSE(set.tts);

    // A later result replaces an earlier one in the same field; a model of no role is dropped.
    const auto laterVAD = std::make_shared<FakeVAD>();
    // The replacement is in group 1, so it finishes after the group 0 model whatever the thread
    // timing. It provides only VAD, so the speech recognition field keeps the earlier object.
    const ModelSet replaced = ModelLoader::load(
        {ModelSpec::stt([&](const LoadProgress&, std::stop_token) { return both; }),
         {"other VAD", 1, 1, [&](const LoadProgress&, std::stop_token) { return AnyModel::of(laterVAD); }},
         {"plain", 1, 1, [](const LoadProgress&, std::stop_token) { return AnyModel::of(std::make_shared<int>(3)); }}},
        {});
    EXPECT_EQ(replaced.vad, laterVAD);
    EXPECT_EQ(replaced.stt.get(), static_cast<SpeechRecognitionModel*>(both.get()));
}
