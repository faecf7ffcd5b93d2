/*
 * Scores a diarization against a reference by counting speakers on a grid of fixed-length frames.
 * The inputs are checked first, then both segment lists are rasterised into per-frame speaker
 * lists, frames near reference boundaries are masked by the collar, and the remaining frames add
 * up to missed speech, false alarm and confusion. Plain scoring compares speaker ids as they are.
 * Optimal mapping first counts how often each pair of speakers shares a frame, solves an
 * assignment over those counts, relabels the hypothesis and scores again.
 */
#include "SpeechVAD/DERScoring.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

namespace SpeechVAD {

namespace {

// trunc(t / resolution) in float, clamped into [-1, limit] so that huge times cannot overflow.
std::int64_t frameOf(float t, float resolution, std::int64_t limit) {
    // With a resolution of 0.5, time 1.3 gives 2.6 and so frame 2. A quotient that overflows to
    // infinity is caught by the clamps below, before the integer cast.
    const double f = std::trunc(static_cast<double>(t / resolution));
    if (f < -1.0) return -1;
    if (f > static_cast<double>(limit)) return limit;
    return static_cast<std::int64_t>(f);
}

void checkInputs(const std::vector<DiarizedSegment>& reference, const std::vector<DiarizedSegment>& hypothesis,
                 float collar, float resolution) {
    // Finiteness is needed because a NaN would pass both clamps in frameOf and reach an integer
    // cast with no defined result. A negative collar is accepted and masks nothing.
    if (!std::isfinite(resolution) || !(resolution > 0)) {
        throw std::invalid_argument("DER resolution must be a positive finite number of seconds");
    }
    if (!std::isfinite(collar)) throw std::invalid_argument("DER collar must be finite");
    for (const auto* list : {&reference, &hypothesis}) {
        for (const auto& s : *list) {
            if (!std::isfinite(s.startTime) || !std::isfinite(s.endTime)) {
                throw std::invalid_argument("DER segment times must be finite");
            }
        }
    }
}

// The vectors hold one entry per frame when frames is above 0 and stay empty otherwise.
struct Grid {
    std::int64_t frames = 0;
    std::vector<char> collared;
    std::vector<std::vector<int>> reference, hypothesis;
};

Grid buildGrid(const std::vector<DiarizedSegment>& reference, const std::vector<DiarizedSegment>& hypothesis,
               float collar, float resolution) {
    float maxEnd = -std::numeric_limits<float>::infinity();
    for (const auto* list : {&reference, &hypothesis}) {
        for (const auto& s : *list) maxEnd = std::max(maxEnd, s.endTime);
    }
    // Rounded up, so a last end at 1.3 s with resolution 0.5 gives 3 frames.
    const double frames = std::ceil(static_cast<double>(maxEnd / resolution));
    const double limit = std::ceil(kMaximumScoredSeconds / static_cast<double>(resolution));
    // Tested before anything is allocated, so a far-off end time or a tiny resolution cannot ask
    // for a huge grid.
    if (frames > limit) {
        throw std::invalid_argument("DER grid of " + std::to_string(frames) + " frames exceeds 48 hours at resolution " +
                                    std::to_string(resolution) + " s");
    }
    Grid grid;
    // Reached when no segment ends after time 0; the grid then has no frames and contributes
    // nothing to the score.
    if (!(frames >= 1)) return grid;
    grid.frames = static_cast<std::int64_t>(frames);
    const std::int64_t n = grid.frames;
    grid.collared.assign(static_cast<std::size_t>(n), 0);
    if (collar > 0) {
        const std::int64_t d = frameOf(collar, resolution, n);
        for (const auto& s : reference) {
            for (float boundary : {s.startTime, s.endTime}) {
                const std::int64_t b = frameOf(boundary, resolution, n);
                // Masks the half-open range [b - d, b + d), cut to the grid. With collar 1.0 and
                // resolution 0.5, d is 2, and a boundary at 2.0 s masks frames 2 to 5. A collar
                // shorter than one frame gives d = 0 and masks none. Only reference boundaries
                // count.
                for (std::int64_t f = std::max<std::int64_t>(0, b - d); f < std::min(n, b + d); ++f) {
                    grid.collared[static_cast<std::size_t>(f)] = 1;
                }
            }
        }
    }
    grid.reference = DERScoring::buildFrameSpeakers(reference, n, resolution);
    grid.hypothesis = DERScoring::buildFrameSpeakers(hypothesis, n, resolution);
    return grid;
}

// Each unmasked frame is split by speaker counts. With two reference speakers and one hypothesis
// speaker of another id, m is 1 and c is 0, giving one frame of confusion, one missed and no false
// alarm; total speech grows by two frames, since overlapping speakers count separately.
DERResult score(const Grid& grid, float resolution) {
    DERResult r;
    for (std::int64_t f = 0; f < grid.frames; ++f) {
        const auto uf = static_cast<std::size_t>(f);
        if (grid.collared[uf]) continue;
        const auto& ref = grid.reference[uf];
        const auto& hyp = grid.hypothesis[uf];
        const auto rc = static_cast<std::int64_t>(ref.size()), hc = static_cast<std::int64_t>(hyp.size());
        std::int64_t c = 0;
        // Relies on each frame list holding an id once; duplicates could push c above m and make
        // confusion negative.
        for (int speaker : ref) c += std::find(hyp.begin(), hyp.end(), speaker) != hyp.end();
        const std::int64_t m = std::min(rc, hc);
        r.totalSpeech += resolution * static_cast<float>(rc);
        r.confusion += resolution * static_cast<float>(m - c);
        r.missedSpeech += resolution * static_cast<float>(rc - m);
        r.falseAlarm += resolution * static_cast<float>(hc - m);
    }
    return r;
}

DERResult unchecked(const std::vector<DiarizedSegment>& reference, const std::vector<DiarizedSegment>& hypothesis,
                    float collar, float resolution) {
    // Without a reference there is no grid: the false alarm is the sum of the segment durations,
    // overlaps counted in full, and neither collar nor resolution plays a part.
    if (reference.empty()) {
        DERResult r;
        for (const auto& s : hypothesis) r.falseAlarm += s.endTime - s.startTime;
        return r;
    }
    return score(buildGrid(reference, hypothesis, collar, resolution), resolution);
}

std::vector<int> distinctSpeakers(const std::vector<DiarizedSegment>& segments) {
    std::set<int> ids;
    for (const auto& s : segments) ids.insert(s.speakerId);
    // The set makes the ids ascending and unique, which the binary search and the use of back() as
    // the maximum below depend on.
    return {ids.begin(), ids.end()};
}

} // namespace

namespace DERScoring {

std::vector<std::vector<int>> buildFrameSpeakers(const std::vector<DiarizedSegment>& segments, std::int64_t numFrames,
                                                 float resolution) {
    std::vector<std::vector<int>> frames(static_cast<std::size_t>(std::max<std::int64_t>(0, numFrames)));
    for (const auto& s : segments) {
        // A segment covers the frames [first, last): 0.6 to 1.6 s at resolution 0.5 covers frames
        // 1 and 2. One that starts and ends within the same frame covers none, and a negative
        // start is cut to 0.
        const std::int64_t first = std::max<std::int64_t>(0, frameOf(s.startTime, resolution, numFrames));
        const std::int64_t last = std::min(numFrames, frameOf(s.endTime, resolution, numFrames));
        for (std::int64_t f = first; f < last; ++f) {
            auto& list = frames[static_cast<std::size_t>(f)];
            // Overlapping segments of one speaker count once per frame.
            if (std::find(list.begin(), list.end(), s.speakerId) == list.end()) list.push_back(s.speakerId);
        }
    }
    return frames;
}

// Hungarian method: picks at most one column per row so that the summed weight is greatest. Every
// row must be as long as the first. For {{5, 4}, {4, 1}} the result is columns 1 and 0 with sum 8,
// where taking the 5 first would reach only 6.
std::vector<std::optional<int>> maximumWeightAssignment(const std::vector<std::vector<std::int64_t>>& weights) {
    const std::size_t rows = weights.size();
    if (rows == 0) return {};
    const std::size_t cols = weights[0].size();
    if (cols == 0) return std::vector<std::optional<int>>(rows);
    std::int64_t w = 0;
    for (const auto& row : weights) {
        for (std::int64_t v : row) w = std::max(w, v);
    }
    const std::size_t n = std::max(rows, cols);
    // Turns the maximum into a minimum and pads the matrix to a square; a padding cell costs w,
    // the same as a weight of 0. In the example w is 5, the costs are {{0, 1}, {1, 4}}, and the
    // swap costs 2 against 4.
    auto cost = [&](std::size_t i, std::size_t j) {  // 0-based
        return (i < rows && j < cols) ? w - weights[i][j] : w;
    };
    // About a quarter of the int64 range, which leaves room to add and subtract potentials of
    // ordinary size without overflow.
    constexpr std::int64_t inf = (std::int64_t{1} << 61) - 1;
    // 1-based potentials u (rows), v (columns); p[j] the row matched to column j, column 0 the virtual start.
    std::vector<std::int64_t> u(n + 1, 0), v(n + 1, 0);
    // way[j] is the column visited before j on the cheapest path found so far; the walk back below
    // follows it.
    std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::vector<std::int64_t> minv(n + 1, inf);
        std::vector<char> used(n + 1, 0);
        // Grows a shortest path from row i over reduced costs until it reaches a column with no
        // row. Rows placed earlier may move to other columns on the way.
        do {
            used[j0] = 1;
            const std::size_t i0 = p[j0];
            std::int64_t delta = inf;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const std::int64_t cur = cost(i0 - 1, j - 1) - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Shifting the potentials by delta keeps reduced costs non-negative and matched pairs
            // at zero, which is what makes the final matching optimal.
            for (std::size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks back to column 0, moving each row on the path one column along, so that row i
        // gains a place and no earlier row loses its own.
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<std::optional<int>> out(rows);
    for (std::size_t j = 1; j <= n; ++j) {
        const std::size_t i = p[j];
        // Pairs that involve padding are dropped, so with more rows than columns the surplus rows
        // stay nullopt.
        if (i >= 1 && i - 1 < rows && j - 1 < cols) out[i - 1] = static_cast<int>(j - 1);
    }
    return out;
}

} // namespace DERScoring

DERResult computeDER(const std::vector<DiarizedSegment>& reference, const std::vector<DiarizedSegment>& hypothesis,
                     float collar, float resolution) {
    checkInputs(reference, hypothesis, collar, resolution);
    return unchecked(reference, hypothesis, collar, resolution);
}

DERResult computeDERWithOptimalMapping(const std::vector<DiarizedSegment>& reference,
                                       const std::vector<DiarizedSegment>& hypothesis, float collar, float resolution) {
    checkInputs(reference, hypothesis, collar, resolution);
    const std::vector<int> r = distinctSpeakers(reference), h = distinctSpeakers(hypothesis);
    // With no speakers on one side there is nothing to map.
    if (r.empty() || h.empty()) return unchecked(reference, hypothesis, collar, resolution);

    const Grid grid = buildGrid(reference, hypothesis, collar, resolution);
    std::vector<std::vector<std::int64_t>> cooccurrence(r.size(), std::vector<std::int64_t>(h.size(), 0));
    auto position = [](const std::vector<int>& ids, int id) {
        // The id must be present in the sorted list; both lists come from the same segments that
        // filled the grid.
        return static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
    };
    for (std::int64_t f = 0; f < grid.frames; ++f) {
        const auto uf = static_cast<std::size_t>(f);
        if (grid.collared[uf]) continue;
        for (int rs : grid.reference[uf]) {
            for (int hs : grid.hypothesis[uf]) ++cooccurrence[position(r, rs)][position(h, hs)];
        }
    }
    const auto assignment = DERScoring::maximumWeightAssignment(cooccurrence);

    // Unmatched hypothesis speakers get ids above all those in use, so they cannot equal a
    // reference id by chance. With reference {0, 1} and hypothesis {5, 7, 9}, base is 10; if 7 is
    // matched to 0 and 5 to 1, the new labels are 1, 0 and 12.
    const int base = std::max(r.back(), h.back()) + 1;
    std::vector<int> relabel(h.size());
    for (std::size_t k = 0; k < h.size(); ++k) relabel[k] = base + static_cast<int>(k);
    for (std::size_t i = 0; i < assignment.size(); ++i) {
        if (assignment[i]) relabel[static_cast<std::size_t>(*assignment[i])] = r[i];
    }
    // Works on a copy, looking up each label by the old id. The times are unchanged, so scoring
    // rebuilds a grid with the same frames and collar mask.
    std::vector<DiarizedSegment> mapped = hypothesis;
    for (auto& s : mapped) s.speakerId = relabel[position(h, s.speakerId)];
    return unchecked(reference, mapped, collar, resolution);
}

} // namespace SpeechVAD
