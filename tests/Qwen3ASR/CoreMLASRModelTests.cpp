// The compiled-model recogniser: its prompt, chunking and decoding loop on scripted
// models, its profile and error texts and its loader (offline folders, the loopback
// hub, the progress table); then the numbers on stand-ins computed by the tiny
// random-weight Qwen3-ASR networks, against the hybrid and the CPU recogniser.
#include "Qwen3ASR/CoreMLASRModel.h"

#include <gtest/gtest.h>

#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/Download/DownloadTestSupport.h"
#include "CoreMLTestSupport.h"
#include "Qwen3ASR/Recogniser.h"
#include "TinyQwenModel.h"
#include "support/CoreMLStandIns.h"
#include "support/ErrorText.h"
#include "support/ModelFixtures.h"

using namespace Qwen3ASR;
using namespace CoreMLTest;
using TestSupport::errorText;
using TestSupport::intsOf;
namespace fs = std::filesystem;

namespace {

// Nine ids that go in front of the audio rows, which is why the first part 1 call in the cases
// below has 9 real rows. The audio rows follow straight after the last id, 151669.
const std::vector<std::int32_t> prefixIds{151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669};
// Seven ids that follow the audio rows. Without a tokenizer they go in as they stand; with one,
// the language's tokens are put in just before the last id, 151704.
const std::vector<std::int32_t> suffixIds{151670, 151645, 198, 151644, 77091, 198, 151704};

// A recogniser on scripted models. The encoder's array has 390 rows of width 4 whatever the audio
// is; rows is the output_length it reports, and so the number of audio rows that reach the
// decoder. The struct has to outlive the models it hands out, because their encoder callbacks read
// rows through this.
struct ScriptedRecogniser {
    explicit ScriptedRecogniser(std::int64_t audioRows = 13) : rows(audioRows) {
        // Serves the tests that load through fromPretrained with scripted.runtime; make() builds
        // an encoder of its own and does not use this one.
        scripted.runtime->add("encoder", [this](const MLFeatureProvider&, TestSupport::ScriptedState*) {
            return encoderOutputs(390, 4, static_cast<float>(rows));
        });
    }
    // A copy would hold a callback that still points at the first object, so copying is deleted.
    ScriptedRecogniser(const ScriptedRecogniser&) = delete;
    ScriptedRecogniser& operator=(const ScriptedRecogniser&) = delete;
    std::unique_ptr<CoreMLASRModel> make() {
        auto encoderModel = std::make_shared<TestSupport::ScriptedMLModel>(
            [this](const MLFeatureProvider&, TestSupport::ScriptedState*) { return encoderOutputs(390, 4, static_cast<float>(rows)); });
        return std::make_unique<CoreMLASRModel>(std::make_unique<CoreMLASREncoder>(encoderModel), scripted.make());
    }
    // Reads the id from each recorded embedding call, in call order. Audio rows come from the
    // encoder and do not pass through the embedding model, so prefix and suffix stand next to each
    // other in this list even when 390 audio rows went between them.
    std::vector<std::int32_t> embeddedTokens() const {
        std::vector<std::int32_t> out;
        for (const auto& call : scripted.embedding->calls) out.push_back(intsOf(*call.inputs.at("token_id").multiArrayValue)[0]);
        return out;
    }
    std::int64_t rows;
    ScriptedDecoder scripted;
};

std::vector<std::int32_t> concat(std::vector<std::int32_t> a, const std::vector<std::int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One second at 16 kHz. Its content does not matter to the scripted models, which answer from
// their script.
const std::vector<float> oneSecond(16000, 0.01f);

// A folder with the four compiled models (markers) and, optionally, tokenizer files.
void writeRecogniserFolder(const fs::path& folder, bool tokenizer) {
    // The name is also written into the folder as the key under which the scripted runtime finds
    // the model to hand out, so it has to match the names registered there, such as "encoder" in
    // ScriptedRecogniser.
    for (const char* name : {"encoder", "embedding", "decoder_part1", "decoder_part2"}) {
        TestSupport::writeCompiledModelFolder(folder / (std::string(name) + ".mlmodelc"), name);
    }
    if (tokenizer) ModelFixtures::writeQwenTokenizerFiles(folder);
    // The same width as the rows of the scripted encoder.
    ModelFixtures::writeFile(folder / "config.json", R"({"hidden_size": 4})");
}

} // namespace

// Checks the returned text together with the rows of each part 1 call. A prompt segment is cut
// into chunks of at most 128 rows, and prefix, audio and suffix do not share a chunk: 390 audio
// rows give 9, then 128 + 128 + 128 + 6, then 7. After that each token that is fed back costs one
// call with a single row.
TEST(CoreMLASRModel, PromptChunksAndTheDecodingLoop) {
    struct Case {
        std::int64_t audioRows;
        std::vector<std::int32_t> answers;  // part 2's tokens in order, then the stop token
        // Counts the tokens in the answer, not the decoding steps. The first token comes out of
        // the prompt itself, so a limit of 1 ends with the suffix call and the second scripted
        // answer, 6, is not asked for.
        int maxTokens;
        std::string text;
        std::vector<std::int64_t> realRows;  // per part 1 call
    };
    const Case cases[] = {
        // N = 390 with T = 128: four audio chunks; tokens 9707, 11, then the stop token stays in the list.
        {390, {9707, 11}, 448, "9707 11 151645", {9, 128, 128, 128, 6, 7, 1, 1}},
        // N = 0: the prefix is followed by the suffix.
        {0, {5}, 448, "5 151645", {9, 7, 1}},
        // maxTokens 1: one token, no decoding step.
        {13, {5, 6}, 1, "5", {9, 13, 7}},
        // A first token 151645 is replaced by the second best (777); a later one stops.
        {13, {151645, 8}, 448, "777 8 151645", {9, 13, 7, 1, 1}},
    };
    for (const auto& c : cases) {
        ScriptedRecogniser s(c.audioRows);
        // Set for every case, but it shows only where the first answer is 151645: there the text
        // begins with 777, and 777 is what is fed back in the first step.
        s.scripted.secondBest = 777;
        s.scripted.next.assign(c.answers.begin(), c.answers.end());
        auto model = s.make();
        EXPECT_EQ(model->transcribe(oneSecond, 16000, "English", c.maxTokens), c.text);
        EXPECT_EQ(s.scripted.realRowsPerCall(), c.realRows) << c.text;
        // Without a tokenizer the language adds nothing: prefix, suffix, then each token fed back.
        const auto tokens = s.embeddedTokens();
        // The next line builds a range up to begin() + 16, that is 9 prefix and 7 suffix ids, so a
        // shorter list has to end the test here.
        ASSERT_GE(tokens.size(), 16u);
        EXPECT_EQ(std::vector<std::int32_t>(tokens.begin(), tokens.begin() + 16), concat(prefixIds, suffixIds));
    }

    // The path without the array library gives the same tokens and the same calls.
    ScriptedRecogniser a(390), b(390);
    // Each path gets a recogniser of its own with the same script, since the answers are used up
    // and the calls recorded per script.
    a.scripted.next = {9707, 11};
    b.scripted.next = {9707, 11};
    EXPECT_EQ(a.make()->transcribe(oneSecond, 16000, std::nullopt, 448),
              b.make()->transcribeWithoutMLX(oneSecond, 16000, std::nullopt, 448));
    EXPECT_EQ(a.scripted.realRowsPerCall(), b.scripted.realRowsPerCall());
}

// The three-argument transcribe and transcribeBackgroundSafe turn an error into a bracketed text
// that is returned like a transcript. The entries that take maxTokens let the AudioModelError
// through, so a caller has to know which kind it calls.
TEST(CoreMLASRModel, ErrorsBecomeTextsOnlyInTheProtocolEntries) {
    ScriptedRecogniser s;
    auto model = s.make();
    // 40 s are 640000 samples. At 100 mel frames a second that makes 4000 frames, above the 3000
    // that 30 s would fill.
    const std::vector<float> forty(16000 * 40, 0.01f);
    for (const auto& text : {model->transcribe(forty, 16000, std::nullopt), model->transcribeBackgroundSafe(forty, 16000, std::nullopt)}) {
        EXPECT_EQ(text, "[CoreML error: Inference failed during CoreML encoder: Audio too long: 4000 mel frames exceeds "
                        "fixed shape 3000. Segment with SpeechVAD or process in 30s windows.]");
    }
    EXPECT_THROW((void)model->transcribe(std::span<const float>(forty), 16000, std::nullopt, 448), AudioCommon::AudioModelError);
    // Zero and a negative number take the same check, and the text repeats the number as it was
    // given.
    for (const int maxTokens : {0, -3}) {
        EXPECT_EQ(errorText([&] { (void)model->transcribeWithoutMLX(oneSecond, 16000, std::nullopt, maxTokens); }),
                  "Inference failed during CoreML ASR: maxTokens must be at least 1, got " + std::to_string(maxTokens));
    }
    // An int32 encoder output fails the array path's conversion and the other path's validation.
    ScriptedRecogniser ints;
    auto intModel = ints.make();
    // Swaps the answer of the encoder after the model has been built. The cast is to a reference,
    // so an encoder on another kind of model would throw here instead of leaving the old answer in
    // place.
    dynamic_cast<TestSupport::ScriptedMLModel&>(*intModel->encoder->model).respond = [](const MLFeatureProvider&,
                                                                                        TestSupport::ScriptedState*) {
        return encoderOutputs(390, 4, 13, MLMultiArrayDataType::int32);
    };
    // The two wordings tell the paths apart: "audio_embeddings dtype" comes from the conversion to
    // an array, "embeddings dtype" from the check on the path without the array library.
    EXPECT_NE(errorText([&] { (void)intModel->transcribe(std::span<const float>(oneSecond), 16000, std::nullopt, 4); })
                  .find("Unsupported audio_embeddings dtype (raw 131104)"),
              std::string::npos);
    EXPECT_NE(errorText([&] { (void)intModel->transcribeWithoutMLX(oneSecond, 16000, std::nullopt, 4); })
                  .find("Unsupported embeddings dtype (raw 131104)"),
              std::string::npos);
}

// The value has to be exactly "1": "true" and an unset variable print nothing, and
// transcribeWithoutMLX prints nothing even with "1".
TEST(CoreMLASRModel, ProfileLinesOnlyWithExactlyOne) {
    struct Case {
        const char* value;
        bool withoutMLX;
        int lines;
    };
    const Case cases[] = {{"1", false, 2}, {"true", false, 0}, {nullptr, false, 0}, {"1", true, 0}};
    for (const auto& c : cases) {
        ScopedVariable profile("COREML_ASR_PROFILE", c.value);
        ScriptedRecogniser s;
        s.scripted.next = {5, 6};
        auto model = s.make();
        // 144000 samples at 48 kHz are 3.0 s. Dividing that count by the 16 kHz the models work at
        // would print 9.0, so the expected "audio=3.0s" shows that the input's own rate is used.
        const std::vector<float> at48(48000 * 3, 0.01f);  // resampled; the duration is the input's
        testing::internal::CaptureStdout();
        if (c.withoutMLX) (void)model->transcribeWithoutMLX(at48, 48000, std::nullopt, 448);
        else (void)model->transcribe(std::span<const float>(at48), 48000, std::nullopt, 448);
        const std::string out = testing::internal::GetCapturedStdout();
        // Counts line ends over the whole captured output, so a stray print elsewhere on this path
        // would fail the case as well.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), c.lines) << (c.value ? c.value : "unset");
        if (c.lines == 2) {
            // rfind with position 0 matches at the start only, which makes this a test of how the
            // output begins. gen=3 counts the answers 5 and 6 and the stop token.
            EXPECT_EQ(out.rfind("[COREML-ASR-PROFILE] audio=3.0s gen=3\n[COREML-ASR-PROFILE] mel=", 0), 0u) << out;
            EXPECT_NE(out.find("audio_prefill="), std::string::npos);
            // 13 is the number of audio rows that ScriptedRecogniser reports by default; the 3 in
            // the next check is the number of generated tokens.
            EXPECT_NE(out.find("ms(13tok→"), std::string::npos);
            EXPECT_NE(out.find("ms(3tok→"), std::string::npos);
        }
    }
    // A whole number keeps its ".0", and other values get as many digits as are needed to read the
    // same double back: 0.1 + 0.2 is not shortened to 0.3.
    EXPECT_EQ(CoreMLASRModel::durationText(12.0), "12.0");
    EXPECT_EQ(CoreMLASRModel::durationText(3.52), "3.52");
    EXPECT_EQ(CoreMLASRModel::durationText(0.1 + 0.2), "0.30000000000000004");
}

// One folder stands for all three repositories here, because it is passed explicitly and the files
// lie directly in it. The reports, the compute units of each load and the prompt with a language
// are checked on the same loaded model.
TEST(CoreMLASRModelLoading, OfflineFolderProgressAndTheLanguageTokens) {
    ScriptedRecogniser s;
    ModelFixtures::TemporaryFolder dir;
    writeRecogniserFolder(dir.path(), true);
    std::vector<std::pair<double, std::string>> reports;
    auto model = CoreMLASRModel::fromPretrained(
        "q/enc", "q/dec", "q/tok", AudioCommon::MLComputeUnits::cpuAndNeuralEngine, AudioCommon::MLComputeUnits::cpuOnly,
        dir.path(), true, [&](double f, const std::string& m) { reports.emplace_back(f, m); }, s.scripted.runtime);
    // Each part reports 0, 0.8, 0.9 and 1 of its own share of the bar. The encoder has 0 to 0.3
    // and the decoder 0.3 to 0.8, so the decoder's 0.8 becomes 0.3 + 0.8 × 0.5 = 0.7 and its 0.9
    // becomes 0.75. The tokenizer takes the rest up to 1.0. The "Downloading" texts are reported
    // for an offline folder too.
    const std::vector<std::pair<double, std::string>> expected{
        {0.0, "Loading CoreML encoder..."},  {0.0, "Downloading CoreML encoder..."}, {0.24, "Downloading CoreML encoder..."},
        {0.27, "Loading CoreML encoder..."}, {0.3, "Ready"},                          {0.3, "Loading CoreML decoder..."},
        {0.3, "Downloading CoreML decoder..."}, {0.7, "Downloading CoreML decoder..."}, {0.75, "Loading CoreML decoder..."},
        {0.8, "Ready"},                       {0.8, "Loading tokenizer..."},          {1.0, "Ready"}};
    // The loop below indexes reports by the length of expected, so the sizes have to agree first.
    ASSERT_EQ(reports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The fractions are scaled and added in floating point, so they are compared with a small
        // tolerance.
        EXPECT_NEAR(reports[i].first, expected[i].first, 1e-12) << i;
        EXPECT_EQ(reports[i].second, expected[i].second) << i;
    }
    // One encoder, the embedding and the two decoder halves. The first load carries the encoder's
    // units, the second the decoder's, so exchanging the two arguments would show.
    ASSERT_EQ(s.scripted.runtime->loads.size(), 4u);
    EXPECT_EQ(s.scripted.runtime->loads[0].units, AudioCommon::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(s.scripted.runtime->loads[1].units, AudioCommon::MLComputeUnits::cpuOnly);

    // With a tokenizer, "language English" comes between the fixed head and 151704.
    s.scripted.next = {5};
    (void)model->transcribe(std::span<const float>(oneSecond), 16000, "English", 448);
    // The language ids are taken from the same vocab.json the model was loaded with, so the
    // expectation follows the fixture instead of repeating its ids.
    AudioCommon::Qwen3Tokenizer tokenizer;
    tokenizer.load(dir.path() / "vocab.json");
    std::vector<std::int32_t> expectedSuffix(suffixIds.begin(), suffixIds.end() - 1);
    for (const int id : tokenizer.encode("language English")) expectedSuffix.push_back(id);
    expectedSuffix.push_back(151704);
    const auto tokens = s.embeddedTokens();
    // Skips the 9 prefix ids. The audio rows leave no entry in this list, so the suffix starts
    // right there.
    EXPECT_EQ(std::vector<std::int32_t>(tokens.begin() + 9, tokens.begin() + 9 + static_cast<std::ptrdiff_t>(expectedSuffix.size())),
              expectedSuffix);
}

// Without an explicit folder each repository is looked up by its id below the cache base. The
// tokenizer's repository holds tokenizer files but no weights, and offline that counts as a cache
// miss.
TEST(CoreMLASRModelLoading, OfflineEveryRepositoryNeedsWeights) {
    ScriptedRecogniser s;
    ModelFixtures::TemporaryFolder base;
    // Only the first variable is given a folder; the second is passed as nullopt, so the lookup
    // rests on the base folder made here.
    DownloadTest::ScopedEnv env{{"QWEN3_CACHE_DIR", base.path().string()}, {"QWEN3_ASR_CACHE_DIR", std::nullopt}};
    writeRecogniserFolder(base.path() / "sorvelin/models/q/enc", false);
    writeRecogniserFolder(base.path() / "sorvelin/models/q/dec", false);
    ModelFixtures::writeQwenTokenizerFiles(base.path() / "sorvelin/models/q/tok");
    const std::string error = errorText([&] {
        (void)CoreMLASRModel::fromPretrained("q/enc", "q/dec", "q/tok", AudioCommon::MLComputeUnits::all,
                                             AudioCommon::MLComputeUnits::all, std::nullopt, true, {}, s.scripted.runtime);
    });
    EXPECT_NE(error.find("q/tok offline cache miss: no model weights in"), std::string::npos) << error;
    // The encoder and decoder were loaded from their own folders first.
    ASSERT_EQ(s.scripted.runtime->loads.size(), 4u);
    EXPECT_EQ(s.scripted.runtime->loads[0].url, base.path() / "sorvelin/models/q/enc/encoder.mlmodelc");
}

class CoreMLASRModelDownload : public DownloadTest::HubTest {};

TEST_F(CoreMLASRModelDownload, FetchesTheCompiledFoldersFromTheHub) {
    const std::string id = "quarnel/Qwen3-ASR-CoreML";
    ModelFixtures::TemporaryFolder source;
    writeRecogniserFolder(source.path(), true);
    // Paths are registered relative to the source folder, so files inside a compiled model keep
    // their subfolder, as in "decoder_part2.mlmodelc/model.marker". Folders themselves have no
    // content to serve and are passed over.
    for (const auto& entry : fs::recursive_directory_iterator(source.path())) {
        if (entry.is_regular_file()) {
            hub.addFile(id, fs::relative(entry.path(), source.path()).string(), DownloadTest::readFile(entry.path()));
        }
    }
    hub.start();
    ScriptedRecogniser s;
    s.scripted.next = {42};
    const auto folder = temp.path() / "asr";
    // The same id stands for encoder, decoder and tokenizer, and all three are placed in the one
    // folder that the checks below look into.
    auto model = CoreMLASRModel::fromPretrained(id, id, id, AudioCommon::MLComputeUnits::all, AudioCommon::MLComputeUnits::all,
                                                folder, false, {}, s.scripted.runtime);
    EXPECT_TRUE(fs::exists(folder / "decoder_part2.mlmodelc/model.marker"));
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_EQ(s.scripted.runtime->loads.size(), 4u);
    EXPECT_EQ(model->transcribe(std::span<const float>(oneSecond), 16000, std::nullopt, 448).find("[CoreML error"),
              std::string::npos);
}

// --- Numbers on the stand-ins ----------------------------------------------------

namespace {

struct StandIns {
    StandIns()
        : cpu(TinyQwen::encoderConfig(), TinyQwen::decoderConfig()) {
        cpu.loadComponents(TinyQwen::folder().model);
        encoder = std::make_shared<TestSupport::StandInEncoder>(cpu.audioEncoder());
        embedding = std::make_shared<TestSupport::StandInEmbedding>(*cpu.decoder());
        // The second half starts at 1, where the first ends, so the two cover the decoder between
        // them. Their 1024 has to be the same as the one passed to CoreMLTextDecoder below.
        half1 = std::make_shared<TestSupport::StandInDecoderHalf>(*cpu.decoder(), 0, 1, false, 1024);
        half2 = std::make_shared<TestSupport::StandInDecoderHalf>(*cpu.decoder(), 1, 2, true, 1024);
    }
    // Each call gives a new decoder over the same shared models. The state belongs to the decoder,
    // as part1State shows, so one decoder's tokens do not reach another's cache.
    std::unique_ptr<CoreMLTextDecoder> decoder() const {
        return std::make_unique<CoreMLTextDecoder>(embedding, half1, half2, 1024, 151936, 64, 128);
    }
    std::unique_ptr<CoreMLASRModel> recogniser() const {
        return std::make_unique<CoreMLASRModel>(std::make_unique<CoreMLASREncoder>(encoder), decoder());
    }
    MLX::Qwen3ASRModel cpu;
    std::shared_ptr<TestSupport::StandInEncoder> encoder;
    std::shared_ptr<TestSupport::StandInEmbedding> embedding;
    std::shared_ptr<TestSupport::StandInDecoderHalf> half1, half2;
};

// Joins the stored ids with single spaces, the form in which a recogniser without a tokenizer
// returns its answer, such as "5 151645".
std::string referenceTokens() {
    const auto& tokens = TinyQwen::folder().reference.at("tokens");
    std::string text;
    for (std::int64_t i = 0; i < tokens.size(); ++i) text += (i ? " " : "") + std::to_string(tokens.data<std::int32_t>()[i]);
    return text;
}

} // namespace

// Links four ways to the stored reference: the compiled path, the path without the array library,
// the compiled encoder with the CPU decoder, and the CPU model alone. When one of them breaks, the
// first failing comparison tells which part differs.
TEST(CoreMLASRModelStandIns, SameTokensAsTheHybridAndTheCPURecogniser) {
    const StandIns s;
    const auto audio = TinyQwen::folder().reference.at("audio").toFloats();  // 9.3 s
    // The stored reference has to hold the tokens that this limit gives, so the two change
    // together.
    const int maxTokens = 6;
    auto model = s.recogniser();
    const std::string compiled = model->transcribe(std::span<const float>(audio), 16000, std::nullopt, maxTokens);
    EXPECT_EQ(compiled, referenceTokens());
    EXPECT_EQ(model->transcribeWithoutMLX(audio, 16000, std::nullopt, maxTokens), compiled);

    CoreMLASREncoder hybridEncoder(s.encoder);
    auto& cpu = const_cast<MLX::Qwen3ASRModel&>(s.cpu);
    const std::string hybrid = cpu.transcribe(std::span<const float>(audio), 16000, std::nullopt, maxTokens, hybridEncoder);
    EXPECT_EQ(hybrid, compiled);
    // With nullopt in place of the encoder the CPU model uses its own.
    EXPECT_EQ(cpu.transcribe(std::span<const float>(audio), 16000, std::nullopt, maxTokens, std::nullopt), hybrid);
}

TEST(CoreMLASRModelStandIns, FillerRowsStayInTheScratchTail) {
    const StandIns s;
    auto decoder = s.decoder();
    // 300 tokens at 128 rows a call make 128 + 128 + 44, so the last chunk is filled up with 84
    // rows that are not tokens. The single step that follows needs filler as well.
    const std::vector<std::int32_t> tokens(300, 198);
    (void)decoder->decoderPrefillTokens(tokens);
    (void)decoder->decoderStep(decoder->embed(11));
    // Checked by the stand-in on every call: no filler row wrote a real position.
    const auto state = std::dynamic_pointer_cast<TestSupport::StandInCacheState>(decoder->part1State);
    // The cast gives null when the state is of another kind, and the lines below would then read
    // through a null pointer.
    ASSERT_TRUE(state);
    // 300 prompt tokens and one step; filler rows do not count towards the length.
    EXPECT_EQ(state->cache.length(), 301);
    // The first position of the scratch tail. Positions below it belong to real tokens, and filler
    // may be written from here to 1023.
    const std::int64_t w = decoder->usableWindow();
    for (std::int64_t p = 0; p < 1024; ++p) {
        if (p < w) {
            EXPECT_EQ(state->scratchWrites[static_cast<std::size_t>(p)], 0) << p;
        }
    }
    // Both ends of the tail must have been written. Otherwise the loop above would also pass if no
    // filler had been written at all.
    EXPECT_GT(state->scratchWrites[static_cast<std::size_t>(w)], 0);
    EXPECT_GT(state->scratchWrites[1023], 0);
}

// Runs the same prompt and the same two steps twice, once with a warm-up in between.
TEST(CoreMLASRModelStandIns, WarmUpBetweenTwoStepsChangesNothing) {
    const StandIns s;
    const std::vector<std::int32_t> prompt{151644, 8948, 198, 151645, 198};
    std::vector<std::vector<float>> logits[2];
    for (const bool warm : {false, true}) {
        auto decoder = s.decoder();
        (void)decoder->decoderPrefillTokens(prompt);
        // The bool serves as index: 0 holds the run without a warm-up, 1 the run with it.
        logits[warm].push_back(TestSupport::valuesOf(decoder->decoderStep(decoder->embed(11))));
        // By now the cache holds 5 prompt tokens and one step. Had the warm-up left a row behind
        // or moved the position, the logits of the next step would differ.
        if (warm) decoder->warmUp();
        logits[warm].push_back(TestSupport::valuesOf(decoder->decoderStep(decoder->embed(12))));
    }
    // Compared without a tolerance, since both runs do the same arithmetic on the same weights.
    EXPECT_EQ(logits[0], logits[1]);
}
