/*
 * Checks how the current input source is diagnosed and when text may be sent, both against a fake
 * desktop input. The first test maps source types and ASCII capability to a diagnostic; the second
 * runs one table of texts, process ids and fake set-ups through send. A refused send must return
 * false and also leave nothing typed.
 */
#include "Hushwright/Input/UnicodeInputTransport.h"
#include "VoiceCore/WordCharacter.h"
#include "support/FakeDesktop.h"

#include <gtest/gtest.h>

using Type = Platform::KeyboardInputSource::Type;
using Kind = VoiceCore::InputMethodDiagnostic::Kind;
namespace Unicode = Hushwright::UnicodeInputTransport;

namespace {

TEST(UnicodeInputTransportTest, InputSourceKinds) {
    struct Case {
        Type type;
        std::optional<bool> ascii;
        Kind kind;
        bool verified;
    };
    // Only a keyboard layout known to be ASCII capable counts as verified: false and an absent
    // value both fail, and so does an input mode or input method that reports true.
    for (auto c :
         {Case{Type::keyboardLayout, true, Kind::keyboardLayout, true},
          Case{Type::keyboardLayout, false, Kind::keyboardLayout, false},
          Case{Type::keyboardLayout, std::nullopt, Kind::keyboardLayout, false},
          Case{Type::inputMode, true, Kind::inputMode, false},
          Case{Type::inputMethod, true, Kind::inputMethod, false},
          Case{Type::other, true, Kind::unknown, false}, Case{Type::unreadable, {}, Kind::unknown, false}}) {
        TestSupport::FakeSyntheticInput input;
        input.source.type = c.type;
        input.source.asciiCapable = c.ascii;
        auto d = Unicode::inputMethodDiagnostic(input);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.asciiCapable, c.ascii);
        EXPECT_EQ(d.unicodeRouteVerified(), c.verified);
    }
}

TEST(UnicodeInputTransportTest, SendChecksBeforePostingAnything) {
    std::string limit(16384, 'a');
    std::string surrogates;
    // Each emoji takes two UTF-16 units, so 8192 of them make 16384, the same length as the ASCII
    // limit text, and one more letter makes 16385. A limit counted in characters or in UTF-8 bytes
    // would give other results here.
    for (int i = 0; i < 8192; ++i)
        surrogates += "😀";
    struct Case {
        const char* name;
        std::string text;
        std::int32_t pid;
        std::function<void(TestSupport::FakeSyntheticInput&)> arrange;
        bool sent;
    };
    const std::vector<Case> cases{
        {"japanese", "日本語のテキスト", 4242, [](auto&) {}, true},
        {"exactly_the_limit", limit, 4242, [](auto&) {}, true},
        {"surrogates_at_the_limit", surrogates, 4242, [](auto&) {}, true},
        {"one_over", limit + "a", 4242, [](auto&) {}, false},
        {"surrogate_over", surrogates + "a", 4242, [](auto&) {}, false},
        {"empty", "", 4242, [](auto&) {}, false},
        {"pid_0", "a", 0, [](auto&) {}, false},
        {"pid_1", "a", 1, [](auto&) {}, false},
        {"no_source_identifier", "a", 4242, [](auto& i) { i.source.identifier.reset(); }, false},
        {"input_method", "a", 4242, [](auto& i) { i.source.type = Type::inputMethod; }, false},
        {"events_not_made", "a", 4242, [](auto& i) { i.createSucceeds = false; }, false},
        {"read_back_differs", "ab", 4242, [](auto& i) { i.corruptReadBack = true; }, false},
        {"source_switched", "a", 4242,
         [](auto& i) {
             // The identifier changes only at the fourth entry, so a single check at the start
             // would not notice the switch.
             i.sourceSequence = {"us", "us", "us", "de"};
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::FakeSyntheticInput input;
        c.arrange(input);
        EXPECT_EQ(Unicode::send(input, c.text, c.pid), c.sent);
        EXPECT_EQ(input.typed.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            auto units = input.typed[0].first;
            EXPECT_EQ(units.size(), VoiceCore::WordCharacter::fromUTF8(c.text).length());
        }
    }
}

} // namespace
