/*
 * Answers model calls with CPU networks: each prediction takes its inputs by name, runs a borrowed
 * network on them and wraps the result as named arrays. Most of the care goes into the decoder
 * halves, which keep a growing cache between calls. makeState() creates that cache, and each
 * stateful prediction appends the chunk's real rows to it, so chunks must come in position order.
 * Rows, positions or masks that break this order throw StandInContractError, so a test stops there
 * instead of comparing wrong numbers.
 */
#include "support/CoreMLStandIns.h"

#include <algorithm>
#include <string>

#include "MLXCommon/Graph.h"
#include "MLXCommon/SDPA.h"
#include "support/ScriptedCoreML.h"

namespace TestSupport {

using AudioCommon::MLFeatureProvider;
using AudioCommon::MLFeatureValue;
using AudioCommon::MLMultiArray;
using AudioCommon::MLMultiArrayDataType;
using MLXCommon::Array;

namespace {

constexpr std::size_t MiB = std::size_t(1) << 20;
constexpr float hiddenBelow = -1e4f;  // a mask value at or below this hides the column

// A missing input throws with its name, so the callers below can use the result without a check.
MLMultiArray required(const MLFeatureProvider& inputs, const std::string& name) {
    auto found = AudioCommon::multiArrayFeature(inputs, name);
    if (!found) throw StandInContractError("stand-in: no \"" + name + "\" input");
    return *found;
}

} // namespace

// The mel input is stored bin by bin with padding after each bin, so the valid frames are packed
// together first. With padded = 3000 and frames = 200, bin 2 is read from offset 6000 and written
// to offset 400. mel_length must not exceed the padded width, and mel must hold float32.
MLFeatureProvider StandInEncoder::prediction(const MLFeatureProvider& inputs) {
    ++calls;
    const MLMultiArray mel = required(inputs, "mel");
    const std::int64_t bins = mel.shape()[1], padded = mel.shape()[2];
    const std::int64_t frames = required(inputs, "mel_length").data<std::int32_t>()[0];
    std::vector<float> features(static_cast<std::size_t>(bins * frames));
    for (std::int64_t b = 0; b < bins; ++b) {
        std::copy_n(mel.data<float>() + b * padded, frames, features.begin() + b * frames);
    }
    const Array rows = encoder_(Array::fromFloats({1, bins, frames}, features));  // [N, H]
    const std::int64_t n = rows.dim(0), hidden = rows.dim(1);
    // The buffer starts as zeros, so rows past n stay zero and output_length tells the caller
    // where the real ones end. The encoder must give at most 390 rows, which is all the buffer
    // holds.
    std::vector<float> padded390(static_cast<std::size_t>(390 * hidden), 0.0f);
    const std::vector<float> values = rows.toFloats();
    std::copy(values.begin(), values.end(), padded390.begin());
    return {{"audio_embeddings", MLFeatureValue(multiArray({1, 390, hidden}, padded390, outputType_))},
            {"output_length", MLFeatureValue(multiArray({1}, {static_cast<float>(n)}, MLMultiArrayDataType::int32))}};
}

// Looks up exactly one token per call; further ids in the input would not be read.
MLFeatureProvider StandInEmbedding::prediction(const MLFeatureProvider& inputs) {
    const std::int32_t id = required(inputs, "token_id").data<std::int32_t>()[0];
    const Array row = decoder_.embed(Array::fromInts({1, 1}, {id}));
    return {{"embedding", MLFeatureValue(multiArray({1, 1, row.dim(-1)}, row.toFloats()))}};
}

StandInCacheState::StandInCacheState(const Qwen3ASR::QuantizedTextModel& decoder, std::int64_t positions)
    : cache(decoder.makeCache(1, positions)), real(static_cast<std::size_t>(positions), false),
      scratchWrites(static_cast<std::size_t>(positions), 0) {}

StandInDecoderHalf::StandInDecoderHalf(const Qwen3ASR::QuantizedTextModel& decoder, std::int64_t firstLayer,
                                       std::int64_t endLayer, bool last, std::int64_t maxSeqLength,
                                       MLMultiArrayDataType logitsType)
    : decoder_(decoder), first_(firstLayer), end_(endLayer), last_(last), positions_(maxSeqLength),
      logitsType_(logitsType) {}

// Each half needs a state of its own. With a shared one, the first half would already have moved
// the cache length, and the second would reject the same rows as being at the wrong positions.
std::shared_ptr<AudioCommon::MLState> StandInDecoderHalf::makeState() {
    return std::make_shared<StandInCacheState>(decoder_, positions_);
}

MLFeatureProvider StandInDecoderHalf::prediction(const MLFeatureProvider&) {
    throw StandInContractError("stand-in: a decoder half needs its state");
}

// Sorts the chunk's rows into real and filler ones, runs only the real rows through this half's
// layers, then puts the results back at their places in the chunk. A state of another type makes
// the dynamic_cast throw std::bad_cast.
MLFeatureProvider StandInDecoderHalf::prediction(const MLFeatureProvider& inputs, AudioCommon::MLState& state) {
    ++calls;
    auto& st = dynamic_cast<StandInCacheState&>(state);
    const MLMultiArray embeds = required(inputs, "input_embeds");
    const MLMultiArray positions = required(inputs, "positions");
    const MLMultiArray mask = required(inputs, "attention_mask");
    const std::int64_t t = embeds.shape()[1], hidden = embeds.shape()[2], s = positions_;
    if (mask.shape() != std::vector<std::int64_t>{1, 1, t, s}) throw StandInContractError("stand-in: mask shape");
    const float* m = mask.data<float>();
    const auto* p = positions.data<std::int32_t>();

    // Fully masked rows write only their scratch position; the others are real rows.
    std::vector<std::int64_t> realRows;
    for (std::int64_t i = 0; i < t; ++i) {
        if (p[i] < 0 || p[i] >= s) throw StandInContractError("stand-in: position outside the cache");
        // One visible column is enough to make a row real, even if the rest of its mask is hidden.
        const bool filler = std::all_of(m + i * s, m + (i + 1) * s, [](float v) { return v <= hiddenBelow; });
        if (!filler) {
            realRows.push_back(i);
            continue;
        }
        // A filler row may use only a position that no earlier chunk filled with a real row, as it
        // would otherwise overwrite keys that later rows attend to.
        if (st.real[static_cast<std::size_t>(p[i])]) throw StandInContractError("stand-in: filler row over a real position");
        ++st.scratchWrites[static_cast<std::size_t>(p[i])];
    }
    // The cache length counts real rows only, so it is also the position that the next real row
    // must have.
    const std::int64_t offset = st.cache.length(), r = static_cast<std::int64_t>(realRows.size());
    if (r == 0) {
        // Nothing to attend to (a warm-up): the output is all zeros.
        if (last_) {
            const std::vector<float> zeros(static_cast<std::size_t>(decoder_.config.vocabSize), 0.0f);
            return {{"logits", MLFeatureValue(multiArray({1, 1, decoder_.config.vocabSize}, zeros, logitsType_))}};
        }
        return {{"hidden_state", MLFeatureValue(MLMultiArray({1, t, hidden}, MLMultiArrayDataType::float32))}};
    }
    std::vector<float> rows(static_cast<std::size_t>(r * hidden));
    std::vector<float> rowMask(static_cast<std::size_t>(r * (offset + r)));
    // Example with offset 5, four rows and the first two filler: rows 2 and 3 must be at positions
    // 5 and 6. Each may see only columns 0 to 6, and its mask is cut to those 7 columns.
    for (std::int64_t k = 0; k < r; ++k) {
        const std::int64_t i = realRows[static_cast<std::size_t>(k)];
        if (p[i] != offset + k) throw StandInContractError("stand-in: real rows not at the next positions");
        const float* row = m + i * s;
        if (!std::all_of(row + offset + r, row + s, [](float v) { return v <= hiddenBelow; })) {
            throw StandInContractError("stand-in: a row sees positions no real row has written");
        }
        std::copy_n(row, offset + r, rowMask.begin() + k * (offset + r));
        std::copy_n(embeds.data<float>() + i * hidden, hidden, rows.begin() + k * hidden);
    }

    MLXCommon::Graph g(64 * MiB);
    ggml_tensor* x = g.input(Array::fromFloats({1, r, hidden}, rows));
    const auto attention = MLXCommon::SDPA::Mask::array(Array::fromFloats({1, 1, r, offset + r}, rowMask));
    for (std::int64_t l = first_; l < end_; ++l) x = (*decoder_.layers[static_cast<std::size_t>(l)])(g, x, attention, st.cache, l, offset);
    if (last_) x = decoder_.norm(g, x);
    const Array out = g.compute(x, 3);
    // Length and flags advance together, and only after the whole graph has run, so the next chunk
    // starts at offset + r.
    st.cache.setLength(offset + r);
    for (std::int64_t k = 0; k < r; ++k) st.real[static_cast<std::size_t>(offset + k)] = true;

    if (last_) {
        // The logits belong to the chunk's last row, so filler may come before real rows but not
        // after them.
        if (realRows.back() != t - 1) throw StandInContractError("stand-in: the chunk's last row is not real");
        const Array logits = decoder_.logits(out);
        return {{"logits", MLFeatureValue(multiArray({1, 1, logits.dim(-1)}, logits.toFloats(), logitsType_))}};
    }
    // Scatters the packed results back to the chunk's rows and leaves filler rows zero. If rows 2
    // and 3 were real, computed row 0 goes to row 2 and row 1 to row 3, so the next half can use
    // the same mask and positions.
    std::vector<float> hiddenState(static_cast<std::size_t>(t * hidden), 0.0f);
    const std::vector<float> computed = out.toFloats();
    for (std::int64_t k = 0; k < r; ++k) {
        std::copy_n(computed.begin() + k * hidden, hidden, hiddenState.begin() + realRows[static_cast<std::size_t>(k)] * hidden);
    }
    return {{"hidden_state", MLFeatureValue(multiArray({1, t, hidden}, hiddenState))}};
}

StandInAlignerDecoder::StandInAlignerDecoder(const Qwen3ASR::ForcedAlignerTextDecoding& decoder,
                                             const MLXCommon::Linear& classifyHead, std::int64_t fixedT,
                                             std::int64_t hidden, MLMultiArrayDataType logitsType)
    : decoder_(decoder), head_(classifyHead), fixedT_(fixedT), hidden_(hidden), logitsType_(logitsType) {}

// Publishes the fixed input shape, so a caller can learn the row count to pad to before its first
// prediction.
AudioCommon::MLModelDescription StandInAlignerDecoder::modelDescription() const {
    AudioCommon::MLModelDescription d;
    d.inputDescriptionsByName["inputs_embeds"].multiArrayShape = std::vector<std::int64_t>{1, fixedT_, hidden_};
    return d;
}

MLFeatureProvider StandInAlignerDecoder::prediction(const MLFeatureProvider& inputs) {
    const MLMultiArray embeds = required(inputs, "inputs_embeds");
    if (embeds.shape() != std::vector<std::int64_t>{1, fixedT_, hidden_}) throw StandInContractError("stand-in: input shape");
    const Array x = Array::fromFloats({1, fixedT_, hidden_}, valuesOf(embeds));
    const auto [states, cache] = decoder_.decode(x, std::nullopt, std::nullopt);
    (void)cache;
    const std::int64_t classes = head_.weight.dim(0);
    // The graph's memory grows with the rows: 8 bytes for each value entering or leaving the head,
    // twice the size of a float, plus a fixed 16 MiB.
    MLXCommon::Graph g(static_cast<std::size_t>(fixedT_ * (classes + hidden_) * 8) + 16 * MiB);
    const Array logits = g.compute(head_(g, g.input(states.reshaped({fixedT_, hidden_}))), 2);
    return {{"logits", MLFeatureValue(multiArray({1, fixedT_, classes}, logits.toFloats(), logitsType_))}};
}

} // namespace TestSupport
