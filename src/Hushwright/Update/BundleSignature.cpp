/*
 * Seals an application folder by writing a canonical text list of its tree and signing that text
 * with Ed25519, and later checks the seal by building the list again. sign() and verify() share
 * canonicalList(), so any change to its format makes existing signatures fail. The result is kept
 * as JSON in the folder, and readSignature() is the common entry for requirement(), display() and
 * verify(). The public key travels in the same file: a matching signature shows that the tree is
 * unchanged under that key, while the requirement text settles whose key it must be. Problems
 * found here are thrown through fail().
 */
#include "Hushwright/Update/BundleSignature.h"

#include "Hushwright/Update/FileDigest.h"
#include "Platform/Sha256.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace Hushwright::BundleSignature {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdDeleter>;

[[noreturn]] void fail(const std::string& message) { throw SignatureError(message); }

// High half first: the byte 0xaf gives 10 and 15, so "af".
std::string toHex(const unsigned char* bytes, std::size_t count) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// Takes digits of either case and refuses an odd length. "4f" becomes 4 * 16 + 15 = 79. An empty
// text gives an empty vector, so callers check the size they need.
std::vector<unsigned char> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) fail("malformed hexadecimal value in the signature");
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        fail("malformed hexadecimal value in the signature");
    };
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    return out;
}

// Tabs separate the fields of the list and line breaks its lines. A name holding one could make
// two different trees produce the same text.
void checkName(std::string_view text, const std::string& path) {
    if (text.find_first_of("\t\n\r") != std::string_view::npos)
        fail("unsupported character in the name or link of " + path);
}

// The mask drops the file type bits: 0100644 becomes "0644".
std::string mode4(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Appends one line for each entry below folder and descends into subfolders; prefix is the path
// from the bundle's top, empty at the top itself. The order is whatever the directory yields, and
// canonicalList() sorts it.
void collect(const fs::path& root, const fs::path& folder, const std::string& prefix, std::vector<std::string>& lines) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) fail("cannot list " + folder.string() + ": " + ec.message());
    for (const auto& entry : it) {
        std::string name = entry.path().filename().string();
        std::string rel = prefix.empty() ? name : prefix + "/" + name;
        // The signature cannot cover the file it is stored in. Only the top-level one is left out;
        // a file of that name in a subfolder is listed like any other.
        if (prefix.empty() && name == signatureFile) continue;
        checkName(name, rel);
        struct stat st {};
        // lstat describes a link itself, so links are listed as links and never entered.
        if (::lstat(entry.path().c_str(), &st) != 0) fail("cannot read " + rel + ": " + std::strerror(errno));
        if (st.st_mode & (S_ISUID | S_ISGID)) fail("setuid or setgid bit on " + rel);
        // A link's own mode is meaningless; anything else others could write to (or a
        // sticky bit) would let another user change a signed tree.
        if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_ISVTX | S_IWGRP | S_IWOTH)))
            fail("writable by group or others, or sticky: " + rel);
        if (S_ISDIR(st.st_mode)) {
            // Folders have lines of their own, so adding or removing even an empty one changes the
            // list.
            lines.push_back("d\t" + mode4(st.st_mode) + "\t" + rel);
            collect(root, entry.path(), rel, lines);
        } else if (S_ISREG(st.st_mode)) {
            lines.push_back("f\t" + mode4(st.st_mode) + "\t" + std::to_string(st.st_size) + "\t" +
                            UpdateFiles::sha256OfFile(entry.path(), false) + "\t" + rel);
        } else if (S_ISLNK(st.st_mode)) {
            std::error_code lec;
            std::string target = fs::read_symlink(entry.path(), lec).string();
            if (lec) fail("cannot read link " + rel + ": " + lec.message());
            checkName(target, rel);
            // The target is sealed as text; what it points to is not read here.
            lines.push_back("l\t" + target + "\t" + rel);
        } else {
            // An entry that the list cannot describe has to fail, or it would be in the tree
            // without being covered.
            fail("unsupported entry kind: " + rel);
        }
    }
}

