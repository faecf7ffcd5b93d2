/*
 * Exercises the voice activity detector from raw probabilities up to whole recordings without a
 * real network. Scripted models stand in for the compiled graph: they record the features they
 * receive and return chosen probabilities, so a test can compare both what the detector sends and
 * which segments it builds from the answer. The first tests call the static segmenting and
 * smoothing steps directly, the next ones feed features or audio through the detector, and the
 * last one loads models from a folder. Segment times are mostly compared as exact floats.
 */
#include "SpeechVAD/FireRedVAD.h"

#include <gtest/gtest.h>

#include <cmath>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioLog.h"
#include "AudioCommon/AudioModelError.h"
#include "SpeechVAD/SpeakerTestSupport.h"
#include "support/ErrorText.h"
#include "support/ModelFixtures.h"

using namespace SpeechVAD;
using AudioCommon::SpeechSegment;
using MLXCommon::Array;
using SpeakerTestSupport::output;
using SpeakerTestSupport::ScriptedModel;
using SpeakerTestSupport::ScriptedRuntime;
namespace fs = std::filesystem;

namespace {

// Answers frame t of the whole recording with probability(t), whichever call it falls in.
std::shared_ptr<ScriptedModel> byFrame(std::function<float(std::int64_t)> probability) {
    // The count sits behind a shared pointer because the lambda captures by value and its copies
    // must go on from the same position. A second call of 6000 frames then starts at frame 6000
    // and not at 0.
    auto offset = std::make_shared<std::int64_t>(0);
    return std::make_shared<ScriptedModel>([=](const FeatureMap& in, std::size_t) {
        const std::int64_t n = in.at("features").multiArray->dim(1);
        std::vector<float> p(static_cast<std::size_t>(n));
        // The whole chunk is filled from the old offset before the offset moves on; advancing
        // first would shift each answer by one chunk.
        for (std::int64_t t = 0; t < n; ++t) p[static_cast<std::size_t>(t)] = probability(*offset + t);
        *offset += n;
        return output("probabilities", Array::fromFloats({1, n, 1}, p));
    });
}

// Features are n rows of 80 values. Their content does not matter here, since the scripted
// networks look at the frame count at most.
std::vector<float> frames(std::int64_t n) { return std::vector<float>(static_cast<std::size_t>(n) * 80, 0.25f); }

// Reduces segments to start and end pairs, which gtest can compare and print as one value.
std::vector<std::pair<float, float>> times(const std::vector<SpeechSegment>& segments) {
    std::vector<std::pair<float, float>> out;
    for (const auto& s : segments) out.emplace_back(s.startTime, s.endTime);
    return out;
}

using Times = std::vector<std::pair<float, float>>;

} // namespace

