// Bad input to the compiled-model variants, in one table: each case gives the
// documented text or a clear AudioModelError (or the tokenizer's error), and none
// reads outside a buffer (this table is also run under AddressSanitizer).
#include <gtest/gtest.h>

#include <functional>

#include "AlignerTestSupport.h"
#include "CoreMLTestSupport.h"
#include "Qwen3ASR/CoreMLASRModel.h"
#include "Qwen3ASR/CoreMLForcedAligner.h"
#include "support/ErrorText.h"
#include "support/ModelFixtures.h"

using namespace Qwen3ASR;
using namespace CoreMLTest;
using TestSupport::errorText;
namespace fs = std::filesystem;

namespace {

// A model that gives the same outputs on each call, whatever it is fed. The callback keeps its own
// copy of the map, so callers can pass a temporary.
std::shared_ptr<TestSupport::ScriptedMLModel> scripted(MLFeatureProvider outputs) {
    return std::make_shared<TestSupport::ScriptedMLModel>(
        [outputs](const MLFeatureProvider&, TestSupport::ScriptedState*) { return outputs; });
}

// Builds an aligner from its parts without loading a model folder. The encoder and decoder outputs
// and the fixed length are what the cases vary.
std::unique_ptr<CoreMLForcedAligner> aligner(const fs::path& table, MLFeatureProvider encoder, std::int64_t fixedT,
                                             MLFeatureProvider decoder) {
    // 8 rows of width 4 at 2 bytes a value, 64 bytes in all. The file has to exist with this size
    // before the embedding below opens it.
    ModelFixtures::writeFile(table, std::string(8 * 4 * 2, '\0'));
    auto out = std::make_unique<CoreMLForcedAligner>(
        std::make_unique<CoreMLForcedAlignerEncoder>(scripted(std::move(encoder)), 4),
        std::make_unique<CoreMLForcedAlignerEmbedding>(table, 8, 4),
        std::make_unique<CoreMLForcedAlignerDecoder>(scripted(std::move(decoder)), fixedT), 5000, 0.08f);
    // Set by hand because no folder is loaded. Its prompt for "ab" in English has 19 tokens
    // besides the audio, as the case with 409 tokens shows.
    out->tokenizer = std::make_shared<AlignerTest::ByteTokenizer>();
    return out;
}

} // namespace

