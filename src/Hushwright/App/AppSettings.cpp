#include "Hushwright/App/AppSettings.h"

namespace Hushwright {

VoiceCore::JsonValue AppSettings::toJSON() const {
    VoiceCore::JsonValue object = VoiceCore::JsonValue::object();
    if (styleRewriteEnabled)
        object["styleRewriteEnabled"] = *styleRewriteEnabled;
    if (styleRules) {
        VoiceCore::JsonValue rules = VoiceCore::JsonValue::array();
        for (const auto& rule : *styleRules)
            rules.push_back(rule.toJSON());
        object["styleRules"] = std::move(rules);
    }
    if (styleModel)
        object["styleModel"] = *styleModel;
    object["correctionLearningEnabled"] = correctionLearningEnabled;
    return object;
}

AppSettings AppSettings::fromJSON(const VoiceCore::JsonValue& value) {
    namespace json = VoiceCore::json;
    if (!value.is_object())
        throw VoiceCore::JsonDecodingError(VoiceCore::JsonDecodingError::Kind::wrongType, "",
                                           "expected an object");
    AppSettings settings;
    settings.styleRewriteEnabled = json::optionalBool(value, "styleRewriteEnabled");
    if (json::has(value, "styleRules"))
        settings.styleRules = json::requireArrayOf(value, "styleRules", VoiceCore::StyleRule::fromJSON);
    settings.styleModel = json::optionalString(value, "styleModel");
    settings.correctionLearningEnabled =
        json::optionalBool(value, "correctionLearningEnabled").value_or(false);
    return settings;
}

} // namespace Hushwright