TEST(FireRedVADModel, SegmentsFromProbabilities) {
    struct Case {
        const char* name;
        std::vector<float> probabilities;
        Times segments;
    };
    // Expands run lengths into one value per frame: {{10, 0.0f}, {30, 0.9f}} becomes 40
    // probabilities with speech in frames 10 to 39.
    auto run = [](std::initializer_list<std::pair<int, float>> parts) {
        std::vector<float> p;
        for (const auto& [count, value] : parts) p.insert(p.end(), static_cast<std::size_t>(count), value);
        return p;
    };
    // Expected times are written as s times a frame number so that they round as the detector's
    // own products do; decimal literals might differ in the last bit.
    const float s = 0.01f;
    // At 0.01 s per frame the 0.2 s minimum is about 20 frames, hence 19 is dropped and 25 kept.
    // In the last row the 5-frame run starts 8 frames after the first one. Merging before dropping
    // would stretch the first segment to frame 43; the expected end at 30 shows that short runs go
    // first.
    const Case cases[] = {
        {"all below the threshold", run({{100, 0.39f}}), {}},
        {"equal to the threshold counts", run({{10, 0.0f}, {30, 0.4f}, {10, 0.0f}}), {{s * 10, s * 40}}},
        {"a run to the last frame", run({{10, 0.0f}, {30, 0.9f}}), {{s * 10, s * 40}}},
        {"19 frames dropped, 25 kept", run({{10, 0.0f}, {19, 0.9f}, {50, 0.0f}, {25, 0.9f}, {10, 0.0f}}), {{s * 79, s * 104}}},
        {"10-frame gap merges", run({{30, 0.9f}, {10, 0.0f}, {30, 0.9f}}), {{0.0f, s * 70}}},
        {"30-frame gap stays apart", run({{30, 0.9f}, {30, 0.0f}, {30, 0.9f}}), {{0.0f, s * 30}, {s * 60, s * 90}}},
        {"a dropped run bridges nothing", run({{30, 0.9f}, {8, 0.0f}, {5, 0.9f}, {30, 0.0f}, {30, 0.9f}}),
         {{0.0f, s * 30}, {s * 73, s * 103}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(times(FireRedVADModel::extractSegments(c.probabilities, 0.4f, 0.01f, 0.2f, 0.2f)), c.segments) << c.name;
    }
    // A run whose computed length equals the minimum survives.
    const auto exact = FireRedVADModel::extractSegments(run({{20, 0.9f}, {5, 0.0f}}), 0.4f, 0.01f, s * 20 - 0.0f, 0.2f);
    // The run starts at frame 0, so its length is s * 20 - 0, the very value passed as the
    // minimum. The length comparison must therefore accept equality.
    EXPECT_EQ(exact.size(), 1u);
}

TEST(FireRedVADModel, Smoothing) {
    // With ones at frames 2, 6 and 7, each expected mean below can be counted by hand.
    const std::vector<float> p{0, 0, 1, 0, 0, 0, 1, 1};
    EXPECT_EQ(FireRedVADModel::smoothProbabilities(p, 1), p);
    EXPECT_EQ(FireRedVADModel::smoothProbabilities(p, 0), p);
    EXPECT_EQ(FireRedVADModel::smoothProbabilities(p, 8), p);  // no more frames than the window
    const auto three = FireRedVADModel::smoothProbabilities(p, 3);
    EXPECT_FLOAT_EQ(three[0], 0.0f);
    // The window is centred: frames 0, 1 and 2 hold a single one.
    EXPECT_FLOAT_EQ(three[1], 1.0f / 3);
    EXPECT_FLOAT_EQ(three[7], 1.0f);  // shrinks to frames 6 and 7
    const auto four = FireRedVADModel::smoothProbabilities(p, 4);  // an even window averages five frames
    // Half of 4 is 2 frames on each side, so frame 4 averages frames 2 to 6, which hold two ones.
    // At frame 0 only frames 0 to 2 exist, which gives one third.
    EXPECT_FLOAT_EQ(four[4], 2.0f / 5);
    EXPECT_FLOAT_EQ(four[0], 1.0f / 3);
}

// The totals sit on and around the limit: 6000 fits in one call, 6001 leaves a call of a single
// frame, and 13000 leaves 1000 after two full calls.
TEST(FireRedVADModel, LongInputsAreCutInCallsOf6000Frames) {
    for (const auto& [total, calls] : std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>>{
             {6000, {6000}}, {6001, {6000, 1}}, {13000, {6000, 6000, 1000}}, {1, {1}}}) {
        auto network = byFrame([](std::int64_t) { return 0.0f; });
        FireRedVADModel model(network);
        auto features = frames(total);
        features.push_back(1.0f);  // a trailing partial frame is ignored
        model.detectSpeechFromFeatures(features);
        std::vector<std::int64_t> sizes;
        for (const auto& call : network->calls) {
            const Array& in = *call.at("features").multiArray;
            // Each call has shape [1, frames, 80]. A shorter last chunk keeps its own length and
            // is not padded to 6000.
            EXPECT_EQ(in.dim(0), 1);
            EXPECT_EQ(in.dim(2), 80);
            sizes.push_back(in.dim(1));
        }
        EXPECT_EQ(sizes, calls) << total;
    }
    FireRedVADModel model(byFrame([](std::int64_t) { return 1.0f; }));
    // 79 values do not make one frame, so there is nothing to detect even with a network that
    // answers 1.0 throughout.
    EXPECT_TRUE(model.detectSpeechFromFeatures(std::vector<float>(79, 1.0f)).empty());
}

TEST(FireRedVADModel, AFailedCallKeepsItsPlaceInTime) {
    // Speech in frames 6500 ... 6800 of three chunks; the first chunk's call fails.
    auto offset = std::make_shared<std::int64_t>(0);
    auto network = std::make_shared<ScriptedModel>([offset](const FeatureMap& in, std::size_t call) {
        const std::int64_t n = in.at("features").multiArray->dim(1);
        // The position moves on before the throw. Otherwise the second call would again start at
        // frame 0 and the script would place its speech in the wrong chunk.
        const std::int64_t start = *offset;
        *offset += n;
        if (call == 0) throw std::runtime_error("device lost");
        std::vector<float> p(static_cast<std::size_t>(n), 0.0f);
        for (std::int64_t t = 0; t < n; ++t) p[static_cast<std::size_t>(t)] = (start + t >= 6500 && start + t < 6800) ? 0.9f : 0.0f;
        return output("probabilities", Array::fromFloats({1, n, 1}, p));
    });
    FireRedVADModel model(network);
    AudioCommon::AudioLog::LogCapture capture;
    // Frame 6500 is frame 500 of the second chunk. If the failed chunk were left out and not
    // filled with silence, the segment would start at 5 s and not at 65 s.
    EXPECT_EQ(times(model.detectSpeechFromFeatures(frames(13000))), (Times{{0.01f * 6500, 0.01f * 6800}}));
    EXPECT_EQ(capture.messages("Inference"), std::vector<std::string>{"FireRedVAD call for frames 0 to 6000 failed; counted as silence"});

    // Outputs that do not hold a probability for every frame count as failed calls.
    struct Case {
        const char* name;
        FeatureMap out;
    };
    // Where an output holds numbers they are 0.9, well above the threshold, so accepting a
    // malformed output by mistake would show up as a speech segment.
    const Case cases[] = {
        {"fewer frames", output("probabilities", Array::fromFloats({1, 50, 1}, std::vector<float>(50, 0.9f)))},
        {"absent", output("logits", Array::fromFloats({1, 100, 1}, std::vector<float>(100, 0.9f)))},
        {"not an array", {{"probabilities", FeatureValue{}}}},
        {"one axis", output("probabilities", Array::fromFloats({100}, std::vector<float>(100, 0.9f)))},
    };
    for (const auto& c : cases) {
        FireRedVADModel m(std::make_shared<ScriptedModel>([&](const FeatureMap&, std::size_t) { return c.out; }));
        // runCoreML reports a bad output through an empty result, and detectSpeechFromFeatures
        // turns that into silence. 8000 is 100 frames of 80 values.
        EXPECT_FALSE(m.runCoreML(frames(100).data(), 8000, 100)) << c.name;
        EXPECT_TRUE(m.detectSpeechFromFeatures(frames(100)).empty()) << c.name;
    }
    // [1, T, 2] is read at [0, t, 0].
    FireRedVADModel wide(std::make_shared<ScriptedModel>([](const FeatureMap&, std::size_t) {
        // The second channel holds 9, so reading the buffer as if it were [1, T, 1] would give
        // 0.1, 9, 0.2.
        return output("probabilities", Array::fromFloats({1, 3, 2}, {0.1f, 9, 0.2f, 9, 0.3f, 9}));
    }));
    EXPECT_EQ(wide.runCoreML(frames(3).data(), 240, 3), (std::vector<float>{0.1f, 0.2f, 0.3f}));
}

TEST(FireRedVADModel, DetectsFromAudioAtAnyRate) {
    // These levels keep the edges in place under a five-frame mean. Frame 50 averages (2 * 0.1 + 3
    // * 0.8) / 5 = 0.52 and passes 0.4, while frame 49 gets 0.38 and does not.
    auto network = byFrame([](std::int64_t t) { return t >= 50 && t < 150 ? 0.8f : 0.1f; });
    FireRedVADModel model(network);
    std::vector<float> audio(32000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * std::sin(0.1f * static_cast<float>(i));
    EXPECT_EQ(times(model.detectSpeech(audio, 16000)), (Times{{0.01f * 50, 0.01f * 150}}));
    const Array& in = *network->calls.back().at("features").multiArray;
    // 32000 samples in windows of 400 with a hop of 160 give 1 + 31600 / 160 = 198 whole frames.
    EXPECT_EQ(in.shape(), (MLXCommon::Shape{1, 198, 80}));
    // The network gets the extractor's values bit for bit, with no scaling in between.
    EXPECT_EQ(in.toFloats(), KaldiFbankExtractor().extract(audio));

    auto at8k = byFrame([](std::int64_t) { return 0.0f; });
    FireRedVADModel resampling(at8k);
    // The 8 kHz signal has lost its upper band, so the expected features come from resampling it
    // back up and not from the original audio.
    const auto low = AudioCommon::AudioFileLoader::resample(audio, 16000, 8000);
    resampling.detectSpeech(low, 8000);
    EXPECT_EQ(at8k->calls.back().at("features").multiArray->toFloats(),
              KaldiFbankExtractor().extract(AudioCommon::AudioFileLoader::resample(low, 8000, 16000)));
    EXPECT_TRUE(model.detectSpeech(std::vector<float>(399, 0.3f), 16000).empty());
    EXPECT_TRUE(model.detectSpeech({}, 16000).empty());
    // Audio shorter than one 400-sample window must return before the network is called, so the
    // call count may not change.
    const auto callsBefore = network->calls.size();
    model.detectSpeech(std::vector<float>(399, 0.3f), 16000);
    EXPECT_EQ(network->calls.size(), callsBefore);
}

TEST(FireRedVADModel, Loading) {
    ModelFixtures::TemporaryFolder dir;
    auto network = byFrame([](std::int64_t) { return 0.0f; });
    auto runtime = std::make_shared<ScriptedRuntime>(network);
    const fs::path local = dir.path() / "local";
    fs::create_directories(local);
    // The folder exists but holds no model, and the error has to name both the folder and the path
    // looked for.
    EXPECT_EQ(TestSupport::errorText([&] { FireRedVADModel::fromLocal(local, runtime); }),
              "Failed to load model '" + local.string() + "': CoreML model not found at " +
                  (local / "fireredvad.mlmodelc").string());
    // One file makes the model directory exist, which is enough because the scripted runtime does
    // not read it.
    ModelFixtures::writeFile(local / "fireredvad.mlmodelc" / "model.mil", "x");
    // The same folder now passes the path check, so the error comes from the next step, which
    // needs a runtime.
    EXPECT_EQ(TestSupport::errorText([&] { FireRedVADModel::fromLocal(local); }), "no runtime");
    runtime->failure = "bad model";
    // The runtime's own message comes through without a prefix.
    EXPECT_EQ(TestSupport::errorText([&] { FireRedVADModel::fromLocal(local, runtime); }), "bad model");
    runtime->failure.reset();
    FireRedVADModel::fromLocal(local, runtime);
    EXPECT_EQ(runtime->units.back(), AudioCommon::MLComputeUnits::cpuAndNeuralEngine);

    std::vector<std::pair<double, std::string>> progress;
    // The cache folder already holds the model directory, so the offline flag (true) can be set
    // and no download is needed.
    const auto model = FireRedVADModel::fromPretrained(FireRedVADModel::defaultModelId, local, true,
                                                       [&](double f, const std::string& s) { progress.emplace_back(f, s); },
                                                       runtime);
    // Fetching covers the first 0.8 of the progress range and is reported even when the files are
    // in place. The value 0.8 appears twice, once for each stage text.
    EXPECT_EQ(progress, (std::vector<std::pair<double, std::string>>{{0.0, "Downloading model..."},
                                                                     {0.8, "Downloading model..."},
                                                                     {0.8, "Loading CoreML model..."},
                                                                     {1.0, "Ready"}}));
    // These defaults decide where segments start and end, so changing one changes results for
    // callers that set nothing.
    EXPECT_EQ(model->speechThreshold, 0.4f);
    EXPECT_EQ(model->smoothWindowSize, 5);
    EXPECT_EQ(model->minSpeechDuration, 0.2f);
    EXPECT_EQ(model->minSilenceDuration, 0.2f);
}
