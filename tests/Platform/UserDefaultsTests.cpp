/*
 * Checks the Base64 helper and the file-backed defaults store. The store tests write values
 * through one FileUserDefaults, then look at the file itself or read it through a second instance,
 * so that what counts is what reached the disk. Others start from a file that is damaged, placed
 * by someone else or impossible to write. There the store must stay usable, keep the old bytes
 * aside and report a failed write.
 */
#include "Platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "support/HostileFiles.h"
#include "support/ModelFixtures.h"

namespace {

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
    // Lengths 0 to 3 cover each form of padding. The explicit length 9 keeps the last string from
    // ending at its leading zero byte.
    for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                              std::string("\x00\xff\x10 bytes", 9)})
        EXPECT_EQ(Platform::Base64::decode(Platform::Base64::encode(bytes)), bytes);
    EXPECT_EQ(Platform::Base64::encode("foob"), "Zm9vYg==");
    // In turn: a length that is no multiple of 4, padding before the end, a character outside the
    // alphabet, and padding at the front.
    for (const char* bad : {"Zm9", "Zm=v", "Zm9v!A==", "=AAA"})
        EXPECT_FALSE(Platform::Base64::decode(bad)) << bad;
}

TEST(FileUserDefaults, KeepsValuesAcrossInstancesWithTheirKinds) {
    ModelFixtures::TemporaryFolder folder;
    // The two parent folders do not exist yet, so the first write has to create them.
    const auto file = folder.path() / "config" / "Hushwright" / "user-defaults.json";
    {
        Platform::FileUserDefaults defaults(file);
        EXPECT_TRUE(defaults.setData("blob", std::string("{\"a\":1}\xff", 8)));
        EXPECT_TRUE(defaults.setBoolean("flag", false));
        EXPECT_TRUE(defaults.setString("folder", "/opt/ハッシュ"));
        EXPECT_TRUE(defaults.setString("gone", "x"));
        EXPECT_TRUE(defaults.remove("gone"));
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file-type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    Platform::FileUserDefaults again(file);
    EXPECT_EQ(again.data("blob"), std::string("{\"a\":1}\xff", 8));
    EXPECT_EQ(again.boolean("flag"), false);
    EXPECT_EQ(again.string("folder"), "/opt/ハッシュ");
    EXPECT_FALSE(again.string("gone"));
    // A value of another kind reads as absent.
    EXPECT_FALSE(again.boolean("folder"));
    EXPECT_FALSE(again.data("flag"));
    EXPECT_FALSE(again.string("blob"));
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST(FileUserDefaults, KeepsKeysOfNewerVersionsAndMovesAnUnreadableFileAside) {
    ModelFixtures::TemporaryFolder folder;
    const auto file = folder.path() / "user-defaults.json";
    ModelFixtures::writeFile(file, R"({"future.Key":{"nested":[1,2]},"pamuli.SetupCompleted.v4":true})");
    {
        Platform::FileUserDefaults defaults(file);
        EXPECT_EQ(defaults.boolean("pamuli.SetupCompleted.v4"), true);
        defaults.setBoolean("pamuli.CheckUpdatesOnLaunch", false);
    }
    // Compares exact text, so setting another key must rewrite the unknown value whole and without
    // added spaces.
    EXPECT_NE(readFile(file).find(R"("future.Key":{"nested":[1,2]})"), std::string::npos);

    ModelFixtures::writeFile(file, "{ not json");
    Platform::FileUserDefaults broken(file);
    EXPECT_FALSE(broken.boolean("pamuli.SetupCompleted.v4"));
    EXPECT_TRUE(broken.setBoolean("x", true));
    EXPECT_EQ(readFile(folder.path() / "user-defaults.json.unreadable"), "{ not json");
}

TEST(FileUserDefaults, APlacedFileNeitherBlocksNorIsReadAndIsMovedAside) {
    ModelFixtures::TemporaryFolder folder;
    const auto file = folder.path() / "user-defaults.json";
    const auto aside = folder.path() / "user-defaults.json.unreadable";
    for (const auto& c : HostileFiles::cases) {
        SCOPED_TRACE(c.name);
        // The file moved aside in the previous case would otherwise satisfy the check below.
        std::filesystem::remove(aside);
        // The content offered has flag set to true, so a value coming back would prove that the
        // file had been read.
        HostileFiles::place(file, c.kind, R"({"flag":true})", Platform::FileUserDefaults::largestFileBytes);
        auto flag = HostileFiles::runFreeingFifo(file, [&] { return Platform::FileUserDefaults(file).boolean("flag"); });
        EXPECT_FALSE(flag);
        // symlink_status looks at the entry itself; following a link would report a dangling one
        // as missing.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(aside)));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
    }
}

TEST(FileUserDefaults, FailedWriteKeepsTheOldValue) {
    ModelFixtures::TemporaryFolder folder;
    // The parent "folder" is a plain file, so nothing can be written below it.
    ModelFixtures::writeFile(folder.path() / "blocker", "");
    Platform::FileUserDefaults defaults(folder.path() / "blocker" / "user-defaults.json");
    EXPECT_FALSE(defaults.setString("k", "v"));
    // The refused value must not linger in memory either, or the running program would see a
    // setting that was not saved.
    EXPECT_FALSE(defaults.string("k"));
}

} // namespace
