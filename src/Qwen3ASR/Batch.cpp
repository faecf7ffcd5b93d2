/*
 * Turns several audio clips into texts by greedy decoding. Clips that cannot be recognised are set
 * aside first, and requests with sampling options go one by one through transcribe(). The rest are
 * encoded, then decoded either in a loop over separate caches or, when the environment switch is
 * on, in groups of equal length that share one stacked cache. Both loops start from a prefill per
 * clip, which yields a filled cache and a first token, and then alternate between recording tokens
 * and running the decoder. Texts come back in the order of the input clips, whatever the grouping.
 */
#include "Qwen3ASR/Batch.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "MLXCommon/Memory.h"
#include "Qwen3ASR/Decoding.h"
#include "Qwen3ASR/Recogniser.h"

namespace Qwen3ASR {

using MLXCommon::Array;

namespace {

// One clip between prompt and generation: the cache has taken in the prompt, while first is
// already chosen but not yet fed to the decoder.
struct Prefilled {
    KVCache cache;
    std::int32_t first = 0;
};

// The clip's prompt prefilled on its own; its first token from the tied head.
Prefilled prefill(const Array& embeds, const QuantizedTextModel& decoder, const PromptTokenIds& prompt) {
    const Array input = promptEmbeddings(embeds, decoder, prompt);
    Prefilled p{decoder.makeCache(1, input.dim(1)), 0};
    const Array hidden = decoder(nullptr, &input, std::nullopt, p.cache);
    const Array logits = decoder.logits(hidden);
    // The scan covers one vocabulary-sized row, starting at the front of the logits buffer.
    p.first = argMax(logits.data<float>(), static_cast<std::size_t>(logits.dim(-1)));
    return p;
}

// Rows lie one after another in the buffer, so row 2 starts 2 * vocab floats in. The index
// returned is relative to that row and is therefore the token id itself.
std::int32_t rowArgMax(const Array& logits, std::int64_t row) {
    const auto vocab = logits.dim(-1);
    return argMax(logits.data<float>() + row * vocab, static_cast<std::size_t>(vocab));
}

// Appends each unfinished clip's current token; true once every clip has produced the end token.
bool appendTokens(std::vector<std::vector<std::int32_t>>& outputs, std::vector<bool>& finished,
                  const std::vector<std::int32_t>& current) {
    // Stays true when there are no outputs at all, which ends the clip-by-clip loop at once for an
    // empty batch.
    bool allFinished = true;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (finished[i]) continue;
        // The end token is recorded too, before the clip is marked finished. With finished {false,
        // true} and current {7, 9}, 7 is appended to the first clip and 9 is ignored.
        outputs[i].push_back(current[i]);
        if (current[i] == Qwen3ASRTokens::eosTokenId) finished[i] = true;
        else allFinished = false;
    }
    return allFinished;
}

} // namespace

std::vector<std::string> decodeTokenBatch(const std::vector<std::vector<std::int32_t>>& all,
                                          const AudioCommon::Qwen3Tokenizer* tokenizer) {
    std::vector<std::string> out;
    for (const auto& ids : all) out.push_back(decodeTranscript(ids, tokenizer));
    return out;
}

std::vector<std::string> generateTextBatchedBulkSync(const std::vector<Array>& batch, const QuantizedTextModel& decoder,
                                                     const AudioCommon::Qwen3Tokenizer* tokenizer,
                                                     const std::optional<std::string>& language, int maxTokens,
                                                     const std::optional<std::string>& context) {
    std::vector<std::vector<std::int32_t>> outputs(batch.size());
    // The outputs are already sized, so a limit below 1 still gives one result per clip, decoded
    // from an empty token list, without running the decoder.
    if (maxTokens < 1) return decodeTokenBatch(outputs, tokenizer);
    const PromptTokenIds prompt = buildPromptTokenIds(language, context, tokenizer);
    std::vector<Prefilled> clips;
    for (const auto& embeds : batch) clips.push_back(prefill(embeds, decoder, prompt));
    std::vector<bool> finished(batch.size(), false);
    std::vector<std::int32_t> current;
    for (const auto& c : clips) current.push_back(c.first);
    for (int step = 0;; ++step) {
        // appendTokens must stay on the left of the ||, so that the current tokens are recorded
        // even on the step that reaches the limit. With maxTokens = 3 it appends at steps 0, 1 and
        // 2 and the decoder runs twice; with 1, only the prefill token is kept.
        if (appendTokens(outputs, finished, current) || step + 1 >= maxTokens) break;
        for (std::size_t i = 0; i < clips.size(); ++i) {
            if (finished[i]) continue;
            // Each clip advances its own cache by one token, so clips may differ in length and a
            // finished one costs no further decoder work.
            current[i] = rowArgMax(decoder.stepLogits(Array::fromInts({1, 1}, {current[i]}), clips[i].cache), 0);
        }
    }
    return decodeTokenBatch(outputs, tokenizer);
}

