/*
 * Turns the local-speaker embeddings of each chunk into global speaker numbers, with one centroid
 * per global speaker. The reliable embeddings are gathered first, labelled by centroid linkage,
 * refined by VBx over PLDA features and averaged into centroids. If the bounds call for another
 * speaker count, k-means centroids replace those, and every chunk is then scored against whichever
 * set stands. The steps share no state beyond their arguments, but they match embeddings, features
 * and responsibilities by row index, so no step may reorder or drop rows on its own.
 */
#include "SpeechVAD/Community1Clustering.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

namespace SpeechVAD::Community1Clustering {

namespace {

constexpr std::size_t kDimension = Community1Config::embeddingDimension;
constexpr int kFrames = Community1Config::framesPerChunk;

// A vector of length zero comes back unchanged, which avoids dividing by zero. For two unit
// vectors the squared distance is 2 - 2 cos, so the linkage distances run from 0 to 4.
std::vector<double> unitVector(const std::vector<float>& x) {
    std::vector<double> v(x.begin(), x.end());
    double sum = 0;
    for (double e : v) sum += e * e;
    const double length = std::sqrt(sum);
    if (length > 0) {
        for (double& e : v) e /= length;
    }
    return v;
}

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    const std::size_t m = std::min(a.size(), b.size());
    double sum = 0;
    for (std::size_t k = 0; k < m; ++k) {
        const double diff = a[k] - b[k];
        sum += diff * diff;
    }
    return sum;
}

// Subtracting the largest value first makes the largest exponential exactly 1, so large inputs
// cannot overflow. The input must not be empty, because the maximum is dereferenced.
std::vector<double> softmax(const std::vector<double>& x) {
    const double top = *std::max_element(x.begin(), x.end());
    std::vector<double> out(x.size());
    double sum = 0;
    for (std::size_t i = 0; i < x.size(); ++i) sum += (out[i] = std::exp(x[i] - top));
    for (double& v : out) v /= sum;
    return out;
}

bool allFinite(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// With 0/1 masks the sum is 1 only where a single speaker is active: {1, 0, 0} counts for speaker
// 0, while {1, 1, 0} sums to 2 and counts for nobody.
int cleanFrames(const ChunkMasks& masks, std::size_t speaker) {
    int clean = 0;
    for (const auto& row : masks) {
        if (row[0] + row[1] + row[2] == 1.0f && row[speaker] > 0) ++clean;
    }
    return clean;
}

bool silent(const ChunkMasks& masks, std::size_t speaker) {
    return std::all_of(masks.begin(), masks.end(), [&](const auto& row) { return row[speaker] == 0.0f; });
}

// Each centroid is the mean of the raw embeddings weighted by one column of the responsibilities,
// so an embedding shared between two speakers pulls on both. Row t of the fit must belong to
// embeddings[t], and each embedding needs at least kDimension values; the filter in cluster
// ensures that.
std::vector<std::vector<float>> weightedCentroids(const std::vector<std::vector<float>>& embeddings,
                                                  const VBxResult& fit, const std::vector<std::size_t>& retained) {
    std::vector<std::vector<float>> out;
    for (std::size_t k : retained) {
        std::vector<double> sum(kDimension, 0.0);
        double weight = 0;
        for (std::size_t t = 0; t < embeddings.size(); ++t) {
            const double g = fit.responsibilities[t][k];
            weight += g;
            for (std::size_t i = 0; i < kDimension; ++i) sum[i] += g * embeddings[t][i];
        }
        // The floor keeps the division finite for a column whose weights sum to zero.
        const double denominator = std::max(weight, 1e-12);
        std::vector<float> c(kDimension);
        for (std::size_t i = 0; i < kDimension; ++i) c[i] = static_cast<float>(sum[i] / denominator);
        out.push_back(std::move(c));
    }
    return out;
}

// Scores each local speaker against each centroid, then picks clusters chunk by chunk. Local
// speakers without an embedding keep -2, and so does everyone when there are no centroids.
std::vector<std::array<int, 3>> assign(const std::vector<ChunkEmbeddings>& embeddings,
                                       const std::vector<ChunkMasks>& segmentations,
                                       const std::vector<std::vector<float>>& centroids, bool constrained) {
    std::vector<std::array<int, 3>> out(embeddings.size(), {-2, -2, -2});
    if (centroids.empty()) return out;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t c = 0; c < embeddings.size(); ++c) {
        const std::size_t speakers = std::min<std::size_t>(3, embeddings[c].size());
        std::vector<std::vector<double>> scores(speakers, std::vector<double>(centroids.size()));
        double smallest = std::numeric_limits<double>::infinity();
        for (std::size_t s = 0; s < speakers; ++s) {
            const auto& e = embeddings[c][s];
            for (std::size_t k = 0; k < centroids.size(); ++k) {
                const auto& cen = centroids[k];
                const std::size_t m = std::min(e.size(), cen.size());
                double dot = 0, ce = 0, ee = 0;
                for (std::size_t i = 0; i < m; ++i) {
                    dot += static_cast<double>(e[i]) * cen[i];
                    ce += static_cast<double>(cen[i]) * cen[i];
                    ee += static_cast<double>(e[i]) * e[i];
                }
                const double root = std::sqrt(ce * ee);
                // The score is 1 + cosine, from 0 for opposite to 2 for equal directions. A
                // zero-length vector has no direction, so it gets NaN here and a substitute below.
                const double score = root > 0 ? (dot / root - 1.0) + 2.0 : nan;
                scores[s][k] = score;
                if (std::isfinite(score)) smallest = std::min(smallest, score);
            }
        }
        // Substitutes are set relative to the chunk's lowest real score. If that is 0.4, an
        // unusable score becomes 0.4 and a silent speaker's whole row becomes -0.6. When clusters
        // are fewer than speakers, the one-to-one choice therefore leaves the silent speaker out
        // first. With no finite score at all, the two values are -1 and -2.
        const double m = std::isfinite(smallest) ? smallest : -1.0;
        for (std::size_t s = 0; s < speakers; ++s) {
            const bool quiet = c < segmentations.size() && silent(segmentations[c], s);
            for (double& v : scores[s]) {
                if (quiet) v = m - 1.0;
                else if (!std::isfinite(v)) v = m;
            }
        }
        std::vector<int> chosen;
        if (constrained) {
            chosen = constrainedArgmax(scores);
        } else {
            for (const auto& row : scores) {
                chosen.push_back(static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin()));
            }
        }
        for (std::size_t s = 0; s < speakers; ++s) out[c][s] = chosen[s];
    }
    return out;
}

