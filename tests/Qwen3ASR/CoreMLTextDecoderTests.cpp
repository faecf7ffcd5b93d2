// The compiled text decoder's glue on scripted models: config.json, loading, chunks
// (filler rows, positions, masks, the scratch tail), greedy choice, embedding
// conversions and their checks, and calls outside the contract.
#include "Qwen3ASR/CoreMLTextDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CoreMLTestSupport.h"
#include "support/ErrorText.h"
#include "support/ModelFixtures.h"

using namespace Qwen3ASR;
using namespace CoreMLTest;
using TestSupport::errorText;
using TestSupport::intsOf;
using TestSupport::valuesOf;

namespace {
// Masked cells of the attention mask hold this value and visible cells hold 0.0f. Taking it from
// the decoder keeps the expected masks in step with what it writes.
constexpr float M = CoreMLTextDecoder::maskedValue;
}

// Each bad or missing field falls back to its own default, so a damaged config.json never throws
// here. With "hidden_size" given as text, the 2048 and 10 beside it still count and only the width
// returns to 1024. One entry of the wrong type drops the whole "enumerated_t" list: [64, "a"]
// gives 128, while [64, 1] gives 64.
TEST(CoreMLTextDecoderConfiguration, DefaultsAndEnumeratedT) {
    struct Case {
        const char* json;  // null: no file
        CoreMLTextDecoder::Configuration expected;
    };
    // Expected values stand in the order sequence length, vocabulary, width, batch size. A
    // fractional 1.5 is not taken as a length, so it yields 1024 rather than 1.
    const Case cases[] = {
        {nullptr, {1024, 151936, 1024, 128}},
        {"not json", {1024, 151936, 1024, 128}},
        {"[1, 2]", {1024, 151936, 1024, 128}},
        {R"({"enumerated_t": []})", {1024, 151936, 1024, 128}},
        {R"({"enumerated_t": "x"})", {1024, 151936, 1024, 128}},
        {R"({"enumerated_t": [64, "a"]})", {1024, 151936, 1024, 128}},
        {R"({"enumerated_t": [64, 1]})", {1024, 151936, 1024, 64}},
        {R"({"max_seq_length": 2048, "vocab_size": 10, "hidden_size": "wide"})", {2048, 10, 1024, 128}},
        {R"({"max_seq_length": 1.5})", {1024, 151936, 1024, 128}},
    };
    // A fresh folder for each case keeps the null case free of a config.json written by another
    // one.
    for (const auto& c : cases) {
        ModelFixtures::TemporaryFolder dir;
        if (c.json) ModelFixtures::writeFile(dir.path() / "config.json", c.json);
        const auto got = CoreMLTextDecoder::readConfiguration(dir.path() / "config.json");
        EXPECT_EQ(got.maxSeqLength, c.expected.maxSeqLength) << (c.json ? c.json : "none");
        EXPECT_EQ(got.vocabSize, c.expected.vocabSize) << (c.json ? c.json : "none");
        EXPECT_EQ(got.hiddenSize, c.expected.hiddenSize) << (c.json ? c.json : "none");
        EXPECT_EQ(got.batchSize, c.expected.batchSize) << (c.json ? c.json : "none");
    }
}

