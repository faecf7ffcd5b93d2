// The encoder, the decoder and the weight loader on the tiny model against the
// float64 reference written from their definitions in Python.
#include <gtest/gtest.h>

#include <cstring>

#include <ggml.h>

#include "Qwen3ASR/AudioEncoder.h"
#include "Qwen3ASR/Decoding.h"
#include "Qwen3ASR/TextDecoder.h"
#include "Qwen3ASR/WeightLoader.h"
#include "Qwen3ASR/WhisperFeatureExtractor.h"
#include "TinyQwenModel.h"
#include "support/GraphThreads.h"

using namespace Qwen3ASR;
using MLXCommon::Array;

TEST(NetworkReference, EncoderMatchesOnNineSecondsOfAudio) {
    const auto& tiny = TinyQwen::folder();
    Qwen3AudioEncoder encoder(TinyQwen::encoderConfig());
    WeightLoader::loadWeights(encoder, tiny.model);
    const WhisperFeatureExtractor fe;
    const Array features = fe.extractFeatures(tiny.reference.at("audio").toFloats());
    // Checked before the encoder runs and with a tighter bound, so an error in the features is not
    // mistaken for one in the network.
    EXPECT_LT(TinyQwen::relativeError(features, tiny.reference.at("features")), 1e-3);
    // 930 frames: 121 tokens in windows of 104 and 17.
    const Array out = encoder(features.reshaped({1, 128, features.dim(1)}));
    // Nine full chunks of 100 frames give 13 tokens each, 117 in all, and the last 30 frames give
    // 4 more. Eight chunks fill a window of 104, which leaves 17.
    ASSERT_EQ(out.shape(), (MLXCommon::Shape{121, 64}));
    EXPECT_LT(TinyQwen::relativeError(out, tiny.reference.at("encoder")), 1e-2);
}

TEST(NetworkReference, DecoderPrefillAndHeadMatch) {
    const auto& tiny = TinyQwen::folder();
    QuantizedTextModel decoder(TinyQwen::decoderConfig());
    WeightLoader::loadTextDecoderWeights(decoder, tiny.model);
    const auto& prompt = tiny.reference.at("prompt");
    // The stored bytes are taken as int32 ids directly and gain a batch dimension of 1.
    const auto ids = Array::fromBytes({1, prompt.dim(0)}, MLXCommon::DType::int32, prompt.data());
    // The reference spliced its own encoder rows into the prompt; do the same.
    Array embeds = decoder.embed(ids);
    // Spliced in float32: each position is a row of 64 values and the audio begins at position 9.
    // The 121 encoder rows cover positions 9 to 129, so the prompt must have at least 130
    // positions or the copy would run past the end.
    auto values = embeds.toFloats();
    const auto rows = tiny.reference.at("encoder").toFloats();
    std::copy(rows.begin(), rows.end(), values.begin() + 9 * 64);
    embeds = Array::fromFloats(embeds.shape(), values);

    KVCache cache = decoder.makeCache(1, 8);  // grows as needed
    // Ids are null because the embeddings already stand for the whole prompt, audio included.
    const Array hidden = decoder(nullptr, &embeds, std::nullopt, cache);
    EXPECT_LT(TinyQwen::relativeError(hidden, tiny.reference.at("hidden")), 3e-2);
    EXPECT_EQ(cache.length(), prompt.dim(0));
    // The shape follows the valid length, not the capacity the cache has grown to.
    EXPECT_EQ(cache.keys(1).shape(), (MLXCommon::Shape{1, 2, prompt.dim(0), 16}));
    const Array logits = decoder.logits(hidden);
    EXPECT_LT(TinyQwen::relativeError(logits, tiny.reference.at("logits")), 3e-2);
}

