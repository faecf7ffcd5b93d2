/*
 * Checks how a choice of one or two recognition languages is kept, written as JSON and used to
 * accept or refuse a result. A preference comes from the constructor, which drops a secondary
 * equal to the primary, or from stored, which keeps the pair as given. The policy functions work
 * on such a preference, on audio samples or on output text, and report refusals as a false result
 * or as an exception carrying an error code.
 */
#include "VoiceCore/LanguageConstraintPolicy.h"
#include "VoiceCore/RecognitionLanguage.h"

#include <cmath>

#include <gtest/gtest.h>

using namespace VoiceCore;
using L = RecognitionLanguage;
using Prefs = RecognitionLanguagePreferences;

TEST(RecognitionLanguageTest, CasesLabelsAndRawValues) {
    EXPECT_EQ(allCases<L>(), (std::vector{L::japanese, L::english}));
    EXPECT_EQ(rawValue(L::japanese), "ja");
    EXPECT_EQ(label(L::japanese), "日本語");
    EXPECT_EQ(label(L::english), "English");
    EXPECT_EQ(qwenName(L::japanese), "Japanese");
    EXPECT_EQ(qwenName(L::english), "English");
    // Raw values match exactly: other letter case, a leading space or a full language name gives
    // no result.
    for (const char* bad : {"JA", " en", "", "fr", "japanese"}) EXPECT_EQ(fromRawValue<L>(bad), std::nullopt) << bad;
}

TEST(RecognitionLanguagePreferencesTest, DerivedProperties) {
    struct Case {
        Prefs prefs;
        bool automatic;
        std::optional<std::string> hint;
        std::vector<std::string> codes;
    };
    // Automatic means two different languages, and a hint exists only when one language is
    // settled. The stored duplicate therefore has a hint, yet its code list still shows both
    // entries.
    const std::vector<Case> cases{
        {Prefs(L::japanese, L::japanese), false, "Japanese", {"ja"}},
        {Prefs(L::english, L::japanese), true, std::nullopt, {"en", "ja"}},
        {Prefs(L::english), false, "English", {"en"}},
        // A stored pair that breaks the constructor's rule acts like one language.
        {Prefs::stored(L::japanese, L::japanese), false, "Japanese", {"ja", "ja"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].prefs.isAutomatic(), cases[i].automatic);
        EXPECT_EQ(cases[i].prefs.qwenHint(), cases[i].hint);
        EXPECT_EQ(cases[i].prefs.allowedWhisperCodes(), cases[i].codes);
    }
    EXPECT_EQ(Prefs(L::japanese, L::japanese).secondary, std::nullopt);
    // The two behave alike but are not equal, because equality looks at the stored secondary too.
    EXPECT_NE(Prefs::stored(L::japanese, L::japanese), Prefs(L::japanese));
}

TEST(RecognitionLanguagePreferencesTest, ChangingPrimary) {
    // Choosing the current secondary swaps the two, so the pair stays distinct. A single language
    // is replaced without keeping the old one, and a stored duplicate is reduced to one language.
    EXPECT_EQ(Prefs(L::japanese, L::english).changingPrimary(L::english), Prefs(L::english, L::japanese));
    EXPECT_EQ(Prefs(L::japanese).changingPrimary(L::english), Prefs(L::english));
    EXPECT_EQ(Prefs(L::japanese, L::english).changingPrimary(L::japanese), Prefs(L::japanese, L::english));
    EXPECT_EQ(Prefs::stored(L::english, L::english).changingPrimary(L::english), Prefs(L::english));
}

