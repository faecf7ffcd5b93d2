#pragma once
// Greedy decoding of several encoded clips: clip by clip with one host read per step
// for all clips, or (QWEN3_ASR_EXPERIMENTAL_BATCH_DECODE=1) in true batches of clips
// whose embeddings have the same length, with their caches stacked along the batch axis.
//
//   auto groups = makeSeqLenBatches({50, 52, 50}, 3);      // {{0, 2}, {1}}

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AudioCommon/Qwen3Tokenizer.h"
#include "MLXCommon/Array.h"
#include "Qwen3ASR/TextDecoder.h"

namespace Qwen3ASR {

// Each element [1, N, hidden].
std::vector<std::string> generateTextBatchedBulkSync(const std::vector<MLXCommon::Array>& audioEmbedsBatch,
                                                     const QuantizedTextModel& decoder,
                                                     const AudioCommon::Qwen3Tokenizer* tokenizer,
                                                     const std::optional<std::string>& language, int maxTokens,
                                                     const std::optional<std::string>& context);
// Every element must have the same N.
std::vector<std::string> generateTextBatched(const std::vector<MLXCommon::Array>& audioEmbedsBatch,
                                             const QuantizedTextModel& decoder,
                                             const AudioCommon::Qwen3Tokenizer* tokenizer,
                                             const std::optional<std::string>& language, int maxTokens,
                                             const std::optional<std::string>& context);
std::vector<std::vector<std::size_t>> makeSeqLenBatches(const std::vector<std::int64_t>& seqLens, int maxBatchSize);
std::vector<std::string> decodeTokenBatch(const std::vector<std::vector<std::int32_t>>& allTokens,
                                          const AudioCommon::Qwen3Tokenizer* tokenizer);
// True only for the exact value "1", read on every call.
bool isExperimentalBatchedDecodeEnabled();

} // namespace Qwen3ASR
