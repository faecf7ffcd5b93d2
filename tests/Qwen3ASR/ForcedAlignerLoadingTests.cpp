// The aligner's packagings and its loader: variant detection, "quantize_config.json",
// checkpoints that do not fit their packaging, progress, and the download from a
// loopback model hub.
#include <gtest/gtest.h>

#include <fstream>

#include "AlignerTestSupport.h"
#include "AudioCommon/Download/DownloadTestSupport.h"
#include "MLXCommon/CommonWeightLoader.h"
#include "Qwen3ASR/ForcedAligner.h"
#include "support/ErrorText.h"

using namespace Qwen3ASR;
using AlignerTest::toyFolder;
namespace fs = std::filesystem;

namespace {

using V = ForcedAlignerVariant;

// The text config is the 4-bit one whatever packaging a test loads. Tests below still expect 5 or
// 8 bits, or the float decoder, from models built with this geometry, so the loader has to take
// the packaging from the folder or the id and use only the sizes from here.
ForcedAlignerGeometry toyGeometry() {
    return {TinyQwen::encoderConfig(), AlignerTest::toyTextConfig(V::mlx4bit), AlignerTest::toyClasses};
}

// The third argument, true, means offline: whatever is not in the folder fails with a cache miss
// instead of reaching for the network. Only the download test calls fromPretrained directly, with
// false.
std::unique_ptr<Qwen3ForcedAligner> load(const std::string& id, const fs::path& folder,
                                         const Qwen3ForcedAligner::ProgressHandler& progress = {}) {
    return Qwen3ForcedAligner::fromPretrained(id, folder, true, progress, toyGeometry());
}

// The stream is a temporary that closes at the end of the statement, so the whole text is on disk
// before the next line reads it. Earlier content is replaced.
void writeText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::trunc) << text; }

} // namespace

