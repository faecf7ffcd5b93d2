/*
 * Maps each cloud provider to one item in the secret store and translates the store's exceptions
 * into plain results. Reading turns a failure into an absent key, storing turns it into false, and
 * removal ignores it, so callers need not handle SecretStoreError.
 */
#include "Hushwright/Recognition/CloudKeychain.h"

#include "Hushwright/Recognition/TextEncoding.h"

namespace Hushwright {

namespace {

std::string account(VoiceCore::CloudProvider provider) {
    return std::string(VoiceCore::rawValue(provider));
}

} // namespace

std::optional<std::string> CloudKeychain::key(VoiceCore::CloudProvider provider) const {
    std::optional<std::string> stored;
    try {
        stored = store_.find(std::string(service), account(provider));
    } catch (const Platform::SecretStoreError&) {
        return std::nullopt;
    }
    // An unusable stored value is reported like a missing one, so callers that get a key can count
    // on non-empty, valid UTF-8.
    if (!stored || stored->empty() || !isValidUtf8(*stored))
        return std::nullopt;
    return stored;
}

bool CloudKeychain::setKey(const std::optional<std::string>& key, VoiceCore::CloudProvider provider) const {
    if (!key || key->empty()) {
        try {
            store_.remove(std::string(service), account(provider));
        } catch (const Platform::SecretStoreError&) {
            // Deletion results are never reported.
        }
        return true;
    }
    // Replacing in one step, rather than deleting first, keeps the old key when
    // the new one cannot be stored.
    try {
        const std::string label = "Hushwright: " + std::string(VoiceCore::rawValue(provider)) + " API key";
        store_.store(std::string(service), account(provider), label, *key);
        return true;
    } catch (const Platform::SecretStoreError&) {
        return false;
    }
}

void CloudKeychain::removeRetiredKeys() const {
    for (const auto& [engine, raw] : VoiceCore::EnumRawValues<VoiceCore::EngineID>::cases) {
        if (!VoiceCore::isRetired(engine))
            continue;
        // Old items sit under the same service with the engine's raw value as account. The try is
        // inside the loop so that one failed removal does not keep the remaining retired engines
        // from being handled.
        try {
            store_.remove(std::string(service), std::string(raw));
        } catch (const Platform::SecretStoreError&) {
        }
    }
}

} // namespace Hushwright
