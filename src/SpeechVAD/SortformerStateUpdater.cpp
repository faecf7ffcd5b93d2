/*
 * Carries the streaming state from one prediction to the next. update() appends the chunk's core
 * frames to the FIFO, moves overflow from its front into the speaker cache, and has the cache
 * compressed once it exceeds spkcacheLen. Compression scores every frame for every speaker, keeps
 * the best choices and fills the remaining slots with a silence embedding, averaged from quiet
 * frames as they leave the FIFO unless a learned one is given. Embeddings and predictions move in
 * step, so row i of one belongs to row i of the other.
 */
#include "SpeechVAD/SortformerStateUpdater.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "AudioCommon/AudioModelError.h"

namespace SpeechVAD {

namespace {

// In the score tables, minus infinity marks an entry that must not be chosen and plus infinity
// marks a reserved silence slot.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

[[noreturn]] void inconsistent(const std::string& reason) {
    throw AudioCommon::AudioModelError::invalidConfiguration("SortformerStateUpdater", reason);
}

// values[from, to) of a span, or nothing when it is shorter than `to`.
std::span<const float> range(std::span<const float> values, std::int64_t from, std::int64_t to) {
    if (from < 0 || to < from || static_cast<std::size_t>(to) > values.size()) return {};
    return values.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

void append(std::vector<float>& to, std::span<const float> values) { to.insert(to.end(), values.begin(), values.end()); }

// The first `count` values taken out of the front.
std::vector<float> popFront(std::vector<float>& values, std::int64_t count) {
    // The count is in values, not frames, and must not be negative, since the cast would make it
    // huge.
    const auto n = std::min(static_cast<std::size_t>(count), values.size());
    std::vector<float> front(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
    return front;
}

} // namespace

// The mean is sized before validate() runs, so a negative fcDModel is held at 0 here and left for
// validation to judge.
SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(std::max<std::int64_t>(config.fcDModel, 0)), 0.0f) {
    config.validate();
    // Room for a full cache plus one update period, its size just before compression when a pop
    // takes exactly one period.
    spkcache.reserve(static_cast<std::size_t>((config.spkcacheLen + config.spkcacheUpdatePeriod) * config.fcDModel));
    fifo.reserve(static_cast<std::size_t>((config.fifoLen + config.chunkFrames()) * config.fcDModel));
}

void SortformerStreamingState::reset() {
    spkcache.clear();
    fifo.clear();
    spkcacheLength = 0;
    fifoLength = 0;
    // The predictions become absent rather than empty, which update() treats as not yet known. The
    // mean below keeps its size, because update() checks it against fcDModel.
    spkcachePreds.reset();
    fifoPreds.reset();
    std::fill(meanSilenceEmbedding.begin(), meanSilenceEmbedding.end(), 0.0f);
    silenceFrameCount = 0;
}

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig c, std::optional<std::vector<float>> learned)
    : config(std::move(c)), learnedSilenceEmbedding(std::move(learned)) {
    config.validate();
    // Compression copies this vector whole into a cache row of fcDModel values, so another size
    // would spill into the next row or leave part of it zero.
    if (learnedSilenceEmbedding && static_cast<std::int64_t>(learnedSilenceEmbedding->size()) != config.fcDModel) {
        inconsistent("the learned silence embedding must hold fcDModel values");
    }
}

// preds holds maxSpeakers values per frame, in the order cache, FIFO, left context, core, right
// context. h and l are the lengths the model saw, read before anything is moved, and every offset
// into preds depends on them.
SortformerStateUpdater::Update SortformerStateUpdater::update(SortformerStreamingState& state,
                                                              std::span<const float> chunkEmbs,
                                                              std::span<const float> preds, std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
    const std::int64_t N = config.maxSpeakers, D = config.fcDModel, F = config.fifoLen;
    const std::int64_t h = state.spkcacheLength, l = state.fifoLength;
    const auto sized = [](const std::vector<float>& v, std::int64_t frames, std::int64_t width) {
        return frames >= 0 && static_cast<std::int64_t>(v.size()) == frames * width;
    };
    // These checks precede the first write, so a throw from them leaves the state as it was.
    if (leftContext < 0 || rightContext < 0) inconsistent("contexts must not be negative");
    if (!sized(state.spkcache, h, D) || !sized(state.fifo, l, D) ||
        static_cast<std::int64_t>(state.meanSilenceEmbedding.size()) != D ||
        (state.spkcachePreds && !sized(*state.spkcachePreds, h, N)) ||
        (state.fifoPreds && !sized(*state.fifoPreds, l, N))) {
        inconsistent("state arrays do not match their lengths");
    }

    // 1. The FIFO's predictions as the model now sees them.
    if (l > 0 && static_cast<std::int64_t>(preds.size()) >= (h + l) * N) {
        // The model scores the FIFO frames again with each chunk, so the newer values replace the
        // stored ones. If preds is too short, the stored ones stay.
        const auto fresh = range(preds, h * N, (h + l) * N);
        state.fifoPreds.emplace(fresh.begin(), fresh.end());
    }
    // 2-3. Core frames of the window and their predictions.
    const std::int64_t Fc = static_cast<std::int64_t>(chunkEmbs.size()) / D;
    // Context frames are not stored: 8 embedding frames with 1 left and 1 right leave 6. Contexts
    // that cover the whole window leave none.
    const std::int64_t c = std::max<std::int64_t>(0, Fc - leftContext - rightContext);
    const auto core = range(chunkEmbs, leftContext * D, (leftContext + c) * D);
    const std::int64_t coreFrames = static_cast<std::int64_t>(core.size()) / D;
    // The first core row in preds: 100 cache frames, 40 FIFO frames and 1 left context frame put
    // it at row 141.
    const std::int64_t b = h + l + leftContext;
    Update result;
    const auto chunkPreds = range(preds, b * N, (b + c) * N);
    const auto rightPreds = range(preds, (b + c) * N, (b + c + rightContext) * N);
    result.chunkPreds.assign(chunkPreds.begin(), chunkPreds.end());
    // Right-context predictions are returned to the caller but do not enter the state.
    result.rightContextPreds.assign(rightPreds.begin(), rightPreds.end());

    // 4. Into the FIFO (frames without predictions get zeros, so rows stay aligned).
    append(state.fifo, core);
    state.fifoLength = l + coreFrames;
    if (!state.fifoPreds) state.fifoPreds.emplace();
    // Filling up to l rows first matters when the older frames have no predictions; otherwise the
    // chunk's rows would land on those older frames.
    state.fifoPreds->resize(static_cast<std::size_t>(l * N), 0.0f);
    append(*state.fifoPreds, chunkPreds);
    state.fifoPreds->resize(static_cast<std::size_t>(state.fifoLength * N), 0.0f);

    // 5. Overflow moves at least spkcacheUpdatePeriod frames into the cache.
    if (state.fifoLength > F) {
        // With a FIFO limit of 40, a period of 30 and 46 frames held, 6 are over but 30 leave, and
        // 16 stay. Taking a whole period at a time makes compression less frequent.
        const std::int64_t pop =
            std::min(state.fifoLength, std::max(config.spkcacheUpdatePeriod, state.fifoLength - F));
        const auto poppedEmbs = popFront(state.fifo, pop * D);
        const auto poppedPreds = popFront(*state.fifoPreds, pop * N);
        state.fifoLength -= pop;
        // Runs before compression so that the silence slots use a mean that already includes the
        // popped frames. A frame leaves the FIFO once and is therefore counted at most once.
        updateSilenceProfile(state, poppedEmbs, poppedPreds, pop);
        append(state.spkcache, poppedEmbs);
        state.spkcacheLength += pop;
        // Until the first compression the cache has no stored predictions, and none are collected
        // here.
        if (state.spkcachePreds) append(*state.spkcachePreds, poppedPreds);
        if (state.spkcacheLength > config.spkcacheLen) {
            if (!state.spkcachePreds) {
                // First overflow: the older h rows take their predictions from the current call,
                // or zeros if preds is too short. The popped rows follow, which makes h + pop
                // rows, matching spkcacheLength.
                std::vector<float> seen(static_cast<std::size_t>(h * N), 0.0f);
                const auto given = range(preds, 0, h * N);
                std::copy(given.begin(), given.end(), seen.begin());
                append(seen, poppedPreds);
                state.spkcachePreds = std::move(seen);
            }
            compressSpkcache(state);
        }
    }
    return result;
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, std::int64_t frameCount) const {
    if (learnedSilenceEmbedding || frameCount <= 0) return;
    const std::int64_t N = config.maxSpeakers, D = config.fcDModel;
    const auto predCount = static_cast<std::int64_t>(preds.size());
    const auto embCount = static_cast<std::int64_t>(embs.size());
    auto& mean = state.meanSilenceEmbedding;
    for (std::int64_t i = 0; i < frameCount; ++i) {
        float s = 0.0f;
        for (std::int64_t j = 0; j < N && i * N + j < predCount; ++j) s += preds[i * N + j];
        // A frame counts as silence when its speaker probabilities sum to less than the threshold.
        // Written as a negation, the test also skips a NaN sum, which would spoil the mean for
        // good.
        if (!(config.silenceThreshold > s)) continue;
        const float c = static_cast<float>(state.silenceFrameCount);
        for (std::int64_t j = 0; j < D && j < static_cast<std::int64_t>(mean.size()) && i * D + j < embCount; ++j) {
            // Running mean without a stored sum: mean 2 over 3 frames and a new value 6 give (2 *
            // 3 + 6) / 4 = 3.
            mean[j] = (mean[j] * c + embs[i * D + j]) / (c + 1.0f);
        }
        ++state.silenceFrameCount;
    }
}

std::vector<float> SortformerStateUpdater::logPredScores(std::span<const float> preds, std::int64_t T) const {
    const std::int64_t N = config.maxSpeakers;
    const float theta = config.predScoreThreshold;
    std::vector<float> scores(static_cast<std::size_t>(T * N));
    std::vector<float> a(static_cast<std::size_t>(N)), b(static_cast<std::size_t>(N));
    for (std::int64_t i = 0; i < T; ++i) {
        float sumB = 0.0f;
        for (std::int64_t j = 0; j < N; ++j) {
            const float p = preds[i * N + j];
            // The threshold bounds both logarithms: p = 0 is read as theta, and p = 1 leaves theta
            // for 1 - p, so neither becomes infinite.
            a[j] = std::log(std::max(p, theta));
            b[j] = std::log(1.0f - std::min(std::max(p, 0.0f), 1.0f - theta));
            sumB += b[j];
        }
        for (std::int64_t j = 0; j < N; ++j) scores[i * N + j] = ((a[j] - b[j]) + 0.6931472f) + sumB;
    }
    return scores;
}

std::vector<float> SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float> scores,
                                                            std::int64_t T, std::int64_t minPos) const {
    const std::int64_t N = config.maxSpeakers;
    // The counts need a full pass of their own, because the second pass compares each entry with
    // the speaker's total over all frames.
    std::vector<std::int64_t> posCount(static_cast<std::size_t>(N), 0);
    for (std::int64_t i = 0; i < T; ++i) {
        for (std::int64_t j = 0; j < N; ++j) {
            if (preds[i * N + j] > 0.5f && scores[i * N + j] > 0.0f) ++posCount[j];
        }
    }
    for (std::int64_t i = 0; i < T; ++i) {
        for (std::int64_t j = 0; j < N; ++j) {
            float& s = scores[i * N + j];
            // A probability of 0.5 or less bars the entry outright. A score of 0 or less, typical
            // of overlapped speech, bars it only when the speaker has at least minPos better
            // frames, so a rarely heard speaker keeps what there is.
            if (preds[i * N + j] <= 0.5f || (s <= 0.0f && posCount[j] >= minPos)) s = -kInfinity;
        }
    }
    return scores;
}

