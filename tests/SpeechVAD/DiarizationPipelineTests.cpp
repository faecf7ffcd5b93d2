// The segmentation-and-embedding pipeline: on stand-in stages (windows, clean frames,
// owned intervals, the speech mask, progress and cancellation, speaker extraction,
// failed compiled embeddings), then on the ggml networks with random weights over a
// two-voice espeak-ng dialogue, and its loader offline and from a loopback hub.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/Download/DownloadTestSupport.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "SpeechVAD/DERScoring.h"
#include "SpeechVAD/DiarizationPipeline.h"
#include "SpeechVAD/SpeakerTestSupport.h"
#include "SpeechVAD/VADTestSupport.h"
#include "SpeechVAD/WeightLoading.h"
#include "support/ModelFixtures.h"

using namespace SpeechVAD;
namespace fs = std::filesystem;
using Pipeline = PyannoteDiarizationPipeline;

namespace {

// A turn covers start up to but not including end, so back-to-back turns never overlap.
struct Turn {
    float start, end;
    int speaker;
};

// Sample i holds the value i, so a window names its own start and clean audio its time.
// Speaker g sits in local slot (g + window) % 3; speaker 2, when used, only ever talks
// over someone else in the scripts below.
struct FakeRecording {
    static constexpr int sr = 16000;
    std::vector<float> samples;
    std::vector<Turn> turns;
    std::vector<std::vector<float>> voices;
    // Read each time the speech stage runs, so a test may replace it after the pipeline is built.
    std::vector<SpeechSegment> mask;
    // Read once, when stages() is called; setting it later has no effect on a pipeline already
    // built.
    bool useMask = false;
    // Counts batches handed to the segmentation stage, not windows.
    int segmentCalls = 0;

    // Sample numbers survive as float because they stay far below 2^24; the longest recording here
    // has 408000 samples.
    FakeRecording(float seconds, std::vector<Turn> t) : turns(std::move(t)) {
        samples.resize(static_cast<std::size_t>(seconds * sr));
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
        // A fixed seed keeps the voices the same on every run. Independent random vectors of 256
        // values are close to a right angle, so their distance is near 1 and above the default
        // clustering threshold of 0.715.
        std::mt19937 rng(3);
        std::normal_distribution<float> n(0.0f, 1.0f);
        for (int v = 0; v < 3; ++v) {
            std::vector<float> voice(256);
            for (auto& x : voice) x = n(rng);
            voices.push_back(voice);
        }
    }

    std::vector<int> speakersAt(float t) const {
        std::vector<int> out;
        for (const auto& turn : turns) {
            if (t >= turn.start && t < turn.end) out.push_back(turn.speaker);
        }
        return out;
    }

    // Builds the stages from the script instead of networks. The lambdas hold this, so the
    // recording must outlive the pipeline and must not be moved or copied in its place.
    Pipeline::Stages stages() {
        Pipeline::Stages s;
        s.segment = [this](const MLXCommon::Array& batch) {
            ++segmentCalls;
            const auto values = batch.toFloats();
            const std::int64_t count = batch.dim(0), w = batch.dim(2);
            std::vector<float> scores;
            for (std::int64_t b = 0; b < count; ++b) {
                // The first sample of a window is its position in the recording, so dividing by
                // the rate gives its start in seconds.
                const float start = values[static_cast<std::size_t>(b * w)] / sr;
                const int window = static_cast<int>(start);
                // 589 output frames per window, roughly 17 ms each over 10 s.
                for (int j = 0; j < 589; ++j) {
                    bool slot[3] = {false, false, false};
                    // Shifting the slots from window to window means that slot numbers say nothing
                    // across windows: speaker 1 is slot 1 in window 0 and slot 2 in window 1. The
                    // pipeline can only link them through embeddings.
                    for (int g : speakersAt(start + static_cast<float>(j) * Pipeline::kFrameDuration)) slot[(g + window) % 3] = true;
                    const int n = slot[0] + slot[1] + slot[2];
                    // Turns the active slots into the powerset class: 0 for none, 1 to 3 for one
                    // slot, 4 to 6 for a pair. Three at once would come out as class 4, but no
                    // script here has that.
                    const int c = n == 0 ? 0 : n == 1 ? (slot[0] ? 1 : slot[1] ? 2 : 3) : slot[0] && slot[1] ? 4 : slot[0] && slot[2] ? 5 : 6;
                    for (int k = 0; k < 7; ++k) scores.push_back(k == c ? 1.0f : 0.0f);
                }
            }
            return MLXCommon::Array::fromFloats({count, 589, 7}, scores);
        };
        // The middle sample of the clean audio tells when it was spoken. If exactly one speaker
        // talks then, the answer is that speaker's voice; overlapped audio that slipped through
        // would show up as a zero vector.
        s.embed = [this](const std::vector<float>& clean) -> std::optional<std::vector<float>> {
            const auto who = speakersAt(clean[clean.size() / 2] / sr);
            if (who.size() != 1) return std::vector<float>(256, 0.0f);
            return voices[static_cast<std::size_t>(who[0])];
        };
        // Left unset otherwise, so the pipeline runs without a speech mask.
        if (useMask) s.detectSpeech = [this](const std::vector<float>&, int) { return mask; };
        return s;
    }

