// The networks against the torch reference of vad_reference.py (seeded random weights).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "MLXCommon/Graph.h"
#include "SpeechVAD/Segmentation.h"
#include "SpeechVAD/SileroNetwork.h"
#include "SpeechVAD/SileroVADModel.h"
#include "SpeechVAD/VADTestSupport.h"
#include "SpeechVAD/WeightLoading.h"

using namespace SpeechVAD;
using MLXCommon::Array;

namespace {

// Largest absolute error allowed for each element against the reference, not a relative one.
constexpr float kTolerance = 1e-4f;

// Largest absolute difference; shapes must hold the same element count.
float maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    // EXPECT reports a size mismatch but does not stop the helper, so the loop below is bounded by
    // the shorter vector and never reads past either one.
    EXPECT_EQ(a.size(), b.size());
    float worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// Copies entry `index` of the leading axis out of the flat values. With width 128, index 2 gives
// elements 256 to 383. Nothing is range checked, so the caller must keep (index + 1) * width
// within the array.
std::vector<float> row(const Array& a, std::int64_t index, std::int64_t width) {
    const auto v = a.toFloats();
    return {v.begin() + index * width, v.begin() + (index + 1) * width};
}

} // namespace

// Runs the same audio down two paths: the model, which is handed bare 512-sample chunks, and the
// network, for which the test builds the context and carries the state itself. Both must give the
// reference probability, so a failure in only one of them shows which side is off.
TEST(SileroNetwork, TwentyChainedChunksMatchTheReference) {
    auto network = std::make_shared<SileroVADNetwork>();
    SileroWeightLoader::loadWeights(*network, VADTestSupport::referenceFolder() / "silero");
    const auto expected = VADTestSupport::expected();
    const auto audio = expected.at("silero.audio").toFloats();
    const auto probs = expected.at("silero.probability").toFloats();

    SileroVADModel model(network);
    // Left empty for the first chunk, which the network treats as zero state; the next test pins
    // that down.
    std::optional<Array> h, c;
    std::vector<float> context(64, 0.0f);
    for (int k = 0; k < 20; ++k) {
        const std::vector<float> chunk(audio.begin() + k * 512, audio.begin() + (k + 1) * 512);
        EXPECT_NEAR(model.processChunk(chunk), probs[static_cast<std::size_t>(k)], kTolerance) << k;

        // The network input is 64 samples of context followed by the 512 new ones, 576 in all. For
        // k = 1 that is samples 448 to 511, then 512 to 1023.
        std::vector<float> window = context;
        window.insert(window.end(), chunk.begin(), chunk.end());
        // Must come after the window is built, otherwise the chunk would be preceded by its own
        // tail instead of the previous chunk's.
        context.assign(chunk.end() - 64, chunk.end());
        auto out = network->forward(Array::fromFloats({1, 576}, window), h, c);
        ASSERT_EQ(out.probability.shape(), (MLXCommon::Shape{1}));
        ASSERT_EQ(out.h.shape(), (MLXCommon::Shape{1, 1, 128}));
        EXPECT_NEAR(out.probability.toFloats()[0], probs[static_cast<std::size_t>(k)], kTolerance) << k;
        EXPECT_LT(maxDifference(out.h.toFloats(), row(expected.at("silero.h"), k, 128)), kTolerance) << k;
        EXPECT_LT(maxDifference(out.c.toFloats(), row(expected.at("silero.c"), k, 128)), kTolerance) << k;
        // Feeding the state forward makes errors accumulate over the chunks, so a small drift in
        // the recurrence has twenty steps in which to show.
        h = out.h;
        c = out.c;
    }
}

