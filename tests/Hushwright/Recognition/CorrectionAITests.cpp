/*
 * Checks how CorrectionAI decides whether a term pair is a real correction: which terms it
 * accepts, what it says about the model's availability, and when it asks the model at all. A test
 * sets up a fake model, hands it to a CorrectionAI, and runs the manual queue until the future
 * settles. The fake records its questions, which separates a refusal made beforehand from an
 * answer that was thrown away. Whatever goes wrong, assess() gives false and not an error.
 */
#include "Hushwright/Recognition/CorrectionAI.h"

#include <gtest/gtest.h>

#include "Platform/ManualMainQueue.h"
#include "support/AwaitFuture.h"
#include "support/FakeOnDeviceLanguageModel.h"

namespace {

using Availability = Platform::OnDeviceLanguageModel::Availability;
using Hushwright::CorrectionAI;

// Repeats whole units, so n counts characters even when one takes several bytes.
std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

// Length is limited twice, by characters and by bytes. 65 plain letters fail on the count alone,
// while 43 marked characters are well under it but come to 43 * 6 = 258 bytes. 42 of them, 252
// bytes, still pass.
TEST(CorrectionAI, BoundedTerms) {
    const std::string kaWithMark = "\xE3\x81\x8B\xE3\x82\x99";  // か + combining voiced mark: one character, 6 bytes
    struct Case {
        std::string term;
        bool bounded;
    };
    const std::vector<Case> cases = {
        {"Hushwright", true},
        {repeat("a", 64), true},
        {repeat("a", 65), false},
        {repeat("日", 64), true},        // 192 bytes
        {repeat(kaWithMark, 42), true},   // 252 bytes
        {repeat(kaWithMark, 43), false},  // 258 bytes, though only 43 characters
        {"", false},
        {"term ", false},
        {" term", false},
        {"te\tst", false},                // a control character inside
        {"a\xE2\x80\x8B" "b", false},     // zero-width space (Cf)
        {"2024-01-01", false},            // no letter
        {"\xE3\x82\x99", true},           // a lone combining mark counts as a letter
        {"ab\xFF", false},                // not UTF-8
        {"Wi-Fi", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        EXPECT_EQ(CorrectionAI::isBoundedTerm(c.term), c.bounded);
    }
}

TEST(CorrectionAI, WithoutAnOnDeviceModelEverythingIsManual) {
    Platform::ManualMainQueue queue;
    // A null model is allowed and means that there is none: availability() explains this in a
    // sentence and assess() answers false.
    CorrectionAI ai(queue, nullptr);
    EXPECT_EQ(TestSupport::awaitOutcome(queue, ai.availability()).value(),
              "AI判定にはmacOS 26以降が必要です。修正候補は手動で登録できます。");
    EXPECT_FALSE(TestSupport::awaitOutcome(queue, ai.assess("ぱむり", "Pamuli")).value());
    // The production model on this platform is the same.
    CorrectionAI system(queue);
    EXPECT_EQ(TestSupport::awaitOutcome(queue, system.availability()).value(),
              "AI判定にはmacOS 26以降が必要です。修正候補は手動で登録できます。");
}

TEST(CorrectionAI, AvailabilitySentences) {
    struct Case {
        Availability availability;
        // An entry may be empty, and then it does not count as Japanese. Only the exact code "ja"
        // does: the "ja-JP" row gets the unsupported sentence although the model is available.
        std::vector<std::optional<std::string>> languages;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {Availability::available, {"en", "ja"}, "利用可能：AppleのオンデバイスAIで修正候補を判定します。"},
        {Availability::available, {"en", std::nullopt}, "オンデバイスAIが日本語に未対応です。修正候補は手動で登録できます。"},
        {Availability::available, {"ja-JP"}, "オンデバイスAIが日本語に未対応です。修正候補は手動で登録できます。"},
        {Availability::deviceNotEligible, {"ja"}, "このMacはオンデバイスAIの対象外です。修正候補は手動で登録できます。"},
        {Availability::appleIntelligenceNotEnabled, {"ja"}, "Apple Intelligenceが無効です。修正候補は手動で登録できます。"},
        {Availability::modelNotReady, {"ja"}, "オンデバイスAIの準備ができていません。修正候補は手動で登録できます。"},
        {Availability::unavailable, {"ja"}, "オンデバイスAIを利用できません。修正候補は手動で登録できます。"},
    };
    Platform::ManualMainQueue queue;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        // The test shares ownership of the fake, so it can set it up here and elsewhere still
        // change or question it after CorrectionAI has it.
        auto model = std::make_shared<TestSupport::FakeOnDeviceLanguageModel>();
        model->state = c.availability;
        model->languages = c.languages;
        CorrectionAI ai(queue, model);
        EXPECT_EQ(TestSupport::awaitOutcome(queue, ai.availability()).value(), c.sentence);
    }
}

TEST(CorrectionAI, AsksTheModelWithTheFixedInstructionsAndThePairAsJson) {
    Platform::ManualMainQueue queue;
    auto model = std::make_shared<TestSupport::FakeOnDeviceLanguageModel>();
    CorrectionAI ai(queue, model);
    EXPECT_TRUE(TestSupport::awaitOutcome(queue, ai.assess("ぱむり", "Pa\"muli")).value());
    // The same object asks again and must return the new answer, not a remembered one.
    model->answer = false;
    EXPECT_FALSE(TestSupport::awaitOutcome(queue, ai.assess("ぱむり", "Pamuli")).value());

    const auto questions = model->questions();
    ASSERT_EQ(questions.size(), 2u);
    // The quote inside the term arrives escaped, so it cannot end the JSON string early. The
    // prompt is compared as a whole, which also fixes the order of the two keys.
    EXPECT_EQ(questions[0].prompt, "Classify the exact correction in this JSON data:\n"
                                   R"({"oldTerm":"ぱむり","correctedTerm":"Pa\"muli"})");
    const auto& instructions = questions[0].instructions;
    // The instructions are pinned by their line count, first line and last sentence. Eleven breaks
    // with none at the end make twelve lines, so an edit that keeps all three goes unnoticed here.
    EXPECT_EQ(std::count(instructions.begin(), instructions.end(), '\n'), 11);
    EXPECT_EQ(instructions.rfind("You classify an observed correction to a short dictated term.\n", 0), 0u);
    EXPECT_TRUE(instructions.ends_with("A short pair without enough evidence should be false."));
    EXPECT_FALSE(ai.isAssessing());
}

