/*
 * Tests the speaker-embedding model from single convolutions up to loading from a folder. The
 * network is compared stage by stage with reference tensors, and its convolution with a plain
 * nested-loop sum. WeSpeakerModel is then run on audio with either the real network or a scripted
 * compiled model, whose recorded calls show what was sent to it. A rule seen throughout is that
 * embed answers 256 zeros when it cannot compute, while embedCoreML throws.
 */
#include "SpeechVAD/WeSpeakerModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioModelError.h"
#include "SpeechVAD/SpeakerTestSupport.h"
#include "SpeechVAD/VADTestSupport.h"
#include "support/ArrayCompare.h"
#include "support/ErrorText.h"
#include "support/ModelFixtures.h"

using namespace SpeechVAD;
using AudioCommon::AudioModelError;
using MLXCommon::Array;
using MLXCommon::DType;
using SpeakerTestSupport::output;
using SpeakerTestSupport::ScriptedModel;
using SpeakerTestSupport::ScriptedRuntime;
namespace fs = std::filesystem;

namespace {

// Builds a new network on each call, so a test can unload its model without affecting the others.
std::shared_ptr<WeSpeakerNetwork> referenceNetwork() {
    // Two threads: the tests run beside many others, and busy threads only wait on each other.
    MLXCommon::Graph::setThreads(2);
    auto net = std::make_shared<WeSpeakerNetwork>();
    WeSpeakerWeightLoader::loadWeights(*net, VADTestSupport::speakerReferenceFolder() / "wespeaker");
    return net;
}

// The returned reference points into the tensor map cached for the whole process, so it may be
// kept.
const Array& expected(const std::string& name) { return VADTestSupport::speakerExpected().at(name); }

// Sums in double, so that adding 256 squares does not use up the 1e-5 tolerance of the callers.
double norm(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += double(x) * x;
    return std::sqrt(s);
}

std::vector<float> tone(std::size_t n, int rate, float hz) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(6.2831853f * hz * static_cast<float>(i) / rate);
    return v;
}

} // namespace

TEST(WeSpeakerNetwork, EveryStageMatchesTheReference) {
    const auto net = referenceNetwork();
    std::vector<Array> stages;
    // The batch is laid out as two recordings, 100 frames, 80 mel bins and one channel. `stages`
    // collects the intermediate results in the order the network produces them, which the list of
    // names below must follow.
    const Array unit = net->forward(expected("wespeaker.input").reshaped({2, 100, 80, 1}), &stages);
    const char* names[] = {"stage0", "stage1", "stage2", "stage3", "stage4", "pooled", "preNorm"};
    ASSERT_EQ(stages.size(), 7u);
    for (int i = 0; i < 7; ++i) {
        const Array& want = expected(std::string("wespeaker.") + names[i]);
        // Checking each stage and not just the embedding shows where a deviation begins, since
        // later stages inherit the error of earlier ones.
        EXPECT_EQ(stages[i].shape(), want.shape()) << names[i];
        EXPECT_LT(ArrayCompare::relativeError(stages[i], want), 1e-4) << names[i];
    }
    EXPECT_EQ(unit.shape(), (MLXCommon::Shape{2, 256}));
    EXPECT_LT(ArrayCompare::relativeError(unit, expected("wespeaker.embedding")), 1e-4);
    // Single frames and odd lengths too; the plain call is the same graph's last output.
    for (int t : {1, 9}) {
        const Array in = expected("wespeaker.input" + std::to_string(t));
        const Array e = (*net)(in.reshaped({1, t, 80, 1}));
        EXPECT_LT(ArrayCompare::relativeError(e, expected("wespeaker.embedding" + std::to_string(t))), 1e-4) << t;
    }
}

