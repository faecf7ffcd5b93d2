/*
 * Builds the prompt, runs the decoder over it once, then picks tokens one by one until the end
 * token or the token limit. generateText drives it all: prompt ids, their embeddings with the
 * audio rows written in, the prefill, one of two token loops, and the ids turned into text. Each
 * loop goes on from the cache the prefill filled and feeds back the token picked last, so the
 * prefill must come first and its cache must be the one passed on. Both loops choose with argMax;
 * the slow one may adjust the scores before that, in pickNextToken.
 */
#include "Qwen3ASR/Decoding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>

#include <immintrin.h>

#include "AudioCommon/Utf8.h"
#include "MLXCommon/ProductKernels.h"

// GCC 12's AVX-512 headers start vectors from "undefined" values (the reductions among
// them) and then warn about them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace Qwen3ASR {

using MLXCommon::Array;
namespace T = Qwen3ASRTokens;

namespace {

void appendIds(std::vector<std::int32_t>& out, const std::vector<int>& ids) {
    for (const int id : ids) out.push_back(static_cast<std::int32_t>(id));
}

// Blanks other than line breaks: space, tab and the Unicode space separators.
bool isBlank(char32_t c) {
    return c == U' ' || c == U'\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Trims whole code points from both ends, so no multi-byte character is cut. Bytes that do not
// decode count as text and end the trimming.
std::string trimBlanks(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        const auto cp = AudioCommon::Utf8::decodeAt(text, begin);
        if (!cp || !isBlank(cp->first)) break;
        begin += cp->second;
    }
    while (end > begin) {
        // Steps back over continuation bytes to a lead byte. For a trailing U+3000 (E3 80 80)
        // start lands on E3 and its length 3 reaches end exactly; a stray continuation byte after
        // a space leaves a gap, which stops the loop.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto cp = AudioCommon::Utf8::decodeAt(text, start);
        if (!cp || !isBlank(cp->first) || start + cp->second != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::int32_t tokenOf(const Array& logits, std::int64_t row = 0) {
    const auto vocab = static_cast<std::size_t>(logits.dim(-1));
    return argMax(logits.data<float>() + row * static_cast<std::int64_t>(vocab), vocab);
}

// Copies the first row, because pickNextToken changes the scores it is given.
std::vector<float> rowOf(const Array& logits) {
    const float* v = logits.data<float>();
    return {v, v + logits.dim(-1)};
}

} // namespace

// Without a tokenizer, context and language are left out and the fixed ids remain: 9 in the
// prefix, 7 in the suffix. The language goes just before the text marker, so generation starts
// after both.
PromptTokenIds buildPromptTokenIds(const std::optional<std::string>& language, const std::optional<std::string>& context,
                                   const AudioCommon::Qwen3Tokenizer* tokenizer) {
    PromptTokenIds p;
    p.prefix = {T::imStartTokenId, T::systemTokenId, T::newlineTokenId};
    if (context && !context->empty() && tokenizer) appendIds(p.prefix, tokenizer->encode(*context));
    p.prefix.insert(p.prefix.end(), {T::imEndTokenId, T::newlineTokenId, T::imStartTokenId, T::userTokenId,
                                     T::newlineTokenId, T::audioStartTokenId});
    p.suffix = {T::audioEndTokenId, T::imEndTokenId, T::newlineTokenId, T::imStartTokenId, T::assistantTokenId,
                T::newlineTokenId};
    if (language && tokenizer) appendIds(p.suffix, tokenizer->encode("language " + *language));
    p.suffix.push_back(T::asrTextTokenId);
    return p;
}

// Embeds one placeholder per audio row, then overwrites those rows. With a 9-id prefix, 100 audio
// rows and a 7-id suffix the length is 116 and the audio takes rows 9 to 108.
Array promptEmbeddings(const Array& audioEmbeds, const QuantizedTextModel& decoder, const PromptTokenIds& prompt) {
    const std::int64_t n = audioEmbeds.dim(1);
    const std::int64_t hidden = decoder.config.hiddenSize;
    if (audioEmbeds.dim(-1) != hidden) {
        throw std::invalid_argument("audio embeddings of width " + std::to_string(audioEmbeds.dim(-1)) +
                                    " do not fit a decoder of hidden size " + std::to_string(hidden));
    }
    std::vector<std::int32_t> ids = prompt.prefix;
    ids.insert(ids.end(), static_cast<std::size_t>(n), T::audioTokenId);
    ids.insert(ids.end(), prompt.suffix.begin(), prompt.suffix.end());
    const auto length = static_cast<std::int64_t>(ids.size());
    const Array embedded = decoder.embed(Array::fromInts({1, length}, ids));
    std::vector<float> values(embedded.data<float>(), embedded.data<float>() + embedded.size());
    const Array audio = audioEmbeds.dtype() == MLXCommon::DType::float32 ? audioEmbeds
                                                                         : audioEmbeds.astype(MLXCommon::DType::float32);
    // The offset counts floats and the size bytes, 4 per float32, hence the conversion above. The
    // width check keeps this copy within the placeholder rows.
    std::memcpy(values.data() + prompt.prefix.size() * hidden, audio.data(), static_cast<std::size_t>(n * hidden) * 4);
    return Array::fromFloats({1, length, hidden}, values);
}

bool hasSamplingOption(const Qwen3DecodingOptions& o) {
    return o.repetitionPenalty != 1.0f || o.noRepeatNgramSize != 0 || o.temperature != 0.0f;
}

namespace {

// Four vectors of lanes, each keeping the first of its largest values and where it
// stood; of the largest among them, the first index wins. Then the tail, whose indices
// come after all of those.
__attribute__((target("avx512f"))) std::int32_t argMax512(const float* v, std::size_t count, std::size_t& done,
                                                          float& top) {
    constexpr int lanes = 16, vectors = 4;
    __m512 best[vectors];
    __m512i where[vectors];
    __m512i at[vectors];
    for (int k = 0; k < vectors; ++k) {
        best[k] = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
        where[k] = _mm512_setzero_si512();
        // Vector k starts at indices 16k to 16k + 15, and each round adds 64: lane 3 of vector 1
        // stands for index 19, then 83.
        at[k] = _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                 _mm512_set1_epi32(k * lanes));
    }
    const __m512i step = _mm512_set1_epi32(vectors * lanes);
    std::size_t i = 0;
    for (; i + vectors * lanes <= count; i += vectors * lanes) {
        for (int k = 0; k < vectors; ++k) {
            const __m512 x = _mm512_loadu_ps(v + i + k * lanes);
            // Ordered: NaN is never above.
            const __mmask16 above = _mm512_cmp_ps_mask(x, best[k], _CMP_GT_OQ);
            best[k] = _mm512_mask_mov_ps(best[k], above, x);
            where[k] = _mm512_mask_mov_epi32(where[k], above, at[k]);
            at[k] = _mm512_add_epi32(at[k], step);
        }
    }
    // A multiple of 64: for 200 values it is 192, which leaves 8 to the caller.
    done = i;
    __m512 largest = best[0];
    for (int k = 1; k < vectors; ++k) largest = _mm512_max_ps(largest, best[k]);
    top = _mm512_reduce_max_ps(largest);
    // Reached with fewer than 64 values, or when all those read are NaN or minus infinity. top is
    // then minus infinity, so the caller's loop goes on as if from the start.
    if (!(top > -std::numeric_limits<float>::infinity())) return 0;
    const __m512 topLanes = _mm512_set1_ps(top);
    // Lanes that do not hold the top value must not win the minimum, so they keep the largest
    // integer.
    __m512i first = _mm512_set1_epi32(std::numeric_limits<std::int32_t>::max());
    for (int k = 0; k < vectors; ++k) {
        const __mmask16 equal = _mm512_cmp_ps_mask(best[k], topLanes, _CMP_EQ_OQ);
        first = _mm512_mask_min_epi32(first, equal, first, where[k]);
    }
    return _mm512_reduce_min_epi32(first);
}

} // namespace

std::int32_t argMax(const float* v, std::size_t count) {
    float best = -std::numeric_limits<float>::infinity();
    std::int32_t index = 0;
    std::size_t i = 0;
    // A greedy step reads the whole vocabulary: 1 % of a decode step read one at a time.
    if (MLXCommon::ProductKernels::cpu().avx512) index = argMax512(v, count, i, best);
    for (; i < count; ++i) {
        if (v[i] > best) best = v[i], index = static_cast<std::int32_t>(i);
    }
    return index;
}

// Takes the scores by value because it edits them: first the repetition penalty, then the n-gram
// ban, then the sampling noise. Ids outside the vocabulary are skipped in the first two.
std::int32_t pickNextToken(std::vector<float> v, const std::vector<std::int32_t>& history,
                           const Qwen3DecodingOptions& o) {
    const auto vocab = static_cast<std::int64_t>(v.size());
    if (!hasSamplingOption(o)) return argMax(v.data(), v.size());
    if (o.repetitionPenalty > 1.0f && !history.empty()) {
        // The set penalises a token once however often it occurred.
        for (const std::int32_t t : std::set<std::int32_t>(history.begin(), history.end())) {
            if (t < 0 || t >= vocab) continue;
            // Both branches lower the score: with a penalty of 2, 4 becomes 2 and -4 becomes -8.
            // Dividing a negative score would raise it.
            v[t] = v[t] > 0 ? v[t] / o.repetitionPenalty : v[t] * o.repetitionPenalty;
        }
    }
    const auto n = static_cast<std::size_t>(std::max(o.noRepeatNgramSize, 0));
    if (n > 0 && history.size() >= n) {
        // The last n - 1 tokens; whatever followed them earlier is banned. With n = 3 and history
        // 5 7 9 5 7 the key is 5 7, found at i = 0, so 9 is banned. The loop bound keeps the key
        // from matching itself at the end, where nothing follows. With n = 1 the key is empty and
        // every past token is banned.
        const std::vector<std::int32_t> key(history.end() - static_cast<std::ptrdiff_t>(n - 1), history.end());
        for (std::size_t i = 0; i + n <= history.size(); ++i) {
            if (std::equal(key.begin(), key.end(), history.begin() + static_cast<std::ptrdiff_t>(i))) {
                const std::int32_t banned = history[i + n - 1];
                if (banned >= 0 && banned < vocab) v[banned] = -std::numeric_limits<float>::infinity();
            }
        }
    }
    // The largest of value / temperature plus Gumbel noise is a draw from the softmax at that
    // temperature, with no need to normalise. A banned score stays at minus infinity, since the
    // noise is finite.
    if (o.temperature > 0.0f) {
        // Gumbel noise with u on the open interval (0, 1): u = 1 would give +infinity
        // and hand the step to an arbitrary token.
        static thread_local std::mt19937 random{std::random_device{}()};
        // 24 random bits plus one half put u between 2^-25 and 1 - 2^-25, both exact in a double.
        std::uniform_int_distribution<std::uint32_t> draw(0, (1u << 24) - 1);
        for (auto& value : v) {
            const double u = (static_cast<double>(draw(random)) + 0.5) / 16777216.0;
            value = static_cast<float>(static_cast<double>(value) / o.temperature - std::log(-std::log(u)));
        }
    }
    return argMax(v.data(), v.size());
}

// The end token is kept in the result. The last token is never fed to the decoder, so a limit of 1
// needs no step beyond the prefill. A check that throws abandons the tokens so far.
std::vector<std::int32_t> generateGreedy(const QuantizedTextModel& decoder, const Array& initialLogits, KVCache& cache,
                                         int maxTokens, const CancellationCheck& check) {
    std::vector<std::int32_t> out;
    if (maxTokens < 1) return out;
    check();
    std::int32_t y = tokenOf(initialLogits);
    for (int i = 1;; ++i) {
        out.push_back(y);
        if (y == T::eosTokenId || i == maxTokens) break;
        check();
        y = tokenOf(decoder.stepLogits(Array::fromInts({1, 1}, {y}), cache));
    }
    return out;
}

// The history is the generated tokens alone, not the prompt, so the penalty and the ban first act
// on the second token.
std::vector<std::int32_t> generateSlow(const QuantizedTextModel& decoder, const Array& initialLogits, KVCache& cache,
                                       int maxTokens, const Qwen3DecodingOptions& options, const CancellationCheck& check) {
    std::vector<std::int32_t> out;
    if (maxTokens < 1) return out;
    check();
    out.push_back(pickNextToken(rowOf(initialLogits), {}, options));
    while (static_cast<int>(out.size()) < maxTokens && out.back() != T::eosTokenId) {
        check();
        const Array logits = decoder.stepLogits(Array::fromInts({1, 1}, {out.back()}), cache);
        out.push_back(pickNextToken(rowOf(logits), out, options));
    }
    return out;
}

std::string textAfterMarker(const std::string& decoded) {
    static const std::string marker = "<asr_text>";
    const auto at = decoded.find(marker);
    // Without the marker the text comes back whole and untrimmed.
    if (at == std::string::npos) return decoded;
    return trimBlanks(decoded.substr(at + marker.size()));
}

std::string decodeTranscript(const std::vector<std::int32_t>& ids, const AudioCommon::Qwen3Tokenizer* tokenizer) {
    if (tokenizer) return textAfterMarker(tokenizer->decode(std::vector<int>(ids.begin(), ids.end())));
    std::string text;
    for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? " " : "") + std::to_string(ids[i]);
    return text;
}

std::string generateText(const Array& audioEmbeds, const QuantizedTextModel& decoder,
                         const AudioCommon::Qwen3Tokenizer* tokenizer, const std::optional<std::string>& language,
                         int maxTokens, const std::optional<std::string>& context,
                         const Qwen3DecodingOptions& options, const CancellationCheck& check) {
    const PromptTokenIds prompt = buildPromptTokenIds(language, context, tokenizer);
    const Array embeds = promptEmbeddings(audioEmbeds, decoder, prompt);
    check();
    // The prompt now; generated positions as they come.
    KVCache cache = decoder.makeCache(1, embeds.dim(1));
    const Array hidden = decoder(nullptr, &embeds, std::nullopt, cache);
    const Array logits = decoder.logits(hidden);
    // With no sampling option both loops would pick the same tokens; the greedy one avoids copying
    // a row of scores at each step.
    const auto ids = hasSamplingOption(options) ? generateSlow(decoder, logits, cache, maxTokens, options, check)
                                                : generateGreedy(decoder, logits, cache, maxTokens, check);
    return decodeTranscript(ids, tokenizer);
}

} // namespace Qwen3ASR
