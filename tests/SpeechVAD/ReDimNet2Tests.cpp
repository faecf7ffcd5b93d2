/*
 * Drives the speaker embedding model with a scripted network in place of a compiled one, so that
 * both what it sends and how it treats the answer can be checked. Audio passes the rate, length
 * and finiteness checks, is resampled to 16 kHz if needed, and is tiled or cropped to 96000
 * samples. The network's 192 values are then checked and scaled to unit length. The scripted model
 * records its calls, and the tests read the last one back. The loading test works in one folder
 * and depends on its order, since each step supplies what the step before it lacked.
 */
#include "SpeechVAD/ReDimNet2Speaker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AudioCommon/AudioModelError.h"
#include "SpeechVAD/SpeakerTestSupport.h"
#include "support/ErrorText.h"
#include "support/ModelFixtures.h"

using namespace SpeechVAD;
using AudioCommon::AudioModelError;
using MLXCommon::Array;
using SpeakerTestSupport::output;
using SpeakerTestSupport::ScriptedModel;
using SpeakerTestSupport::ScriptedRuntime;
namespace fs = std::filesystem;

namespace {

// A configuration the model accepts, including one unknown key, which is ignored. The bad cases
// are made by editing this text, so their search strings must occur here exactly as written.
const char* kConfig = R"({"model_type": "redimnet2-b6-speaker-coreml", "sample_rate": 16000, "input_samples": 96000,
  "embedding_dimension": 192, "input_name": "audio", "output_name": "embedding",
  "compiled_model": "ReDimNet2B6.mlmodelc", "notes": "ignored"})";

// Each sample has its own value, so a value seen at the network's input tells which input sample
// it came from.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) / 1e6f;
    return v;
}

// The lambda holds its own copy of the embedding, so the scripted model can outlive the caller's
// vector. The answer has a leading dimension of 1.
std::shared_ptr<ScriptedModel> answering(std::vector<float> embedding) {
    return std::make_shared<ScriptedModel>([embedding](const FeatureMap&, std::size_t) {
        return output("embedding", Array::fromFloats({1, static_cast<std::int64_t>(embedding.size())}, embedding));
    });
}

// Reads the most recent call only, so the network must have been called at least once.
std::vector<float> sent(const ScriptedModel& model) { return model.calls.back().at("audio").multiArray->toFloats(); }

const std::string kPrefix = "Invalid configuration for 'ReDimNet2-B6': ";

} // namespace

TEST(ReDimNet2SpeakerModel, AudioIsTiledOrCroppedToSixSeconds) {
    auto network = answering(std::vector<float>(192, 1.0f));
    ReDimNet2SpeakerModel model(network);
    struct Case {
        const char* name;
        std::size_t samples;
        bool shortUtterance;
        std::size_t firstSample;  // where the 96000 samples start, for crops
        std::size_t period;       // of the tiling, 0 for crops
    };
    // Tiling repeats the clip until 96000 samples are filled: 32000 goes in 3 times, 24000 4
    // times, 9600 10 times. A crop drops half the surplus from the front, rounded down: (100001 -
    // 96000) / 2 gives 2000, and a single extra sample gives 0.
    const Case cases[] = {
        {"exactly six seconds", 96000, false, 0, 0},
        {"two seconds, three copies", 32000, false, 0, 32000},
        {"1.5 s short utterance, four copies", 24000, true, 0, 24000},
        {"0.6 s short utterance, ten copies", 9600, true, 0, 9600},
        {"crop from the centre", 100001, false, 2000, 0},
        {"one extra sample", 96001, false, 0, 0},
    };
    for (const auto& c : cases) {
        const auto audio = ramp(c.samples);
        // Clips under two seconds have to go through embedShortUtterance, since embed refuses
        // them.
        const auto e = c.shortUtterance ? model.embedShortUtterance(audio, 16000) : model.embed(audio, 16000);
        const auto in = sent(*network);
        ASSERT_EQ(in.size(), 96000u) << c.name;
        EXPECT_EQ(network->calls.back().at("audio").multiArray->shape(), (MLXCommon::Shape{1, 96000})) << c.name;
        // The last index shows that tiling ends on a whole copy: with a period of 32000, position
        // 95999 maps to sample 31999.
        for (std::size_t j : {std::size_t(0), std::size_t(1), c.samples / 2, std::size_t(95999)}) {
            const float want = c.period ? audio[j % c.period] : audio[c.firstSample + j];
            EXPECT_EQ(in[j], want) << c.name << " sample " << j;
        }
        // 192 equal values have length sqrt(192), so after scaling each is 1 / sqrt(192), about
        // 0.072.
        EXPECT_NEAR(e[0], 1.0f / std::sqrt(192.0f), 1e-7f) << c.name;
    }
}