TEST(SileroNetwork, AbsentStateIsZeroStateAndBatchesAreIndependent) {
    auto network = std::make_shared<SileroVADNetwork>();
    SileroWeightLoader::loadWeights(*network, VADTestSupport::referenceFolder() / "silero");
    // Two different signals, so that swapped or mixed batch rows would change the results.
    std::vector<float> a(576), b(576);
    for (int i = 0; i < 576; ++i) {
        a[static_cast<std::size_t>(i)] = 0.3f * std::sin(0.07f * static_cast<float>(i));
        b[static_cast<std::size_t>(i)] = 0.1f * std::cos(0.3f * static_cast<float>(i));
    }
    const auto fresh = network->forward(Array::fromFloats({1, 576}, a));
    const auto zeros =
        network->forward(Array::fromFloats({1, 576}, a), Array::zeros({1, 1, 128}), Array::zeros({1, 1, 128}));
    // Exact equality, with no tolerance: leaving the state out must be the same computation as
    // passing zeros.
    EXPECT_EQ(fresh.probability.toFloats(), zeros.probability.toFloats());
    EXPECT_EQ(fresh.h.toFloats(), zeros.h.toFloats());

    std::vector<float> both = a;
    both.insert(both.end(), b.begin(), b.end());
    const auto batch = network->forward(Array::fromFloats({2, 576}, both));
    // The batch is the first axis of the input but the second axis of the state.
    ASSERT_EQ(batch.h.shape(), (MLXCommon::Shape{1, 2, 128}));
    const auto second = network->forward(Array::fromFloats({1, 576}, b));
    EXPECT_EQ(batch.probability.toFloats()[0], fresh.probability.toFloats()[0]);
    EXPECT_EQ(batch.probability.toFloats()[1], second.probability.toFloats()[0]);
}

TEST(SileroNetwork, ReflectionPadding) {
    std::vector<float> ramp(576);
    // Each sample equals its own index, so a padded value tells directly which position it was
    // copied from.
    for (int i = 0; i < 576; ++i) ramp[static_cast<std::size_t>(i)] = static_cast<float>(i);
    const Array x = Array::fromFloats({1, 576, 1}, ramp);
    const auto padded = reflectionPadRight(x, 64).toFloats();
    ASSERT_EQ(padded.size(), 640u);
    EXPECT_EQ(padded[575], 575.0f);
    // The edge sample is not repeated: position 575 + j mirrors 575 - j, so 576 reads 574 and the
    // last one, 639, reads 511.
    EXPECT_EQ(padded[576], 574.0f);
    EXPECT_EQ(padded[639], 511.0f);
    // Padding that is zero, negative or at least as long as the input leaves the shape unchanged.
    // Mirroring p samples without the edge needs p + 1 of them, so 576 is the first length that
    // cannot be served.
    for (int p : {0, -3, 576, 600}) EXPECT_EQ(reflectionPadRight(x, p).shape(), x.shape()) << p;
}

// Checks the stages in the order data passes through them, each fed by the previous one's real
// output, so the first failure points at the stage where the difference starts.
TEST(SegmentationNetwork, EveryStageMatchesTheReference) {
    SegmentationModel model(SegmentationConfig::defaultConfig());
    SegmentationWeightLoader::loadWeights(model, VADTestSupport::referenceFolder() / "segmentation");
    const auto expected = VADTestSupport::expected();
    const Array window = expected.at("seg.audio").reshaped({1, 1, 160000});

    const Array features = model.frontEnd(window);
    ASSERT_EQ(features.shape(), (MLXCommon::Shape{1, 60, 589}));
    EXPECT_LT(maxDifference(features.toFloats(), expected.at("seg.sincnet").toFloats()), kTolerance);

    std::vector<Array> layers;
    // `hidden` feeds the head, while `layers` collects the output of each recurrent layer for
    // comparison. The front end puts its 60 channels before the frames; here the frames come
    // first.
    const Array hidden = model.recurrent(features, &layers);
    ASSERT_EQ(layers.size(), 4u);
    for (std::size_t k = 0; k < layers.size(); ++k) {
        ASSERT_EQ(layers[k].shape(), (MLXCommon::Shape{1, 589, 256})) << k;
        EXPECT_LT(maxDifference(layers[k].toFloats(), expected.at("seg.lstm." + std::to_string(k)).toFloats()),
                  kTolerance)
            << k;
    }
    const Array probs = model.head(hidden);
    ASSERT_EQ(probs.shape(), (MLXCommon::Shape{1, 589, 7}));
    EXPECT_LT(maxDifference(probs.toFloats(), expected.at("seg.probabilities").toFloats()), kTolerance);
    // The call operator must equal the three stages run by hand, bit for bit.
    EXPECT_EQ(model(window).toFloats(), probs.toFloats());
}

