#pragma once
// The Community-1 bundle's manifest (config.json), the clustering's tuning values with
// the pipeline's fixed geometry, the caller's speaker-count bounds, and the error every
// Community-1 step raises.
//
//   auto manifest = Community1BundleManifest::load(bundle);        // throws Community1Error
//   Community1Config config = Community1Config::defaultConfig();
//   Community1SpeakerBounds bounds{.exact = 2};
//
// Plain values, copied freely between threads; load() reads the file on the caller's thread.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace SpeechVAD {

class Community1Error : public std::exception {
public:
    enum class Kind { invalidBundle, invalidSpeakerBounds, inference };

    static Community1Error invalidBundle(std::string reason);
    static Community1Error invalidSpeakerBounds(std::string reason);
    static Community1Error inference(std::string stage, std::string reason);

    Kind kind() const { return kind_; }
    const std::string& stage() const { return stage_; }  // inference only
    const std::string& reason() const { return reason_; }
    std::string errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Community1Error(Kind kind, std::string stage, std::string reason);
    Kind kind_;
    std::string stage_;
    std::string reason_;
    std::string description_;
};

struct Community1BundleManifest {
    struct Segmentation {
        std::string model;  // compiled model folder, relative to the bundle
        std::string inputName;
        std::string outputName;
    };
    struct Embedding {
        std::string model;
        std::string waveformInputName;
        std::string weightsInputName;
        std::string outputName;
    };
    struct PLDA {
        int dimension = 0;
        std::string weights;  // file, relative to the bundle
    };

    std::string modelType;
    int sampleRate = 0;
    Segmentation segmentation;
    Embedding embedding;
    PLDA plda;

    static constexpr const char* kModelType = "pyannote-community-1-coreml";

    // Decodes <bundle>/config.json (every key required, others ignored) and checks the
    // model type, the rate, the PLDA dimension and that every name it uses as a path
    // stays inside the bundle.
    static Community1BundleManifest load(const std::filesystem::path& bundle);
    // The plain keyed decoding of the JSON text; throws std::runtime_error with the cause.
    static Community1BundleManifest decode(const std::string& json);
};

struct Community1Config {
    float clusteringThreshold;
    float fa;
    float fb;
    float initialSmoothing;
    int maxIterations;
    float convergenceEpsilon;
    float minimumActiveRatio;
    float speakerPriorCutoff;

    static Community1Config defaultConfig() { return {0.6f, 0.07f, 0.8f, 7.0f, 20, 0.0001f, 0.2f, 0.0000001f}; }

    static constexpr int sampleRate = 16000;
    static constexpr int chunkSamples = 160000;
    static constexpr float chunkDuration = 10.0f;
    static constexpr float chunkStep = 1.0f;
    static constexpr int framesPerChunk = 589;
    static constexpr int localSpeakers = 3;
    static constexpr int embeddingDimension = 256;
    static constexpr int pldaDimension = 128;
    static constexpr float frameDuration = 0.0619375f;
    static constexpr float frameStep = 0.016875f;
};

struct Community1SpeakerBounds {
    std::optional<int> exact;
    int minimum = 1;
    std::optional<int> maximum;

    static Community1SpeakerBounds inferred() { return {}; }
    // Throws invalidSpeakerBounds: exact below 1, minimum below 1, maximum below minimum.
    void validate() const;
};

} // namespace SpeechVAD
