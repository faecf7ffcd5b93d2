/*
 * Runs a decoder split into two stateful Core ML models over fixed-size chunks of embedding rows,
 * and reads token choices from the logits. The step and prefill methods each wrap their source in
 * a row writer and hand it to feed, which lays out a chunk, runs part 1 and then part 2, and keeps
 * the chunk's buffers for the next call. The current position and both model states describe the
 * same cached sequence, so they must move together, and resetCache has to come before an unrelated
 * sequence. The remaining helpers check and copy embeddings of several float types, read the
 * configuration and load the models.
 */
#include "Qwen3ASR/CoreMLTextDecoder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "AudioCommon/AudioModelError.h"
#include "Qwen3ASR/CoreMLArrays.h"

namespace Qwen3ASR {

using AudioCommon::AudioModelError;
using AudioCommon::MLFeatureValue;
using AudioCommon::MLMultiArray;
using AudioCommon::MLMultiArrayDataType;
using AudioCommon::shapeDescription;

namespace {

constexpr const char* glueOperation = "CoreML decoder";
constexpr const char* embeddingOperation = "CoreML audio embedding";

// Gives nothing for a missing key, a non-integer such as 3.0, or an unsigned number above the
// signed 64-bit maximum, so the caller's default applies. Without the last test such a number
// would turn negative in the conversion.
std::optional<std::int64_t> integerValue(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    if (found->is_number_unsigned() && found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return found->get<std::int64_t>();
}

std::int64_t rowStride(const MLMultiArray& a, std::int64_t hidden) {
    return a.shape().size() >= 2 ? a.strides()[a.strides().size() - 2] : hidden;
}

std::int64_t elementStride(const MLMultiArray& a) { return a.strides().empty() ? 1 : a.strides().back(); }

} // namespace

// Settings fall back one at a time: with no readable object all defaults stay, and a bad value
// under one key leaves the others in force.
CoreMLTextDecoder::Configuration CoreMLTextDecoder::readConfiguration(const std::filesystem::path& file) {
    Configuration c;
    const auto object = readConfigurationObject(file);
    if (!object) return c;
    const nlohmann::json& json = *object;
    c.maxSeqLength = integerValue(json, "max_seq_length").value_or(c.maxSeqLength);
    c.vocabSize = integerValue(json, "vocab_size").value_or(c.vocabSize);
    c.hiddenSize = integerValue(json, "hidden_size").value_or(c.hiddenSize);
    // The list counts only if all its entries are integers, and then just the first is used. A
    // list of [8, 1] gives a batchSize of 8, while [8, "x"] leaves the default.
    const auto t = json.find("enumerated_t");
    if (t != json.end() && t->is_array() && !t->empty() &&
        std::all_of(t->begin(), t->end(), [](const nlohmann::json& v) { return v.is_number_integer(); })) {
        const auto first = (*t)[0];
        if (!first.is_number_unsigned() || first.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
            c.batchSize = first.get<std::int64_t>();
        }
    }
    return c;
}

// The states are made from the members, not from the parameters, which have been moved from by
// then. The class must therefore declare both decoder models ahead of the two states, as members
// are initialized in declaration order.
CoreMLTextDecoder::CoreMLTextDecoder(std::shared_ptr<AudioCommon::MLModel> embedding,
                                     std::shared_ptr<AudioCommon::MLModel> part1,
                                     std::shared_ptr<AudioCommon::MLModel> part2, std::int64_t s, std::int64_t v,
                                     std::int64_t h, std::int64_t t)
    : embeddingModel(std::move(embedding)), decoderPart1Model(std::move(part1)), decoderPart2Model(std::move(part2)),
      maxSeqLength(s), vocabSize(v), hiddenSize(h), batchSize(t), part1State(decoderPart1Model->makeState()),
      part2State(decoderPart2Model->makeState()) {}

// Position and states have to be reset as one. A position of 0 with old states would mix in cached
// rows of the previous sequence, and new states with an old position would open mask columns that
// were never filled. Dropping spare_ makes the next chunk allocate its buffers.
void CoreMLTextDecoder::resetCache() {
    currentPosition = 0;
    spare_.reset();
    part1State = decoderPart1Model->makeState();
    part2State = decoderPart2Model->makeState();
}

// Runs all three models once with input of the real shapes. The decoder parts get throwaway
// states, so a sequence already in progress keeps its cache and position.
void CoreMLTextDecoder::warmUp() {
    MLMultiArray token({1, 1}, MLMultiArrayDataType::int32);
    (void)embeddingModel->prediction({{"token_id", MLFeatureValue(token)}});
    const auto state1 = decoderPart1Model->makeState();
    const auto state2 = decoderPart2Model->makeState();
    MLMultiArray embeds({1, batchSize, hiddenSize}, MLMultiArrayDataType::float32);
    MLMultiArray positions({batchSize}, MLMultiArrayDataType::int32);
    for (std::int64_t i = 0; i < batchSize; ++i) positions.data<std::int32_t>()[i] = static_cast<std::int32_t>(i);
    MLMultiArray mask({1, 1, batchSize, maxSeqLength}, MLMultiArrayDataType::float32);
    // Every column is masked, so the pass exercises the full input shapes without opening any
    // cache slot.
    std::fill_n(mask.data<float>(), mask.count(), maskedValue);
    const auto hidden = AudioCommon::multiArrayFeature(
        decoderPart1Model->prediction({{"input_embeds", MLFeatureValue(embeds)},
                                       {"positions", MLFeatureValue(positions)},
                                       {"attention_mask", MLFeatureValue(mask)}},
                                      *state1),
        "hidden_state");
    // Part 2 takes part 1's output as its input, so the warm-up cannot go on without it.
    if (!hidden) throw AudioModelError::inferenceFailed("CoreML decoder part1 warmup", "Missing hidden_state output");
    (void)decoderPart2Model->prediction({{"input_embeds", MLFeatureValue(*hidden)},
                                         {"positions", MLFeatureValue(positions)},
                                         {"attention_mask", MLFeatureValue(mask)}},
                                        *state2);
}

// Looks up one token by running the embedding model on a 1 × 1 id array. The result keeps the
// model's own float type; copyRow converts it when it enters a chunk.
MLMultiArray CoreMLTextDecoder::embed(std::int32_t tokenId) {
    MLMultiArray token({1, 1}, MLMultiArrayDataType::int32);
    token.data<std::int32_t>()[0] = tokenId;
    auto out = AudioCommon::multiArrayFeature(embeddingModel->prediction({{"token_id", MLFeatureValue(token)}}),
                                              "embedding");
    if (!out) throw AudioModelError::inferenceFailed("CoreML embedding", "Missing embedding output");
    return *out;
}

// Lays out a chunk with filler rows first and real rows at the end, so the newest row is always
// the last one. With batchSize 4, position 10, two real rows and a usable window of 100, rows 0
// and 1 are filler at positions 100 and 101. Rows 2 and 3 hold positions 10 and 11, and
// currentPosition becomes 12.
CoreMLTextDecoder::Chunk CoreMLTextDecoder::writeChunk(const RowWriter& writer, std::int64_t realCount) {
    const std::int64_t t = batchSize, s = maxSeqLength, h = hiddenSize, w = usableWindow();
    const std::int64_t p = currentPosition;
    if (realCount < 1 || realCount > t) {
        throw AudioModelError::inferenceFailed(glueOperation, "Chunk of " + std::to_string(realCount) +
                                                                  " rows outside 1…" + std::to_string(t));
    }
    // Real rows must stay below the window because filler uses the positions from there on. With a
    // window of 100 and position 98, two rows fit exactly and three are refused. Nothing has been
    // changed yet, so a refused call leaves the decoder as it was.
    if (p + realCount > w) {
        throw AudioModelError::inferenceFailed(glueOperation, "Positions " + std::to_string(p) + "…" +
                                                                  std::to_string(p + realCount - 1) +
                                                                  " pass the usable window of " + std::to_string(w));
    }
    const std::int64_t filler = t - realCount;
    std::optional<Chunk> reused;
    // All three buffers must be free of other holders, since the code below overwrites them in
    // place.
    if (spare_ && !spare_->embeds.storageShared() && !spare_->positions.storageShared() && !spare_->mask.storageShared()) {
        reused = std::move(spare_);
    }
    // Moving out of an optional leaves it engaged with a moved-from value, so it has to be cleared
    // explicitly. Buffers that were still shared are let go here too.
    spare_.reset();
    Chunk chunk = reused ? std::move(*reused)
                         : Chunk{MLMultiArray({1, t, h}, MLMultiArrayDataType::float32),
                                 MLMultiArray({t}, MLMultiArrayDataType::int32),
                                 MLMultiArray({1, 1, t, s}, MLMultiArrayDataType::float32)};
    auto* positions = chunk.positions.data<std::int32_t>();
    float* mask = chunk.mask.data<float>();
    // A reused buffer still holds the previous chunk's rows, so the filler part must be zeroed
    // each time. The real part is left for the writer to overwrite.
    std::fill_n(chunk.embeds.data<float>(), filler * h, 0.0f);
    for (std::int64_t i = 0; i < filler; ++i) {
        // Filler sits at positions that no real row can reach, and its mask row is closed
        // entirely, so it neither takes a real slot nor attends to anything.
        positions[i] = static_cast<std::int32_t>(w + i);
        std::fill_n(mask + i * s, s, maskedValue);
    }
    for (std::int64_t k = 0; k < realCount; ++k) {
        const std::int64_t position = p + k;
        positions[filler + k] = static_cast<std::int32_t>(position);
        // For position 10 the mask row is open in columns 0 to 10, which are 11 entries, and
        // closed from column 11 to the end.
        float* row = mask + (filler + k) * s;
        // Each real row sees the cache up to itself, never the scratch tail.
        std::fill(row, row + position + 1, 0.0f);
        std::fill(row + position + 1, row + s, maskedValue);
    }
    // The writer receives the address of the first real row and must fill realCount × hiddenSize
    // floats, tightly packed.
    writer(chunk.embeds.data<float>() + filler * h);
    // Moved on only after the writer has returned, so a writer that throws leaves the position
    // unchanged.
    currentPosition = p + realCount;
    return chunk;
}

// Part 1's hidden state becomes the input_embeds of part 2, while both get the same positions and
// mask. Each part updates its own state, so both must see every chunk exactly once and in order
// for their caches to match.
MLMultiArray CoreMLTextDecoder::runParts(const Chunk& chunk) {
    const auto hidden = AudioCommon::multiArrayFeature(
        decoderPart1Model->prediction({{"input_embeds", MLFeatureValue(chunk.embeds)},
                                       {"positions", MLFeatureValue(chunk.positions)},
                                       {"attention_mask", MLFeatureValue(chunk.mask)}},
                                      *part1State),
        "hidden_state");
    if (!hidden) throw AudioModelError::inferenceFailed("CoreML decoder part1", "Missing hidden_state output");
    auto logits = AudioCommon::multiArrayFeature(
        decoderPart2Model->prediction({{"input_embeds", MLFeatureValue(*hidden)},
                                       {"positions", MLFeatureValue(chunk.positions)},
                                       {"attention_mask", MLFeatureValue(chunk.mask)}},
                                      *part2State),
        "logits");
    if (!logits) throw AudioModelError::inferenceFailed("CoreML decoder part2", "Missing logits output");
    return *logits;
}

// The buffers go into spare_ only after both parts have run. If a prediction throws, the chunk is
// simply released and the next call allocates a new one.
MLMultiArray CoreMLTextDecoder::feed(const RowWriter& writer, std::int64_t realCount) {
    Chunk chunk = writeChunk(writer, realCount);
    MLMultiArray logits = runParts(chunk);
    spare_ = std::move(chunk);
    return logits;
}

// Feeds row 0 of the given array as a chunk with one real row; the other batchSize - 1 rows are
// filler.
MLMultiArray CoreMLTextDecoder::decoderStep(const MLMultiArray& embedding) {
    return feed([&](float* row) { copyRow(embedding, 0, hiddenSize, row, 0); }, 1);
}

MLMultiArray CoreMLTextDecoder::decoderPrefill(const MLMultiArray& embeddings, std::int64_t realCount) {
    // Checked before feed, because copyRow would turn an array of a non-float type into zeros
    // without an error. A realCount of 0 gets past this check and is refused by writeChunk.
    validateEmbeddingSource(embeddings, hiddenSize, realCount);
    return feed(
        [&](float* rows) {
            for (std::int64_t k = 0; k < realCount; ++k) copyRow(embeddings, k, hiddenSize, rows, k);
        },
        realCount);
}

// Splits the prompt into chunks of at most batchSize tokens and returns the logits of the last
// chunk alone. Ten tokens with a batchSize of 4 run as chunks of 4, 4 and 2. An empty list is
// refused, as there would be no logits to return.
MLMultiArray CoreMLTextDecoder::decoderPrefillTokens(const std::vector<std::int32_t>& tokens) {
    if (tokens.empty()) throw AudioModelError::inferenceFailed(glueOperation, "No tokens to prefill");
    std::optional<MLMultiArray> logits;
    for (std::size_t start = 0; start < tokens.size();) {
        // The lower bound of 1 keeps n from being 0, which would make this loop run forever. With
        // a batchSize of 0, the single row is then refused by writeChunk.
        const auto n = static_cast<std::int64_t>(std::min<std::size_t>(tokens.size() - start, std::max<std::int64_t>(batchSize, 1)));
        // Each token's embedding goes straight into its row of the chunk.
        logits = feed(
            [&](float* rows) {
                for (std::int64_t k = 0; k < n; ++k) copyRow(embed(tokens[start + k]), 0, hiddenSize, rows, k);
            },
            n);
        start += static_cast<std::size_t>(n);
    }
    return *logits;
}

MLMultiArray CoreMLTextDecoder::decoderPrefill(std::span<const float> flat, std::int64_t offset, std::int64_t realCount) {
    // Both offset and realCount are counted in rows, not floats. With a hiddenSize of 4, an offset
    // of 2 and 3 rows, the list must hold at least 20 floats.
    if (offset < 0 || realCount < 0 ||
        (offset + realCount) * hiddenSize > static_cast<std::int64_t>(flat.size())) {
        throw AudioModelError::inferenceFailed(glueOperation, "Rows " + std::to_string(offset) + " + " +
                                                                  std::to_string(realCount) + " of width " +
                                                                  std::to_string(hiddenSize) + " pass a list of " +
                                                                  std::to_string(flat.size()) + " floats");
    }
    return feed(
        [&](float* rows) {
            // Rows in the list are tightly packed, as they are in the chunk, so one block copy
            // moves them all; the factor 4 is the size of a float.
            std::memcpy(rows, flat.data() + offset * hiddenSize, static_cast<std::size_t>(realCount * hiddenSize) * 4);
        },
        realCount);
}

// Copies one source row as float32 into slot destSlot of a packed destination. The caller must
// pass a sourceRow of 0 or more, since only the upper end is tested.
void CoreMLTextDecoder::copyRow(const MLMultiArray& source, std::int64_t sourceRow, std::int64_t hidden,
                                float* destination, std::int64_t destSlot) {
    float* dst = destination + destSlot * hidden;
    // A non-float source gives a zero row here. Callers that want an error instead run
    // validateEmbeddingSource first.
    if (!CoreMLArrays::isFloatType(source.dataType())) {
        std::fill_n(dst, hidden, 0.0f);
        return;
    }
    const std::int64_t row = rowStride(source, hidden), step = elementStride(source);
    const std::int64_t base = sourceRow * row;
    // Tests the last element that will be read. For row 2 with a width of 4, a row stride of 4 and
    // a step of 1, that is index 11, so the buffer needs at least 12 elements.
    if (hidden > 0 && base + (hidden - 1) * step >= source.storageCount()) {
        throw AudioModelError::inferenceFailed(embeddingOperation, "Row " + std::to_string(sourceRow) + " of width " +
                                                                       std::to_string(hidden) + " passes a buffer of shape " +
                                                                       shapeDescription(source.shape()));
    }
    // Block copies are valid only when a row's elements lie next to each other. Spaced elements
    // and Float64 take the element-by-element path at the end.
    if (step == 1 && source.dataType() == MLMultiArrayDataType::float32) {
        std::memcpy(dst, source.data<float>() + base, static_cast<std::size_t>(hidden) * 4);
    } else if (step == 1 && source.dataType() == MLMultiArrayDataType::float16) {
        CoreMLArrays::widenHalfRow(source.data<std::uint16_t>() + base, dst, hidden);
    } else {
        for (std::int64_t e = 0; e < hidden; ++e) dst[e] = CoreMLArrays::floatAt(source, base + e * step);
    }
}

// The type is checked first, then the width, then the number of rows, and each failure has its own
// message. Zero required rows is allowed.
void CoreMLTextDecoder::validateEmbeddingSource(const MLMultiArray& source, std::int64_t hidden,
                                                std::int64_t requiredRows) {
    if (!CoreMLArrays::isFloatType(source.dataType())) {
        throw AudioModelError::inferenceFailed(
            embeddingOperation, "Unsupported embeddings dtype (raw " + std::to_string(static_cast<int>(source.dataType())) +
                                    ") — expected Float16, Float32 or Float64. Reading it as Float32 would silently "
                                    "corrupt every value.");
    }
    const auto& shape = source.shape();
    if (shape.empty() || shape.back() != hidden) {
        throw AudioModelError::inferenceFailed(embeddingOperation, "Embedding width mismatch: buffer shape " +
                                                                       shapeDescription(shape) +
                                                                       " does not end in hidden size " +
                                                                       std::to_string(hidden));
    }
    // Rows are counted along the second-to-last dimension alone: a shape of 2 × 5 × 1024 offers 5
    // rows, not 10. A one-dimensional array counts as one row.
    const std::int64_t available = shape.size() == 1 ? 1 : shape[shape.size() - 2];
    if (requiredRows < 0) {
        throw AudioModelError::inferenceFailed(embeddingOperation, "Negative row count " + std::to_string(requiredRows));
    }
    if (available < requiredRows) {
        throw AudioModelError::inferenceFailed(embeddingOperation, "Requested " + std::to_string(requiredRows) +
                                                                       " embedding rows but buffer shape " +
                                                                       shapeDescription(shape) + " holds " +
                                                                       std::to_string(available));
    }
}

MLMultiArray CoreMLTextDecoder::extractRow(const MLMultiArray& source, std::int64_t index, std::int64_t hidden) {
    // Has to be tested here, since an index of -1 would ask the validation for 0 rows and pass.
    if (index < 0) {
        throw AudioModelError::inferenceFailed(embeddingOperation, "Negative embedding index " + std::to_string(index));
    }
    validateEmbeddingSource(source, hidden, index + 1);
    MLMultiArray out({1, 1, hidden}, MLMultiArrayDataType::float32);
    copyRow(source, index, hidden, out.data<float>(), 0);
    return out;
}

std::int32_t CoreMLTextDecoder::argmax(const MLMultiArray& logits, std::optional<std::int32_t> skipping) const {
    return argmaxImpl(logits, skipping ? std::optional<std::int64_t>(*skipping) : std::nullopt);
}

namespace {
// Returns the index of the largest value, with read turning each stored element into a float. The
// strict comparison lets the first of equal values win: 1, 3, 3 gives index 1, or index 2 when 1
// is skipped. If nothing exceeds minus infinity, or count is 0, the result is 0.
template <class T, class Read>
std::int32_t scan(const T* values, std::int64_t count, std::int64_t stride, std::optional<std::int64_t> skip,
                  Read read) {
    float best = -std::numeric_limits<float>::infinity();
    std::int32_t index = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        if (skip && i == *skip) continue;
        const float v = read(values[i * stride]);
        if (v > best) best = v, index = static_cast<std::int32_t>(i);  // NaN never compares greater
    }
    return index;
}
} // namespace

// Scans one row along the last dimension, beginning at the start of the buffer, so the wanted
// logits must be the first row. Elements may be spaced, which the stride accounts for.
std::int32_t CoreMLTextDecoder::argmaxImpl(const MLMultiArray& logits, std::optional<std::int64_t> skipIdx) const {
    const std::int64_t count = logits.shape().empty() ? logits.count() : logits.shape().back();
    const std::int64_t stride = elementStride(logits);
    switch (logits.dataType()) {
    case MLMultiArrayDataType::float16:
        return scan(logits.data<std::uint16_t>(), count, stride, skipIdx,
                    [](std::uint16_t v) { return MLXCommon::halfToFloat(v); });
    case MLMultiArrayDataType::float32: return scan(logits.data<float>(), count, stride, skipIdx, [](float v) { return v; });
    case MLMultiArrayDataType::float64:
        return scan(logits.data<double>(), count, stride, skipIdx, [](double v) { return static_cast<float>(v); });
    // Types that are not float yield index 0 rather than an error.
    default: return 0;
    }
}

float CoreMLTextDecoder::logit(const MLMultiArray& logits, std::int32_t index) const {
    const std::int64_t at = static_cast<std::int64_t>(index) * elementStride(logits);
    // A bad index or type reads as minus infinity, so it loses against any finite score instead of
    // throwing.
    if (!CoreMLArrays::isFloatType(logits.dataType()) || index < 0 || at >= logits.storageCount()) {
        return -std::numeric_limits<float>::infinity();
    }
    return CoreMLArrays::floatAt(logits, at);
}

MLMultiArray CoreMLTextDecoder::audioEmbeddingToMultiArray(const MLXCommon::Array& embeddings, std::int64_t index) const {
    if (embeddings.ndim() != 3 || index < 0 || index >= embeddings.dim(1)) {
        throw AudioModelError::inferenceFailed(embeddingOperation, "Row " + std::to_string(index) + " outside embeddings of shape " +
                                                                       MLXCommon::shapeText(embeddings.shape()));
    }
    const std::int64_t width = embeddings.dim(2);
    // Converts the whole array to floats on every call, even though one row is kept. The row is
    // found from the start of the list, so it belongs to the first entry of the leading dimension;
    // with a width of 4, index 2 covers floats 8 to 11.
    const std::vector<float> values = embeddings.toFloats();
    MLMultiArray out({1, 1, width}, MLMultiArrayDataType::float32);
    std::copy_n(values.data() + index * width, width, out.data<float>());
    return out;
}

MLMultiArray CoreMLTextDecoder::audioEmbeddingFromMultiArray(const MLMultiArray& source, std::int64_t index) const {
    const auto& shape = source.shape();
    if (shape.empty() || shape.back() <= 0) {
        throw AudioModelError::inferenceFailed(embeddingOperation, "Embeddings have no trailing dimension (shape " +
                                                                       shapeDescription(shape) + ")");
    }
    // The width comes from the source itself, not from hiddenSize, so the width check in
    // extractRow always holds and only the type, index and row count can still fail.
    return extractRow(source, index, shape.back());
}

std::vector<float> CoreMLTextDecoder::audioEmbeddingsToFloatArray(const MLMultiArray& source, std::int64_t count) const {
    // Runs ahead of the early return, so a bad source or a negative count throws even when no rows
    // are wanted. Only a count of 0 reaches the empty result.
    validateEmbeddingSource(source, hiddenSize, count);
    if (count < 1) return {};
    std::vector<float> out(static_cast<std::size_t>(count * hiddenSize));
    // Rows are packed without gaps, the layout that the flat decoderPrefill overload expects.
    for (std::int64_t r = 0; r < count; ++r) copyRow(source, r, hiddenSize, out.data(), r);
    return out;
}

// Accepts the compiled form only, and reports absence as an empty result so that load can name the
// missing model in its error.
std::optional<std::filesystem::path> CoreMLTextDecoder::findModel(const std::string& name,
                                                                  const std::filesystem::path& folder) {
    const auto url = folder / (name + ".mlmodelc");
    std::error_code ec;
    if (std::filesystem::exists(url, ec)) return url;
    return std::nullopt;
}

std::unique_ptr<CoreMLTextDecoder> CoreMLTextDecoder::load(const std::filesystem::path& folder,
                                                           AudioCommon::MLComputeUnits computeUnits,
                                                           const CoreMLRuntime& runtime) {
    AudioCommon::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    const Configuration c = readConfiguration(folder / "config.json");
    std::vector<std::filesystem::path> urls;
    // The order matters, as the paths are picked by index below. All three are located before the
    // first is loaded, so an incomplete folder fails without the cost of loading a model.
    for (const char* name : {"embedding", "decoder_part1", "decoder_part2"}) {
        const auto url = findModel(name, folder);
        if (!url) {
            throw AudioModelError::modelLoadFailed(name, std::string("CoreML ") + name + " not found in " + folder.string());
        }
        urls.push_back(*url);
    }
    auto embedding = AudioCommon::MLModelLoading::load(runtime, urls[0], configuration);
    auto part1 = AudioCommon::MLModelLoading::load(runtime, urls[1], configuration);
    auto part2 = AudioCommon::MLModelLoading::load(runtime, urls[2], configuration);
    return std::make_unique<CoreMLTextDecoder>(std::move(embedding), std::move(part1), std::move(part2), c.maxSeqLength,
                                               c.vocabSize, c.hiddenSize, c.batchSize);
}

std::unique_ptr<CoreMLTextDecoder> CoreMLTextDecoder::fromPretrained(const std::string& modelId,
                                                                     AudioCommon::MLComputeUnits computeUnits,
                                                                     const std::optional<std::filesystem::path>& cacheDir,
                                                                     bool offlineMode, const CoreMLProgressHandler& progress,
                                                                     const CoreMLRuntime& runtime) {
    // The patterns must cover what load opens: the three compiled model folders and config.json. A
    // name changed there has to be changed here as well.
    const auto folder = fetchCoreMLModelFolder(
        modelId, cacheDir, {"embedding.mlmodelc/**", "decoder_part1.mlmodelc/**", "decoder_part2.mlmodelc/**", "config.json"},
        offlineMode, progress, "Downloading CoreML decoder...", runtime, "the compiled Qwen3-ASR decoder");
    return loadReporting(progress, 0.9, "Loading CoreML decoder...",
                         [&] { return load(folder, computeUnits, runtime); });
}

} // namespace Qwen3ASR
