/*
 * Exercises the Silero and Pyannote voice-activity models through loading, chunk and
 * whole-recording detection, and unloading. Weights and sample audio come from the reference
 * folder that VADTestSupport provides; expected results are often recomputed by another route,
 * chunk by chunk or through VADPipeline. The compiled Silero engine is driven through a fake
 * PredictingModel that counts calls and keeps the audio it was handed. Order matters inside the
 * tests, because processChunk and detectSpeech leave state in the model that the next processChunk
 * continues from.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioModelError.h"
#include "SpeechVAD/PyannoteVADModel.h"
#include "SpeechVAD/SileroVADModel.h"
#include "SpeechVAD/StreamingVADProcessor.h"
#include "SpeechVAD/VADPipeline.h"
#include "SpeechVAD/VADTestSupport.h"
#include "support/ErrorText.h"
#include "support/ModelFixtures.h"

using namespace SpeechVAD;
using MLXCommon::Array;
namespace fs = std::filesystem;

namespace {

// One progress callback as received. The defaulted comparison is exact on the fraction, so a
// report of 0.79 in place of 0.8 fails the test, as does a change in order or wording.
struct Report {
    double fraction;
    std::string status;
    friend bool operator==(const Report&, const Report&) = default;
};

// A compiled Silero stand-in: echoes the state plus one, answers a fixed probability,
// or fails.
class FakeCompiledSilero : public PredictingModel {
public:
    // Counts the call before it can throw, so failed predictions are included in `calls`. The
    // probability 0.75 is exact in half precision, which lets tests compare it with EXPECT_EQ
    // after the round trip.
    FeatureMap prediction(const FeatureMap& inputs) override {
        ++calls;
        if (fail) throw std::runtime_error("prediction failed");
        lastAudio = inputs.at("audio").multiArray->toFloats();
        // Both returned states are built from the incoming `h`; the incoming `c` is not read.
        std::vector<float> h = inputs.at("h").multiArray->toFloats();
        for (auto& v : h) v += 1.0f;
        const Array next = Array::fromFloatsAs({1, 1, 128}, h, MLXCommon::DType::float16);
        return {{"h_out", {next}}, {"c_out", {next}},
                {"probability", {Array::fromFloatsAs({1}, {0.75f}, MLXCommon::DType::float16)}}};
    }
    int calls = 0;
    // Switched by a test between chunks. A failing call throws before `lastAudio` is assigned, so
    // that field still shows the last successful input.
    bool fail = false;
    std::vector<float> lastAudio;
};

// A sine advancing 0.05 radians per sample, about 127 Hz at 16 kHz. Sample 0 is zero at any
// amplitude, so tests that tell two tones apart must look at a later index.
std::vector<float> tone(std::size_t n, float amplitude = 0.3f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = amplitude * std::sin(0.05f * static_cast<float>(i));
    return v;
}

} // namespace

TEST(SileroVADModel, EngineNames) {
    EXPECT_EQ(sileroVADEngine("coreml"), SileroVADEngine::coreml);
    EXPECT_EQ(sileroVADEngine("mlx"), SileroVADEngine::mlx);
    // Engine names are matched with their case, and an unknown or empty name gives an empty result
    // instead of a default engine.
    EXPECT_FALSE(sileroVADEngine("CoreML"));
    EXPECT_FALSE(sileroVADEngine(""));
}

TEST(SileroVADModel, LoadsOfflineWithProgressAndReleasesItsWeights) {
    std::vector<Report> reports;
    auto model = SileroVADModel::fromPretrained(std::nullopt, SileroVADEngine::mlx,
                                                VADTestSupport::referenceFolder() / "silero", true,
                                                [&](double f, const std::string& s) { reports.push_back({f, s}); });
    // The download steps are reported even when the folder is already local. The fraction 0.8
    // closes the download share and also opens the loading share, so the sequence repeats it but
    // never falls.
    EXPECT_EQ(reports, (std::vector<Report>{{0.0, "Downloading model..."}, {0.8, "Downloading weights..."},
                                            {0.8, "Loading model..."}, {1.0, "Ready"}}));
    EXPECT_EQ(model->engine(), SileroVADEngine::mlx);
    EXPECT_EQ(model->chunkSize(), 512);
    EXPECT_EQ(model->inputSampleRate(), 16000);
    EXPECT_TRUE(model->isLoaded());
    // A floor rather than the exact size: 300000 values of four bytes are 1.2 MB.
    EXPECT_GT(model->memoryFootprint(), 300000 * 4);
    EXPECT_TRUE(model->detectSpeech({}, 16000).empty());

    model->unload();
    // The repeated call checks that unloading an already unloaded model is harmless.
    model->unload();
    EXPECT_FALSE(model->isLoaded());
    EXPECT_EQ(model->memoryFootprint(), 0);
    EXPECT_EQ(model->processChunk(std::vector<float>(512, 0.1f)), 0.0f);  // no weights: no speech, no crash
    EXPECT_TRUE(model->detectSpeech(tone(16000), 16000).empty());
}

TEST(SileroVADModel, OfflineDetectionIgnoresTheWindowGeometryAndPadsTheLastChunk) {
    auto model = SileroVADModel::fromPretrained(std::nullopt, SileroVADEngine::mlx,
                                                VADTestSupport::referenceFolder() / "silero", true);
    // Random weights answer about 0.53 to 0.56: an onset of 0.55 cuts that into segments.
    VADConfig config{0.55f, 0.54f, 0.0f, 0.0f, 0.032f, 1.0f};
    const auto audio = VADTestSupport::expected().at("silero.audio").toFloats();
    const auto segments = model->detectSpeech(audio, 16000, config);
    ASSERT_FALSE(segments.empty());
    VADConfig windows = config;
    // Window length and step ratio belong to models that work in overlapping windows. Silero reads
    // consecutive chunks of 512 samples, so changing both must leave the number of segments and
    // their start times exactly as they were.
    windows.windowDuration = 10.0f;
    windows.stepRatio = 0.1f;
    const auto same = model->detectSpeech(audio, 16000, windows);
    ASSERT_EQ(same.size(), segments.size());
    for (std::size_t i = 0; i < same.size(); ++i) EXPECT_EQ(same[i].startTime, segments[i].startTime);

    // 1000 samples: two chunks, the second padded with zeros; the state chains on.
    std::vector<float> thousand(audio.begin(), audio.begin() + 1000);
    // The chunk that follows detectSpeech exposes the state it left behind. Replaying the same
    // chunks by hand, samples 0 to 511 and then 512 to 999 with 24 zeros appended, must give an
    // equal probability. Since the replay starts with resetState, this also shows that
    // detectSpeech does not continue from the earlier run over the full audio.
    model->detectSpeech(thousand, 16000, config);
    const float afterDetect = model->processChunk(std::vector<float>(audio.begin() + 1024, audio.begin() + 1536));
    model->resetState();
    model->processChunk(std::vector<float>(audio.begin(), audio.begin() + 512));
    std::vector<float> second(audio.begin() + 512, audio.begin() + 1000);
    second.resize(512, 0.0f);
    model->processChunk(second);
    EXPECT_EQ(model->processChunk(std::vector<float>(audio.begin() + 1024, audio.begin() + 1536)), afterDetect);

    // The default configuration is the Silero preset.
    const auto byDefault = model->detectSpeech(audio, 16000);
    const auto preset = model->detectSpeech(audio, 16000, VADConfig::sileroDefault());
    EXPECT_EQ(byDefault.size(), preset.size());
    EXPECT_EQ(model->processChunk(std::vector<float>(100)), 0.0f);  // a wrong length is no speech
}

TEST(SileroVADModel, OddInputIsHandledWithoutThrowing) {
    auto model = SileroVADModel::fromPretrained(std::nullopt, SileroVADEngine::mlx,
                                                VADTestSupport::referenceFolder() / "silero", true);
    const VADConfig always{0.0f, 0.0f, 0.0f, 0.0f, 0.032f, 1.0f};  // every chunk is speech
    // 8 kHz: resampled, times stay in seconds of the recording.
    const auto at8k = model->detectSpeech(tone(8000), 8000, always);
    ASSERT_EQ(at8k.size(), 1u);
    // 16000 / 512 is 31.25, rounded up to 32 chunks, and 32 * 0.032 s is 1.024 s. The end time
    // therefore lies past the one second of sound: segment ends follow whole chunks and are not
    // clipped to the recording.
    EXPECT_NEAR(at8k[0].endTime, 1.024f, 1e-4f);  // 16000 samples: 32 chunks, the last padded
    // Four chunks of NaN. Only the absence of an exception is checked, not which segments come
    // out.
    std::vector<float> nan(2048, std::numeric_limits<float>::quiet_NaN());
    EXPECT_NO_THROW(model->detectSpeech(nan, 16000));
    EXPECT_NO_THROW(model->detectSpeech(tone(300), 16000));  // shorter than a chunk: one padded chunk
}

TEST(SileroVADModel, CompiledEngineFoldersAndPredictions) {
    ModelFixtures::TemporaryFolder dir;
    ModelFixtures::writeFile(dir.path() / "config.json", "{}");
    std::vector<Report> reports;
    const std::string missing = TestSupport::errorText([&] {
        SileroVADModel::fromPretrained(std::nullopt, SileroVADEngine::coreml, dir.path(), true,
                                       [&](double f, const std::string& s) { reports.push_back({f, s}); });
    });
    // The offline check wants a weight entry; without the compiled folder the download fails first.
    EXPECT_NE(missing.find("quarnel/Silero-VAD-v6.2.1-CoreML"), std::string::npos) << missing;

    // A compiled folder with another name satisfies the offline check, but the loader looks for
    // `silero_vad.mlmodelc` by name, so the failure moves from the download step to the loading
    // step.
    ModelFixtures::writeFile(dir.path() / "other.mlmodelc" / "model.mil", "x");
    EXPECT_EQ(TestSupport::errorText([&] {
                  SileroVADModel::fromPretrained(std::nullopt, SileroVADEngine::coreml, dir.path(), true);
              }),
              "Failed to load model 'quarnel/Silero-VAD-v6.2.1-CoreML': CoreML model not found at " +
                  (dir.path() / "silero_vad.mlmodelc").string());

    // With the expected folder in place and no runtime passed, loading gets one step further and
    // then fails. The reports stop at 0.8, so "Ready" is not sent for a model that could not be
    // loaded.
    ModelFixtures::writeFile(dir.path() / "silero_vad.mlmodelc" / "model.mil", "x");
    reports.clear();
    EXPECT_EQ(TestSupport::errorText([&] {
                  SileroVADModel::fromPretrained(std::nullopt, SileroVADEngine::coreml, dir.path(), true,
                                                 [&](double f, const std::string& s) { reports.push_back({f, s}); });
              }),
              "Failed to load model 'quarnel/Silero-VAD-v6.2.1-CoreML': Failed to load CoreML model (no runtime)");
    EXPECT_EQ(reports, (std::vector<Report>{{0.0, "Downloading model..."}, {0.8, "Downloading CoreML model..."},
                                            {0.8, "Loading CoreML model..."}}));

    auto fake = std::make_shared<FakeCompiledSilero>();
    // Wrapping a ready PredictingModel needs no folder and selects the coreml engine.
    SileroVADModel model(fake);
    EXPECT_EQ(model.engine(), SileroVADEngine::coreml);
    const auto first = tone(512);
    EXPECT_EQ(model.processChunk(first), 0.75f);
    // The model's input is 64 samples of context followed by the 512 new ones, so index 63 is the
    // last context sample.
    EXPECT_EQ(fake->lastAudio[63], 0.0f);  // 64 zeros of context first
    fake->fail = true;
    // An exception from the prediction is turned into a probability of 0 and does not reach the
    // caller.
    EXPECT_EQ(model.processChunk(tone(512, 0.1f)), 0.0f);
    fake->fail = false;
    model.processChunk(tone(512, 0.2f));
    // The failed chunk kept the state (one step from the first) but moved the context.
    EXPECT_EQ(fake->lastAudio[0], MLXCommon::halfToFloat(MLXCommon::floatToHalf(tone(512, 0.1f)[448])));
    EXPECT_EQ(model.memoryFootprint(), 0);
    model.unload();
    EXPECT_EQ(model.processChunk(first), 0.0f);
    // One success, one failure and one more success; the chunk sent after unload did not reach the
    // fake.
    EXPECT_EQ(fake->calls, 3);
}

TEST(SileroVADModel, DrivesTheStreamingProcessor) {
    auto model = SileroVADModel::fromPretrained(std::nullopt, SileroVADEngine::mlx,
                                                VADTestSupport::referenceFolder() / "silero", true);
    StreamingVADProcessor vad(model, VADConfig::sileroDefault());
    EXPECT_EQ(vad.chunkSize(), 512);
    // 512 samples at 16000 Hz last 0.032 s, taken from the model and not from the window settings.
    EXPECT_FLOAT_EQ(vad.chunkDuration(), 0.032f);
}

TEST(PyannoteVADModel, FramesFollowTheWindowAndDetectionAveragesWindows) {
    std::vector<Report> reports;
    auto model = PyannoteVADModel::fromPretrained(PyannoteVADModel::defaultModelId, VADConfig::defaultConfig(),
                                                  VADTestSupport::referenceFolder() / "segmentation", true,
                                                  [&](double f, const std::string& s) { reports.push_back({f, s}); });
    EXPECT_EQ(reports, (std::vector<Report>{{0.0, "Downloading model..."}, {0.8, "Downloading weights..."},
                                            {0.8, "Loading model..."}, {1.0, "Ready"}}));
    EXPECT_EQ(model->inputSampleRate(), 16000);
    EXPECT_EQ(model->framesPerWindow(), 589);
    EXPECT_TRUE(model->detectSpeech({}, 16000).empty());

    // 3 s: one padded window, of which the first 177 frames count.
    const auto audio = VADTestSupport::expected().at("seg.audio").toFloats();
    const std::vector<float> three(audio.begin(), audio.begin() + 48000);
    std::vector<float> padded = three;
    padded.resize(160000, 0.0f);
    // Runs the network directly on the same zero-padded ten seconds that detectSpeech should
    // build, which gives the per-frame speech values to compare against.
    const auto speech = SegmentationModel::speechProbability(
                            (*model->model())(Array::fromFloats({1, 1, 160000}, padded)))
                            .toFloats();
    // Thresholds inside the random network's range, so segments appear.
    float low = 1, high = 0;
    for (std::size_t i = 0; i < 177; ++i) low = std::min(low, speech[i]), high = std::max(high, speech[i]);
    VADConfig config = VADConfig::defaultConfig();
    // The midpoint between the lowest and highest value puts frames on both sides of the
    // threshold. Equal onset and offset remove the hysteresis, and the zero durations below keep
    // short runs from being dropped or merged.
    config.onset = config.offset = (low + high) / 2;
    config.minSpeechDuration = config.minSilenceDuration = 0;
    PyannoteVADModel custom(model->model(), model->segConfig(), config);
    const std::vector<float> first177(speech.begin(), speech.begin() + 177);
    // With one window there is nothing to average, so binarizing the first 177 frames must match
    // detectSpeech exactly, start and end.
    const auto expected = VADPipeline(config, 16000, 589).binarize(first177);
    const auto got = custom.detectSpeech(three, 16000);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].startTime, expected[i].startTime);
        EXPECT_EQ(got[i].endTime, expected[i].endTime);
    }
    // 177 frames of 10 / 589 s end at about 3.005 s, so a segment may pass the 3 s of audio by
    // less than one frame.
    EXPECT_LE(got.back().endTime, 177 * (10.0f / 589) + 1e-4f);

    // 5-second windows (two over the 10 s): 293 frames, times still in seconds of the recording.
    VADConfig five = config;
    five.windowDuration = 5.0f;
    // A step ratio of 1 places the windows side by side. One frame now lasts 5 / 293 s and no
    // longer 10 / 589 s, so times computed with the wrong frame length would drift over the
    // recording.
    five.stepRatio = 1.0f;
    PyannoteVADModel fiveSeconds(model->model(), model->segConfig(), five);
    EXPECT_EQ(fiveSeconds.framesPerWindow(), 293);
    const auto shortWindows = fiveSeconds.detectSpeech(audio, 16000);
    ASSERT_FALSE(shortWindows.empty());
    EXPECT_LE(shortWindows.back().endTime, 10.0f + 1e-3f);

    model->unload();
    model->unload();
    EXPECT_FALSE(model->isLoaded());
    EXPECT_EQ(model->memoryFootprint(), 0);
    EXPECT_TRUE(model->detectSpeech(three, 16000).empty());
}
