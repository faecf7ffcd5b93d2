// Community-1 clustering: linkage against scipy, VBx, k-means and the constrained
// assignment against numpy references, and the selection and speaker-count rules of
// the whole clustering on small chunk sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "SpeechVAD/Community1Clustering.h"
#include "SpeechVAD/Community1Fixtures.h"
#include "SpeechVAD/DiarizationTestSupport.h"

using namespace SpeechVAD;
using namespace SpeechVAD::Community1Clustering;
namespace DT = DiarizationTestSupport;

namespace {

// 589 rows: speaker 0 alone in the first `alone0` frames, speaker 1 alone in the next
// `alone1`, both together in the next `both`, silence after.
ChunkMasks masks(int alone0, int alone1, int both = 0) {
    // All frames start silent and f runs on through the three loops, so the stretches follow each
    // other without gaps. The counts must add up to at most 589, as the writes are not checked.
    ChunkMasks rows(589, {0, 0, 0});
    int f = 0;
    for (int i = 0; i < alone0; ++i) rows[static_cast<std::size_t>(f++)] = {1, 0, 0};
    for (int i = 0; i < alone1; ++i) rows[static_cast<std::size_t>(f++)] = {0, 1, 0};
    for (int i = 0; i < both; ++i) rows[static_cast<std::size_t>(f++)] = {1, 1, 0};
    return rows;
}

// The generator is passed by reference, so repeated calls give different samples of the same
// speaker. The noise is small next to the 1 added to one component, which keeps one speaker's
// samples close together and different speakers almost at right angles. The component is speaker *
// 7, so speakers up to 18 (component 126) stay below 128.
std::vector<float> voice(int speaker, std::mt19937& rng, float noise = 0.01f) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> v(256, 0.0f);
    for (std::size_t k = 0; k < 256; ++k) v[k] = noise * n(rng);
    v[static_cast<std::size_t>(speaker) * 7] += 1.0f;  // one direction per speaker, inside the PLDA's 128
    return v;
}

// Fills the slot of a speaker who is silent in the chunk.
const std::vector<float> kZero(256, 0.0f);

} // namespace

TEST(Community1Linkage, MatchesSciPyCentroidLinkage) {
    for (const char* name : {"small", "medium", "large"}) {
        const auto items = DT::rows(DT::tensor(std::string("linkage.") + name + ".items"));
        const float thresholds[] = {0.3f, 0.42f, 0.6f, 1.0f};
        // The index also names the expected tensor (labels0 to labels3), so the order of the
        // thresholds must match the reference file.
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(std::string(name) + " threshold " + std::to_string(thresholds[i]));
            EXPECT_EQ(centroidLinkageLabels(items, thresholds[i]),
                      DT::ints(DT::tensor(std::string("linkage.") + name + ".labels" + std::to_string(i))));
        }
    }
}