TEST(ReDimNet2SpeakerModel, RefusedAudio) {
    auto network = answering(std::vector<float>(192, 1.0f));
    ReDimNet2SpeakerModel model(network);
    auto withNaN = ramp(40000);
    withNaN[123] = std::numeric_limits<float>::quiet_NaN();
    // 100 samples at 16 kHz last 0.00625 s, so this clip is both too short and non-finite. The
    // case using it pins the order of the checks: the length is reported, as 0.01 seconds.
    auto shortWithInf = ramp(100);
    shortWithInf[0] = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string error;
    };
    // The rate is checked before the length, since 10 samples at -8000 are refused for the rate.
    // Duration is counted at the caller's rate: 48000 samples at 48 kHz are 1.00 second, not
    // three.
    const Case cases[] = {
        {"1.5 s for embed", [&] { model.embed(ramp(24000), 16000); },
         kPrefix + "speaker identity requires at least 2.0 seconds of clean audio (received 1.50 seconds)"},
        {"0.5 s short utterance", [&] { model.embedShortUtterance(ramp(8000), 16000); },
         kPrefix + "speaker identity requires at least 0.6 seconds of clean audio (received 0.50 seconds)"},
        {"empty", [&] { model.embed({}, 16000); },
         kPrefix + "speaker identity requires at least 2.0 seconds of clean audio (received 0.00 seconds)"},
        {"not a number", [&] { model.embed(withNaN, 16000); }, kPrefix + "audio contains a non-finite sample"},
        {"length before finiteness", [&] { model.embed(shortWithInf, 16000); },
         kPrefix + "speaker identity requires at least 2.0 seconds of clean audio (received 0.01 seconds)"},
        {"rate 0", [&] { model.embed(ramp(96000), 0); }, kPrefix + "sample rate must be greater than zero"},
        {"rate -8000", [&] { model.embedShortUtterance(ramp(10), -8000); }, kPrefix + "sample rate must be greater than zero"},
        {"48 kHz second too short for embed", [&] { model.embed(ramp(48000), 48000); },
         kPrefix + "speaker identity requires at least 2.0 seconds of clean audio (received 1.00 seconds)"},
    };
    for (const auto& c : cases) EXPECT_EQ(TestSupport::errorText(c.call), c.error) << c.name;
    // Refused audio must not reach the network, so no call has been recorded by this point.
    EXPECT_TRUE(network->calls.empty());
    // One second at 48 kHz is long enough for a short utterance, resampled to 16 kHz and tiled.
    model.embedShortUtterance(ramp(48000), 48000);
    EXPECT_EQ(network->calls.size(), 1u);
    // 8 kHz: a little over two seconds resample to 34000 samples and pass.
    model.embed(ramp(17000), 8000);
    EXPECT_EQ(network->calls.size(), 2u);
}

