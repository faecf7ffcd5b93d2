// Shared diarization helpers: powerset decoding, centroid-linkage clustering on cosine
// distance (also against a numpy rescan of all pairs), merging and renumbering.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SpeechVAD/DiarizationHelpers.h"
#include "SpeechVAD/DiarizationTestSupport.h"
#include "SpeechVAD/PowersetDecoder.h"

using namespace SpeechVAD;
using DiarizationHelpers::ClusterItem;
namespace DT = DiarizationTestSupport;

namespace {

// Numbers the items by their position, so entry i of the resulting assignment belongs to
// embeddings[i].
std::vector<ClusterItem> itemsOf(const std::vector<std::vector<float>>& embeddings) {
    std::vector<ClusterItem> items;
    for (std::size_t i = 0; i < embeddings.size(); ++i) items.push_back({static_cast<int>(i), 0, embeddings[i]});
    return items;
}

std::vector<int> speakers(const std::vector<DiarizedSegment>& segments) {
    std::vector<int> out;
    for (const auto& s : segments) out.push_back(s.speakerId);
    return out;
}

} // namespace

// Classes 0 to 6 stand for nobody, speaker 0, 1, 2, then the pairs 0+1, 0+2 and 1+2. The highest
// score wins a frame, and the output has one 0 or 1 per speaker.
TEST(PowersetDecoder, EachWinningClassNamesItsSpeakers) {
    // Frame c has class c winning; the last two frames tie (all equal; classes 4 and 6).
    std::vector<float> scores;
    for (int c = 0; c < 7; ++c) {
        for (int k = 0; k < 7; ++k) scores.push_back(k == c ? 0.9f : 0.01f);
    }
    // On a tie the lowest class wins: all equal gives class 0, nobody, and 4 against 6 gives class
    // 4, speakers 0 and 1.
    for (int k = 0; k < 7; ++k) scores.push_back(0.25f);
    for (int k = 0; k < 7; ++k) scores.push_back(k == 4 || k == 6 ? 0.4f : 0.0f);
    const auto activity = PowersetDecoder::hardSpeakerActivity(MLXCommon::Array::fromFloats({1, 9, 7}, scores));
    ASSERT_EQ(activity.shape(), (MLXCommon::Shape{1, 9, 3}));
    EXPECT_EQ(activity.dtype(), MLXCommon::DType::float32);
    EXPECT_EQ(activity.toFloats(), (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1,
                                                       0, 0, 0, 1, 1, 0}));
    // Input that is not batch x frames x 7 gives an empty array rather than an error.
    EXPECT_EQ(PowersetDecoder::hardSpeakerActivity(MLXCommon::Array::fromFloats({2, 6}, std::vector<float>(12))).size(), 0);
}

