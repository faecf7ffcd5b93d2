/*
 * Checks that a mapping shows exactly the file's bytes in both access modes, and that a failure
 * throws a system error carrying the cause and the path.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "MLXCommon/MappedFile.h"
#include "support/ModelFixtures.h"

using MLXCommon::MappedFile;
using ModelFixtures::TemporaryFolder;

TEST(MappedFile, MapsTheWholeFileAndNothingOfAnEmptyOne) {
    TemporaryFolder dir;
    // The explicit length keeps the zero byte and what follows; without it the string would end
    // after 7 characters.
    const std::string contents("weights\0and more", 16);
    ModelFixtures::writeFile(dir.path() / "full.bin", contents);
    ModelFixtures::writeFile(dir.path() / "empty.bin", "");
    for (const auto access : {MappedFile::Access::normal, MappedFile::Access::random}) {
        const MappedFile full(dir.path() / "full.bin", access);
        EXPECT_EQ(full.bytes(), contents);
        const MappedFile empty(dir.path() / "empty.bin", access);
        // Mapping zero bytes is an error on Linux, so an empty file is represented by a null
        // pointer and size 0.
        EXPECT_EQ(empty.data(), nullptr);
        EXPECT_EQ(empty.size(), 0u);
    }
}

TEST(MappedFile, NamesThePathAndTheCauseOfAFailure) {
    TemporaryFolder dir;
    const struct {
        std::filesystem::path path;
        std::string what;
        int error;
    } cases[] = {
        {dir.path() / "absent.bin", "cannot open " + (dir.path() / "absent.bin").string(), ENOENT},
        {dir.path(), "cannot read " + dir.path().string(), EISDIR},
        {"/dev/null", "cannot read /dev/null", EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            MappedFile mapped(c.path);
            ADD_FAILURE() << "mapped";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error);
            // Only the part up to the colon is compared, since the system's own error text follows
            // it.
            EXPECT_TRUE(std::string(e.what()).starts_with(c.what + ":")) << e.what();
        }
    }
}