    std::vector<AudioCommon::DiarizedSegment> reference() const {
        std::vector<AudioCommon::DiarizedSegment> out;
        for (const auto& t : turns) out.push_back({t.start, t.end, t.speaker});
        return out;
    }
};

// The size check leaves only this helper when it fails, which is enough to keep the loop inside
// both lists; the calling test goes on.
void expectSegments(const std::vector<AudioCommon::DiarizedSegment>& got, const std::vector<AudioCommon::DiarizedSegment>& want,
                    float tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(got[i].startTime, want[i].startTime, tolerance);
        EXPECT_NEAR(got[i].endTime, want[i].endTime, tolerance);
        EXPECT_EQ(got[i].speakerId, want[i].speakerId);
    }
}

} // namespace

// Windows are 10 s long and start 1 s apart, given as first sample and one past the last. Any
// recording that has samples gets at least one, and the last one ends with the recording.
TEST(PyannotePipeline, WindowsCoverTheRecording) {
    struct Case {
        float seconds;
        std::size_t windows;
        std::pair<std::int64_t, std::int64_t> last;
    };
    // 25 s gives starts 0 to 15 s, 16 windows. 25.5 s leaves half a second over, so a 17th is
    // aligned to the end and starts at 15.5 s, or sample 248000. Recordings under 10 s get one
    // short range, which is padded later.
    const Case cases[] = {{5.0f, 1, {0, 80000}}, {10.0f, 1, {0, 160000}}, {25.0f, 16, {240000, 400000}},
                          {25.5f, 17, {248000, 408000}}, {0.00625f, 1, {0, 100}}};
    for (const auto& c : cases) {
        const auto w = Pipeline::windows(static_cast<std::int64_t>(c.seconds * 16000), 16000);
        ASSERT_EQ(w.size(), c.windows) << c.seconds;
        EXPECT_EQ(w.back(), c.last) << c.seconds;
    }
    EXPECT_TRUE(Pipeline::windows(0, 16000).empty());
    // At another rate the same duration must give the same number of windows.
    EXPECT_EQ(Pipeline::windows(24000 * 25, 24000).size(), 16u);

    // 5 s: one window, zero-padded, owning [0, 5].
    FakeRecording r(5.0f, {{0.0f, 5.0f, 0}});
    auto stages = r.stages();
    std::vector<MLXCommon::Shape> shapes;
    std::vector<float> tail;
    // Copied first, because the next statement replaces stages.segment; calling that member from
    // inside the wrapper would call the wrapper again.
    auto segment = stages.segment;
    stages.segment = [&](const MLXCommon::Array& batch) {
        shapes.push_back(batch.shape());
        // The last real sample and the first one of the padding.
        tail = {batch.toFloats()[79999], batch.toFloats()[80000]};
        return segment(batch);
    };
    Pipeline pipeline(stages, 16000);
    const auto result = pipeline.diarize(r.samples, 16000, DiarizationConfig::defaultConfig());
    EXPECT_EQ(shapes, (std::vector<MLXCommon::Shape>{{1, 1, 160000}}));
    EXPECT_EQ(tail, (std::vector<float>{79999.0f, 0.0f}));
    expectSegments(result.segments, {{0.0f, 5.0f, 0}}, 1e-4f);
    EXPECT_EQ(result.numSpeakers, 1);
    // One local speaker makes a cluster of one, so its embedding comes back unchanged and can be
    // compared exactly.
    EXPECT_EQ(result.speakerEmbeddings, (std::vector<std::vector<float>>{r.voices[0]}));
}

