#include "Platform/SecretStore.h"

#include "Platform/Paths.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// The real secret service exists only inside scripts/test.sh (a private
// gnome-keyring on a private session bus); run elsewhere, these tests skip.
bool keyringExpected() {
    return std::getenv("HUSHWRIGHT_TEST_KEYRING") != nullptr;
}

class LibsecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (keyringExpected())
            return;
        if (std::getenv("HUSHWRIGHT_TEST_SESSION") != nullptr)
            FAIL() << "scripts/test.sh runs, but its keyring service (scripts/services.d/keyring.sh) did not "
                      "start";
        GTEST_SKIP() << "no test keyring: run through scripts/test.sh, which starts gnome-keyring";
    }
    // Each test process keeps to its own service, so parallel tests never meet.
    const std::string service = "hushwright.test." + std::to_string(::getpid());
    std::unique_ptr<Platform::SecretStore> store = Platform::makeSecretStore();
};

TEST_F(LibsecretStoreTest, StoresReplacesAndRemovesItems) {
    EXPECT_EQ(store->find(service, "soniox"), std::nullopt);

    store->store(service, "soniox", "first", "key-1");
    store->store(service, "openAICompatible", "other", "key-2");
    EXPECT_EQ(store->find(service, "soniox"), "key-1");

    // Storing again replaces the item instead of adding a second one.
    store->store(service, "soniox", "second", "key-3 with spaces ");
    EXPECT_EQ(store->find(service, "soniox"), "key-3 with spaces ");
    store->remove(service, "soniox");
    EXPECT_EQ(store->find(service, "soniox"), std::nullopt);
    EXPECT_NO_THROW(store->remove(service, "soniox"));
    EXPECT_EQ(store->find(service, "openAICompatible"), "key-2");

    // Bytes come back as stored: empty data and bytes that are not UTF-8.
    store->store(service, "empty", "e", "");
    EXPECT_EQ(store->find(service, "empty"), "");
    const std::string binary("\xff\xfe\x00k", 4);
    store->store(service, "binary", "b", binary);
    EXPECT_EQ(store->find(service, "binary"), binary);

    for (const char* account : {"openAICompatible", "empty", "binary"})
        store->remove(service, account);
}

// The diagnostic copy keeps secrets of its own: it never reads the user's
// cloud keys, and what it stores never replaces them.
TEST_F(LibsecretStoreTest, TheDiagnosticCopySeesOnlyItsOwnItems) {
    store->store(service, "soniox", "user", "user-key");
    Platform::Paths::useDiagnosticFolders(true);
    auto diagnostic = Platform::makeSecretStore();
    Platform::Paths::useDiagnosticFolders(false);
    EXPECT_EQ(diagnostic->find(service, "soniox"), std::nullopt);
    diagnostic->store(service, "soniox", "diagnostic", "diagnostic-key");
    EXPECT_EQ(diagnostic->find(service, "soniox"), "diagnostic-key");
    EXPECT_EQ(store->find(service, "soniox"), "user-key");
    diagnostic->remove(service, "soniox");
    EXPECT_EQ(store->find(service, "soniox"), "user-key");
    store->remove(service, "soniox");
}

TEST(LibsecretStoreWithoutService, FailsWithAClearMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A child process with a session bus that does not exist; libsecret keeps
    // its connection per process, so this cannot run in the test process itself.
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/hushwright-bus", 1);
            auto store = Platform::makeSecretStore();
            int failures = 0;
            const auto check = [&](auto&& call) {
                try {
                    call();
                } catch (const Platform::SecretStoreError& e) {
                    if (std::string(e.what()).find("secret service") != std::string::npos)
                        ++failures;
                }
            };
            check([&] { store->find("s", "a"); });
            check([&] { store->store("s", "a", "l", "v"); });
            check([&] { store->remove("s", "a"); });
            std::exit(failures == 3 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