std::vector<float> SortformerStateUpdater::boostTopK(std::vector<float> scores, std::int64_t T, std::int64_t k,
                                                     float scale) const {
    const std::int64_t N = config.maxSpeakers;
    std::vector<std::int64_t> frames;
    for (std::int64_t j = 0; j < N; ++j) {
        frames.clear();
        for (std::int64_t i = 0; i < T; ++i) {
            // Barred entries do not use up any of the k places; a speaker with fewer than k usable
            // frames has all of them raised.
            if (scores[i * N + j] != -kInfinity) frames.push_back(i);
        }
        const auto take = static_cast<std::ptrdiff_t>(std::min<std::int64_t>(k, static_cast<std::int64_t>(frames.size())));
        // Ranking finishes before any score is raised. Equal scores go to the earlier frame, so
        // the result does not depend on the sort's internals.
        std::partial_sort(frames.begin(), frames.begin() + take, frames.end(), [&](std::int64_t x, std::int64_t y) {
            const float sx = scores[x * N + j], sy = scores[y * N + j];
            return sx > sy || (sx == sy && x < y);
        });
        for (std::ptrdiff_t t = 0; t < take; ++t) scores[frames[t] * N + j] += scale;
    }
    return scores;
}

// Returns k slots ordered by speaker and then by time, with the frame to copy or a disabled mark
// in each. The scores must already include the S silence rows at the end of the Tf frames.
SortformerStateUpdater::TopK SortformerStateUpdater::topKIndices(std::span<const float> scores, std::int64_t Tf,
                                                                 std::int64_t k) const {
    TopK out;
    if (k < 1) return out;
    const std::int64_t N = config.maxSpeakers;
    const std::int64_t K = std::min(Tf * N, k);
    // Bounded list, best first; ties keep the earlier (smaller) flat index.
    struct Candidate {
        float value;
        std::int64_t index;
    };
    std::vector<Candidate> kept;
    kept.reserve(static_cast<std::size_t>(K) + 1);
    for (std::int64_t s = 0; s < N && K > 0; ++s) {
        for (std::int64_t f = 0; f < Tf; ++f) {
            const float v = scores[f * N + s];
            // Once the list is full, a candidate must beat the worst kept value; an equal one is
            // turned away, which favours the smaller index.
            if (static_cast<std::int64_t>(kept.size()) == K && !(v > kept.back().value)) continue;
            const auto at = std::upper_bound(kept.begin(), kept.end(), v,
                                             [](float value, const Candidate& c) { return value > c.value; });
            // The flat index runs speaker by speaker although scores are stored frame by frame.
            // With Tf = 10, speaker 2 at frame 3 becomes 23, and 23 % 10 gives back 3.
            kept.insert(at, Candidate{v, s * Tf + f});
            if (static_cast<std::int64_t>(kept.size()) > K) kept.pop_back();
        }
    }
    // maxIndex marks an unfilled slot and, being larger than any real index, sorts to the end.
    // Picks worth minus infinity keep that mark too.
    out.indices.assign(static_cast<std::size_t>(k), config.maxIndex);
    for (std::size_t t = 0; t < kept.size(); ++t) {
        if (kept[t].value != -kInfinity) out.indices[t] = kept[t].index;
    }
    std::sort(out.indices.begin(), out.indices.end());
    out.disabled.assign(out.indices.size(), false);
    const std::int64_t S = config.spkcacheSilFramesPerSpk;
    for (std::size_t t = 0; t < out.indices.size(); ++t) {
        auto& e = out.indices[t];
        if (e == config.maxIndex) {
            out.disabled[t] = true;
        } else {
            // Dropping the speaker part means a frame chosen for two speakers appears twice.
            e %= Tf;
            // The last S rows are the appended silence rows, which have no embedding behind them.
            out.disabled[t] = e >= Tf - S;
        }
        // Index 0 is a mere filler; callers must look at disabled first.
        if (out.disabled[t]) e = 0;
    }
    return out;
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    const std::int64_t T = state.spkcacheLength, L = config.spkcacheLen;
    if (!state.spkcachePreds || T <= L) return;
    const std::int64_t N = config.maxSpeakers, D = config.fcDModel, S = config.spkcacheSilFramesPerSpk;
    // The largest flat index is N * (T + S) - 1 and must stay below maxIndex, or a real pick could
    // be taken for an unfilled slot.
    if (N * (T + S) > config.maxIndex) inconsistent("speaker-cache indices reach maxIndex");
    const auto& preds = *state.spkcachePreds;

    // Each speaker's even share of the cache, less its silence slots. With L = 188, N = 4 and S =
    // 3, q is 47 - 3 = 44, and a rate of 0.75 gives a quota of 33; fractions are cut off.
    const std::int64_t q = L / N - S;
    const auto quota = [q](float rate) { return static_cast<std::int64_t>(static_cast<float>(q) * rate); };
    const std::int64_t strongK = quota(config.strongBoostRate), weakK = quota(config.weakBoostRate);
    const std::int64_t minPos = quota(config.minPosScoresRate);

    auto scores = disableLowScores(preds, logPredScores(preds, T), T, minPos);
    // Rows from L onwards are the newest in the cache. Adding a finite bonus leaves barred entries
    // at minus infinity.
    for (std::int64_t i = L; i < T; ++i) {
        for (std::int64_t j = 0; j < N; ++j) scores[i * N + j] += config.scoresBoostLatest;
    }
    // The second boost ranks the already raised scores, so a frame picked both times gains
    // 2.0794416 in total. This helps each speaker hold some frames against one who dominates the
    // scores.
    if (strongK > 0) scores = boostTopK(std::move(scores), T, std::min(T, strongK), 1.3862944f);
    if (weakK > 0) scores = boostTopK(std::move(scores), T, std::min(T, weakK), 0.6931472f);
    // Gives every speaker S entries that outrank real scores, so with N = 4 and S = 3 twelve slots
    // become silence. It must follow the boosts, which would otherwise spend their places on these
    // rows.
    scores.insert(scores.end(), static_cast<std::size_t>(S * N), kInfinity);
    const TopK top = topKIndices(scores, T + S, L);

    const std::vector<float>& silence = learnedSilenceEmbedding ? *learnedSilenceEmbedding : state.meanSilenceEmbedding;
    std::vector<float> cache(static_cast<std::size_t>(L * D), 0.0f), cachePreds(static_cast<std::size_t>(L * N), 0.0f);
    for (std::int64_t t = 0; t < L; ++t) {
        // A silence slot gets the silence embedding and keeps its zero predictions.
        if (top.disabled[t]) {
            std::copy(silence.begin(), silence.end(), cache.begin() + t * D);
            continue;
        }
        const std::int64_t w = top.indices[t];
        // Rows are gathered into new buffers because the picks can repeat and jump back in time,
        // so copying in place could overwrite rows still to be read.
        std::copy_n(state.spkcache.begin() + w * D, D, cache.begin() + t * D);
        std::copy_n(preds.begin() + w * N, N, cachePreds.begin() + t * N);
    }
    state.spkcache.assign(cache.begin(), cache.end());  // keeps the reserved storage
    // Comes after the last read through preds, which refers to the vector replaced here.
    state.spkcachePreds = std::move(cachePreds);
    state.spkcacheLength = L;
}

} // namespace SpeechVAD
