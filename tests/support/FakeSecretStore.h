#pragma once
// In-memory Platform::SecretStore for unit tests, with switches for the
// failures a real secret service can have.

#include "Platform/SecretStore.h"

#include <map>
#include <mutex>
#include <utility>

namespace TestSupport {

class FakeSecretStore final : public Platform::SecretStore {
public:
    struct Item {
        std::string label;
        std::string secret;
    };

    std::optional<std::string> find(const std::string& service, const std::string& account) override;
    void store(const std::string& service, const std::string& account, const std::string& label,
               const std::string& secret) override;
    void remove(const std::string& service, const std::string& account) override;

    // Every call throws, as when no secret service answers.
    bool unavailable = false;
    // store() throws and leaves the items as they were.
    bool failStore = false;

    std::map<std::pair<std::string, std::string>, Item> items() const;
    int calls() const;

private:
    void touch();
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Item> items_;
    int calls_ = 0;
};

} // namespace TestSupport