std::vector<std::string> generateTextBatched(const std::vector<Array>& batch, const QuantizedTextModel& decoder,
                                             const AudioCommon::Qwen3Tokenizer* tokenizer,
                                             const std::optional<std::string>& language, int maxTokens,
                                             const std::optional<std::string>& context) {
    std::vector<std::vector<std::int32_t>> outputs(batch.size());
    if (maxTokens < 1) return decodeTokenBatch(outputs, tokenizer);
    // Checked before any prefill. The prompt ids are shared, so equal embedding lengths are what
    // let the caches line up position by position when stacked.
    for (const auto& embeds : batch) {
        if (embeds.dim(1) != batch.front().dim(1)) throw std::invalid_argument("batched clips need equal lengths");
    }
    const PromptTokenIds prompt = buildPromptTokenIds(language, context, tokenizer);
    std::vector<Prefilled> clips;
    for (const auto& embeds : batch) clips.push_back(prefill(embeds, decoder, prompt));
    // These point into clips, so they are gathered only once that vector has stopped growing, and
    // they must not be used after it is cleared below.
    std::vector<const KVCache*> caches;
    std::vector<std::int32_t> current;
    for (const auto& c : clips) caches.push_back(&c.cache), current.push_back(c.first);
    // The first cache's length stands for all of them, which holds because of the length check
    // above.
    KVCache stacked = KVCache::stack(caches, clips.front().cache.length());
    clips.clear();  // the stacked cache holds everything now
    const auto rows = static_cast<std::int64_t>(batch.size());
    std::vector<bool> finished(batch.size(), false);
    for (int step = 0;; ++step) {
        if (appendTokens(outputs, finished, current) || step + 1 >= maxTokens) break;
        // Finished rows keep being computed so the batch stays aligned.
        const Array logits = decoder.stepLogits(Array::fromInts({rows, 1}, current), stacked);
        // Finished rows get a new current token as well; it is fed back on the next step, but
        // appendTokens never records it.
        for (std::int64_t j = 0; j < rows; ++j) current[static_cast<std::size_t>(j)] = rowArgMax(logits, j);
    }
    return decodeTokenBatch(outputs, tokenizer);
}

std::vector<std::vector<std::size_t>> makeSeqLenBatches(const std::vector<std::int64_t>& seqLens, int maxBatchSize) {
    // A size of at least 1 matters: with 0, the fullness test below would match a fresh empty
    // batch and leave empty groups in the result.
    const auto m = static_cast<std::size_t>(std::max(1, maxBatchSize));
    std::vector<std::int64_t> order;
    std::map<std::int64_t, std::vector<std::vector<std::size_t>>> byLength;
    for (std::size_t i = 0; i < seqLens.size(); ++i) {
        // The map sorts by length, so order keeps the lengths as first seen. For lengths {50, 52,
        // 50, 50} and a maximum of 2, clip 3 finds {0, 2} full and opens a new batch, giving {0,
        // 2}, {3}, {1}.
        auto [it, inserted] = byLength.try_emplace(seqLens[i]);
        if (inserted) order.push_back(seqLens[i]), it->second.emplace_back();
        if (it->second.back().size() == m) it->second.emplace_back();
        it->second.back().push_back(i);
    }
    std::vector<std::vector<std::size_t>> out;
    for (const auto length : order) {
        for (auto& b : byLength[length]) out.push_back(std::move(b));
    }
    return out;
}