Key readPrivateKey(const fs::path& pem) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pem.c_str(), "rb"), &std::fclose);
    if (!file) fail("cannot open key " + pem.string() + ": " + std::strerror(errno));
    Key key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    // The other key types OpenSSL can load are refused here, because sign() relies on Ed25519's
    // fixed lengths of 32 and 64 bytes.
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) fail("not an Ed25519 private key: " + pem.string());
    return key;
}

// Hashes the raw key bytes, not their hexadecimal text. requirement() and verify() both use it, so
// the two values can be compared as strings.
std::string keyFingerprint(const std::vector<unsigned char>& publicKey) {
    return Platform::Sha256::hexDigest(
        std::string_view(reinterpret_cast<const char*>(publicKey.data()), publicKey.size()));
}

struct Requirement {
    std::string identifier;
    std::string leafHash; // empty: any signer
};

// Accepts exactly two forms: the identifier alone, or the identifier followed by the leaf hash.
// The helper checks the fixed lead, returns the text up to the next quote and moves rest past it.
// There is no escaping, so a value cannot contain a quote.
Requirement parseRequirement(std::string_view text) {
    auto quoted = [&](std::string_view& rest, std::string_view lead) -> std::string {
        if (rest.substr(0, lead.size()) != lead) fail("invalid requirement");
        rest.remove_prefix(lead.size());
        auto end = rest.find('"');
        if (end == std::string_view::npos) fail("invalid requirement");
        std::string value(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        return value;
    };
    std::string_view rest = text;
    Requirement req;
    req.identifier = quoted(rest, "identifier \"");
    if (!rest.empty()) {
        req.leafHash = quoted(rest, " and certificate leaf = H\"");
        // An empty hash is refused because an empty leafHash means any signer. Trailing text is
        // refused too, so no condition is silently ignored.
        if (!rest.empty() || req.leafHash.empty()) fail("invalid requirement");
    }
    return req;
}

} // namespace

std::string canonicalList(const fs::path& bundle) {
    struct stat st {};
    // lstat refuses a link to a folder as the bundle.
    if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("not a folder: " + bundle.string());
    std::vector<std::string> lines;
    collect(bundle, bundle, "", lines);
    // Sort by the path (the last field), byte order.
    auto pathOf = [](const std::string& line) { return std::string_view(line).substr(line.rfind('\t') + 1); };
    // The path follows the last tab, as checkName() keeps tabs out of names. Paths are unique, so
    // the result does not depend on directory order. Plain byte order puts "lib-x" before "lib/a",
    // since "-" sorts below "/".
    std::sort(lines.begin(), lines.end(), [&](const std::string& a, const std::string& b) { return pathOf(a) < pathOf(b); });
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

std::string codeHash(const fs::path& bundle) { return Platform::Sha256::hexDigest(canonicalList(bundle)); }

void sign(const fs::path& bundle, const fs::path& privateKeyPem, std::string_view identifier) {
    Key key = readPrivateKey(privateKeyPem);
    // One list serves both the signature and the recorded hash, so the two describe the same
    // reading of the tree.
    std::string list = canonicalList(bundle);
    MdContext ctx(EVP_MD_CTX_new());
    std::vector<unsigned char> sig(64);
    std::size_t sigLength = sig.size();
    // Ed25519 hashes the message itself, so no digest is named and the whole list goes in with one
    // call. sigLength enters as the buffer size and returns the length written.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &sigLength, reinterpret_cast<const unsigned char*>(list.data()),
                       list.size()) != 1)
        fail("signing failed");
    std::vector<unsigned char> pub(32);
    std::size_t pubLength = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pubLength) != 1) fail("cannot read the public key");
    // The ordered variant writes the keys in the order they are set here.
    nlohmann::ordered_json doc;
    doc["identifier"] = std::string(identifier);
    doc["publicKey"] = toHex(pub.data(), pubLength);
    doc["signature"] = toHex(sig.data(), sigLength);
    doc["codeHash"] = Platform::Sha256::hexDigest(list);
    fs::path out = bundle / signatureFile;
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(out.c_str(), "wb"), &std::fclose);
    if (!file) fail("cannot write " + out.string());
    std::string text = doc.dump(2) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) fail("cannot write " + out.string());
    ::fchmod(::fileno(file.get()), 0644);
}

