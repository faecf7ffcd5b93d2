/*
 * Groups speaker embeddings by cosine distance, joins one speaker's neighbouring turns and
 * renumbers speaker ids. Clustering starts with one cluster per item and keeps a full distance
 * table plus each row's nearest later cluster, so a merge refreshes only what it changed.
 * Centroids come out indexed by cluster number, so compaction can take cluster numbers as speaker
 * ids and leave out the entries no segment uses. Working state lives in local variables, so calls
 * do not affect one another.
 */
#include "SpeechVAD/DiarizationHelpers.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <set>

#include "AudioCommon/AudioModelError.h"

namespace SpeechVAD::DiarizationHelpers {

namespace {

// Reads the first m elements unchecked, so m must not exceed v.size().
double squaredNorm(const std::vector<float>& v, std::size_t m) {
    double sum = 0;
    for (std::size_t k = 0; k < m; ++k) sum += static_cast<double>(v[k]) * v[k];
    return sum;
}

// Dot and norms in double, the distance rounded once to float.
float distanceWithNorms(const std::vector<float>& a, const std::vector<float>& b, double normA, double normB) {
    const std::size_t m = std::min(a.size(), b.size());
    // 2 is the distance of opposite vectors, the largest 1 - cos can reach, so a pair without
    // usable direction merges only under a threshold above 2.
    if (m == 0) return 2.0f;
    if (normA * normB <= 1e-10) return 2.0f;
    double dot = 0;
    for (std::size_t k = 0; k < m; ++k) dot += static_cast<double>(a[k]) * b[k];
    return static_cast<float>(1.0 - dot / (normA * normB));
}

} // namespace

float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t m = std::min(a.size(), b.size());
    return distanceWithNorms(a, b, std::sqrt(squaredNorm(a, m)), std::sqrt(squaredNorm(b, m)));
}

