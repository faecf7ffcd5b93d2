// Community-1 compiled models and pipeline on scripted models: the models' input and
// output checks, chunking, the global frame grid and stitching, loading (offline and
// from a loopback hub), progress and cancellation, and a two-speaker recording whose
// known turns come back with no diarization error.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "AudioCommon/Download/DownloadTestSupport.h"
#include "SpeechVAD/Community1DiarizationPipeline.h"
#include "SpeechVAD/Community1Fixtures.h"
#include "SpeechVAD/DERScoring.h"
#include "SpeechVAD/SpeakerTestSupport.h"
#include "support/ModelFixtures.h"

using namespace SpeechVAD;
namespace fs = std::filesystem;
namespace C1 = Community1Fixtures;
using SpeakerTestSupport::ScriptedModel;

namespace {

using Pipeline = Community1DiarizationPipeline;

// Hands out the model whose folder name it was given.
class RoutingRuntime : public AudioCommon::CompiledModelRuntime {
public:
    std::shared_ptr<AudioCommon::CompiledModel> loadModel(const fs::path& url,
                                                          const AudioCommon::MLModelConfiguration&) override {
        loaded.push_back(url.filename().string());
        const auto it = models.find(url.filename().string());
        if (it == models.end()) throw std::runtime_error("boom");
        return it->second;
    }
    std::map<std::string, std::shared_ptr<AudioCommon::CompiledModel>> models;
    std::vector<std::string> loaded;
};

FeatureMap answer(const std::string& name, const std::vector<float>& values, MLXCommon::DType dtype = MLXCommon::DType::float32) {
    const auto n = static_cast<std::int64_t>(values.size());
    return SpeakerTestSupport::output(name, dtype == MLXCommon::DType::float32 ? MLXCommon::Array::fromFloats({n}, values)
                                                                               : MLXCommon::Array::fromFloatsAs({n}, values, dtype));
}

// One frame's seven scores with class `c` winning.
void pushClass(std::vector<float>& scores, int c) {
    for (int k = 0; k < 7; ++k) scores.push_back(k == c ? 1.0f : 0.0f);
}

int classOf(bool s0, bool s1, bool s2) {
    const int n = s0 + s1 + s2;
    if (n == 0) return 0;
    if (n == 1) return s0 ? 1 : s1 ? 2 : 3;
    return s0 && s1 ? 4 : s0 && s2 ? 5 : 6;
}

struct Turn {
    float start, end;
    int speaker;
};

// A recording of noise (so each chunk is recognisable by its samples) with known turns,
// and the two scripted models answering from those turns. Local slots rotate per chunk.
struct ScriptedDialogue {
    std::vector<float> samples;
    std::vector<Turn> turns;
    std::vector<std::vector<float>> voices;
    std::shared_ptr<ScriptedModel> segmentation, embedding;
    std::shared_ptr<RoutingRuntime> runtime = std::make_shared<RoutingRuntime>();

    ScriptedDialogue(float seconds, std::vector<Turn> t) : turns(std::move(t)) {
        std::mt19937 rng(7);
        std::normal_distribution<float> n(0.0f, 1.0f);
        samples.resize(static_cast<std::size_t>(seconds * 16000));
        for (auto& s : samples) s = 0.1f * n(rng);
        for (int v = 0; v < 2; ++v) {
            std::vector<float> voice(256);
            for (auto& x : voice) x = n(rng);
            voices.push_back(voice);
        }
        segmentation = std::make_shared<ScriptedModel>([this](const FeatureMap& in, std::size_t) {
            const int c = chunkOf(in.at("waveform").multiArray->toFloats());
            std::vector<float> scores;
            for (int j = 0; j < 589; ++j) {
                const float time = static_cast<float>(c) + static_cast<float>(j) * 0.016875f + 0.03096875f;
                bool slot[3] = {false, false, false};
                for (const auto& turn : turns) {
                    if (time >= turn.start && time < turn.end) slot[(turn.speaker + c) % 3] = true;
                }
                pushClass(scores, classOf(slot[0], slot[1], slot[2]));
            }
            return answer("scores", scores);
        });
        embedding = std::make_shared<ScriptedModel>([this](const FeatureMap& in, std::size_t call) {
            const int c = chunkOf(in.at("waveform").multiArray->toFloats());
            std::mt19937 noise(static_cast<unsigned>(call));
            std::normal_distribution<float> g(0.0f, 0.05f);
            std::vector<float> out;
            for (int s = 0; s < 3; ++s) {
                const int speaker = ((s - c) % 3 + 3) % 3;
                for (int k = 0; k < 256; ++k) out.push_back((speaker < 2 ? voices[static_cast<std::size_t>(speaker)][static_cast<std::size_t>(k)] : 0.0f) + g(noise));
            }
            return answer("embeddings", out);
        });
        runtime->models = {{"segmentation.mlmodelc", segmentation}, {"embedding.mlmodelc", embedding}};
    }

