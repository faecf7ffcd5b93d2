#pragma once
// Audio embeddings to text: the chat prompt around a run of audio placeholders whose
// embeddings are replaced by the audio rows, one prefill, then greedy decoding (or,
// with a sampling option, a loop with repetition penalty, no-repeat n-gram ban and
// temperature sampling), and the transcript after the "<asr_text>" marker.
//
//   std::string text = generateText(embeds, decoder, tokenizer.get(), "English", 448,
//                                   std::nullopt, options, [&] { throwIfStopRequested(stop); });
//
// Runs on the caller's thread; the check is called before the prefill and before every step.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AudioCommon/Qwen3Tokenizer.h"
#include "MLXCommon/Array.h"
#include "Qwen3ASR/Qwen3ASRModel.h"
#include "Qwen3ASR/TextDecoder.h"

namespace Qwen3ASR {

namespace Qwen3ASRTokens {
inline constexpr std::int32_t imStartTokenId = 151644;
inline constexpr std::int32_t imEndTokenId = 151645;
inline constexpr std::int32_t eosTokenId = 151645;
inline constexpr std::int32_t padTokenId = 151643;
inline constexpr std::int32_t systemTokenId = 8948;
inline constexpr std::int32_t userTokenId = 872;
inline constexpr std::int32_t assistantTokenId = 77091;
inline constexpr std::int32_t newlineTokenId = 198;
inline constexpr std::int32_t audioStartTokenId = 151669;
inline constexpr std::int32_t audioEndTokenId = 151670;
inline constexpr std::int32_t audioTokenId = 151676;
inline constexpr std::int32_t asrTextTokenId = 151704;
inline constexpr std::int32_t timestampTokenId = 151705;
} // namespace Qwen3ASRTokens

using CancellationCheck = std::function<void()>;

struct PromptTokenIds {
    std::vector<std::int32_t> prefix, suffix;
};
PromptTokenIds buildPromptTokenIds(const std::optional<std::string>& language, const std::optional<std::string>& context,
                                   const AudioCommon::Qwen3Tokenizer* tokenizer);

// The prompt embedded with the audio rows [1, N, hidden] in place of the placeholders.
MLXCommon::Array promptEmbeddings(const MLXCommon::Array& audioEmbeds, const QuantizedTextModel& decoder,
                                  const PromptTokenIds& prompt);

std::string generateText(const MLXCommon::Array& audioEmbeds, const QuantizedTextModel& decoder,
                         const AudioCommon::Qwen3Tokenizer* tokenizer, const std::optional<std::string>& language,
                         int maxTokens, const std::optional<std::string>& context,
                         const Qwen3DecodingOptions& decodingOptions, const CancellationCheck& checkCancellation);

// initialLogits [1, vocab] of the last prompt position; the cache holds the prompt.
std::vector<std::int32_t> generateGreedy(const QuantizedTextModel& decoder, const MLXCommon::Array& initialLogits,
                                         KVCache& cache, int maxTokens, const CancellationCheck& checkCancellation);
std::vector<std::int32_t> generateSlow(const QuantizedTextModel& decoder, const MLXCommon::Array& initialLogits,
                                       KVCache& cache, int maxTokens, const Qwen3DecodingOptions& options,
                                       const CancellationCheck& checkCancellation);

// True when the options ask for anything but plain arg-max.
bool hasSamplingOption(const Qwen3DecodingOptions& options);
// First index of the largest value (0 when none exceeds minus infinity).
std::int32_t argMax(const float* values, std::size_t count);
std::int32_t pickNextToken(std::vector<float> logits, const std::vector<std::int32_t>& history,
                           const Qwen3DecodingOptions& options);

// Decoded ids cut after the first "<asr_text>" and trimmed of blanks (not line breaks);
// without a tokenizer, the ids in decimal joined by spaces.
std::string decodeTranscript(const std::vector<std::int32_t>& ids, const AudioCommon::Qwen3Tokenizer* tokenizer);
std::string textAfterMarker(const std::string& decoded);

} // namespace Qwen3ASR
