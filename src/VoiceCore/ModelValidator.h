#pragma once
// Read-only checks of local model files before anything loads them.
//
//   VoiceCore::ModelValidationLimits limits{64 << 20, 64 << 20, 16ull << 30};
//   auto result = VoiceCore::ModelValidator::validateWhisper("/models/ggml.bin", limits);
//   // throws VoiceCore::ModelValidationError (or std::system_error for I/O faults)
//
// Stateless and thread-safe: every function depends only on its arguments and
// the file system. Nothing is ever created, changed or removed on disk; weight
// files are read no further than their headers.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "VoiceCore/Json.h"

namespace VoiceCore {

// Stored as its raw value (rawValue / fromRawValue / json::decodeEnum, Json.h).
enum class ModelFormat { qwenSafetensors, whisperGGML };

template <>
struct EnumRawValues<ModelFormat> {
    static constexpr std::string_view typeName = "ModelFormat";
    static constexpr std::array<std::pair<ModelFormat, std::string_view>, 2> cases{{
        {ModelFormat::qwenSafetensors, "qwenSafetensors"},
        {ModelFormat::whisperGGML, "whisperGGML"},
    }};
};

struct ModelValidationLimits {
    std::uint64_t minimumQwenWeightBytes;
    std::uint64_t minimumWhisperBytes;
    std::uint64_t maximumWeightBytes;

    friend bool operator==(const ModelValidationLimits&, const ModelValidationLimits&) = default;
};

struct ModelValidationResult {
    // The validated folder (Qwen3-ASR) or file (Whisper), normalised and
    // with symbolic links resolved.
    std::filesystem::path rootURL;
    ModelFormat format;
    std::vector<std::filesystem::path> weightFiles;
    std::uint64_t totalWeightBytes = 0;

    friend bool operator==(const ModelValidationResult&, const ModelValidationResult&) = default;
};

class ModelValidationError : public std::runtime_error {
public:
    enum class Kind { invalidLocation, missingAsset, invalidAsset, unsafePath, incompleteDownload, tooSmall, tooLarge };

    static ModelValidationError invalidLocation(std::string message);
    static ModelValidationError missingAsset(std::string name);
    static ModelValidationError invalidAsset(std::string message);
    static ModelValidationError unsafePath(std::string name);
    static ModelValidationError incompleteDownload(std::string name);
    static ModelValidationError tooSmall(std::string file, std::uint64_t minimum, std::uint64_t actual);
    static ModelValidationError tooLarge(std::string file, std::uint64_t maximum, std::uint64_t actual);

    Kind kind() const { return kind_; }
    // The message, name or file text of the case.
    const std::string& payload() const { return payload_; }
    // tooSmall: the minimum; tooLarge: the maximum; 0 otherwise.
    std::uint64_t limit() const { return limit_; }
    // tooSmall / tooLarge: the size found; 0 otherwise.
    std::uint64_t actual() const { return actual_; }

    // English description for logs; users see ModelAvailabilityMessage.
    std::string errorDescription() const { return what(); }

    friend bool operator==(const ModelValidationError& a, const ModelValidationError& b) {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_ && a.limit_ == b.limit_ && a.actual_ == b.actual_;
    }

private:
    ModelValidationError(Kind kind, std::string payload, std::uint64_t limit, std::uint64_t actual);

    Kind kind_;
    std::string payload_;
    std::uint64_t limit_;
    std::uint64_t actual_;
};

// Prints the description (for logs and test output).
std::ostream& operator<<(std::ostream& out, const ModelValidationError& error);

namespace ModelValidator {

// The location may be a plain path or a "file://" URL; any other URL scheme
// (or an empty location) is refused as not local.
ModelValidationResult validateWhisper(const std::filesystem::path& file, const ModelValidationLimits& limits);
ModelValidationResult validateQwen(const std::filesystem::path& directory, const ModelValidationLimits& limits);

// Shared rules, public so that callers and tests can use the same path logic.

// Resolves `name` (relative, "/"-separated) inside `root` (already resolved)
// to a regular file that stays inside the root after symbolic links.
std::filesystem::path asset(std::string_view name, const std::filesystem::path& root);
// Plain, case-sensitive text containment of resolved paths.
bool isInside(const std::filesystem::path& url, const std::filesystem::path& root);
// Throws incompleteDownload for names of unfinished downloads (".part", ...).
void rejectIncompleteName(std::string_view name);
// stat() size with links followed; throws invalidAsset when unreadable.
std::uint64_t fileSize(const std::filesystem::path& url);
// Reads up to byteCount bytes from the start; I/O failures throw std::system_error.
std::string readPrefix(const std::filesystem::path& url, std::size_t byteCount);
std::uint64_t littleEndianInteger(std::string_view bytes, std::size_t offset, std::size_t count);

// Lexically normalises the path, then resolves every symbolic link in it,
// also when the final target does not exist. Nothing on a link loop.
std::optional<std::filesystem::path> resolvedPath(const std::filesystem::path& path);

// Checks one safetensors file's header against its data section and
// returns its tensor names.
std::set<std::string> validateSafetensors(const std::filesystem::path& url, std::uint64_t maximumBytes);
// The same header rules over bytes in memory: `prefix` holds the 8-byte
// length and the header (at least), `fileSize` is the size of the whole file.
std::set<std::string> validateSafetensorsHeader(std::string_view prefix, std::uint64_t fileSize,
                                                const std::string& name);

} // namespace ModelValidator

} // namespace VoiceCore