TEST(NetworkReference, AttentionStaysWithinWindowsOfEightChunks) {
    const auto& tiny = TinyQwen::folder();
    Qwen3AudioEncoder encoder(TinyQwen::encoderConfig());
    WeightLoader::loadWeights(encoder, tiny.model);
    // 930 frames: 121 tokens, the first window tokens 0 to 103. Only the first chunk's
    // frames change: its 13 tokens reach the rest of their window and nothing beyond.
    const Array features = tiny.reference.at("features");
    // Features are stored one mel band after another, so frame t of band m lies at m * frames + t.
    // The loop shifts frames 0 to 99 in all 128 bands.
    auto values = features.toFloats();
    const std::int64_t frames = features.dim(1);
    for (std::int64_t m = 0; m < 128; ++m)
        for (std::int64_t t = 0; t < 100; ++t) values[m * frames + t] += 0.5f;
    const Array before = encoder(features.reshaped({1, 128, frames}));
    const Array after = encoder(Array::fromFloats({1, 128, frames}, values));
    ASSERT_EQ(before.shape(), (MLXCommon::Shape{121, 64}));
    std::vector<std::int64_t> changed;
    for (std::int64_t row = 0; row < 121; ++row) {
        // Compares bytes instead of using a tolerance, so even the smallest leak into a later
        // window counts as a change.
        if (std::memcmp(before.data<float>() + row * 64, after.data<float>() + row * 64, 64 * sizeof(float)) != 0) {
            changed.push_back(row);
        }
    }
    // The comparison works both ways: a row beyond 103 in the list means attention crossed the
    // window, a row missing below 104 means the change did not reach all of it.
    std::vector<std::int64_t> window(104);
    for (std::int64_t row = 0; row < 104; ++row) window[row] = row;
    EXPECT_EQ(changed, window);
}

TEST(NetworkReference, CacheGrowsInBlocksAndDecodesBitForBitAsOneAllocation) {
    const auto& tiny = TinyQwen::folder();
    QuantizedTextModel decoder(TinyQwen::decoderConfig());
    WeightLoader::loadTextDecoderWeights(decoder, tiny.model);
    const auto& prompt = tiny.reference.at("prompt");
    const std::int64_t length = 20;
    const auto ids = Array::fromBytes({1, length}, MLXCommon::DType::int32, prompt.data());
    // 20 prompt positions and 270 steps end at 290, which has to fall in the second block for the
    // final capacity check to hold.
    constexpr int steps = 270;  // across the first block boundary

    // Room for everything from the start, so this cache never grows and serves as the standard for
    // the other.
    KVCache whole = decoder.makeCache(1, length + steps + 1);
    KVCache grown = decoder.makeCache(1, length);
    const Array a = decoder(&ids, nullptr, std::nullopt, whole);
    const Array b = decoder(&ids, nullptr, std::nullopt, grown);
    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.nbytes()), 0);
    // The first allocation is exactly what was asked for; rounding up to whole blocks begins only
    // when the cache grows, which the first step forces.
    EXPECT_EQ(grown.capacity(), length);
    std::int32_t token = argMax(decoder.logits(a).data<float>(), 151936);
    for (int step = 0; step < steps; ++step) {
        const Array x = decoder.stepLogits(Array::fromInts({1, 1}, {token}), whole);
        const Array y = decoder.stepLogits(Array::fromInts({1, 1}, {token}), grown);
        ASSERT_EQ(std::memcmp(x.data(), y.data(), x.nbytes()), 0) << "step " << step;
        // One block of positions at a time, never the whole budget.
        EXPECT_EQ(grown.capacity(), (grown.length() + KVCache::blockPositions - 1) / KVCache::blockPositions *
                                        KVCache::blockPositions)
            << "step " << step;
        // Both caches are fed the token chosen from the whole one. Their logits were just found
        // identical, so neither run can drift onto another text.
        token = argMax(x.data<float>(), 151936);
    }
    EXPECT_EQ(grown.capacity(), 2 * KVCache::blockPositions);
    for (std::int64_t layer = 0; layer < grown.layerCount(); ++layer) {
        const Array k1 = whole.keys(layer), k2 = grown.keys(layer);
        EXPECT_EQ(std::memcmp(k1.data(), k2.data(), k1.nbytes()), 0);
    }
}

