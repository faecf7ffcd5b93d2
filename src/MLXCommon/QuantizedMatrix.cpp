/*
 * Converts weights packed as groups with a scale and a bias into ggml's 32-value blocks, and
 * builds graph nodes that multiply by them or look up rows. The constructor re-encodes 4, 5 and 8
 * bit weights without loss where the scales and biases allow it, and otherwise stores dequantised
 * float16. For 8 bits the block format has no bias, so the biases live in a separate array that
 * matmul and rows must add back. stack joins several matrices into one storage that the parts then
 * share.
 */
#include "MLXCommon/QuantizedMatrix.h"

#include "MLXCommon/Int8Product.h"
#include "MLXCommon/TiledProduct.h"

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace MLXCommon {

namespace {

// Value j of a row's bit stream of `bits`-bit values (lowest bits first).
inline std::uint32_t packedValue(const std::uint32_t* row, std::int64_t j, int bits) {
    const std::int64_t bit = j * bits;
    const std::int64_t word = bit / 32;
    const int shift = static_cast<int>(bit % 32);
    std::uint64_t v = row[word] >> shift;
    // A value may straddle two words: with 5 bits, value 6 starts at bit 30 and takes 2 bits from
    // this word and 3 from the next. The test also keeps the last value of a row from reading
    // beyond it.
    if (shift + bits > 32) v |= static_cast<std::uint64_t>(row[word + 1]) << (32 - shift);
    return static_cast<std::uint32_t>(v & ((1u << bits) - 1));
}

void checkShapes(const Array& weight, const Array& scales, const Array& biases, int groupSize, int bits) {
    if (weight.ndim() != 2 || scales.ndim() != 2 || biases.ndim() != 2 || bits <= 0 || bits > 8 || groupSize <= 0) {
        throw std::invalid_argument("quantised matrix needs 2-D weight, scales and biases");
    }
    // The input count is not stored but follows from the packed width: 160 words at 5 bits make
    // 1024 inputs.
    const std::int64_t inputs = weight.dim(1) * 32 / bits;
    if (weight.dtype() != DType::uint32 || scales.dim(0) != weight.dim(0) || biases.shape() != scales.shape() ||
        inputs % groupSize != 0 || scales.dim(1) != inputs / groupSize) {
        throw std::invalid_argument("quantised matrix shapes do not fit: weight " + shapeText(weight.shape()) +
                                    ", scales " + shapeText(scales.shape()) + ", biases " + shapeText(biases.shape()));
    }
}

// True when v survives the trip through float16 unchanged; NaN compares unequal and so counts as
// inexact.
bool halfExact(float v) { return halfToFloat(floatToHalf(v)) == v; }

void putHalf(unsigned char* at, float v) {
    const std::uint16_t h = floatToHalf(v);
    std::memcpy(at, &h, 2);
}

} // namespace

// Expands each code q to scale * q + bias, with the scale and bias of its group; the result is row
// after row of float32.
std::vector<float> dequantize(const Array& weight, const Array& scales, const Array& biases, int groupSize, int bits) {
    checkShapes(weight, scales, biases, groupSize, bits);
    const std::int64_t rows = weight.dim(0);
    const std::int64_t inputs = weight.dim(1) * 32 / bits;
    const auto s = scales.toFloats();
    const auto b = biases.toFloats();
    const std::int64_t groups = inputs / groupSize;
    std::vector<float> out(static_cast<std::size_t>(rows * inputs));
    for (std::int64_t r = 0; r < rows; ++r) {
        const auto* row = weight.data<std::uint32_t>() + r * weight.dim(1);
        for (std::int64_t j = 0; j < inputs; ++j) {
            const auto g = r * groups + j / groupSize;
            out[r * inputs + j] = s[g] * static_cast<float>(packedValue(row, j, bits)) + b[g];
        }
    }
    return out;
}

// Maps each group's range linearly onto the codes 0 to 2^bits - 1. At 4 bits a group from -1 to 2
// gets scale 0.2 and bias -1, so 0.4 becomes code 7. Needs inputs to be a multiple of groupSize
// and inputs * bits a multiple of 32, as the divisions below truncate.
QuantizedParts quantize(const std::vector<float>& values, std::int64_t rows, std::int64_t inputs, int groupSize,
                        int bits, DType scaleType) {
    const std::int64_t groups = inputs / groupSize;
    const std::int64_t words = inputs * bits / 32;
    std::vector<std::uint32_t> packed(static_cast<std::size_t>(rows * words), 0);
    std::vector<float> scales(static_cast<std::size_t>(rows * groups));
    std::vector<float> biases(scales.size());
    const float levels = static_cast<float>((1 << bits) - 1);
    // Rounds to the precision that will be stored, so the codes are chosen against the very scale
    // and bias that a reader later applies.
    const auto round = [&](float v) {
        return scaleType == DType::bfloat16 ? bfloatToFloat(floatToBfloat(v))
               : scaleType == DType::float16 ? halfToFloat(floatToHalf(v))
                                              : v;
    };
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t g = 0; g < groups; ++g) {
            const float* v = values.data() + r * inputs + g * groupSize;
            float lo = v[0], hi = v[0];
            for (int k = 1; k < groupSize; ++k) lo = std::min(lo, v[k]), hi = std::max(hi, v[k]);
            // A constant group has no range; scale 1 avoids dividing by zero.
            const float scale = round(hi > lo ? (hi - lo) / levels : 1.0f);
            const float bias = round(lo);
            scales[r * groups + g] = scale;
            biases[r * groups + g] = bias;
            for (int k = 0; k < groupSize; ++k) {
                // Rounding the scale and bias can push the ends of the range slightly past the
                // codes, hence the clamp.
                const float q = std::clamp(std::round((v[k] - bias) / scale), 0.0f, levels);
                const std::int64_t j = g * groupSize + k;
                const std::int64_t bit = j * bits;
                const auto word = r * words + bit / 32;
                const int shift = static_cast<int>(bit % 32);
                // Shifted in 64 bits so that the part beyond bit 31 survives for the next word.
                const auto value = static_cast<std::uint64_t>(q) << shift;
                packed[word] |= static_cast<std::uint32_t>(value);
                if (shift + bits > 32) packed[word + 1] |= static_cast<std::uint32_t>(value >> 32);
            }
        }
    }
    return {Array::fromWords({rows, words}, packed), Array::fromFloatsAs({rows, groups}, scales, scaleType),
            Array::fromFloatsAs({rows, groups}, biases, scaleType)};
}