// Loading checks that all three model folders exist before it asks the runtime for any of them.
// The same scripted runtime serves both attempts, so its list of loads shows that the failed one
// never reached it.
TEST(CoreMLTextDecoderLoading, FindsTheThreeModelsInOrder) {
    ScriptedDecoder scripted;
    ModelFixtures::TemporaryFolder dir;
    TestSupport::writeCompiledModelFolder(dir.path() / "embedding.mlmodelc", "embedding");
    TestSupport::writeCompiledModelFolder(dir.path() / "decoder_part2.mlmodelc", "decoder_part2");
    EXPECT_EQ(errorText([&] { (void)CoreMLTextDecoder::load(dir.path(), AudioCommon::MLComputeUnits::all, scripted.runtime); }),
              "Failed to load model 'decoder_part1': CoreML decoder_part1 not found in " + dir.path().string());
    // The embedding folder was present, yet it was not loaded either: an incomplete set fails
    // before any model is opened.
    EXPECT_TRUE(scripted.runtime->loads.empty());

    TestSupport::writeCompiledModelFolder(dir.path() / "decoder_part1.mlmodelc", "decoder_part1");
    ModelFixtures::writeFile(dir.path() / "config.json", R"({"enumerated_t": [16], "hidden_size": 4, "max_seq_length": 64})");
    const auto decoder = CoreMLTextDecoder::load(dir.path(), AudioCommon::MLComputeUnits::cpuOnly, scripted.runtime);
    EXPECT_EQ(decoder->prefillBatchSize(), 16);
    // The window is S - T + 1, here 64 - 16 + 1 = 49. The T - 1 positions above it are kept for
    // filler rows.
    EXPECT_EQ(decoder->usableWindow(), 49);
    ASSERT_EQ(scripted.runtime->loads.size(), 3u);
    EXPECT_EQ(scripted.runtime->loads[0].url.filename(), "embedding.mlmodelc");
    EXPECT_EQ(scripted.runtime->loads[2].url.filename(), "decoder_part2.mlmodelc");
    // Each half made its state.
    EXPECT_EQ(scripted.part1->statesMade, 1);
    EXPECT_EQ(scripted.part2->statesMade, 1);

    // The platform's runtime refuses after the file checks.
    EXPECT_NE(errorText([&] { (void)CoreMLTextDecoder::load(dir.path(), AudioCommon::MLComputeUnits::all); })
                  .find("cannot run on this platform"),
              std::string::npos);
}