TEST(PyannotePipeline, FindsTheTurnsOfEachSpeaker) {
    // Speaker 2 only talks over speaker 0: no clean audio, so no embedding and no turns.
    FakeRecording r(25.5f, {{0.0f, 10.0f, 0}, {3.0f, 6.0f, 2}, {10.0f, 18.0f, 1}, {18.0f, 25.5f, 0}});
    Pipeline pipeline(r.stages(), 16000);
    const auto result = pipeline.diarize(r.samples, 16000, DiarizationConfig::defaultConfig());
    EXPECT_EQ(result.numSpeakers, 2);
    // Speaker 0 returns at 18 s and has to get id 0 again, although the windows put that voice in
    // different slots.
    std::vector<AudioCommon::DiarizedSegment> expected{{0.0f, 10.0f, 0}, {10.0f, 18.0f, 1}, {18.0f, 25.5f, 0}};
    expectSegments(result.segments, expected, 0.02f);
    // Allows about 0.13 s of error over the 25.5 s of reference speech.
    EXPECT_LT(computeDERWithOptimalMapping(expected, result.segments, 0.0f, 0.01f).der(), 0.005f);
    EXPECT_EQ(r.segmentCalls, 3);  // 17 windows, eight per call
}

// With the defaults, the 0.1 s pause of speaker 0 is below 0.15 s and closes, and the 0.2 s turn
// of speaker 1 is below 0.3 s and goes.
TEST(PyannotePipeline, ShortTurnsDropAndCloseTurnsMerge) {
    FakeRecording r(12.0f, {{0.0f, 4.0f, 0}, {4.1f, 8.0f, 0}, {8.0f, 8.2f, 1}, {9.0f, 12.0f, 1}});
    Pipeline pipeline(r.stages(), 16000);
    const auto result = pipeline.diarize(r.samples, 16000, DiarizationConfig::defaultConfig());
    expectSegments(result.segments, {{0.0f, 8.0f, 0}, {9.0f, 12.0f, 1}}, 0.02f);

    // Limits below the pause and the short turn keep all four. The configuration belongs to the
    // call, so the same pipeline can be used again.
    DiarizationConfig keep = DiarizationConfig::defaultConfig();
    keep.minSilenceDuration = 0.05f;
    keep.minSpeechDuration = 0.1f;
    expectSegments(pipeline.diarize(r.samples, 16000, keep).segments,
                   {{0.0f, 4.0f, 0}, {4.1f, 8.0f, 0}, {8.0f, 8.2f, 1}, {9.0f, 12.0f, 1}}, 0.02f);
}

TEST(PyannotePipeline, SpeechMaskFiltersAndTrims) {
    FakeRecording r(10.0f, {{0.0f, 4.0f, 0}, {5.0f, 9.0f, 1}});
    // Has to come before stages(), which decides there whether to set the speech stage.
    r.useMask = true;
    // Speaker 0 talks for 4 s, of which 1 + 1.1 = 2.1 s are detected, about 53 percent. Speaker 1
    // has only 8.5 to 9 s, 0.5 of 4 s. The gap from 2 to 2.4 s is not cut out of the kept turn.
    r.mask = {{1.0f, 2.0f}, {2.4f, 3.5f}, {8.5f, 9.5f}};
    Pipeline pipeline(r.stages(), 16000);
    std::vector<std::string> messages;
    const auto result = pipeline.diarize(r.samples, 16000, DiarizationConfig::defaultConfig(), [&](float, const std::string& m) {
        messages.push_back(m);
        return true;
    });
    // Speaker 0 is over half covered and trimmed to the detected span; speaker 1 only an eighth.
    expectSegments(result.segments, {{1.0f, 3.5f, 0}}, 0.02f);
    EXPECT_EQ(messages.front(), "VAD pre-filtering");

    // A mask without any speech leaves no turns, whatever the segmentation says.
    r.mask = {};
    EXPECT_TRUE(pipeline.diarize(r.samples, 16000, DiarizationConfig::defaultConfig()).segments.empty());
    r.mask = {{0.0f, 10.0f}};
    // Remembered so that the next run can be shown to stop before any segmentation: its callback
    // refuses the very first report.
    const int calls = r.segmentCalls;
    const auto stopped = pipeline.diarize(r.samples, 16000, DiarizationConfig::defaultConfig(),
                                          [](float, const std::string&) { return false; });
    EXPECT_EQ(stopped.numSpeakers, 0);
    EXPECT_EQ(r.segmentCalls, calls);
}

