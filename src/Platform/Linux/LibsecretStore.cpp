/*
 * Keeps secrets in the desktop's secret service through libsecret's blocking calls. The
 * constructor fills one schema, and find, store and remove pass it along with the service and
 * account that identify an item. Each of the three starts with a null GError, and a failure leaves
 * through raise() as a SecretStoreError.
 */
#include "Platform/Linux/LibsecretStore.h"

#include "Platform/Paths.h"

#include <libsecret/secret.h>

namespace Platform {

std::unique_ptr<SecretStore> makeSecretStore() {
    return std::make_unique<Linux::LibsecretStore>();
}

} // namespace Platform

namespace Platform::Linux {

namespace {

// Takes ownership of the error and throws it with the operation named.
[[noreturn]] void raise(const char* operation, GError* error) {
    std::string message = std::string("secret store: cannot ") + operation +
                          " (is a secret service running and unlocked on the session bus?)";
    // store() can arrive here with a null error. Otherwise the text is copied before g_error_free
    // releases it.
    if (error != nullptr) {
        message += ": ";
        message += error->message;
        g_error_free(error);
    }
    throw SecretStoreError(message);
}

struct ValueDeleter {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

} // namespace

// SecretSchema holds only a pointer to its name, so the string lives beside it, on the heap at a
// fixed address; moving a Schema could leave value.name dangling.
struct LibsecretStore::Schema {
    std::string name = "org.hushwright.Secret" + std::string(Paths::copySuffix());
    SecretSchema value{};
};

LibsecretStore::LibsecretStore() : schema_(std::make_unique<Schema>()) {
    SecretSchema& s = schema_->value;
    s.name = schema_->name.c_str();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name ends the attribute list.
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
}

LibsecretStore::~LibsecretStore() = default;

std::optional<std::string> LibsecretStore::find(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueDeleter> value(secret_password_lookup_binary_sync(
        &schema_->value, nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr));
    if (error != nullptr)
        raise("read a secret", error);
    // No error and no value means that nothing matched, which is a normal answer and not a
    // failure.
    if (!value)
        return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // The length is passed on, so a secret with zero bytes inside comes back whole.
    return std::string(bytes, length);
}

void LibsecretStore::store(const std::string& service, const std::string& account, const std::string& label,
                           const std::string& secret) {
    GError* error = nullptr;
    // The secret service replaces an item with the same attributes in one step.
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
    const gboolean ok = secret_password_store_binary_sync(&schema_->value, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                          value, nullptr, &error, "service", service.c_str(),
                                                          "account", account.c_str(), nullptr);
    // Released before the check, because raise() does not return.
    secret_value_unref(value);
    if (!ok || error != nullptr)
        raise("store a secret", error);
}

void LibsecretStore::remove(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    secret_password_clear_sync(&schema_->value, nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    // The returned flag is ignored: false without an error means there was no such item, so
    // removing an absent secret succeeds.
    if (error != nullptr)
        raise("remove a secret", error);
}

} // namespace Platform::Linux