// A possible merge of two nodes. Both places that push one put the lower node index in left, which
// makes the tie order well defined.
struct Candidate {
    double squaredDistance;
    std::int32_t left, right;
};
// A min-heap on (distance, left, right); stale entries are skipped when popped. A
// function object, so that the heap operations inline the comparison.
struct Later {
    // The standard heap functions keep the largest element on top, so the comparison is reversed
    // to bring the nearest pair there. Equal distances fall back to the node indices, which makes
    // the merge order reproducible.
    bool operator()(const Candidate& x, const Candidate& y) const {
        if (x.squaredDistance != y.squaredDistance) return x.squaredDistance > y.squaredDistance;
        if (x.left != y.left) return x.left > y.left;
        return x.right > y.right;
    }
};
constexpr Later later{};

} // namespace

// Builds the whole merge tree, always joining the nearest two active nodes, and separately unites
// leaves whose merge stays within the threshold. The labels come from those united sets, not from
// the tree.
std::vector<int> centroidLinkageLabels(const std::vector<std::vector<float>>& embeddings, float threshold) {
    const std::size_t n = embeddings.size();
    if (n < 2) return {0};
    std::vector<std::vector<double>> x;
    x.reserve(n);
    for (const auto& e : embeddings) x.push_back(unitVector(e));

    // Leaves take indices 0 to n - 1 and the merge of step s takes n + s. For n = 3 that makes 5
    // nodes and 10 cells, with the pair (4, 1) at 4 * 3 / 2 + 1 = 7.
    const std::size_t nodes = 2 * n - 1;
    // Lower triangle: D(i, j), i > j, at i (i - 1) / 2 + j.
    std::vector<double> distances(nodes * (nodes - 1) / 2, std::numeric_limits<double>::infinity());
    auto cell = [&](std::size_t i, std::size_t j) -> double& {
        if (i < j) std::swap(i, j);
        return distances[i * (i - 1) / 2 + j];
    };
    std::vector<Candidate> heap;
    // The n (n - 1) / 2 leaf pairs and the later pushes add up to (n - 1)², so the heap never
    // outgrows this: for n = 4, 6 + 2 + 1 = 9 entries against 12 reserved.
    heap.reserve(n * (n - 1));
    for (std::size_t l = 1; l < n; ++l) {
        for (std::size_t k = 0; k < l; ++k) {
            const double d = squaredDistance(x[k], x[l]);
            cell(l, k) = d;
            heap.push_back({d, static_cast<std::int32_t>(k), static_cast<std::int32_t>(l)});
        }
    }
    std::make_heap(heap.begin(), heap.end(), later);

    std::vector<std::int64_t> size(nodes, 1);
    std::vector<double> height(nodes, 0.0);
    // One leaf that stands for all the leaves below a node when sets are united.
    std::vector<std::size_t> representative(nodes);
    std::vector<char> isActive(nodes, 0);
    for (std::size_t i = 0; i < n; ++i) {
        representative[i] = i;
        isActive[i] = 1;
    }
    std::vector<std::size_t> active(n);  // ascending
    for (std::size_t i = 0; i < n; ++i) active[i] = i;
    // Disjoint sets over the leaves only; merged nodes reach them through their representative.
    std::vector<std::size_t> parent(n);
    for (std::size_t i = 0; i < n; ++i) parent[i] = i;
    auto root = [&](std::size_t i) {
        std::size_t r = i;
        while (parent[r] != r) r = parent[r];
        // Points every leaf on the path straight at the root, so later lookups are short.
        while (parent[i] != r) {
            const std::size_t next = parent[i];
            parent[i] = r;
            i = next;
        }
        return r;
    };
    // The distances are squared, so the threshold is squared too: 0.6 becomes a limit of 0.36.
    const double limit = static_cast<double>(threshold) * static_cast<double>(threshold);

    for (std::size_t s = 0; s + 1 < n; ++s) {
        Candidate top{};
        bool found = false;
        // An entry is stale once either of its nodes has been merged away. Every pair of active
        // nodes has an entry, so a live one turns up while two nodes remain.
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), later);
            top = heap.back();
            heap.pop_back();
            if (isActive[static_cast<std::size_t>(top.left)] && isActive[static_cast<std::size_t>(top.right)]) {
                found = true;
                break;
            }
        }
        if (!found) break;
        const auto a = static_cast<std::size_t>(top.left), b = static_cast<std::size_t>(top.right);
        const double d = top.squaredDistance;
        const std::size_t node = n + s;
        size[node] = static_cast<std::int64_t>(static_cast<double>(size[a]) + static_cast<double>(size[b]));
        representative[node] = representative[a];
        // A merged centroid can lie closer to a third point than the merged points lay to each
        // other. With three points at squared distance 1, the first merge has d = 1 and the second
        // d = 0.75. Taking the maximum keeps the second height at 1, so a limit of 0.8 joins none
        // of them instead of only the last pair.
        height[node] = std::max({height[a], height[b], d});
        // A height within the limit means both children were within it as well, so their leaves
        // are already united and joining the two representatives joins them all.
        if (height[node] <= limit) {
            const std::size_t ra = root(representative[a]), rb = root(representative[b]);
            if (ra != rb) parent[rb] = ra;
        }
        const double sa = static_cast<double>(size[a]), sb = static_cast<double>(size[b]);
        const double sn = static_cast<double>(size[node]);
        for (std::size_t m : active) {
            if (m == a || m == b) continue;
            // Gets the squared distance from m to the merged centroid out of three known
            // distances, without storing centroids. For single points a, b and m, all at squared
            // distance 1, it is 0.5 + 0.5 - 0.25 = 0.75.
            double v = (sa / sn) * cell(a, m) + (sb / sn) * cell(b, m) - (sa * sb / (sn * sn)) * d;
            // Written as a negated test so that it catches NaN as well as a small negative value
            // from rounding.
            if (!(v >= 0)) v = 0;
            cell(node, m) = v;
            heap.push_back({v, static_cast<std::int32_t>(m), static_cast<std::int32_t>(node)});
            std::push_heap(heap.begin(), heap.end(), later);
        }
        isActive[a] = isActive[b] = 0;
        isActive[node] = 1;
        active.erase(std::remove_if(active.begin(), active.end(), [&](std::size_t m) { return m == a || m == b; }),
                     active.end());
        // The new node has the highest index so far, so appending it keeps the list ascending.
        active.push_back(node);
    }

    // Numbers the sets in order of first appearance: leaves with roots 5, 2, 5 get labels 0, 1, 0.
    // The labels therefore have no gaps, and vbx can size its columns from the highest one.
    std::vector<int> labels(n);
    std::vector<std::size_t> roots;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = root(i);
        auto it = std::find(roots.begin(), roots.end(), r);
        if (it == roots.end()) it = roots.insert(roots.end(), r);
        labels[i] = static_cast<int>(it - roots.begin());
    }
    return labels;
}

