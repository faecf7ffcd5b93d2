#pragma once
// Who spoke when, for up to eight speakers, with the Nemotron 3 end-to-end network: the
// recording is walked in chunks with right context, a backend turns each window of mel
// frames into encoder embeddings and runs the encoder and speaker head over the speaker
// cache, the FIFO and the new frames, and the chunk cores' 10 ms probabilities are
// binarised once at the end.
//
//   auto diarizer = Nemotron3Diarizer::fromMLXDirectory(bundle);
//   DiarizationResult r = diarizer->diarize(samples, 16000, DiarizationConfig::sortformer());
//   auto session = diarizer->makeStreamingSession(340, 40);
//
// A diarizer runs one call at a time (it owns the speaker memory); it and its sessions
// share one backend, so callers serialise their use of them. Everything runs on the
// calling thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "AudioCommon/CoreMLLoader.h"
#include "SpeechVAD/DiarizationHelpers.h"
#include "SpeechVAD/ModelLoading.h"
#include "SpeechVAD/Nemotron3Configuration.h"
#include "SpeechVAD/SortformerConfig.h"
#include "SpeechVAD/SortformerMelExtractor.h"
#include "SpeechVAD/SortformerStateUpdater.h"

namespace SpeechVAD {

struct Nemotron3HeadOutput {
    std::vector<float> speakerProbabilities10ms;  // (684 x 8) sub-frames x 8 speakers
    std::vector<float> speakerProbabilities80ms;  // 684 frames x 8 speakers
};

// The two network stages. Arrays are flat, frame-major 32-bit floats.
class Nemotron3InferenceBackend {
public:
    virtual ~Nemotron3InferenceBackend() = default;
    virtual const std::vector<float>& learnedSilenceEmbedding() const = 0;
    // 3040 x 128 mel values -> 380 x 512 embeddings.
    virtual std::vector<float> preencode(std::span<const float> chunk) = 0;
    // 684 x 512 packed values, the first validLength frames real.
    virtual Nemotron3HeadOutput predictHead(std::span<const float> packedEmbeddings, std::int64_t validLength) = 0;
};

namespace Nemotron3Chunking {
inline constexpr std::int64_t preencoderFrames = 380;  // P
inline constexpr std::int64_t packedFrames = 684;      // spkcacheLen + fifoLen + P
inline constexpr std::int64_t maxCoreFrames = 340;
inline constexpr std::int64_t maxRightContextFrames = 40;

// One window of n mel frames (the first `core` of them the core) through both stages;
// advances `state` and returns the core's 10 ms probabilities. The stream's variant has
// its own texts and cuts the core out before the state update.
std::vector<float> runStep(Nemotron3InferenceBackend& backend, SortformerStreamingState& state,
                           const SortformerStateUpdater& updater, const SortformerConfig& config,
                           std::span<const float> windowMel, std::int64_t n, std::int64_t core, bool stream);

// The updater with the backend's learned silence embedding when it has fcDModel values.
SortformerStateUpdater makeUpdater(const SortformerConfig& config, const Nemotron3InferenceBackend& backend);
} // namespace Nemotron3Chunking

class Nemotron3StreamingSession;

class Nemotron3Diarizer {
public:
    static constexpr const char* defaultCoreMLModelId = "quarnel/Nemotron-3-Diarization-100M-CoreML-INT8";
    static constexpr const char* defaultMLXModelId = "quarnel/Nemotron-3-Diarization-100M-MLX-INT8";

    explicit Nemotron3Diarizer(std::shared_ptr<Nemotron3InferenceBackend> backend);
    ~Nemotron3Diarizer();

    // Compiled graphs through `runtime` (none exists on this platform: the default one
    // refuses to load).
    static std::unique_ptr<Nemotron3Diarizer> fromCoreMLPretrained(
        const std::string& modelId = defaultCoreMLModelId, const std::optional<std::filesystem::path>& cacheDir = {},
        bool offlineMode = false, AudioCommon::MLComputeUnits computeUnits = AudioCommon::MLComputeUnits::all,
        const ProgressHandler& progressHandler = {}, std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime = {});
    static std::unique_ptr<Nemotron3Diarizer> fromCoreMLDirectory(
        const std::filesystem::path& directory, AudioCommon::MLComputeUnits computeUnits = AudioCommon::MLComputeUnits::all,
        std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime = {});
    // The INT8 weights on the ggml network.
    static std::unique_ptr<Nemotron3Diarizer> fromMLXPretrained(const std::string& modelId = defaultMLXModelId,
                                                                const std::optional<std::filesystem::path>& cacheDir = {},
                                                                bool offlineMode = false,
                                                                const ProgressHandler& progressHandler = {});
    static std::unique_ptr<Nemotron3Diarizer> fromMLXDirectory(const std::filesystem::path& directory);

    // Throws invalidConfiguration for a geometry outside 1 ... 340 / 0 ... 40, and the
    // backend's and the chunk step's errors; empty or too short audio gives the empty result.
    DiarizationResult diarize(const std::vector<float>& audio, int sampleRate,
                              const DiarizationConfig& config = DiarizationConfig::sortformer(),
                              std::int64_t coreEncoderFrames = 340, std::int64_t rightContextEncoderFrames = 40);
    void resetState() { state_.reset(); }
    std::unique_ptr<Nemotron3StreamingSession> makeStreamingSession(std::int64_t coreEncoderFrames = 340,
                                                                    std::int64_t rightContextEncoderFrames = 40) const;

    const SortformerConfig& config() const { return config_; }
    const SortformerStreamingState& state() const { return state_; }
    const std::shared_ptr<Nemotron3InferenceBackend>& backend() const { return backend_; }

private:
    std::shared_ptr<Nemotron3InferenceBackend> backend_;
    SortformerMelExtractor melExtractor_;
    SortformerConfig config_;
    SortformerStreamingState state_;
    SortformerStateUpdater updater_;
};

} // namespace SpeechVAD
