// The compiled audio encoder on scripted models: the padded mel input, the frame
// limit, output_length bounds, missing outputs, element types and strided outputs;
// loading; and the hybrid path's text without a decoder.
#include "Qwen3ASR/CoreMLEncoder.h"

#include <gtest/gtest.h>

#include <cmath>

#include <numeric>

#include "CoreMLTestSupport.h"
#include "Qwen3ASR/Recogniser.h"
#include "TinyQwenModel.h"
#include "support/ErrorText.h"
#include "support/ModelFixtures.h"

using namespace Qwen3ASR;
using namespace CoreMLTest;
using TestSupport::errorText;

namespace {

// Counts up from 1 across the bins, row after row, so each value names its place: frame f of bin b
// holds b × frames + f + 1. A misplaced value is then visible, and none can be mistaken for the
// zero padding.
std::vector<float> melOf(std::int64_t bins, std::int64_t frames) {
    std::vector<float> mel(static_cast<std::size_t>(bins * frames));
    std::iota(mel.begin(), mel.end(), 1.0f);
    return mel;
}

// Keeps hold of the scripted model next to the encoder, so a test can read the recorded calls.
// model has to be declared first, as members are initialised in that order and encoder is built
// from it.
struct Scripted {
    explicit Scripted(TestSupport::ScriptedMLModel::Respond respond)
        : model(std::make_shared<TestSupport::ScriptedMLModel>(std::move(respond))), encoder(model) {}
    std::shared_ptr<TestSupport::ScriptedMLModel> model;
    CoreMLASREncoder encoder;
};

} // namespace

// The model takes a fixed [1, bins, 3000] input, so each bin has to be padded by itself and the
// true length goes along separately.
TEST(CoreMLASREncoder, PadsTheMelInputToThreeThousandFrames) {
    Scripted s([](const MLFeatureProvider&, TestSupport::ScriptedState*) { return encoderOutputs(390, 4, 13); });
    const auto mel = melOf(2, 5);
    const auto encoded = s.encoder.encode(mel, 2, 5);
    EXPECT_EQ(encoded.outputLength, 13);
    ASSERT_EQ(s.model->calls.size(), 1u);
    const auto& input = *s.model->calls[0].inputs.at("mel").multiArrayValue;
    EXPECT_EQ(input.shape(), (std::vector<std::int64_t>{1, 2, 3000}));
    const float* v = input.data<float>();
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[4], 5.0f);
    // The first padded frame of bin 0. Had the list been copied in one piece, the 6 that begins
    // bin 1 would stand here.
    EXPECT_EQ(v[5], 0.0f);
    EXPECT_EQ(v[3000], 6.0f);  // bin 1 starts at its own row
    EXPECT_EQ(v[3004], 10.0f);
    // The last element of 2 × 3000.
    EXPECT_EQ(v[5999], 0.0f);
    // The real frame count, 5, and not the padded 3000; it is what lets the model tell sound from
    // padding.
    const auto& length = *s.model->calls[0].inputs.at("mel_length").multiArrayValue;
    EXPECT_EQ(length.dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(length.data<std::int32_t>()[0], 5);
}