// Alternates between fitting a Gaussian speaker model to each column and recomputing how strongly
// each row belongs to each column, until the bound stops growing. Columns are never removed here;
// unneeded ones shrink in prior and cluster drops them.
VBxResult vbx(const std::vector<int>& initialLabels, const std::vector<std::vector<double>>& features,
              const std::vector<double>& phi, const Community1Config& config) {
    const std::size_t t = features.size();
    const std::size_t dims = phi.size();
    int top = -1;
    for (int label : initialLabels) top = std::max(top, label);
    const std::size_t k = initialLabels.empty() ? 1 : static_cast<std::size_t>(top + 1);

    VBxResult r;
    r.responsibilities.resize(t);
    for (std::size_t i = 0; i < t; ++i) {
        std::vector<double> row(k, 0.0);
        if (i < initialLabels.size() && initialLabels[i] >= 0) {
            // The linkage label becomes a soft start, so rows can still move. With a smoothing of
            // 2 and two clusters, the row {2, 0} becomes about {0.88, 0.12}; a negative label
            // leaves the row uniform.
            row[static_cast<std::size_t>(initialLabels[i])] = static_cast<double>(config.initialSmoothing);
        }
        r.responsibilities[i] = softmax(row);
    }
    r.priors.assign(k, 1.0 / static_cast<double>(k));

    std::vector<std::vector<double>> rho(t, std::vector<double>(dims, 0.0));
    std::vector<double> g(t);
    for (std::size_t i = 0; i < t; ++i) {
        const std::size_t m = std::min(features[i].size(), dims);
        double squares = 0;
        for (std::size_t d = 0; d < m; ++d) {
            rho[i][d] = features[i][d] * std::sqrt(phi[d]);
            squares += features[i][d] * features[i][d];
        }
        // This term is the same for every column of a row and in every iteration, so it shifts the
        // bound but cancels from the responsibilities and from the gain between iterations.
        g[i] = -0.5 * (squares + static_cast<double>(dims) * 1.8378770664093453);
    }
    const double fa = static_cast<double>(config.fa), fb = static_cast<double>(config.fb);
    const double ratio = fa / fb;
    double previous = 0;
    std::vector<std::vector<double>> invL(k, std::vector<double>(dims)), alpha(k, std::vector<double>(dims));
    for (int iteration = 0; iteration < config.maxIterations; ++iteration) {
        for (std::size_t c = 0; c < k; ++c) {
            double count = 0;
            for (std::size_t i = 0; i < t; ++i) count += r.responsibilities[i][c];
            for (std::size_t d = 0; d < dims; ++d) {
                // The variance of the speaker model shrinks as evidence grows: a ratio of 0.1, a
                // count of 10 and a phi of 2 give 1 / 3. A column with no weight keeps variance 1
                // and mean 0.
                invL[c][d] = 1.0 / (ratio * count * phi[d] + 1.0);
                double sum = 0;
                for (std::size_t i = 0; i < t; ++i) sum += r.responsibilities[i][c] * rho[i][d];
                alpha[c][d] = sum * (ratio * invL[c][d]);
            }
        }
        double elboData = 0;
        for (std::size_t i = 0; i < t; ++i) {
            std::vector<double> logp(k);
            for (std::size_t c = 0; c < k; ++c) {
                double linear = 0, quadratic = 0;
                for (std::size_t d = 0; d < dims; ++d) {
                    linear += rho[i][d] * alpha[c][d];
                    quadratic += (invL[c][d] + alpha[c][d] * alpha[c][d]) * phi[d];
                }
                // The small constant keeps the logarithm finite when a prior has fallen to zero.
                logp[c] = ((linear - 0.5 * quadratic) + g[i]) * fa + std::log(r.priors[c] + 1e-8);
            }
            // Taking out the maximum keeps the sum from vanishing. For {-1000, -1001} both plain
            // exponentials would be zero, but here the sum is 1.368, the total about -999.69 and
            // the responsibilities 0.73 and 0.27.
            const double m = *std::max_element(logp.begin(), logp.end());
            double sum = 0;
            for (double v : logp) sum += std::exp(v - m);
            const double total = m + std::log(sum);
            // Rows can be overwritten in place because the models of this iteration are already
            // complete.
            for (std::size_t c = 0; c < k; ++c) r.responsibilities[i][c] = std::exp(logp[c] - total);
            elboData += total;
        }
        double priorSum = 0;
        for (std::size_t c = 0; c < k; ++c) {
            double p = 0;
            for (std::size_t i = 0; i < t; ++i) p += r.responsibilities[i][c];
            r.priors[c] = p;
            priorSum += p;
        }
        for (double& p : r.priors) p /= priorSum;
        double elboModel = 0;
        for (std::size_t c = 0; c < k; ++c) {
            for (std::size_t d = 0; d < dims; ++d) {
                // Each term is zero for variance 1 and mean 0 and negative otherwise, so an unused
                // column costs nothing and each speaker model in use must earn its penalty through
                // the data.
                elboModel += std::log(invL[c][d]) - invL[c][d] - alpha[c][d] * alpha[c][d] + 1.0;
            }
        }
        const double elbo = (fb * 0.5) * elboModel + elboData;
        // The first iteration has nothing to compare with. A bound that falls also stops the loop,
        // and the responsibilities and priors of the stopping iteration are the ones returned.
        if (iteration > 0 && elbo - previous < static_cast<double>(config.convergenceEpsilon)) break;
        previous = elbo;
    }
    return r;
}