// 11 s make two windows, which fit in one batch, so segmentation reports once and embedding once
// per window. Embedding fills the second half of the scale: 0.5 + 0.5 x 1/2 = 0.75, then 1.
TEST(PyannotePipeline, ProgressAndCancellation) {
    FakeRecording r(11.0f, {{0.0f, 11.0f, 0}});
    Pipeline pipeline(r.stages(), 16000);
    std::vector<std::pair<float, std::string>> reports;
    pipeline.diarize(r.samples, 16000, DiarizationConfig::defaultConfig(), [&](float f, const std::string& m) {
        reports.emplace_back(f, m);
        return true;
    });
    EXPECT_EQ(reports, (std::vector<std::pair<float, std::string>>{
                           {0.0f, "Segmenting 1/2"}, {0.75f, "Embedding 1/2"}, {1.0f, "Embedding 2/2"}}));
    // Returning false drops everything found so far; the caller gets an empty result, not a
    // partial one.
    const auto none = pipeline.diarize(r.samples, 16000, DiarizationConfig::defaultConfig(),
                                       [](float, const std::string& m) { return m != "Segmenting 1/2"; });
    EXPECT_TRUE(none.segments.empty() && none.numSpeakers == 0 && none.speakerEmbeddings.empty());
    // The one call is from the first run, so refusing the segmentation report stops the run before
    // the network is used.
    EXPECT_EQ(r.segmentCalls, 1);
    // Even a refusal at the last report, with all embeddings computed, gives an empty result.
    EXPECT_EQ(pipeline.diarize(r.samples, 16000, DiarizationConfig::defaultConfig(),
                               [](float, const std::string& m) { return m != "Embedding 2/2"; }).numSpeakers, 0);
    EXPECT_EQ(pipeline.diarize({}, 16000, DiarizationConfig::defaultConfig()).numSpeakers, 0);
    // 100 samples hold too little clean audio for any embedding.
    EXPECT_EQ(pipeline.diarize(std::vector<float>(r.samples.begin(), r.samples.begin() + 100), 16000,
                               DiarizationConfig::defaultConfig()).numSpeakers, 0);
}

TEST(PyannotePipeline, ExtractsTheClosestSpeaker) {
    FakeRecording r(12.0f, {{0.0f, 5.0f, 0}, {5.0f, 12.0f, 1}});
    Pipeline pipeline(r.stages(), 16000);
    // The target equals the embedding of speaker 1, so only the turn from 5 s on may come back.
    const auto mine = pipeline.extractSpeaker(r.samples, 16000, r.voices[1]);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_NEAR(mine[0].startTime, 5.0f, 0.02f);
    const auto other = pipeline.extractSpeaker(r.samples, 16000, {1.0f, 2.0f});  // another length: speaker 0
    ASSERT_EQ(other.size(), 1u);
    EXPECT_NEAR(other[0].startTime, 0.0f, 0.02f);
    // The overload without a configuration returns the segments alone, one for each turn.
    EXPECT_EQ(pipeline.diarize(r.samples, 16000).size(), 2u);
}

TEST(PyannotePipeline, FailedCompiledEmbeddingsMakeNoSpeaker) {
    // A compiled embedding model that fails on every other call: the failures leave their
    // local speakers out instead of adding a zero-vector speaker.
    FakeRecording r(12.0f, {{0.0f, 12.0f, 0}});
    // 256 values of 1/16 make a vector of length 1, the same one on each successful call.
    const std::vector<float> fixed(256, 0.0625f);
    // Calls are numbered from 0, so the first and third fail and only the second answers.
    auto scripted = std::make_shared<SpeakerTestSupport::ScriptedModel>([&](const FeatureMap&, std::size_t call) {
        if (call % 2 == 0) throw std::runtime_error("prediction failed");
        return SpeakerTestSupport::output("embedding", MLXCommon::Array::fromFloats({1, 256}, fixed));
    });
    auto model = std::make_shared<WeSpeakerModel>(std::shared_ptr<PredictingModel>(scripted));
    auto stages = r.stages();
    // Only the embedding stage is swapped; segmentation still follows the script. The stage has to
    // catch the model's exception and report that there is no embedding.
    stages.embed = Pipeline::embeddingStage(model);
    Pipeline pipeline(stages, 16000);
    const auto result = pipeline.diarize(r.samples, 16000, DiarizationConfig::defaultConfig());
    EXPECT_EQ(result.numSpeakers, 1);
    // The three windows are centred on 5, 6 and 7 s, and each owns the time up to halfway to its
    // neighbour: 5.5 to 6.5 s for the middle one. The time owned by the other two stays without a
    // speaker.
    expectSegments(result.segments, {{5.5f, 6.5f, 0}}, 0.02f);  // the part the middle window owns
    EXPECT_EQ(scripted->calls.size(), 3u);  // one local speaker in each of the three windows
}