// The limit of 3000 frames is inclusive, and the reported length is held between 0 and the 390
// rows of the array. An absent length is an error and not read as 390.
TEST(CoreMLASREncoder, FrameLimitAndOutputLengthBounds) {
    struct Case {
        std::int64_t frames;
        std::optional<float> outputLength;
        std::string expected;  // outputLength or the error
    };
    const Case cases[] = {
        {3000, 390, "390"},
        {0, 0, "0"},
        {100, 400, "390"},  // never past the rows
        {100, -5, "0"},
        {3001, 13, "Inference failed during CoreML encoder: Audio too long: 3001 mel frames exceeds fixed shape 3000. "
                   "Segment with SpeechVAD or process in 30s windows."},
        {100, std::nullopt, "Inference failed during CoreML encoder: Missing output_length output (encoder may be an "
                            "older export without the chunked-attention mask)"},
        {-1, 13, "Inference failed during CoreML encoder: Negative mel size: 128 bins × -1 frames"},
    };
    for (const auto& c : cases) {
        Scripted s([&](const MLFeatureProvider&, TestSupport::ScriptedState*) {
            return encoderOutputs(390, 2, c.outputLength);
        });
        // A count of -1 would turn into a huge size for the vector, so the list is left empty and
        // the encoder gets the negative number by itself.
        const auto mel = melOf(128, std::max<std::int64_t>(c.frames, 0));
        std::string got;
        try {
            // Length and error end up in the same string, so one comparison covers both outcomes.
            got = std::to_string(s.encoder.encodeRaw(mel, 128, c.frames).outputLength);
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.frames;
        // Zero frames are not a shortcut: the model is still called, with an input that is padding
        // throughout.
        if (c.frames == 0) {
            const auto& input = *s.model->calls.at(0).inputs.at("mel").multiArrayValue;
            EXPECT_EQ(TestSupport::valuesOf(input), std::vector<float>(128 * 3000, 0.0f));
        }
    }

    // A list shorter than bins x frames is refused before anything is read.
    Scripted s([](const MLFeatureProvider&, TestSupport::ScriptedState*) { return encoderOutputs(390, 2, 1); });
    // The list holds 128 × 10 values, and 11 frames would need 1408.
    EXPECT_EQ(errorText([&] { (void)s.encoder.encodeRaw(melOf(128, 10), 128, 11); }),
              "Inference failed during CoreML encoder: Mel data holds 1280 values, fewer than 128 × 11");
    // The refusal comes before the prediction, so the model has seen no call.
    EXPECT_TRUE(s.model->calls.empty());

    // Other output kinds count as missing.
    Scripted text([](const MLFeatureProvider&, TestSupport::ScriptedState*) {
        // The name is there but holds a text, not an array, and is treated as if it were absent.
        return MLFeatureProvider{{"audio_embeddings", AudioCommon::MLFeatureValue::text("x")}};
    });
    EXPECT_EQ(errorText([&] { (void)text.encoder.encodeRaw(melOf(1, 1), 1, 1); }),
              "Inference failed during CoreML encoder: Missing audio_embeddings output");
}

// The values are exact in Float16 too, so the results can be compared without a tolerance.
TEST(CoreMLASREncoder, ConvertsEveryFloatTypeThroughItsStrides) {
    // Two rows of three, each row padded by five elements in storage.
    const std::vector<float> values{1.5f, -2.0f, 3.25f, 4.0f, 0.5f, -6.0f};
    for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64}) {
        for (const std::int64_t padding : {0, 5}) {
            // With padding 5 the second row begins at element 8 of the storage and not at 3. A
            // conversion that ignored the strides would read padding as values.
            const auto array = multiArray({1, 2, 3}, values, type, padding);
            const MLXCommon::Array converted = CoreMLASREncoder::multiArrayToArray(array);
            EXPECT_EQ(converted.shape(), (MLXCommon::Shape{1, 2, 3}));
            EXPECT_EQ(converted.toFloats(), values) << static_cast<int>(type) << " padding " << padding;
        }
    }
    // An array without rows is converted to an empty one of the same shape and is not an error.
    EXPECT_EQ(CoreMLASREncoder::multiArrayToArray(multiArray({1, 0, 4}, {})).shape(), (MLXCommon::Shape{1, 0, 4}));
    EXPECT_EQ(errorText([] { (void)CoreMLASREncoder::multiArrayToArray(multiArray({1, 2}, {1, 2}, MLMultiArrayDataType::int32)); }),
              "Inference failed during CoreML encoder: Unsupported audio_embeddings dtype (raw 131104) — expected "
              "Float16, Float32 or Float64");
}