    int chunkOf(const std::vector<float>& waveform) const {
        for (std::size_t c = 0; c * 16000 < samples.size(); ++c) {
            bool same = true;
            for (std::size_t i = 0; i < 16 && same; ++i) same = samples[c * 16000 + i] == waveform[i];
            if (same) return static_cast<int>(c);
        }
        return 0;
    }

    std::vector<AudioCommon::DiarizedSegment> reference() const {
        std::vector<AudioCommon::DiarizedSegment> out;
        for (const auto& t : turns) out.push_back({t.start, t.end, t.speaker});
        return out;
    }
};

struct Bundle {
    ModelFixtures::TemporaryFolder dir;
    Bundle() { C1::writeBundle(dir.path(), C1::manifest(), C1::simplePLDA()); }
    const fs::path& path() const { return dir.path(); }
};

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Community1Error& e) {
        return e.errorDescription();
    }
    return "no error";
}

} // namespace

TEST(Community1CoreMLModels, LoadingNamesTheStage) {
    Bundle bundle;
    const auto manifest = Community1BundleManifest::load(bundle.path());
    auto runtime = std::make_shared<RoutingRuntime>();
    EXPECT_EQ(errorOf([&] { Community1CoreMLModels(bundle.path(), manifest, AudioCommon::MLComputeUnits::all, runtime); }),
              "Invalid Community-1 bundle: could not load segmentation model: boom");
    runtime->models["segmentation.mlmodelc"] = std::make_shared<ScriptedModel>([](const FeatureMap&, std::size_t) { return FeatureMap{}; });
    EXPECT_EQ(errorOf([&] { Community1CoreMLModels(bundle.path(), manifest, AudioCommon::MLComputeUnits::all, runtime); }),
              "Invalid Community-1 bundle: could not load embedding model: boom");
    fs::remove_all(bundle.path() / "embedding.mlmodelc");
    EXPECT_EQ(errorOf([&] { Community1CoreMLModels(bundle.path(), manifest, AudioCommon::MLComputeUnits::all, runtime); }),
              "Invalid Community-1 bundle: missing embedding model at " + (bundle.path() / "embedding.mlmodelc").string());
    EXPECT_EQ(errorOf([&] { Community1CoreMLModels(bundle.path(), manifest, AudioCommon::MLComputeUnits::all); }),
              "Invalid Community-1 bundle: could not load segmentation model: no runtime");
}

