#pragma once
// Writing styles, per-application style rules, and the request and reply
// formats of the chat-completions style rewrite.
//
//   if (auto style = VoiceCore::StyleRewrite::style(bundleID, settings.styleRules)) {
//       std::string body = VoiceCore::StyleRewrite::request(text, *style, settings.styleModel);
//       std::string out = VoiceCore::StyleRewrite::text(status, reply);   // throws CloudError
//       if (!VoiceCore::StyleRewrite::plausible(text, out)) out = text;
//   }
//
// Pure functions, callable from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VoiceCore/Json.h"

namespace VoiceCore {

// asIs inserts the text without rewriting; a rule with it switches rewriting off.
enum class WritingStyle { asIs, polite, casual, business };

template <>
struct EnumRawValues<WritingStyle> {
    static constexpr std::string_view typeName = "WritingStyle";
    static constexpr std::array<std::pair<WritingStyle, std::string_view>, 4> cases{{
        {WritingStyle::asIs, "asIs"},
        {WritingStyle::polite, "polite"},
        {WritingStyle::casual, "casual"},
        {WritingStyle::business, "business"},
    }};
};

// The label shown in the settings: "そのまま", "です・ます", "くだけた口調", "ビジネス文".
std::string_view label(WritingStyle style);
inline std::string_view id(WritingStyle style) { return rawValue(style); }

// In which style text for one application is rewritten.
struct StyleRule {
    std::string bundleID; // also the rule's id
    std::string appName;  // for the settings list only
    WritingStyle style = WritingStyle::asIs;

    const std::string& id() const { return bundleID; }

    // {"bundleID":…,"appName":…,"style":…} in this order.
    JsonValue toJSON() const;
    // All three keys required; an unknown style fails. Throws JsonDecodingError.
    static StyleRule fromJSON(const JsonValue& value);

    friend bool operator==(const StyleRule&, const StyleRule&) = default;
};

namespace StyleRewrite {

inline constexpr std::string_view defaultModel = "gpt-4o-mini";

// The style of the first rule for exactly this bundle identifier; nothing
// without an identifier, without a rule, or when that rule says asIs.
std::optional<WritingStyle> style(const std::optional<std::string>& bundleID, const std::vector<StyleRule>& rules);

// The Japanese instructions for the style.
std::string systemPrompt(WritingStyle style);

// The chat-completions body: compact JSON, keys sorted, temperature 0.2;
// an empty model means defaultModel. Throws JsonEncodingError when the text
// is not valid UTF-8 (the writer's error).
std::string request(std::string_view text, WritingStyle style, std::string_view model);

// The first choice's message content, trimmed. Throws CloudError::http for a
// status outside 200...299 and CloudError::malformedResponse for an unusable reply.
std::string text(long status, std::string_view body);

// The rewritten text has at most max(2x, x + 40) user-perceived characters,
// x being the length of the original.
bool plausible(std::string_view original, std::string_view rewritten);

} // namespace StyleRewrite
} // namespace VoiceCore