// Tries every valid choice by backtracking, because a greedy one can lose: for {0.9, 0.8} and
// {0.85, 0.1}, giving row 0 its best column totals 1.0, while {1, 0} totals 1.65. The work grows
// steeply with the rows, of which a chunk has at most three.
std::vector<int> constrainedArgmax(const std::vector<std::vector<double>>& scores) {
    const std::size_t rows = scores.size();
    if (rows == 0) return {};
    const std::size_t columns = scores[0].size();
    if (columns == 0) return std::vector<int>(rows, -2);
    const std::size_t q = std::min(rows, columns);
    std::vector<int> current(rows, -2), best(rows, -2);
    std::vector<char> used(columns, 0);
    double bestSum = -std::numeric_limits<double>::infinity();
    std::function<void(std::size_t, std::size_t, double)> search = [&](std::size_t i, std::size_t given, double sum) {
        if (i == rows) {
            // The strict comparison keeps the first choice on ties. A NaN sum never wins, so if
            // every sum is NaN the result stays all -2.
            if (given == q && sum > bestSum) {
                bestSum = sum;
                best = current;
            }
            return;
        }
        // A row may go without a column only if the rows after it can still fill the quota. With 3
        // rows and 2 columns, row 0 may be skipped (3 > 2), but then row 1 may not (2 > 2 fails).
        if (rows - i > q - given) {
            current[i] = -2;
            search(i + 1, given, sum);
        }
        if (given < q) {
            for (std::size_t c = 0; c < columns; ++c) {
                if (used[c]) continue;
                used[c] = 1;
                current[i] = static_cast<int>(c);
                search(i + 1, given + 1, sum + scores[i][c]);
                used[c] = 0;
            }
            current[i] = -2;
        }
    };
    search(0, 0, 0.0);
    return best;
}