// Clusters merge while the closest pair of centroids lies strictly below the threshold. Distance
// is 1 minus the cosine: 0 for the same direction, 1 for a right angle, 2 for opposite ones.
TEST(AgglomerativeClustering, SmallCases) {
    const std::vector<float> e{0.6f, 0.8f, 0.0f};
    // The centroid is a mean, so merging two equal vectors gives the vector back.
    auto same = DiarizationHelpers::agglomerativeClustering(itemsOf({e, e}), 0.715f);
    EXPECT_EQ(same.clusterAssignment, (std::vector<int>{0, 0}));
    ASSERT_EQ(same.centroids.size(), 1u);
    for (std::size_t k = 0; k < e.size(); ++k) EXPECT_FLOAT_EQ(same.centroids[0][k], e[k]);

    // The distance is 1, above 0.715, so nothing merges.
    auto orthogonal = DiarizationHelpers::agglomerativeClustering(itemsOf({{1, 0}, {0, 1}}), 0.715f);
    EXPECT_EQ(orthogonal.clusterAssignment, (std::vector<int>{0, 1}));

    // A zero embedding is at distance 2 from everything.
    auto zero = DiarizationHelpers::agglomerativeClustering(itemsOf({{0, 0}, {1, 0}, {1, 0}}), 2.0f);
    EXPECT_EQ(zero.clusterAssignment, (std::vector<int>{0, 1, 1}));
    // Zero and empty vectors have no direction, so they get the largest distance instead of a
    // division by zero.
    EXPECT_FLOAT_EQ(DiarizationHelpers::cosineDistance({0, 0}, {1, 0}), 2.0f);
    EXPECT_FLOAT_EQ(DiarizationHelpers::cosineDistance({}, {1, 0}), 2.0f);

    // Distance exactly at the threshold does not merge.
    auto equal = DiarizationHelpers::agglomerativeClustering(itemsOf({{1, 0}, {0, 1}}), 1.0f);
    EXPECT_EQ(equal.clusterAssignment, (std::vector<int>{0, 1}));

    // Items 1 and 2 are closest; item 0 keeps cluster 0.
    auto three = DiarizationHelpers::agglomerativeClustering(itemsOf({{1, 0}, {0, 1}, {0.1f, 1}}), 0.5f);
    EXPECT_EQ(three.clusterAssignment, (std::vector<int>{0, 1, 1}));
    ASSERT_EQ(three.centroids.size(), 2u);
    // The mean of 0 and 0.1, not scaled to unit length. Item 0 is about 0.95 away from this
    // centroid, above 0.5, so merging stops here.
    EXPECT_FLOAT_EQ(three.centroids[1][0], 0.05f);

    // No items give no clusters, and a single item is its own centroid, again without scaling: {3,
    // 4} stays {3, 4}.
    EXPECT_TRUE(DiarizationHelpers::agglomerativeClustering({}, 0.7f).clusterAssignment.empty());
    auto one = DiarizationHelpers::agglomerativeClustering(itemsOf({{3, 4}}), 0.7f);
    EXPECT_EQ(one.clusterAssignment, (std::vector<int>{0}));
    EXPECT_EQ(one.centroids, (std::vector<std::vector<float>>{{3, 4}}));
}

// A distance that involves NaN must neither pass the threshold nor hide other pairs: items 0 and
// 2, about 0.005 apart, still merge across the NaN item between them. Clusters are numbered by
// their first item, which gives 0, 1, 0.
TEST(AgglomerativeClustering, NaNEmbeddingsNeverMerge) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto r = DiarizationHelpers::agglomerativeClustering(itemsOf({{1, 0}, {nan, 0}, {1, 0.1f}}), 0.715f);
    EXPECT_EQ(r.clusterAssignment, (std::vector<int>{0, 1, 0}));
}

TEST(AgglomerativeClustering, TiesMergeTheFirstPair) {
    // Four identical vectors: every distance 0, so (0, 1) merges first, then (0, 2), (0, 3).
    const std::vector<float> e{1, 2, 3};
    // The fifth vector points the opposite way, at distance 2, so it stays alone.
    auto r = DiarizationHelpers::agglomerativeClustering(itemsOf({e, e, e, e, {-1, -2, -3}}), 0.5f);
    EXPECT_EQ(r.clusterAssignment, (std::vector<int>{0, 0, 0, 0, 1}));
}

TEST(AgglomerativeClustering, MatchesTheReferenceRescan) {
    for (const char* name : {"small", "medium", "large"}) {
        SCOPED_TRACE(name);
        const std::string prefix = std::string("ahc.") + name;
        // Each row of the stored tensor is one embedding.
        const auto items = itemsOf(DT::rows(DT::tensor(prefix + ".items")));
        const auto r = DiarizationHelpers::agglomerativeClustering(items, 0.715f);
        EXPECT_EQ(r.clusterAssignment, DT::ints(DT::tensor(prefix + ".assignment")));
        const auto expected = DT::rows(DT::tensor(prefix + ".centroids"));
        // Stops the test before the loops below could index past the end. Centroids are compared
        // in cluster order, so the numbering has to agree as well as the grouping.
        ASSERT_EQ(r.centroids.size(), expected.size());
        for (std::size_t c = 0; c < expected.size(); ++c) {
            for (std::size_t k = 0; k < expected[c].size(); ++k) EXPECT_NEAR(r.centroids[c][k], expected[c][k], 1e-6f);
        }
    }
}

