/*
 * Checks Sortformer diarization from frame probabilities up to model loading, with a scripted
 * model in place of a real one. The binarization tests feed hand-made probability tracks and
 * compare segment times and speaker numbers. The diarizer and session tests run synthetic turns
 * through the offline and streaming paths; the scripted model records its calls and chunks, so
 * what reached the model can be compared as well as what came out. A session takes pushes, then
 * finish, and needs a reset before it accepts audio again. The loading test fills a folder from a
 * test hub, then loads from that folder offline.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <tuple>

#include "AudioCommon/AudioModelError.h"
#include "SpeechVAD/EndToEndDiarizationSupport.h"
#include "SpeechVAD/SortformerDiarizer.h"
#include "SpeechVAD/SortformerStreamingSession.h"
#include "support/ErrorText.h"
#include "AudioCommon/Download/DownloadTestSupport.h"
#include "support/ModelFixtures.h"

using namespace SpeechVAD;
using AudioCommon::DiarizedSegment;
using EndToEndSupport::ScriptedSortformerModel;
using TestSupport::errorText;

namespace {

// The test and the diarizer share one scripted model, so a test can set failOnCall or fixedShape
// on it and read its calls afterwards. Members initialise in declaration order, so model must stay
// above diarizer, whose initialiser wraps it.
struct Scripted {
    explicit Scripted(SortformerConfig c)
        : config(c), model(std::make_shared<ScriptedSortformerModel>(c)),
          diarizer(std::make_shared<SortformerCoreMLModel>(model, c), c) {}
    SortformerConfig config;
    std::shared_ptr<ScriptedSortformerModel> model;
    SortformerDiarizer diarizer;
};

// Compares times with exact float equality and in order. That is deliberate strictness: two paths
// that see the same frames must give the same bits, so a tolerance would hide a difference of a
// frame or less.
bool sameSegments(const std::vector<DiarizedSegment>& a, const std::vector<DiarizedSegment>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].startTime != b[i].startTime || a[i].endTime != b[i].endTime || a[i].speakerId != b[i].speakerId) {
            return false;
        }
    }
    return true;
}

// Builds probabilities frame by frame, with the speakers of one frame side by side, which is the
// layout binarize reads. One value 0.9 with four speakers and speaker 2 gives 0, 0, 0.9, 0.
std::vector<float> track(std::initializer_list<float> values, int speakers = 1, int speaker = 0) {
    std::vector<float> out;
    for (float v : values) {
        for (int s = 0; s < speakers; ++s) out.push_back(s == speaker ? v : 0.0f);
    }
    return out;
}

} // namespace

TEST(SortformerBinarize, HysteresisDurationsAndRenumbering) {
    const auto c = SortformerConfig::defaultConfig();  // 0.08 s a frame
    DiarizationConfig loose{0.5f, 0.5f, 0.1f, 0.15f, 0.715f};
    // Frames 0 and 1 lie above 0.5 and frame 2 below, so the segment closes at the start of frame
    // 2: 2 x 0.08 = 0.16 s. The config is cut to one speaker because the track has a single
    // column.
    auto segs = SortformerDiarizer::binarize(track({0.6f, 0.55f, 0.4f}), 3, 10.0f, [&] {
        auto one = c;
        one.maxSpeakers = 1;
        return one;
    }(), loose);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_FLOAT_EQ(segs[0].startTime, 0.0f);
    EXPECT_FLOAT_EQ(segs[0].endTime, 0.16f);
    // The same 0.16 s segment is now shorter than the minimum and must vanish.
    loose.minSpeechDuration = 0.3f;
    auto one = c;
    one.maxSpeakers = 1;
    EXPECT_TRUE(SortformerDiarizer::binarize(track({0.6f, 0.55f, 0.4f}), 3, 10.0f, one, loose).empty());

    // A logit of 2 reads as about 0.881; a track open to the end closes at frameCount x 0.08,
    // clipped to the audio.
    const auto logit = SortformerDiarizer::binarize(track({2.0f, 2.0f, 2.0f, 2.0f, 2.0f}), 5, 0.3f, one,
                                                    DiarizationConfig::sortformer());
    // Five frames would end at 0.4 s, so an end of 0.3 s shows that the audio's length was
    // applied.
    ASSERT_EQ(logit.size(), 1u);
    EXPECT_FLOAT_EQ(logit[0].endTime, 0.3f);

    // Speakers 1 and 3 present come out as 0 and 1.
    std::vector<float> four(10 * 4, 0.0f);
    // Frame k starts at index k * 4; columns 1 and 3 speak in all ten frames, columns 0 and 2 stay
    // silent.
    for (int k = 0; k < 10; ++k) four[k * 4 + 1] = four[k * 4 + 3] = 0.9f;
    const auto renumbered = SortformerDiarizer::binarize(four, 10, 10.0f, c, DiarizationConfig::sortformer());
    ASSERT_EQ(renumbered.size(), 2u);
    // Both segments start at the same time, so these two lines also fix the order of a tie: number
    // 0 comes before number 1.
    EXPECT_EQ(renumbered[0].speakerId, 0);
    EXPECT_EQ(renumbered[1].speakerId, 1);

    // Offset 0.3 keeps speech going at 0.35; offset 0.5 does not.
    const auto dip = track({0.9f, 0.9f, 0.35f, 0.35f, 0.9f, 0.9f, 0.9f});
    EXPECT_EQ(SortformerDiarizer::binarize(dip, 7, 10.0f, one, DiarizationConfig::defaultConfig()).size(), 1u);
    // Both parts and the gap between them outlast the 0.1 s and 0.0 s durations given here, so
    // neither filtering nor joining can change the count of two.
    const auto split = SortformerDiarizer::binarize(dip, 7, 10.0f, one, {0.5f, 0.5f, 0.1f, 0.0f, 0.715f});
    EXPECT_EQ(split.size(), 2u);
    // The frame count decides how much is read, not the size of the vector: zero frames give no
    // segments although seven values are passed.
    EXPECT_TRUE(SortformerDiarizer::binarize(dip, 0, 10.0f, one, loose).empty());
}

TEST(SortformerBinarize, SegmentsStayWithinTheAudio) {
    auto one = SortformerConfig::defaultConfig();  // 0.08 s a frame
    one.maxSpeakers = 1;
    // Both durations are zero, so a segment missing from the result was dropped for its position
    // and not for being short.
    const DiarizationConfig loose{0.5f, 0.5f, 0.0f, 0.0f, 0.715f};
    // 20 frames (1.6 s) of probabilities over 0.5 s of audio.
    struct Case {
        int from, to;  // frames of speech, [from, to)
        std::vector<std::pair<float, float>> expected;
    };
    // The audio ends inside frame 6, which spans 0.48 ... 0.56 s. Frame 8 starts at 0.64 s, past
    // the end, while frame 4 starts at 0.32 s and has to be cut back to 0.5 s.
    const Case cases[] = {
        {8, 20, {}},                     // wholly after the audio: dropped
        {6, 7, {{0.48f, 0.5f}}},         // one frame, 0.48 ... 0.56 s: clipped
        {0, 3, {{0.0f, 0.24f}}},         // within
        {4, 12, {{0.32f, 0.5f}}},        // runs past the end
        {6, 20, {{0.48f, 0.5f}}},        // open to the last frame
    };
    for (const auto& c : cases) {
        std::vector<float> probs(20, 0.0f);
        for (int k = c.from; k < c.to; ++k) probs[static_cast<std::size_t>(k)] = 0.9f;
        const auto segs = SortformerDiarizer::binarize(probs, 20, 0.5f, one, loose);
        std::vector<std::pair<float, float>> got;
        for (const auto& seg : segs) got.emplace_back(seg.startTime, seg.endTime);
        const auto& expected = c.expected;
        // The assertion stops the test on a mismatch because the loop below indexes expected by
        // the size of got.
        ASSERT_EQ(got.size(), expected.size()) << c.from << " ... " << c.to;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_FLOAT_EQ(got[i].first, expected[i].first) << c.from << " ... " << c.to;
            EXPECT_FLOAT_EQ(got[i].second, expected[i].second) << c.from << " ... " << c.to;
            // Strictly less: clipping must not leave a segment of zero length behind.
            EXPECT_LT(got[i].first, got[i].second);
        }
    }
    // A segment that starts exactly at the end of the audio is empty and dropped.
    std::vector<float> atEnd(20, 0.0f);
    for (int k = 5; k < 10; ++k) atEnd[static_cast<std::size_t>(k)] = 0.9f;
    // The duration is written as a float product so that it can equal the start of frame 5 to the
    // last bit; the literal 0.4f need not round to the same value.
    EXPECT_TRUE(SortformerDiarizer::binarize(atEnd, 20, 0.08f * 5.0f, one, loose).empty());
}

TEST(SortformerDiarizer, SixtySecondsRunThreeChunksWithTheirContexts) {
    // A core is 2720 mel frames, with 8 frames of left context and 320 of right. Sixty seconds at
    // a hop of 160 samples give 960000 / 160 + 1 = 6001 frames, so the cores start at 0, 2720 and
    // 5440.
    Scripted s(SortformerConfig::defaultConfig());
    const auto audio = EndToEndSupport::turnsAudio(60.0);
    std::vector<std::string> messages;
    const auto result = s.diarizer.diarize(audio, 16000, DiarizationConfig::sortformer(), [&](float, const std::string& m) {
        messages.push_back(m);
        return true;
    });
    // The first chunk has no left context: 2720 + 320 = 3040. The second has both: 8 + 2720 + 320
    // = 3048. The last runs from frame 5432 to the end: 6001 - 5432 = 569.
    EXPECT_EQ(s.model->chunkLengths, (std::vector<std::int64_t>{3040, 3048, 569}));
    EXPECT_EQ(messages, (std::vector<std::string>{"Diarizing 1/3", "Diarizing 2/3", "Diarizing 3/3"}));
    // The window of chunk 2 starts 8 frames before its core.
    ASSERT_GE(result.numSpeakers, 2);
    // 6001 mel frames round up to 751 encoder frames, or 60.08 s, so a segment open at the end
    // stays within the audio only through clipping.
    EXPECT_LE(result.segments.back().endTime, 60.0f);
    for (std::size_t i = 1; i < result.segments.size(); ++i) {
        EXPECT_LE(result.segments[i - 1].startTime, result.segments[i].startTime);
    }
    // The first turn (speaker 0, 0 ... 1.7 s) is found.
    EXPECT_NEAR(result.segments.front().startTime, 0.0f, 0.09f);
    // The tolerance is about two encoder frames of 0.08 s; the start above gets about one.
    EXPECT_NEAR(result.segments.front().endTime, 1.7f, 0.17f);

    EXPECT_TRUE(s.diarizer.diarize({}, 16000, DiarizationConfig::sortformer()).segments.empty());
    // Taken after the run on empty audio, so the comparison below covers the cancelled run alone.
    const auto calls = s.model->calls;
    const auto cancelled = s.diarizer.diarize(audio, 16000, DiarizationConfig::sortformer(),
                                              [](float, const std::string&) { return false; });
    // Returning false from the first progress report stops the run before the first chunk reaches
    // the model, and the result is empty rather than partial.
    EXPECT_TRUE(cancelled.segments.empty());
    EXPECT_EQ(cancelled.numSpeakers, 0);
    EXPECT_EQ(s.model->calls, calls);  // no inference at all
}

TEST(SortformerDiarizer, FailedChunkKeepsLaterFramesInPlace) {
    Scripted good(SortformerConfig::streaming()), failing(SortformerConfig::streaming());
    // The call index counts from zero and a streaming core is 48 mel frames, so call 3 is the
    // chunk at 3 x 48 = 144, the frame named in the warning.
    failing.model->failOnCall = 3;
    const auto audio = EndToEndSupport::turnsAudio(8.0);
    const auto expected = good.diarizer.diarize(audio, 16000, DiarizationConfig::sortformer());
    // The offline path reports a failed chunk on standard output and carries on, so the output is
    // captured around this one run.
    testing::internal::CaptureStdout();
    const auto result = failing.diarizer.diarize(audio, 16000, DiarizationConfig::sortformer());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Warning: Sortformer inference failed on chunk at mel frame 144: scripted failure"),
              std::string::npos)
        << printed;
    // Segments wholly after the failed chunk (0.48 s at 1.44 s) keep their times.
    std::vector<DiarizedSegment> late, lateExpected;
    // The failed core covers 1.44 ... 1.92 s. Starting the comparison at 2.0 s leaves out segments
    // that touch the hole; if the missing frames were skipped instead of filled, the later ones
    // would move 0.48 s forward.
    for (const auto& seg : result.segments) if (seg.startTime >= 2.0f) late.push_back(seg);
    for (const auto& seg : expected.segments) if (seg.startTime >= 2.0f) lateExpected.push_back(seg);
    // Without this guard two empty lists would agree and prove nothing.
    ASSERT_FALSE(lateExpected.empty());
    ASSERT_EQ(late.size(), lateExpected.size());
    for (std::size_t i = 0; i < late.size(); ++i) {
        EXPECT_FLOAT_EQ(late[i].startTime, lateExpected[i].startTime);
        EXPECT_FLOAT_EQ(late[i].endTime, lateExpected[i].endTime);
    }
}

TEST(SortformerDiarizer, FixedShapeModelGivesTheTurnsOfTheValidFrames) {
    // A graph of fixed shape returns W / 8 frames every chunk, more than the valid ones of
    // the first (no left context) and the last (padded) chunk: only the valid ones count.
    for (const auto& [name, config, seconds] :
         std::vector<std::tuple<const char*, SortformerConfig, double>>{{"default", SortformerConfig::defaultConfig(), 61.3},
                                                                       {"streaming", SortformerConfig::streaming(), 9.3}}) {
        SCOPED_TRACE(name);
        Scripted variable(config), fixed(config);
        // In the streaming preset W is 112, so the fixed graph returns 14 frames. The first chunk
        // has 48 + 56 = 104 mel frames and thus 13 valid ones; counting the extra frame would
        // shift or lengthen what follows.
        fixed.model->fixedShape = true;
        const auto audio = EndToEndSupport::turnsAudio(seconds);
        const auto expected = variable.diarizer.diarize(audio, 16000, DiarizationConfig::sortformer());
        ASSERT_GE(expected.numSpeakers, 2);
        const auto offline = fixed.diarizer.diarize(audio, 16000, DiarizationConfig::sortformer());
        EXPECT_TRUE(sameSegments(offline.segments, expected.segments));
        EXPECT_LE(offline.segments.back().endTime, static_cast<float>(seconds));

        // Feeds the audio in pieces of 4000 samples, the last one possibly shorter, and returns
        // the segments finish gives for the whole stream.
        const auto streamed = [&](Scripted& s) {
            auto session = s.diarizer.makeStreamingSession();
            for (std::size_t at = 0; at < audio.size(); at += 4000) {
                session->push(std::span<const float>(audio).subspan(at, std::min<std::size_t>(4000, audio.size() - at)));
            }
            return session->finish().segments;
        };
        const auto expectedStream = streamed(variable);
        ASSERT_FALSE(expectedStream.empty());
        // Stream is compared with stream, not with the offline result: the two paths measure the
        // audio's duration differently, one from frames and the other from samples.
        EXPECT_TRUE(sameSegments(streamed(fixed), expectedStream));
    }
}

TEST(SortformerStreamingSession, StreamingPresetEqualsOffline) {
    Scripted s(SortformerConfig::streaming());
    const auto audio = EndToEndSupport::turnsAudio(9.3);
    const auto offline = s.diarizer.diarize(audio, 16000, DiarizationConfig::sortformer());
    // Copies the offline record before clearing it, so that the streaming chunks start at index 0
    // and can be compared one to one.
    const auto offlineChunks = s.model->chunks;
    s.model->chunks.clear();

    auto session = s.diarizer.makeStreamingSession();
    const auto piece = [&](std::size_t from, std::size_t count) {
        return session->push(std::span<const float>(audio).subspan(from, count));
    };
    EXPECT_TRUE(piece(0, 100).segments.empty());  // under one hop
    // The first chunk covers 48 + 56 = 104 mel frames, and the session runs it once 106 hops, 106
    // x 160 = 16960 samples, are in. This push stops one sample short.
    piece(100, 16960 - 1 - 100);
    EXPECT_EQ(session->sttFeat(), 0);
    piece(16960 - 1, 1);  // 106 frames: the first chunk
    // The position advances by the core alone; the 56 frames of right context are needed again by
    // the next chunk.
    EXPECT_EQ(session->sttFeat(), 48);
    // The next chunk's left context starts at 48 - 8 = 40, and the buffer keeps two frames before
    // that: 38 x 160 = 6080.
    EXPECT_EQ(session->pcmBaseSample(), 6080);  // from frame 38 on
    // 777 is no multiple of the 160-sample hop, so pushes end in the middle of hops.
    for (std::size_t at = 16960; at < audio.size(); at += 777) {
        piece(at, std::min<std::size_t>(777, audio.size() - at));
        // The bound is fixed, 120 hops plus one push, so samples already used must be dropped
        // however long the stream runs.
        EXPECT_LE(session->bufferedSamples(), 120 * 160 + 777);
    }
    const auto streamed = session->finish();
    // Every chunk saw exactly the offline chunk's mel frames, cache and FIFO.
    ASSERT_EQ(s.model->chunks.size(), offlineChunks.size());
    for (std::size_t i = 0; i < offlineChunks.size(); ++i) {
        // A stronger check than equal segments, which could still agree if slightly different
        // inputs fell on the same side of the thresholds.
        ASSERT_EQ(s.model->chunks[i], offlineChunks[i]) << "chunk " << i;
    }
    EXPECT_FALSE(offline.segments.empty());
    EXPECT_TRUE(sameSegments(streamed.segments, offline.segments));
    const auto calls = s.model->calls;
    EXPECT_TRUE(sameSegments(session->finish().segments, streamed.segments));  // finish twice: no model run
    EXPECT_EQ(s.model->calls, calls);

    EXPECT_NE(errorText([&] { session->push(std::vector<float>(10)); }).find("push after finish"), std::string::npos);
    EXPECT_TRUE(session->finished());
    session->binarization.minSpeechDuration = 0.5f;
    // Reset makes the finished session accept audio again but leaves the caller's binarization
    // settings alone. The 1000 samples pushed next are far below the 16960 a first chunk needs.
    session->reset();
    EXPECT_EQ(session->binarization.minSpeechDuration, 0.5f);
    EXPECT_TRUE(session->push(std::vector<float>(1000)).segments.empty());
}

TEST(SortformerStreamingSession, FailedFlushIsRetriedBySecondFinish) {
    Scripted s(SortformerConfig::streaming());
    // Ends in a pause: the session's duration is its frames' (2.24 s), the offline one the samples'.
    const auto audio = EndToEndSupport::turnsAudio(2.2);
    const auto offline = s.diarizer.diarize(audio, 16000, DiarizationConfig::sortformer());
    auto session = s.diarizer.makeStreamingSession();
    session->push(audio);
    // The flush's first chunk fails once.
    s.model->failOnCall = s.model->calls;
    // Unlike the offline path, which prints a warning and goes on, finish passes the model's error
    // to the caller and leaves the session unfinished, so that it can be called again.
    EXPECT_NE(errorText([&] { session->finish(); }).find("scripted failure"), std::string::npos);
    EXPECT_FALSE(session->finished());
    s.model->failOnCall.reset();
    const auto streamed = session->finish();
    EXPECT_TRUE(sameSegments(streamed.segments, offline.segments));
    // 221 mel frames round up to 28 encoder frames, times 4 speakers = 112 values. A retry that
    // confirmed a chunk twice, or skipped one, would change this count.
    EXPECT_EQ(session->confirmedProbs().size(), (221u + 7) / 8 * 4);  // every mel frame's encoder frame once
}

TEST(SortformerStreamingSession, DefaultPresetConfirmsNothingBeforeThirtySeconds) {
    Scripted s(SortformerConfig::defaultConfig());
    auto session = s.diarizer.makeStreamingSession();
    const auto audio = EndToEndSupport::turnsAudio(31.0);
    // One sample short of 3042 hops, or 30.42 s: the 2720 core frames and 320 of right context,
    // plus the same two extra hops as in the streaming preset.
    session->push(std::span<const float>(audio).subspan(0, 3042 * 160 - 1));
    EXPECT_EQ(s.model->calls, 0u);
    session->push(std::span<const float>(audio).subspan(3042 * 160 - 1, 1));
    EXPECT_EQ(s.model->calls, 1u);
    EXPECT_EQ(session->sttFeat(), 2720);
}

class SortformerLoading : public DownloadTest::HubTest {};

TEST_F(SortformerLoading, FromTheHubAndFromTheCache) {
    ModelFixtures::TemporaryFolder dir;
    const std::string id = "quarnel/Sortformer-Diarization-CoreML";
    hub.addFile(id, "config.json", "{}");
    hub.addFile(id, "Sortformer_streaming.mlmodelc/model.mil", "graph");
    hub.addFile(id, "Sortformer_streaming.mlmodelc/weights/weight.bin", std::string(4096, 'w'));
    hub.start();
    const auto c = SortformerConfig::streaming();
    auto model = std::make_shared<ScriptedSortformerModel>(c);
    auto runtime = std::make_shared<EndToEndSupport::FolderRuntime>();
    // The runtime looks models up by folder name, so the downloaded graph is a placeholder and the
    // scripted model answers for it.
    runtime->models["Sortformer_streaming.mlmodelc"] = model;
    std::vector<std::pair<double, std::string>> progress;
    const auto record = [&](double f, const std::string& m) { progress.emplace_back(f, m); };
    auto diarizer = SortformerDiarizer::fromPretrained(id, dir.path(), false, c, AudioCommon::MLComputeUnits::cpuOnly,
                                                       record, runtime);
    ASSERT_TRUE(diarizer);
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), (std::pair<double, std::string>{0.0, "Downloading Sortformer model..."}));
    EXPECT_EQ(progress[progress.size() - 2], (std::pair<double, std::string>{0.8, "Loading CoreML model..."}));
    EXPECT_EQ(progress.back(), (std::pair<double, std::string>{1.0, "Ready"}));
    // Covers the reports between the first and the last two. Downloading owns the range up to 0.8,
    // where loading takes over.
    for (std::size_t i = 1; i + 2 < progress.size(); ++i) {
        EXPECT_EQ(progress[i].second, "Downloading Sortformer model...");
        EXPECT_LE(progress[i].first, 0.8);
    }
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "Sortformer_streaming.mlmodelc" / "weights" / "weight.bin"));
    EXPECT_EQ(runtime->units.back(), AudioCommon::MLComputeUnits::cpuOnly);

    // Offline from the same folder, also as a session; another preset's model is not there.
    auto session = SortformerStreamingSession::fromPretrained(id, dir.path(), true, c,
                                                              AudioCommon::MLComputeUnits::all, {}, runtime);
    EXPECT_TRUE(session);
    EXPECT_NO_THROW(SortformerDiarizer::preload(id, dir.path(), true, c, AudioCommon::MLComputeUnits::all, {}, runtime));
    // The folder holds the streaming model, so asking for the balanced preset offline has to name
    // the exact path it looked for.
    const auto missing = errorText([&] {
        SortformerDiarizer::fromPretrained(id, dir.path(), true, SortformerConfig::balanced(),
                                           AudioCommon::MLComputeUnits::all, {}, runtime);
    });
    EXPECT_EQ(missing, "Failed to load model '" + id + "': CoreML model not found at " +
                           (dir.path() / "Sortformer_balanced.mlmodelc").string());
    // The files are in place here, so the load gets as far as the runtime, whose own text must
    // survive inside the wrapped error.
    runtime->failure = "broken graph";
    EXPECT_EQ(errorText([&] {
                  SortformerDiarizer::fromPretrained(id, dir.path(), true, c, AudioCommon::MLComputeUnits::all, {},
                                                     runtime);
              }),
              "Failed to load model '" + id + "': Failed to load CoreML model (broken graph)");
    // A folder with no files at all gives a different error from one that lacks just the preset's
    // model.
    ModelFixtures::TemporaryFolder empty;
    EXPECT_NE(errorText([&] { SortformerDiarizer::fromPretrained(id, empty.path(), true, c); })
                  .find("offline cache miss"),
              std::string::npos);
}
