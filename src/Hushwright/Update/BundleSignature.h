#pragma once
// The code signature of an application folder: an Ed25519 signature, kept in the
// folder's top-level "signature.json", over a canonical list of every other entry
// (path, type, mode, size and SHA-256, or link target). The signing tool
// hushwright-sign is a thin command line over these functions.
//
//   BundleSignature::sign(app, "release.pem", "local.personal.Hushwright");
//   BundleSignature::verify(app, BundleSignature::requirement(app));   // throws SignatureError
//
// Pure functions over the file system; safe on any thread.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Hushwright::BundleSignature {

inline constexpr std::string_view signatureFile = "signature.json";

class SignatureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One line per entry below the folder except the top-level signature file, sorted
// by path: "d\tMODE\tPATH", "f\tMODE\tSIZE\tSHA256\tPATH" or "l\tTARGET\tPATH", MODE as
// four octal digits. Refuses other entry kinds, setuid/setgid/sticky bits, group or
// other write bits (except on links) and names or targets holding a tab or line break.
std::string canonicalList(const std::filesystem::path& bundle);

// SHA-256 (lower-case hex) of the canonical list: the signature's identity hash.
std::string codeHash(const std::filesystem::path& bundle);

// Signs with an Ed25519 private key (PEM) and writes signature.json.
void sign(const std::filesystem::path& bundle, const std::filesystem::path& privateKeyPem,
          std::string_view identifier);

struct Signature {
    std::string identifier;
    std::string publicKeyHex; // 32 raw bytes
    std::string signatureHex; // 64 raw bytes
    std::string codeHashHex;  // codeHash() at signing time
};
Signature readSignature(const std::filesystem::path& bundle);

// `identifier "ID" and certificate leaf = H"SHA256-OF-PUBLIC-KEY"` of a signed folder.
std::string requirement(const std::filesystem::path& bundle);

// Lines describing the signature, among them "Identifier=" and "CDHash=" (the hash
// recorded at signing, so that reading an identity does not hash the tree again;
// verify() checks it against the tree).
std::string display(const std::filesystem::path& bundle);

// Throws SignatureError unless the folder's signature is valid for its whole tree
// and satisfies the requirement (`identifier "ID"`, optionally followed by
// ` and certificate leaf = H"HEX"`).
void verify(const std::filesystem::path& bundle, std::string_view requirementText);

// Throws SignatureError unless `executable` is an ELF file for the machine named
// ("x86-64" or "aarch64").
void verifyArchitecture(const std::filesystem::path& executable, std::string_view machine);

} // namespace Hushwright::BundleSignature
