/*
 * Checks the end-of-turn model through a scripted network and runtime that stand in for compiled
 * ones. Audio of varying length and rate is turned into a window of 128000 samples at 16 kHz,
 * handed to the network, and the answer is checked and limited to 0 to 1. The model and the test
 * share one network object, so a test can change the answer or switch on a failure between calls
 * and then read back the window. The loading test adds files to one folder step by step, so its
 * steps can't be reordered.
 */
#include "SpeechVAD/SmartTurn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioModelError.h"
#include "support/ErrorText.h"
#include "support/ModelFixtures.h"

using namespace SpeechVAD;
using AudioCommon::AudioModelError;
using MLXCommon::Array;
namespace fs = std::filesystem;

namespace {

// Records the window it is given and answers with a scripted output.
class ScriptedTurnNetwork : public PredictingModel {
public:
    FeatureMap prediction(const FeatureMap& inputs) override {
        const Array& audio = *inputs.at("audio").multiArray;
        // Shape and window are stored before the failure check, so they can be inspected even
        // after a call that throws.
        shape = audio.shape();
        window = audio.toFloats();
        if (failure) throw std::runtime_error(*failure);
        return output;
    }
    // The default answer. 0.25 is exact in binary, which lets tests compare it for equality.
    FeatureMap output{{"probability", {Array::fromFloats({1}, {0.25f})}}};
    // While set, each prediction throws this text. It stays set until a test resets it.
    std::optional<std::string> failure;
    MLXCommon::Shape shape;
    std::vector<float> window;
};

// Hands out the same network whatever path it is given, and records the path and compute units so
// the test can check what the loader asked for.
class ScriptedRuntime : public AudioCommon::CompiledModelRuntime {
public:
    std::shared_ptr<AudioCommon::CompiledModel> loadModel(const fs::path& url,
                                                          const AudioCommon::MLModelConfiguration& config) override {
        loaded = url;
        units = config.computeUnits;
        return network;
    }
    std::shared_ptr<ScriptedTurnNetwork> network = std::make_shared<ScriptedTurnNetwork>();
    fs::path loaded;
    AudioCommon::MLComputeUnits units{};
};

// The values repeat after 1000 samples and so stay between 0 and 0.999 however long the clip is.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 1000) / 1000.0f;
    return v;
}

// An accepted configuration with one unknown key, which is ignored. The bad cases edit this text,
// so their search strings must match it character for character.
const char* kConfig = R"({"model_type": "smart-turn-v3-coreml", "sample_rate": 16000, "window_samples": 128000,
  "input_name": "audio", "output_name": "probability", "compiled_model": "smart_turn.mlmodelc", "extra": 1})";

} // namespace

