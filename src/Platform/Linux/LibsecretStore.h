#pragma once
// libsecret backend of Platform::SecretStore: items of one schema with the
// attributes "service" and "account" in the default collection (the login
// keyring), which the secret service locks with the user's session.

#include "Platform/SecretStore.h"

namespace Platform::Linux {

class LibsecretStore final : public SecretStore {
public:
    std::optional<std::string> find(const std::string& service, const std::string& account) override;
    void store(const std::string& service, const std::string& account, const std::string& label,
               const std::string& secret) override;
    void remove(const std::string& service, const std::string& account) override;
};

} // namespace Platform::Linux