TEST(ReDimNet2SpeakerModel, ModelOutputs) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto withNaN = std::vector<float>(192, 0.1f);
    withNaN[10] = nan;
    const std::string prefix = "Inference failed during ReDimNet2 speaker identity: ";
    struct Case {
        const char* name;
        FeatureMap out;
        std::string error;
    };
    // Both {192} and {1, 192} are accepted as shapes, because cases with each get past the size
    // check to a later error. The zero test has a threshold: 192 values of 1e-9 / sqrt(192) have a
    // length of 1e-9, which still counts as zero.
    const Case cases[] = {
        {"191 values", output("embedding", Array::zeros({191})), prefix + "missing 192-dimensional 'embedding' output"},
        {"256 values", output("embedding", Array::zeros({256})), prefix + "missing 192-dimensional 'embedding' output"},
        {"absent", output("speaker", Array::zeros({192})), prefix + "missing 192-dimensional 'embedding' output"},
        {"not an array", {{"embedding", FeatureValue{}}}, prefix + "missing 192-dimensional 'embedding' output"},
        {"not a number", output("embedding", Array::fromFloats({192}, withNaN)), prefix + "model returned a non-finite embedding"},
        {"zero vector", output("embedding", Array::zeros({1, 192})), prefix + "model returned a zero embedding"},
        {"norm 1e-9", output("embedding", Array::fromFloats({192}, std::vector<float>(192, 1e-9f / std::sqrt(192.0f)))),
         prefix + "model returned a zero embedding"},
    };
    for (const auto& c : cases) {
        // The lambda refers to the current case rather than copying it, which works because the
        // model is gone before the iteration ends.
        ReDimNet2SpeakerModel model(std::make_shared<ScriptedModel>([&](const FeatureMap&, std::size_t) { return c.out; }));
        EXPECT_EQ(TestSupport::errorText([&] { model.embed(ramp(32000), 16000); }), c.error) << c.name;
    }
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void and would not fit the scripted model.
    ReDimNet2SpeakerModel failing(std::make_shared<ScriptedModel>([](const FeatureMap&, std::size_t) -> FeatureMap {
        throw std::runtime_error("the device went away");
    }));
    // A plain exception from the network comes out under the same inference prefix with its own
    // text kept.
    EXPECT_EQ(TestSupport::errorText([&] { failing.embed(ramp(32000), 16000); }), prefix + "the device went away");

    std::vector<float> raw(192);
    // These values are far from unit length, with squares summing to roughly 96, so the checks
    // below can tell a scaled result from a passed-through one.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = std::cos(static_cast<float>(i));
    auto network = answering(raw);
    ReDimNet2SpeakerModel model(network);
    const auto e = model.embed(ramp(32000), 16000);
    double sum = 0;
    for (float v : e) sum += double(v) * v;
    EXPECT_NEAR(sum, 1.0, 1e-6);
    // The raw vector is not scaled, so a result of 1 shows that cosineSimilarity divides by the
    // lengths itself. A bare dot product would give nearly 10.
    EXPECT_NEAR(ReDimNet2SpeakerModel::cosineSimilarity(e, raw), 1.0f, 1e-6f);
    // Vectors of different lengths give 0 instead of an error.
    EXPECT_EQ(ReDimNet2SpeakerModel::cosineSimilarity(e, std::vector<float>(191, 1.0f)), 0.0f);

    // Prewarming goes through the same network, so its input is the last recorded call: a full
    // window holding a quiet sine with a peak of 0.01.
    model.prewarm();
    const auto tone = sent(*network);
    ASSERT_EQ(tone.size(), 96000u);
    EXPECT_EQ(tone[0], 0.0f);
    // Compared for exact equality, so reordering the float arithmetic that makes the tone can fail
    // this line even if the sound is the same.
    EXPECT_EQ(tone[5], 0.01f * std::sin(5.0f * 1086.991f / 16000.0f));
    EXPECT_NEAR(*std::max_element(tone.begin(), tone.end()), 0.01f, 1e-6f);
}

