#pragma once
// The persisted settings record (stored as JSON under "Hushwright.Settings.v1").
// For now it holds the fields the style rewrite and correction learning read;
// the other settings join it as their features arrive.
//
//   auto settings = Hushwright::AppSettings::fromJSON(VoiceCore::json::parse(stored));
//   if (settings.styleRewriteEnabled.value_or(false)) ...
//
// A plain value; copy it freely between threads.

#include "VoiceCore/Json.h"
#include "VoiceCore/StyleRewrite.h"

#include <optional>
#include <string>
#include <vector>

namespace Hushwright {

struct AppSettings {
    std::optional<bool> styleRewriteEnabled;
    // Decoded only when present.
    std::optional<std::vector<VoiceCore::StyleRule>> styleRules;
    // The chat model of the style rewrite; absent or empty means StyleRewrite::defaultModel.
    std::optional<std::string> styleModel;
    // Pending learning candidates are assessed only while this is on.
    bool correctionLearningEnabled = false;

    // Absent optionals are left out.
    VoiceCore::JsonValue toJSON() const;
    // Unknown keys are ignored; absent ones keep their defaults. Throws
    // VoiceCore::JsonDecodingError for a value of the wrong kind or a bad rule.
    static AppSettings fromJSON(const VoiceCore::JsonValue& value);

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

} // namespace Hushwright