// Checks only the shape of the file: a regular file of at most 65536 bytes holding an object with
// four string values. Lengths and hexadecimal digits are judged by the callers that decode them.
Signature readSignature(const fs::path& bundle) {
    fs::path path = bundle / signatureFile;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) fail("code object is not signed at all: " + bundle.string());
    if (!S_ISREG(st.st_mode) || st.st_size > 65536) fail("invalid signature file: " + path.string());
    std::string text;
    {
        std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
        if (!file) fail("cannot read " + path.string());
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
    }
    // With exceptions turned off, a parse error gives a discarded value, which is no object and
    // fails the next test.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) fail("invalid signature file: " + path.string());
    Signature sig;
    for (auto [key, field] : {std::pair{"identifier", &sig.identifier}, std::pair{"publicKey", &sig.publicKeyHex},
                              std::pair{"signature", &sig.signatureHex}, std::pair{"codeHash", &sig.codeHashHex}}) {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) fail("invalid signature file: " + path.string());
        *field = it->get<std::string>();
    }
    return sig;
}

std::string requirement(const fs::path& bundle) {
    Signature sig = readSignature(bundle);
    auto pub = fromHex(sig.publicKeyHex);
    if (pub.size() != 32) fail("invalid public key in the signature");
    // This must stay in step with parseRequirement(), which expects these exact words and spaces.
    return "identifier \"" + sig.identifier + "\" and certificate leaf = H\"" + keyFingerprint(pub) + "\"";
}

std::string display(const fs::path& bundle) {
    Signature sig = readSignature(bundle);
    std::string out;
    out += "Executable=" + (bundle / "bin" / "Hushwright").string() + "\n";
    out += "Identifier=" + sig.identifier + "\n";
    out += "Format=app bundle with Ed25519 signature\n";
    out += "CDHash=" + sig.codeHashHex + "\n";
    // Two hexadecimal digits stand for one byte, so 128 digits are shown as 64.
    out += "Signature size=" + std::to_string(sig.signatureHex.size() / 2) + "\n";
    return out;
}

void verify(const fs::path& bundle, std::string_view requirementText) {
    // Parsed before anything is read, so a malformed requirement fails without hashing the tree.
    Requirement req = parseRequirement(requirementText);
    Signature sig = readSignature(bundle);
    auto pub = fromHex(sig.publicKeyHex);
    auto signature = fromHex(sig.signatureHex);
    // The key and signature lengths are settled before the buffers reach OpenSSL.
    if (pub.size() != 32 || signature.size() != 64) fail("invalid signature: " + bundle.string());
    std::string list = canonicalList(bundle);
    Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
    MdContext ctx(EVP_MD_CTX_new());
    // Ties the recorded hash to the real tree, which display() relies on when it prints that hash
    // without hashing again. The comparison is textual, so upper-case digits would not match.
    if (Platform::Sha256::hexDigest(list) != sig.codeHashHex)
        fail(bundle.string() + ": a sealed resource is missing, added or invalid");
    // The signature is checked over the full list text, not over its hash.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                         reinterpret_cast<const unsigned char*>(list.data()), list.size()) != 1)
        fail(bundle.string() + ": a sealed resource is missing, added or invalid");
    // Runs last, once the tree is known to match the key. An empty leafHash skips the signer
    // comparison and leaves only the identifier.
    if (sig.identifier != req.identifier || (!req.leafHash.empty() && keyFingerprint(pub) != req.leafHash))
        fail(bundle.string() + ": does not satisfy its designated Requirement");
}

void verifyArchitecture(const fs::path& executable, std::string_view machine) {
    // -1 marks an unknown name; the ELF machine numbers are not negative.
    int expected = machine == "x86-64" ? EM_X86_64 : machine == "aarch64" ? EM_AARCH64 : -1;
    if (expected < 0) fail("unknown architecture: " + std::string(machine));
    int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + executable.string() + ": " + std::strerror(errno));
    Elf64_Ehdr header{};
    ssize_t n = ::read(fd, &header, sizeof header);
    ::close(fd);
    // A file shorter than the header gives a short read and is refused before any field is used.
    if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64)
        fail("not a 64-bit ELF file: " + executable.string());
    if (header.e_machine != expected)
        fail("fat file: " + executable.string() + " does not contain the architecture " + std::string(machine));
}

} // namespace Hushwright::BundleSignature