bool isExperimentalBatchedDecodeEnabled() {
    const char* value = std::getenv("QWEN3_ASR_EXPERIMENTAL_BATCH_DECODE");
    return value && std::strcmp(value, "1") == 0;
}

namespace MLX {

std::vector<std::string> Qwen3ASRModel::transcribeBatch(const std::vector<std::vector<float>>& audios, int rate,
                                                        const std::optional<std::string>& language,
                                                        std::optional<int> maxTokens,
                                                        const std::optional<std::string>& context,
                                                        const Qwen3DecodingOptions& options) {
    if (audios.empty()) return {};
    // Clips it cannot recognise give "" as in transcribe(); the others go on together.
    std::vector<std::size_t> usable;
    // While the model is not loaded no clip counts as usable, so every text comes back empty.
    for (std::size_t i = 0; i < audios.size(); ++i) {
        if (isLoaded_ && !unusableAudio(audios[i], rate)) usable.push_back(i);
    }
    if (usable.size() < audios.size()) {
        std::vector<std::vector<float>> kept;
        for (const auto i : usable) kept.push_back(audios[i]);
        std::vector<std::string> texts(audios.size());
        if (kept.empty()) return texts;
        // Recurses with the usable clips alone, so the nested call passes this block. If clip 1 of
        // three is unusable, usable is {0, 2}: out[0] goes to texts[0], out[1] to texts[2], and
        // texts[1] stays "".
        auto out = transcribeBatch(kept, rate, language, maxTokens, context, options);
        for (std::size_t k = 0; k < usable.size(); ++k) texts[usable[k]] = std::move(out[k]);
        return texts;
    }
    // Arguments given explicitly win over the same fields in options; those left unset keep the
    // option's value.
    Qwen3DecodingOptions base = options;
    if (language) base.language = language;
    if (maxTokens) base.maxTokens = *maxTokens;
    if (context) base.context = context;
    // Both batched loops pick tokens by argMax alone, so sampling options can only be honoured by
    // the single-clip path.
    if (hasSamplingOption(base)) {
        std::vector<std::string> texts;
        for (const auto& clip : audios) texts.push_back(transcribe(std::span<const float>(clip), rate, base));
        return texts;
    }
    std::vector<Array> encoded;
    std::vector<std::int64_t> lengths;
    for (const auto& clip : audios) {
        encoded.push_back(encode(clip, rate, [] {}));
        lengths.push_back(encoded.back().dim(1));
    }
    // Tested after encoding because the replacement text is built from the shape of the
    // embeddings.
    if (!textDecoder_) {
        std::vector<std::string> texts;
        for (const auto& e : encoded) texts.push_back(missingDecoderText(e.shape()));
        return texts;
    }
    if (!isExperimentalBatchedDecodeEnabled()) {
        return generateTextBatchedBulkSync(encoded, *textDecoder_, tokenizer_.get(), base.language, base.maxTokens,
                                           base.context);
    }
    std::vector<std::string> texts(audios.size());
    // With the clip count as the maximum, no group is ever split: each distinct length forms
    // exactly one group.
    for (const auto& group : makeSeqLenBatches(lengths, static_cast<int>(audios.size()))) {
        if (group.size() == 1) {
            texts[group[0]] = generateText(encoded[group[0]], *textDecoder_, tokenizer_.get(), base.language,
                                           base.maxTokens, base.context, base, [] {});
            MLXCommon::Memory::clearCache();
            continue;
        }
        // Members are collected in group order, so out[k] belongs to the clip at group[k].
        std::vector<Array> members;
        for (const auto i : group) members.push_back(encoded[i]);
        const auto out = generateTextBatched(members, *textDecoder_, tokenizer_.get(), base.language, base.maxTokens,
                                             base.context);
        for (std::size_t k = 0; k < group.size(); ++k) texts[group[k]] = out[k];
    }
    return texts;
}

} // namespace MLX

} // namespace Qwen3ASR
