// The several-pass alignment of long audio over a scripted single pass: where it cuts,
// what the next pass is given, the offsets, and where it stops.
#include <gtest/gtest.h>

#include "AlignerTestSupport.h"
#include "Qwen3ASR/ForcedAligner.h"

using namespace Qwen3ASR;
using AudioCommon::AlignedWord;

namespace {

struct Call {
    std::size_t samples;
    std::string text;
};

// A pass that gives every word of its transcript a time from `script(pass, word)`
// (start; the end is 0.4 s later) and records what it was asked.
struct ScriptedPass {
    explicit ScriptedPass(std::function<float(int pass, std::size_t word)> s) : script(std::move(s)) {}
    std::function<float(int pass, std::size_t word)> script;
    std::vector<Call> calls;
    AlignerTest::ByteTokenizer tokenizer;

    Qwen3ForcedAligner::AlignFunction function() {
        return [this](std::span<const float> audio, const std::string& text, int, const std::string& language) {
            calls.push_back({audio.size(), text});
            std::vector<AlignedWord> out;
            const auto words = TextPreprocessor::prepareForAlignment(text, tokenizer, language).words;
            for (std::size_t k = 0; k < words.size(); ++k) {
                const float start = script(static_cast<int>(calls.size()), k);
                out.push_back({words[k], start, start + 0.4f});
            }
            return out;
        };
    }
    std::vector<AlignedWord> run(std::size_t seconds, const std::string& text, const std::string& language,
                                 std::vector<std::string>* messages = nullptr) {
        const std::vector<float> audio(seconds * 16000, 0.0f);
        return Qwen3ForcedAligner::alignLong(function(), &tokenizer, audio, text, 16000, language,
                                             [messages](const std::string& m) {
                                                 if (messages) messages->push_back(m);
                                             });
    }
};

std::string joined(std::size_t count, const std::string& separator, const std::string& stem = "w") {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? separator : "") + stem + std::to_string(i);
    return out;
}

// Han characters without a space: one word each.
std::string han(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += i % 2 ? "字" : "漢";
    return out;
}

// Pass 1: words 0..39 every 0.5 s, then all at 20.0 s (saturated); later passes every 0.5 s.
float saturatesAtForty(int pass, std::size_t word) {
    if (pass == 1 && word >= 40) return 20.0f;
    return 0.5f * static_cast<float>(word);
}

} // namespace

TEST(AlignLong, ShortAudioIsOnePassWithoutOffset) {
    ScriptedPass pass{saturatesAtForty};
    const auto words = pass.run(15, joined(80, " "), "English");
    ASSERT_EQ(pass.calls.size(), 1u);
    ASSERT_EQ(words.size(), 80u);
    EXPECT_EQ(words[41].startTime, 20.0f);
    // Fewer than ten words: one pass however long the audio.
    ScriptedPass few{[](int, std::size_t) { return 1.0f; }};
    EXPECT_EQ(few.run(60, joined(9, " "), "English").size(), 9u);
    EXPECT_EQ(few.calls.size(), 1u);
}

TEST(AlignLong, CutsAtSaturationAndResumesAtTheCutWord) {
    // Every transcript below has 80 words; only their separators differ.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"English", joined(80, " "), "w40 w41"},
        {"English", joined(80, " — "), "w40 — w41"},    // dashes are pieces but not words
        {"English", joined(80, ", "), "w40, w41"},
        {"Chinese", han(80), "漢字漢字"},                 // no spaces at all
    };
    for (const auto& [language, text, resumed] : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        ScriptedPass pass{saturatesAtForty};
        std::vector<std::string> messages;
        const auto words = pass.run(60, text, language, &messages);
        ASSERT_EQ(pass.calls.size(), 2u);
        EXPECT_TRUE(pass.calls[1].text.starts_with(resumed)) << pass.calls[1].text.substr(0, 20);
        // The audio after word 39's end (19.5 + 0.4 s) goes to the second pass.
        EXPECT_EQ(pass.calls[1].samples, 60u * 16000 - static_cast<std::size_t>(19.9f * 16000));
        ASSERT_EQ(words.size(), 80u);
        EXPECT_FLOAT_EQ(words[39].startTime, 19.5f);
        EXPECT_FLOAT_EQ(words[40].startTime, 19.9f);  // shifted by word 39's end
        EXPECT_FLOAT_EQ(words[79].startTime, 19.9f + 0.5f * 39);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], "Audio 60.0s saturated after word 40 (19.9s); chunking remaining 40.1s (pass 2)");
    }
}

TEST(AlignLong, StopsWhereThePartSays) {
    // Saturation from the first word: nothing of the pass is kept.
    ScriptedPass atZero{[](int, std::size_t) { return 3.0f; }};
    EXPECT_TRUE(atZero.run(60, joined(30, " "), "English").empty());
    EXPECT_EQ(atZero.calls.size(), 1u);

    // Less than 5 s left after the cut: the words before it only.
    ScriptedPass shortRest{[](int, std::size_t w) { return w >= 20 ? 22.0f : 1.1f * static_cast<float>(w); }};
    const auto words = shortRest.run(25, joined(30, " "), "English");
    EXPECT_EQ(words.size(), 20u);
    EXPECT_EQ(shortRest.calls.size(), 1u);

    // Saturating for ever: ten passes at most.
    ScriptedPass always{[](int, std::size_t w) { return w >= 5 ? 2.5f : 0.5f * static_cast<float>(w); }};
    const auto many = always.run(120, joined(400, " "), "English");
    EXPECT_EQ(always.calls.size(), 10u);
    EXPECT_EQ(many.size(), 50u);
    for (std::size_t i = 1; i < many.size(); ++i) EXPECT_GE(many[i].startTime, many[i - 1].startTime);
}

TEST(AlignLong, RefusesUnusableInput) {
    ScriptedPass pass{saturatesAtForty};
    EXPECT_TRUE(pass.run(0, joined(80, " "), "English").empty());
    const std::vector<float> audio(16000 * 30, 0.0f);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Qwen3ForcedAligner::alignLong(pass.function(), &pass.tokenizer, audio, "a b", 0, "English").empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: sample rate must be positive, got 0 Hz\n");
    EXPECT_TRUE(pass.calls.empty());
}
