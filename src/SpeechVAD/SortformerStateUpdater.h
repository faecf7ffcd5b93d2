#pragma once
// The speaker cache and FIFO carried between Sortformer chunks, and their update after
// every chunk: core frames enter the FIFO, overflow moves into the cache, a running mean
// of silent embeddings is kept, and a cache beyond capacity is compressed back to
// spkcacheLen frames by per-speaker score quotas plus reserved silence slots.
//
//   SortformerStreamingState state(config);
//   SortformerStateUpdater updater(config);
//   auto u = updater.update(state, chunkEmbs, preds, leftContext, rightContext);
//   probs.insert(probs.end(), u.chunkPreds.begin(), u.chunkPreds.end());
//
// Arrays are flat and frame-major (frame i, column j at i x width + j). The updater is a
// value; a state is mutated by one caller at a time.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "SpeechVAD/SortformerConfig.h"

namespace SpeechVAD {

struct SortformerStreamingState {
    std::vector<float> spkcache;                     // spkcacheLength x fcDModel
    std::int64_t spkcacheLength = 0;
    std::optional<std::vector<float>> spkcachePreds; // spkcacheLength x maxSpeakers, after the first compression
    std::vector<float> fifo;                         // fifoLength x fcDModel
    std::int64_t fifoLength = 0;
    std::optional<std::vector<float>> fifoPreds;     // fifoLength x maxSpeakers, after the first update
    std::vector<float> meanSilenceEmbedding;         // fcDModel
    std::int64_t silenceFrameCount = 0;

    explicit SortformerStreamingState(const SortformerConfig& config);
    // Empty again; storage kept.
    void reset();
};

struct SortformerStateUpdater {
    SortformerConfig config;
    // When present (fcDModel values) it fills the silence slots and the running mean stops.
    std::optional<std::vector<float>> learnedSilenceEmbedding;

    struct Update {
        std::vector<float> chunkPreds;         // the core frames, maxSpeakers each
        std::vector<float> rightContextPreds;
    };
    struct TopK {
        std::vector<std::int64_t> indices;
        std::vector<bool> disabled;
    };

    // Throws AudioModelError::invalidConfiguration for an invalid config or a learned
    // embedding that does not hold fcDModel values.
    explicit SortformerStateUpdater(SortformerConfig config,
                                    std::optional<std::vector<float>> learnedSilenceEmbedding = std::nullopt);

    // `preds` covers the cache frames, the FIFO frames (lengths at entry) and then the
    // chunk window's frames. A state whose arrays do not match its lengths, or negative
    // contexts, throw invalidConfiguration before anything changes; `preds` too short
    // for a range gives empty predictions for it (zeros where the FIFO needs them).
    Update update(SortformerStreamingState& state, std::span<const float> chunkEmbs, std::span<const float> preds,
                  std::int64_t leftContext, std::int64_t rightContext) const;

    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                              std::span<const float> preds, std::int64_t frameCount) const;
    void compressSpkcache(SortformerStreamingState& state) const;
    std::vector<float> logPredScores(std::span<const float> preds, std::int64_t frameCount) const;
    std::vector<float> disableLowScores(std::span<const float> preds, std::vector<float> scores,
                                        std::int64_t frameCount, std::int64_t minPos) const;
    TopK topKIndices(std::span<const float> scores, std::int64_t frameCount, std::int64_t k) const;
    std::vector<float> boostTopK(std::vector<float> scores, std::int64_t frameCount, std::int64_t k,
                                 float scale) const;
};

} // namespace SpeechVAD