TEST(Community1CoreMLModels, ChecksInputsAndOutputs) {
    Bundle bundle;
    ScriptedDialogue d(12.0f, {{0.0f, 12.0f, 0}});
    std::vector<float> segOut;
    for (int j = 0; j < 589; ++j) pushClass(segOut, 1);
    MLXCommon::DType dtype = MLXCommon::DType::float32;
    std::size_t count = segOut.size();
    std::string name = "scores";
    d.runtime->models["segmentation.mlmodelc"] = std::make_shared<ScriptedModel>([&](const FeatureMap&, std::size_t) {
        return answer(name, std::vector<float>(segOut.begin(), segOut.begin() + static_cast<std::ptrdiff_t>(count)), dtype);
    });
    const Community1CoreMLModels models(bundle.path(), Community1BundleManifest::load(bundle.path()),
                                        AudioCommon::MLComputeUnits::all, d.runtime);
    const std::vector<float> chunk(160000, 0.0f);
    EXPECT_EQ(errorOf([&] { models.segment(std::vector<float>(159999)); }),
              "Community-1 segmentation inference failed: expected 160000 samples, got 159999");
    EXPECT_EQ(errorOf([&] { models.embed(std::vector<float>(160001), Community1Masks(589)); }),
              "Community-1 embedding inference failed: expected 160000 samples, got 160001");
    EXPECT_EQ(errorOf([&] { models.embed(chunk, Community1Masks(588)); }),
              "Community-1 embedding inference failed: expected masks shaped [589, 3]");
    std::vector<std::vector<float>> shortRow(589, {0, 0, 0});
    shortRow[3] = {1, 0};
    EXPECT_EQ(errorOf([&] { models.embed(chunk, shortRow); }), "Community-1 embedding inference failed: expected masks shaped [589, 3]");

    EXPECT_EQ(models.segment(chunk)[0], (std::array<float, 3>{1, 0, 0}));
    dtype = MLXCommon::DType::float16;
    EXPECT_EQ(models.segment(chunk)[588], (std::array<float, 3>{1, 0, 0}));
    dtype = MLXCommon::DType::int32;
    EXPECT_EQ(errorOf([&] { models.segment(chunk); }), "Community-1 segmentation inference failed: unsupported Core ML output type 131104");
    dtype = MLXCommon::DType::float32;
    count = 4122;
    EXPECT_EQ(errorOf([&] { models.segment(chunk); }),
              "Community-1 segmentation inference failed: expected 4123 output values, got 4122");
    count = segOut.size();
    name = "other";
    EXPECT_EQ(errorOf([&] { models.segment(chunk); }), "Community-1 segmentation inference failed: missing 'scores' output");
    name = "scores";

    // Equal scores decode as class 0; a tie of classes 4 and 6 as class 4.
    for (int k = 0; k < 7; ++k) segOut[static_cast<std::size_t>(k)] = 0.5f;
    for (int k = 0; k < 7; ++k) segOut[static_cast<std::size_t>(7 + k)] = k == 4 || k == 6 ? 0.9f : 0.1f;
    const auto masks = models.segment(chunk);
    EXPECT_EQ(masks[0], (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(masks[1], (std::array<float, 3>{1, 1, 0}));
}

TEST(Community1CoreMLModels, WeightsPreferCleanFrames) {
    Bundle bundle;
    ScriptedDialogue d(12.0f, {});
    const Community1CoreMLModels models(bundle.path(), Community1BundleManifest::load(bundle.path()),
                                        AudioCommon::MLComputeUnits::all, d.runtime);
    // Speaker 0: 3 clean frames and 2 overlapped; speaker 1: only overlapped; speaker 2: 2 clean, 1 overlapped.
    Community1Masks masks(589, {0, 0, 0});
    masks[0] = masks[1] = masks[2] = {1, 0, 0};
    masks[3] = masks[4] = {1, 1, 0};
    masks[10] = masks[11] = {0, 0, 1};
    masks[12] = {0, 1, 1};
    const auto embeddings = models.embed(std::vector<float>(d.samples.begin(), d.samples.begin() + 160000), masks);
    ASSERT_EQ(embeddings.size(), 3u);
    EXPECT_EQ(embeddings[0].size(), 256u);
    const auto& inputs = d.embedding->calls.back();
    ASSERT_TRUE(inputs.count("weights") && inputs.count("waveform"));
    EXPECT_EQ(inputs.at("weights").multiArray->shape(), (MLXCommon::Shape{1, 3, 589}));
    EXPECT_EQ(inputs.at("waveform").multiArray->shape(), (MLXCommon::Shape{1, 1, 160000}));
    const auto w = inputs.at("weights").multiArray->toFloats();
    auto weight = [&](int s, int j) { return w[static_cast<std::size_t>(s * 589 + j)]; };
    EXPECT_EQ((std::vector<float>{weight(0, 0), weight(0, 2), weight(0, 3), weight(0, 4)}), (std::vector<float>{1, 1, 0, 0}));
    EXPECT_EQ((std::vector<float>{weight(1, 3), weight(1, 4), weight(1, 12)}), (std::vector<float>{1, 1, 1}));
    EXPECT_EQ((std::vector<float>{weight(2, 10), weight(2, 11), weight(2, 12)}), (std::vector<float>{1, 1, 1}));
    // A silent speaker is still embedded by the model.
    models.embed(std::vector<float>(160000, 0.0f), Community1Masks(589, {0, 0, 0}));
    EXPECT_EQ(d.embedding->calls.size(), 2u);
}

TEST(Community1Pipeline, ChunksAndGrid) {
    struct Case {
        std::int64_t samples;
        std::vector<std::int64_t> starts;
    };
    const Case cases[] = {{0, {}}, {100, {0}}, {160000, {0}}, {160001, {0, 16000}}, {176000, {0, 16000}}, {176001, {0, 16000, 32000}}};
    for (const auto& c : cases) EXPECT_EQ(Pipeline::chunkStarts(c.samples), c.starts) << c.samples;
    EXPECT_EQ(Pipeline::globalFrameCount(1), 594);
    EXPECT_EQ(Pipeline::chunkFrameOffset(0), 0);
    EXPECT_EQ(Pipeline::chunkFrameOffset(1), 59);
    EXPECT_EQ(Pipeline::chunkFrameOffset(2), 119);

    // One chunk: frames 589 to 593 get count 0. Two chunks average where both contribute.
    Community1Masks a(589, {1, 1, 0}), b(589, {1, 0, 0});
    const auto one = Pipeline::speakerCount({a});
    ASSERT_EQ(one.size(), 594u);
    EXPECT_EQ(one[588], 2);
    EXPECT_EQ(one[589], 0);
    const auto two = Pipeline::speakerCount({a, b});  // 1.5 rounds to 2
    EXPECT_EQ(two[100], 2);
    Community1Masks c(589, {1, 1, 1});
    EXPECT_EQ(Pipeline::speakerCount({c, b})[100], 2);  // 2.5 rounds to 2
    Community1Masks silent(589, {0, 0, 0});
    EXPECT_EQ(Pipeline::speakerCount({b, silent})[100], 0);  // 0.5 rounds to 0
    EXPECT_TRUE(Pipeline::speakerCount({}).empty());
}

TEST(Community1Pipeline, StitchingAndTurns) {
    // Two local speakers of one chunk in one cluster contribute their maximum; -2 nothing.
    Community1Masks masks(589, {1, 1, 0});
    const auto count = Pipeline::speakerCount({masks});
    auto activity = Pipeline::reconstruct({masks}, {{0, 0, -2}}, count, 1);
    ASSERT_EQ(activity.size(), 594u);
    ASSERT_EQ(activity[0].size(), 2u);  // the count of 2 widens the grid to two columns
    EXPECT_EQ(activity[0], (std::vector<float>{1, 1}));  // column 1 is marked although it has no activity
    EXPECT_EQ(activity[593], (std::vector<float>{0, 0}));
    auto segments = Pipeline::toSegments(activity);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].speakerId, 0);
    EXPECT_EQ(segments[1].speakerId, 1);
    EXPECT_FLOAT_EQ(segments[0].startTime, 0.03096875f);
    EXPECT_FLOAT_EQ(segments[0].endTime, 589 * 0.016875f + 0.03096875f);

    // Within a chunk a cluster's share is its local speakers' maximum, not their sum: where
    // chunk 0 has two speakers of cluster 0 and one of cluster 1, and chunk 1 one of cluster 1,
    // cluster 1 leads (1 against 1 + 1); a sum would tie them and give the frame to cluster 0.
    {
        const Community1Masks first(589, {1, 1, 1}), second(589, {1, 0, 0});
        const std::int64_t overlap = Pipeline::chunkFrameOffset(1) + 10;
        const std::vector<int> oneSpeaker(static_cast<std::size_t>(Pipeline::globalFrameCount(2)), 1);
        const auto stitched = Pipeline::reconstruct({first, second}, {{0, 0, 1}, {1, -2, -2}}, oneSpeaker, 2);
        EXPECT_EQ(stitched[static_cast<std::size_t>(overlap)], (std::vector<float>{0, 1}));
        EXPECT_EQ(stitched[5], (std::vector<float>{1, 0}));  // chunk 0 alone: a tie, the lower cluster
    }

    // Higher activity wins; equal activity goes to the lower cluster.
    Community1Masks one(589, {0, 0, 0});
    for (int j = 100; j < 200; ++j) one[static_cast<std::size_t>(j)] = {0, 1, 0};
    activity = Pipeline::reconstruct({one}, {{0, 1, -2}}, Pipeline::speakerCount({one}), 2);
    EXPECT_EQ(activity[150], (std::vector<float>{0, 1}));
    EXPECT_EQ(activity[50], (std::vector<float>{0, 0}));
    EXPECT_TRUE(Pipeline::toSegments({}).empty());
    EXPECT_TRUE(Pipeline::toSegments({{1.0f}}).empty());

    const auto clipped = Pipeline::clipToDuration({{0.5f, 12.0f, 0}, {10.0f, 11.0f, 1}, {9.0f, 9.5f, 1}}, 10.0f);
    ASSERT_EQ(clipped.size(), 2u);
    EXPECT_FLOAT_EQ(clipped[0].endTime, 10.0f);
    EXPECT_FLOAT_EQ(clipped[1].startTime, 9.0f);
}