TEST(WeSpeakerNetwork, TimeShrinksToCeilingOfAnEighthAndRowsHaveUnitNorm) {
    const auto net = referenceNetwork();
    // Time is halved three times, rounding up each time: 100 becomes 50, 25 and 13, and 9 becomes
    // 5, 3 and 2. A single frame stays at 1, so even the shortest input leaves something to pool.
    for (const auto& [frames, pooledWidth] : std::vector<std::pair<int, int>>{{1, 1}, {8, 1}, {9, 2}, {100, 13}}) {
        std::vector<float> x(static_cast<std::size_t>(frames) * 80);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i));
        std::vector<Array> stages;
        const Array e = net->forward(Array::fromFloats({1, frames, 80, 1}, x), &stages);
        EXPECT_EQ(stages[4].shape(), (MLXCommon::Shape{1, 256, 10, pooledWidth})) << frames;
        // stages[2] lies after the first halving only: 80 mel bins have become 40, and 9 frames
        // have become 5.
        EXPECT_EQ(stages[2].shape(), (MLXCommon::Shape{1, 64, 40, (frames + 1) / 2})) << frames;
        EXPECT_NEAR(norm(e.toFloats()), 1.0, 1e-5) << frames;
        if (frames == 1) {
            // One step of time: every deviation is sqrt(1e-10).
            const auto pooled = stages[5].toFloats();
            // The pooled vector holds 256 * 10 = 2560 means followed by as many deviations. With
            // one time step the variance is zero, and the 1e-10 under the root keeps each
            // deviation at 1e-5.
            for (std::size_t i = 2560; i < 5120; ++i) ASSERT_NEAR(pooled[i], 1e-5f, 1e-9f) << i;
        }
    }
    // A batch of two rows, each its own unit vector; a zero vector before normalising stays zero.
    const Array batch = (*net)(expected("wespeaker.input").reshaped({2, 100, 80, 1}));
    const auto rows = batch.toFloats();
    EXPECT_NEAR(norm({rows.begin(), rows.begin() + 256}), 1.0, 1e-5);
    // Checking the two halves separately tells normalising per row from normalising the whole
    // batch, which would give each row a smaller norm.
    EXPECT_NEAR(norm({rows.begin() + 256, rows.end()}), 1.0, 1e-5);
    WeSpeakerNetwork fresh;
    // Normalising must not divide by a zero norm here, since that would fill the embedding with
    // NaN.
    EXPECT_EQ((fresh)(Array::zeros({1, 20, 80, 1})).toFloats(), std::vector<float>(256, 0.0f));
    // A wrong number of mel bins is refused with the received shape in the message.
    EXPECT_EQ(TestSupport::errorText([&] { (*net)(Array::zeros({1, 20, 64, 1})); }),
              "speaker features [1, 20, 64, 1] are not [B, T, 80, 1]");
}