// The id is searched for markers in a fixed order of precedence. bf16 or float wins over a bit
// count ("me/aligner-bf16-8bit" is bf16) and 8bit wins over 4bit ("me/x-8bit-4bit" is 8-bit). The
// match is case-sensitive, so "8BIT" finds nothing, and an id without a marker gives nullopt
// rather than a default.
TEST(ForcedAlignerVariant, DetectsThePackagingFromTheId) {
    const std::vector<std::pair<std::string, std::optional<V>>> cases = {
        {"quarnel/Qwen3-ForcedAligner-0.6B-4bit", V::mlx4bit}, {"quarnel/Qwen3-ForcedAligner-0.6B-5bit", V::mlx5bit},
        {"quarnel/Qwen3-ForcedAligner-0.6B-8bit", V::mlx8bit}, {"quarnel/Qwen3-ForcedAligner-0.6B-bf16", V::bf16},
        {"my-aligner-float", V::bf16},   {"me/aligner-bf16-8bit", V::bf16}, {"me/x-8bit-4bit", V::mlx8bit},
        {"me/x-5bit", V::mlx5bit},       {"me/x-4bit", V::mlx4bit},         {"my-aligner", std::nullopt},
        {"me/aligner-8BIT", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [id, variant] : cases) EXPECT_EQ(ForcedAlignerVariants::detect(id), variant) << id;

    // Raw values and variants must map onto each other both ways, and the text sizes may not
    // differ between packagings; only bits and the kind of decoder do.
    for (const auto v : ForcedAlignerVariants::allCases) {
        EXPECT_EQ(ForcedAlignerVariants::fromRawValue(ForcedAlignerVariants::rawValue(v)), v);
        const auto c = ForcedAlignerVariants::textConfig(v);
        // bf16 falls through to 4 here, so bits alone cannot tell a float decoder from a 4-bit
        // one. usesFloatTextDecoder has to be asked for that.
        EXPECT_EQ(c.bits, v == V::mlx5bit ? 5 : v == V::mlx8bit ? 8 : 4);
        EXPECT_EQ(ForcedAlignerVariants::usesFloatTextDecoder(v), v == V::bf16);
        // headDim is a value of its own and not hiddenSize / numHeads: 1024 / 16 would be 64,
        // while the heads are 128 wide and together span 2048.
        EXPECT_EQ(std::tie(c.vocabSize, c.hiddenSize, c.numLayers, c.numHeads, c.numKVHeads, c.headDim,
                           c.intermediateSize, c.maxPositionEmbeddings, c.groupSize),
                  std::make_tuple(151936, 1024, 28, 16, 8, 128, 3072, 65536, 64));
        EXPECT_EQ(c.ropeTheta, 1000000.0f);
        EXPECT_EQ(c.rmsNormEps, 1e-6f);
    }
    // Unlike detect, fromRawValue wants the exact string: one trailing space is enough for
    // nullopt.
    EXPECT_EQ(ForcedAlignerVariants::fromRawValue("quarnel/Qwen3-ForcedAligner-0.6B-4bit "), std::nullopt);
    const auto& encoder = Qwen3AudioEncoderConfig::forcedAligner();
    // outputDim equals the text hiddenSize of 1024, so encoder rows are as wide as the decoder's
    // embeddings. convOutInputDim is 16 times downsampleHiddenSize (16 x 480 = 7680).
    EXPECT_EQ(std::tie(encoder.dModel, encoder.encoderAttentionHeads, encoder.encoderFFNDim, encoder.encoderLayers,
                       encoder.outputDim, encoder.downsampleHiddenSize, encoder.convOutInputDim),
              std::make_tuple(1024, 16, 4096, 24, 1024, 480, 7680));
}

TEST(ForcedAlignerVariant, ReadsTheBitsOfQuantizeConfig) {
    ModelFixtures::TemporaryFolder dir;
    // Only a number at quantization.bits counts, and 0 stands for bf16. An unsupported count (6),
    // a string, a bits key at the top level, a root that is no object, and cut or empty JSON give
    // nullopt instead of throwing, which lets the loader turn to the id. A group_size of 32 does
    // not change the answer.
    const std::vector<std::pair<std::string, std::optional<V>>> cases = {
        {R"({"quantization": {"bits": 0, "group_size": 64}})", V::bf16},
        {R"({"quantization": {"bits": 4}})", V::mlx4bit},
        {R"({"quantization": {"bits": 5}})", V::mlx5bit},
        {R"({"quantization": {"bits": 8, "group_size": 32}})", V::mlx8bit},
        {R"({"quantization": {"bits": 6}})", std::nullopt},
        {R"({"quantization": {"bits": "8"}})", std::nullopt},
        {R"({"quantization": {"group_size": 64}})", std::nullopt},
        {R"({"bits": 8})", std::nullopt},
        {R"([8])", std::nullopt},
        {R"({"quantization": {"bits": 8)", std::nullopt},
        {"", std::nullopt},
    };
    // The same file is rewritten for each row, so detectPackaging must read it afresh on every
    // call.
    for (const auto& [text, variant] : cases) {
        writeText(dir.path() / "quantize_config.json", text);
        EXPECT_EQ(ForcedAlignerVariants::detectPackaging(dir.path()), variant) << text;
    }
    // A missing file gives the same answer as an unusable one.
    fs::remove(dir.path() / "quantize_config.json");
    EXPECT_EQ(ForcedAlignerVariants::detectPackaging(dir.path()), std::nullopt);
}

TEST(ForcedAlignerLoading, ReportsProgressInOrder) {
    std::vector<std::pair<double, std::string>> reports;
    const auto aligner = load("me/toy-aligner-4bit", toyFolder(V::mlx4bit).model,
                              [&](double f, const std::string& m) { reports.emplace_back(f, m); });
    // The start and the three closing stages make four. This has to be an ASSERT, because the
    // iterator arithmetic for the tail below needs at least three elements.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front(), (std::pair<double, std::string>{0.0, "Downloading model..."}));
    // Covers what lies between the first report and the last three. With 6 reports it checks
    // indices 1 and 2; with 4 it checks nothing. Writing i + 3 < size() keeps the unsigned
    // arithmetic from wrapping.
    for (std::size_t i = 1; i + 3 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].second, "Downloading weights...");
        EXPECT_LE(reports[i].first, 0.8);
    }
    const std::vector<std::pair<double, std::string>> tail(reports.end() - 3, reports.end());
    EXPECT_EQ(tail, (std::vector<std::pair<double, std::string>>{
                        {0.8, "Loading tokenizer..."}, {0.85, "Loading audio encoder weights..."}, {1.0, "Ready"}}));
}

