#pragma once
// The desktop's user defaults: a small key-value store of Booleans, texts and
// byte values that outlives the process, kept as one JSON file under the XDG
// config folder and replaced atomically on every change.
//
//   Platform::FileUserDefaults defaults(Platform::FileUserDefaults::defaultFile().value());
//   defaults.setData("Hushwright.Settings.v1", bytes);
//   auto stored = defaults.data("Hushwright.Settings.v1");   // nothing when absent or not bytes
//
// Thread rule: every call is synchronous and may come from any thread.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "VoiceCore/Json.h"

namespace Platform {

class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // Each getter answers only for a value of its own kind; a value of another
    // kind reads as absent (a Boolean key holding text is "not a Boolean").
    virtual std::optional<std::string> data(std::string_view key) const = 0;
    virtual std::optional<bool> boolean(std::string_view key) const = 0;
    virtual std::optional<std::string> string(std::string_view key) const = 0;

    // Each setter replaces whatever the key held and returns false when the
    // change could not be made durable; the old value then stays in effect.
    virtual bool setData(std::string_view key, std::string_view bytes) = 0;
    virtual bool setBoolean(std::string_view key, bool value) = 0;
    virtual bool setString(std::string_view key, std::string_view value) = 0;
    virtual bool remove(std::string_view key) = 0;
};

// The file-backed store. The file holds one JSON object; Booleans and texts are
// JSON values, byte values are {"data": "<base64>"}. Keys this version does not
// read (written by a newer one) are kept as they are.
class FileUserDefaults final : public UserDefaults {
public:
    // $XDG_CONFIG_HOME/Hushwright/user-defaults.json; nothing without a config folder.
    static std::optional<std::filesystem::path> defaultFile();

    // Reads the file once. A file that is not a JSON object is moved aside to
    // "<name>.unreadable" (replacing an older one) so no write destroys it, and
    // the store starts empty.
    explicit FileUserDefaults(std::filesystem::path file);

    // The file holds a few small records; anything larger is not ours.
    static constexpr std::size_t largestFileBytes = 4 * 1024 * 1024;

    std::optional<std::string> data(std::string_view key) const override;
    std::optional<bool> boolean(std::string_view key) const override;
    std::optional<std::string> string(std::string_view key) const override;

    bool setData(std::string_view key, std::string_view bytes) override;
    bool setBoolean(std::string_view key, bool value) override;
    bool setString(std::string_view key, std::string_view value) override;
    bool remove(std::string_view key) override;

    const std::filesystem::path& file() const { return file_; }

private:
    bool change(std::string_view key, std::optional<VoiceCore::JsonValue> value);
    bool write(const VoiceCore::JsonValue& document) const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    VoiceCore::JsonValue values_;
};

// A store that lives only as long as the object, for tools and diagnostic modes.
class MemoryUserDefaults final : public UserDefaults {
public:
    std::optional<std::string> data(std::string_view key) const override;
    std::optional<bool> boolean(std::string_view key) const override;
    std::optional<std::string> string(std::string_view key) const override;

    bool setData(std::string_view key, std::string_view bytes) override;
    bool setBoolean(std::string_view key, bool value) override;
    bool setString(std::string_view key, std::string_view value) override;
    bool remove(std::string_view key) override;

    // Every setter fails and changes nothing, as on a full disk.
    bool failWrites = false;

private:
    struct Value {
        enum class Kind { data, boolean, string } kind;
        std::string text;
        bool flag = false;
    };
    bool put(std::string_view key, Value value);
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
};

namespace Base64 {
std::string encode(std::string_view bytes);
// Nothing when `text` is not canonical base64 (padding required).
std::optional<std::string> decode(std::string_view text);
}  // namespace Base64

}  // namespace Platform