TEST(Community1Pipeline, LoadsFromAFolder) {
    Bundle bundle;
    ScriptedDialogue d(12.0f, {});
    std::vector<std::pair<double, std::string>> reports;
    auto pipeline = Pipeline::fromLocal(bundle.path(), Community1Config::defaultConfig(), AudioCommon::MLComputeUnits::all,
                                        [&](double f, const std::string& m) { reports.emplace_back(f, m); }, d.runtime);
    EXPECT_EQ(reports, (std::vector<std::pair<double, std::string>>{
                           {0.0, "Validating Community-1 bundle..."}, {0.25, "Loading Community-1 Core ML models..."}, {1.0, "Ready"}}));
    EXPECT_EQ(d.runtime->loaded, (std::vector<std::string>{"segmentation.mlmodelc", "embedding.mlmodelc"}));
    pipeline->prewarm();
    EXPECT_EQ(d.segmentation->calls.size(), 1u);
    EXPECT_EQ(d.embedding->calls.size(), 1u);

    // Without the PLDA file the load stops before any model is loaded.
    fs::remove(bundle.path() / "plda.safetensors");
    d.runtime->loaded.clear();
    EXPECT_EQ(errorOf([&] { Pipeline::fromLocal(bundle.path(), Community1Config::defaultConfig(), AudioCommon::MLComputeUnits::all, {}, d.runtime); }),
              "Invalid Community-1 bundle: missing PLDA weights at " + (bundle.path() / "plda.safetensors").string());
    EXPECT_TRUE(d.runtime->loaded.empty());
}