// Groups by direction, on unit vectors, but averages the raw embeddings, so the result lies in the
// same space as the centroids from weightedCentroids. Nothing is random: the first seed is
// embedding 0.
std::vector<std::vector<float>> kMeansCentroids(const std::vector<std::vector<float>>& embeddings, int count) {
    const std::size_t n = embeddings.size();
    if (n == 0 || count < 1) return {};
    const auto k = static_cast<std::size_t>(count);
    std::vector<std::vector<double>> unit;
    unit.reserve(n);
    for (const auto& e : embeddings) unit.push_back(unitVector(e));

    std::vector<std::vector<double>> centres{unit[0]};
    while (centres.size() < k) {
        // Starting below zero lets index 0 be picked even when every point coincides with a seed,
        // so the loop always reaches k centres, with duplicates if need be.
        double farthest = -1;
        std::size_t pick = 0;
        for (std::size_t i = 0; i < n; ++i) {
            double nearest = std::numeric_limits<double>::infinity();
            for (const auto& c : centres) nearest = std::min(nearest, squaredDistance(unit[i], c));
            if (nearest > farthest) {
                farthest = nearest;
                pick = i;
            }
        }
        centres.push_back(unit[pick]);
    }
    std::vector<std::size_t> cluster(n, 0);
    for (int iteration = 0; iteration < 100; ++iteration) {
        bool changed = false;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t nearest = 0;
            double best = squaredDistance(unit[i], centres[0]);
            for (std::size_t c = 1; c < k; ++c) {
                const double d = squaredDistance(unit[i], centres[c]);
                // On a tie the lower centre wins, so a duplicate centre ends up without members.
                if (d < best) {
                    best = d;
                    nearest = c;
                }
            }
            if (nearest != cluster[i]) {
                cluster[i] = nearest;
                changed = true;
            }
        }
        if (!changed) break;
        for (std::size_t c = 0; c < k; ++c) {
            std::vector<double> sum;
            std::size_t members = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (cluster[i] != c) continue;
                if (sum.empty()) sum.assign(unit[i].size(), 0.0);
                for (std::size_t j = 0; j < std::min(sum.size(), unit[i].size()); ++j) sum[j] += unit[i][j];
                ++members;
            }
            // A cluster without members keeps its old centre, as there is no mean to take.
            if (members == 0) continue;
            for (double& v : sum) v /= static_cast<double>(members);
            centres[c] = std::move(sum);
        }
    }
    std::vector<std::vector<float>> out;
    for (std::size_t c = 0; c < k; ++c) {
        std::vector<float> sum(kDimension, 0.0f);
        std::size_t members = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (cluster[i] != c) continue;
            for (std::size_t j = 0; j < kDimension && j < embeddings[i].size(); ++j) sum[j] += embeddings[i][j];
            ++members;
        }
        if (members == 0) {
            // An empty cluster still needs an entry so that the result has k centroids; the modulo
            // keeps the index valid when k exceeds n.
            out.push_back(embeddings[c % n]);
            continue;
        }
        for (float& v : sum) v /= static_cast<float>(members);
        out.push_back(std::move(sum));
    }
    return out;
}