TEST(WeSpeakerNetwork, ConvolutionMatchesADirectSum) {
    // Shapes the network never has too: a block of output channels cut short, rows shorter
    // than one tile, tiles that end on the row's edge, strided and 1x1 kernels, a batch.
    struct Case {
        std::int64_t inputs, outputs;
        int kernel, stride, padding;
        std::int64_t width, height, batch;
        // `residual` adds a second input to the result, and `relu` clamps negative values; the
        // cases cover all four combinations.
        bool relu, residual;
    };
    // 33 outputs leave one channel over for any even block size. The 1x1 image with a 3x3 kernel
    // has eight of its nine taps on the padding, so only the centre weight counts.
    const Case cases[] = {
        {3, 40, 3, 1, 1, 17, 5, 2, true, false},  {5, 32, 3, 2, 1, 16, 7, 1, false, true},
        {4, 33, 1, 2, 0, 9, 4, 2, true, true},    {2, 64, 1, 1, 0, 8, 3, 1, false, false},
        {1, 32, 3, 1, 1, 1, 1, 1, true, false},   {6, 8, 3, 2, 1, 25, 2, 1, true, true},
        {3, 32, 3, 1, 1, 24, 6, 1, false, true},
    };
    // The generator runs on through all cases from one fixed seed, so the data repeat from run to
    // run, but adding or reordering cases changes the numbers of those that follow.
    std::uint32_t seed = 7;
    const auto random = [&seed](std::int64_t n) {
        std::vector<float> v(static_cast<std::size_t>(n));
        for (float& x : v) {
            seed = seed * 1664525u + 1013904223u;
            // The upper 24 bits fit a float exactly; dividing by 2^23 and subtracting 1 puts the
            // values in [-1, 1). The unsigned multiplication above wraps around by definition, so
            // the sequence is the same on every platform.
            x = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
        }
        return v;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inputs << "->" << c.outputs << " k" << c.kernel << " s" << c.stride
                                        << " " << c.width << "x" << c.height << " batch " << c.batch);
        WeSpeakerConv2d conv(c.inputs, c.outputs, c.kernel, c.stride, c.padding);
        const auto w = random(c.outputs * c.kernel * c.kernel * c.inputs), b = random(c.outputs);
        conv.update({{"weight", Array::fromFloats({c.outputs, c.kernel, c.kernel, c.inputs}, w)},
                     {"bias", Array::fromFloats({c.outputs}, b)}});
        const std::int64_t W = c.width, H = c.height, k = c.kernel;
        // The integer division drops a last step that does not fit: width 16 with kernel 3, stride
        // 2 and padding 1 gives 15 / 2 + 1 = 8 columns.
        const std::int64_t ow = (W + 2 * c.padding - k) / c.stride + 1, oh = (H + 2 * c.padding - k) / c.stride + 1;
        const auto x = random(c.batch * c.inputs * H * W), r = random(c.batch * c.outputs * oh * ow);
        std::vector<float> want(r.size());
        for (std::int64_t n = 0; n < c.batch; ++n)
            for (std::int64_t o = 0; o < c.outputs; ++o)
                for (std::int64_t y = 0; y < oh; ++y)
                    for (std::int64_t t = 0; t < ow; ++t) {
                        // Starts from the bias and accumulates in double, so the reference carries
                        // much less rounding error than the float result it judges.
                        double sum = b[o];
                        for (std::int64_t i = 0; i < c.inputs; ++i)
                            for (std::int64_t ky = 0; ky < k; ++ky)
                                for (std::int64_t kx = 0; kx < k; ++kx) {
                                    // Position of the kernel tap in the input. With padding 1,
                                    // output row 0 and kernel row 0 give -1, which lies outside;
                                    // skipping such taps is the same as padding with zeros.
                                    const std::int64_t sy = y * c.stride + ky - c.padding, sx = t * c.stride + kx - c.padding;
                                    if (sy < 0 || sy >= H || sx < 0 || sx >= W) continue;
                                    // The two layouts differ: weights are ordered output, kernel
                                    // row, kernel column, input channel, while images are ordered
                                    // batch, channel, row, column.
                                    sum += double(w[((o * k + ky) * k + kx) * c.inputs + i]) * x[((n * c.inputs + i) * H + sy) * W + sx];
                                }
                        const std::size_t at = ((n * c.outputs + o) * oh + y) * ow + t;
                        if (c.residual) sum += r[at];
                        // The residual joins the sum before the clamp. A sum of -2 with a residual
                        // of 3 gives 1, whereas clamping first would give 3.
                        want[at] = static_cast<float>(c.relu ? std::max(sum, 0.0) : sum);
                    }
        // One thread and an uneven split of the tiles give the same sums.
        std::vector<std::vector<float>> results;
        for (int threads : {1, 3}) {
            MLXCommon::Graph::setThreads(threads);
            MLXCommon::Graph graph(std::size_t(16) << 20);
            ggml_tensor* in = graph.input(Array::fromFloats({c.batch, c.inputs, H, W}, x));
            // Without a residual the convolution gets a null pointer in its place.
            ggml_tensor* res = c.residual ? graph.input(Array::fromFloats({c.batch, c.outputs, oh, ow}, r)) : nullptr;
            const Array got = graph.compute(conv(graph, in, c.relu, res), 4);
            EXPECT_EQ(got.shape(), (MLXCommon::Shape{c.batch, c.outputs, oh, ow}));
            EXPECT_LT(ArrayCompare::relativeError(got, Array::fromFloats(got.shape(), want)), 1e-6);
            results.push_back(got.toFloats());
        }
        // Exact equality between one thread and three: how the work is divided must not change a
        // single bit of the result.
        EXPECT_EQ(results[0], results[1]);
    }
    // The thread count is set on the Graph class and outlasts this test, so it goes back to the
    // value referenceNetwork uses.
    MLXCommon::Graph::setThreads(2);
}