TEST(Community1Linkage, BoundCases) {
    // No embeddings at all still give one label, not an empty list.
    EXPECT_EQ(centroidLinkageLabels({}, 0.6f), (std::vector<int>{0}));
    EXPECT_EQ(centroidLinkageLabels({{1, 2}}, 0.6f), (std::vector<int>{0}));
    // Antipodal unit vectors are 2 apart: a threshold of exactly 2 joins them.
    EXPECT_EQ(centroidLinkageLabels({{3, 0}, {-1, 0}}, 2.0f), (std::vector<int>{0, 0}));
    // Vectors are scaled to unit length first. Unscaled, these two would be 4 apart and even the
    // threshold of 2 would not join them.
    EXPECT_EQ(centroidLinkageLabels({{3, 0}, {-1, 0}}, 1.99f), (std::vector<int>{0, 1}));
    // Three orthogonal vectors: the second merge is closer (1.5) than the first (2), but
    // its height stays 2, so a threshold between joins nothing.
    const std::vector<std::vector<float>> corners{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // The 1.5 and 2 above are squared distances, while thresholds are plain ones: the heights are
    // about 1.22 and 1.41. So 1.3 lies between them and joins nothing, and 1.5 lies above both and
    // joins all three.
    EXPECT_EQ(centroidLinkageLabels(corners, 1.3f), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(centroidLinkageLabels(corners, 1.5f), (std::vector<int>{0, 0, 0}));
    // Labels follow first appearance, so the first embedding is always 0.
    EXPECT_EQ(centroidLinkageLabels({{0, 1}, {1, 0}, {0, 1.1f}, {1, 0.05f}}, 0.5f), (std::vector<int>{0, 1, 0, 1}));
}

TEST(Community1VBx, MatchesNumpy) {
    const auto labels = DT::ints(DT::tensor("vbx.labels"));
    const auto features = DT::rowsAsDoubles(DT::tensor("vbx.features"));
    const auto phiFloats = DT::tensor("vbx.phi").toFloats();
    const std::vector<double> phi(phiFloats.begin(), phiFloats.end());
    // The reference ran on the float32-rounded inputs stored in the file.
    for (const auto& [iterations, prefix] : std::vector<std::pair<int, std::string>>{{20, "vbx"}, {1, "vbx1"}}) {
        SCOPED_TRACE(prefix);
        Community1Config config = Community1Config::defaultConfig();
        // A single iteration is checked besides the full 20, so that an error in one update shows
        // up even if later iterations would even it out.
        config.maxIterations = iterations;
        const auto r = vbx(labels, features, phi, config);
        const auto gamma = DT::rows(DT::tensor(prefix + ".gamma"));
        const auto pi = DT::tensor(prefix + ".pi").toFloats();
        ASSERT_EQ(r.priors.size(), pi.size());
        for (std::size_t k = 0; k < pi.size(); ++k) EXPECT_NEAR(r.priors[k], pi[k], 1e-5);
        for (std::size_t t = 0; t < gamma.size(); ++t) {
            for (std::size_t k = 0; k < pi.size(); ++k) EXPECT_NEAR(r.responsibilities[t][k], gamma[t][k], 1e-5);
        }
    }
}

TEST(Community1VBx, NoIterationsGiveTheSmoothedStart) {
    Community1Config config = Community1Config::defaultConfig();
    config.maxIterations = 0;
    // Each label becomes a row with 7 at its own cluster and 0 elsewhere, followed by a softmax.
    // Item 0 therefore gives e^7 / (e^7 + 1), about 0.9991, to cluster 0, and item 2 gives it
    // about 0.0009. The priors start out equal, although the labels are split one to two.
    const auto r = vbx({0, 1, 1}, {{1.0}, {2.0}, {3.0}}, {1.0}, config);
    const double e7 = std::exp(7.0);
    EXPECT_NEAR(r.responsibilities[0][0], e7 / (e7 + 1), 1e-12);
    EXPECT_NEAR(r.responsibilities[2][0], 1 / (e7 + 1), 1e-12);
    EXPECT_EQ(r.priors, (std::vector<double>{0.5, 0.5}));
    // With no items there is still one cluster, and it holds the whole prior.
    EXPECT_EQ(vbx({}, {}, {1.0}, config).priors, (std::vector<double>{1.0}));
}

TEST(Community1KMeans, MatchesNumpyAndKeepsEmptyClusters) {
    const auto items = DT::rows(DT::tensor("kmeans.items"));
    for (int k : {1, 3, 5}) {
        SCOPED_TRACE(k);
        const auto expected = DT::rows(DT::tensor("kmeans.centroids" + std::to_string(k)));
        const auto got = kMeansCentroids(items, k);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t c = 0; c < got.size(); ++c) {
            for (std::size_t i = 0; i < 256; ++i) EXPECT_NEAR(got[c][i], expected[c][i], 1e-4f);
        }
    }
    // Three equal embeddings, two clusters: the seed repeats and cluster 1 stays empty,
    // so it returns training embedding 1.
    std::vector<std::vector<float>> same(3, std::vector<float>(256, 0.5f));
    same[1][0] = 0.5f;
    const auto duplicate = kMeansCentroids(same, 2);
    ASSERT_EQ(duplicate.size(), 2u);
    EXPECT_EQ(duplicate[1], same[1]);
}

TEST(Community1ConstrainedArgmax, BestDistinctClusters) {
    // Cluster counts from 1 to 4 cover fewer clusters than the three speakers of a chunk, just as
    // many, and more.
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(constrainedArgmax(DT::rowsAsDoubles(DT::tensor("argmax.scores" + std::to_string(k)))),
                  DT::ints(DT::tensor("argmax.choice" + std::to_string(k))));
    }
    const std::vector<std::vector<double>> equal2(3, std::vector<double>(2, 1.0)), equal3(3, std::vector<double>(3, 1.0));
    // Rows are speakers and columns are clusters. Two clusters cannot serve three speakers without
    // sharing, so one speaker gets -2, the mark for no cluster. When all scores tie, it is the
    // first speaker who goes without.
    EXPECT_EQ(constrainedArgmax(equal2), (std::vector<int>{-2, 0, 1}));
    EXPECT_EQ(constrainedArgmax(equal3), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(constrainedArgmax({}).empty());
    // Speakers without any cluster to choose from each get -2, so the result keeps one entry per
    // row.
    EXPECT_EQ(constrainedArgmax({{}, {}}), (std::vector<int>{-2, -2}));
}

TEST(Community1Cluster, RefusesBeforeAnyWork) {
    const auto plda = Community1Fixtures::simplePLDA();
    const auto config = Community1Config::defaultConfig();
    try {
        // One chunk of embeddings against none of masks. ADD_FAILURE is reached only if the call
        // returns instead of throwing.
        cluster({{kZero, kZero, kZero}}, {}, plda, config, Community1SpeakerBounds::inferred());
        ADD_FAILURE();
    } catch (const Community1Error& e) {
        EXPECT_EQ(e.errorDescription(), "Community-1 clustering inference failed: embedding and segmentation chunk counts differ");
    }
    try {
        // Both chunk lists are empty here, so the bounds are checked even when there is nothing to
        // cluster.
        cluster({}, {}, plda, config, {std::nullopt, 0, std::nullopt});
        ADD_FAILURE();
    } catch (const Community1Error& e) {
        EXPECT_EQ(e.kind(), Community1Error::Kind::invalidSpeakerBounds);
    }
}

TEST(Community1Cluster, SelectionOfTrainingEmbeddings) {
    std::mt19937 rng(1);
    const auto plda = Community1Fixtures::simplePLDA();
    const auto config = Community1Config::defaultConfig();
    const auto bounds = Community1SpeakerBounds::inferred();

    // 117 clean frames are too few; frames shared by two speakers count for neither.
    auto none = cluster({{voice(0, rng), voice(1, rng), kZero}}, {masks(117, 0, 300)}, plda, config, bounds);
    // Without training embeddings no slot gets a cluster, not even those of the two active
    // speakers.
    EXPECT_EQ(none.hardClusters, (std::vector<std::array<int, 3>>{{-2, -2, -2}}));
    EXPECT_TRUE(none.centroids.empty());

    // 118 are enough: one training embedding, one centroid equal to it.
    const auto a = voice(0, rng);
    auto one = cluster({{a, voice(1, rng), kZero}}, {masks(118, 50)}, plda, config, bounds);
    ASSERT_EQ(one.centroids.size(), 1u);
    // Exact equality holds because the centroid of a single embedding is that embedding. Speaker 1
    // is alone for only 50 frames and must not move it.
    EXPECT_EQ(one.centroids[0], a);
    EXPECT_EQ(one.hardClusters[0][0], 0);

    // An embedding holding NaN does not train but is still assigned.
    auto poisoned = voice(1, rng);
    poisoned[3] = std::numeric_limits<float>::quiet_NaN();
    // The poisoned speaker is alone for 200 frames and would pass the activity rule, so only the
    // NaN keeps it out of training. The other two chunks supply clean samples of the same voice.
    auto withNaN = cluster({{a, poisoned, kZero}, {voice(0, rng), voice(1, rng), kZero}, {voice(0, rng), voice(1, rng), kZero}},
                           {masks(200, 200), masks(200, 200), masks(200, 200)}, plda, config, bounds);
    ASSERT_FALSE(withNaN.centroids.empty());
    for (const auto& c : withNaN.centroids) {
        // A single NaN among the averaged embeddings would carry over into the centroid, so finite
        // values show that the poisoned one was left out.
        EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](float v) { return std::isfinite(v); }));
    }
    EXPECT_NE(withNaN.hardClusters[0][1], -2);
    EXPECT_EQ(withNaN.hardClusters[0][2], -2);
}