// All windows of a batch run through one graph and step their recurrences together (one
// row at a time on many threads, several together on one): each window's result must be
// the one it has alone, and a window of NaN must not reach its neighbours.
TEST(SegmentationNetwork, WindowsOfABatchAreIndependent) {
    SegmentationModel model(SegmentationConfig::defaultConfig());
    SegmentationWeightLoader::loadWeights(model, VADTestSupport::referenceFolder() / "segmentation");
    const auto audio = VADTestSupport::expected().at("seg.audio").toFloats();
    std::vector<float> other(audio.rbegin(), audio.rend());
    // Reversed, halved and shifted, so the third window cannot pass by being given the first one's
    // result.
    for (float& v : other) v = 0.5f * v + 0.01f;
    std::vector<float> batch = audio;
    // The NaN window sits in the middle, giving it a neighbour on either side.
    batch.insert(batch.end(), audio.size(), std::nanf(""));
    batch.insert(batch.end(), other.begin(), other.end());
    const Array windows = Array::fromFloats({3, 1, 160000}, batch);
    const Array alone[] = {model(Array::fromFloats({1, 1, 160000}, audio)), model(Array::fromFloats({1, 1, 160000}, other))};
    // The thread count is a global setting, so it is saved here and put back after the loop.
    const int threads = MLXCommon::Graph::threads();
    for (int t : {1, 8}) {
        MLXCommon::Graph::setThreads(t);
        const Array probs = model(windows);
        ASSERT_EQ(probs.shape(), (MLXCommon::Shape{3, 589, 7})) << t;
        for (int w : {0, 1}) {
            // w = 0 and 1 select batch rows 0 and 2, skipping the NaN row. A row holds 589 * 7 =
            // 4123 values, so row 2 starts at 8246.
            const auto got = row(probs, 2 * w, 589 * 7);
            // Needed besides the comparison below: std::max keeps its first argument when the
            // second is NaN, so maxDifference would pass over NaN values.
            EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float v) { return std::isfinite(v); })) << t << " " << w;
            EXPECT_LT(maxDifference(got, alone[w].toFloats()), 1e-5f) << t << " " << w;
        }
    }
    MLXCommon::Graph::setThreads(threads);
}

TEST(SegmentationNetwork, ShortestWindowGivesOneFrameAndRowsSumToOne) {
    SegmentationModel model(SegmentationConfig::defaultConfig());
    SegmentationWeightLoader::loadWeights(model, VADTestSupport::referenceFolder() / "segmentation");
    // From 991 samples up, these counts agree with 1 + (n - 991) / 270 in integer division: 80000
    // gives 1 + 292 = 293.
    EXPECT_EQ(model.frameCount(160000), 589);
    EXPECT_EQ(model.frameCount(991), 1);
    EXPECT_EQ(model.frameCount(990), 0);
    EXPECT_EQ(model.frameCount(80000), 293);
    std::vector<float> samples(991);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.01f * static_cast<float>(i));
    const Array probs = model(Array::fromFloats({1, 1, 991}, samples));
    ASSERT_EQ(probs.shape(), (MLXCommon::Shape{1, 1, 7}));
    float sum = 0;
    for (float p : probs.toFloats()) sum += p;
    EXPECT_NEAR(sum, 1.0f, 1e-5f);
    // One sample too few is an exception, not an empty result.
    EXPECT_THROW(model(Array::fromFloats({1, 1, 990}, std::vector<float>(990))), std::invalid_argument);

    // Two frames of three classes. All weight on class 0 gives speech 0, and none on it gives 1,
    // however the rest is split.
    const auto speech =
        SegmentationModel::speechProbability(Array::fromFloats({1, 2, 3}, {1.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.5f}));
    EXPECT_EQ(speech.toFloats(), (std::vector<float>{0.0f, 1.0f}));
}

