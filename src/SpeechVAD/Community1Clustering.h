#pragma once
// Which global speaker each local speaker of each Community-1 chunk is: reliable
// embeddings get initial labels by centroid linkage, VBx refines them over PLDA
// features, the speaker count is fitted to the caller's bounds (k-means when it must
// change), and every local speaker is then assigned, one-to-one within a chunk when the
// VBx speakers stand.
//
//   auto result = Community1Clustering::cluster(embeddings, masks, plda, config, bounds);
//   int global = result.hardClusters[chunk][local];   // -2: none
//
// Pure functions on values: any thread.

#include <array>
#include <utility>
#include <vector>

#include "SpeechVAD/Community1Configuration.h"
#include "SpeechVAD/Community1PLDA.h"

namespace SpeechVAD {

struct Community1ClusterResult {
    std::vector<std::array<int, 3>> hardClusters;  // per chunk and local speaker; -2 for none
    std::vector<std::vector<float>> centroids;     // 256 values each, in the embedding space
};

namespace Community1Clustering {

// One chunk's three local-speaker embeddings, and its 589 rows of three 0/1 mask values.
using ChunkEmbeddings = std::vector<std::vector<float>>;
using ChunkMasks = std::vector<std::array<float, 3>>;

// Throws Community1Error: inference (stage "clustering") for different chunk counts,
// invalidSpeakerBounds for bounds that break the rules.
Community1ClusterResult cluster(const std::vector<ChunkEmbeddings>& embeddings,
                                const std::vector<ChunkMasks>& segmentations, const Community1PLDA& plda,
                                const Community1Config& config, const Community1SpeakerBounds& bounds);

// Flat clusters of centroid linkage on unit vectors, cut where a merge's height (the
// largest squared distance on the way up) exceeds threshold²; labels by first appearance.
// Keeps the (2N - 1)² / 2 lower triangle of distances and one heap entry per pair.
std::vector<int> centroidLinkageLabels(const std::vector<std::vector<float>>& embeddings, float threshold);

struct VBxResult {
    std::vector<std::vector<double>> responsibilities;  // T rows of K
    std::vector<double> priors;                         // K
};
VBxResult vbx(const std::vector<int>& initialLabels, const std::vector<std::vector<double>>& features,
              const std::vector<double>& phi, const Community1Config& config);

// Per row a distinct cluster (or -2) so that min(rows, columns) rows get one and the sum
// of the chosen scores is largest; the first such choice in depth-first order on ties.
std::vector<int> constrainedArgmax(const std::vector<std::vector<double>>& scores);

// Farthest-point seeding and Lloyd iterations on unit vectors (at most 100); the
// returned centroids are means of the members' raw first 256 values.
std::vector<std::vector<float>> kMeansCentroids(const std::vector<std::vector<float>>& embeddings, int count);

} // namespace Community1Clustering
} // namespace SpeechVAD