TEST(WeSpeakerNetwork, WeightFilesTheNetworkDoesNotHave) {
    ModelFixtures::TemporaryFolder dir;
    const fs::path reference = VADTestSupport::speakerReferenceFolder() / "wespeaker";
    VADTestSupport::copyModelFolder(reference, dir.path() / "bn", [](MLXCommon::WeightMap& w) {
        // Adds normalisation statistics the network has no parameter for. The loader must reject
        // unknown tensors by name and not skip them.
        w.emplace("layer1.0.bn1.running_mean", Array::zeros({32}));
        w.emplace("layer1.0.bn1.running_var", Array::zeros({32}));
    });
    VADTestSupport::copyModelFolder(reference, dir.path() / "shape", [](MLXCommon::WeightMap& w) {
        // insert_or_assign is needed because emplace would leave the existing tensor in place. The
        // new one has half the expected width, 2560 instead of 5120.
        w.insert_or_assign("embedding.weight", Array::zeros({256, 2560}));
    });
    WeSpeakerNetwork net;
    EXPECT_EQ(TestSupport::errorText([&] { WeSpeakerWeightLoader::loadWeights(net, dir.path() / "bn"); }),
              "Incompatible weights: tensor 'layer1.0.bn1.running_mean' is not a parameter of the model");
    EXPECT_EQ(TestSupport::errorText([&] { WeSpeakerWeightLoader::loadWeights(net, dir.path() / "shape"); }),
              "Incompatible weights: tensor 'embedding.weight' has shape [256, 2560], the model expects [256, 5120]");
    // Both failed loads leave the number of parameters as it was; the values are not checked.
    EXPECT_EQ(net.parameters().size(), 74u);
}

TEST(WeSpeakerModel, EmbedsResampledAudioAndAnswersZerosWhenItCannot) {
    WeSpeakerModel model(referenceNetwork());
    const auto speech = expected("audio.speech").toFloats();
    const auto e = model.embed(speech, 16000);
    ASSERT_EQ(e.size(), 256u);
    EXPECT_NEAR(norm(e), 1.0, 1e-5);
    const auto features = model.melExtractor().extractRaw(speech);
    // Repeats by hand what embed does for 16 kHz audio, mel features and then the network. The
    // second network is loaded from the same files, so the result must be equal bit for bit.
    const auto direct = (*referenceNetwork())(Array::fromFloats({1, features.nFrames, 80, 1}, features.melSpec)).toFloats();
    EXPECT_EQ(e, direct);
    EXPECT_NEAR(WeSpeakerModel::cosineSimilarity(e, e), 1.0f, 1e-6f);

    // Goes down to 8 kHz only to obtain input at another rate. The comparison then shows that
    // embed brings audio back to 16 kHz with the same resampler and that nothing else depends on
    // the rate.
    const auto at8k = AudioCommon::AudioFileLoader::resample(speech, 16000, 8000);
    EXPECT_EQ(model.embed(at8k, 8000), model.embed(AudioCommon::AudioFileLoader::resample(at8k, 8000, 16000), 16000));

    // Empty audio still gives a vector of full length, so callers need not handle a shorter one.
    EXPECT_EQ(model.embed({}, 16000), std::vector<float>(256, 0.0f));
    const auto footprint = model.memoryFootprint();
    // A lower bound of 26 MB, about 6.5 million float32 values.
    EXPECT_GT(footprint, 26000000);
    EXPECT_TRUE(model.isLoaded());
    model.unload();
    EXPECT_FALSE(model.isLoaded());
    EXPECT_EQ(model.memoryFootprint(), 0);
    EXPECT_EQ(model.embed(speech, 16000), std::vector<float>(256, 0.0f));
}

