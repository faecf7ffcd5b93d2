/*
 * Checks that text is split and counted by user-perceived characters rather than by bytes.
 */
#include "VoiceCore/Graphemes.h"

#include <gtest/gtest.h>

using namespace VoiceCore;

namespace {

TEST(Graphemes, CountsAndSplitsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        std::vector<std::string> characters;
    };
    // A multi-byte cluster stays whole, CR LF is one character, and a byte that is not valid UTF-8
    // comes back as the replacement character.
    const Case cases[] = {
        {"", {}},
        {"ab", {"a", "b"}},
        {"天気", {"天", "気"}},
        {"e\xCC\x81x", {"e\xCC\x81", "x"}},
        {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5!", {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", "!"}},
        {"\r\n", {"\r\n"}},
        {"a\xFF", {"a", "\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Graphemes::split(c.text), c.characters) << c.text;
        EXPECT_EQ(Graphemes::count(c.text), static_cast<std::int64_t>(c.characters.size())) << c.text;
    }
}

} // namespace
