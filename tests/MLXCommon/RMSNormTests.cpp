// The RMS norm keeps its weight in float32 from the load on: the bits of a float32 weight
// of the same values, whether the weight came loaded, reloaded or assigned directly.
#include <gtest/gtest.h>

#include "MLXCommon/Layers.h"
#include "support/Waves.h"

using namespace MLXCommon;

using Waves::wave;

namespace {

constexpr std::int64_t kSize = 96;

std::vector<float> normed(const RMSNorm& norm, const Array& x) {
    Graph g(std::size_t(16) << 20);
    return g.compute(norm(g, g.input(x)), 3).toFloats();
}

// What the norm gives with `stored` as a float32 weight.
std::vector<float> withFloatWeight(const Array& stored, const Array& x) {
    RMSNorm norm(kSize);
    norm.update({{"weight", stored.astype(DType::float32)}});
    return normed(norm, x);
}

} // namespace

TEST(RMSNorm, StoredWeightsGiveTheBitsOfTheirFloatValues) {
    const Array x = Array::fromFloats({1, 3, kSize}, wave(static_cast<std::size_t>(3 * kSize), 0.21f, 2.0f));
    const auto weights = [](float step, DType type) {
        return Array::fromFloatsAs({kSize}, wave(static_cast<std::size_t>(kSize), step, 1.0f), type);
    };
    RMSNorm norm(kSize);
    struct Step {
        const char* name;
        Array weight;
        bool load;
    };
    const Step steps[] = {
        {"bfloat16, loaded", weights(0.1f, DType::bfloat16), true},
        {"bfloat16, reloaded", weights(0.3f, DType::bfloat16), true},
        {"float16, reloaded", weights(0.7f, DType::float16), true},
        {"float32, reloaded", weights(0.5f, DType::float32), true},
        {"bfloat16, assigned without a load", weights(0.9f, DType::bfloat16), false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.load) norm.update({{"weight", s.weight}});
        else norm.weight = s.weight;
        EXPECT_EQ(normed(norm, x), withFloatWeight(s.weight, x));
    }
}