TEST(WeSpeakerModel, CompiledModelGetsHalfPrecisionFramesInFixedLengths) {
    // The raw output 3, 4, 0, ... has norm 5, so a normalised embedding starts with 0.6 and 0.8.
    // The values are exact in half precision.
    auto compiled = std::make_shared<ScriptedModel>([](const FeatureMap&, std::size_t) {
        std::vector<float> raw(256, 0.0f);
        raw[0] = 3.0f;
        raw[1] = 4.0f;
        return output("embedding", Array::fromFloatsAs({1, 256}, raw, DType::float16));
    });
    WeSpeakerModel model(compiled);
    EXPECT_EQ(model.engine(), WeSpeakerEngine::coreml);
    struct Case {
        int frames;
        int sent;
    };
    // Frame counts are rounded up to a length from a fixed set: 21 becomes 50, 150 becomes 200 and
    // 1501 becomes 2000, while 20 and 1500 already fit. Beyond 2000 the input is cut, so of 2500
    // frames the last 500 are not sent.
    for (const Case c : {Case{150, 200}, Case{20, 20}, Case{21, 50}, Case{1500, 1500}, Case{1501, 2000}, Case{2500, 2000}}) {
        std::vector<float> mel(static_cast<std::size_t>(c.frames) * 80);
        // Steps of 1/64 between 1 and about 2.23 survive float16 unchanged, which permits the
        // exact comparison below. No value is zero, so padding cannot be mistaken for data.
        for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = 1.0f + static_cast<float>(i % 80) / 64.0f;
        const auto e = model.embedCoreML(mel, c.frames);
        const Array& in = *compiled->calls.back().at("mel").multiArray;
        EXPECT_EQ(in.shape(), (MLXCommon::Shape{1, c.sent, 80})) << c.frames;
        EXPECT_EQ(in.dtype(), DType::float16) << c.frames;
        const auto values = in.toFloats();
        // Number of values that must arrive unchanged: for 2500 frames that is 2000 * 80, and for
        // 21 it is 21 * 80 with 29 frames of zeros after them.
        const std::size_t kept = static_cast<std::size_t>(std::min(c.frames, c.sent)) * 80;
        EXPECT_EQ(std::vector<float>(values.begin(), values.begin() + kept), std::vector<float>(mel.begin(), mel.begin() + kept));
        EXPECT_TRUE(std::all_of(values.begin() + kept, values.end(), [](float v) { return v == 0.0f; })) << c.frames;
        EXPECT_FLOAT_EQ(e[0], 0.6f);
        EXPECT_FLOAT_EQ(e[1], 0.8f);
    }
    // One second of audio is 101 frames, sent as 200; a rate of 0 Hz cannot be converted
    // from, so the samples are taken as they are.
    model.embed(tone(16000, 16000, 440.0f), 16000);
    EXPECT_EQ(compiled->calls.back().at("mel").multiArray->shape(), (MLXCommon::Shape{1, 200, 80}));
    // Taken before the next embed call, after which back() refers to a newer entry.
    const auto sent16k = compiled->calls.back().at("mel").multiArray->toFloats();
    model.embed(tone(16000, 16000, 440.0f), 0);
    EXPECT_EQ(compiled->calls.back().at("mel").multiArray->toFloats(), sent16k);
}

