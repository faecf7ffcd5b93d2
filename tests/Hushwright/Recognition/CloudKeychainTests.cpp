/*
 * Exercises CloudKeychain over a fake secret store. The tests write through the keychain and then
 * look into the same store directly, so they compare what is returned with what is really kept.
 * Between them they cover replacing, removing, undecodable data, a store that fails or is
 * unavailable, and the clearing of retired items.
 */
#include "Hushwright/Recognition/CloudKeychain.h"
#include "support/FakeSecretStore.h"

#include <gtest/gtest.h>

using Hushwright::CloudKeychain;
using VoiceCore::CloudProvider;

namespace {

class CloudKeychainTest : public ::testing::Test {
protected:
    TestSupport::FakeSecretStore store;
    // Built from the store, so it must stay declared after it: members are constructed in
    // declaration order.
    CloudKeychain keys{store};

    // Looks past the keychain at the raw item, so a test can tell an item that was removed from
    // one that is merely not returned.
    std::optional<std::string> stored(const std::string& account) {
        auto items = store.items();
        auto it = items.find({"pamuli.cloud", account});
        if (it == items.end())
            return std::nullopt;
        return it->second.secret;
    }
};

TEST_F(CloudKeychainTest, KeepsOneItemPerProviderUnderItsRawValue) {
    EXPECT_TRUE(keys.setKey(" sk-open ", CloudProvider::openAICompatible));
    EXPECT_TRUE(keys.setKey("so-1", CloudProvider::soniox));
    EXPECT_TRUE(keys.setKey("so-2", CloudProvider::soniox));

    EXPECT_EQ(store.items().size(), 2u);
    EXPECT_EQ(stored("openAICompatible"), " sk-open ");
    EXPECT_EQ(stored("soniox"), "so-2");
    EXPECT_EQ(keys.key(CloudProvider::openAICompatible), " sk-open "); // untrimmed
    EXPECT_EQ(keys.key(CloudProvider::soniox), "so-2");
}

TEST_F(CloudKeychainTest, AnAbsentOrEmptyKeyRemovesTheItem) {
    for (const std::optional<std::string>& none :
         {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        // Stored anew in each round, so that the removal below has an item to remove.
        ASSERT_TRUE(keys.setKey("k", CloudProvider::soniox));
        EXPECT_TRUE(keys.setKey(none, CloudProvider::soniox));
        EXPECT_EQ(keys.key(CloudProvider::soniox), std::nullopt);
        EXPECT_EQ(stored("soniox"), std::nullopt);
    }
}

TEST_F(CloudKeychainTest, ReadsUnusableDataAsNoKey) {
    // 0xFF never occurs in UTF-8, and 0xC3 opens a two-byte sequence that is cut off here, so
    // neither string can be read as text.
    for (const std::string& data : {std::string(), std::string("\xff\xfe"), std::string("ab\xc3")}) {
        store.store("pamuli.cloud", "soniox", "l", data);
        EXPECT_EQ(keys.key(CloudProvider::soniox), std::nullopt) << data.size();
    }
    store.store("pamuli.cloud", "soniox", "l", "キー");
    EXPECT_EQ(keys.key(CloudProvider::soniox), "キー");
}

TEST_F(CloudKeychainTest, AFailedReplacementKeepsTheOldKey) {
    ASSERT_TRUE(keys.setKey("old", CloudProvider::openAICompatible));
    store.failStore = true;
    EXPECT_FALSE(keys.setKey("new", CloudProvider::openAICompatible));
    EXPECT_EQ(keys.key(CloudProvider::openAICompatible), "old");
}

TEST_F(CloudKeychainTest, WithoutASecretServiceNothingIsReadOrStored) {
    ASSERT_TRUE(keys.setKey("old", CloudProvider::soniox));
    store.unavailable = true;
    EXPECT_EQ(keys.key(CloudProvider::soniox), std::nullopt);
    EXPECT_FALSE(keys.setKey("new", CloudProvider::soniox));
    EXPECT_TRUE(keys.setKey(std::nullopt, CloudProvider::soniox));
    EXPECT_NO_THROW(keys.removeRetiredKeys());
    // The outage left the item untouched, so the old key is readable again.
    store.unavailable = false;
    EXPECT_EQ(keys.key(CloudProvider::soniox), "old");
}

TEST_F(CloudKeychainTest, RemovesOnlyTheRetiredEnginesItems) {
    keys.removeRetiredKeys();
    EXPECT_TRUE(store.items().empty());

    store.store("pamuli.cloud", "gemini", "l", "g");
    store.store("other.service", "gemini", "l", "x");
    ASSERT_TRUE(keys.setKey("s", CloudProvider::soniox));
    keys.removeRetiredKeys();
    EXPECT_EQ(stored("gemini"), std::nullopt);
    EXPECT_EQ(stored("soniox"), "s");
    // The two left are the soniox key and the gemini item of the other service: the account name
    // alone does not make an item retired.
    EXPECT_EQ(store.items().size(), 2u);
}

} // namespace