// Clusters live in slots named by item index. A merge folds the higher slot b into the lower slot
// a, and b leaves `active` for good; the surviving slots are numbered consecutively at the end.
ClusteringResult agglomerativeClustering(const std::vector<ClusterItem>& items, float threshold) {
    const std::size_t n = items.size();
    if (n == 0) return {};
    if (n == 1) return {{0}, {items[0].embedding}};
    const std::size_t d = items[0].embedding.size();

    std::vector<std::vector<float>> centroid(n);
    std::vector<std::vector<int>> members(n);
    std::vector<int> assignment(n);
    for (std::size_t i = 0; i < n; ++i) {
        centroid[i] = items[i].embedding;
        members[i] = {static_cast<int>(i)};
        assignment[i] = static_cast<int>(i);
    }
    // Must stay sorted: the binary searches below and the early break in the row update depend on
    // it.
    std::vector<int> active(n);  // ascending
    for (std::size_t i = 0; i < n; ++i) active[i] = static_cast<int>(i);

    // Norms over each pair's common length: with one embedding length (the callers' case)
    // that is the whole vector, so one norm per centroid serves every pair.
    auto normOf = [&](std::size_t i) { return std::sqrt(squaredNorm(centroid[i], centroid[i].size())); };
    // A stored norm covers the whole centroid, so it fits only pairs of equal length; other pairs
    // recompute both norms over the shared prefix.
    auto pairDistance = [&](std::size_t i, std::size_t j, const std::vector<double>& norms) {
        if (centroid[i].size() == centroid[j].size()) return distanceWithNorms(centroid[i], centroid[j], norms[i], norms[j]);
        return cosineDistance(centroid[i], centroid[j]);
    };
    std::vector<double> norms(n);
    for (std::size_t i = 0; i < n; ++i) norms[i] = normOf(i);

    const float inf = std::numeric_limits<float>::infinity();
    // Both halves are filled, so a distance can be read from either side; the diagonal is not
    // read.
    std::vector<float> table(n * n, inf);
    auto cell = [&](std::size_t i, std::size_t j) -> float& { return table[i * n + j]; };
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) cell(i, j) = cell(j, i) = pairDistance(i, j, norms);
    }

    // Each active row's smallest distance to a later active cluster (the earliest on
    // ties): scanning rows in order then finds the same pair as a scan of all pairs.
    std::vector<float> rowBest(n, FLT_MAX);
    // -1 means that no later active cluster lies at a distance below FLT_MAX.
    std::vector<int> rowPartner(n, -1);
    auto rescanRow = [&](int row) {
        float best = FLT_MAX;
        int partner = -1;
        // Starting after `row` gives each pair to its lower index, which is why a < b holds for
        // every merge.
        for (auto it = std::upper_bound(active.begin(), active.end(), row); it != active.end(); ++it) {
            const float v = cell(static_cast<std::size_t>(row), static_cast<std::size_t>(*it));
            if (v < best) {
                best = v;
                partner = *it;
            }
        }
        rowBest[static_cast<std::size_t>(row)] = best;
        rowPartner[static_cast<std::size_t>(row)] = partner;
    };
    for (int row : active) rescanRow(row);

    while (active.size() >= 2) {
        float best = FLT_MAX;
        int a = -1, b = -1;
        for (int row : active) {
            if (rowPartner[static_cast<std::size_t>(row)] >= 0 && rowBest[static_cast<std::size_t>(row)] < best) {
                best = rowBest[static_cast<std::size_t>(row)];
                a = row;
                b = rowPartner[static_cast<std::size_t>(row)];
            }
        }
        // The negated test also stops on a NaN threshold, and a distance equal to the threshold
        // does not merge.
        if (a < 0 || !(best < threshold)) break;

        const auto ua = static_cast<std::size_t>(a), ub = static_cast<std::size_t>(b);
        const float na = static_cast<float>(members[ua].size()), nb = static_cast<float>(members[ub].size());
        const std::size_t common = std::min({d, centroid[ua].size(), centroid[ub].size()});
        for (std::size_t k = 0; k < common; ++k) {
            // Weighted by item counts: 3 items at 0.2 and 1 item at 0.6 give (0.6 + 0.6) / 4 =
            // 0.3. The counts were read before the member lists are joined below.
            centroid[ua][k] = (centroid[ua][k] * na + centroid[ub][k] * nb) / (na + nb);
        }
        // Assignments name slots, so b's items are redirected to a before b's list is cleared.
        for (int item : members[ub]) assignment[static_cast<std::size_t>(item)] = a;
        members[ua].insert(members[ua].end(), members[ub].begin(), members[ub].end());
        members[ub].clear();
        active.erase(std::lower_bound(active.begin(), active.end(), b));
        // The centroid has moved, so its norm must be renewed before the distances below use it.
        norms[ua] = normOf(ua);

        for (int m : active) {
            if (m == a) continue;
            const auto um = static_cast<std::size_t>(m);
            // Row and column b go stale here, which does no harm because b is no longer active.
            cell(ua, um) = cell(um, ua) = pairDistance(ua, um, norms);
        }
        rescanRow(a);
        for (int m : active) {
            // Rows after b look only at later clusters, so neither a nor b could be their partner.
            if (m >= b) break;
            if (m == a) continue;
            const auto um = static_cast<std::size_t>(m);
            const int partner = rowPartner[um];
            // The stored minimum belonged to a cluster that moved or vanished, and the true one
            // may now be larger, so only a full scan can find it.
            if (partner == a || partner == b) {
                rescanRow(m);
            } else if (m < a) {
                const float v = cell(um, ua);
                // Any other partner kept its distance, so comparing with the new distance to a is
                // enough; on a tie the lower index wins, as in a full scan.
                if (v < rowBest[um] || (v == rowBest[um] && (partner < 0 || a < partner))) {
                    rowBest[um] = v;
                    rowPartner[um] = a;
                }
            }
        }
    }

    std::vector<int> renumber(n, -1);
    ClusteringResult result;
    for (std::size_t k = 0; k < active.size(); ++k) {
        // If slots 0, 2 and 5 survive, they become clusters 0, 1 and 2.
        renumber[static_cast<std::size_t>(active[k])] = static_cast<int>(k);
        result.centroids.push_back(std::move(centroid[static_cast<std::size_t>(active[k])]));
    }
    result.clusterAssignment.resize(n);
    for (std::size_t i = 0; i < n; ++i) result.clusterAssignment[i] = renumber[static_cast<std::size_t>(assignment[i])];
    return result;
}