namespace {

// A missing tool or a failed command becomes an exception that shows the command, rather than an
// empty audio file further on.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Two espeak-ng voices taking turns, and where each turn's audio lies.
struct Dialogue {
    std::vector<float> samples;
    std::vector<AudioCommon::DiarizedSegment> turns;
};

// Built on first use and shared after that, since speech synthesis is slow. If a command throws,
// the static stays unset and the next caller tries again.
const Dialogue& dialogue() {
    static const Dialogue d = [] {
        ModelFixtures::TemporaryFolder dir;
        // The voices alternate, which is why i % 2 can serve as the speaker id below. The texts go
        // into a single-quoted shell argument, so they must not contain an apostrophe.
        const std::pair<const char*, const char*> lines[] = {
            {"en", "Good morning, shall we look at the plan for today?"},
            {"en+f3", "Yes, the first item is the budget for next year."},
            {"en", "Then we should start with the travel costs."},
            {"en+f3", "Fine, I have the numbers ready here."}};
        Dialogue out;
        int i = 0;
        for (const auto& [voice, text] : lines) {
            const auto raw = dir.path() / ("l" + std::to_string(i) + ".wav");
            const auto wav = dir.path() / ("l" + std::to_string(i) + "-16k.wav");
            run(std::string("espeak-ng -v ") + voice + " -s 160 -w '" + raw.string() + "' '" + text + "'");
            // Resampled to 16 kHz mono, the rate the turn times below are computed with.
            run("sox '" + raw.string() + "' -r 16000 -c 1 '" + wav.string() + "'");
            const auto clip = AudioCommon::AudioFileLoader::load(wav, 16000);
            // Turn times come from the number of samples gathered so far, so they match the audio
            // exactly.
            const float start = static_cast<float>(out.samples.size()) / 16000.0f;
            out.samples.insert(out.samples.end(), clip.begin(), clip.end());
            out.turns.push_back({start, static_cast<float>(out.samples.size()) / 16000.0f, i % 2});
            // A quarter of a second of silence after each line, which belongs to no turn.
            out.samples.insert(out.samples.end(), 4000, 0.0f);
            ++i;
        }
        return out;
    }();
    return d;
}

// The cache layout the loader reads: <base>/sorvelin/models/<id>/model.safetensors.
fs::path cacheFolder(const fs::path& base, const std::string& id) {
    return AudioCommon::HuggingFaceDownloader::getCacheDirectory(id, base, "sorvelin");
}

// Converts the ONNX file with a Python script; the output is cached, so the conversion does not
// run for every test.
fs::path sileroWeights() {
    const auto onnx = VADTestSupport::sourceDir() / ".deps" / "silero-vad" / "silero_vad_16k_op15.onnx";
    return VADTestSupport::cachedPythonOutput("silero-real", "silero_onnx_to_safetensors.py", "'" + onnx.string() + "'") /
           "model.safetensors";
}

const char* kSegmentationId = "quarnel/Segmentation-3.0-MLX";

// Puts the three weight files where an offline load looks for them. copy_file creates no folders,
// so the ones returned by cacheFolder have to exist by then.
void fillCache(const fs::path& base) {
    fs::copy_file(VADTestSupport::referenceFolder() / "segmentation" / "model.safetensors",
                  cacheFolder(base, kSegmentationId) / "model.safetensors");
    fs::copy_file(VADTestSupport::speakerReferenceFolder() / "wespeaker" / "model.safetensors",
                  cacheFolder(base, WeSpeakerModel::defaultModelId) / "model.safetensors");
    fs::copy_file(sileroWeights(), cacheFolder(base, SileroVADModel::defaultModelId) / "model.safetensors");
}

} // namespace

