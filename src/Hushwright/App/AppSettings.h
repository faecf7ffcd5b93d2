#pragma once
// The settings record: every user preference of the dictation flow, stored as
// one JSON document under the user-defaults key "Hushwright.Settings.v1".
//
//   auto settings = Hushwright::AppSettings::load({.defaults = defaults});   // never fails, writes back
//   settings.engine = VoiceCore::EngineID::qwen06;
//   settings.save([&](std::string_view bytes) { return AppSettings::persist(defaults, bytes); });
//
// A plain value; copy it freely between threads. load() and save() touch the
// user defaults and belong to the main thread.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Hushwright/Input/ShortcutMonitor.h"
#include "Platform/UserDefaults.h"
#include "VoiceCore/Json.h"
#include "VoiceCore/Models.h"
#include "VoiceCore/RecognitionLanguage.h"
#include "VoiceCore/RecordingKeyBinding.h"
#include "VoiceCore/StyleRewrite.h"

namespace Hushwright {

// Which recording key the key monitor watches; stored as its case name.
using RecordingKey = ShortcutMonitor::Key;

}  // namespace Hushwright

namespace Hushwright {

struct AppSettings {
    static constexpr std::string_view defaultsKey = "Hushwright.Settings.v1";
    // Where a stored document that does not decode is kept before the default
    // record replaces it, so that nothing the user set is lost for good.
    static constexpr std::string_view undecodableBackupKey = "Hushwright.Settings.v1.undecodable";

    VoiceCore::EngineID engine = VoiceCore::EngineID::whisperTurbo;
    VoiceCore::MemoryPolicy memoryPolicy = VoiceCore::MemoryPolicy::auto3min;
    VoiceCore::RecordingMode recordingMode = VoiceCore::RecordingMode::hold;
    RecordingKey shortcut = RecordingKey::fn;
    // Used when shortcut is custom.
    std::optional<VoiceCore::RecordingKeyBinding> customShortcut;
    // Engine raw value -> Whisper file, Qwen folder or cloud model name.
    std::map<std::string, std::string> modelPaths;
    bool automaticPaste = true;
    // Pending learning candidates are assessed only while this is on.
    bool correctionLearningEnabled = false;
    // 1 once the one-time switch to Whisper has run.
    std::optional<std::int64_t> whisperPreferenceRevision;
    // Absent: Japanese first, English second.
    std::optional<VoiceCore::RecognitionLanguagePreferences> languagePreferences;
    std::optional<bool> recordingPreviewEnabled;  // absent: on
    std::optional<std::string> cloudBaseURL;      // absent or empty: the provider's default
    std::optional<bool> fillerRemovalEnabled;     // absent: on
    std::optional<bool> cloudTermsEnabled;        // absent: off
    std::optional<bool> soundFeedbackEnabled;     // absent: on
    std::optional<bool> styleRewriteEnabled;      // absent: off
    std::optional<std::vector<VoiceCore::StyleRule>> styleRules;
    // The chat model of the style rewrite; absent or empty means StyleRewrite::defaultModel.
    std::optional<std::string> styleModel;

    // The modelPaths entry of the selected engine, or "".
    std::string modelPath() const;
    VoiceCore::RecognitionLanguagePreferences effectiveLanguages() const;
    bool effectiveRecordingPreview() const { return recordingPreviewEnabled.value_or(true); }
    bool effectiveFillerRemoval() const { return fillerRemovalEnabled.value_or(true); }
    bool effectiveSoundFeedback() const { return soundFeedbackEnabled.value_or(true); }
    bool effectiveCloudTerms() const { return cloudTermsEnabled.value_or(false); }

    // The seven required keys always, the optional ones only when present; in field order.
    VoiceCore::JsonValue toJSON() const;
    // Unknown keys are ignored, null optionals are absent. Throws
    // VoiceCore::JsonDecodingError for a missing required key, a value of the
    // wrong kind or a raw string that names no case.
    static AppSettings fromJSON(const VoiceCore::JsonValue& value);
    // Compact JSON text; throws VoiceCore::JsonEncodingError.
    std::string encoded() const;

    // What load() needs of its surroundings.
    struct LoadEnvironment {
        Platform::UserDefaults& defaults;
        // The bundle's list of model locations (engine raw value -> absolute path); optional.
        std::optional<std::filesystem::path> modelLocations;
        // Deletes the stored keys of retired providers.
        std::function<void()> removeRetiredKeys;
        // Whether a Whisper model file is usable; by default the model validator with the local limits.
        std::function<bool(const std::filesystem::path&)> whisperModelIsValid;
    };

    // The bundle's "ModelLocations.json": an object of engine raw value to path.
    // None when the file is missing or unreadable, is no JSON object, or holds
    // any value that is not a string.
    static std::optional<std::map<std::string, std::string>> readModelLocations(const std::filesystem::path& file);
    static constexpr std::size_t largestModelLocationsBytes = 64 * 1024;

    // The effective record: the stored one (or the default record when there is
    // none or it does not decode), with bundle paths merged, the retired engine
    // gone and the one-time Whisper switch applied; always written back.
    static AppSettings load(const LoadEnvironment& environment);

    // Encodes and hands the bytes to `persist`; false when encoding fails.
    bool save(const std::function<bool(std::string_view)>& persist) const;
    // The default persist step: write under defaultsKey, read back, compare byte for byte.
    static bool persist(Platform::UserDefaults& defaults, std::string_view bytes);

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

}  // namespace Hushwright
