#pragma once
// The read limit of a decode, measured the way the decode reads: the bytes of its weight
// products as they lie in memory, each product read by the in-order graph's workers of
// the calling thread in the chunks a product hands out, product after product as a step
// runs them. A step cannot be faster than this read of the same bytes on the same
// threads; what is left between the two is the step's own work.
//
//   WeightRead read({&q, &k, &v, &o, ...});            // in the order of a step
//   LimitShares shares(read);                          // reads once before the first round
//   for (...) { run a round; shares.round(seconds, rounds * read.bytes()); }
//   shares.mean();                                     // limit time over round time, per round
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <ggml.h>

#include "MLXCommon/Graph.h"
#include "MLXCommon/ProductKernels.h"
#include "MLXCommon/QuantizedMatrix.h"

namespace BenchSupport {

class WeightRead {
public:
    // Neighbours whose rows follow one another in memory (the parts of a stacked
    // product) are one product, as a step multiplies them.
    explicit WeightRead(const std::vector<const MLXCommon::QuantizedMatrix*>& matrices) {
        for (const auto* m : matrices) {
            const auto rows = m->outputs();
            const Product p{m->blockData(), static_cast<std::int64_t>(m->blockBytes()) / rows,
                            static_cast<const unsigned char*>(m->groupBias().data()),
                            static_cast<std::int64_t>(m->groupBias().nbytes()) / rows, rows};
            bytes_ += static_cast<double>(m->bytes());
            if (!products_.empty()) {
                Product& last = products_.back();
                const bool follows = last.blockRow == p.blockRow && last.biasRow == p.biasRow &&
                                     last.blocks + last.rows * last.blockRow == p.blocks &&
                                     (p.biasRow == 0 || last.biases + last.rows * last.biasRow == p.biases);
                if (follows) {
                    last.rows += p.rows;
                    continue;
                }
            }
            products_.push_back(p);
        }
    }

    // Bytes of one read of every product.
    double bytes() const { return bytes_; }
    std::size_t products() const { return products_.size(); }

    // Bytes per second of the fastest of `passes` reads.
    double bandwidth(int passes = 3) {
        double best = 0;
        for (int i = 0; i < passes; ++i) {
            MLXCommon::Graph g(std::size_t(1) << 20, MLXCommon::Graph::Schedule::inOrder);
            ggml_tensor* last = g.input(MLXCommon::Array::zeros({1}));
            for (Product& p : products_) {
                ggml_tensor* args[] = {last};
                last = ggml_custom_4d(g.ctx(), GGML_TYPE_F32, 1, 1, 1, 1, args, 1, readProduct, 1, &p);
            }
            const auto t0 = std::chrono::steady_clock::now();
            (void)g.compute(last);
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            best = std::max(best, bytes_ / s);
        }
        return best;
    }

private:
    // The 8-bit row kernel asks for its weights ahead of its reads, so the read that
    // bounds it does too: a plain stream stalls where the hardware prefetcher stops.
    static constexpr std::int64_t ahead = MLXCommon::ProductKernels::prefetchAhead;

    struct Product {
        const unsigned char* blocks;
        std::int64_t blockRow;
        const unsigned char* biases;
        std::int64_t biasRow;
        std::int64_t rows;
    };

    __attribute__((target("avx512f"))) static std::uint64_t sum512(const unsigned char* at, std::int64_t bytes) {
        __m512i a = _mm512_setzero_si512(), b = a, c = a, d = a;
        std::int64_t i = 0;
        for (; i + 256 <= bytes; i += 256) {
            for (int line = 0; line < 256; line += 64) _mm_prefetch(reinterpret_cast<const char*>(at) + i + line + ahead, _MM_HINT_T0);
            a = _mm512_add_epi64(a, _mm512_loadu_si512(at + i));
            b = _mm512_add_epi64(b, _mm512_loadu_si512(at + i + 64));
            c = _mm512_add_epi64(c, _mm512_loadu_si512(at + i + 128));
            d = _mm512_add_epi64(d, _mm512_loadu_si512(at + i + 192));
        }
        for (; i + 64 <= bytes; i += 64) a = _mm512_add_epi64(a, _mm512_loadu_si512(at + i));
        alignas(64) std::uint64_t lanes[8];
        _mm512_store_si512(lanes, _mm512_add_epi64(_mm512_add_epi64(a, b), _mm512_add_epi64(c, d)));
        std::uint64_t sum = 0;
        for (const std::uint64_t lane : lanes) sum += lane;
        for (; i < bytes; ++i) sum += at[i];
        return sum;
    }

    static std::uint64_t sumWords(const unsigned char* at, std::int64_t bytes) {
        std::uint64_t sum = 0;
        std::int64_t i = 0;
        for (; i + 8 <= bytes; i += 8) {
            if (i % 64 == 0) _mm_prefetch(reinterpret_cast<const char*>(at) + i + ahead, _MM_HINT_T0);
            std::uint64_t word;
            std::memcpy(&word, at + i, 8);
            sum += word;
        }
        for (; i < bytes; ++i) sum += at[i];
        return sum;
    }

    static std::uint64_t sum(const unsigned char* at, std::int64_t bytes) {
        return MLXCommon::ProductKernels::cpu().avx512 ? sum512(at, bytes) : sumWords(at, bytes);
    }

    // One product's rows in the chunks its kernel would take: each row's blocks and
    // group biases; the sums land in the node so that no read is left out.
    static void readProduct(ggml_tensor* dst, int ith, int nth, void* userdata) {
        const auto& p = *static_cast<const Product*>(userdata);
        std::uint64_t total = 0;
        MLXCommon::ProductKernels::forShare(p.rows, p.blockRow, ith, nth, [&](std::int64_t from, std::int64_t to) {
            const std::uint64_t s = sum(p.blocks + from * p.blockRow, (to - from) * p.blockRow) +
                                    (p.biasRow ? sum(p.biases + from * p.biasRow, (to - from) * p.biasRow) : 0);
            __atomic_fetch_add(&total, s, __ATOMIC_RELAXED);
        });
        *static_cast<float*>(dst->data) = static_cast<float>(total);
    }

    std::vector<Product> products_;
    double bytes_ = 0;
};

// Rounds of work, each against the read limit measured on either side of it.
class LimitShares {
public:
    explicit LimitShares(WeightRead& read) : read_(read), before_(read.bandwidth()) { readings_.push_back(before_); }

    // A round that took `seconds` for work that reads `bytes` of weights.
    void round(double seconds, double bytes) {
        const double after = read_.bandwidth();
        readings_.push_back(after);
        shares_.push_back(bytes / ((before_ + after) / 2) / seconds);
        before_ = after;
    }

    // Limit time over the round's time: the mean and the best over the rounds.
    double mean() const { return average(shares_); }
    double best() const { return shares_.empty() ? 0 : *std::max_element(shares_.begin(), shares_.end()); }
    // Bytes per second of the limit: the mean of every reading.
    double bandwidth() const { return average(readings_); }

private:
    static double average(const std::vector<double>& v) {
        double s = 0;
        for (const double x : v) s += x;
        return v.empty() ? 0 : s / static_cast<double>(v.size());
    }

    WeightRead& read_;
    double before_;
    std::vector<double> readings_, shares_;
};

} // namespace BenchSupport