TEST(SegmentationNetwork, LSTMBuildingBlocks) {
    // One step: h = o * tanh(i * candidate), the recurrent weights unused.
    LSTMLayer layer(2, 1);
    // The rows of Wx serve, in order, the input gate, the forget gate, the candidate and the
    // output gate. The forget row has no effect on a first step because the cell starts at zero.
    // The large Wh would swamp the gates if the previous output were anything but zero.
    layer.update({{"Wx", Array::fromFloats({4, 2}, {1, 0, 0, 1, 1, 1, 0.5f, -0.5f})},
                  {"Wh", Array::fromFloats({4, 1}, {100, 100, 100, 100})},
                  {"bias", Array::fromFloats({4}, {0, 0, 0, 0.25f})}});
    const float x0 = 0.3f, x1 = -0.7f;
    auto sig = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
    // The output gate sees 0.15 + 0.35 + 0.25 = 0.75, and the result is about -0.146.
    const float expected = sig(0.5f * x0 - 0.5f * x1 + 0.25f) * std::tanh(sig(x0) * std::tanh(x0 + x1));
    EXPECT_NEAR(layer(Array::fromFloats({1, 1, 2}, {x0, x1})).toFloats()[0], expected, 1e-6f);

    // With T = 1 both directions see the same frame.
    std::vector<std::unique_ptr<LSTMLayer>> f, b;
    f.push_back(std::make_unique<LSTMLayer>(2, 1));
    b.push_back(std::make_unique<LSTMLayer>(2, 1));
    // Both directions get the same weights, so any difference between them can come only from the
    // order of the frames.
    for (auto* l : {f[0].get(), b[0].get()}) l->update({{"Wx", layer.wx}, {"Wh", layer.wh}, {"bias", layer.bias}});
    LSTMStack fwd(std::move(f)), bwd(std::move(b));
    const auto both = runBiLSTM(Array::fromFloats({1, 1, 2}, {x0, x1}), fwd, bwd).toFloats();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], both[1]);

    // Backward runs from the end: its output at the last step has seen one frame only.
    const Array two = Array::fromFloats({1, 2, 2}, {0.9f, 0.1f, x0, x1});
    // Each frame holds the forward value, then the backward one, so out[3] is the backward output
    // at the second frame. That frame is {x0, x1}, hence the single-step value again.
    const auto out = runBiLSTM(two, fwd, bwd).toFloats();
    EXPECT_NEAR(out[3], expected, 1e-6f);

    // Without layers the input comes back unchanged.
    LSTMStack empty({});
    EXPECT_EQ(runBiLSTM(two, empty, empty).toFloats(), two.toFloats());
}

TEST(SegmentationNetwork, MaxPool) {
    // Read by column, channel 0 is 1, 5, 3, 0, 2, 1, 8 and channel 1 is -1, -2, -3, 4, 0, 9, 8.
    // The seventh step does not fill a window and is dropped, so neither 8 appears. The -1 shows
    // that the maximum does not start from zero.
    const Array x = Array::fromFloats({1, 7, 2}, {1, -1, 5, -2, 3, -3, 0, 4, 2, 0, 1, 9, 8, 8});
    const Array y = maxPool1d(x, 3, 3);
    EXPECT_EQ(y.shape(), (MLXCommon::Shape{1, 2, 2}));
    EXPECT_EQ(y.toFloats(), (std::vector<float>{5, -1, 2, 9}));
}