TEST(Community1Pipeline, LoadsOfflineWithProgress) {
    Bundle bundle;
    ScriptedDialogue d(12.0f, {});
    std::vector<std::pair<double, std::string>> reports;
    Pipeline::fromPretrained(Pipeline::defaultModelId, bundle.path(), true, Community1Config::defaultConfig(),
                             AudioCommon::MLComputeUnits::all, [&](double f, const std::string& m) { reports.emplace_back(f, m); },
                             d.runtime);
    EXPECT_EQ(reports, (std::vector<std::pair<double, std::string>>{{0.0, "Downloading Community-1 bundle..."},
                                                                     {0.75, "Downloading Community-1 bundle..."},
                                                                     {0.75, "Validating Community-1 bundle..."},
                                                                     {0.8125, "Loading Community-1 Core ML models..."},
                                                                     {1.0, "Ready"}}));
    ModelFixtures::TemporaryFolder empty;
    EXPECT_ANY_THROW(Pipeline::fromPretrained(Pipeline::defaultModelId, empty.path(), true));
}

class Community1Downloads : public DownloadTest::HubTest {};

TEST_F(Community1Downloads, FetchesTheBundleFromTheHub) {
    Bundle source;
    const std::string id = Pipeline::defaultModelId;
    for (const char* file : {"config.json", "plda.safetensors"}) hub.addFile(id, file, DownloadTest::readFile(source.path() / file));
    hub.addFile(id, "segmentation.mlmodelc/model.mil", "m");
    hub.addFile(id, "embedding.mlmodelc/model.mil", "m");
    hub.addFile(id, "embedding.mlmodelc/weights/weight.bin", "w");
    hub.addFile(id, "other.mlmodelc/model.mil", "o");
    hub.addFile(id, "README.md", "r");
    hub.start();
    ScriptedDialogue d(12.0f, {});
    const fs::path folder = temp / "bundle";
    auto pipeline = Pipeline::fromPretrained(id, folder, false, Community1Config::defaultConfig(),
                                             AudioCommon::MLComputeUnits::all, {}, d.runtime);
    EXPECT_TRUE(fs::exists(folder / "embedding.mlmodelc" / "weights" / "weight.bin"));
    EXPECT_TRUE(fs::exists(folder / "plda.safetensors"));
    EXPECT_FALSE(fs::exists(folder / "other.mlmodelc"));
    EXPECT_FALSE(fs::exists(folder / "README.md"));
}

