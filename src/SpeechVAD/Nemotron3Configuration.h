#pragma once
// The Nemotron 3 bundle's config.json, which only serves to refuse a bundle that is not
// the one supported export, and the error type of every Nemotron 3 component.
//
//   auto config = Nemotron3ArtifactConfiguration::load(folder);   // throws on any mismatch
//   if (config.quantization.bits != 8) ...
//
// Pure values; loading reads one file on the calling thread.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace SpeechVAD {

class Nemotron3DiarizationError : public std::exception {
public:
    enum class Kind { missingArtifact, invalidConfiguration, incompatibleWeights, runtime };

    static Nemotron3DiarizationError missingArtifact(const std::filesystem::path& path);
    static Nemotron3DiarizationError invalidConfiguration(std::string message);
    static Nemotron3DiarizationError incompatibleWeights(std::string message);
    static Nemotron3DiarizationError runtime(std::string message);

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::string errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Nemotron3DiarizationError(Kind kind, std::string text);
    Kind kind_;
    std::string text_;
    std::string description_;
};

struct Nemotron3ArtifactConfiguration {
    struct Quantization {
        std::optional<std::int64_t> groupSize;
        std::optional<std::int64_t> bits;
        std::optional<std::string> mode;
    };

    std::string modelType;
    std::string sourceModel;
    std::string sourceRevision;
    std::string dtype;
    std::int64_t sampleRate = 0;
    std::int64_t nMels = 0;
    std::int64_t dModel = 0;
    std::int64_t tfModel = 0;
    std::int64_t numLayers = 0;
    std::int64_t numHeads = 0;
    std::int64_t numSpeakers = 0;
    std::int64_t subsamplingFactor = 0;
    std::int64_t upsampleFactor = 0;
    std::int64_t spkcacheLen = 0;
    std::int64_t fifoLen = 0;
    std::int64_t chunkLen = 0;
    std::int64_t rightContext = 0;
    std::int64_t spkcacheUpdatePeriod = 0;
    Quantization quantization;

    // Snake-case keys (or the field names themselves); a missing key or a value of the
    // wrong type throws ConfigurationDecodingError (not a Nemotron 3 error).
    static Nemotron3ArtifactConfiguration decode(std::string_view json);
    // <folder>/config.json: missingArtifact when absent, read and decoding errors as
    // they are, then the pinned checkpoint, dtype and geometry.
    static Nemotron3ArtifactConfiguration load(const std::filesystem::path& folder);

    // invalidConfiguration unless this is the supported export.
    void validate() const;
};

} // namespace SpeechVAD
