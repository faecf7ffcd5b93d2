#pragma once
// Incremental SHA-256 (OpenSSL underneath).
//
//   Platform::Sha256 hash;
//   hash.update(block.data(), block.size());
//   std::string hex = Platform::Sha256::hex(hash.finalize());
//
// One object hashes one message; it is not shared between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Platform {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(const void* data, std::size_t byteCount);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

    // Ends the message; afterwards the object starts a new, empty message.
    Digest finalize();

    // 64 lower-case hexadecimal digits.
    static std::string hex(const Digest& digest);
    static std::string hexDigest(std::string_view bytes);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

} // namespace Platform
