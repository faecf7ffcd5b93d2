/*
 * Compares SHA-256 digests with known values, both through the one-call hexDigest and through
 * update and finalize. The second way must give the same digest however the message is cut up. A
 * finalised object must also be ready for the next message.
 */
#include "Platform/Sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Vector {
    std::string message;
    std::string digest;
};

// FIPS 180-2 example messages.
const Vector vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownDigestsWhetherFedWholeOrInUnevenPieces) {
    for (const auto& v : vectors) {
        EXPECT_EQ(Platform::Sha256::hexDigest(v.message), v.digest) << v.message.size();

        // Pieces that straddle the 64-byte block boundary in every possible way.
        Platform::Sha256 hash;
        std::size_t offset = 0;
        // Lengths run 1, 2, 3 up to 131, then 131 % 131 + 1 starts again at 1. The last piece is
        // cut to what remains, and the empty message is finalised without any update.
        for (std::size_t piece = 1; offset < v.message.size(); piece = piece % 131 + 1) {
            const std::size_t n = std::min(piece, v.message.size() - offset);
            hash.update(v.message.data() + offset, n);
            offset += n;
        }
        EXPECT_EQ(Platform::Sha256::hex(hash.finalize()), v.digest) << v.message.size();
    }
}

TEST(Sha256, FinalizeStartsAFreshMessage) {
    Platform::Sha256 hash;
    hash.update("something else");
    (void)hash.finalize();
    hash.update("abc");
    EXPECT_EQ(Platform::Sha256::hex(hash.finalize()), vectors[1].digest);
}

} // namespace
