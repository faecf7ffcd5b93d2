/*
 * Tests the check that a Qwen3-ASR folder fits the build it is loaded as: its configuration, its
 * tensors' names, shapes and types, and its set of weight files. Most tests write a bundle with
 * QwenBundleFixture, change one thing and compare the result as text through outcome().
 * validateAndCheck() runs the folder validator first and hands its weight list on, while check()
 * in QwenBundleWeights skips the validator so that a test can give its own list. Another build or
 * a malformed header gives "incompatible"; files that do not fit the model give "loadFailed" with
 * a message.
 */
#include "Hushwright/Recognition/QwenBundleCheck.h"

#include "Hushwright/Recognition/QwenBundleFixture.h"
#include "Hushwright/Recognition/SpeechRecognitionEngine.h"
#include "support/ModelFixtures.h"
#include "VoiceCore/ModelValidator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace fs = std::filesystem;
using Hushwright::EngineError;
using VoiceCore::EngineID;
using VoiceCore::JsonValue;
namespace Check = Hushwright::QwenBundleCheck;

namespace {

// The first two are 64 × 1024 × 1024 and the third is 16 × 1024 × 1024 × 1024. Bundles that the
// tests expect to pass have to stay within them.
const VoiceCore::ModelValidationLimits limits{67'108'864, 67'108'864, 17'179'869'184};
// The messages are compared word for word, so new wording in the check has to be copied here. The
// first three get their "loadFailed: " prefix where they are used; mismatched already carries it.
const char* extraMessage = "未検証の追加重みファイルがあります";
const char* duplicateMessage = "重複した重みがあります";
const char* missingMessage = "音声・言語モデルの重みが不足しています。対応するモデル一式を選択してください";
const std::string mismatched = std::string("loadFailed: ") +
                               "モデルの形式または内容が対応していません。対応するモデル一式を指定してください。";

// The outcome of a check as text: "ok", "incompatible" or "loadFailed: <message>".
std::string outcome(const std::function<void()>& check) {
    // Only EngineError is turned into text. Validation, JSON and file system errors leave this
    // function as they are, which is what lets a test use EXPECT_THROW around it.
    try {
        check();
        return "ok";
    } catch (const EngineError& error) {
        if (error.kind() == EngineError::Kind::incompatibleModel) return "incompatible";
        if (error.kind() == EngineError::Kind::loadFailed) return "loadFailed: " + error.message();
        // No test expects this text, so another kind of error shows up as a failed comparison with
        // its description in the output.
        return std::string("other EngineError: ") + error.what();
    }
}

// What the engine and the catalog do: validate the folder, then check the bundle.
std::string validateAndCheck(const fs::path& folder, EngineID id) {
    return outcome([&] {
        const auto result = VoiceCore::ModelValidator::validateQwen(folder, limits);
        const JsonValue config = Check::readConfiguration(folder);
        Check::validate(folder, result.weightFiles, config, id);
    });
}

TEST(QwenBundleCheck, ExpectedTensorNamesOfBothBuilds) {
    // Both totals fit 16 tensors for each encoder layer plus 717 others: 18 × 16 + 717 = 1005 and
    // 24 × 16 + 717 = 1101. Layers count from zero, so 17 is the last one of the small build and
    // 18 has to be absent.
    const auto small = Check::expectedTensorNames(EngineID::qwen06);
    const auto large = Check::expectedTensorNames(EngineID::qwen17);
    EXPECT_EQ(small.size(), 1005u);
    EXPECT_EQ(large.size(), 1101u);
    EXPECT_TRUE(small.contains("audio_tower.layers.17.fc2.bias"));
    EXPECT_FALSE(small.contains("audio_tower.layers.18.fc2.bias"));
    EXPECT_TRUE(large.contains("audio_tower.layers.23.self_attn.out_proj.weight"));
    EXPECT_TRUE(small.contains("model.layers.27.mlp.up_proj.scales"));
    EXPECT_TRUE(small.contains("audio_tower.conv_out.weight"));
    EXPECT_FALSE(small.contains("audio_tower.conv_out.bias"));
    EXPECT_EQ(Check::expectedTensorNames(EngineID::whisperTurbo), small);  // every other id: the 0.6B column
}

// The id selects both the folder on disk and the build to check against; change then edits a fresh
// copy of that build's configuration in memory.
struct ConfigCase {
    const char* name;
    EngineID id;
    std::function<void(JsonValue&)> change;
    const char* expected;
};

class QwenBundleConfiguration : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, since each bundle names over a thousand
    // tensors. The folders are shared, so a test must not alter them.
    static void SetUpTestSuite() {
        QwenBundleFixture::write(small().path(), EngineID::qwen06);
        QwenBundleFixture::write(large().path(), EngineID::qwen17);
    }
    // A static local inside a function is created on first use and lasts until the program ends,
    // so the folder is there for SetUpTestSuite and for each test after it.
    static ModelFixtures::TemporaryFolder& small() {
        static ModelFixtures::TemporaryFolder folder;
        return folder;
    }
    static ModelFixtures::TemporaryFolder& large() {
        static ModelFixtures::TemporaryFolder folder;
        return folder;
    }
};

TEST_F(QwenBundleConfiguration, ComparesArchitectureAndQuantisation) {
    // Numbers are judged by type and value: 8.0 passes as 8, while 8.5, "8" and true do not. A
    // quantization_config that is present wins even when it is empty, so a good quantization
    // beside it does not help.
    const ConfigCase cases[] = {
        {"0.6B as qwen06", EngineID::qwen06, [](JsonValue&) {}, "ok"},
        {"0.6B as qwen17", EngineID::qwen06, [](JsonValue& c) { c = QwenBundleFixture::configuration(EngineID::qwen17); },
         "incompatible"},
        {"1.7B folder with 8 bits", EngineID::qwen17, [](JsonValue& c) { c["quantization"]["bits"] = 8; }, "incompatible"},
        {"bits as text", EngineID::qwen06, [](JsonValue& c) { c["quantization"]["bits"] = "8"; }, "incompatible"},
        {"bits as Boolean", EngineID::qwen06, [](JsonValue& c) { c["quantization"]["bits"] = true; }, "incompatible"},
        {"bits with a fraction", EngineID::qwen06, [](JsonValue& c) { c["quantization"]["bits"] = 8.5; }, "incompatible"},
        {"bits as 8.0", EngineID::qwen06, [](JsonValue& c) { c["quantization"]["bits"] = 8.0; }, "ok"},
        {"group size 32", EngineID::qwen06, [](JsonValue& c) { c["quantization"]["group_size"] = 32; }, "incompatible"},
        {"empty configuration", EngineID::qwen06, [](JsonValue& c) { c = JsonValue::object(); }, "incompatible"},
        {"configuration not an object", EngineID::qwen06, [](JsonValue& c) { c = JsonValue::array({1}); },
         "incompatible"},
        {"other model type", EngineID::qwen06, [](JsonValue& c) { c["model_type"] = "qwen2_audio"; }, "incompatible"},
        {"model type in capitals", EngineID::qwen06, [](JsonValue& c) { c["model_type"] = "QWEN3_ASR"; },
         "incompatible"},
        {"quantization_config empty beside a good quantization", EngineID::qwen06,
         [](JsonValue& c) { c["quantization_config"] = JsonValue::object(); }, "incompatible"},
        {"quantization_config preferred", EngineID::qwen06,
         [](JsonValue& c) {
             // The copy has to come first, because the next line overwrites the source. With a
             // plain string left in quantization, "ok" is possible only if that key is not read.
             c["quantization_config"] = c["quantization"];
             c["quantization"] = "ignored";
         },
         "ok"},
        {"no quantisation", EngineID::qwen06, [](JsonValue& c) { c.erase("quantization"); }, "incompatible"},
        {"audio_encoder not an object", EngineID::qwen06, [](JsonValue& c) { c["audio_encoder"] = 896; },
         "incompatible"},
        {"audio and text under thinker_config with alternative keys", EngineID::qwen06,
         [](JsonValue& c) {
             // Both usual sections are removed, so the values can be found only under
             // thinker_config, here with names such as d_model and num_hidden_layers.
             c.erase("audio_encoder");
             c.erase("text_decoder");
             c["thinker_config"] = {
                 {"audio_config", {{"d_model", 896}, {"encoder_layers", 18}, {"num_mel_bins", 128}}},
                 {"text_config", {{"hidden_size", 1024}, {"num_hidden_layers", 28}, {"vocab_size", 151936}}}};
         },
         "ok"},
        {"first key of the wrong type hides a good second key", EngineID::qwen06,
         [](JsonValue& c) {
             // hidden_dim is looked up before d_model. Since it is present as text, the lookup
             // ends there and the correct 896 in d_model is not tried.
             c["audio_encoder"]["d_model"] = 896;
             c["audio_encoder"]["hidden_dim"] = "896";
         },
         "incompatible"},
        {"mel bins missing", EngineID::qwen06, [](JsonValue& c) { c["audio_encoder"].erase("num_mel_bins"); },
         "incompatible"},
        {"vocabulary differs", EngineID::qwen06, [](JsonValue& c) { c["text_decoder"]["vocab_size"] = 151937; },
         "incompatible"},
        {"1.7B as qwen17", EngineID::qwen17, [](JsonValue&) {}, "ok"},
    };
    for (const auto& c : cases) {
        const fs::path folder = c.id == EngineID::qwen17 ? large().path() : small().path();
        // The validator sees the unchanged folder and supplies a good weight list. The edited
        // configuration goes to the check alone, so the result depends on that edit.
        const auto result = VoiceCore::ModelValidator::validateQwen(folder, limits);
        JsonValue config = QwenBundleFixture::configuration(c.id);
        c.change(config);
        EXPECT_EQ(outcome([&] { Check::validate(folder, result.weightFiles, config, c.id); }), c.expected) << c.name;
    }
}

TEST(QwenBundleCheck, IndexedWeightsInASubfolderAreComparedWithThatSubfolder) {
    ModelFixtures::TemporaryFolder dir;
    // This layout puts the shards in "weights" below the model folder, so the files found there
    // have to be compared with the list, not only those at the top.
    QwenBundleFixture::write(dir.path(), EngineID::qwen06, QwenBundleFixture::Layout::indexedSubfolder);
    EXPECT_EQ(validateAndCheck(dir.path(), EngineID::qwen06), "ok");

    // A stray file beside the indexed shards is still refused, as is one in the top folder.
    ModelFixtures::writeSafetensors(dir.path() / "weights" / "stray.safetensors", 16);
    EXPECT_EQ(validateAndCheck(dir.path(), EngineID::qwen06), std::string("loadFailed: ") + extraMessage);
    // Removed so that the next refusal can come only from the file in the top folder.
    fs::remove(dir.path() / "weights" / "stray.safetensors");
    ModelFixtures::writeSafetensors(dir.path() / "model.safetensors", 16);
    EXPECT_EQ(validateAndCheck(dir.path(), EngineID::qwen06), std::string("loadFailed: ") + extraMessage);
}

TEST(QwenBundleCheck, LinksResolveBeforeTheComparison) {
    ModelFixtures::TemporaryFolder dir;
    const fs::path folder = dir.path() / "model";
    QwenBundleFixture::write(folder, EngineID::qwen06, QwenBundleFixture::Layout::indexedSubfolder);
    // A link beside the index to a listed weight file is that file, not an extra one.
    fs::create_symlink(folder / "weights" / "model-00001-of-00002.safetensors", folder / "alias.safetensors");
    EXPECT_EQ(validateAndCheck(folder, EngineID::qwen06), "ok");

    // The model folder itself may be a link.
    fs::create_directory_symlink(folder, dir.path() / "linked");
    EXPECT_EQ(validateAndCheck(dir.path() / "linked", EngineID::qwen06), "ok");

    // A given file from outside the folder is never accepted.
    ModelFixtures::TemporaryFolder other;
    // This is a complete bundle of the right build, so its location is the only thing wrong with
    // it. The check is called directly in order to pass a path outside the folder.
    QwenBundleFixture::write(other.path(), EngineID::qwen06);
    const JsonValue config = QwenBundleFixture::configuration(EngineID::qwen06);
    EXPECT_EQ(outcome([&] { Check::validate(folder, {other.path() / "model.safetensors"}, config, EngineID::qwen06); }),
              std::string("loadFailed: ") + extraMessage);
}

// Unlike the suite above, each test here gets its own empty folder and may damage it freely. The
// configuration stays correct, so failures come from the weight files.
class QwenBundleWeights : public ::testing::Test {
protected:
    ModelFixtures::TemporaryFolder dir;
    JsonValue config = QwenBundleFixture::configuration(EngineID::qwen06);