TEST(ReDimNet2SpeakerModel, ConfigurationAndLoading) {
    EXPECT_EQ(ReDimNet2SpeakerModel::decodeConfiguration(kConfig).compiledModel, "ReDimNet2B6.mlmodelc");
    const std::string mismatch =
        "Invalid configuration for 'ReDimNet2-B6': config.json does not match the compiled identity runtime";
    // Changes the first occurrence only. If the text isn't found, replace throws out_of_range, so
    // a stale search string can't pass as an unchanged configuration.
    auto replaced = [](const std::string& from, const std::string& to) {
        std::string s = kConfig;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        const char* name;
        std::string json;
        std::string error;
    };
    // Two kinds of failure: a well-formed value that differs from what the runtime expects gives
    // the mismatch message, while a missing key, wrong type or non-object is named by the decoder
    // itself.
    const Case cases[] = {
        {"embedding dimension 256", replaced("192", "256"), mismatch},
        {"input samples", replaced("96000", "48000"), mismatch},
        {"input name", replaced("\"audio\"", "\"samples\""), mismatch},
        {"missing key", replaced("\"output_name\": \"embedding\",", ""), "config.json lacks \"output_name\""},
        {"wrong type", replaced("16000", "16000.5"), "\"sample_rate\" is not an integer"},
        {"not an object", "42", "config.json is not a JSON object"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TestSupport::errorText([&] { ReDimNet2SpeakerModel::decodeConfiguration(c.json); }), c.error) << c.name;
    }

    ModelFixtures::TemporaryFolder dir;
    const std::string id = ReDimNet2SpeakerModel::defaultModelId;
    const std::string prefix = "Failed to load model '" + id + "': ";
    auto network = answering(std::vector<float>(192, 1.0f));
    auto runtime = std::make_shared<ScriptedRuntime>(network);
    auto load = [&] { return ReDimNet2SpeakerModel::fromPretrained(id, dir.path(), true, {}, runtime); };
    ModelFixtures::writeFile(dir.path() / "x.mlmodelc" / "x", "x");  // passes the offline check
    // rfind with position 0 tests that the message begins with this text. What follows the
    // parenthesis is left unchecked.
    EXPECT_EQ(TestSupport::errorText(load).rfind(prefix + "Missing or incompatible config.json (", 0), 0u);
    // This file parses but has the wrong dimension, so loading now fails one stage later than with
    // no file at all.
    ModelFixtures::writeFile(dir.path() / "config.json", replaced("192", "256"));
    // Caught by hand because the outer message and the wrapped cause are checked separately.
    // Without ADD_FAILURE a load that succeeded would pass unnoticed.
    try {
        load();
        ADD_FAILURE() << "loaded";
    } catch (const AudioModelError& e) {
        EXPECT_EQ(e.second(), "Missing or incompatible config.json");
        EXPECT_EQ(AudioCommon::describeError(e.underlying()), mismatch);
    }
    // With a good configuration the loader looks for the exact folder it names. The x.mlmodelc
    // made earlier does not stand in for it.
    ModelFixtures::writeFile(dir.path() / "config.json", kConfig);
    EXPECT_EQ(TestSupport::errorText(load),
              prefix + "Core ML model not found at " + (dir.path() / "ReDimNet2B6.mlmodelc").string());
    ModelFixtures::writeFile(dir.path() / "ReDimNet2B6.mlmodelc" / "model.mil", "x");
    // The folder now exists, so the loader reaches the runtime, whose failure text is expected in
    // parentheses. It must be reset below because the same runtime serves the successful load.
    runtime->failure = "bad model";
    EXPECT_EQ(TestSupport::errorText(load), prefix + "Failed to load compiled Core ML model (bad model)");
    runtime->failure.reset();
    std::vector<std::pair<double, std::string>> progress;
    const auto model = ReDimNet2SpeakerModel::fromPretrained(id, dir.path(), true,
                                                             [&](double f, const std::string& s) { progress.emplace_back(f, s); },
                                                             runtime);
    EXPECT_EQ(runtime->units.back(), AudioCommon::MLComputeUnits::all);
    // The list is compared whole, so the order counts. 0.8 appears twice: once as the end of the
    // download and once as the start of loading.
    EXPECT_EQ(progress, (std::vector<std::pair<double, std::string>>{
                            {0.0, "Downloading ReDimNet2 speaker identity model..."},
                            {0.8, "Downloading ReDimNet2 speaker identity model..."},
                            {0.8, "Loading ReDimNet2 speaker identity model..."},
                            {1.0, "Ready"}}));
    model->embed(ramp(32000), 16000);
    // This is the first call on the network, so loading alone does not run it.
    EXPECT_EQ(network->calls.size(), 1u);
}
