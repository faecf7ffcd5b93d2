#pragma once
// The user's API keys of the cloud providers, one secret-store item per
// provider (service "pamuli.cloud", account the provider's raw value).
//
//   Hushwright::CloudKeychain keys(secretStore);
//   keys.setKey("sk-...", VoiceCore::CloudProvider::openAICompatible);
//   auto key = keys.key(VoiceCore::CloudProvider::openAICompatible);   // nothing when absent
//
// Nothing is cached: every call goes to the store. Safe from any thread when
// the store is.

#include "Platform/SecretStore.h"
#include "VoiceCore/Models.h"

#include <optional>
#include <string>
#include <string_view>

namespace Hushwright {

class CloudKeychain {
public:
    static constexpr std::string_view service = "pamuli.cloud";

    explicit CloudKeychain(Platform::SecretStore& store) : store_(store) {}

    // The stored key, exactly as stored; nothing when there is none, when it is
    // empty or not UTF-8, or when the store cannot be reached.
    std::optional<std::string> key(VoiceCore::CloudProvider provider) const;

    // An absent or empty key removes the provider's item and returns true.
    // Otherwise the key replaces the stored one; false when that failed, in which
    // case the previous key is kept.
    bool setKey(const std::optional<std::string>& key, VoiceCore::CloudProvider provider) const;

    // Deletes the items of retired engines (gemini).
    void removeRetiredKeys() const;

private:
    Platform::SecretStore& store_;
};

} // namespace Hushwright
