/*
 * Checks the parts beneath Sortformer diarization one at a time: the configuration's derived sizes
 * and validation, the mel extractor, the updater of the speaker cache and FIFO, and the wrapper
 * around the model. Small cases are worked by hand, while larger ones compare with stored
 * reference arrays. The updater tests carry one streaming state through successive updates, so
 * each result depends on the chunks before it. The wrapper tests swap the scripted model's answer
 * between calls to reach its output checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AudioCommon/AudioModelError.h"
#include "SpeechVAD/EndToEndDiarizationSupport.h"
#include "SpeechVAD/SortformerConfig.h"
#include "SpeechVAD/SortformerMelExtractor.h"
#include "SpeechVAD/SortformerModel.h"
#include "SpeechVAD/SortformerStateUpdater.h"
#include "support/ErrorText.h"

using namespace SpeechVAD;
using MLXCommon::Array;
using TestSupport::errorText;

namespace {

std::vector<float> floats(const Array& a) { return a.toFloats(); }

// Finds the largest difference and reports it once with its index, instead of one failure per
// element. A tolerance of 0 demands equal values. The size assertion returns from this helper
// alone, so the calling test goes on after it.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    float worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const float d = std::abs(actual[i] - expected[i]);
        if (d > worst) worst = d, at = i;
    }
    EXPECT_LE(worst, tolerance) << what << " at " << at << ": " << actual[at] << " vs " << expected[at];
}

} // namespace

TEST(SortformerConfig, PresetsAndDerivedValues) {
    // The last three columns are in mel frames and add up to inputFrames: 2720 + 8 + 320 = 3048
    // for the default preset, 48 + 8 + 56 = 112 for streaming.
    struct Row {
        SortformerConfig config;
        std::int64_t inputFrames;
        const char* fileName;
        std::int64_t chunk, left, right;
    };
    const Row rows[] = {
        {SortformerConfig::defaultConfig(), 3048, "Sortformer.mlmodelc", 2720, 8, 320},
        {SortformerConfig::balanced(), 968, "Sortformer_balanced.mlmodelc", 800, 8, 160},
        {SortformerConfig::streaming(), 112, "Sortformer_streaming.mlmodelc", 48, 8, 56},
        {SortformerConfig::streamingUltra8(), 112, "Sortformer_streaming.mlmodelc", 48, 8, 56},
        {SortformerConfig::nemotron3Offline(), 3040, "Sortformer_nemotron3-offline.mlmodelc", 2720, 0, 320},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.config.coreMLInputFrames(), r.inputFrames) << r.fileName;
        EXPECT_EQ(r.config.coreMLModelFileName(), r.fileName);
        // The config counts chunk and contexts in encoder frames; the subsampling factor turns
        // them into mel frames, as in 340 x 8 = 2720.
        EXPECT_EQ(r.config.subsamplingFactor * r.config.chunkFrames(), r.chunk) << r.fileName;
        EXPECT_EQ(r.config.subsamplingFactor * r.config.leftContextFrames(), r.left) << r.fileName;
        EXPECT_EQ(r.config.subsamplingFactor * r.config.rightContextFrames(), r.right) << r.fileName;
        EXPECT_NO_THROW(r.config.validate());
    }
    auto ultra = SortformerConfig::streamingUltra8();
    // The speaker count is the one difference between the two presets, which is why they share a
    // model file.
    ultra.maxSpeakers = 4;
    EXPECT_EQ(ultra, SortformerConfig::streaming());
    const auto n = SortformerConfig::nemotron3Offline();
    EXPECT_EQ(n.predictionSubsamplingFactor, 1);
    EXPECT_EQ(n.spkcacheLen, 264);
    EXPECT_EQ(n.spkcacheUpdatePeriod, 300);
    EXPECT_EQ(n.spkcacheSilFramesPerSpk, 1);

    SortformerConfig c;
    c.variantName = "balanced";
    EXPECT_EQ(c.coreMLModelFileName(), "Sortformer_balanced.mlmodelc");
    // Fractions are cut off, not rounded: 1.9, 6.9 and 7.9 become 1, 6 and 7 encoder frames, and
    // 14 x 8 = 112. Rounding would give 17 x 8 = 136. Despite their names, the fields act here as
    // counts of encoder frames.
    c.leftContextSeconds = 1.9f;
    c.chunkLenSeconds = 6.9f;
    c.rightContextSeconds = 7.9f;
    EXPECT_EQ(c.coreMLInputFrames(), 112);
}

TEST(SortformerConfig, HandMadeRecordsAreRefused) {
    // Changes a default record in one place and returns the text of the error that validate
    // raises, so that each row below shows the change beside the message it must cause.
    const auto edit = [](auto change) {
        SortformerConfig c;
        change(c);
        return errorText([&] { c.validate(); });
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The last two rows pass the checks on single fields and fail on products. 9e18 fits a 64-bit
    // integer but not after multiplying by 8; 4e9 chunk frames are accepted as an input length but
    // not together with 2^20 mel bands. 1e30 is finite, yet too large, and gets the same message
    // as infinity.
    const std::pair<std::string, std::string> rows[] = {
        {edit([&](auto& c) { c.leftContextSeconds = inf; }), "leftContextSeconds must be a finite"},
        {edit([](auto& c) { c.rightContextSeconds = std::nanf(""); }), "rightContextSeconds must be a finite"},
        {edit([](auto& c) { c.chunkLenSeconds = 1e30f; }), "chunkLenSeconds must be a finite"},
        {edit([](auto& c) { c.leftContextSeconds = -1; }), "leftContextSeconds must be a finite"},
        {edit([](auto& c) { c.maxSpeakers = 0; }), "maxSpeakers must be positive"},
        {edit([](auto& c) { c.subsamplingFactor = 0; }), "subsamplingFactor must be positive"},
        {edit([](auto& c) { c.hopLength = 0; }), "hopLength must be positive"},
        {edit([](auto& c) { c.chunkLenSeconds = 0.5f; }), "at least one encoder frame"},
        {edit([](auto& c) { c.chunkLenSeconds = 9e18f; c.subsamplingFactor = 8; }), "coreMLInputFrames overflows"},
        {edit([](auto& c) { c.chunkLenSeconds = 4e9f; c.nMels = 1 << 20; }), "buffer sizes overflow"},
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        EXPECT_NE(text.find("Invalid configuration for 'SortformerConfig'"), std::string::npos) << text;
    }
}

TEST(SortformerMelExtractor, MatchesTheNaiveDFTReference) {
    const auto& ref = EndToEndSupport::sortformerExpected();
    SortformerMelExtractor mel(SortformerConfig::defaultConfig());
    const auto input = floats(ref.at("mel.input"));
    const auto out = mel.extract(input);
    // One frame per full hop and one more: 16000 / 160 + 1 = 101.
    EXPECT_EQ(out.nFrames, 101);  // one second
    expectNear(out.melSpec, floats(ref.at("mel.output")), 2e-3f, "one second");
    const auto one = mel.extract(floats(ref.at("mel.short.input")));
    // A single sample still makes a frame: 1 / 160 + 1 = 1 in whole numbers.
    EXPECT_EQ(one.nFrames, 1);  // its padding copies of the one sample
    expectNear(one.melSpec, floats(ref.at("mel.short.output")), 2e-3f, "one sample");
}

TEST(SortformerMelExtractor, SilenceFilterBankAndWindow) {
    SortformerMelExtractor mel(SortformerConfig::defaultConfig());
    const auto silence = mel.extract(std::vector<float>(4000, 0.0f));
    // 4000 / 160 + 1 = 26.
    EXPECT_EQ(silence.nFrames, 26);
    // Zero energy must give one finite constant in every band; a bare logarithm would give minus
    // infinity.
    for (float v : silence.melSpec) ASSERT_FLOAT_EQ(v, -16.635532f);
    // No samples give no frames, unlike the single sample that yields one.
    EXPECT_TRUE(mel.extract({}).melSpec.empty());

    const auto& fb = mel.melFilterbank();
    // Stored band by band, 257 bins to a band, since a 512-point real FFT has 512 / 2 + 1 bins.
    // Bin b of band m is at m * 257 + b, and bin 256 lies at 8 kHz.
    ASSERT_EQ(fb.size(), 128u * 257u);
    EXPECT_EQ(fb[0], 0.0f);       // the lowest band starts at 0 Hz ...
    EXPECT_GT(fb[1], 0.0f);       // ... and rises from there
    for (int m = 0; m < 128; ++m) EXPECT_NEAR(fb[m * 257 + 256], 0.0f, 1e-5f) << m;  // nothing beyond 8 kHz
    EXPECT_EQ(mel.window().front(), 0.0f);
    EXPECT_EQ(mel.window().back(), 0.0f);
    // With 400 points, 0.5 - 0.5 cos(2 pi x 200 / 399) = 0.9999845. A periodic window divides by
    // 400, reaches exactly 1 here and does not return to zero at its last point.
    EXPECT_NEAR(mel.window()[200], 0.9999845f, 1e-6f);  // symmetric: N - 1 in the denominator

    SortformerConfig wide;
    // One above the limit, so the check is tested right at its edge.
    wide.nFFT = 513;
    EXPECT_NE(errorText([&] { SortformerMelExtractor m(wide); }).find("nFFT must not exceed the 512-point FFT"),
              std::string::npos);
}

TEST(SortformerStateUpdater, WorkedTopKSelection) {
    SortformerConfig c;
    c.maxSpeakers = 2;
    // One silence frame per speaker makes the last of the three frames a silence frame.
    c.spkcacheSilFramesPerSpk = 1;
    const SortformerStateUpdater u(c);
    const float inf = std::numeric_limits<float>::infinity();
    // Three frames of two speakers: (0.9, -inf), (0.4, 1.2) and the silence frame (inf, inf),
    // whose infinite scores guarantee it a place.
    const std::vector<float> scores{0.9f, -inf, 0.4f, 1.2f, inf, inf};
    const auto top = u.topKIndices(scores, 3, 4);
    // Candidates are numbered speaker by speaker, 0 ... 2 and then 3 ... 5. The best four are 2
    // and 5 (infinite), 4 (1.2) and 0 (0.9); sorted they are 0, 2, 4, 5, and modulo 3 they give
    // frames 0, 2, 1, 2. Frame 2 is silence, so its two slots are disabled and their index is set
    // to 0.
    EXPECT_EQ(top.indices, (std::vector<std::int64_t>{0, 0, 1, 0}));
    EXPECT_EQ(top.disabled, (std::vector<bool>{false, true, false, true}));
    EXPECT_TRUE(u.topKIndices(scores, 3, 0).indices.empty());
    // More slots than candidates: the rest stay disabled.
    const auto all = u.topKIndices(scores, 3, 8);
    // Six scores exist, but the one at minus infinity does not count, which leaves five for eight
    // slots.
    EXPECT_EQ(std::count(all.disabled.begin(), all.disabled.end(), true), 5);  // 3 unfilled, 2 silence frames
}

TEST(SortformerStateUpdater, BoostsAndDisabledScores) {
    SortformerConfig c;
    c.maxSpeakers = 2;
    const SortformerStateUpdater u(c);
    const float inf = std::numeric_limits<float>::infinity();
    // Speaker 0: ties keep the earlier frame; -infinity stays.
    const auto boosted = u.boostTopK({1.0f, 0.0f, 1.0f, -inf, 2.0f, 0.0f, 1.0f, 0.0f}, 4, 2, 10.0f);
    // The values alternate between the two speakers. Speaker 0 has 1, 1, 2, 1: frame 2 and the
    // first of the tied ones gain 10. Speaker 1 has 0, -inf, 0, 0: frames 0 and 2 gain 10, and the
    // unusable frame 1 is passed over.
    EXPECT_EQ(boosted, (std::vector<float>{11.0f, 10.0f, 1.0f, -inf, 12.0f, 10.0f, 1.0f, 0.0f}));
    // A speaker never above 0.5 has no usable frame.
    const std::vector<float> preds{0.9f, 0.5f, 0.8f, 0.1f};
    // Frame 0 scores below 0 for speaker 0: disabled once minPos positive frames exist.
    const auto logs = u.logPredScores(preds, 2);
    // Speaker 0 has 0.9 in frame 0 and 0.8 in frame 1, yet the first scores lower: the other
    // speaker's 0.5 in frame 0 counts against it, as overlap makes a frame less typical of one
    // speaker.
    EXPECT_LT(logs[0], 0.0f);
    EXPECT_GT(logs[2], 0.0f);
    // With minPos 1, frame 1 alone is enough for speaker 0, so frame 0 with its negative score is
    // disabled.
    const auto scores = u.disableLowScores(preds, logs, 2, 1);
    EXPECT_EQ(scores[0], -inf);
    EXPECT_EQ(scores[2], logs[2]);
    EXPECT_EQ(scores[1], -inf);  // at 0.5: not above
    EXPECT_EQ(scores[3], -inf);
    // With minPos 2 there is just one positive frame, too few, so the negative score is kept.
    EXPECT_EQ(u.disableLowScores(preds, logs, 2, 2)[0], logs[0]);
}

TEST(SortformerStateUpdater, DefaultPresetFirstChunkMatchesReference) {
    const auto& ref = EndToEndSupport::sortformerExpected();
    const auto c = SortformerConfig::defaultConfig();
    const SortformerStateUpdater u(c);
    SortformerStreamingState state(c);
    // The last two arguments are the left and right context in encoder frames. A first chunk has
    // no left context, and its right one is 320 / 8 = 40 frames, which stay out of the FIFO.
    const auto update = u.update(state, floats(ref.at("default.embs")), floats(ref.at("default.preds")), 0, 40);
    // 340 core frames: 300 pop into the cache, which compresses to 188; the FIFO keeps 40.
    EXPECT_EQ(state.fifoLength, 40);
    EXPECT_EQ(state.spkcacheLength, 188);
    // A tolerance of 0 marks data that must be moved unchanged, such as predictions and FIFO rows.
    // The cache embeddings and the silence mean get a small allowance for float arithmetic.
    expectNear(update.chunkPreds, floats(ref.at("default.chunkPreds")), 0, "chunkPreds");
    expectNear(state.spkcache, floats(ref.at("default.spkcache")), 1e-6f, "spkcache");
    expectNear(*state.spkcachePreds, floats(ref.at("default.spkcachePreds")), 0, "spkcachePreds");
    expectNear(state.fifo, floats(ref.at("default.fifo")), 0, "fifo");
    expectNear(*state.fifoPreds, floats(ref.at("default.fifoPreds")), 0, "fifoPreds");
    expectNear(state.meanSilenceEmbedding, floats(ref.at("default.meanSilence")), 1e-6f, "silence mean");
    // The reference arrays hold floats, so the count is converted back to an integer before
    // comparing.
    EXPECT_EQ(state.silenceFrameCount, static_cast<std::int64_t>(floats(ref.at("default.silenceCount")).front()));
}

TEST(SortformerStateUpdater, StreamingPresetOverflowsAtFortyTwoAndCompressesLater) {
    const auto& ref = EndToEndSupport::sortformerExpected();
    const auto c = SortformerConfig::streaming();
    const SortformerStateUpdater u(c);
    SortformerStreamingState state(c);
    const auto lengths = floats(ref.at("streaming.lengths"));
    // Each chunk adds 6 core frames, 270 in all, which is well beyond the 188 the cache may hold,
    // so the run must pass through compression.
    for (int i = 0; i < 45; ++i) {
        const std::string p = "streaming." + std::to_string(i) + ".";
        u.update(state, floats(ref.at(p + "embs")), floats(ref.at(p + "preds")), 1, 7);
        // The reference stores two numbers per chunk, FIFO length first and cache length second.
        // Checking them at each chunk shows where a run first departs, which the final arrays
        // could not.
        ASSERT_EQ(state.fifoLength, lengths[2 * i]) << "chunk " << i;
        ASSERT_EQ(state.spkcacheLength, lengths[2 * i + 1]) << "chunk " << i;
        // Seven chunks of 6 make 42 frames, the first count above the FIFO's 40.
        if (i == 6) {  // 42 frames: 32 move, 10 stay
            EXPECT_EQ(state.fifoLength, 10);
            EXPECT_EQ(state.spkcacheLength, 32);
        }
    }
    EXPECT_EQ(state.spkcacheLength, 188);
    expectNear(state.spkcache, floats(ref.at("streaming.spkcache")), 1e-5f, "spkcache");
    expectNear(*state.spkcachePreds, floats(ref.at("streaming.spkcachePreds")), 0, "spkcachePreds");
    expectNear(state.fifo, floats(ref.at("streaming.fifo")), 0, "fifo");
    expectNear(state.meanSilenceEmbedding, floats(ref.at("streaming.meanSilence")), 1e-5f, "silence mean");
}

TEST(SortformerStateUpdater, EdgeInputs) {
    SortformerConfig c = SortformerConfig::streaming();
    const SortformerStateUpdater u(c);
    // Predictions too short for the chunk: no chunk predictions, the core still enters the FIFO.
    SortformerStreamingState state(c);
    // 14 frames less 1 of left and 7 of right context leave a core of 6. The four prediction
    // values cover a single frame, too few for that core.
    const auto update = u.update(state, std::vector<float>(14 * 512, 1.0f), std::vector<float>(4, 0.9f), 1, 7);
    EXPECT_TRUE(update.chunkPreds.empty());
    EXPECT_EQ(state.fifoLength, 6);
    // 6 frames x 4 speakers: the FIFO keeps a prediction row for every embedding even when the
    // input had none, so that both arrays stay the same length.
    EXPECT_EQ(state.fifoPreds->size(), 24u);

    // A sum exactly at the threshold is not silence.
    SortformerStreamingState quiet(c);
    // The sums are 0.20 and 0.19, one on the threshold and one just under it.
    const std::vector<float> atThreshold{0.05f, 0.05f, 0.05f, 0.05f}, below{0.05f, 0.05f, 0.05f, 0.04f};
    u.updateSilenceProfile(quiet, std::vector<float>(512, 1.0f), atThreshold, 1);
    EXPECT_EQ(quiet.silenceFrameCount, 0);
    u.updateSilenceProfile(quiet, std::vector<float>(512, 1.0f), below, 1);
    EXPECT_EQ(quiet.silenceFrameCount, 1);

    // Inconsistent state and arguments are refused before anything changes.
    SortformerStreamingState broken(c);
    // A length of 3 with empty arrays behind it; copying by that length would read past their end.
    broken.fifoLength = 3;
    EXPECT_NE(errorText([&] { u.update(broken, {}, {}, 0, 0); }).find("state arrays do not match"), std::string::npos);
    EXPECT_NE(errorText([&] { u.update(state, {}, {}, -1, 0); }).find("contexts must not be negative"),
              std::string::npos);
    // The embedding must have the model's 512 values; 100 would not fill a cache row.
    EXPECT_NE(errorText([&] { SortformerStateUpdater bad(c, std::vector<float>(100)); })
                  .find("learned silence embedding"),
              std::string::npos);
    SortformerConfig tight = c;
    // The cache below has 189 frames, one more than compression leaves, so frame numbers run up to
    // 188. They would run into a maxIndex of 100, and the selection could no longer tell them
    // apart from it.
    tight.maxIndex = 100;
    const SortformerStateUpdater cramped(tight);
    SortformerStreamingState full(tight);
    full.spkcacheLength = 189;
    full.spkcache.assign(189 * 512, 0.0f);
    full.spkcachePreds = std::vector<float>(189 * 4, 0.9f);
    EXPECT_NE(errorText([&] { cramped.compressSpkcache(full); }).find("reach maxIndex"), std::string::npos);
}

TEST(SortformerCoreMLModel, DenseFloatsFollowStrides) {
    // [1, 3, 2] with rows padded to four elements.
    std::vector<float> storage(12);
    for (int i = 0; i < 12; ++i) storage[i] = static_cast<float>(i);
    // Element [0, r, c] sits at 4r + c, so the rows start at 0, 4 and 8 and the two padding
    // elements after each are skipped.
    const StridedMultiArray padded{Array::fromFloats({12}, storage), {1, 3, 2}, {12, 4, 1}};
    EXPECT_EQ(SortformerCoreMLModel::denseFloats(padded), (std::vector<float>{0, 1, 4, 5, 8, 9}));
    // Without padding the shape covers 6 elements, and the other half of the storage must not
    // appear in the result.
    const StridedMultiArray dense{Array::fromFloats({12}, storage), {1, 3, 2}, {6, 2, 1}};
    EXPECT_EQ(SortformerCoreMLModel::denseFloats(dense), (std::vector<float>{0, 1, 2, 3, 4, 5}));
    // Both values are exact in half precision, so plain equality holds after widening.
    const auto half = Array::fromFloatsAs({2}, {0.5f, -1.25f}, MLXCommon::DType::float16);
    EXPECT_EQ(SortformerCoreMLModel::denseFloats(half), (std::vector<float>{0.5f, -1.25f}));
    EXPECT_EQ(SortformerCoreMLModel::denseFloats(Array::fromInts({3}, {1, -2, 7})), (std::vector<float>{1, -2, 7}));
    // The last element would sit at 2 x 2 + 1 = 5 in a storage of four, so the read must be
    // refused.
    const StridedMultiArray outside{Array::fromFloats({4}, {1, 2, 3, 4}), {1, 3, 2}, {6, 2, 1}};
    EXPECT_NE(errorText([&] { SortformerCoreMLModel::denseFloats(outside); }).find("outside its storage"),
              std::string::npos);
}

TEST(SortformerCoreMLModel, PredictInputsAndOutputChecks) {
    const auto c = SortformerConfig::streaming();
    // The scripted model calls whatever this holds at the time of the call, so it has to be set
    // before each predict and can be changed between cases.
    std::function<SpeechVAD::FeatureMap(const SpeechVAD::FeatureMap&)> answer;
    auto model = std::make_shared<SpeakerTestSupport::ScriptedModel>(
        [&](const SpeechVAD::FeatureMap& in, std::size_t) { return answer(in); });
    const SortformerCoreMLModel wrapped(model, c);
    // Builds a complete set of outputs that passes the checks. The predictions come as one flat
    // dimension, and the lengths array is left to the caller because most of the failing cases are
    // about it.
    const auto good = [](std::int64_t frames, Array lengths) {
        SpeechVAD::FeatureMap out;
        out["speaker_preds_out"] = {Array::fromFloats({frames * 4}, std::vector<float>(frames * 4, 0.25f))};
        out["chunk_pre_encoder_embs_out"] = {Array::zeros({1, 13, 512})};
        out["chunk_pre_encoder_lengths_out"] = {std::move(lengths)};
        return out;
    };
    answer = [&](const SpeechVAD::FeatureMap&) { return good(13, Array::fromInts({1}, {13})); };
    // A short chunk gives a zero tail; a long one is cut.
    const auto out = wrapped.predict(std::vector<float>(10, 1.0f), 10, std::vector<float>(188 * 512 + 7, 2.0f), 188,
                                     {}, 0);
    // A reference into the record of calls, read before a further predict can add to it.
    const auto& in = model->calls.back();
    const auto chunk = in.at("chunk").multiArray->toFloats();
    EXPECT_EQ(in.at("chunk").multiArray->shape(), (MLXCommon::Shape{1, 112, 128}));
    // Ten values were passed for an input of 112 x 128: they land at the start and zeros follow.
    EXPECT_EQ(chunk[9], 1.0f);
    EXPECT_EQ(chunk[10], 0.0f);
    // Seven surplus values were passed and must not reach the model, whose input shape is fixed.
    EXPECT_EQ(in.at("spkcache").multiArray->size(), 188 * 512);
    EXPECT_EQ(in.at("fifo_lengths").multiArray->dtype(), MLXCommon::DType::int32);
    // 13 x 4 = 52 values divided by 4 speakers.
    EXPECT_EQ(out.predsFrames, 13);  // one dimension: count / maxSpeakers
    EXPECT_EQ(out.encoderEmbFrames, 13);
    EXPECT_EQ(out.validEmbFrames, 13);

    // Erasing an output and leaving its entry without an array are both reported as missing. A
    // count of 12.5 is not whole, and 3e9 is above the 32-bit maximum of 2147483647.
    const std::pair<std::function<SpeechVAD::FeatureMap()>, std::string> rows[] = {
        {[&] { auto o = good(13, Array::fromInts({1}, {13})); o.erase("speaker_preds_out"); return o; },
         "missing multi-array output speaker_preds_out"},
        {[&] { auto o = good(13, Array::fromInts({1}, {13})); o["chunk_pre_encoder_embs_out"].multiArray.reset(); return o; },
         "missing multi-array output chunk_pre_encoder_embs_out"},
        {[&] { return good(13, Array::fromFloats({1}, {12.5f})); }, "is not a 32-bit integer"},
        {[&] { return good(13, Array::fromFloats({1}, {3e9f})); }, "is not a 32-bit integer"},
        {[&] { return good(13, Array::zeros({0})); }, "is empty"},
    };
    for (const auto& [make, text] : rows) {
        // Holds make by reference, which is enough because the answer is used within this pass and
        // replaced before the next call.
        answer = [&](const SpeechVAD::FeatureMap&) { return make(); };
        EXPECT_NE(errorText([&] { wrapped.predict({}, 0, {}, 0, {}, 0); }).find(text), std::string::npos) << text;
    }
    answer = [&](const SpeechVAD::FeatureMap&) { return good(13, Array::fromFloats({1}, {13.0f})); };
    EXPECT_EQ(wrapped.predict({}, 0, {}, 0, {}, 0).validEmbFrames, 13);  // a float count that is whole
    // The answer set above is a valid one, so this error comes from the length argument: 2^40 does
    // not fit the 32-bit length input.
    EXPECT_NE(errorText([&] { wrapped.predict({}, std::int64_t(1) << 40, {}, 0, {}, 0); }).find("32-bit integer"),
              std::string::npos);
}