TEST(NetworkReference, DecodeStepsGiveTheSameBitsOnAnyThreadCount) {
    const auto& tiny = TinyQwen::folder();
    QuantizedTextModel decoder(TinyQwen::decoderConfig());
    WeightLoader::loadTextDecoderWeights(decoder, tiny.model);
    const auto& prompt = tiny.reference.at("prompt");
    const auto ids = Array::fromBytes({1, 12}, MLXCommon::DType::int32, prompt.data());
    // Each call starts from a fresh cache and prefill, all under its own thread count. 12 prompt
    // positions and 20 steps stay below the 40 reserved, so growth plays no part here.
    const auto decode = [&](int threads) {
        TestSupport::GraphThreadsScope scope(threads);
        KVCache cache = decoder.makeCache(1, 40);
        std::int32_t token = argMax(decoder.logits(decoder(&ids, nullptr, std::nullopt, cache)).data<float>(), 151936);
        std::vector<float> logits;
        for (int step = 0; step < 20; ++step) {
            const Array x = decoder.stepLogits(Array::fromInts({1, 1}, {token}), cache);
            const auto values = x.toFloats();
            // Keeps the logits of every step and not just the chosen tokens, since a differing bit
            // need not change the largest value.
            logits.insert(logits.end(), values.begin(), values.end());
            token = argMax(x.data<float>(), 151936);
        }
        return logits;
    };
    const auto one = decode(1);
    // Exact equality: the work may be divided among threads, but the order of the additions must
    // not depend on how many there are.
    for (const int threads : {2, 3, 8}) EXPECT_EQ(decode(threads), one) << threads << " threads";
}

TEST(NetworkReference, AStepGraphRunAgainGivesTheBitsOfOneBuiltForItsOffset) {
    const auto& tiny = TinyQwen::folder();
    QuantizedTextModel decoder(TinyQwen::decoderConfig());
    WeightLoader::loadTextDecoderWeights(decoder, tiny.model);
    const auto& prompt = tiny.reference.at("prompt");
    const std::int64_t length = 12;
    const auto ids = Array::fromBytes({1, length}, MLXCommon::DType::int32, prompt.data());
    // Room for 5 steps: the sixth grows both caches, and the reused graph must follow.
    KVCache reused = decoder.makeCache(1, length + 5);
    // Gets the same room and the same prefill as the other cache, so both start from equal
    // contents. At length 17 both are full.
    KVCache built = decoder.makeCache(1, length + 5);
    std::int32_t token = argMax(decoder.logits(decoder(&ids, nullptr, std::nullopt, reused)).data<float>(), 151936);
    (void)decoder(&ids, nullptr, std::nullopt, built);
    for (int step = 0; step < 20; ++step) {
        // Half the steps on one thread, half on three: the graph kept from one thread count runs on another.
        TestSupport::GraphThreadsScope threads(step < 10 ? 1 : 3);
        const Array token1 = Array::fromInts({1, 1}, {token});
        const Array x = decoder.stepLogits(token1, reused);

        // The step as a graph built for its offset, with ggml's copy into the cache and attention over
        // views of its valid positions.
        const std::int64_t offset = built.length();
        // Room has to exist before the graph is built, because its views point into the cache's
        // storage and growing later would move it.
        built.reserve(offset + 1);
        MLXCommon::Graph g(std::size_t(64) << 20, MLXCommon::Graph::Schedule::inOrder);
        ggml_tensor* h = decoder.embedTokens(g, g.input(token1));
        // All layers get the same offset. It was read before the loop, and the length does not
        // change until the whole step has been computed.
        for (std::size_t i = 0; i < decoder.layers.size(); ++i) {
            h = (*decoder.layers[i])(g, h, MLXCommon::SDPA::Mask::none(), built, static_cast<std::int64_t>(i), offset);
        }
        // The final norm and the tied embedding used as output head complete by hand what
        // stepLogits does in one call.
        h = decoder.norm(g, h);
        const Array y = g.compute(
            decoder.embedTokens.asLinear(g, ggml_reshape_2d(g.ctx(), h, decoder.config.hiddenSize, 1)), 2);
        // Running the graph by hand writes the new keys and values but does not advance the cache.
        // Without this line the next step would take the same offset and overwrite them.
        built.setLength(offset + 1);

        ASSERT_EQ(x.shape(), y.shape());
        ASSERT_EQ(std::memcmp(x.data(), y.data(), x.nbytes()), 0) << "step " << step;
        // Both paths take the next token from the reused graph, whose logits have just been found
        // equal to the other's.
        token = argMax(x.data<float>(), 151936);
    }
    // 12 + 20 = 32 positions, so growing past 17 once, to a single block, was enough.
    EXPECT_EQ(reused.capacity(), KVCache::blockPositions);
    for (std::int64_t layer = 0; layer < reused.layerCount(); ++layer) {
        // Values are compared along with the keys, because a stale write position in a reused
        // graph could spoil either.
        for (const bool keys : {true, false}) {
            const Array a = keys ? reused.keys(layer) : reused.values(layer);
            const Array b = keys ? built.keys(layer) : built.values(layer);
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.nbytes()), 0) << "layer " << layer;
        }
    }
}