Community1ClusterResult cluster(const std::vector<ChunkEmbeddings>& embeddings,
                                const std::vector<ChunkMasks>& segmentations, const Community1PLDA& plda,
                                const Community1Config& config, const Community1SpeakerBounds& bounds) {
    if (embeddings.size() != segmentations.size()) {
        throw Community1Error::inference("clustering", "embedding and segmentation chunk counts differ");
    }
    bounds.validate();

    // For example, 589 frames and a ratio of 0.2 give 117.8, so a speaker needs 118 frames of
    // speaking alone.
    const float needed = config.minimumActiveRatio * static_cast<float>(kFrames);
    std::vector<std::vector<float>> training;
    for (std::size_t c = 0; c < embeddings.size(); ++c) {
        for (std::size_t s = 0; s < std::min<std::size_t>(3, embeddings[c].size()); ++s) {
            const auto& e = embeddings[c][s];
            // Embeddings that fail this test do not shape the centroids, but assign still gives
            // them a speaker.
            if (e.size() >= kDimension && allFinite(e) &&
                needed <= static_cast<float>(cleanFrames(segmentations[c], s))) {
                training.push_back(e);
            }
        }
    }
    const std::size_t n = training.size();
    Community1ClusterResult result;
    if (n == 0) {
        result.hardClusters.assign(embeddings.size(), {-2, -2, -2});
        return result;
    }
    std::vector<std::vector<float>> centroids;
    if (n == 1) {
        centroids = {std::vector<float>(training[0].begin(), training[0].begin() + kDimension)};
    } else {
        const auto labels = centroidLinkageLabels(training, config.clusteringThreshold);
        const auto features = plda.transform(training);
        const std::vector<double> phi(plda.phi.begin(), plda.phi.end());
        const VBxResult fit = vbx(labels, features, phi, config);
        std::vector<std::size_t> kept;
        for (std::size_t k = 0; k < fit.priors.size(); ++k) {
            if (fit.priors[k] > static_cast<double>(config.speakerPriorCutoff)) kept.push_back(k);
        }
        // If no prior passes the cutoff, the strongest column is kept, so there is always at least
        // one centroid to assign to.
        if (kept.empty()) {
            kept.push_back(static_cast<std::size_t>(std::max_element(fit.priors.begin(), fit.priors.end()) -
                                                    fit.priors.begin()));
        }
        centroids = weightedCentroids(training, fit, kept);
    }
    const auto kvbx = static_cast<std::int64_t>(centroids.size());
    const auto total = static_cast<std::int64_t>(n);
    // An exact count overrides both other bounds, and no count may exceed the reliable embeddings.
    // With 10 embeddings, 4 VBx speakers and a maximum of 3, k is 3; an exact 5 with only 3
    // embeddings also gives 3.
    const std::int64_t target = bounds.exact ? *bounds.exact : std::max<std::int64_t>(bounds.minimum, kvbx);
    std::int64_t cap = total;
    if (!bounds.exact && bounds.maximum && *bounds.maximum < total) cap = *bounds.maximum;
    const std::int64_t k = std::max<std::int64_t>(1, std::min(target, cap));

    // If k-means had to change the count, the one-to-one rule is dropped and two local speakers of
    // a chunk may share a global one.
    const bool constrained = k == kvbx;
    if (!constrained) centroids = kMeansCentroids(training, static_cast<int>(k));
    // Must come before the centroids are moved into the result.
    result.hardClusters = assign(embeddings, segmentations, centroids, constrained);
    result.centroids = std::move(centroids);
    return result;
}

} // namespace SpeechVAD::Community1Clustering