// Goes through the stages of loading: no folder, a folder with the platform's own runtime, and a
// folder with a scripted runtime passed in.
TEST(CoreMLASREncoder, LoadsTheCompiledFolderOrSaysWhatIsMissing) {
    ModelFixtures::TemporaryFolder dir;
    EXPECT_EQ(errorText([&] { (void)CoreMLASREncoder::load(dir.path(), AudioCommon::MLComputeUnits::all); }),
              "Failed to load model 'encoder': CoreML encoder not found at " + (dir.path() / "encoder.mlmodelc").string());

    TestSupport::writeCompiledModelFolder(dir.path() / "encoder.mlmodelc", "encoder");
    // With the folder in place the platform's runtime refuses.
    EXPECT_NE(errorText([&] { (void)CoreMLASREncoder::load(dir.path(), AudioCommon::MLComputeUnits::all); })
                  .find("cannot run on this platform"),
              std::string::npos);

    // Passed as the third argument of load, it takes the place of the platform's runtime and
    // records the compute units it was asked for.
    auto runtime = std::make_shared<TestSupport::ScriptedMLRuntime>();
    runtime->add("encoder", [](const MLFeatureProvider&, TestSupport::ScriptedState*) { return encoderOutputs(390, 2, 7); });
    auto encoder = CoreMLASREncoder::load(dir.path(), AudioCommon::MLComputeUnits::cpuAndGPU, runtime);
    ASSERT_EQ(runtime->loads.size(), 1u);
    EXPECT_EQ(runtime->loads[0].units, AudioCommon::MLComputeUnits::cpuAndGPU);
    encoder->warmUp();
    const auto& calls = dynamic_cast<TestSupport::ScriptedMLModel&>(*encoder->model).calls;
    // Warming up is one ordinary prediction, with a mel_length of 100.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].inputs.at("mel_length").multiArrayValue->data<std::int32_t>()[0], 100);

    // The array form reads [bins, frames] and converts.
    const auto [rows, length] = encoder->encode(MLXCommon::Array::fromFloats({2, 3}, {1, 2, 3, 4, 5, 6}));
    // The result keeps all 390 rows, including those past the reported length of 7; the caller has
    // to cut them using the length.
    EXPECT_EQ(rows.shape(), (MLXCommon::Shape{1, 390, 2}));
    EXPECT_EQ(length, 7);
}

// The components of this model are not loaded, so it has no text decoder. The hybrid path then
// runs the encoder and returns its shape and length as a text instead of throwing.
TEST(CoreMLASREncoder, HybridWithoutATextDecoderGivesTheEncodedShape) {
    MLX::Qwen3ASRModel model(TinyQwen::encoderConfig(), TinyQwen::decoderConfig());
    CoreMLASREncoder encoder(std::make_shared<TestSupport::ScriptedMLModel>(
        [](const MLFeatureProvider&, TestSupport::ScriptedState*) { return encoderOutputs(390, 64, 25); }));
    const std::vector<float> audio(16000 * 2, 0.01f);
    EXPECT_EQ(model.transcribe(audio, 16000, std::nullopt, 448, encoder),
              "[CoreML encoded: [1, 390, 64] length=25] - Text decoder not loaded");
    // More than 30 s of audio is the encoder's error.
    const std::vector<float> long40(16000 * 40, 0.01f);
    // This entry has no bracketed form: the encoder's error reaches the caller as an exception.
    EXPECT_NE(errorText([&] { (void)model.transcribe(long40, 16000, std::nullopt, 448, encoder); })
                  .find("Audio too long: 4000 mel frames"),
              std::string::npos);
    // Audio the other entries refuse is refused here too, before any resampling.
    std::vector<float> nan = audio;
    // One bad sample among 32000 is enough for a refusal.
    nan[7] = std::nanf("");
    EXPECT_EQ(errorText([&] { (void)model.transcribe(nan, 16000, std::nullopt, 448, encoder); }),
              "Inference failed during transcription: the audio holds samples that are not finite numbers");
    // 1600 samples at 1 Hz are 1600 s, more than the 1200 s allowed. Resampled to 16 kHz this
    // short list would grow to 25.6 million samples, which is why the length is judged beforehand.
    EXPECT_EQ(errorText([&] { (void)model.transcribe(std::vector<float>(1600, 0.1f), 1, std::nullopt, 448, encoder); }),
              "Inference failed during transcription: the audio is longer than 20 minutes");
}
