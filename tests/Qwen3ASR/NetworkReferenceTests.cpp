// The encoder, the decoder and the weight loader on the tiny model against the
// float64 reference written from their definitions in Python.
#include <gtest/gtest.h>

#include "Qwen3ASR/AudioEncoder.h"
#include "Qwen3ASR/TextDecoder.h"
#include "Qwen3ASR/WeightLoader.h"
#include "Qwen3ASR/WhisperFeatureExtractor.h"
#include "TinyQwenModel.h"

using namespace Qwen3ASR;
using MLXCommon::Array;

TEST(NetworkReference, EncoderMatchesOnNineSecondsOfAudio) {
    const auto& tiny = TinyQwen::folder();
    Qwen3AudioEncoder encoder(TinyQwen::encoderConfig());
    WeightLoader::loadWeights(encoder, tiny.model);
    const WhisperFeatureExtractor fe;
    const Array features = fe.extractFeatures(tiny.reference.at("audio").toFloats());
    EXPECT_LT(TinyQwen::relativeError(features, tiny.reference.at("features")), 1e-3);
    // 930 frames: 121 tokens in windows of 104 and 17.
    const Array out = encoder(features.reshaped({1, 128, features.dim(1)}));
    ASSERT_EQ(out.shape(), (MLXCommon::Shape{121, 64}));
    EXPECT_LT(TinyQwen::relativeError(out, tiny.reference.at("encoder")), 1e-2);
}

TEST(NetworkReference, DecoderPrefillAndHeadMatch) {
    const auto& tiny = TinyQwen::folder();
    QuantizedTextModel decoder(TinyQwen::decoderConfig());
    WeightLoader::loadTextDecoderWeights(decoder, tiny.model);
    const auto& prompt = tiny.reference.at("prompt");
    const auto ids = Array::fromBytes({1, prompt.dim(0)}, MLXCommon::DType::int32, prompt.data());
    // The reference spliced its own encoder rows into the prompt; do the same.
    Array embeds = decoder.embed(ids);
    auto values = embeds.toFloats();
    const auto rows = tiny.reference.at("encoder").toFloats();
    std::copy(rows.begin(), rows.end(), values.begin() + 9 * 64);
    embeds = Array::fromFloats(embeds.shape(), values);

    KVCache cache = decoder.makeCache(1, 8);  // grows as needed
    const Array hidden = decoder(nullptr, &embeds, std::nullopt, cache);
    EXPECT_LT(TinyQwen::relativeError(hidden, tiny.reference.at("hidden")), 3e-2);
    EXPECT_EQ(cache.length(), prompt.dim(0));
    EXPECT_EQ(cache.keys(1).shape(), (MLXCommon::Shape{1, 2, prompt.dim(0), 16}));
    const Array logits = decoder.logits(hidden);
    EXPECT_LT(TinyQwen::relativeError(logits, tiny.reference.at("logits")), 3e-2);
}