TEST(PyannotePipelineOnNetworks, LoadsOfflineWithProgressAndDiarizesADialogue) {
    ModelFixtures::TemporaryFolder base;
    fillCache(base.path());
    std::vector<std::pair<double, std::string>> reports;
    // The empty second argument selects the default embedding repository, the first true asks for
    // the speech filter and the second true forbids network access, so the load depends on
    // fillCache alone.
    auto pipeline = Pipeline::fromPretrained(kSegmentationId, std::nullopt, WeSpeakerEngine::mlx, true, base.path(), true,
                                             [&](double f, const std::string& m) { reports.emplace_back(f, m); });
    ASSERT_TRUE(pipeline->vadModel());
    EXPECT_EQ(pipeline->inputSampleRate(), 16000);
    // Three opening reports and six closing ones are checked by name; this also keeps the indexing
    // below inside the list.
    ASSERT_GE(reports.size(), 9u);
    EXPECT_EQ(reports.front(), (std::pair<double, std::string>{0.0, "Downloading segmentation model..."}));
    EXPECT_EQ(reports[1], (std::pair<double, std::string>{0.3, "Downloading segmentation weights..."}));
    EXPECT_EQ(reports[2], (std::pair<double, std::string>{0.3, "Downloading speaker embedding model..."}));
    // The filter model's own reports are squeezed into 0.7 to 0.95, so its Ready comes before the
    // pipeline's Ready at 1.
    const std::vector<std::pair<double, std::string>> vadTail{{0.7, "Downloading VAD filter model..."},
                                                              {0.7, "Downloading model..."},
                                                              {0.9, "Downloading weights..."},
                                                              {0.9, "Loading model..."},
                                                              {0.95, "Ready"},
                                                              {1.0, "Ready"}};
    for (std::size_t i = 0; i < vadTail.size(); ++i) {
        // Counted from the end, because the number of reports from the embedding model in between
        // is left open.
        const auto& got = reports[reports.size() - vadTail.size() + i];
        // The values come from scaling one range into another, so they may be off by a rounding
        // error.
        EXPECT_NEAR(got.first, vadTail[i].first, 1e-12) << i;
        EXPECT_EQ(got.second, vadTail[i].second) << i;
    }
    // What remains in the middle comes from the embedding model and must stay inside its share.
    // Writing i + 6 on the left avoids an unsigned subtraction.
    for (std::size_t i = 3; i + 6 < reports.size(); ++i) {
        EXPECT_GE(reports[i].first, 0.3);
        EXPECT_LE(reports[i].first, 0.7);
    }

    const Dialogue& d = dialogue();
    const float duration = static_cast<float>(d.samples.size()) / 16000.0f;
    {
        const auto result = pipeline->diarize(d.samples, 16000, DiarizationConfig::defaultConfig());
        // Random weights decide nothing about who speaks; the result must still be well formed.
        EXPECT_EQ(result.speakerEmbeddings.size(), static_cast<std::size_t>(result.numSpeakers));
        for (const auto& e : result.speakerEmbeddings) EXPECT_EQ(e.size(), 256u);
        for (std::size_t i = 0; i < result.segments.size(); ++i) {
            const auto& s = result.segments[i];
            EXPECT_GE(s.startTime, 0.0f);
            EXPECT_LE(s.endTime, duration + 0.01f);
            EXPECT_GE(s.speakerId, 0);
            EXPECT_LT(s.speakerId, result.numSpeakers);
            // Turns are ordered by start; overlapping turns are allowed, so the ends are not
            // compared.
            if (i > 0) {
                EXPECT_LE(result.segments[i - 1].startTime, s.startTime);
            }
        }
    }
    // 3 s of zeros: without detected speech nothing may come out, even with random weights.
    EXPECT_TRUE(pipeline->diarize(std::vector<float>(48000, 0.0f), 16000, DiarizationConfig::defaultConfig()).segments.empty());
}

TEST(PyannotePipelineOnNetworks, EightWindowsShareOneNetworkCall) {
    // The batch the pipeline hands the network: 8 x 589 LSTM steps in one projection.
    SegmentationModel net(SegmentationConfig::defaultConfig());
    SegmentationWeightLoader::loadWeights(net, VADTestSupport::referenceFolder() / "segmentation");
    // Eight windows of 10 s at 16 kHz, laid end to end as one batch.
    std::vector<float> windows(8 * 160000);
    for (std::size_t i = 0; i < windows.size(); ++i) windows[i] = 0.1f * std::sin(0.01f * static_cast<float>(i));
    const auto probabilities = net(MLXCommon::Array::fromFloats({8, 1, 160000}, windows));
    // 589 frames for each window, the same number the scripted segmentation uses, and one score
    // per powerset class.
    EXPECT_EQ(probabilities.shape(), (MLXCommon::Shape{8, 589, 7}));
}

