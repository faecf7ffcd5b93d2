/*
 * Converts the settings record to and from JSON and brings a stored record up to date when it is
 * loaded. load takes the bytes from the user defaults, decodes them through fromJSON, fills in
 * missing model paths, adjusts the engine choice and writes the result back through save and
 * persist. toJSON and fromJSON have to agree on key names, because a field known to one of them
 * alone does not survive that round trip. Decoding is all or nothing: one bad field makes load
 * keep a backup of the bytes and start from a fresh record.
 */
#include "Hushwright/App/AppSettings.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "Hushwright/Recognition/LocalModelLimits.h"
#include "Platform/BoundedFile.h"
#include "VoiceCore/ModelValidator.h"

namespace Hushwright {

namespace json = VoiceCore::json;
using VoiceCore::EngineID;
using VoiceCore::JsonDecodingError;
using VoiceCore::JsonValue;

// An empty string means no path for the current engine, whether the entry is missing or stored
// empty. load treats the two alike as well.
std::string AppSettings::modelPath() const {
    auto it = modelPaths.find(std::string(VoiceCore::rawValue(engine)));
    return it == modelPaths.end() ? std::string() : it->second;
}

// The fallback is computed on request and not stored, so languagePreferences stays unset and
// toJSON leaves its key out.
VoiceCore::RecognitionLanguagePreferences AppSettings::effectiveLanguages() const {
    if (languagePreferences)
        return *languagePreferences;
    return VoiceCore::RecognitionLanguagePreferences(VoiceCore::RecognitionLanguage::japanese,
                                                     VoiceCore::RecognitionLanguage::english);
}

// The fields written without a condition are the ones fromJSON requires. An optional field is
// written only when set, so "never chosen" stays distinct from false or an empty text after a
// reload.
JsonValue AppSettings::toJSON() const {
    JsonValue object = JsonValue::object();
    object["engine"] = json::enumValue(engine);
    object["memoryPolicy"] = json::enumValue(memoryPolicy);
    object["recordingMode"] = json::enumValue(recordingMode);
    object["shortcut"] = json::enumValue(shortcut);
    if (customShortcut)
        object["customShortcut"] = customShortcut->toJSON();
    JsonValue paths = JsonValue::object();
    for (const auto& [engineName, path] : modelPaths)
        paths[engineName] = path;
    object["modelPaths"] = std::move(paths);
    object["automaticPaste"] = automaticPaste;
    object["correctionLearningEnabled"] = correctionLearningEnabled;
    if (whisperPreferenceRevision)
        object["whisperPreferenceRevision"] = *whisperPreferenceRevision;
    if (languagePreferences)
        object["languagePreferences"] = languagePreferences->toJSON();
    if (recordingPreviewEnabled)
        object["recordingPreviewEnabled"] = *recordingPreviewEnabled;
    if (cloudBaseURL)
        object["cloudBaseURL"] = *cloudBaseURL;
    if (fillerRemovalEnabled)
        object["fillerRemovalEnabled"] = *fillerRemovalEnabled;
    if (cloudTermsEnabled)
        object["cloudTermsEnabled"] = *cloudTermsEnabled;
    if (soundFeedbackEnabled)
        object["soundFeedbackEnabled"] = *soundFeedbackEnabled;
    if (styleRewriteEnabled)
        object["styleRewriteEnabled"] = *styleRewriteEnabled;
    if (styleRules) {
        // A set but empty list still writes its key, as []. fromJSON goes by the presence of the
        // key, so this differs from an unset list.
        JsonValue rules = JsonValue::array();
        for (const auto& rule : *styleRules)
            rules.push_back(rule.toJSON());
        object["styleRules"] = std::move(rules);
    }
    if (styleModel)
        object["styleModel"] = *styleModel;
    return object;
}

namespace {

// A missing key gives no value, but a key whose content does not decode throws: a damaged entry is
// not passed off as an absent one.
template <class Decode>
auto optionalObject(const JsonValue& object, std::string_view key, Decode&& decode)
    -> std::optional<std::invoke_result_t<Decode&, const JsonValue&>> {
    if (!json::has(object, key))
        return std::nullopt;
    try {
        return decode(object.find(key).value());
    } catch (const JsonDecodingError& e) {
        // The nested decoder knows only its own fields; adding the key makes the error name the
        // place within the whole record.
        throw e.prefixed(key);
    }
}

// A single path that is not a string rejects the whole map, and with it the record. Engine names
// are not checked here, so an entry under an unknown name is kept and written back.
std::map<std::string, std::string> decodeModelPaths(const JsonValue& object) {
    const JsonValue& paths = json::require(object, "modelPaths");
    if (!paths.is_object())
        throw JsonDecodingError(JsonDecodingError::Kind::wrongType, "modelPaths", "expected an object");
    std::map<std::string, std::string> out;
    for (const auto& [engineName, path] : paths.items()) {
        if (!path.is_string())
            throw JsonDecodingError(JsonDecodingError::Kind::wrongType, "modelPaths." + engineName,
                                    "expected a string");
        out[engineName] = path.get<std::string>();
    }
    return out;
}

} // namespace

// The first required field that is missing or wrong throws. A field added later should therefore
// be read as optional: records stored before it existed lack the key, and requiring it would make
// load replace all of the user's settings with fresh ones.
AppSettings AppSettings::fromJSON(const JsonValue& value) {
    json::requireObject(value);
    AppSettings settings;
    settings.engine = json::requireEnum<EngineID>(value, "engine");
    settings.memoryPolicy = json::requireEnum<VoiceCore::MemoryPolicy>(value, "memoryPolicy");
    settings.recordingMode = json::requireEnum<VoiceCore::RecordingMode>(value, "recordingMode");
    settings.shortcut = json::requireEnum<RecordingKey>(value, "shortcut");
    settings.customShortcut = optionalObject(value, "customShortcut", VoiceCore::RecordingKeyBinding::fromJSON);
    settings.modelPaths = decodeModelPaths(value);
    settings.automaticPaste = json::requireBool(value, "automaticPaste");
    settings.correctionLearningEnabled = json::requireBool(value, "correctionLearningEnabled");
    settings.whisperPreferenceRevision = json::optionalInt64(value, "whisperPreferenceRevision");
    settings.languagePreferences =
        optionalObject(value, "languagePreferences", VoiceCore::RecognitionLanguagePreferences::fromJSON);
    settings.recordingPreviewEnabled = json::optionalBool(value, "recordingPreviewEnabled");
    settings.cloudBaseURL = json::optionalString(value, "cloudBaseURL");
    settings.fillerRemovalEnabled = json::optionalBool(value, "fillerRemovalEnabled");
    settings.cloudTermsEnabled = json::optionalBool(value, "cloudTermsEnabled");
    settings.soundFeedbackEnabled = json::optionalBool(value, "soundFeedbackEnabled");
    settings.styleRewriteEnabled = json::optionalBool(value, "styleRewriteEnabled");
    if (json::has(value, "styleRules"))
        settings.styleRules = json::requireArrayOf(value, "styleRules", VoiceCore::StyleRule::fromJSON);
    settings.styleModel = json::optionalString(value, "styleModel");
    return settings;
}

std::string AppSettings::encoded() const {
    return json::dump(toJSON());
}

// The record is encoded completely before persistStep runs, so a failed encoding returns false and
// leaves what is stored untouched. Otherwise the result is whatever persistStep reports.
bool AppSettings::save(const std::function<bool(std::string_view)>& persistStep) const {
    std::string bytes;
    try {
        bytes = encoded();
    } catch (const VoiceCore::JsonEncodingError&) {
        return false;
    }
    return persistStep(bytes);
}

// Success is judged by reading the value back: it counts as stored only when the same bytes
// return.
bool AppSettings::persist(Platform::UserDefaults& defaults, std::string_view bytes) {
    defaults.setData(defaultsKey, bytes);
    const auto readBack = defaults.data(defaultsKey);
    return readBack && *readBack == bytes;
}

namespace {

// The validator reports a bad model by throwing, which becomes a plain no here, so load carries on
// with the engine it has.
bool validWhisperModel(const std::filesystem::path& file) {
    try {
        VoiceCore::ModelValidator::validateWhisper(file, localModelLimits);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

// The list is taken whole or not at all. With {"a": "/x", "b": 5} the number makes the result
// empty, and the good path for "a" is not used either.
std::optional<std::map<std::string, std::string>> AppSettings::readModelLocations(const std::filesystem::path& file) {
    std::string text;
    try {
        // The installed folder's file, but anything may stand in its place.
        text = Platform::readBoundedFile(file, largestModelLocationsBytes);
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
    try {
        const JsonValue list = json::parse(text);
        if (!list.is_object())
            return std::nullopt;
        std::map<std::string, std::string> out;
        for (const auto& [engineName, path] : list.items()) {
            if (!path.is_string())
                return std::nullopt;
            out[engineName] = path.get<std::string>();
        }
        return out;
    } catch (const JsonDecodingError&) {
        return std::nullopt;
    }
}

AppSettings AppSettings::load(const LoadEnvironment& environment) {
    // A fresh record starts on right Alt: most PC keyboards handle Fn in their
    // firmware and never send it. A stored key is kept as it is.
    auto fresh = [] {
        AppSettings made;
        made.shortcut = RecordingKey::rightOption;
        return made;
    };
    AppSettings settings = fresh();
    if (auto stored = environment.defaults.data(defaultsKey)) {
        try {
            settings = json::decodeText(*stored, AppSettings::fromJSON);
        } catch (const JsonDecodingError&) {
            // The write-back below replaces the document; keep its bytes first.
            environment.defaults.setData(undecodableBackupKey, *stored);
            settings = fresh();
        }
    }

    // The list only fills gaps: a non-empty path in the record stays. Going through the known
    // engines also ignores names in the list that belong to none of them.
    if (environment.modelLocations) {
        if (auto list = readModelLocations(*environment.modelLocations)) {
            for (EngineID candidate : VoiceCore::allCases<EngineID>()) {
                const std::string name(VoiceCore::rawValue(candidate));
                if (auto it = settings.modelPaths.find(name); it != settings.modelPaths.end() && !it->second.empty())
                    continue;
                auto listed = list->find(name);
                if (listed == list->end())
                    continue;
                // The overload with an error code does not throw for a path that cannot be
                // examined; such a path counts as absent and the gap remains.
                std::error_code error;
                if (std::filesystem::exists(listed->second, error))
                    settings.modelPaths[name] = listed->second;
            }
        }
    }

    // Not tied to the revision below, so it applies on any load that finds this engine stored.
    if (settings.engine == EngineID::gemini)
        settings.engine = EngineID::whisperTurbo;
    // This has to follow the filling above, or a path listed for a retired engine would get back
    // into the record.
    for (EngineID candidate : VoiceCore::allCases<EngineID>())
        if (VoiceCore::isRetired(candidate))
            settings.modelPaths.erase(std::string(VoiceCore::rawValue(candidate)));
    if (environment.removeRetiredKeys)
        environment.removeRetiredKeys();

    // A one-time switch to whisperTurbo, taken when the revision is unset or not 1 and the model
    // is valid. It runs after the gaps are filled, so a path just taken from the list counts too.
    if (settings.whisperPreferenceRevision != 1) {
        auto it = settings.modelPaths.find(std::string(VoiceCore::rawValue(EngineID::whisperTurbo)));
        if (it != settings.modelPaths.end() && !it->second.empty()) {
            const bool valid = environment.whisperModelIsValid ? environment.whisperModelIsValid(it->second)
                                                               : validWhisperModel(it->second);
            if (valid)
                settings.engine = EngineID::whisperTurbo;
        }
        // Set even when no valid model was found, so the switch is not tried again. A user who
        // later picks another engine keeps it, because the next load finds 1 and skips this block.
        settings.whisperPreferenceRevision = 1;
    }

    // The result is not needed: the settings are returned even if the write fails. The next load
    // then starts from what is still stored and goes through the same steps again.
    settings.save([&](std::string_view bytes) { return persist(environment.defaults, bytes); });
    return settings;
}

} // namespace Hushwright