// Segments of one speaker are joined when the silence between them is short enough; the result
// comes out ordered by start time.
TEST(MergeSegments, Cases) {
    struct Case {
        const char* name;
        std::vector<DiarizedSegment> input;
        float minSilence;
        std::vector<DiarizedSegment> expected;
    };
    // The second case sits right at the edge: as floats, 1.1f - 1 is slightly more than 0.1f, so
    // the two stay apart. For a contained segment the later end wins, so 0 to 5 is not shortened
    // to 3.
    const Case cases[] = {
        {"gap below the limit", {{0, 1, 0}, {1.1f, 2, 0}}, 0.15f, {{0, 2, 0}}},
        {"gap above the limit", {{0, 1, 0}, {1.1f, 2, 0}}, 0.1f, {{0, 1, 0}, {1.1f, 2, 0}}},
        {"contained", {{0, 5, 0}, {1, 3, 0}}, 0.15f, {{0, 5, 0}}},
        {"other speakers touch", {{0, 1, 0}, {1, 2, 1}}, 0.15f, {{0, 1, 0}, {1, 2, 1}}},
        {"unsorted input", {{3, 4, 1}, {1.05f, 2, 0}, {0, 1, 0}}, 0.15f, {{0, 2, 0}, {3, 4, 1}}},
        {"empty", {}, 0.15f, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = DiarizationHelpers::mergeSegments(c.input, c.minSilence);
        ASSERT_EQ(out.size(), c.expected.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_FLOAT_EQ(out[i].startTime, c.expected[i].startTime);
            EXPECT_FLOAT_EQ(out[i].endTime, c.expected[i].endTime);
            EXPECT_EQ(out[i].speakerId, c.expected[i].speakerId);
        }
    }
}

// New ids follow the order of the old numbers, not of first appearance: 3 becomes 0 and 7 becomes
// 1, although 7 speaks first. originalSpeakerIds leads from the new id back to the old one.
TEST(CompactSpeakerIds, RenumbersAndCarriesEmbeddings) {
    const std::vector<DiarizedSegment> segments{{0, 1, 7}, {1, 2, 3}, {2, 3, 7}};
    const auto mapped = DiarizationHelpers::compactSpeakerIdsWithMapping(segments);
    EXPECT_EQ(speakers(mapped.segments), (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(mapped.originalSpeakerIds, (std::vector<int>{3, 7}));

    const std::vector<std::vector<float>> table{{1, 1, 1, 1}, {2, 2, 2, 2}};
    // The table is indexed by old id. Id 1 finds row 1 and becomes speaker 0; id 5 lies past the
    // two rows and gets zeros, as wide as the table's rows even though the last argument is 0.
    auto outside = DiarizationHelpers::compactSpeakerIdsAndEmbeddings({{0, 1, 5}, {1, 2, 1}}, table, 0);
    EXPECT_EQ(speakers(outside.segments), (std::vector<int>{1, 0}));
    EXPECT_EQ(outside.speakerEmbeddings, (std::vector<std::vector<float>>{{2, 2, 2, 2}, {0, 0, 0, 0}}));

    // With an empty table the last argument sets the width of the zero vector, so each speaker
    // still has an entry.
    auto empty = DiarizationHelpers::compactSpeakerIdsAndEmbeddings({{0, 1, 0}}, {}, 256);
    ASSERT_EQ(empty.speakerEmbeddings.size(), 1u);
    EXPECT_EQ(empty.speakerEmbeddings[0], std::vector<float>(256, 0.0f));
    EXPECT_TRUE(DiarizationHelpers::compactSpeakerIdsAndEmbeddings({{0, 1, 0}}, {}, 0).speakerEmbeddings[0].empty());
}

// Putting the fields into one vector compares them in a single check. The two presets differ only
// in offset, 0.3 against 0.5.
TEST(DiarizationConfig, Presets) {
    const auto d = DiarizationConfig::defaultConfig();
    EXPECT_EQ((std::vector<float>{d.onset, d.offset, d.minSpeechDuration, d.minSilenceDuration, d.clusteringThreshold}),
              (std::vector<float>{0.5f, 0.3f, 0.3f, 0.15f, 0.715f}));
    const auto s = DiarizationConfig::sortformer();
    EXPECT_EQ((std::vector<float>{s.onset, s.offset, s.minSpeechDuration, s.minSilenceDuration, s.clusteringThreshold}),
              (std::vector<float>{0.5f, 0.5f, 0.3f, 0.15f, 0.715f}));
}