TEST(ForcedAlignerLoading, ChoosesTheDecoderByConfigThenId) {
    // Each row: the folder copied from, what its quantize_config.json becomes
    // (nullopt: removed), the id, and whether the float decoder is built.
    struct Case {
        V files;
        std::optional<std::string> config;
        std::string id;
        bool floatDecoder;
        // Bits expected of the quantized decoder. Rows with floatDecoder set carry a 4 that is not
        // compared.
        int bits;
    };
    // The config wins when it can be read: bits 0 gives the float decoder under a 4-bit id, and
    // bits 5 beats an id that says 8bit. When it is missing, cut short or names 6 bits, the id
    // decides, and when the id names nothing either, the result is 4-bit.
    const std::vector<Case> cases = {
        {V::bf16, R"({"quantization": {"bits": 0}})", "me/aligner-4bit", true, 4},
        {V::mlx8bit, R"({"quantization": {"bits": 6}})", "me/aligner-8bit", false, 8},
        {V::mlx8bit, std::nullopt, "quarnel/Qwen3-ForcedAligner-0.6B-8bit", false, 8},
        {V::mlx4bit, std::nullopt, "my-aligner", false, 4},
        {V::mlx4bit, "{\"quantization\": {", "me/aligner", false, 4},
        {V::bf16, std::nullopt, "my-aligner-float", true, 4},
        {V::mlx5bit, R"({"quantization": {"bits": 5}})", "me/aligner-8bit", false, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + c.config.value_or("(none)"));
        ModelFixtures::TemporaryFolder dir;
        AlignerTest::copyToyFolder(toyFolder(c.files).model, dir.path());
        // The copy may bring its own quantize_config.json, which would decide before the id is
        // looked at, so it is always replaced or removed.
        if (c.config) writeText(dir.path() / "quantize_config.json", *c.config);
        else fs::remove(dir.path() / "quantize_config.json");
        // Declared outside the macro because ASSERT_NO_THROW puts its statement in a block of its
        // own, and the checks below still need the aligner.
        std::unique_ptr<Qwen3ForcedAligner> aligner;
        ASSERT_NO_THROW(aligner = load(c.id, dir.path()));
        EXPECT_EQ(aligner->floatDecoder() != nullptr, c.floatDecoder);
        // quantizedDecoder() is dereferenced, so it is asked for only when the float decoder is
        // absent.
        if (!c.floatDecoder) {
            EXPECT_EQ(aligner->quantizedDecoder()->config.bits, c.bits);
        }
    }
}

