/*
 * Keeps secrets in a map keyed by the service and account pair. The store operations lock, then go
 * through touch(), which counts them and may throw, before they reach the map. items() and calls()
 * only lock, so inspecting the fake doesn't raise the count.
 */
#include "support/FakeSecretStore.h"

namespace TestSupport {

// The caller must hold mutex_, which isn't recursive. Counting comes before the throw, so calls()
// includes refused operations.
void FakeSecretStore::touch() {
    ++calls_;
    if (unavailable)
        throw Platform::SecretStoreError("secret store: no secret service (fake)");
}

std::optional<std::string> FakeSecretStore::find(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    touch();
    auto it = items_.find({service, account});
    if (it == items_.end())
        return std::nullopt;
    return it->second.secret;
}

void FakeSecretStore::store(const std::string& service, const std::string& account, const std::string& label,
                            const std::string& secret) {
    std::lock_guard lock(mutex_);
    touch();
    if (failStore)
        throw Platform::SecretStoreError("secret store: store refused (fake)");
    // Storing again under the same pair replaces both label and secret.
    items_[{service, account}] = Item{label, secret};
}

void FakeSecretStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    touch();
    items_.erase({service, account});
}

std::map<std::pair<std::string, std::string>, FakeSecretStore::Item> FakeSecretStore::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

int FakeSecretStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

} // namespace TestSupport
