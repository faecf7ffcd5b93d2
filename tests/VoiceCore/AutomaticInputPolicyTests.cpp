/*
 * Tests yes-or-no rules for automatic text input: two sets of flags, the input composition state,
 * a filter on the text, and a rule for closing the settings on a key press. The flag tests start
 * from the one favourable set and flip a single flag at a time, which shows that each flag can
 * refuse on its own. The other rules are listed as tables or single checks.
 */
#include <gtest/gtest.h>

#include <string>

#include "VoiceCore/AutomaticInputPolicy.h"

using namespace VoiceCore;

namespace {

TEST(AutomaticInputPolicy, IsSafeNeedsEveryFlagFavourable) {
    // trusted, secure, textRole, writable, selectionKnown, windowKnown, ownProcess, restrictedApp
    const bool favourable[8] = {true, false, true, true, true, true, false, false};
    // Spreads the array over eight bool parameters. The compiler cannot notice two swapped bools,
    // so the index order has to match the parameter list.
    auto call = [](const bool f[8]) {
        return AutomaticInputPolicy::isSafe(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
    };
    EXPECT_TRUE(call(favourable));
    for (int flip = 0; flip < 8; ++flip) {
        bool f[8];
        // Copied afresh on each pass so that flips do not add up; flip 1, for example, changes
        // only secure to true.
        std::copy(std::begin(favourable), std::end(favourable), f);
        f[flip] = !f[flip];
        EXPECT_FALSE(call(f)) << "flag " << flip;
    }
}

// The flag order differs from isSafe: index 2 is secureInputActive here and must be false, whereas
// there it is textRole and must be true. The two arrays cannot be shared.
TEST(AutomaticInputPolicy, IsSafeBlindNeedsEveryFlagFavourable) {
    // trusted, secure, secureInputActive, ownProcess, restrictedApp, windowKnown, focusLookupExhausted
    const bool favourable[7] = {true, false, false, false, false, true, true};
    auto call = [](const bool f[7]) {
        return AutomaticInputPolicy::isSafeBlind(f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
    };
    EXPECT_TRUE(call(favourable));
    for (int flip = 0; flip < 7; ++flip) {
        bool f[7];
        std::copy(std::begin(favourable), std::end(favourable), f);
        f[flip] = !f[flip];
        EXPECT_FALSE(call(f)) << "flag " << flip;
    }
}

TEST(AutomaticInputPolicy, CompositionAllowsPaste) {
    EXPECT_TRUE(AutomaticInputPolicy::compositionAllowsPaste(InputCompositionState::clear));
    // unsupported is treated like clear, but unknown is treated like marked, so the two states
    // must stay distinct.
    EXPECT_TRUE(AutomaticInputPolicy::compositionAllowsPaste(InputCompositionState::unsupported));
    EXPECT_FALSE(AutomaticInputPolicy::compositionAllowsPaste(InputCompositionState::marked));
    EXPECT_FALSE(AutomaticInputPolicy::compositionAllowsPaste(InputCompositionState::unknown));
}

TEST(AutomaticInputPolicy, AcceptableText) {
    struct Case {
        std::string text;
        bool acceptable;
    };
    // Tab and newline are the control characters let through, and only beside other text. The row
    // with a null gives its length, 3, because a string built from the bare literal would stop at
    // "a".
    const Case cases[] = {
        {"", false},
        {"   ", false},
        {"\n\n", false},
        {"\u3000\u00A0", false},  // ideographic and no-break spaces only
        {"hello", true},
        {"こんにちは、世界。", true},
        {"a\tb", true},
        {"a\nb", true},
        {"\ta\n", true},
        {"a\rb", false},
        {"hello\r\n", false},  // also inside what the trim would remove
        {"\r\nhello", false},
        {"\x01text", false},
        {std::string("a\0b", 3), false},
        {"a\u0085b", false},       // C1 control NEL (also white space)
        {"a\u009Fb", false},       // C1 control
        {"こ\u200Bん", false},     // zero-width space
        {"a\u200Eb", false},       // left-to-right mark
        {"a\u2060b", false},       // word joiner
        {"\uFEFFtext", false},     // byte-order mark
        {"a\u00ADb", false},       // soft hyphen is a format character
        {"家族👨\u200D👩\u200D👧です", true},
        {"a\u200Cb", true},        // zero-width non-joiner
        {"\xFF\xFEtext", false},   // not UTF-8
        {"caf\xC3", false},        // truncated sequence
    };
    for (const auto& c : cases) EXPECT_EQ(AutomaticInputPolicy::acceptableText(c.text), c.acceptable) << c.text;
}

TEST(SettingsEscapePolicy, ShouldClose) {
    struct Case {
        std::uint16_t key;
        bool settingsPage, keyWindow, sheet, registering;
        bool close;
    };
    // The first row is the only one that closes. The next four each change one of its conditions
    // and keep the key, and the rows with keys 36 and 0 show that other keys do not close.
    const Case cases[] = {
        {53, true, true, false, false, true},  {53, true, true, true, false, false},
        {53, true, true, false, true, false},  {53, false, true, false, false, false},
        {53, true, false, false, false, false}, {36, true, true, false, false, false},
        {36, false, false, true, true, false}, {0, true, true, false, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SettingsEscapePolicy::shouldClose(c.key, c.settingsPage, c.keyWindow, c.sheet, c.registering), c.close)
            << c.key << c.settingsPage << c.keyWindow << c.sheet << c.registering;
}

}  // namespace