TEST(Community1Cluster, SpeakerCountFollowsTheBounds) {
    std::mt19937 rng(2);
    const auto plda = Community1Fixtures::simplePLDA();
    const auto config = Community1Config::defaultConfig();
    std::vector<ChunkEmbeddings> embeddings;
    std::vector<ChunkMasks> segmentations;
    // Six chunks with two voices, each alone for 250 frames, make 12 training embeddings. That is
    // the number the last case is capped at.
    for (int c = 0; c < 6; ++c) {
        embeddings.push_back({voice(0, rng), voice(1, rng), kZero});
        segmentations.push_back(masks(250, 250));
    }
    // distinctWithinChunk marks the cases where the speakers of one chunk must land in different
    // clusters. The others drop that rule, and two speakers may share one.
    struct Case {
        const char* name;
        Community1SpeakerBounds bounds;
        std::size_t clusters;
        bool distinctWithinChunk;
    };
    // The bounds are given as exact, minimum, maximum. Two clusters are found without any bounds,
    // so exact 2 changes nothing, while a minimum of 3 or a maximum of 1 forces another count and
    // with it the unconstrained assignment. An exact count of 40 cannot be met by 12 embeddings.
    const Case cases[] = {
        {"inferred: VBx keeps both", Community1SpeakerBounds::inferred(), 2, true},
        {"exact 2", {2, 1, std::nullopt}, 2, true},
        {"minimum 3: k-means, unconstrained", {std::nullopt, 3, std::nullopt}, 3, false},
        {"maximum 1", {std::nullopt, 1, 1}, 1, false},
        {"exact beyond the embeddings is capped", {40, 1, std::nullopt}, 12, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = cluster(embeddings, segmentations, plda, config, c.bounds);
        EXPECT_EQ(r.centroids.size(), c.clusters);
        for (const auto& chunk : r.hardClusters) {
            if (c.distinctWithinChunk) {
                EXPECT_NE(chunk[0], chunk[1]);
                EXPECT_EQ(chunk[2], -2);  // silent: scored below the active speakers, so left without a cluster
            }
            if (c.clusters == 1) {
                EXPECT_EQ(chunk[0], 0);
            }
        }
        if (c.distinctWithinChunk) {
            // Slot 0 holds the same voice in every chunk, so it must keep one label throughout:
            // clusters belong to the whole recording, not to a chunk.
            for (const auto& chunk : r.hardClusters) EXPECT_EQ(chunk[0], r.hardClusters[0][0]);
        }
    }
    // One training embedding with exact 2 still gives one cluster.
    const auto single = cluster({{voice(0, rng), kZero, kZero}}, {masks(300, 0)}, plda, config, {2, 1, std::nullopt});
    EXPECT_EQ(single.centroids.size(), 1u);
}
