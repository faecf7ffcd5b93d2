/*
 * Checks the value that tracks a model download and the sentences shown when a model cannot be
 * used. Progress keeps a byte count and an optional total and derives the fraction from them,
 * while the phase is set separately. Messages are chosen from a validation error or another
 * exception, passed directly or as an exception_ptr.
 */
#include "VoiceCore/ModelAvailabilityMessage.h"
#include "VoiceCore/ModelDownloadProgress.h"
#include "VoiceCore/ModelValidator.h"

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

using namespace VoiceCore;
using Phase = ModelDownloadProgress::Phase;

namespace {

TEST(ModelDownloadProgress, NewValueKnowsNothing) {
    ModelDownloadProgress progress;
    EXPECT_EQ(progress.phase, Phase::notDownloaded);
    EXPECT_EQ(progress.received(), 0);
    EXPECT_FALSE(progress.total);
    EXPECT_FALSE(progress.fraction());
}

TEST(ModelDownloadProgress, ReceivedAndFraction) {
    struct Case {
        std::int64_t bytes, expected;
        std::int64_t received;
        std::optional<std::int64_t> total;
        std::optional<double> fraction;
    };
    // Negative byte counts become 0, and an expected size of 0 or less leaves the total unknown,
    // so there is no fraction. 600 of 500 keeps the count of 600 but caps the fraction at 1.0.
    const Case cases[] = {
        {-5, -1, 0, std::nullopt, std::nullopt}, {10, 0, 10, std::nullopt, std::nullopt},
        {600, 500, 600, 500, 1.0},               {0, 500, 0, 500, 0.0},
        {250, 500, 250, 500, 0.5},               {1, 1, 1, 1, 1.0},
    };
    for (const auto& c : cases) {
        ModelDownloadProgress progress;
        // A phase other than the default is set first, so that a reset by received would show.
        progress.phase = Phase::verifying;
        progress.received(c.bytes, c.expected);
        EXPECT_EQ(progress.received(), c.received) << c.bytes << "/" << c.expected;
        EXPECT_EQ(progress.total, c.total) << c.bytes << "/" << c.expected;
        EXPECT_EQ(progress.fraction(), c.fraction) << c.bytes << "/" << c.expected;
        EXPECT_EQ(progress.phase, Phase::verifying);
    }
    // Fields written directly are taken as they are.
    ModelDownloadProgress direct;
    // This route skips the clamping done by received, so fraction must guard itself: -10 of 100
    // gives 0.0, and a total of 0 or less gives none instead of a division.
    direct.setReceived(-10);
    direct.total = 100;
    EXPECT_EQ(direct.fraction(), 0.0);
    for (std::int64_t total : {0, -3}) {
        direct.total = total;
        EXPECT_FALSE(direct.fraction());
    }
}

TEST(ModelDownloadProgress, EqualityAndPhaseNames) {
    ModelDownloadProgress absent, zero;
    zero.total = 0;
    // Neither value has a fraction, but an unknown total and a total of 0 are different states.
    EXPECT_FALSE(absent == zero);
    EXPECT_EQ(absent, ModelDownloadProgress());

    const char* names[] = {"notDownloaded", "downloading", "verifying", "available", "failed", "cancelled"};
    // The loop below indexes both lists with i, so the size must be settled first.
    ASSERT_EQ(allCases<Phase>().size(), 6u);
    for (int i = 0; i < 6; ++i) {
        auto phase = allCases<Phase>()[static_cast<std::size_t>(i)];
        EXPECT_EQ(rawValue(phase), names[i]);
        EXPECT_EQ(fromRawValue<Phase>(names[i]), phase);
    }
    for (const char* wrong : {"Downloading", "canceled", "", "failed "})
        EXPECT_FALSE(fromRawValue<Phase>(wrong)) << wrong;
}

TEST(ModelAvailabilityMessage, OneSentencePerValidationCase) {
    using E = ModelValidationError;
    const std::string incomplete = "モデルの取得が完了していないか、ファイルが不完全です。取得し直してください。";
    const std::string general = "モデルを確認できません。対応するモデル一式と読み取り権限を確認してください。";
    struct Case {
        E error;
        std::string text;
    };
    const Case cases[] = {
        {E::invalidLocation("x"), "モデルの場所を読み取れません。保存先を指定し直してください。"},
        {E::missingAsset("x"), "必要なファイルが不足しています。モデル一式を取得し直してください。"},
        {E::invalidAsset("x"), "モデルの形式または内容が対応していません。対応するモデル一式を指定してください。"},
        {E::unsafePath("x"), "モデルの参照先が選択したフォルダの外にあります。同じフォルダにモデル一式を揃えてください。"},
        {E::incompleteDownload("x"), incomplete},
        {E::tooSmall("x", 1, 0), incomplete},
        {E::tooLarge("x", 1, 2), "対応する容量を超えています。このアプリに対応したモデルを指定してください。"},
    };
    for (const auto& c : cases) {
        // The "x" inside the errors does not reach the sentence, and incompleteDownload and
        // tooSmall share one.
        EXPECT_EQ(ModelAvailabilityMessage::describe(c.error), c.text) << c.error.what();
        EXPECT_EQ(ModelAvailabilityMessage::describe(std::make_exception_ptr(c.error)), c.text);
    }
    std::filesystem::filesystem_error denied("open", std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(ModelAvailabilityMessage::describe(denied), general);
    // An int is not a std::exception, so this needs a catch-all handler. The null pointer after it
    // must be tested before rethrowing, because rethrowing a null exception_ptr is undefined.
    EXPECT_EQ(ModelAvailabilityMessage::describe(std::make_exception_ptr(42)), general);
    EXPECT_EQ(ModelAvailabilityMessage::describe(std::exception_ptr()), general);
}

} // namespace