TEST(WeSpeakerModel, CompiledModelOutputs) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> tiny(256, 0.0f);
    // A norm this small lies under the guard, so dividing by it is skipped and the value comes
    // back as 1e-11, not as 1.
    tiny[3] = 1e-11f;
    std::vector<float> withNaN(256, 0.5f);
    withNaN[7] = nan;
    struct Case {
        const char* name;
        FeatureMap out;
        std::string error;  // of embedCoreML; embed then gives zeros
        // Expected from embedCoreML and embed alike; empty in the cases that end in an error.
        std::vector<float> values;
    };
    const Case cases[] = {
        {"191 values", output("embedding", Array::zeros({191})), "Inference failed during SpeakerEmbedding: Missing 'embedding' output", {}},
        {"absent", output("logits", Array::zeros({256})), "Inference failed during SpeakerEmbedding: Missing 'embedding' output", {}},
        {"not an array", {{"embedding", FeatureValue{}}}, "Inference failed during SpeakerEmbedding: Missing 'embedding' output", {}},
        {"norm 1e-11 stays raw", output("embedding", Array::fromFloats({256}, tiny)), "no error", tiny},
        {"zero vector stays zero", output("embedding", Array::zeros({1, 256})), "no error", std::vector<float>(256, 0.0f)},
    };
    for (const auto& c : cases) {
        auto compiled = std::make_shared<ScriptedModel>([&](const FeatureMap&, std::size_t) { return c.out; });
        WeSpeakerModel model(compiled);
        std::vector<float> got;
        // 800 values are 10 frames of 80 mel bins. When the call throws, `got` stays empty and
        // only the error text is compared.
        EXPECT_EQ(TestSupport::errorText([&] { got = model.embedCoreML(std::vector<float>(800, 1.0f), 10); }), c.error) << c.name;
        // The same scripted output taken through the audio path, where embed swallows the error
        // that embedCoreML reports.
        const auto embedded = model.embed(tone(8000, 16000, 300.0f), 16000);
        if (c.values.empty()) {
            EXPECT_EQ(embedded, std::vector<float>(256, 0.0f)) << c.name;
        } else {
            EXPECT_EQ(got, c.values) << c.name;
            EXPECT_EQ(embedded, c.values) << c.name;
        }
    }
    // A non-finite output has no norm above the guard and comes back as it is.
    auto nanModel = std::make_shared<ScriptedModel>([&](const FeatureMap&, std::size_t) { return output("embedding", Array::fromFloats({256}, withNaN)); });
    const auto raw = WeSpeakerModel(nanModel).embedCoreML(std::vector<float>(800, 1.0f), 10);
    // The NaN makes the norm NaN, and comparing that with the guard is false, so no division takes
    // place. That is why element 0 below is still exactly 0.5.
    EXPECT_TRUE(std::isnan(raw[7]));
    EXPECT_EQ(raw[0], 0.5f);

    // The return type is spelled out because a body that only throws would be deduced as void.
    auto failing = std::make_shared<ScriptedModel>([](const FeatureMap&, std::size_t) -> FeatureMap {
        throw std::runtime_error("prediction failed");
    });
    WeSpeakerModel model(failing);
    EXPECT_EQ(TestSupport::errorText([&] { model.embedCoreML(std::vector<float>(80, 1.0f), 1); }), "prediction failed");
    EXPECT_EQ(model.embed(tone(8000, 16000, 300.0f), 16000), std::vector<float>(256, 0.0f));
    EXPECT_EQ(model.embed({}, 16000), std::vector<float>(256, 0.0f));
    // One call came from embedCoreML and one from embed with the tone.
    EXPECT_EQ(failing->calls.size(), 2u);  // empty audio never reaches the model
    EXPECT_EQ(model.memoryFootprint(), 0);
    model.unload();
    EXPECT_FALSE(model.isLoaded());
    EXPECT_EQ(model.memoryFootprint(), 0);
    // After unload the message differs from that of a failed prediction, so callers of embedCoreML
    // can tell the two apart.
    EXPECT_EQ(TestSupport::errorText([&] { model.embedCoreML(std::vector<float>(80, 1.0f), 1); }),
              "Inference failed during SpeakerEmbedding: CoreML model not loaded");
    EXPECT_EQ(model.embed(tone(8000, 16000, 300.0f), 16000), std::vector<float>(256, 0.0f));
}

TEST(WeSpeakerModel, CosineSimilarity) {
    struct Case {
        std::vector<float> a, b;
        float expected;
    };
    // Besides equal, orthogonal and opposite vectors, the second row covers input without a
    // defined angle: different lengths, two empty vectors and a zero vector. These give 0 and
    // neither throw nor divide by zero.
    const Case cases[] = {
        {{1, 2, 3}, {1, 2, 3}, 1.0f}, {{1, 0}, {0, 1}, 0.0f},   {{1, 0}, {-1, 0}, -1.0f},
        {{1, 2}, {1, 2, 3}, 0.0f},    {{}, {}, 0.0f},           {{0, 0}, {1, 1}, 0.0f},
    };
    for (const auto& c : cases) EXPECT_NEAR(WeSpeakerModel::cosineSimilarity(c.a, c.b), c.expected, 1e-6f);
}