// Chooses between ggml blocks and the float16 fallback, then fills the storage. The input arrays
// are only read; the matrix keeps its own copy of their contents.
QuantizedMatrix::QuantizedMatrix(const Array& weight, const Array& scales, const Array& biases, int groupSize,
                                 int bits)
    : groupSize_(groupSize) {
    checkShapes(weight, scales, biases, groupSize, bits);
    outputs_ = weight.dim(0);
    inputs_ = weight.dim(1) * 32 / bits;
    const std::int64_t groups = inputs_ / groupSize;
    const auto s = scales.toFloats();
    const auto b = biases.toFloats();

    // A block carries one scale for 32 values, so a group must cover whole blocks, and the width
    // must be one of the three that have a block type here.
    bool blocksFit = groupSize % 32 == 0 && (bits == 4 || bits == 5 || bits == 8);
    for (std::size_t g = 0; blocksFit && g < s.size(); ++g) {
        // Blocks store scale and bias as float16. At 8 bits the bias is kept apart as float32, so
        // it need not fit; one inexact value elsewhere sends the whole matrix to the fallback.
        blocksFit = halfExact(s[g]) && (bits == 8 || halfExact(b[g]));
    }
    exact_ = blocksFit;
    const std::int64_t words = weight.dim(1);

    if (!blocksFit) {
        // Dequantised float16 fallback.
        type_ = GGML_TYPE_F16;
        const auto values = dequantize(weight, scales, biases, groupSize, bits);
        auto halves = std::make_shared<std::vector<unsigned char>>(values.size() * 2);
        for (std::size_t i = 0; i < values.size(); ++i) putHalf(halves->data() + 2 * i, values[i]);
        blockBytes_ = halves->size();
        // Shares ownership of the vector while pointing at its bytes, so the storage lives as long
        // as any such pointer.
        blocks_ = std::shared_ptr<const unsigned char>(halves, halves->data());
        return;
    }
    type_ = bits == 4 ? GGML_TYPE_Q4_1 : bits == 5 ? GGML_TYPE_Q5_1 : GGML_TYPE_Q8_0;
    const auto blockBytes = ggml_type_size(static_cast<ggml_type>(type_));
    const std::int64_t blocksPerRow = inputs_ / 32;
    auto storage =
        std::make_shared<std::vector<unsigned char>>(static_cast<std::size_t>(outputs_ * blocksPerRow) * blockBytes);
    blockBytes_ = storage->size();
    blocks_ = std::shared_ptr<const unsigned char>(storage, storage->data());
    std::vector<float> groupBias;
    if (bits == 8) groupBias.resize(static_cast<std::size_t>(outputs_ * groups));

    for (std::int64_t r = 0; r < outputs_; ++r) {
        const auto* row = weight.data<std::uint32_t>() + r * words;
        for (std::int64_t blk = 0; blk < blocksPerRow; ++blk) {
            unsigned char* out = storage->data() + static_cast<std::size_t>(r * blocksPerRow + blk) * blockBytes;
            // Groups larger than a block repeat their scale: with groupSize 64, blocks 0 and 1
            // both read group 0.
            const std::int64_t g = r * groups + blk * 32 / groupSize;
            const std::int64_t j0 = blk * 32;
            if (bits == 8) {
                putHalf(out, s[g]);
                for (int k = 0; k < 32; ++k) {
                    // Q8_0 holds signed codes, so 0 to 255 moves down to -128 to 127.
                    out[2 + k] = static_cast<unsigned char>(static_cast<std::int8_t>(
                        static_cast<int>(packedValue(row, j0 + k, 8)) - 128));
                }
                // Makes up for that shift: s * q + b equals s * (q - 128) + (b + 128 * s). With s
                // 0.5, b -3 and q 200, both give 97: 100 - 3, and 36 + 61. Blocks of the same
                // group write the same value again.
                groupBias[g] = b[g] + 128.0f * s[g];
            } else {
                putHalf(out, s[g]);
                putHalf(out + 2, b[g]);
                // The codes follow the scale and bias, and at 5 bits also the four bytes of fifth
                // bits.
                unsigned char* qs = out + (bits == 4 ? 4 : 8);
                std::uint32_t qh = 0;
                for (int k = 0; k < 16; ++k) {
                    const auto lo = packedValue(row, j0 + k, bits);
                    const auto hi = packedValue(row, j0 + k + 16, bits);
                    // ggml's order within a block: value k sits in the low nibble of byte k and
                    // value k + 16 in the high one.
                    qs[k] = static_cast<unsigned char>((lo & 0xF) | ((hi & 0xF) << 4));
                    // Collects the fifth bits, one per value: code 19 leaves nibble 3 and a set
                    // bit here. At 4 bits they are all zero and are not written.
                    qh |= ((lo >> 4) & 1u) << k;
                    qh |= ((hi >> 4) & 1u) << (k + 16);
                }
                if (bits == 5) std::memcpy(out + 4, &qh, 4);
            }
        }
    }
    if (bits == 8) groupBias_ = Array::fromFloats({outputs_, groups}, groupBias);
}