TEST(RecognitionLanguagePreferencesTest, JsonForm) {
    EXPECT_EQ(json::dump(Prefs(L::japanese, L::english).toJSON()), R"({"primary":"ja","secondary":"en"})");
    EXPECT_EQ(json::dump(Prefs(L::english).toJSON()), R"({"primary":"en"})");

    // The refused texts below are well-formed JSON, so their errors come from fromJSON and not
    // from the parser.
    auto decode = [](const char* text) { return Prefs::fromJSON(json::parse(text)); };
    // Decoding keeps an equal pair as it stands, the way stored does, instead of dropping the
    // secondary.
    EXPECT_EQ(decode(R"({"primary":"ja","secondary":"ja"})"), Prefs::stored(L::japanese, L::japanese));
    EXPECT_EQ(decode(R"({"primary":"en","secondary":null})"), Prefs(L::english));
    EXPECT_EQ(decode(R"({"secondary":"en","primary":"ja","extra":1})"), Prefs(L::japanese, L::english));
    for (const char* bad : {R"({"primary":"fr"})", R"({"secondary":"en"})", R"({"primary":"ja","secondary":"xx"})",
                            R"({"primary":1})", R"([])"})
        EXPECT_THROW(decode(bad), JsonDecodingError) << bad;
}

TEST(LanguageConstraintPolicyTest, UsableAudio) {
    using LanguageConstraintPolicy::usableAudio;
    // At least 4000 samples are needed, and a level of 0.001 is just enough. The signals are
    // constant, so peak and average level are the same and these cases do not tell which one is
    // measured.
    EXPECT_FALSE(usableAudio(std::vector<float>(3999, 0.5f)));
    EXPECT_TRUE(usableAudio(std::vector<float>(4000, 0.001f)));
    EXPECT_FALSE(usableAudio(std::vector<float>(4000, 0.0009f)));
    EXPECT_FALSE(usableAudio({}));
    std::vector<float> loud(1'000'000, 0.3f);
    EXPECT_TRUE(usableAudio(loud));
    // One NaN or infinite sample among a million loud ones is enough to refuse the audio, so a
    // check that only samples parts of the buffer would not do.
    loud[500'000] = std::nanf("");
    EXPECT_FALSE(usableAudio(loud));
    loud[500'000] = INFINITY;
    EXPECT_FALSE(usableAudio(loud));
}

TEST(LanguageConstraintPolicyTest, Selection) {
    using LanguageConstraintPolicy::select;
    const Prefs jaEn(L::japanese, L::english);
    const Prefs enJa(L::english, L::japanese);
    struct Case {
        const char* name;
        Prefs prefs;
        // Probabilities are float: 0.35f lies slightly below the double 0.35, so the case at
        // exactly 0.35 would fail against a double bound.
        LanguageConstraintPolicy::LanguageProbabilities map;
        double duration;
        std::optional<L> expected;  // none: selectionRequired
    };
    // There are two ways to be accepted. With 0.5 and 0.5 the best share is only one half, but the
    // allowed sum of 1.0 is enough. With 0.5 and 0.2 the sum is 0.7, yet the share 0.5 / 0.7 =
    // 0.71 carries it; 0.45 and 0.3 give 0.45 / 0.75 = 0.6 and fail both ways. The "xx" rows show
    // that a bad number spoils the map even under a code that is not allowed.
    const std::vector<Case> cases{
        {"one language ignores everything", Prefs(L::english), {}, 0.0, L::english},
        {"stored duplicate counts as one", Prefs::stored(L::japanese, L::japanese), {}, 0.0, L::japanese},
        {"confident sum", jaEn, {{"ja", 0.6f}, {"en", 0.3f}, {"zh", 0.05f}}, 1.0, L::japanese},
        {"share carries it", jaEn, {{"ja", 0.5f}, {"en", 0.2f}}, 1.0, L::japanese},
        {"share too small", jaEn, {{"ja", 0.45f}, {"en", 0.3f}}, 1.0, std::nullopt},
        {"top not allowed", jaEn, {{"ko", 0.5f}, {"ja", 0.4f}, {"en", 0.1f}}, 1.0, std::nullopt},
        {"best below 0.35", jaEn, {{"ja", 0.34f}, {"en", 0.0f}}, 1.0, std::nullopt},
        {"best exactly 0.35 with full share", jaEn, {{"ja", 0.35f}}, 1.0, L::japanese},
        {"tie goes to primary", enJa, {{"ja", 0.5f}, {"en", 0.5f}}, 1.0, L::english},
        {"secondary wins", jaEn, {{"ja", 0.1f}, {"en", 0.85f}}, 1.0, L::english},
        {"too short", jaEn, {{"ja", 0.9f}}, 0.79, std::nullopt},
        {"exactly 0.8 seconds", jaEn, {{"ja", 0.9f}}, 0.8, L::japanese},
        {"duration NaN", jaEn, {{"ja", 0.9f}}, std::nan(""), std::nullopt},
        {"empty map", jaEn, {}, 2.0, std::nullopt},
        {"probability above 1", jaEn, {{"ja", 0.9f}, {"xx", 1.2f}}, 1.0, std::nullopt},
        {"negative probability", jaEn, {{"ja", 0.9f}, {"xx", -0.1f}}, 1.0, std::nullopt},
        {"NaN probability", jaEn, {{"ja", 0.9f}, {"xx", std::nanf("")}}, 1.0, std::nullopt},
        {"neither allowed code present", jaEn, {{"de", 0.9f}}, 1.0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            EXPECT_EQ(select(c.prefs, c.map, c.duration), *c.expected);
        } else {
            try {
                select(c.prefs, c.map, c.duration);
                ADD_FAILURE() << "accepted";
            } catch (const LanguageConstraintException& e) {
                EXPECT_EQ(e.error(), LanguageConstraintError::selectionRequired);
            }
        }
    }
}

TEST(LanguageConstraintPolicyTest, ValidateOutput) {
    using LanguageConstraintPolicy::validateOutput;
    // Accented Latin and bytes that are not UTF-8 pass; only the scripts in the next list are
    // refused.
    for (const char* ok : {"", "今日はカタカナとLatin 123、！？", "é ñ ü", "\xff\xfe broken bytes"})
        EXPECT_NO_THROW(validateOutput(ok)) << ok;
    // One foreign letter inside Japanese text is enough. The single escapes lie at the edges of
    // the Hangul jamo and Cyrillic ranges, so a range that is one too narrow fails here.
    for (const char* bad : {"日本語の中に한が", "привет", "日本語Жです", "مرحبا", "\u1100", "\uA960", "\u3131", "\uD7FB",
                            "\u052F"}) {
        try {
            validateOutput(bad);
            ADD_FAILURE() << bad;
        } catch (const LanguageConstraintException& e) {
            EXPECT_EQ(e.error(), LanguageConstraintError::unexpectedScript);
        }
    }
}

TEST(LanguageConstraintPolicyTest, DescriptionsAndFallback) {
    using LanguageConstraintPolicy::fallbackLanguage;
    const Prefs prefs(L::english, L::japanese);
    // An undecided language falls back to the primary. Unusable audio or a wrong script gives no
    // fallback, since choosing a language would not cure either.
    EXPECT_EQ(fallbackLanguage(LanguageConstraintError::selectionRequired, prefs), L::english);
    EXPECT_EQ(fallbackLanguage(LanguageConstraintError::mixedLanguages, prefs), L::english);
    EXPECT_EQ(fallbackLanguage(LanguageConstraintError::qwenSelectionRequired, prefs), L::english);
    EXPECT_EQ(fallbackLanguage(LanguageConstraintError::insufficientAudio, prefs), std::nullopt);
    EXPECT_EQ(fallbackLanguage(LanguageConstraintError::unexpectedScript, prefs), std::nullopt);
    EXPECT_EQ(errorDescription(LanguageConstraintError::insufficientAudio),
              "音声が短いか小さすぎるため判定できません。もう一度話してください");
    // what() returns a C string, so EXPECT_STREQ is needed to compare characters instead of
    // pointers.
    EXPECT_STREQ(LanguageConstraintException(LanguageConstraintError::mixedLanguages).what(),
                 "日本語と英語が混在しているため結果を確定していません。言語ごとに分けて録音してください");
}
