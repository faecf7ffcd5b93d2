#pragma once
// libsecret backend of Platform::SecretStore: items of one schema with the
// attributes "service" and "account" in the default collection (the login
// keyring), which the secret service locks with the user's session. The
// diagnostic copy's items have a schema of their own, so it never reads or
// replaces the user's secrets; the copy is the one Paths names at construction.

#include <memory>

#include "Platform/SecretStore.h"

namespace Platform::Linux {

class LibsecretStore final : public SecretStore {
public:
    LibsecretStore();
    ~LibsecretStore() override;
    LibsecretStore(const LibsecretStore&) = delete;
    LibsecretStore& operator=(const LibsecretStore&) = delete;

    std::optional<std::string> find(const std::string& service, const std::string& account) override;
    void store(const std::string& service, const std::string& account, const std::string& label,
               const std::string& secret) override;
    void remove(const std::string& service, const std::string& account) override;

private:
    struct Schema;
    std::unique_ptr<Schema> schema_;
};

} // namespace Platform::Linux