// Works speaker by speaker, so another speaker's turn in between does not prevent a merge. With
// minSilence 0.25, turns 0-1 and 1.125-2 become 0-2, while a gap of exactly 0.25 stays open.
std::vector<DiarizedSegment> mergeSegments(const std::vector<DiarizedSegment>& segments, float minSilence) {
    std::map<int, std::vector<DiarizedSegment>> bySpeaker;
    for (const auto& s : segments) bySpeaker[s.speakerId].push_back(s);
    std::vector<DiarizedSegment> out;
    for (auto& [speaker, group] : bySpeaker) {
        std::stable_sort(group.begin(), group.end(),
                         [](const DiarizedSegment& x, const DiarizedSegment& y) { return x.startTime < y.startTime; });
        DiarizedSegment open = group.front();
        for (std::size_t i = 1; i < group.size(); ++i) {
            const auto& next = group[i];
            if (next.startTime - open.endTime < minSilence) {
                // The maximum matters for nested turns: 0-5 followed by 1-2 must still end at 5.
                open.endTime = std::max(open.endTime, next.endTime);
            } else {
                out.push_back(open);
                open = next;
            }
        }
        out.push_back(open);
    }
    // The groups were written in speaker order, so turns with equal start times stay in ascending
    // speaker id.
    std::stable_sort(out.begin(), out.end(),
                     [](const DiarizedSegment& x, const DiarizedSegment& y) { return x.startTime < y.startTime; });
    return out;
}

// Ids 7, 2, 7 give originalSpeakerIds {2, 7} and new ids 1, 0, 1.
CompactedSpeakers compactSpeakerIdsWithMapping(const std::vector<DiarizedSegment>& segments) {
    std::set<int> ids;
    for (const auto& s : segments) ids.insert(s.speakerId);
    CompactedSpeakers out;
    out.originalSpeakerIds.assign(ids.begin(), ids.end());
    std::map<int, int> newId;
    for (std::size_t i = 0; i < out.originalSpeakerIds.size(); ++i) newId[out.originalSpeakerIds[i]] = static_cast<int>(i);
    out.segments = segments;
    for (auto& s : out.segments) s.speakerId = newId[s.speakerId];
    return out;
}

CompactedEmbeddings compactSpeakerIdsAndEmbeddings(const std::vector<DiarizedSegment>& segments,
                                                   const std::vector<std::vector<float>>& speakerEmbeddings,
                                                   int missingEmbeddingDimension) {
    auto compacted = compactSpeakerIdsWithMapping(segments);
    std::size_t zeroLength = missingEmbeddingDimension > 0 ? static_cast<std::size_t>(missingEmbeddingDimension) : 0;
    for (const auto& v : speakerEmbeddings) {
        if (!v.empty()) {
            zeroLength = v.size();
            break;
        }
    }
    CompactedEmbeddings out;
    out.segments = std::move(compacted.segments);
    for (int old : compacted.originalSpeakerIds) {
        // The sign is tested before the cast, which would turn a negative id into a huge index.
        if (old >= 0 && static_cast<std::size_t>(old) < speakerEmbeddings.size()) {
            out.speakerEmbeddings.push_back(speakerEmbeddings[static_cast<std::size_t>(old)]);
        } else {
            out.speakerEmbeddings.emplace_back(zeroLength, 0.0f);
        }
    }
    return out;
}

// Empty audio passes.
void requireFiniteAudio(std::span<const float> audio, const std::string& operation) {
    if (!std::all_of(audio.begin(), audio.end(), [](float v) { return std::isfinite(v); })) {
        throw AudioCommon::AudioModelError::inferenceFailed(operation, "audio contains samples that are not finite numbers");
    }
}

} // namespace SpeechVAD::DiarizationHelpers