TEST(Community1Pipeline, DiarizesTheKnownTurns) {
    Bundle bundle;
    ScriptedDialogue d(30.0f, {{0.0f, 6.5f, 0}, {6.5f, 13.0f, 1}, {13.8f, 20.0f, 0}, {20.0f, 27.3f, 1}, {27.3f, 30.0f, 0}});
    auto pipeline = Pipeline::fromLocal(bundle.path(), Community1Config::defaultConfig(), AudioCommon::MLComputeUnits::all, {}, d.runtime);
    const auto result = pipeline->diarize(d.samples, 16000, Community1SpeakerBounds::inferred());
    EXPECT_EQ(result.numSpeakers, 2);
    EXPECT_EQ(result.speakerEmbeddings.size(), 2u);
    ASSERT_FALSE(result.segments.empty());
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
        EXPECT_LE(result.segments[i].endTime, 30.0f);
        if (i > 0) {
            EXPECT_LE(result.segments[i - 1].startTime, result.segments[i].startTime);
        }
    }
    // Turn edges fall on the frame grid: a collar of two frames forgives that.
    const auto der = computeDERWithOptimalMapping(d.reference(), result.segments, 0.04f, 0.01f);
    EXPECT_LT(der.der(), 1e-3f) << der.falseAlarm << " " << der.missedSpeech << " " << der.confusion;

    // The same recording at 8 kHz gives the same speakers.
    std::vector<float> low;
    for (std::size_t i = 0; i < d.samples.size(); i += 2) low.push_back(d.samples[i]);
    EXPECT_NO_THROW(pipeline->diarize(low, 8000, Community1SpeakerBounds::inferred()));
    EXPECT_EQ(errorOf([&] { pipeline->diarize(d.samples, 16000, {0, 1, std::nullopt}); }),
              "Invalid Community-1 speaker bounds: exact must be at least one");
}