TEST(CoreMLBadInput, EveryCaseIsTheTextOrAClearError) {
    ModelFixtures::TemporaryFolder dir;
    const std::vector<float> second(16000, 0.01f), forty(16000 * 40, 0.01f);
    // 1280 values, enough for 10 frames. The case "mel list short" claims 11 frames, which would
    // need 1408.
    const std::vector<float> mel(128 * 10, 0.5f);
    const auto logits = [](std::int64_t t, std::int64_t classes) {
        return MLFeatureProvider{{"logits", MLFeatureValue(MLMultiArray({1, t, classes}, MLMultiArrayDataType::float32))}};
    };
    // Shared by the cases that need a text decoder; they compare texts and do not look at its
    // recorded calls. With make(16, 4) a row has 4 floats, so a prefill of 2 rows needs 8 and the
    // list of 7 is refused.
    ScriptedDecoder decoderModels(4);

    struct Case {
        const char* what;
        // Gives the error's text, or the result written as text where the input is tolerated, so a
        // single string comparison serves both kinds.
        std::function<std::string()> run;
        std::string expected;  // the whole text, or its start when it ends in "…"
    };
    const std::string aligned = "Inference failed during CoreML forced aligner: ";
    // The cases pin down which inputs are tolerated and which are refused. The encoder clamps an
    // output_length of 391 to its 390 rows and one of -2 to 0, and takes 0 frames, while a
    // negative frame count, a short list or a wrong element type is an error.
    const Case cases[] = {
        {"3001 frames", [&] { return errorText([&] { CoreMLASREncoder(scripted(encoderOutputs(390, 4, 1))).encodeRaw(std::vector<float>(128 * 3001), 128, 3001); }); },
         "Inference failed during CoreML encoder: Audio too long: 3001 mel frames exceeds fixed shape 3000. Segment with SpeechVAD or process in 30s windows."},
        {"0 frames", [&] { return std::to_string(CoreMLASREncoder(scripted(encoderOutputs(390, 4, 0))).encodeRaw({}, 128, 0).outputLength); }, "0"},
        {"negative frames", [&] { return errorText([&] { CoreMLForcedAlignerEncoder(scripted(encoderOutputs(390, 4, 1)), 4).encode(mel, 128, -10); }); },
         "Inference failed during CoreML forced aligner encoder: Negative mel size: 128 bins × -10 frames"},
        {"mel list short", [&] { return errorText([&] { CoreMLForcedAlignerEncoder(scripted(encoderOutputs(390, 4, 1)), 4).encode(mel, 128, 11); }); },
         "Inference failed during CoreML forced aligner encoder: Mel data holds 1280 values, fewer than 128 × 11"},
        {"int32 embeddings", [&] {
             // Goes through the three-argument entry, so the error comes back as a bracketed text
             // and needs no errorText around it.
             CoreMLASRModel model(std::make_unique<CoreMLASREncoder>(scripted(encoderOutputs(390, 4, 5, MLMultiArrayDataType::int32))), decoderModels.make());
             return model.transcribe(second, 16000, std::nullopt);
         }, "[CoreML error: Inference failed during CoreML encoder: Unsupported audio_embeddings dtype (raw 131104) — expected Float16, Float32 or Float64]"},
        {"missing encoder outputs", [&] {
             // The outputs are an empty map. The encoder's complaint comes first, before the
             // decoder's models are of interest.
             CoreMLASRModel model(std::make_unique<CoreMLASREncoder>(scripted({})), decoderModels.make());
             return model.transcribeBackgroundSafe(second, 16000, std::nullopt);
         }, "[CoreML error: Inference failed during CoreML encoder: Missing audio_embeddings output]"},
        {"output_length above the rows", [&] { return std::to_string(CoreMLASREncoder(scripted(encoderOutputs(390, 4, 391))).encodeRaw(mel, 128, 10).outputLength); }, "390"},
        {"output_length negative", [&] { return std::to_string(CoreMLASREncoder(scripted(encoderOutputs(390, 4, -2))).encodeRaw(mel, 128, 10).outputLength); }, "0"},
        {"output_length empty", [&] {
             // nullopt leaves output_length out, and the next line puts it back as an array
             // without elements. That is a different case from an absent output and has its own
             // text, because there is no first element to read.
             auto outputs = encoderOutputs(390, 4, std::nullopt);
             outputs["output_length"] = MLFeatureValue(MLMultiArray({0}, MLMultiArrayDataType::int32));
             return errorText([&] { CoreMLASREncoder(scripted(outputs)).encodeRaw(mel, 128, 10); });
         }, "Inference failed during CoreML encoder: output_length holds no element"},
        {"aligner output_length above the rows", [&] {
             // Here the length is not clamped as it is in CoreMLASREncoder. 9 + 391 = 400 would
             // fit into T = 1024, but the encoder's array has only 390 rows to copy from, so the
             // splice is refused.
             auto a = aligner(dir.path() / "t1.bin", encoderOutputs(390, 4, 391), 1024, logits(1024, 8));
             return errorText([&] { (void)a->align(std::span<const float>(second), "ab", 16000, "English"); });
         }, aligned + "Audio splice out of bounds: tokenStart=9 audioTokenCount=391 tokenT=1024 audioT=390"},
        {"prompt over T", [&] {
             // 390 audio rows and 19 other tokens make 409, nine more than the 400 the decoder
             // takes.
             auto a = aligner(dir.path() / "t2.bin", encoderOutputs(390, 4, 390), 400, logits(400, 8));
             return errorText([&] { (void)a->align(std::span<const float>(second), "ab", 16000, "English"); });
         }, aligned + "Prompt length 409 exceeds the exported fixed T=400. …"},
        {"logits with fewer rows or classes than asked", [&] {
             // The prompt fits into 64, but the logits come back with 16 rows and 3 classes. The
             // aligner still gives one entry per word, and the end time of the second one is 0.
             auto a = aligner(dir.path() / "t3.bin", encoderOutputs(390, 4, 0), 64, logits(16, 3));
             const auto words = a->align(std::span<const float>(second), "ab cd", 16000, "English");
             return std::to_string(words.size()) + " " + std::to_string(words[1].endTime);
         }, "2 0.000000"},
        {"missing logits", [&] {
             // The error carries the decoder's own prefix and not the one in aligned.
             auto a = aligner(dir.path() / "t4.bin", encoderOutputs(390, 4, 0), 64, {});
             return errorText([&] { (void)a->align(std::span<const float>(second), "ab", 16000, "English"); });
         }, "Inference failed during CoreML forced aligner decoder: Missing logits output"},
        {"config.json an array", [&] {
             // Valid JSON, but not an object, so there are no keys to look up. Both readers fall
             // back to their defaults, 128 and 5000, and take nothing from the numbers in the
             // list.
             ModelFixtures::writeFile(dir.path() / "config.json", "[1024, 2048]");
             return std::to_string(CoreMLTextDecoder::readConfiguration(dir.path() / "config.json").batchSize) + " " +
                    std::to_string(CoreMLForcedAligner::readConfiguration(dir.path() / "config.json").classifyNum);
         }, "128 5000"},
        {"table of the wrong size", [&] {
             // 100 bytes against the 8 × 4 × 2 = 64 that the given sizes ask for. A table that is
             // too large is refused like one that is too small would be, since the size has to
             // match.
             ModelFixtures::writeFile(dir.path() / "embed_tokens.fp16.bin", std::string(100, '\0'));
             return errorText([&] { (void)CoreMLForcedAlignerEmbedding::load(dir.path(), 8, 4); });
         }, "Failed to load model 'embed_tokens.fp16.bin': Embedding binary is 100 bytes, expected 64 (8 × 4 × 2)"},
        {"vocab.json not a map", [&] {
             // A folder of its own, because dir already holds a config.json and a table written by
             // the cases above.
             ModelFixtures::TemporaryFolder folder;
             // Both folders carry the name "m", so one registered model answers for encoder and
             // decoder.
             for (const char* name : {"audio_encoder.mlmodelc", "text_decoder.mlmodelc"}) TestSupport::writeCompiledModelFolder(folder.path() / name, "m");
             ModelFixtures::writeFile(folder.path() / "embed_tokens.fp16.bin", "");
             // The table's size is checked when it is loaded. It has to be right here, or loading
             // would end with the size error before reaching the tokenizer.
             ModelFixtures::padSparse(folder.path() / "embed_tokens.fp16.bin", 311427072);
             // A JSON string: it parses, but holds no map from tokens to ids.
             ModelFixtures::writeFile(folder.path() / "vocab.json", "\"tokens\"");
             auto runtime = std::make_shared<TestSupport::ScriptedMLRuntime>();
             runtime->add("m");
             // Only the type of the error is pinned, not its wording. An exception of another type
             // leaves run() and fails the test.
             try {
                 (void)CoreMLForcedAligner::fromDirectory(folder.path(), AudioCommon::MLComputeUnits::all, AudioCommon::MLComputeUnits::all, runtime);
             } catch (const AudioCommon::TokenizerError&) {
                 return std::string("the tokenizer's error");
             }
             return std::string("loaded");
         }, "the tokenizer's error"},
        {"flat list short", [&] { return errorText([&] { decoderModels.make(16, 4)->decoderPrefill(std::vector<float>(7), 0, 2); }); },
         "Inference failed during CoreML decoder: Rows 0 + 2 of width 4 pass a list of 7 floats"},
        {"prefill count 0", [&] { return errorText([&] { decoderModels.make(16, 4)->decoderPrefill(std::vector<float>(8), 0, 0); }); },
         "Inference failed during CoreML decoder: Chunk of 0 rows outside 1…4"},
        {"empty token list", [&] { return errorText([&] { decoderModels.make(16, 4)->decoderPrefillTokens({}); }); },
         "Inference failed during CoreML decoder: No tokens to prefill"},
        {"maxTokens 0", [&] {
             // The entry with maxTokens throws, so this one is wrapped in errorText, unlike the
             // next case.
             CoreMLASRModel model(std::make_unique<CoreMLASREncoder>(scripted(encoderOutputs(390, 4, 5))), decoderModels.make());
             return errorText([&] { (void)model.transcribe(std::span<const float>(second), 16000, std::nullopt, 0); });
         }, "Inference failed during CoreML ASR: maxTokens must be at least 1, got 0"},
        {"40 s through the protocol entry", [&] {
             CoreMLASRModel model(std::make_unique<CoreMLASREncoder>(scripted(encoderOutputs(390, 4, 5))), decoderModels.make());
             return model.transcribe(forty, 16000, std::nullopt);
         }, "[CoreML error: Inference failed during CoreML encoder: Audio too long: 4000 mel frames …"},
    };
    // The cases do their work here, in table order, including the files they write into dir.
    for (const auto& c : cases) {
        const std::string got = c.run();
        // "…" takes three bytes in UTF-8, hence the 3. The size is tested first because for a
        // short text such as "0" the subtraction would wrap around and compare would throw.
        if (c.expected.size() >= 3 && c.expected.compare(c.expected.size() - 3, 3, "…") == 0) {
            // substr cuts at the end of a shorter text, so a result that is too short gives a
            // mismatch and not an exception.
            EXPECT_EQ(got.substr(0, c.expected.size() - 3), c.expected.substr(0, c.expected.size() - 3)) << c.what;
        } else {
            EXPECT_EQ(got, c.expected) << c.what;
        }
    }
}
