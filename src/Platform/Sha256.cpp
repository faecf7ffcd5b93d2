/*
 * Computes SHA-256 through OpenSSL, either in pieces with update() and finalize() or in one call
 * for a whole string, and turns OpenSSL failures into exceptions.
 */
#include "Platform/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace Platform {

struct Sha256::Context {
    EVP_MD_CTX* ctx = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

namespace {
void initialise(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 cannot be initialised");
    }
}
} // namespace

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MD_CTX_new();
    if (context_->ctx == nullptr) throw std::bad_alloc();
    initialise(context_->ctx);
}

// Defined here because destroying or replacing the unique_ptr needs the complete Context type.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t byteCount) {
    // An empty view may carry a null pointer, which thus never reaches OpenSSL.
    if (byteCount == 0) return;
    if (EVP_DigestUpdate(context_->ctx, data, byteCount) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

Sha256::Digest Sha256::finalize() {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("SHA-256 finalisation failed");
    }
    // A finished context takes no more data until it is initialised again; this makes the object
    // ready for a new message.
    initialise(context_->ctx);
    return digest;
}

std::string Sha256::hex(const Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (std::uint8_t byte : digest) {
        // The high half goes first: 0xAF gives 10 and then 15, written as "af".
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

std::string Sha256::hexDigest(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hex(hash.finalize());
}

} // namespace Platform