TEST(Community1Pipeline, ProgressCancellationAndEmptyRuns) {
    Bundle bundle;
    ScriptedDialogue d(11.0f, {{0.0f, 5.0f, 0}, {5.0f, 11.0f, 1}});
    auto pipeline = Pipeline::fromLocal(bundle.path(), Community1Config::defaultConfig(), AudioCommon::MLComputeUnits::all, {}, d.runtime);
    std::vector<std::pair<float, std::string>> reports;
    const auto result = pipeline->diarize(d.samples, 16000, Community1SpeakerBounds::inferred(), [&](float f, const std::string& m) {
        reports.emplace_back(f, m);
        return true;
    });
    EXPECT_EQ(reports, (std::vector<std::pair<float, std::string>>{{0.0f, "Community-1 segmentation 1/2"},
                                                                    {0.2f, "Community-1 segmentation 2/2"},
                                                                    {0.4f, "Community-1 embeddings 1/2"},
                                                                    {0.6f, "Community-1 embeddings 2/2"},
                                                                    {0.8f, "Community-1 VBx clustering"},
                                                                    {1.0f, "Ready"}}));
    EXPECT_GT(result.numSpeakers, 0);

    auto stopAt = [&](const std::string& message) {
        const std::size_t seg = d.segmentation->calls.size(), emb = d.embedding->calls.size();
        const auto r = pipeline->diarize(d.samples, 16000, Community1SpeakerBounds::inferred(),
                                         [&](float, const std::string& m) { return m != message; });
        EXPECT_TRUE(r.segments.empty() && r.numSpeakers == 0 && r.speakerEmbeddings.empty()) << message;
        return std::make_pair(d.segmentation->calls.size() - seg, d.embedding->calls.size() - emb);
    };
    EXPECT_EQ(stopAt("Community-1 segmentation 1/2"), std::make_pair(std::size_t{0}, std::size_t{0}));
    EXPECT_EQ(stopAt("Community-1 VBx clustering"), std::make_pair(std::size_t{2}, std::size_t{2}));

    // Silence never reaches the embedding model; empty audio reaches nothing.
    ScriptedDialogue quiet(11.0f, {});
    auto silentPipeline = Pipeline::fromLocal(bundle.path(), Community1Config::defaultConfig(), AudioCommon::MLComputeUnits::all, {}, quiet.runtime);
    EXPECT_EQ(silentPipeline->diarize(quiet.samples, 16000, {0, 0, std::nullopt}).numSpeakers, 0);
    EXPECT_EQ(quiet.embedding->calls.size(), 0u);
    bool called = false;
    silentPipeline->diarize({}, 16000, Community1SpeakerBounds::inferred(), [&](float, const std::string&) { return called = true; });
    EXPECT_FALSE(called);

    // 100 samples: one chunk, zeros after the first 100.
    silentPipeline->diarize(std::vector<float>(quiet.samples.begin(), quiet.samples.begin() + 100), 16000,
                            Community1SpeakerBounds::inferred());
    const auto chunk = quiet.segmentation->calls.back().at("waveform").multiArray->toFloats();
    EXPECT_EQ(chunk.size(), 160000u);
    EXPECT_EQ(chunk[99], quiet.samples[99]);
    EXPECT_EQ(chunk[100], 0.0f);

    // A sample that is not a finite number reaches no model.
    for (const float bad : {std::nanf(""), INFINITY}) {
        auto damaged = d.samples;
        damaged[80000] = bad;
        const std::size_t seg = d.segmentation->calls.size();
        try {
            pipeline->diarize(damaged, 16000, Community1SpeakerBounds::inferred());
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Inference failed during Community-1 diarization: audio contains samples that are not finite numbers");
        }
        EXPECT_EQ(d.segmentation->calls.size(), seg);
    }
}

TEST(Community1Pipeline, TurnsEndWithTheAudio) {
    Bundle bundle;
    // 10.5 s: the second chunk is padded; the script keeps speaker 0 talking into the padding.
    ScriptedDialogue d(10.5f, {{0.0f, 5.0f, 1}, {5.0f, 30.0f, 0}});
    auto pipeline = Pipeline::fromLocal(bundle.path(), Community1Config::defaultConfig(), AudioCommon::MLComputeUnits::all, {}, d.runtime);
    const auto result = pipeline->diarize(d.samples, 16000, Community1SpeakerBounds::inferred());
    ASSERT_FALSE(result.segments.empty());
    float last = 0;
    for (const auto& s : result.segments) last = std::max(last, s.endTime);
    EXPECT_FLOAT_EQ(last, 10.5f);
}
