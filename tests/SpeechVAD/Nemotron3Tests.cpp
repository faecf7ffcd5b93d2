/*
 * Covers the Nemotron 3 diarizer around its network: configuration checks, bundle loading, offline
 * windows, streaming sessions and the two backends. Most diarizer tests run on scripted backends
 * that record the valid length and packed input of each head call, so the handling of speaker
 * cache, FIFO and chunk can be read from those records. One encoder frame stands for 8 mel frames,
 * 80 ms or 1280 samples, and most expected numbers follow from that. Streaming is held to the
 * offline result by running both on one backend and comparing the recorded inputs and the
 * segments. Loading tests build small bundles in temporary folders or serve them from a test hub.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <set>

#include "SpeechVAD/EndToEndDiarizationSupport.h"
#include "SpeechVAD/Nemotron3CoreMLModel.h"
#include "SpeechVAD/Nemotron3Diarizer.h"
#include "SpeechVAD/Nemotron3MLXModel.h"
#include "SpeechVAD/Nemotron3StreamingSession.h"
#include "support/ErrorText.h"
#include "AudioCommon/Download/DownloadTestSupport.h"
#include "support/ModelFixtures.h"

using namespace SpeechVAD;
using EndToEndSupport::FrameScriptBackend;
using EndToEndSupport::InputFunctionBackend;
using TestSupport::errorText;
using Json = nlohmann::json;

namespace {

// A configuration that passes all checks. Tests change one or two entries of a fresh copy, so an
// error can be traced to that change.
Json validConfig() {
    return Json{{"model_type", "nemotron3_diarization"},
                {"source_model", "nvidia/Nemotron-3-Diarization"},
                {"source_revision", "a435e9867d79e789e90053f9b6d6834053af564a"},
                {"dtype", "int8"},
                {"sample_rate", 16000},
                {"n_mels", 128},
                {"d_model", 512},
                {"tf_model", 192},
                {"num_layers", 31},
                {"num_heads", 8},
                {"num_speakers", 8},
                {"subsampling_factor", 8},
                {"upsample_factor", 8},
                {"spkcache_len", 264},
                {"fifo_len", 40},
                {"chunk_len", 340},
                {"right_context", 40},
                {"spkcache_update_period", 300},
                {"quantization", {{"group_size", 64}, {"bits", 8}, {"mode", "affine"}}}};
}

// Decoding and validation share one error text, since a row may fail in either step; "no error"
// means that both passed.
std::string validate(const Json& config) {
    return errorText([&] { Nemotron3ArtifactConfiguration::decode(config.dump()).validate(); });
}

const std::string kCheckpoint = "Invalid Nemotron 3 artifact configuration: bundle must use the pinned final Nemotron 3 checkpoint";
const std::string kGeometry = "Invalid Nemotron 3 artifact configuration: artifact geometry does not match the supported offline graph";

std::shared_ptr<InputFunctionBackend> inputBackend() { return std::make_shared<InputFunctionBackend>(); }

// Times are compared as exact floats and segments in order, because streaming must reproduce the
// offline result and not merely come close to it.
bool sameSegments(const DiarizationResult& a, const DiarizationResult& b) {
    // Comparing the sizes first also keeps the index into b within range.
    if (a.segments.size() != b.segments.size() || a.numSpeakers != b.numSpeakers) return false;
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
        if (a.segments[i].startTime != b.segments[i].startTime || a.segments[i].endTime != b.segments[i].endTime ||
            a.segments[i].speakerId != b.segments[i].speakerId) {
            return false;
        }
    }
    return true;
}

} // namespace

TEST(Nemotron3Configuration, DecodingAndValidation) {
    // Builds a new configuration for each row, so changes do not add up from one row to the next.
    const auto with = [](auto change) {
        Json c = validConfig();
        change(c);
        return validate(c);
    };
    // Some rows fix the order of checks: a wrong source model together with 30 layers reports the
    // checkpoint, so that check comes before the geometry. Matching is case-sensitive. Keys may be
    // given in snake or camel case, yet errors use the camel case name. An empty quantization
    // object passes, while a missing one fails.
    const std::pair<std::string, std::string> rows[] = {
        {validate(validConfig()), "no error"},
        {with([](Json& c) { c["quantization"] = Json::object(); }), "no error"},
        {with([](Json& c) { c.erase("sample_rate"); c["sampleRate"] = 16000; }), "no error"},
        {with([](Json& c) { c["model_type"] = "Nemotron3_Diarization"; }), kCheckpoint},
        {with([](Json& c) { c["source_revision"] = "main"; }), kCheckpoint},
        {with([](Json& c) { c["source_model"] = "nvidia/other"; c["num_layers"] = 30; }), kCheckpoint},
        {with([](Json& c) { c["dtype"] = "INT8"; }),
         "Invalid Nemotron 3 artifact configuration: only the INT8 export is supported"},
        {with([](Json& c) { c["num_layers"] = 30; }), kGeometry},
        {with([](Json& c) { c["right_context"] = 41; }), kGeometry},
        {with([](Json& c) { c["spkcache_update_period"] = 301; }), kGeometry},
        {with([](Json& c) { c.erase("quantization"); }), "config.json: missing key quantization"},
        {with([](Json& c) { c.erase("fifo_len"); }), "config.json: missing key fifoLen"},
        {with([](Json& c) { c["n_mels"] = "128"; }), "config.json: nMels is not an integer"},
        {with([](Json& c) { c["n_mels"] = 128.5; }), "config.json: nMels is not an integer"},
        {with([](Json& c) { c["quantization"]["mode"] = 3; }), "config.json: mode is not a string"},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(text, expected);
    // Decoding alone is tested here. An explicit null and an absent key both give an empty
    // optional, as group_size and mode show.
    const auto q = Nemotron3ArtifactConfiguration::decode(
        [] { Json c = validConfig(); c["quantization"] = {{"bits", 8}, {"group_size", nullptr}}; return c.dump(); }());
    EXPECT_EQ(q.quantization.bits, 8);
    EXPECT_FALSE(q.quantization.groupSize);
    EXPECT_FALSE(q.quantization.mode);
    // The text is valid JSON but an array, so it has to be refused before keys are looked up.
    EXPECT_EQ(errorText([] { Nemotron3ArtifactConfiguration::decode("[1]"); }), "config.json: not a JSON object");
}

TEST(Nemotron3Configuration, ErrorDescriptions) {
    EXPECT_STREQ(Nemotron3DiarizationError::missingArtifact("/b/config.json").what(),
                 "Nemotron 3 local artifact is missing: /b/config.json");
    EXPECT_EQ(Nemotron3DiarizationError::incompatibleWeights("x").errorDescription(), "Incompatible Nemotron 3 weights: x");
    EXPECT_EQ(Nemotron3DiarizationError::runtime("y").errorDescription(), "Nemotron 3 inference failed: y");
    // load reports a missing file with the same error type as the first check above, including the
    // full path.
    EXPECT_EQ(errorText([] { Nemotron3ArtifactConfiguration::load("/b"); }),
              "Nemotron 3 local artifact is missing: /b/config.json");
}

// Walks through the checks in the order in which the backend makes them. Each step repairs the
// fault of the step before, so the next error can surface: quantization settings, weights file,
// silence embedding, then network parameters.
TEST(Nemotron3MLXBackend, BundleErrors) {
    ModelFixtures::TemporaryFolder dir;
    const auto folder = dir.path();
    const auto writeConfig = [&](const Json& c) { ModelFixtures::writeFile(folder / "config.json", c.dump()); };
    const auto load = [&] { return errorText([&] { Nemotron3MLXBackend backend(folder); }); };
    const std::string quantization = "Invalid Nemotron 3 artifact configuration: MLX runtime requires affine group-64 INT8 weights";
    Json c = validConfig();
    // A missing mode passes decoding because the field is optional, but this backend needs
    // "affine" to be stated.
    c["quantization"].erase("mode");
    writeConfig(c);
    EXPECT_EQ(load(), quantization);
    c["quantization"]["mode"] = "mxfp4";
    writeConfig(c);
    EXPECT_EQ(load(), quantization);
    c["quantization"] = {{"group_size", 32}, {"bits", 8}, {"mode", "affine"}};
    writeConfig(c);
    EXPECT_EQ(load(), quantization);
    // The configuration is now accepted, so the weights file is the next thing found missing.
    writeConfig(validConfig());
    EXPECT_EQ(load(), "Nemotron 3 local artifact is missing: " + (folder / "model.safetensors").string());

    const auto writeWeights = [&](MLXCommon::WeightMap w) {
        VADTestSupport::writeSafetensors(folder / "model.safetensors", w);
    };
    // The file is readable and holds a known tensor name, yet the silence embedding is looked for
    // before the network's parameters are.
    writeWeights({{"encoder.final_norm.weight", MLXCommon::Array::zeros({512})}});
    EXPECT_EQ(load(), "Incompatible Nemotron 3 weights: learnable silence embedding is missing");
    writeWeights({{"sortformer_modules.learnable_sil_emb", MLXCommon::Array::zeros({256})}});
    EXPECT_EQ(load(), "Incompatible Nemotron 3 weights: learnable silence embedding must contain 512 values");
    // Half precision is accepted for the embedding: with 512 values in float16 the load gets past
    // it and stops at the first absent network parameter.
    writeWeights({{"sortformer_modules.learnable_sil_emb",
                   MLXCommon::Array::fromFloatsAs({512}, std::vector<float>(512, 0.5f), MLXCommon::DType::float16)}});
    EXPECT_EQ(load(), "Incompatible Nemotron 3 weights: missing parameter encoder.pre_encode.proj.weight");
    // A file cut short is the reader's error, unchanged.
    std::filesystem::resize_file(folder / "model.safetensors", 100);
    // Only the path is searched for, because the rest of the text belongs to the safetensors
    // reader.
    EXPECT_NE(load().find(folder.string() + "/model.safetensors"), std::string::npos) << load();
}

TEST(Nemotron3MLXBackend, RenamingAndFiltering) {
    const MLXCommon::WeightMap in{{"encoder.layers.0.ffn.net.0.weight", MLXCommon::Array::zeros({1})},
                                  {"encoder.layers.0.ffn.net.3.bias", MLXCommon::Array::zeros({1})},
                                  {"sortformer_modules.encoder_proj.bias", MLXCommon::Array::zeros({1})},
                                  {"preprocessor.window", MLXCommon::Array::zeros({1})}};
    const auto out = Nemotron3MLXBackend::networkTensors(in);
    // Four tensors go in and three come out, because preprocessor.window belongs to no part of the
    // network.
    EXPECT_EQ(out.size(), 3u);
    EXPECT_TRUE(out.contains("encoder.layers.0.ffn.linear1.weight"));
    EXPECT_TRUE(out.contains("encoder.layers.0.ffn.linear2.bias"));
    EXPECT_TRUE(out.contains("sortformer_modules.encoder_proj.bias"));
    // The network's parameter tree carries the checkpoint's paths.
    Nemotron3MLXNetwork network;
    // A set folds duplicate paths together, so the count below would also reveal two parameters
    // that share a name.
    std::set<std::string> names;
    for (const auto& [path, p] : network.parameters()) names.insert(path);
    for (const char* name : {"encoder.pre_encode.proj.weight", "encoder.embed_norm.bias", "encoder.layers.30.attn.w_qkv.weight",
                             "encoder.layers.0.attn.out_proj.bias", "encoder.layers.7.ffn.linear2.weight",
                             "encoder.final_norm.weight", "sortformer_modules.subpixel_upsample.weight",
                             "sortformer_modules.single_hidden_to_spks.bias"}) {
        EXPECT_TRUE(names.contains(name)) << name;
    }
    // The combined query, key and value projection has no bias, so a checkpoint that carries one
    // would hold a tensor without a parameter.
    EXPECT_FALSE(names.contains("encoder.layers.0.attn.w_qkv.bias"));
    // The 31 layers have 11 tensors each, which makes 341; the parts before and after them add 13,
    // for 354 in total.
    EXPECT_EQ(names.size(), 1u + 2 + 31 * 11 + 2 + 2 + 2 + 2 + 2);
}

TEST(Nemotron3Diarizer, WorkedSixtySecondGeometry) {
    auto backend = inputBackend();
    Nemotron3Diarizer diarizer(backend);
    const auto audio = EndToEndSupport::turnsAudio(60.0);
    const auto result = diarizer.diarize(audio, 16000);
    // 60 s give 6001 mel frames, and each window advances by 340 * 8 = 2720. The first has no
    // history, so 340 + 40 = 380. The second adds 264 cached and 40 FIFO frames: 684. The third
    // starts at mel frame 5440 and has 561 left, which round up to 71 encoder frames: 264 + 40 +
    // 71 = 375.
    EXPECT_EQ(backend->validLengths, (std::vector<std::int64_t>{380, 684, 375}));
    EXPECT_GE(result.numSpeakers, 2);
    // The third window holds 561 frames and zeros after them.
    const auto& last = backend->preencodeInputs.back();
    // Index 560 * 128 is the first band of the last real mel frame, and the next row must already
    // be padding.
    EXPECT_NE(last[560 * 128], 0.0f);
    EXPECT_EQ(last[561 * 128], 0.0f);
    // The cache is full at its configured length of 264 and must not grow past it.
    EXPECT_EQ(diarizer.state().spkcacheLength, 264);
}

TEST(Nemotron3Diarizer, GeometryShortAndResampledAudio) {
    auto backend = inputBackend();
    Nemotron3Diarizer diarizer(backend);
    const std::string geometry =
        "Invalid Nemotron 3 artifact configuration: chunk geometry exceeds the fixed Core ML/MLX pre-encoder input";
    // The four pairs lie just outside the limits: the core must be 1 to 340 and the right context
    // 0 to 40. Together the upper limits fill the 380 encoder frames of one pre-encoder input.
    for (const auto& [core, right] : std::vector<std::pair<int, int>>{{0, 40}, {341, 40}, {340, -1}, {340, 41}}) {
        EXPECT_EQ(errorText([&] { diarizer.diarize({0.1f}, 16000, DiarizationConfig::sortformer(), core, right); }),
                  geometry);
    }
    // A session refuses the geometry when it is created, before audio can arrive, and words the
    // error differently from the offline path.
    EXPECT_EQ(errorText([&] { diarizer.makeStreamingSession(10, 41); }),
              "Invalid Nemotron 3 artifact configuration: stream chunk geometry exceeds the fixed pre-encoder input");
    // None of the refused calls may have reached the backend.
    EXPECT_TRUE(backend->validLengths.empty());

    // 8000 samples: one chunk of 51 frames, 7 encoder frames; times on the 10 ms grid, ends at 0.5 s.
    auto tone = EndToEndSupport::turnsAudio(0.5, 10.0, 0.0);
    const auto half = diarizer.diarize(tone, 16000);
    // With cache and FIFO still empty, the valid length is the chunk alone: 51 mel frames divided
    // by 8, rounded up.
    EXPECT_EQ(backend->validLengths, (std::vector<std::int64_t>{7}));
    ASSERT_FALSE(half.segments.empty());
    for (const auto& s : half.segments) {
        EXPECT_NEAR(s.startTime * 100.0f, std::round(s.startTime * 100.0f), 1e-3f);
        EXPECT_LE(s.endTime, 0.5f);
    }
    // The 51 frames would end at 0.51 s, so the end has to be cut to the audio's length.
    EXPECT_FLOAT_EQ(half.segments.front().endTime, 0.5f);

    // Empty audio: the empty result, the previous run's state untouched.
    const auto fifo = diarizer.state().fifoLength;
    // Empty input returns before the state is reset, so state() still describes the last real run.
    EXPECT_TRUE(diarizer.diarize({}, 16000).segments.empty());
    EXPECT_EQ(diarizer.state().fifoLength, fifo);
    // The count is still 1 from the half-second run, so the empty call did not reach the backend.
    EXPECT_EQ(backend->validLengths.size(), 1u);

    // 44.1 kHz is resampled first: frame times refer to the 16 kHz signal.
    const auto at44 = EndToEndSupport::turnsAudio(4.0, 1.7, 0.6, 44100);
    const auto resampled = diarizer.diarize(at44, 44100);
    ASSERT_FALSE(resampled.segments.empty());
    // Without resampling, the turn's end at 1.7 s would land near 1.7 * 44100 / 16000 = 4.69 s,
    // far outside the tolerance.
    EXPECT_NEAR(resampled.segments.front().endTime, 1.7f, 0.1f);
    EXPECT_LE(resampled.segments.back().endTime, 4.0f);
}

TEST(Nemotron3Diarizer, SmallChunksMoveTheWholeFifo) {
    auto backend = inputBackend();
    Nemotron3Diarizer diarizer(backend);
    // Chunks of 10 encoder frames without right context make the FIFO overflow its 40 frames after
    // a few steps, while the cache is still far from full.
    diarizer.diarize(EndToEndSupport::turnsAudio(10.0), 16000, DiarizationConfig::sortformer(), 10, 0);
    // The fifth chunk finds 50 FIFO frames and moves all 50 (at least 300 move when there are).
    ASSERT_GE(backend->validLengths.size(), 7u);
    // The length grows by 10 per chunk, so no frame is lost when the FIFO empties into the cache.
    // The sixth call sees 50 cached frames, an empty FIFO and 10 new ones: 60. The seventh sees 50
    // + 10 + 10 = 70.
    EXPECT_EQ(std::vector<std::int64_t>(backend->validLengths.begin(), backend->validLengths.begin() + 7),
              (std::vector<std::int64_t>{10, 20, 30, 40, 50, 60, 70}));
}

TEST(Nemotron3Diarizer, BackendFaults) {
    auto backend = inputBackend();
    // The scripted backend now returns an embedding of this many values, a size that cannot match
    // the chunk.
    backend->preencodeValues = 0;
    Nemotron3Diarizer diarizer(backend);
    EXPECT_EQ(errorText([&] { diarizer.diarize(std::vector<float>(8000, 0.1f), 16000); }),
              "Nemotron 3 inference failed: pre-encoder returned 0 values");
    auto session = diarizer.makeStreamingSession(10, 0);
    // 13120 samples are just enough for the first chunk of this geometry, so the push does reach
    // the faulty pre-encoder.
    EXPECT_EQ(errorText([&] { session->push(std::vector<float>(13120, 0.1f)); }),
              "Nemotron 3 inference failed: stream pre-encoder returned an unexpected shape");
    // The failed chunk is retried: samples stay counted and nothing is confirmed.
    EXPECT_EQ(session->confirmedThroughSample(), 0);
    backend->preencodeValues.reset();
    // An empty push adds no samples but still processes what is waiting. The audio from the failed
    // push must therefore still be in the buffer.
    session->push({});
    // One chunk of 10 encoder frames is confirmed: 10 * 1280 samples.
    EXPECT_EQ(session->confirmedThroughSample(), 12800);
}

TEST(Nemotron3StreamingSession, EqualsOfflineAtBothGeometries) {
    const auto audio = EndToEndSupport::turnsAudio(36.0);
    // The third number is the sample count at which the first chunk can run: (core + right) * 1280
    // plus 320 more samples. That gives 380 * 1280 + 320 = 486720 and 10 * 1280 + 320 = 13120.
    for (const auto& [core, right, first] : std::vector<std::tuple<int, int, std::int64_t>>{{340, 40, 486720}, {10, 0, 13120}}) {
        SCOPED_TRACE(core);
        auto backend = inputBackend();
        Nemotron3Diarizer diarizer(backend);
        const auto offline = diarizer.diarize(audio, 16000, DiarizationConfig::sortformer(), core, right);
        // Both runs record into the same backend, so the offline inputs are copied and the record
        // is cleared before streaming starts.
        const auto offlinePacked = backend->packedInputs;
        backend->packedInputs.clear();
        EXPECT_EQ(Nemotron3StreamingSession::firstConfirmationSampleCount(core, right), first);
        auto session = diarizer.makeStreamingSession(core, right);
        // One sample short of the first chunk nothing may run; the single sample pushed afterwards
        // must trigger exactly one head call.
        session->push(std::span<const float>(audio).subspan(0, first - 1));
        EXPECT_EQ(session->confirmedThroughSample(), 0);
        EXPECT_TRUE(backend->packedInputs.empty());
        session->push(std::span<const float>(audio).subspan(first - 1, 1));
        EXPECT_EQ(backend->packedInputs.size(), 1u);
        // Confirmation covers the core alone. The right context has been heard but is computed
        // again as part of the next chunk.
        EXPECT_EQ(session->confirmedThroughSample(), core * 1280);
        if (core == 340) {
            // Samples before the confirmed point are dropped, except for the last 320: 340 * 1280
            // - 320 = 434880.
            EXPECT_EQ(session->pcmBaseSample(), 434880);
        }
        // 1601 is ten hops of 160 samples plus one, so push boundaries drift through all positions
        // within a hop.
        for (std::size_t at = first; at < audio.size(); at += 1601) {
            session->push(std::span<const float>(audio).subspan(at, std::min<std::size_t>(1601, audio.size() - at)));
            // Memory stays bounded however long the stream is: one full window of 3040 hops, the
            // newest push and six hops of margin.
            EXPECT_LE(session->bufferedSamples(), 3040 * 160 + 1601 + 6 * 160);
        }
        const auto streamed = session->finish();
        ASSERT_EQ(backend->packedInputs.size(), offlinePacked.size());
        // The packed inputs hold cache, FIFO and chunk, so equal values show that both paths kept
        // the same state at each step. The first difference ends the test, since later ones would
        // follow from it.
        for (std::size_t i = 0; i < offlinePacked.size(); ++i) ASSERT_EQ(backend->packedInputs[i], offlinePacked[i]) << i;
        // 36 s are 576000 samples, hence 3601 frames of 10 ms with 8 speaker values each.
        EXPECT_EQ(session->confirmedProbabilities().size(), (audio.size() / 160 + 1) * 8);
        // Without this line two empty results would count as equal and the comparison would prove
        // nothing.
        EXPECT_FALSE(offline.segments.empty());
        EXPECT_TRUE(sameSegments(streamed, offline));
        // A second finish returns the same result and does not flush the tail again.
        EXPECT_TRUE(sameSegments(session->finish(), streamed));
        EXPECT_NE(errorText([&] { session->push(std::vector<float>(5)); }).find("the stream is finished"), std::string::npos);
        EXPECT_TRUE(sameSegments(session->currentResult(), streamed));  // the refused push changed nothing
    }
}

TEST(Nemotron3StreamingSession, EmptyFinishAndReset) {
    auto backend = inputBackend();
    Nemotron3Diarizer diarizer(backend);
    auto session = diarizer.makeStreamingSession(10, 0);
    // Finishing without audio gives an empty result, may be repeated, and does not call the
    // backend.
    EXPECT_TRUE(session->finish().segments.empty());
    EXPECT_TRUE(session->finish().segments.empty());
    EXPECT_TRUE(backend->validLengths.empty());
    // A finished session refuses further audio, so reset has to clear that flag before the session
    // can be used again.
    session->reset();
    EXPECT_FALSE(session->finished());
    session->push(EndToEndSupport::turnsAudio(2.0));
    // Two seconds are 32000 samples, more than the 13120 that the first chunk needs.
    EXPECT_GT(session->confirmedThroughSample(), 0);
}

TEST(Nemotron3StreamingSession, IncrementalBinarisation) {
    // Speaker 0 speaks frames [a, b) of each span; one flushed chunk of 1.5 s covers them all.
    struct Row {
        std::vector<std::pair<int, int>> spans;
        std::vector<std::pair<float, float>> expected;
    };
    // The rows sit on the edges of the 0.3 s minimum duration and the 0.15 s gap, where float
    // rounding decides. The expected values depend on times being computed as 0.01f * frame and
    // then subtracted, so the same 30 frames are dropped from frame 0 and kept from frame 1.
    // Rearranging that arithmetic can flip a row.
    const Row rows[] = {
        {{{10, 39}}, {}},                                      // 29 frames: dropped
        {{{0, 30}}, {}},                                       // 30 frames from 0: 0.29999998 s
        {{{1, 31}}, {{0.01f, 0.31f}}},                         // 30 frames from 1: kept
        {{{10, 41}}, {{0.1f, 0.41f}}},                         // 31 frames
        {{{0, 31}, {46, 80}}, {{0.0f, 0.8f}}},                 // a 15-frame gap that merges
        {{{0, 32}, {47, 80}}, {{0.0f, 0.32f}, {0.47f, 0.8f}}}, // one that does not
        {{{0, 40}, {54, 90}}, {{0.0f, 0.9f}}},                 // 14 frames
        {{{0, 40}, {56, 90}}, {{0.0f, 0.4f}, {0.56f, 0.9f}}},  // 16 frames
        {{{100, 151}}, {{1.0f, 1.5f}}},                        // open to the end: ends at the last sample
    };
    for (const auto& row : rows) {
        const auto script = [&](std::int64_t frame, int speaker) {
            if (speaker != 0) return 0.0f;
            for (const auto& [a, b] : row.spans) {
                // The first frame of each span is exactly 0.5, so a strict comparison with the
                // onset would start each segment one frame late.
                if (frame >= a && frame < b) return frame == a ? 0.5f : 0.9f;  // onset reached exactly
            }
            // A value just under 0.5 neither opens speech nor keeps it open, so segments have to
            // close where the spans end.
            return 0.5f * 0.999f;
        };
        // 2720 is the number of 10 ms frames in a core of 340 encoder frames, which keeps the
        // script's frame count in step with the chunks.
        Nemotron3Diarizer diarizer(std::make_shared<FrameScriptBackend>(2720, script));
        auto session = diarizer.makeStreamingSession(340, 40);
        // 24000 samples are far fewer than the 486720 needed for a first chunk, so the work
        // happens in finish. The samples can be zero because the script answers by frame number.
        session->push(std::vector<float>(24000, 0.0f));
        const auto result = session->finish();
        ASSERT_EQ(result.segments.size(), row.expected.size()) << row.spans.front().first;
        for (std::size_t i = 0; i < row.expected.size(); ++i) {
            EXPECT_FLOAT_EQ(result.segments[i].startTime, row.expected[i].first);
            EXPECT_FLOAT_EQ(result.segments[i].endTime, row.expected[i].second);
        }
    }
}

TEST(Nemotron3StreamingSession, NewThresholdsApplyToTheWholeHistory) {
    // Short bursts of 20 frames every second, and speech open at the end.
    const auto script = [](std::int64_t frame, int speaker) {
        // Speaker 1 talks from 30 s to the end, so that segment is still open whenever a result is
        // read.
        if (speaker == 1) return frame >= 3000 ? 0.9f : 0.0f;
        return speaker == 0 && frame % 100 < 20 ? 0.9f : 0.0f;
    };
    // Each chunk confirms 10 encoder frames, or 80 frames of 10 ms.
    Nemotron3Diarizer diarizer(std::make_shared<FrameScriptBackend>(80, script));
    auto session = diarizer.makeStreamingSession(10, 0);
    const auto audio = std::vector<float>(16000 * 32, 0.0f);
    auto result = session->push(audio);
    EXPECT_EQ(result.numSpeakers, 1);  // the bursts are too short; speaker 1 is open
    ASSERT_EQ(result.segments.size(), 1u);
    // Open speech ends at the confirmed frames for now, at the last sample after finish.
    EXPECT_FLOAT_EQ(result.segments[0].endTime,
                    std::min(static_cast<float>(session->confirmedThroughSample()) / 16000.0f,
                             0.01f * static_cast<float>(session->confirmedProbabilities().size() / 8)));
    // A minimum of 0.1 s lets the 0.2 s bursts through, which the default had dropped.
    auto lower = session->binarization();
    lower.minSpeechDuration = 0.1f;
    // The new settings apply to probabilities confirmed earlier too. The session has to run over
    // its stored history again, not just use them for later chunks.
    session->setBinarization(lower);
    result = session->currentResult();
    EXPECT_EQ(result.numSpeakers, 2);
    // The bursts start at frames 0, 100 and so on up to 3100, which makes 32, and speaker 1 adds
    // one more.
    EXPECT_EQ(result.segments.size(), 33u);  // 32 bursts of the whole history and the open speech
    EXPECT_FLOAT_EQ(result.segments.front().startTime, 0.0f);
    result = session->finish();
    // The open segment is looked up by speaker, since its place among the bursts is not what
    // matters here.
    const auto open = std::find_if(result.segments.begin(), result.segments.end(),
                                   [](const auto& s) { return s.speakerId == 1; });
    ASSERT_NE(open, result.segments.end());
    // 32 s give 3201 frames, which would end at 32.01 s, so the end is cut to the audio's length.
    EXPECT_FLOAT_EQ(open->endTime, 32.0f);  // the last sample's time
}

TEST(Nemotron3CoreMLBackend, BundleChecksAndShapes) {
    ModelFixtures::TemporaryFolder dir;
    const auto folder = dir.path();
    ModelFixtures::writeFile(folder / "config.json", validConfig().dump());
    auto runtime = std::make_shared<EndToEndSupport::FolderRuntime>();
    // Each call builds a complete backend and drops it again, so it always checks the folder as it
    // stands at that moment.
    const auto load = [&] { return errorText([&] { Nemotron3CoreMLBackend b(folder, AudioCommon::MLComputeUnits::all, runtime); }); };
    std::filesystem::create_directories(folder / "Nemotron3PreEncoder.mlmodelc");
    EXPECT_EQ(load(), "Nemotron 3 local artifact is missing: " + (folder / "Nemotron3Head.mlmodelc").string());
    EXPECT_TRUE(runtime->loaded.empty());  // both are looked for before either loads
    std::filesystem::create_directories(folder / "Nemotron3Head.mlmodelc");
    // The silence file is missing too at this point, yet the graph error is the one reported:
    // graphs load before that file is read.
    runtime->failure = "bad graph";
    EXPECT_EQ(load(), "Nemotron 3 inference failed: could not load compiled Core ML graph: bad graph");
    runtime->failure.reset();
    std::size_t preCalls = 0;
    // Counts its calls, so the test can show that a wrong input size is refused before the graph
    // runs.
    auto pre = std::make_shared<SpeakerTestSupport::ScriptedModel>([&](const FeatureMap&, std::size_t) {
        ++preCalls;
        return FeatureMap{{"chunk_embeddings", FeatureValue{MLXCommon::Array::zeros({1, 380, 512}, MLXCommon::DType::float16)}}};
    });
    FeatureMap headOutputs{{"speaker_probabilities_10ms", FeatureValue{MLXCommon::Array::zeros({1, 5472, 8})}},
                           {"speaker_probabilities_80ms", FeatureValue{MLXCommon::Array::zeros({1, 684, 8})}}};
    // The outputs are captured by reference, which lets the test remove one later and change what
    // the loaded backend receives.
    auto head = std::make_shared<SpeakerTestSupport::ScriptedModel>([&](const FeatureMap&, std::size_t) { return headOutputs; });
    runtime->models = {{"Nemotron3PreEncoder.mlmodelc", pre}, {"Nemotron3Head.mlmodelc", head}};
    EXPECT_EQ(load(), "Nemotron 3 local artifact is missing: " + (folder / "learnable_silence.f32").string());
    const std::string bad = "Invalid Nemotron 3 artifact configuration: learnable_silence.f32 must contain 512 Float32 values";
    // 512 floats take 2048 bytes. 2047 is not a whole number of floats, and 2052 is one float too
    // many.
    for (std::size_t size : {2047u, 2052u}) {
        ModelFixtures::writeFile(folder / "learnable_silence.f32", std::string(size, '\0'));
        EXPECT_EQ(load(), bad) << size;
    }
    std::string bytes(2048, '\0');
    // A value other than zero in the first place shows that the file's bytes are really read as
    // floats.
    const float first = 0.75f;
    std::memcpy(bytes.data(), &first, 4);
    ModelFixtures::writeFile(folder / "learnable_silence.f32", bytes);
    Nemotron3CoreMLBackend backend(folder, AudioCommon::MLComputeUnits::cpuAndGPU, runtime);
    EXPECT_EQ(backend.learnedSilenceEmbedding().front(), 0.75f);
    ASSERT_GE(runtime->loaded.size(), 2u);
    // The runtime's record also holds earlier load attempts, so the test looks at the last two
    // entries: pre-encoder first, then head.
    EXPECT_EQ(std::vector<std::string>(runtime->loaded.end() - 2, runtime->loaded.end()),
              (std::vector<std::string>{"Nemotron3PreEncoder.mlmodelc", "Nemotron3Head.mlmodelc"}));
    EXPECT_EQ(runtime->units.back(), AudioCommon::MLComputeUnits::cpuAndGPU);

    // The full input is 3040 * 128 = 389120 values, and this one is a single value short.
    EXPECT_EQ(errorText([&] { backend.preencode(std::vector<float>(389119)); }),
              "Nemotron 3 inference failed: Core ML pre-encoder expects 3040 × 128 values");
    EXPECT_EQ(preCalls, 0u);
    // 380 encoder frames of 512 values each make 194560.
    EXPECT_EQ(backend.preencode(std::vector<float>(389120)).size(), 194560u);
    const std::vector<float> packed(684 * 512);
    // The valid length may run from 0 to 684, both included. The two refused values lie one step
    // outside, and the loop further down takes the limits themselves.
    for (int v : {685, -1}) {
        EXPECT_EQ(errorText([&] { backend.predictHead(packed, v); }),
                  "Nemotron 3 inference failed: Core ML head received invalid packed embeddings");
    }
    for (int v : {0, 684}) EXPECT_EQ(backend.predictHead(packed, v).speakerProbabilities10ms.size(), 5472u * 8);
    // The valid length travels to the graph as an array with one number, next to the packed
    // embeddings.
    EXPECT_EQ(head->calls.back().at("packed_length").multiArray->toFloats().front(), 684.0f);
    // With one of the two outputs gone, the head must fail as a whole and not return half a
    // result.
    headOutputs.erase("speaker_probabilities_80ms");
    EXPECT_EQ(errorText([&] { backend.predictHead(packed, 1); }),
              "Nemotron 3 inference failed: Core ML head did not return both probability tensors");
}

// Adds no members; it gives the two loading tests below a common suite name on top of the hub
// fixture.
class Nemotron3Loading : public DownloadTest::HubTest {};

TEST_F(Nemotron3Loading, CoreMLBundleFromTheHub) {
    ModelFixtures::TemporaryFolder dir;
    const std::string id = Nemotron3Diarizer::defaultCoreMLModelId;
    hub.addFile(id, "config.json", validConfig().dump());
    hub.addFile(id, "Nemotron3PreEncoder.mlmodelc/model.mil", "pre");
    hub.addFile(id, "Nemotron3Head.mlmodelc/model.mil", "head");
    // A file two folders deep shows that the download keeps the directory structure inside a
    // compiled graph.
    hub.addFile(id, "Nemotron3Head.mlmodelc/weights/weight.bin", std::string(8192, 'h'));
    hub.addFile(id, "learnable_silence.f32", std::string(2048, '\0'));
    hub.addFile(id, "unrelated.bin", "x");
    hub.start();
    auto runtime = std::make_shared<EndToEndSupport::FolderRuntime>();
    // Loading does not run the graphs, so models without a script are enough here.
    runtime->models = {{"Nemotron3PreEncoder.mlmodelc", std::make_shared<SpeakerTestSupport::ScriptedModel>(nullptr)},
                       {"Nemotron3Head.mlmodelc", std::make_shared<SpeakerTestSupport::ScriptedModel>(nullptr)}};
    std::vector<std::pair<double, std::string>> progress;
    auto diarizer = Nemotron3Diarizer::fromCoreMLPretrained(id, dir.path(), false, AudioCommon::MLComputeUnits::cpuOnly,
                                                            [&](double f, const std::string& m) { progress.emplace_back(f, m); },
                                                            runtime);
    ASSERT_TRUE(diarizer);
    // The first and the last two events are fixed; what the download reports in between is left
    // open.
    EXPECT_EQ(progress.front(), (std::pair<double, std::string>{0.0, "Downloading Nemotron 3 Core ML bundle..."}));
    EXPECT_EQ(progress[progress.size() - 2], (std::pair<double, std::string>{0.8, "Loading Nemotron 3 Core ML graphs..."}));
    EXPECT_EQ(progress.back(), (std::pair<double, std::string>{1.0, "Ready"}));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "Nemotron3Head.mlmodelc" / "weights" / "weight.bin"));
    // Files in the repository that the bundle does not need are not fetched.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "unrelated.bin"));
    EXPECT_EQ(runtime->units.back(), AudioCommon::MLComputeUnits::cpuOnly);
    // Offline from the cache without a callback; an empty cache is the downloader's miss.
    EXPECT_TRUE(Nemotron3Diarizer::fromCoreMLPretrained(id, dir.path(), true, AudioCommon::MLComputeUnits::all, {}, runtime));
    // With offline set, nothing may be fetched, so an empty folder has to end in the downloader's
    // own error even though the hub could serve the files.
    ModelFixtures::TemporaryFolder empty;
    EXPECT_NE(errorText([&] {
                  Nemotron3Diarizer::fromCoreMLPretrained(id, empty.path(), true, AudioCommon::MLComputeUnits::all, {}, runtime);
              }).find("offline cache miss"),
              std::string::npos);
}

TEST_F(Nemotron3Loading, MLXBundleFromTheHubReachesTheChecks) {
    ModelFixtures::TemporaryFolder dir;
    const std::string id = Nemotron3Diarizer::defaultMLXModelId;
    Json c = validConfig();
    // Four-bit weights pass decoding but fail the backend's own check, so the test can stop there
    // and needs no full set of weights.
    c["quantization"]["bits"] = 4;
    hub.addFile(id, "config.json", c.dump());
    MLXCommon::WeightMap weights{{"sortformer_modules.learnable_sil_emb", MLXCommon::Array::zeros({512})}};
    // The hub serves bytes, so the weights are first written as a real safetensors file and then
    // read back as a string.
    VADTestSupport::writeSafetensors(dir.path() / "staging.safetensors", weights);
    std::ifstream in(dir.path() / "staging.safetensors", std::ios::binary);
    hub.addFile(id, "model.safetensors", std::string(std::istreambuf_iterator<char>(in), {}));
    hub.start();
    // A separate cache folder makes sure that the weights found at the end came from the hub and
    // not from the staging copy.
    ModelFixtures::TemporaryFolder cache;
    std::vector<std::pair<double, std::string>> progress;
    EXPECT_EQ(errorText([&] {
                  Nemotron3Diarizer::fromMLXPretrained(id, cache.path(), false,
                                                       [&](double f, const std::string& m) { progress.emplace_back(f, m); });
              }),
              "Invalid Nemotron 3 artifact configuration: MLX runtime requires affine group-64 INT8 weights");
    EXPECT_EQ(progress.front(), (std::pair<double, std::string>{0.0, "Downloading Nemotron 3 MLX bundle..."}));
    // Progress stops at 0.8 because loading failed; "Ready" must not be reported.
    EXPECT_EQ(progress.back(), (std::pair<double, std::string>{0.8, "Loading Nemotron 3 MLX weights..."}));
    // The downloaded files stay in the cache although the bundle was refused.
    EXPECT_TRUE(std::filesystem::exists(cache.path() / "model.safetensors"));
}

TEST(Nemotron3MLXNetwork, PreEncoderStacksEightFramesAndRotaryStartsAtZero) {
    Nemotron3MLXNetwork network;
    // proj.weight[o][i] = 1 for i == o: output frame j, column o reads stacked value o,
    // i.e. mel frame 8j + o / 128, band o % 128.
    std::vector<float> eye(512 * 1024, 0.0f);
    // The weight is laid out as [outputs, inputs] with 1024 = 8 * 128 inputs, so the ones on the
    // diagonal copy the first 512 stacked values, which are the first four mel frames.
    for (int o = 0; o < 512; ++o) eye[o * 1024 + o] = 1.0f;
    network.update({{"encoder.pre_encode.proj.weight", MLXCommon::Array::fromFloats({512, 1024}, eye)}});
    std::vector<float> mel(16 * 128);
    // Each mel value is its own index in the input, so an output value tells directly where it was
    // read from.
    for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(i);
    const auto out = network.encoder.preEncode.run(MLXCommon::Array::fromFloats({1, 16, 128}, mel));
    EXPECT_EQ(out.shape(), (MLXCommon::Shape{1, 2, 512}));
    const auto v = out.toFloats();
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[130], 130.0f);            // frame 1, band 2
    EXPECT_EQ(v[512 + 5], 8 * 128 + 5.0f);  // output frame 1 starts at mel frame 8
    // 12 frames are not a multiple of 8. Zero is one, but an input without frames is refused as
    // well.
    for (int frames : {12, 0}) {
        EXPECT_NE(errorText([&] { network.encoder.preEncode.run(MLXCommon::Array::zeros({1, frames, 128})); })
                      .find("is not [B, 8k, 128] mel frames"),
                  std::string::npos);
    }

    // One position: cos 1, sin 0, the input comes back unchanged.
    Nemotron3RoPE rope(64, 684);
    // 64 is the width of one attention head: 512 model values divided over 8 heads.
    std::vector<float> x(64);
    for (int i = 0; i < 64; ++i) x[i] = static_cast<float>(i) - 20.0f;
    MLXCommon::Graph graph;
    const auto y = graph.compute(rope.apply(graph, graph.input(MLXCommon::Array::fromFloats({1, 1, 1, 64}, x))), 4);
    // Exact equality is possible because position 0 rotates by an angle of 0; counting positions
    // from 1 would change the values.
    EXPECT_EQ(y.toFloats(), x);
    MLXCommon::Graph tooLong;
    // 684 positions are the longest packed input, 264 + 40 + 380, so 685 is the first length that
    // must be refused.
    EXPECT_NE(errorText([&] { rope.apply(tooLong, tooLong.input(MLXCommon::Array::zeros({1, 1, 685, 64}))); })
                  .find("rotary positions beyond 684"),
              std::string::npos);
}