// A chunk has exactly T rows: filler first, real rows last, so the final row is the one whose
// logits count. Filler takes positions in the tail from W up to S - 1, which real rows never
// reach. At most T - 1 rows can be filler, hence W = 16 - 3 = 13.
TEST(CoreMLTextDecoderChunks, FillerRowsPositionsAndMasks) {
    ScriptedDecoder scripted(2);
    auto decoder = scripted.make(16, 4);  // S 16, T 4, W 13
    ASSERT_EQ(decoder->usableWindow(), 13);

    // R = 1 after reset: three filler rows at 13, 14, 15 fully masked, the real row at 0.
    decoder->decoderStep(multiArray({1, 1, 2}, {7, 8}));
    const auto& first = scripted.part1->calls.at(0).inputs;
    EXPECT_EQ(intsOf(*first.at("positions").multiArrayValue), (std::vector<std::int32_t>{13, 14, 15, 0}));
    // Flattened, the mask is T rows of S values: row i starts at i * 16, and the only real row,
    // the fourth, starts at 48.
    const auto mask = valuesOf(*first.at("attention_mask").multiArrayValue);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::vector<float>(mask.begin() + i * 16, mask.begin() + (i + 1) * 16), std::vector<float>(16, M));
    // The first token of a sequence sits at position 0 and may see only itself.
    std::vector<float> onlyZero(16, M);
    onlyZero[0] = 0.0f;
    EXPECT_EQ(std::vector<float>(mask.begin() + 48, mask.end()), onlyZero);
    EXPECT_EQ(valuesOf(*first.at("input_embeds").multiArrayValue), (std::vector<float>{0, 0, 0, 0, 0, 0, 7, 8}));
    EXPECT_EQ(decoder->currentPosition, 1);
    // Part 2 gets part 1's rows, the same positions and mask, and its own state.
    EXPECT_EQ(valuesOf(*scripted.part2->calls.at(0).inputs.at("input_embeds").multiArrayValue),
              (std::vector<float>{0, 0, 0, 0, 0, 0, 7, 8}));
    // Both ids are 1 because each model numbers its own states; the halves do not share one.
    EXPECT_EQ(scripted.part1->calls[0].stateId, 1);
    EXPECT_EQ(scripted.part2->calls[0].stateId, 1);

    // R = T: no filler; row k sees 0 ... 1 + k.
    const std::vector<float> flat{1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
    // The start and count are in rows, not floats: starting at row 1 with width 2 skips the first
    // two floats, so the chunk begins with {2, 2}. The sequence already holds one row, so these
    // four take positions 1 to 4.
    decoder->decoderPrefill(flat, 1, 4);
    const auto& full = scripted.part1->calls.at(1).inputs;
    EXPECT_EQ(intsOf(*full.at("positions").multiArrayValue), (std::vector<std::int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(valuesOf(*full.at("input_embeds").multiArrayValue), (std::vector<float>{2, 2, 3, 3, 4, 4, 5, 5}));
    const auto fullMask = valuesOf(*full.at("attention_mask").multiArrayValue);
    for (int k = 0; k < 4; ++k) {
        // Row k sits at position 1 + k and sees everything up to itself. Row 0 sees positions 0
        // and 1, row 3 sees 0 to 4, and the rest stays masked.
        for (int j = 0; j < 16; ++j) EXPECT_EQ(fullMask[k * 16 + j], j <= 1 + k ? 0.0f : M) << k << "," << j;
    }
    EXPECT_EQ(decoder->currentPosition, 5);

    // A reset starts a new sequence with new states.
    decoder->resetCache();
    decoder->decoderStep(multiArray({2}, {1, 1}));  // a one-axis source is one row
    EXPECT_EQ(intsOf(*scripted.part1->calls.back().inputs.at("positions").multiArrayValue).back(), 0);
    EXPECT_EQ(scripted.part1->calls.back().stateId, 2);
    EXPECT_EQ(scripted.part2->calls.back().stateId, 2);
}

// 300 tokens with T = 128 make chunks of 128, 128 and 44. Only the last chunk is padded, with 84
// filler rows, and the position advances by real rows alone, to 300.
TEST(CoreMLTextDecoderChunks, TokenPrefillCutsIntoChunksOfT) {
    ScriptedDecoder scripted(4);
    auto decoder = scripted.make();
    // Part 2 looks up this function at each call, so it can be replaced after the decoder is made.
    // The calls answer 11, 22 and 33, which tells whose logits the prefill returns.
    scripted.answer = [](int call, float) { return 11 * (call + 1); };
    const std::vector<std::int32_t> tokens(300, 42);
    const auto logits = decoder->decoderPrefillTokens(tokens);
    EXPECT_EQ(scripted.realRowsPerCall(), (std::vector<std::int64_t>{128, 128, 44}));
    EXPECT_EQ(decoder->currentPosition, 300);
    EXPECT_EQ(decoder->argmax(logits), 33);  // the third call's logits
    EXPECT_EQ(scripted.embedding->calls.size(), 300u);
    // Token rows are the embedding outputs, last in the chunk.
    const auto rows = valuesOf(*scripted.part1->calls[2].inputs.at("input_embeds").multiArrayValue);
    // The filler covers 84 rows of 4 floats, so index 335 is its last zero and 336 is the first
    // float of a real row. The scripted embedding fills a row with its token id, here 42.
    EXPECT_EQ(rows[(128 - 44) * 4 - 1], 0.0f);
    EXPECT_EQ(rows[(128 - 44) * 4], 42.0f);
}

// Bad arguments must be refused before either half runs, since a model call could already change
// the state that the sequence depends on.
TEST(CoreMLTextDecoderChunks, CallsOutsideTheContractDoNotRun) {
    ScriptedDecoder scripted(2);
    auto decoder = scripted.make(16, 4);  // W 13
    const std::vector<float> flat(40, 1.0f);
    struct Case {
        std::function<void()> call;
        std::string error;
    };
    // The list holds 20 rows of width 2, so rows 18 to 20 would need 42 floats and 40 are there.
    // In the last case 4 rows fit a chunk of T, but the source array has only 3.
    const Case cases[] = {
        {[&] { decoder->decoderPrefill(flat, 0, 0); }, "Inference failed during CoreML decoder: Chunk of 0 rows outside 1…4"},
        {[&] { decoder->decoderPrefill(flat, 0, 5); }, "Inference failed during CoreML decoder: Chunk of 5 rows outside 1…4"},
        {[&] { decoder->decoderPrefill(flat, 18, 3); },
         "Inference failed during CoreML decoder: Rows 18 + 3 of width 2 pass a list of 40 floats"},
        {[&] { decoder->decoderPrefill(flat, -1, 1); },
         "Inference failed during CoreML decoder: Rows -1 + 1 of width 2 pass a list of 40 floats"},
        {[&] { decoder->decoderPrefillTokens({}); }, "Inference failed during CoreML decoder: No tokens to prefill"},
        {[&] { decoder->decoderPrefill(multiArray({1, 3, 2}, {}), 4); },
         "Inference failed during CoreML audio embedding: Requested 4 embedding rows but buffer shape [1, 3, 2] holds 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorText(c.call), c.error);
    EXPECT_TRUE(scripted.part1->calls.empty());

    // Positions past the usable window: 12 fit, the 14th does not.
    decoder->decoderPrefill(flat, 0, 4);
    decoder->decoderPrefill(flat, 0, 4);
    decoder->decoderPrefill(flat, 0, 4);
    // Three chunks of four took positions 0 to 11, and this row takes 12, the last one in the
    // window. The next would land on 13, where filler rows are written.
    decoder->decoderStep(multiArray({1, 1, 2}, {1, 1}));
    EXPECT_EQ(decoder->currentPosition, 13);
    EXPECT_EQ(errorText([&] { decoder->decoderStep(multiArray({1, 1, 2}, {1, 1})); }),
              "Inference failed during CoreML decoder: Positions 13…13 pass the usable window of 13");
    // Three prefills and one step ran; the refused step added no call.
    EXPECT_EQ(scripted.part1->calls.size(), 4u);

    // An embedding output narrower than the decoder's rows is not read past its end.
    ScriptedDecoder narrow(8);
    // The decoder is built for rows of 8 floats and this answer holds 3. The message speaks of an
    // audio embedding although the source is a token.
    narrow.embedding->respond = [](const MLFeatureProvider&, TestSupport::ScriptedState*) {
        return MLFeatureProvider{{"embedding", MLFeatureValue(multiArray({1, 1, 3}, {1, 2, 3}))}};
    };
    auto d = narrow.make(16, 4);
    EXPECT_EQ(errorText([&] { d->decoderPrefillTokens({5}); }),
              "Inference failed during CoreML audio embedding: Row 0 of width 8 passes a buffer of shape [1, 1, 3]");
}

// The models are broken from the back of the chain to the front. Part 1 runs before part 2, so
// once it answers nothing a step stops there and an error from part 2 could no longer show.
TEST(CoreMLTextDecoderChunks, MissingOutputsNameTheirPart) {
    ScriptedDecoder scripted(2);
    auto decoder = scripted.make(16, 4);
    const auto none = [](const MLFeatureProvider&, TestSupport::ScriptedState*) { return MLFeatureProvider{}; };
    const auto step = [&] { decoder->decoderStep(multiArray({1, 1, 2}, {1, 1})); };
    scripted.part2->respond = none;
    EXPECT_EQ(errorText(step), "Inference failed during CoreML decoder part2: Missing logits output");
    scripted.part1->respond = none;
    EXPECT_EQ(errorText(step), "Inference failed during CoreML decoder part1: Missing hidden_state output");
    // Warm-up adds its own word to the part's name, which tells its failure from one during
    // decoding.
    EXPECT_EQ(errorText([&] { decoder->warmUp(); }),
              "Inference failed during CoreML decoder part1 warmup: Missing hidden_state output");
    // The embedding is broken last because warm-up runs it too.
    scripted.embedding->respond = none;
    EXPECT_EQ(errorText([&] { (void)decoder->embed(3); }), "Inference failed during CoreML embedding: Missing embedding output");
}

// Warm-up runs all three models once but must leave the current sequence alone: position, states
// and the next step's input stay as they were.
TEST(CoreMLTextDecoderChunks, WarmUpRunsOnThrowAwayStates) {
    ScriptedDecoder scripted(2);
    auto decoder = scripted.make(16, 4);
    decoder->decoderStep(multiArray({1, 1, 2}, {1, 1}));
    decoder->warmUp();
    EXPECT_EQ(decoder->currentPosition, 1);
    const auto& warm = scripted.part1->calls.back();
    EXPECT_EQ(warm.stateId, 2);  // not the sequence's state 1
    EXPECT_EQ(intsOf(*warm.inputs.at("positions").multiArrayValue), (std::vector<std::int32_t>{0, 1, 2, 3}));
    // All 4 x 16 = 64 cells are masked, and positions simply count from 0, because the results are
    // thrown away.
    EXPECT_EQ(valuesOf(*warm.inputs.at("attention_mask").multiArrayValue), std::vector<float>(64, M));
    EXPECT_EQ(scripted.part2->calls.back().stateId, 2);
    EXPECT_EQ(intsOf(*scripted.embedding->calls.back().inputs.at("token_id").multiArrayValue), std::vector<std::int32_t>{0});
    // The sequence goes on where it was.
    decoder->decoderStep(multiArray({1, 1, 2}, {1, 1}));
    // The second real step takes position 1 in state 1, as if no warm-up had come between.
    EXPECT_EQ(intsOf(*scripted.part1->calls.back().inputs.at("positions").multiArrayValue).back(), 1);
    EXPECT_EQ(scripted.part1->calls.back().stateId, 1);
}

// The greedy choice returns the lowest index among equal maxima, leaves out the skipped id and
// ignores NaN. If nothing can be compared, it returns 0.
TEST(CoreMLTextDecoderGreedy, ArgmaxTiesNaNSkipAndTypes) {
    ScriptedDecoder scripted;
    const auto decoder = scripted.make();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> logits;
        std::optional<std::int32_t> skip;
        std::int32_t expected;
    };
    // Skipping id 1 in {1, 3, 3} leaves its equal at 2. The all-negative case picks -3 at index 1,
    // which a running maximum starting from zero would miss.
    const Case cases[] = {{{1, 3, 3}, std::nullopt, 1}, {{1, 3, 3}, 1, 2}, {{nan, nan}, std::nullopt, 0},
                          {{nan, -1, 5, nan}, std::nullopt, 2}, {{-7, -3, -9}, std::nullopt, 1}};
    for (const auto& c : cases) {
        const auto n = static_cast<std::int64_t>(c.logits.size());
        for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64}) {
            EXPECT_EQ(decoder->argmax(multiArray({1, 1, n}, c.logits, type), c.skip), c.expected) << static_cast<int>(type);
        }
    }
    // Strided logits: a [1, 4] view whose elements are 3 apart.
    auto storage = std::make_shared<std::vector<std::byte>>(10 * 4);
    auto* raw = reinterpret_cast<float*>(storage->data());
    // Strides count elements, so the four logits are raw[0], raw[3], raw[6] and raw[9]: 1, 9, 2
    // and 4. Logit 3 must therefore be 4; reading the buffer as packed would give raw[3], which is
    // 9.
    raw[0] = 1, raw[3] = 9, raw[6] = 2, raw[9] = 4, raw[1] = 100;  // 100 lies between elements
    const MLMultiArray strided({1, 4}, {12, 3}, MLMultiArrayDataType::float32, storage);
    EXPECT_EQ(decoder->argmax(strided), 1);
    EXPECT_EQ(decoder->logit(strided, 3), 4.0f);
    EXPECT_EQ(decoder->logit(multiArray({1, 3}, {1, 2, 3}, MLMultiArrayDataType::int32), 1),
              -std::numeric_limits<float>::infinity());
    // Integer logits are not read: each counts as negative infinity, so the choice falls to 0
    // although index 2 holds the largest number.
    EXPECT_EQ(decoder->argmax(multiArray({1, 3}, {1, 2, 3}, MLMultiArrayDataType::int32)), 0);
    // An index past the end also yields negative infinity instead of an error.
    EXPECT_EQ(decoder->logit(multiArray({1, 3}, {1, 2, 3}), 7), -std::numeric_limits<float>::infinity());
}

// Audio embeddings are checked for type, width and row count before they are copied, and a
// mismatch throws with the shape in its text.
TEST(CoreMLTextDecoderEmbeddings, ValidationAndConversions) {
    ScriptedDecoder scripted(3);
    const auto decoder = scripted.make();
    // Half floats with padded rows: the copy has to convert each value and step over the padding,
    // or the second row would not start at 4.
    const auto rows = multiArray({1, 2, 3}, {1, 2, 3, 4, 5, 6}, MLMultiArrayDataType::float16, 2);
    EXPECT_EQ(decoder->audioEmbeddingsToFloatArray(rows, 2), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(decoder->audioEmbeddingsToFloatArray(rows, 0), std::vector<float>{});
    EXPECT_EQ(valuesOf(decoder->audioEmbeddingFromMultiArray(rows, 1)), (std::vector<float>{4, 5, 6}));
    EXPECT_EQ(valuesOf(decoder->audioEmbeddingToMultiArray(MLXCommon::Array::fromFloats({1, 2, 3}, {1, 2, 3, 4, 5, 6}), 1)),
              (std::vector<float>{4, 5, 6}));

    const std::string prefix = "Inference failed during CoreML audio embedding: ";
    const auto big = MLMultiArray({1, 390, 1024}, MLMultiArrayDataType::float32);
    struct Case {
        std::function<void()> call;
        std::string error;
    };
    // The integer array fails even with zero rows requested, so the type check does not depend on
    // the count. Row 2 is refused for shape [1, 2, 3] because valid rows are 0 and 1.
    const Case cases[] = {
        {[&] { (void)decoder->audioEmbeddingsToFloatArray(multiArray({1, 1, 3}, {}, MLMultiArrayDataType::int32), 0); },
         prefix + "Unsupported embeddings dtype (raw 131104) — expected Float16, Float32 or Float64. Reading it as "
                  "Float32 would silently corrupt every value."},
        {[&] { CoreMLTextDecoder::validateEmbeddingSource(big, 896, 1); },
         prefix + "Embedding width mismatch: buffer shape [1, 390, 1024] does not end in hidden size 896"},
        {[&] { CoreMLTextDecoder::validateEmbeddingSource(big, 1024, 400); },
         prefix + "Requested 400 embedding rows but buffer shape [1, 390, 1024] holds 390"},
        {[&] { CoreMLTextDecoder::validateEmbeddingSource(big, 1024, -1); }, prefix + "Negative row count -1"},
        {[&] { (void)CoreMLTextDecoder::extractRow(big, -2, 1024); }, prefix + "Negative embedding index -2"},
        {[&] { (void)decoder->audioEmbeddingFromMultiArray(MLMultiArray({2, 0}, MLMultiArrayDataType::float32), 0); },
         prefix + "Embeddings have no trailing dimension (shape [2, 0])"},
        {[&] { (void)decoder->audioEmbeddingToMultiArray(MLXCommon::Array::fromFloats({1, 2, 3}, std::vector<float>(6)), 2); },
         prefix + "Row 2 outside embeddings of shape [1, 2, 3]"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorText(c.call), c.error);
    // A one-axis buffer counts as a single row whose width is its length.
    EXPECT_NO_THROW(CoreMLTextDecoder::validateEmbeddingSource(MLMultiArray({1024}, MLMultiArrayDataType::float32), 1024, 1));

    // Token embeddings of another type become a zero row.
    float row[3] = {9, 9, 9};
    // Unlike the audio conversions above, this copy does not throw on an integer source. The nines
    // set beforehand show that the zeros are really written and the row is not just left
    // untouched.
    CoreMLTextDecoder::copyRow(multiArray({1, 1, 3}, {1, 2, 3}, MLMultiArrayDataType::int32), 0, 3, row, 0);
    EXPECT_EQ(std::vector<float>(row, row + 3), std::vector<float>(3, 0.0f));
}