    // Skips ModelValidator, so the list may be empty or name files with broken headers.
    std::string check(const std::vector<fs::path>& files) {
        return outcome([&] { Check::validate(dir.path(), files, config, EngineID::qwen06); });
    }
    // A weight file whose header the test writes as raw bytes.
    fs::path rawFile(const std::string& name, std::uint64_t announced, const std::string& header) {
        // A safetensors file starts with the header's length as 8 bytes, lowest byte first: 100
        // becomes 0x64 followed by seven zero bytes. The announced length is separate from the
        // header text so that a test can make the two disagree.
        std::string bytes(8, '\0');
        for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(announced >> (8 * i));
        ModelFixtures::writeFile(dir.path() / name, bytes + header);
        return dir.path() / name;
    }
};

TEST_F(QwenBundleWeights, MissingDuplicateAndExtraTensors) {
    // The last argument leaves one tensor out of an otherwise complete bundle; a single missing
    // name is enough for a refusal.
    QwenBundleFixture::write(dir.path(), EngineID::qwen06, QwenBundleFixture::Layout::single,
                             {"model.layers.27.mlp.up_proj.scales"});
    EXPECT_EQ(check({dir.path() / "model.safetensors"}), std::string("loadFailed: ") + missingMessage);

    // Two files naming the same tensor; "__metadata__" in both is no duplicate.
    fs::remove(dir.path() / "model.safetensors");
    const std::vector<ModelFixtures::TensorSpec> all = QwenBundleFixture::tensorSpecs(EngineID::qwen06);
    // Integer division: of 1005 tensors, 502 go to a and the other 503 to b, so none is lost or
    // repeated.
    const std::size_t half = all.size() / 2;
    std::vector<ModelFixtures::TensorSpec> a(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(half));
    std::vector<ModelFixtures::TensorSpec> b(all.begin() + static_cast<std::ptrdiff_t>(half), all.end());
    // A tensor name the model does not know is tolerated, as the "ok" below shows, whereas an
    // unlisted weight file is refused.
    b.push_back({"extra.tensor.not.loaded", "U8", {1}});
    auto withMetadata = [](const std::vector<ModelFixtures::TensorSpec>& tensors) {
        // safetensorsHeader fills dataBytes through the reference. Adding metadata changes only
        // the header, so the same count still fits the tensor data.
        std::uint64_t dataBytes = 0;
        JsonValue header = VoiceCore::json::parse(ModelFixtures::safetensorsHeader(tensors, dataBytes));
        header["__metadata__"] = {{"format", "mlx"}};
        return std::make_pair(header.dump(), dataBytes);
    };
    auto [headerA, bytesA] = withMetadata(a);
    auto [headerB, bytesB] = withMetadata(b);
    ModelFixtures::writeSafetensors(dir.path() / "a.safetensors", headerA, bytesA);
    ModelFixtures::writeSafetensors(dir.path() / "b.safetensors", headerB, bytesB);
    EXPECT_EQ(check({dir.path() / "a.safetensors", dir.path() / "b.safetensors"}), "ok");

    // The first tensor of a is now in b as well. Only b is written again, so the duplicate can be
    // found only by comparing names across files.
    b.push_back(a.front());
    auto [headerDup, bytesDup] = withMetadata(b);
    ModelFixtures::writeSafetensors(dir.path() / "b.safetensors", headerDup, bytesDup);
    EXPECT_EQ(check({dir.path() / "a.safetensors", dir.path() / "b.safetensors"}),
              std::string("loadFailed: ") + duplicateMessage);
}

// A tensor of another shape or type is files that do not fit the model; only
// words packed for another bit width are the other build's quantisation.
TEST_F(QwenBundleWeights, TensorsOfAnotherShapeOrTypeAreRefusedByWhatDiffers) {
    struct Case {
        const char* name;
        const char* tensor;
        const char* dtype;  // nullptr keeps the tensor's own
        std::vector<std::uint64_t> shape;
        std::string expected;
    };
    // Quantised weights are packed into 32-bit words: a row of 1024 values takes 1024 × 8 / 32 =
    // 256 words at 8 bits and 128 at 4 bits. So 128 points to the other build and is
    // "incompatible", while 255 words match no bit width and are mismatched. Full-width BF16 is an
    // unquantised model, also "incompatible", but F32 with the packed shape is mismatched.
    const Case cases[] = {
        {"as written", "audio_tower.proj1.bias", nullptr, {896}, "ok"},
        {"F32 and F16 floats", "model.norm.weight", "F32", {1024}, "ok"},
        {"encoder projection", "audio_tower.proj1.weight", nullptr, {896, 895}, mismatched},
        {"encoder weight", "audio_tower.layers.3.fc1.weight", nullptr, {3584, 895}, mismatched},
        {"decoder norm", "model.layers.27.self_attn.k_norm.weight", nullptr, {64}, mismatched},
        {"embedding biases", "model.embed_tokens.biases", nullptr, {151935, 16}, mismatched},
        {"extra axis", "model.norm.weight", nullptr, {1, 1024}, mismatched},
        {"packed words as floats", "model.layers.0.mlp.up_proj.weight", "F32", {3072, 256}, mismatched},
        {"float as integers", "audio_tower.conv2d1.bias", "I32", {480}, mismatched},
        {"packed rows of another count", "model.layers.0.mlp.up_proj.weight", nullptr, {3071, 256}, mismatched},
        {"packed words of no bit width", "model.layers.0.mlp.up_proj.weight", nullptr, {3072, 255}, mismatched},
        {"4-bit words", "model.layers.0.mlp.up_proj.weight", nullptr, {3072, 128}, "incompatible"},
        {"4-bit embedding", "model.embed_tokens.weight", nullptr, {151936, 128}, "incompatible"},
        {"unquantised floats", "model.layers.5.self_attn.o_proj.weight", "BF16", {1024, 2048}, "incompatible"},
    };
    // Supplies the configuration and the other files the validator needs. The loop then replaces
    // only model.safetensors, built from a new list of specs each time, so one case's change does
    // not reach the next.
    QwenBundleFixture::write(dir.path(), EngineID::qwen06);
    for (const auto& c : cases) {
        auto tensors = QwenBundleFixture::tensorSpecs(EngineID::qwen06);
        const auto found = std::find_if(tensors.begin(), tensors.end(), [&](const auto& t) { return t.name == c.tensor; });
        // Stops the test if a case names a tensor the fixture does not have; the lines below would
        // otherwise use the end iterator.
        ASSERT_NE(found, tensors.end()) << c.name;
        if (c.dtype) found->dtype = c.dtype;
        found->shape = c.shape;
        ModelFixtures::writeSafetensors(dir.path() / "model.safetensors", tensors);
        EXPECT_EQ(validateAndCheck(dir.path(), EngineID::qwen06), c.expected) << c.name;
    }
    // A header entry without a usable shape is no tensor of the model either.
    std::uint64_t dataBytes = 0;
    JsonValue header = VoiceCore::json::parse(
        ModelFixtures::safetensorsHeader(QwenBundleFixture::tensorSpecs(EngineID::qwen06), dataBytes));
    // The size is the text "1024" inside an array, so the entry looks right until its element is
    // read as a number. The result has to be the usual mismatch message, not a JSON type error.
    header["model.norm.weight"]["shape"] = JsonValue::array({"1024"});
    ModelFixtures::writeSafetensors(dir.path() / "model.safetensors", header.dump(), dataBytes);
    EXPECT_EQ(check({dir.path() / "model.safetensors"}), mismatched);
}

TEST_F(QwenBundleWeights, NoWeightFilesAtAllReachTheMissingWeights) {
    ModelFixtures::writeQwenTokenizerFiles(dir.path());
    // An empty list must not pass just because there is nothing to compare: all the expected names
    // count as missing.
    EXPECT_EQ(check({}), std::string("loadFailed: ") + missingMessage);
}

TEST_F(QwenBundleWeights, MalformedHeadersAreIncompatible) {
    struct Case {
        const char* name;
        std::uint64_t announced;
        std::string header;
        const char* expected;
    };
    // The first case needs no huge file, since only the announced length is over the cap. The
    // second announces 100 bytes but holds 7. The last has a correct length and valid JSON, but
    // its top level is an array.
    const Case cases[] = {
        {"length over the cap", Check::maximumHeaderBytes + 1, "{}", "incompatible"},
        {"shorter than announced", 100, R"({"a":1})", "incompatible"},
        {"zero length", 0, "", "incompatible"},
        {"not an object", 3, "[1]", "incompatible"},
    };
    for (const auto& c : cases) {
        const fs::path file = rawFile("model.safetensors", c.announced, c.header);
        EXPECT_EQ(check({file}), c.expected) << c.name;
    }
    // Seven bytes, one short of the length field itself.
    ModelFixtures::writeFile(dir.path() / "model.safetensors", "1234567");
    EXPECT_EQ(check({dir.path() / "model.safetensors"}), "incompatible") << "fewer than 8 bytes";

    // Malformed JSON and a missing file are passed on as they are.
    const fs::path broken = rawFile("model.safetensors", 5, "{\"a\":");
    // The announced 5 bytes match the header text exactly, so it is read in full and the failure
    // comes from the JSON parser, not from the length checks.
    EXPECT_THROW(check({broken}), VoiceCore::JsonDecodingError);
    fs::remove(broken);
    // The name exists in the folder but its target does not, so the failure comes from the file
    // system. The earlier file had to be removed first, because a link cannot be created over an
    // existing name.
    fs::create_symlink(dir.path() / "gone", dir.path() / "model.safetensors");
    EXPECT_THROW(check({dir.path() / "model.safetensors"}), std::system_error);
}

} // namespace