TEST(ForcedAlignerLoading, RefusesCheckpointsThatDoNotFitThePackaging) {
    // Copies a toy folder, passing its weights through edit, and removes the config so that the id
    // alone picks the packaging. The folder is returned by pointer and lasts as long as the caller
    // holds it, which must be until the load is over.
    const auto withoutConfig = [](V files, const std::function<void(const std::string&, MLXCommon::WeightMap&)>& edit) {
        auto dir = std::make_unique<ModelFixtures::TemporaryFolder>();
        AlignerTest::copyToyFolder(toyFolder(files).model, dir->path(), edit);
        fs::remove(dir->path() / "quantize_config.json");
        return dir;
    };
    // The name is captured by value since the returned function outlives the call. Erasing a name
    // that a map does not hold does nothing, so the edit may run on a weight map without that
    // weight.
    const auto drop = [](const std::string& name) {
        return [name](const std::string&, MLXCommon::WeightMap& w) { w.erase(name); };
    };
    struct Case {
        std::string what;
        V files;
        // Empty in the rows where files and id already disagree without any edit.
        std::function<void(const std::string&, MLXCommon::WeightMap&)> edit;
        std::string id;
        // Only the beginning of the message; the check compares it as a prefix.
        std::string error;
    };
    // Edits use the checkpoint's names with "thinker.", messages the names after the loader has
    // mapped them. A quantized weight without scales is reported as incompatible, one without
    // biases as missing. In the row with quantised files under a bf16 id, 64 columns of 8 bits are
    // 512 bits, hence the 16 uint32 per row in the message.
    const std::vector<Case> cases = {
        {"4-bit files under an 8-bit id", V::mlx4bit, {}, "quarnel/Qwen3-ForcedAligner-0.6B-8bit",
         "Incompatible weights: model-00002-of-00002.safetensors: Quantization mismatch at embed_tokens: config "
         "declares 8-bit weights but the checkpoint is packed 4-bit."},
        {"bf16 files under a 4-bit id", V::bf16, {}, "me/aligner-4bit",
         "Incompatible weights: model-00002-of-00002.safetensors: Quantized weight embed_tokens.weight has no "
         "matching embed_tokens.scales"},
        {"quantised files under a bf16 id", V::mlx8bit, {}, "me/aligner-bf16",
         "Incompatible weights: model.embed_tokens.weight: expected [151936, 64] floating-point, got [151936, 16] "
         "uint32"},
        {"a missing scale", V::mlx5bit, drop("thinker.model.layers.1.mlp.up_proj.scales"), "me/aligner-5bit",
         "Incompatible weights: model-00002-of-00002.safetensors: Quantized weight layers.1.mlp.up_proj.weight has "
         "no matching layers.1.mlp.up_proj.scales"},
        {"a missing bias term", V::mlx5bit, drop("thinker.model.layers.1.mlp.up_proj.biases"), "me/aligner-5bit",
         "Missing required weight: model.layers.1.mlp.up_proj.biases"},
        {"a missing norm", V::bf16, drop("thinker.model.layers.0.self_attn.k_norm.weight"), "me/aligner-bf16",
         "Missing required weight: model.layers.0.self_attn.k_norm.weight"},
        {"no classifier bias", V::mlx4bit, drop("lm_head.bias"), "me/aligner-4bit",
         "Missing required weight: lm_head.bias"},
        {"a missing encoder layer norm", V::mlx4bit, drop("thinker.audio_tower.layers.1.final_layer_norm.bias"),
         "me/aligner-4bit", "Missing required weight: audio_tower.layers.1.final_layer_norm.bias"},
        {"a convolution of the wrong shape", V::mlx4bit,
         [](const std::string&, MLXCommon::WeightMap& w) {
             // The trailing dimensions, whose product is 9, are folded into one. The element count
             // stays the same, so the reshape itself succeeds, and it is the loader's reordering
             // of the axes that has to refuse the tensor.
             const auto conv = w.find("thinker.audio_tower.conv2d2.weight");
             if (conv != w.end()) conv->second = conv->second.reshaped({conv->second.dim(0), conv->second.dim(1), 9});
         },
         "me/aligner-4bit", "Incompatible weights: model-00001-of-00002.safetensors: bad permutation"},
        {"a classifier of other classes", V::mlx4bit,
         [](const std::string&, MLXCommon::WeightMap& w) {
             // One class fewer than the toy head's 50, in a valid dtype, so that only the length
             // can be the reason for the refusal.
             if (w.count("lm_head.bias")) w.at("lm_head.bias") = MLXCommon::Array::zeros({49}, MLXCommon::DType::bfloat16);
         },
         "me/aligner-4bit", "Incompatible weights: lm_head.bias: expected [50] floating-point, got [49] bfloat16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto dir = withoutConfig(c.files, c.edit);
        // EXPECT_THROW would check the type alone, and the message matters here. An exception of
        // another type is not caught and fails the test through gtest.
        try {
            load(c.id, dir->path());
            ADD_FAILURE() << "loaded";
        } catch (const MLXCommon::WeightLoadingError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
        }
    }
}

TEST(ForcedAlignerLoading, PassesOnFolderAndFileErrors) {
    const auto& source = toyFolder(V::mlx4bit).model;
    ModelFixtures::TemporaryFolder dir;
    AlignerTest::copyToyFolder(source, dir.path());

    // A checkpoint cut short is refused by the checkpoint reader.
    fs::resize_file(dir.path() / "model-00002-of-00002.safetensors",
                    fs::file_size(dir.path() / "model-00002-of-00002.safetensors") / 2);
    // The reader's own exception type is expected, so the loader must let it through rather than
    // turn it into a WeightLoadingError.
    EXPECT_THROW(load("me/aligner-4bit", dir.path()), MLXCommon::Safetensors::SafetensorsError);

    // No checkpoint at all, offline: the downloader's cache miss.
    ModelFixtures::TemporaryFolder empty;
    EXPECT_NE(TestSupport::errorText([&] { load("me/aligner-4bit", empty.path()); }).find("offline cache miss"),
              std::string::npos);

    // A broken vocabulary is the tokenizer's error; none is no error, alignment says so.
    ModelFixtures::TemporaryFolder noVocabulary;
    AlignerTest::copyToyFolder(source, noVocabulary.path());
    fs::remove(noVocabulary.path() / "vocab.json");
    // This load has to come before the broken file is written, since both checks use the same
    // folder. A missing vocab.json leaves tokenizer null and the rest of the aligner loaded.
    const auto aligner = load("me/aligner-4bit", noVocabulary.path());
    EXPECT_FALSE(aligner->tokenizer);
    // Valid JSON, but an array where the vocabulary needs an object mapping tokens to ids.
    writeText(noVocabulary.path() / "vocab.json", "[1, 2]");
    EXPECT_THROW(load("me/aligner-4bit", noVocabulary.path()), AudioCommon::TokenizerError);
}

// Takes the loopback hub and the temporary folder from HubTest and gives them a suite name of
// their own.
class ForcedAlignerDownload : public DownloadTest::HubTest {};

TEST_F(ForcedAlignerDownload, FetchesTheCheckpointFromTheHub) {
    const std::string id = "quarnel/toy-aligner-8bit";
    // Files are served under their bare names and the iterator does not descend, so the toy folder
    // has to stay flat.
    for (const auto& entry : fs::directory_iterator(toyFolder(V::mlx8bit).model)) {
        hub.addFile(id, entry.path().filename().string(), DownloadTest::readFile(entry.path()));
    }
    hub.start();
    std::vector<double> fractions;
    const auto folder = temp.path() / "aligner";
    // Offline is false here, so the files must come from the hub into a folder that starts without
    // them.
    const auto aligner = Qwen3ForcedAligner::fromPretrained(
        id, folder, false, [&](double f, const std::string&) { fractions.push_back(f); }, toyGeometry());
    EXPECT_TRUE(fs::exists(folder / "quantize_config.json"));
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_EQ(aligner->quantizedDecoder()->config.bits, 8);
    // One more than the offline minimum of four: a download must report at least once between the
    // start and the closing stages.
    ASSERT_GE(fractions.size(), 5u);
    EXPECT_EQ(fractions.front(), 0.0);
    // Equal neighbours are allowed; only a step backwards fails.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(std::vector<double>(fractions.end() - 3, fractions.end()), (std::vector<double>{0.8, 0.85, 1.0}));

    // The same words as the folder loaded offline.
    const auto& ref = toyFolder(V::mlx8bit);
    const auto audio = ref.reference.at("audio").toFloats();
    const auto offline = AlignerTest::loadedToy(V::mlx8bit);
    const auto a = aligner->align(std::span<const float>(audio), ref.transcript, 16000, "English");
    const auto b = offline->align(std::span<const float>(audio), ref.transcript, 16000, "English");
    ASSERT_EQ(a.size(), b.size());
    // Exact equality is fair because both aligners run the same weights on the same samples.
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k].startTime, b[k].startTime);
}