TEST(WeSpeakerModel, LoadingFromAFolder) {
    ModelFixtures::TemporaryFolder dir;
    std::vector<std::pair<double, std::string>> progress;
    const auto record = [&](double f, const std::string& s) { progress.emplace_back(f, s); };

    // The network's weights, offline.
    VADTestSupport::copyModelFolder(VADTestSupport::speakerReferenceFolder() / "wespeaker", dir.path() / "mlx");
    // The empty model id selects the default for the engine, as the error texts further down
    // confirm with defaultCoreMLModelId.
    const auto mlx = WeSpeakerModel::fromPretrained({}, WeSpeakerEngine::mlx, dir.path() / "mlx", true, record);
    EXPECT_EQ(mlx->engine(), WeSpeakerEngine::mlx);
    using Steps = std::vector<std::pair<double, std::string>>;
    EXPECT_EQ(progress, (Steps{{0.0, "Downloading speaker embedding model..."},
                               {0.8, "Downloading weights..."},
                               {0.8, "Loading model..."},
                               {1.0, "Ready"}}));

    // A compiled model folder: missing, failing to load, loaded through a runtime.
    const fs::path compiledFolder = dir.path() / "coreml";
    ModelFixtures::writeFile(compiledFolder / "other.mlmodelc" / "x", "x");  // passes the offline check
    const std::string id = WeSpeakerModel::defaultCoreMLModelId;
    EXPECT_EQ(TestSupport::errorText([&] { WeSpeakerModel::fromPretrained({}, WeSpeakerEngine::coreml, compiledFolder, true); }),
              "Failed to load model '" + id + "': CoreML model not found at " + (compiledFolder / "wespeaker.mlmodelc").string());
    // Creates the folder the loader looks for. Its content is not a usable model, which does not
    // matter because the load stops for lack of a runtime.
    ModelFixtures::writeFile(compiledFolder / "wespeaker.mlmodelc" / "model.mil", "x");
    EXPECT_EQ(TestSupport::errorText([&] { WeSpeakerModel::fromPretrained({}, WeSpeakerEngine::coreml, compiledFolder, true); }),
              "Failed to load model '" + id + "': Failed to load CoreML model (no runtime)");
    // Returns no outputs, which is enough here because the model is loaded but not asked for an
    // embedding.
    auto scripted = std::make_shared<ScriptedModel>([](const FeatureMap&, std::size_t) { return FeatureMap{}; });
    auto runtime = std::make_shared<ScriptedRuntime>(scripted);
    // Drops the reports of the mlx load, so the comparison below sees only those of the compiled
    // one.
    progress.clear();
    const auto coreml = WeSpeakerModel::fromPretrained({}, WeSpeakerEngine::coreml, compiledFolder, true, record, runtime);
    EXPECT_EQ(coreml->engine(), WeSpeakerEngine::coreml);
    // Comparing the whole list proves that the runtime was asked exactly once, and for the folder
    // with the expected name and not for `other.mlmodelc`.
    EXPECT_EQ(runtime->loaded, std::vector<fs::path>{compiledFolder / "wespeaker.mlmodelc"});
    EXPECT_EQ(runtime->units, std::vector<AudioCommon::MLComputeUnits>{AudioCommon::MLComputeUnits::cpuAndNeuralEngine});
    EXPECT_EQ(progress, (Steps{{0.0, "Downloading speaker embedding model..."},
                               {0.8, "Downloading CoreML model..."},
                               {0.8, "Loading CoreML model..."},
                               {1.0, "Ready"}}));
    EXPECT_EQ(weSpeakerEngine("coreml"), WeSpeakerEngine::coreml);
    // Names are matched with their case, and an unknown one gives no engine.
    EXPECT_EQ(weSpeakerEngine("MLX"), std::nullopt);
}