TEST(CorrectionAI, RefusesWithoutAskingTheModel) {
    struct Case {
        std::string name;
        std::string reading;
        std::string replacement;
        // The defaults describe a model that could answer, so each row below spoils just one
        // condition.
        Availability availability = Availability::available;
        std::vector<std::optional<std::string>> languages{std::string("ja")};
        bool cancelled = false;
    };
    const std::vector<Case> cases = {
        {.name = "equal terms", .reading = "Pamuli", .replacement = "Pamuli"},
        {.name = "unbounded reading", .reading = "ぱむり ", .replacement = "Pamuli"},
        {.name = "unbounded replacement", .reading = "ぱむり", .replacement = "12345"},
        {.name = "cancelled", .reading = "ぱむり", .replacement = "Pamuli", .cancelled = true},
        {.name = "model not ready", .reading = "ぱむり", .replacement = "Pamuli", .availability = Availability::modelNotReady},
        {.name = "English only", .reading = "ぱむり", .replacement = "Pamuli", .languages = {std::string("en")}},
    };
    Platform::ManualMainQueue queue;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = std::make_shared<TestSupport::FakeOnDeviceLanguageModel>();
        model->state = c.availability;
        model->languages = c.languages;
        CorrectionAI ai(queue, model);
        std::stop_source stop;
        // Stopped before assess() is called, so the token is already cancelled on entry.
        if (c.cancelled) stop.request_stop();
        EXPECT_FALSE(TestSupport::awaitOutcome(queue, ai.assess(c.reading, c.replacement, stop.get_token())).value());
        // The false above could also be the model's own answer; only the empty list shows that it
        // was never asked.
        EXPECT_TRUE(model->questions().empty());
    }
}

// Here the model has been asked once, but its answer must not count: the call throws, the model
// becomes unavailable afterwards, or the caller stops while it is thinking.
TEST(CorrectionAI, ProblemsDuringTheModelCallGiveFalse) {
    Platform::ManualMainQueue queue;
    for (const std::string problem : {"framework error", "became unavailable", "cancelled meanwhile"}) {
        SCOPED_TRACE(problem);
        auto model = std::make_shared<TestSupport::FakeOnDeviceLanguageModel>();
        // Each problem name turns on exactly one of the fake's three switches.
        model->throws = problem == "framework error";
        model->unavailableAfterAnswer = problem == "became unavailable";
        model->holdAnswers = problem == "cancelled meanwhile";
        CorrectionAI ai(queue, model);
        std::stop_source stop;
        auto answer = ai.assess("ぱむり", "Pamuli", stop.get_token());
        // The order matters. Stopping before the question arrives would be an early refusal with
        // no question recorded, and without the release the held call would not return.
        if (model->holdAnswers) {
            model->waitForQuestions(1);
            stop.request_stop();
            model->release();
        }
        EXPECT_FALSE(TestSupport::awaitOutcome(queue, answer).value());
        EXPECT_EQ(model->questions().size(), 1u);
        // The busy mark has to be cleared after a failure too, or every later question would be
        // refused.
        EXPECT_FALSE(ai.isAssessing());
    }
}

TEST(CorrectionAI, ASecondQuestionWhileTheFirstWaitsIsRefused) {
    Platform::ManualMainQueue queue;
    auto model = std::make_shared<TestSupport::FakeOnDeviceLanguageModel>();
    model->holdAnswers = true;
    CorrectionAI ai(queue, model);
    auto first = ai.assess("ぱむり", "Pamuli");
    // Makes sure the first question is with the model, so the second one really meets a busy
    // object.
    model->waitForQuestions(1);
    EXPECT_TRUE(ai.isAssessing());
    auto second = ai.assess("てすと", "Test");
    // The refusal is ready before the queue has run at all: a second question is turned away at
    // once, not put in line.
    ASSERT_TRUE(second.ready());
    EXPECT_FALSE(second.outcome().value());
    model->release();
    EXPECT_TRUE(TestSupport::awaitOutcome(queue, first).value());
    // The model saw only the first pair, so the refused one was not asked later either.
    EXPECT_EQ(model->questions().size(), 1u);
    // Free again once the first has been answered.
    EXPECT_TRUE(TestSupport::awaitOutcome(queue, ai.assess("てすと", "Test")).value());
}

}  // namespace
