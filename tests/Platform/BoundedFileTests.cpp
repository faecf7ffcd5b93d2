/*
 * Checks that readBoundedFile returns a regular file's exact bytes within a cap and refuses other
 * things with a definite errno, which errorOf extracts for comparison.
 */
#include "Platform/BoundedFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>

#include "support/HostileFiles.h"
#include "support/ModelFixtures.h"

namespace {

// Gives 0 when the read succeeds and drops the text.
int errorOf(const std::filesystem::path& file, std::size_t cap) {
    try {
        Platform::readBoundedFile(file, cap);
        return 0;
    } catch (const std::filesystem::filesystem_error& e) {
        return e.code().value();
    }
}

TEST(BoundedFile, ReadsARegularFileUpToItsCap) {
    ModelFixtures::TemporaryFolder folder;
    const auto file = folder.path() / "info.json";
    // A cap equal to the size is enough, one byte less is not: 200000 bytes pass at 200000 and
    // fail at 199999. The empty text skips the second check, since 0 - 1 would wrap to the largest
    // size_t.
    for (const std::string& text : {std::string(), std::string("{}"), std::string(200000, 'x')}) {
        SCOPED_TRACE(text.size());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(Platform::readBoundedFile(file, text.size()), text);
        if (!text.empty()) {
            EXPECT_EQ(errorOf(file, text.size() - 1), EFBIG);
        }
    }
}

TEST(BoundedFile, RefusesWhatAnotherProgramCouldPlaceWithoutBlocking) {
    ModelFixtures::TemporaryFolder folder;
    const auto file = folder.path() / "placed.json";
    const std::size_t cap = 1024;
    // Looked up with at(), so a kind added to HostileFiles::cases throws here until it has a row.
    const std::map<HostileFiles::Kind, int> expected = {
        {HostileFiles::Kind::fifo, EINVAL},
        {HostileFiles::Kind::linkToGoodFile, ELOOP},
        {HostileFiles::Kind::linkToDevZero, ELOOP},
        {HostileFiles::Kind::oversized, EFBIG},
    };
    for (const auto& c : HostileFiles::cases) {
        SCOPED_TRACE(c.name);
        HostileFiles::place(file, c.kind, "{}", cap);
        EXPECT_EQ(HostileFiles::runFreeingFifo(file, [&] { return errorOf(file, cap); }), expected.at(c.kind));
    }
    EXPECT_EQ(errorOf("/dev/zero", cap), EINVAL);
    EXPECT_EQ(errorOf(folder.path(), cap), EINVAL);
    EXPECT_EQ(errorOf(folder.path() / "missing", cap), ENOENT);
}

} // namespace