TEST(PyannotePipelineOnNetworks, LoaderFoldersAndFailures) {
    ModelFixtures::TemporaryFolder base;
    fillCache(base.path());
    std::vector<std::pair<double, std::string>> reports;
    // The false leaves out the speech filter, so its part of the progress scale is skipped: the
    // reports go from 0.7 straight to 1.
    auto plain = Pipeline::fromPretrained(kSegmentationId, std::nullopt, WeSpeakerEngine::mlx, false, base.path(), true,
                                          [&](double f, const std::string& m) { reports.emplace_back(f, m); });
    EXPECT_FALSE(plain->vadModel());
    EXPECT_EQ(reports.back(), (std::pair<double, std::string>{1.0, "Ready"}));
    EXPECT_EQ(reports[reports.size() - 2].second, "Ready");  // the embedding model's own last report, mapped to 0.7
    EXPECT_DOUBLE_EQ(reports[reports.size() - 2].first, 0.7);

    // The compiled engine's default repository decides the embedding folder.
    const auto compiled = cacheFolder(base.path(), WeSpeakerModel::defaultCoreMLModelId);
    ModelFixtures::writeFile(compiled / "config.json", "{}");
    // The scripted runtime below takes the place of a real one, so placeholder contents are enough
    // for the folder.
    ModelFixtures::writeFile(compiled / "wespeaker.mlmodelc" / "model.mil", "m");
    auto runtime = std::make_shared<SpeakerTestSupport::ScriptedRuntime>(std::make_shared<SpeakerTestSupport::ScriptedModel>(
        [](const FeatureMap&, std::size_t) { return FeatureMap{}; }));
    auto coreml = Pipeline::fromPretrained(kSegmentationId, std::nullopt, WeSpeakerEngine::coreml, false, base.path(), true, {},
                                           runtime);
    EXPECT_EQ(coreml->embeddingModel()->engine(), WeSpeakerEngine::coreml);
    // One load only: the segmentation network does not go through the compiled model runtime. The
    // runtime keeps the path it was given, which shows the folder that was chosen.
    ASSERT_EQ(runtime->loaded.size(), 1u);
    EXPECT_EQ(runtime->loaded[0], compiled / "wespeaker.mlmodelc");

    ModelFixtures::TemporaryFolder empty;
    // Offline with nothing cached has to fail with the download error, not try the network.
    EXPECT_THROW(Pipeline::fromPretrained(kSegmentationId, std::nullopt, WeSpeakerEngine::mlx, false, empty.path(), true),
                 AudioCommon::DownloadError);
}

// Gives the online test its loopback hub and temp folder under a suite name of its own.
class PyannoteDownloads : public DownloadTest::HubTest {};

TEST_F(PyannoteDownloads, FetchesAllThreeModels) {
    hub.addFile(kSegmentationId, "model.safetensors",
                DownloadTest::readFile(VADTestSupport::referenceFolder() / "segmentation" / "model.safetensors"));
    hub.addFile(WeSpeakerModel::defaultModelId, "model.safetensors",
                DownloadTest::readFile(VADTestSupport::speakerReferenceFolder() / "wespeaker" / "model.safetensors"));
    hub.addFile(SileroVADModel::defaultModelId, "model.safetensors", DownloadTest::readFile(sileroWeights()));
    // A file the loader has no use for; the last check makes sure it was not fetched along with
    // the weights.
    hub.addFile(SileroVADModel::defaultModelId, "README.md", "r");
    hub.start();
    const fs::path base = temp / "cache";
    // The last argument turns offline mode off. The cache folder is new, so all three weight files
    // have to come from the hub.
    auto pipeline = Pipeline::fromPretrained(kSegmentationId, std::nullopt, WeSpeakerEngine::mlx, true, base, false);
    EXPECT_TRUE(pipeline->vadModel());
    EXPECT_TRUE(fs::exists(cacheFolder(base, SileroVADModel::defaultModelId) / "model.safetensors"));
    EXPECT_FALSE(fs::exists(cacheFolder(base, SileroVADModel::defaultModelId) / "README.md"));
}
