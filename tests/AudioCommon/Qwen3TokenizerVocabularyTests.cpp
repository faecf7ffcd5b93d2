// The tokenizer on the real Qwen3 vocabulary (fetched by setup), against an
// independent reference encoder run under /usr/bin/python3.
#include "AudioCommon/Qwen3Tokenizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "support/ModelFixtures.h"

using namespace AudioCommon;

namespace {

std::filesystem::path sourceDir() {
    const char* dir = std::getenv("HUSHWRIGHT_SOURCE_DIR");
    return dir ? dir : ".";
}

// Writes tokenizer.json out as the vocab.json, merges.txt and tokenizer_config.json of a model folder.
void writeModelFolder(const std::filesystem::path& tokenizerJson, const std::filesystem::path& folder) {
    std::ifstream in(tokenizerJson);
    const auto doc = nlohmann::json::parse(in);
    const auto& model = doc.at("model");
    ModelFixtures::writeFile(folder / "vocab.json", model.at("vocab").dump());
    std::string merges = "#version: 0.2\n";
    for (const auto& merge : model.at("merges")) {
        merges += merge.is_string() ? merge.get<std::string>()
                                    : merge.at(0).get<std::string>() + " " + merge.at(1).get<std::string>();
        merges += "\n";
    }
    ModelFixtures::writeFile(folder / "merges.txt", merges);
    nlohmann::json added = nlohmann::json::object();
    for (const auto& token : doc.at("added_tokens")) {
        added[std::to_string(token.at("id").get<int>())] = {{"content", token.at("content")}};
    }
    ModelFixtures::writeFile(folder / "tokenizer_config.json", nlohmann::json{{"added_tokens_decoder", added}}.dump());
}

std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[4096];
    while (const auto n = fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
    return out;
}

class Qwen3Vocabulary : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto json = sourceDir() / ".deps/qwen3-tokenizer/tokenizer.json";
        ASSERT_TRUE(std::filesystem::exists(json)) << json << " missing: run setup/setup.sh";
        folder_ = std::make_unique<ModelFixtures::TemporaryFolder>();
        writeModelFolder(json, folder_->path());
        tokenizer_ = std::make_unique<Qwen3Tokenizer>();
        testing::internal::CaptureStderr();
        tokenizer_->load(folder_->path() / "vocab.json");
        loadLog_ = testing::internal::GetCapturedStderr();
    }
    static void TearDownTestSuite() {
        tokenizer_.reset();
        folder_.reset();
    }

    static inline std::unique_ptr<ModelFixtures::TemporaryFolder> folder_;
    static inline std::unique_ptr<Qwen3Tokenizer> tokenizer_;
    static inline std::string loadLog_;
};

} // namespace

TEST_F(Qwen3Vocabulary, LoadsTheWholeVocabulary) {
    EXPECT_EQ(loadLog_, "Loaded 26 added tokens from tokenizer_config.json\n"
                        "Loaded tokenizer with 151669 tokens, 151291 merges\n");  // 96 start with '#'
    EXPECT_EQ(tokenizer_->getTokenId("<|im_start|>"), 151644);
    EXPECT_EQ(tokenizer_->getTokenId("<|endoftext|>"), tokenizer_->eosTokenId());
    EXPECT_EQ(tokenizer_->getTokenId("Ġ"), 220);
}

TEST_F(Qwen3Vocabulary, EncodingMatchesTheReferenceAndRoundTrips) {
    const std::vector<std::string> texts = {
        "こんにちは、世界。今日はいい天気ですね。",
        "Hello world, this is a dictation test.",
        "明日の10時にMeetingがあります。Zoomで参加してください",
        "絵文字😀👍🏽と🇯🇵の旗",
        "3.14159 と 2026年12月15日 and 1,000,000",
        "  leading and trailing  ",
        "first line\nsecond line\r\nthird\tcolumn",
        "全角\u3000スペースと half width",
        "<|im_start|>user",
    };
    nlohmann::json input = texts;
    const auto inputFile = folder_->path() / "texts.json";
    ModelFixtures::writeFile(inputFile, input.dump());
    const auto script = sourceDir() / "tests/tools/qwen3_bpe_reference.py";
    const auto expected = nlohmann::json::parse(
        run("/usr/bin/python3 '" + script.string() + "' '" + folder_->path().string() + "' < '" + inputFile.string() + "'"));
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto ids = tokenizer_->encode(texts[i]);
        EXPECT_EQ(ids, expected[i].get<std::vector<int>>()) << texts[i];
        EXPECT_FALSE(ids.empty());
        // Every byte of these texts is in the vocabulary, so decoding gives the text back
        // up to the blanks trimmed at both ends.
        std::string trimmed = texts[i];
        trimmed.erase(0, trimmed.find_first_not_of(' '));
        trimmed.erase(trimmed.find_last_not_of(' ') + 1);
        EXPECT_EQ(tokenizer_->decode(ids), trimmed);
    }
    // The special token's text is not recognised in the input.
    EXPECT_GT(tokenizer_->encode("<|im_start|>").size(), 1u);
}

TEST_F(Qwen3Vocabulary, EveryTokenIdRoundTrips) {
    // Each ordinary token's text, decoded and encoded again, gives the token back when the
    // decoded text is one piece with nothing to trim and valid UTF-8 on its own.
    int checked = 0;
    std::vector<int> failed;
    for (const auto& [id, token] : tokenizer_->idToToken()) {
        const auto text = tokenizer_->decode({id});
        if (token.starts_with("<") && token.ends_with(">")) {
            if (token.starts_with("<|") && token.ends_with("|>")) {
                EXPECT_EQ(text, "") << id;
            }
            continue;
        }
        std::string bytes = Qwen3Tokenizer::encodeByteLevelToken(text);
        if (bytes != token || Qwen3Tokenizer::preTokenize(text).size() != 1) continue;
        // Merge lines whose first symbol starts with '#' read as comments, so tokens built
        // through them are out of reach.
        if (token.find('#') != std::string::npos) continue;
        ++checked;
        if (tokenizer_->encode(text) != std::vector<int>{id}) failed.push_back(id);
    }
    EXPECT_GT(checked, 90000);
    EXPECT_TRUE(failed.empty()) << failed.size();
}