TEST(SmartTurnModel, WindowFromAudioOfAnyLength) {
    auto network = std::make_shared<ScriptedTurnNetwork>();
    SmartTurnModel model(network);
    struct Case {
        const char* name;
        std::vector<float> audio;
        int rate;
        std::vector<float> expected;
    };
    const auto eight = ramp(128000);
    const auto ten = ramp(160000);
    // Short audio is placed at the end of the window with silence in front: 112000 zeros and then
    // 16000 samples make 128000.
    auto oneSecond = std::vector<float>(112000, 0.0f);
    for (float v : ramp(16000)) oneSecond.push_back(v);
    const auto twenty48 = ramp(960000);
    // The expected window resamples only the last 528000 samples, 11 s at 48 kHz, to about 176000
    // and keeps the final 128000. The comparison below is exact, so changing how much audio the
    // model resamples can alter the last bits and fail the test.
    auto resampled48 = AudioCommon::AudioFileLoader::resample(
        std::vector<float>(twenty48.end() - 528000, twenty48.end()), 48000, 16000);
    const std::vector<float> last8(resampled48.end() - 128000, resampled48.end());
    const Case cases[] = {
        {"eight seconds unchanged", eight, 16000, eight},
        {"one second ends the window", ramp(16000), 16000, oneSecond},
        {"ten seconds keep the last eight", ten, 16000, std::vector<float>(ten.end() - 128000, ten.end())},
        {"twenty seconds at 48 kHz", twenty48, 48000, last8},
        {"empty is silence", {}, 16000, std::vector<float>(128000, 0.0f)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(model.turnCompleteProbability(c.audio, c.rate), 0.25f) << c.name;
        // The network gets a batch of one whatever the length of the audio, and empty input is run
        // as silence rather than refused.
        EXPECT_EQ(network->shape, (MLXCommon::Shape{1, 128000})) << c.name;
        EXPECT_EQ(network->window, c.expected) << c.name;
    }
}

TEST(SmartTurnModel, RefusalsAndOutputs) {
    auto network = std::make_shared<ScriptedTurnNetwork>();
    SmartTurnModel model(network);
    auto withNaN = ramp(160000);
    // Only the last 128000 of 160000 samples enter the window, which starts at sample 32000. The
    // refusal therefore shows that the whole input is checked, not just the part that is used.
    withNaN[100] = std::numeric_limits<float>::quiet_NaN();  // outside the last 8 seconds
    auto withInf = ramp(1000);
    withInf[5] = std::numeric_limits<float>::infinity();
    // A rate of zero or below is refused before any division or resampling could depend on it.
    EXPECT_EQ(TestSupport::errorText([&] { model.turnCompleteProbability(ramp(10), 0); }),
              "Invalid configuration for 'Smart Turn v3.2': sample rate must be greater than zero");
    EXPECT_EQ(TestSupport::errorText([&] { model.turnCompleteProbability(ramp(10), -8000); }),
              "Invalid configuration for 'Smart Turn v3.2': sample rate must be greater than zero");
    for (const auto* audio : {&withNaN, &withInf}) {
        EXPECT_EQ(TestSupport::errorText([&] { model.turnCompleteProbability(*audio, 16000); }),
                  "Invalid configuration for 'Smart Turn v3.2': audio contains a non-finite sample");
    }

    struct Case {
        const char* name;
        FeatureMap output;
        // Holds either the probability as text or the error message, so good and bad outputs share
        // one table.
        std::string result;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Finite values outside the range are limited, 1.3 to 1 and -0.2 to 0, whereas a NaN is an
    // error. Half-precision output is converted, and an array with no elements is treated like a
    // missing one.
    const Case cases[] = {
        {"above one", {{"probability", {Array::fromFloats({1, 1}, {1.3f})}}}, "1.000000"},
        {"below zero", {{"probability", {Array::fromFloats({1}, {-0.2f})}}}, "0.000000"},
        {"half precision", {{"probability", {Array::fromFloatsAs({1}, {0.5f}, MLXCommon::DType::float16)}}}, "0.500000"},
        {"absent", {{"logits", {Array::fromFloats({1}, {0.5f})}}},
         "Inference failed during Smart Turn end-of-turn: missing 'probability' output"},
        {"not an array", {{"probability", {}}},
         "Inference failed during Smart Turn end-of-turn: missing 'probability' output"},
        {"empty", {{"probability", {Array::zeros({0})}}},
         "Inference failed during Smart Turn end-of-turn: missing 'probability' output"},
        {"not finite", {{"probability", {Array::fromFloats({1}, {nan})}}},
         "Inference failed during Smart Turn end-of-turn: model returned a non-finite probability"},
    };
    for (const auto& c : cases) {
        // The model holds the same network object, so the new answer applies from its next call
        // without building another model.
        network->output = c.output;
        std::string got = TestSupport::errorText([&] {
            // Throwing the result as text lets errorText return it just like an error: 0.5 becomes
            // "0.500000" by way of to_string. If the model throws first, its own message arrives
            // instead.
            throw std::runtime_error(std::to_string(model.turnCompleteProbability(ramp(100), 16000)));
        });
        EXPECT_EQ(got, c.result) << c.name;
    }
    network->failure = "the device went away";
    EXPECT_EQ(TestSupport::errorText([&] { model.turnCompleteProbability(ramp(100), 16000); }),
              "Inference failed during Smart Turn end-of-turn: the device went away");
    // The failure would otherwise persist and the last check could not succeed.
    network->failure.reset();
    network->output = {{"probability", {Array::fromFloats({1}, {0.6f})}}};
    EXPECT_EQ(model.turnCompleteProbability(ramp(100), 16000), 0.6f);  // usable after failures
}

TEST(SmartTurnModel, PrewarmRunsOneSyntheticWindow) {
    auto network = std::make_shared<ScriptedTurnNetwork>();
    SmartTurnModel model(network);
    model.prewarm();
    ASSERT_EQ(network->window.size(), 128000u);
    // The tone fills only the final second, as a one-second clip would: sample 111999 is still
    // silence and 112000 is the first of the tone.
    EXPECT_EQ(network->window[111999], 0.0f);
    // The phase counts from the start of the window, so the first tone sample is taken at 112000 /
    // 16000 = 7 s and not at 0. Equality is exact, which also ties the order of the float
    // operations.
    EXPECT_EQ(network->window[112000], 0.05f * std::sin(1086.991f * 112000.0f / 16000.0f));
    float peak = 0;
    for (float v : network->window) peak = std::max(peak, std::abs(v));
    EXPECT_NEAR(peak, 0.05f, 1e-4f);
    network->failure = "boom";
    // Prewarming doesn't swallow a failing network. The plain runtime_error it throws reaches the
    // caller as an AudioModelError.
    EXPECT_THROW(model.prewarm(), AudioModelError);
}

TEST(SmartTurnModel, ConfigurationCheck) {
    EXPECT_EQ(SmartTurnModel::decodeConfiguration(kConfig).compiledModel, "smart_turn.mlmodelc");
    struct Case {
        const char* name;
        std::string json;
        std::string error;
    };
    // Edits the first occurrence. A search text that isn't there makes replace throw, so a case
    // can't silently test the unchanged configuration.
    auto replaced = [](const std::string& from, const std::string& to) {
        std::string s = kConfig;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const std::string mismatch =
        "Invalid configuration for 'Smart Turn v3.2': config.json does not match the compiled turn-detection runtime";
    // Wrong values give the common mismatch message, while structural faults name the key. A
    // number in quotes is not converted. Broken JSON and a valid array give the same message,
    // since neither yields an object.
    const Case cases[] = {
        {"window samples", replaced("128000", "64000"), mismatch},
        {"model type", replaced("smart-turn-v3-coreml", "smart-turn-v2"), mismatch},
        {"output name", replaced("\"probability\"", "\"logit\""), mismatch},
        {"missing key", replaced("\"compiled_model\": \"smart_turn.mlmodelc\",", ""),
         "config.json lacks \"compiled_model\""},
        {"wrong type", replaced("16000", "\"16000\""), "\"sample_rate\" is not an integer"},
        {"not JSON", "{", "config.json is not a JSON object"},
        {"an array", "[]", "config.json is not a JSON object"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TestSupport::errorText([&] { SmartTurnModel::decodeConfiguration(c.json); }), c.error) << c.name;
    }
}

TEST(SmartTurnModel, LoadingFromAFolder) {
    ModelFixtures::TemporaryFolder dir;
    const std::string id = SmartTurnModel::defaultModelId;
    const std::string prefix = "Failed to load model '" + id + "': ";
    // The runtime is left null by default, so the early steps show which failures are reported
    // before a runtime is needed.
    auto load = [&](std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime = nullptr) {
        return SmartTurnModel::fromPretrained(id, dir.path(), true, {}, std::move(runtime));
    };
    ModelFixtures::writeFile(dir.path() / "weights.mlmodelc" / "x", "x");  // passes the offline check
    // Only the beginning of the message is compared. The detail in parentheses is left open.
    EXPECT_EQ(TestSupport::errorText([&] { load(); }).rfind(prefix + "Missing or incompatible config.json (", 0), 0u);

    std::string windowConfig = kConfig;
    // The 6 is the length of "128000", the text being replaced.
    windowConfig.replace(windowConfig.find("128000"), 6, "64000");
    ModelFixtures::writeFile(dir.path() / "config.json", windowConfig);
    try {
        load();
        ADD_FAILURE() << "loaded";
    } catch (const AudioModelError& e) {
        EXPECT_EQ(e.kind(), AudioModelError::Kind::modelLoadFailed);
        EXPECT_EQ(e.second(), "Missing or incompatible config.json");
        try {
            // The cause is stored as an exception pointer, so it is thrown again to look at its
            // type and kind. A cause of another type would escape the inner catch and fail the
            // test.
            std::rethrow_exception(e.underlying());
        } catch (const AudioModelError& inner) {
            EXPECT_EQ(inner.kind(), AudioModelError::Kind::invalidConfiguration);
        }
    }

    ModelFixtures::writeFile(dir.path() / "config.json", kConfig);
    // The configuration now passes, and the missing folder is the one it names, even though
    // weights.mlmodelc is present.
    EXPECT_EQ(TestSupport::errorText([&] { load(); }),
              prefix + "Core ML model not found at " + (dir.path() / "smart_turn.mlmodelc").string());
    ModelFixtures::writeFile(dir.path() / "smart_turn.mlmodelc" / "model.mil", "x");
    // With all files in place the null runtime finally matters, and it is reported as a load
    // failure instead of being dereferenced.
    EXPECT_EQ(TestSupport::errorText([&] { load(); }), prefix + "Failed to load compiled Core ML model (no runtime)");

    auto runtime = std::make_shared<ScriptedRuntime>();
    std::vector<std::pair<double, std::string>> reports;
    auto model = SmartTurnModel::fromPretrained(id, dir.path(), true,
                                                [&](double f, const std::string& s) { reports.emplace_back(f, s); },
                                                runtime);
    EXPECT_EQ(runtime->loaded, dir.path() / "smart_turn.mlmodelc");
    // This model asks for the CPU and Neural Engine, and the runtime sees that choice through the
    // configuration passed to it.
    EXPECT_EQ(runtime->units, AudioCommon::MLComputeUnits::cpuAndNeuralEngine);
    // Compared as a whole list, so order and repeats count: 0.8 is reported at the end of the
    // download and again with the loading message.
    EXPECT_EQ(reports, (std::vector<std::pair<double, std::string>>{{0.0, "Downloading Smart Turn model..."},
                                                                     {0.8, "Downloading Smart Turn model..."},
                                                                     {0.8, "Loading Smart Turn model..."},
                                                                     {1.0, "Ready"}}));
    // The loaded model answers through the runtime's network with its default 0.25, and a clip of
    // just 10 samples is enough.
    EXPECT_EQ(model->turnCompleteProbability(ramp(10), 16000), 0.25f);
}
