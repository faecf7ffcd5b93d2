#pragma once
// The desktop's secret store: small secrets addressed by a service and an
// account, kept encrypted by the session's secret service and readable only
// while the user's keyring is unlocked. There is no plain-text fallback.
//
//   auto store = Platform::makeSecretStore();
//   store->store("pamuli.cloud", "soniox", "Soniox API key", key);   // replaces any old value
//   std::optional<std::string> k = store->find("pamuli.cloud", "soniox");
//
// Thread rule: calls are synchronous and may come from any thread.
// Every call throws SecretStoreError when no secret service answers.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace Platform {

class SecretStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The stored bytes, or nothing when there is no such item.
    virtual std::optional<std::string> find(const std::string& service, const std::string& account) = 0;

    // Stores the bytes under (service, account), replacing an existing item in one
    // step: when this throws, the previous value is still there.
    virtual void store(const std::string& service, const std::string& account, const std::string& label,
                       const std::string& secret) = 0;

    // Removes the item; no item is not an error.
    virtual void remove(const std::string& service, const std::string& account) = 0;
};

// The Linux backend (libsecret over the session bus).
std::unique_ptr<SecretStore> makeSecretStore();

} // namespace Platform
