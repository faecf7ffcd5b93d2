// Batched transcription on the tiny model gives what clip-by-clip transcription gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "Qwen3ASR/Batch.h"
#include "Qwen3ASR/Recogniser.h"
#include "TinyQwenModel.h"

using namespace Qwen3ASR;

namespace {

// Frames 381, 400 and 381: embedding lengths 50, 52 and 50.
std::vector<std::vector<float>> clips() {
    std::vector<std::vector<float>> out;
    int k = 0;
    for (const std::size_t frames : {381, 400, 381}) {
        std::vector<float> x(frames * 160);
        // The step per sample is 0.03, 0.05 and 0.07 for the three clips, so clips 0 and 2 have
        // equal lengths but different sound, and mixing up their rows can show in the texts.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.2f * std::sin(float(i) * (0.03f + 0.02f * float(k)));
        out.push_back(std::move(x));
        ++k;
    }
    return out;
}

// Loads a new model for each test and transcribes the three clips one by one, so sequential[i] is
// the text a batch must give for clip i. A test may therefore unload or otherwise spoil its model.
class Batch : public testing::Test {
protected:
    void SetUp() override {
        model = std::make_unique<MLX::Qwen3ASRModel>(TinyQwen::encoderConfig(), TinyQwen::decoderConfig());
        model->loadComponents(TinyQwen::folder().model);
        for (const auto& clip : clips()) {
            Qwen3DecodingOptions o;
            // The comparing tests pass the same limit of 5 to the batch calls; another limit could
            // end the texts elsewhere.
            o.maxTokens = 5;
            sequential.push_back(model->transcribe(std::span<const float>(clip), 16000, o));
        }
    }
    // The environment belongs to the whole process, so the last value a loop set would otherwise
    // reach the tests that run later.
    void TearDown() override { unsetenv("QWEN3_ASR_EXPERIMENTAL_BATCH_DECODE"); }
    std::unique_ptr<MLX::Qwen3ASRModel> model;
    std::vector<std::string> sequential;
};

} // namespace

TEST_F(Batch, BothGreedyPathsEqualSequentialTranscription) {
    for (const char* switchValue : {"0", "1"}) {
        // The model already exists when the switch is set, so the loop covers both paths only as
        // long as the variable is read on each call and not once at loading.
        setenv("QWEN3_ASR_EXPERIMENTAL_BATCH_DECODE", switchValue, 1);
        EXPECT_EQ(model->transcribeBatch(clips(), 16000, std::nullopt, 5), sequential) << switchValue;
    }
}

TEST_F(Batch, StackedDecodingMatchesOneClipAtATime) {
    // Clips 0 and 2 share their length and decode as one batch of two.
    std::vector<MLXCommon::Array> embeds;
    for (const auto i : {0, 2}) {
        const auto x = clips()[i];
        const auto features = model->featureExtractor().extractFeatures(x);
        const auto rows = model->audioEncoder()(features);
        // The decoder takes a leading batch axis, so 50 rows of width w become an array of 1 x 50
        // x w.
        embeds.push_back(rows.reshaped({1, rows.dim(0), rows.dim(1)}));
    }
    ASSERT_EQ(embeds[0].dim(1), 50);
    EXPECT_EQ(generateTextBatched(embeds, *model->decoder(), nullptr, std::nullopt, 5, std::nullopt),
              (std::vector<std::string>{sequential[0], sequential[2]}));
    // With a limit of 0 tokens both functions still return one text per clip, each empty, and not
    // an empty list.
    EXPECT_EQ(generateTextBatchedBulkSync(embeds, *model->decoder(), nullptr, std::nullopt, 0, std::nullopt),
              (std::vector<std::string>{"", ""}));
    EXPECT_EQ(generateTextBatched(embeds, *model->decoder(), nullptr, std::nullopt, 0, std::nullopt),
              (std::vector<std::string>{"", ""}));
}

TEST_F(Batch, ClipsTheSingleEntryRefusesGiveEmptyTextsWhileTheOthersRun) {
    auto mixed = clips();
    // One NaN sample spoils the middle clip only. Its place in the list shows that the refused
    // clip keeps its slot and that the texts on either side do not move up.
    mixed[1][100] = std::nanf("");
    for (const char* switchValue : {"0", "1"}) {
        setenv("QWEN3_ASR_EXPERIMENTAL_BATCH_DECODE", switchValue, 1);
        EXPECT_EQ(model->transcribeBatch(mixed, 16000, std::nullopt, 5),
                  (std::vector<std::string>{sequential[0], "", sequential[2]}))
            << switchValue;
    }
    // 1,600 samples declared at 1 Hz are 27 minutes: refused before any resampling.
    EXPECT_EQ(model->transcribeBatch({std::vector<float>(1600, 0.1f)}, 1), (std::vector<std::string>{""}));
    // The sampling path has to refuse the NaN clip too, again with an empty text and no exception.
    Qwen3DecodingOptions sampled;
    sampled.temperature = 0.7f;
    EXPECT_EQ(model->transcribeBatch({mixed[1]}, 16000, std::nullopt, 3, std::nullopt, sampled),
              (std::vector<std::string>{""}));
    // This has to come last, since nothing in this test can be transcribed afterwards. An unloaded
    // model still answers with one empty text per clip.
    model->unload();
    EXPECT_EQ(model->transcribeBatch(clips(), 16000, std::nullopt, 5), (std::vector<std::string>(3, "")));
}

TEST_F(Batch, EmptyListAndSamplingPath) {
    EXPECT_TRUE(model->transcribeBatch({}, 16000).empty());
    Qwen3DecodingOptions sampled;
    sampled.temperature = 0.7f;
    sampled.maxTokens = 3;
    // The fourth argument, the token limit elsewhere, is empty here, so the limit of 3 stands in
    // the options. Sampled texts need not equal the greedy ones, so only their number and that
    // they are not empty is checked.
    const auto texts = model->transcribeBatch(clips(), 16000, std::string("English"), std::nullopt, std::nullopt, sampled);
    ASSERT_EQ(texts.size(), 3u);
    for (const auto& t : texts) EXPECT_FALSE(t.empty());
}