std::size_t QuantizedMatrix::bytes() const { return blockBytes_ + groupBias_.nbytes(); }

// Joins the outputs of all parts, in order, into one matrix: parts of 100 and 50 outputs give 150.
// Returns null, with the parts untouched, when the list is empty or when type, inputs, group size
// or presence of group biases differ.
std::shared_ptr<const QuantizedMatrix> QuantizedMatrix::stack(const std::vector<std::shared_ptr<QuantizedMatrix>>& parts) {
    if (parts.empty()) return nullptr;
    const QuantizedMatrix& first = *parts.front();
    for (const auto& p : parts) {
        if (p->type_ != first.type_ || p->inputs_ != first.inputs_ || p->groupSize_ != first.groupSize_ ||
            (p->groupBias_.size() > 0) != (first.groupBias_.size() > 0)) {
            return nullptr;
        }
    }
    auto out = std::shared_ptr<QuantizedMatrix>(new QuantizedMatrix());
    out->inputs_ = first.inputs_;
    out->groupSize_ = first.groupSize_;
    out->type_ = first.type_;
    // Starts true and stays so only if every part is exact.
    out->exact_ = true;
    std::size_t bytes = 0, biasCount = 0;
    for (const auto& p : parts) {
        out->outputs_ += p->outputs_;
        out->exact_ = out->exact_ && p->exact_;
        bytes += p->blockBytes_;
        biasCount += static_cast<std::size_t>(p->groupBias_.size());
    }
    auto storage = std::make_shared<std::vector<unsigned char>>(bytes);
    auto biases = std::make_shared<std::vector<float>>(biasCount);
    std::size_t at = 0, biasAt = 0;
    for (const auto& p : parts) {
        std::memcpy(storage->data() + at, p->blocks_.get(), p->blockBytes_);
        // The part now points into the joined storage and lets go of its own blocks, so the
        // weights are not held twice. In return, any surviving part keeps the whole joined storage
        // alive.
        p->blocks_ = std::shared_ptr<const unsigned char>(storage, storage->data() + at);
        at += p->blockBytes_;
        if (p->groupBias_.size() > 0) {
            const auto n = static_cast<std::size_t>(p->groupBias_.size());
            std::memcpy(biases->data() + biasAt, p->groupBias_.data(), n * sizeof(float));
            // The group biases move in the same way: a view into the joined array replaces the
            // part's own.
            p->groupBias_ = Array::view(p->groupBias_.shape(), DType::float32, biases, biases->data() + biasAt);
            biasAt += n;
        }
    }
    out->blockBytes_ = bytes;
    out->blocks_ = std::shared_ptr<const unsigned char>(storage, storage->data());
    if (biasCount > 0) {
        out->groupBias_ = Array::view({out->outputs_, out->inputs_ / out->groupSize_}, DType::float32, biases,
                                      biases->data());
    }
    return out;
}

// Multiplies x by the matrix. Without group biases one product is enough; with them, the two
// kernels that take the bias along are tried first, and plain ggml nodes serve the rest.
ggml_tensor* QuantizedMatrix::matmul(Graph& graph, ggml_tensor* x) const {
    ggml_context* ctx = graph.ctx();
    ggml_tensor* w = graph.inputRaw(type_, {inputs_, outputs_}, blocks_, blocks_.get());
    // The reshape further down needs x laid out without gaps.
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    if (groupBias_.size() == 0) return tiledProduct(graph, w, x);
    // 8 bits: the group biases folded into the product's own pass where a kernel takes it.
    ggml_tensor* bias = graph.input(groupBias_);
    if (tiledProductApplies(w, x)) return tiledProduct(graph, w, x, bias);
    if (int8ProductApplies(w, x)) return int8Product(graph, w, bias, x);
    // Elsewhere ggml's product, then the per-group sums of the input times the group biases.
    const std::int64_t groups = inputs_ / groupSize_;
    // The bias is constant within a group, so its share of the product is the bias times the sum
    // of that group's inputs. Splitting the rows into groups takes up one dimension, so the last
    // two are folded together here and separated again after the sums.
    ggml_tensor* grouped = ggml_reshape_4d(ctx, x, groupSize_, groups, x->ne[1], x->ne[2] * x->ne[3]);
    ggml_tensor* sums = ggml_sum_rows(ctx, grouped);
    sums = ggml_reshape_4d(ctx, sums, groups, x->ne[1], x->ne[2], x->ne[3]);
    return ggml_add(ctx, ggml_mul_mat(ctx, w, x), ggml_mul_mat(ctx, bias, sums));
}

// Looks up rows by id; ggml_get_rows expands only those asked for. The ids are flattened first, so
// the result is always two-dimensional and the caller restores their shape.
ggml_tensor* QuantizedMatrix::rows(Graph& graph, ggml_tensor* ids) const {
    ggml_context* ctx = graph.ctx();
    ggml_tensor* w = graph.inputRaw(type_, {inputs_, outputs_}, blocks_, blocks_.get());
    const std::int64_t n = ggml_nelements(ids);
    ggml_tensor* flat = ggml_reshape_1d(ctx, ids, n);
    ggml_tensor* rows = ggml_get_rows(ctx, w, flat);  // float32 [n, inputs]
    if (groupBias_.size() > 0) {
        const std::int64_t groups = inputs_ / groupSize_;
        ggml_tensor* bias = ggml_get_rows(ctx, graph.input(groupBias_), flat);  // [n, groups]
        ggml_tensor* grouped = ggml_reshape_3d(ctx, rows, groupSize_, groups, n);
        // The bias has length 1 along the group's values, so ggml_add repeats it over all
        // groupSize of them.
        grouped = ggml_add(ctx, grouped, ggml_reshape_3d(ctx, bias, 1, groups, n));
        rows = ggml_reshape_2d(ctx, grouped, inputs_, n);
    }
    return rows;
}

} // namespace MLXCommon
