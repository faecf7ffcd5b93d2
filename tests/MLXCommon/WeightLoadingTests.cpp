/*
 * Tests the way weights travel from a safetensors file into a model, and the memory accounting
 * around it. Files are built in memory by one helper, written to a temporary folder and read back,
 * so each header can be made wrong in a chosen way. The resulting maps of dotted names to arrays
 * are then applied to layers, either by plain helpers that skip absent keys or by checked ones
 * that compare shapes and report a mismatch. The memory tests change process-wide settings, so
 * they must put them back before other tests run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "MLXCommon/CommonWeightLoader.h"
#include "MLXCommon/Memory.h"
#include "MLXCommon/MetalBudget.h"
#include "MLXCommon/Safetensors.h"
#include "support/ErrorText.h"
#include "support/ModelFixtures.h"

using namespace MLXCommon;
using ModelFixtures::TemporaryFolder;
using ModelFixtures::writeFile;
using TestSupport::errorText;

namespace {

// Builds a file image: an 8-byte header length, the JSON header, then the data section. The length
// is copied in host byte order, which matches the format's little-endian order on little-endian
// machines. Data bytes are 0x01 rather than zero, so a tensor read from them differs from a
// freshly zeroed array.
std::string safetensorsBytes(const std::string& header, std::size_t dataBytes) {
    std::string out(8, '\0');
    std::uint64_t n = header.size();
    std::memcpy(out.data(), &n, 8);
    return out + header + std::string(dataBytes, '\x01');
}

// A small module tree with direct children and a list. The order of registration is the order in
// which parameters() yields the paths, which the Module test compares exactly.
struct Block : Module {
    Linear proj{4, 2, true};
    RMSNorm norm{4};
    std::vector<std::unique_ptr<Linear>> layers;
    Block() {
        layers.push_back(std::make_unique<Linear>(2, 2, false));
        layers.push_back(std::make_unique<Linear>(2, 2, false));
        registerModule("proj", proj);
        registerModule("norm", norm);
        registerModules("layers", layers);
    }
};

} // namespace

TEST(Safetensors, ReadsTensorsByMappingTheFile) {
    TemporaryFolder dir;
    const auto file = dir.path() / "m.safetensors";
    std::string bytes = safetensorsBytes(
        R"({"__metadata__": {"format": "mlx"}, "a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},)"
        R"( "b": {"dtype": "U32", "shape": [1, 1], "data_offsets": [8, 12]}, "e": {"dtype": "BF16", "shape": [0], "data_offsets": [12, 12]}})",
        12);
    const float values[2] = {1.5f, -2.0f};
    // The data section is the last 12 bytes of the image, so this fills "a" at offsets 0 to 8 and
    // leaves the filler bytes in "b".
    std::memcpy(bytes.data() + bytes.size() - 12, values, 8);
    writeFile(file, bytes);
    const auto weights = Safetensors::read(file);
    // "__metadata__" is not a tensor and is left out; the empty "e" still gets an entry.
    ASSERT_EQ(weights.size(), 3u);
    EXPECT_EQ(weights.at("a").toFloats(), (std::vector<float>{1.5f, -2.0f}));
    EXPECT_EQ(weights.at("b").shape(), (Shape{1, 1}));
    EXPECT_EQ(weights.at("b").dtype(), DType::uint32);
    EXPECT_EQ(weights.at("e").size(), 0);
}

// A header of odd length starts the data at an odd offset of the file: the tensors are
// still read whole, from storage aligned for their element type.
TEST(Safetensors, DataAtAnOddOffsetIsReadFromAlignedStorage) {
    TemporaryFolder dir;
    const auto file = dir.path() / "odd.safetensors";
    std::string header = R"({"a": {"dtype": "F32", "shape": [3], "data_offsets": [0, 12]},)"
                         R"( "h": {"dtype": "BF16", "shape": [1], "data_offsets": [12, 14]}})";
    // JSON allows trailing white space, so a space changes the parity of the length without
    // changing the content. An even header would put the data at an even offset and the test would
    // prove nothing.
    if (header.size() % 2 == 0) header += ' ';
    std::string bytes = safetensorsBytes(header, 14);
    ASSERT_EQ((8 + header.size()) % 2, 1u);
    const float values[3] = {1.5f, -2.0f, 0.25f};
    std::memcpy(bytes.data() + 8 + header.size(), values, 12);
    const std::uint16_t one = 0x3F80;  // 1.0 in bfloat16
    std::memcpy(bytes.data() + 8 + header.size() + 12, &one, 2);
    writeFile(file, bytes);
    const auto weights = Safetensors::read(file);
    const Array& a = weights.at("a");
    // A file mapping starts on a page boundary, so a pointer straight to the odd offset would be
    // misaligned for float.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data<float>()) % alignof(float), 0u);
    EXPECT_EQ(a.toFloats(), (std::vector<float>{1.5f, -2.0f, 0.25f}));
    const Array& h = weights.at("h");
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h.data<std::uint16_t>()) % alignof(std::uint16_t), 0u);
    EXPECT_EQ(h.toFloats(), (std::vector<float>{1.0f}));
}

TEST(Safetensors, BadFilesFailClearly) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // Eight 0xff bytes give a length of 2^64 - 1, which would wrap if 8 were added to it before
    // the cap was tested.
    const std::string big(8, '\xff');
    // Each tensor case tries to break a single rule so that the expected message is the one
    // reached. In "overlap" both ranges fit the 12 data bytes and match their counts, and only
    // bytes 4 to 8 are claimed twice. In "count does not match" 3 floats need 12 bytes but the
    // range holds 8. In "overflowing shape" 2^32 * 2^32 is 2^64, which wraps to 0 in 64-bit
    // arithmetic, so the product has to be checked as it is formed.
    const Case cases[] = {
        {"short", "abc", "shorter than its 8-byte header length"},
        {"header over its cap", big + "{}", "over its cap"},
        {"header past the end", safetensorsBytes("{}", 0).substr(0, 9), "runs past the end"},
        {"not JSON", safetensorsBytes("{", 0), "not JSON"},
        {"not an object", safetensorsBytes("[]", 0), "not an object"},
        {"unknown type", safetensorsBytes(R"({"a": {"dtype": "F64", "shape": [1], "data_offsets": [0, 8]}})", 8),
         "unsupported element type F64"},
        {"out of range", safetensorsBytes(R"({"a": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]}})", 8),
         "outside the data section"},
        {"reversed offsets", safetensorsBytes(R"({"a": {"dtype": "F32", "shape": [0], "data_offsets": [8, 4]}})", 8),
         "outside the data section"},
        {"count does not match",
         safetensorsBytes(R"({"a": {"dtype": "F32", "shape": [3], "data_offsets": [0, 8]}})", 8), "needs another count"},
        {"overflowing shape",
         safetensorsBytes(R"({"a": {"dtype": "F32", "shape": [4294967296, 4294967296], "data_offsets": [0, 8]}})", 8),
         "too many elements"},
        {"overlap",
         safetensorsBytes(R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},)"
                          R"( "b": {"dtype": "F32", "shape": [2], "data_offsets": [4, 12]}})",
                          12),
         "overlaps"},
        {"negative dimension",
         safetensorsBytes(R"({"a": {"dtype": "F32", "shape": [-1], "data_offsets": [0, 4]}})", 4), "not a count"},
        {"missing offsets", safetensorsBytes(R"({"a": {"dtype": "F32", "shape": [1]}})", 4), "lacks"},
    };
    TemporaryFolder dir;
    for (const auto& c : cases) {
        const auto file = dir.path() / "bad.safetensors";
        writeFile(file, c.bytes);
        const auto text = errorText([&] { Safetensors::read(file); });
        EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
        EXPECT_NE(text.find("bad.safetensors"), std::string::npos) << c.name;
        // Parsing the same bytes from memory under the same name must give the identical message,
        // so both entry points report alike.
        EXPECT_EQ(errorText([&] { Safetensors::parse(c.bytes, file.string()); }), text) << c.name;
    }
}

TEST(Module, DottedPathsUpdateAndMemory) {
    Block block;
    std::vector<std::string> paths;
    for (const auto& [path, parameter] : block.parameters()) paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::string>{"proj.weight", "proj.bias", "norm.weight", "layers.0.weight",
                                               "layers.1.weight"}));
    const Array w = Array::fromFloats({2, 2}, {1, 2, 3, 4});
    // Names that match no parameter, here "layers.7.weight" and "nothing", are ignored without an
    // error.
    block.update({{"layers.1.weight", w}, {"layers.7.weight", w}, {"nothing", w}, {"proj.bias", Array::zeros({9})}});
    EXPECT_EQ(block.layers[1]->weight.toFloats(), w.toFloats());
    EXPECT_EQ(block.proj.bias->shape(), (Shape{9}));  // shapes are not checked
    // Elements times 4 bytes: proj.weight 4 x 2 = 8, the replaced bias 9, the norm 4 and each list
    // layer 4, so 29 * 4 = 116.
    EXPECT_EQ(block.parameterMemoryBytes(), (8 + 9 + 4 + 4 + 4) * 4);

    block.freeze();
    EXPECT_TRUE(block.norm.isFrozen());
    block.clearParameters();
    EXPECT_EQ(block.parameterMemoryBytes(), 0);
    // A cleared parameter is left as an int32 array of no bytes, so its former element type is
    // gone too.
    EXPECT_EQ(block.proj.weight.dtype(), DType::int32);

    QuantizedLinear q(128, 16, false, 64, 8);
    // 128 inputs at 8 bits pack into 32 words of 4 bytes for each of 16 rows, 2048 bytes. Scales
    // and biases hold 2 groups per row at 2 bytes each, another 128.
    EXPECT_EQ(q.parameterMemoryBytes(), 16 * 32 * 4 + 2 * 16 * 2 * 2);
}

TEST(CommonWeightLoader, LoadAllSafetensorsFiltersByPrefix) {
    TemporaryFolder dir;
    // The index file's name contains ".safetensors" but does not end in it, so it must not count
    // as a weight file.
    writeFile(dir.path() / "model.safetensors.index.json", "{}");
    EXPECT_EQ(errorText([&] { CommonWeightLoader::loadAllSafetensors(dir.path()); }),
              "No safetensors files found in: " + dir.path().string());
    writeFile(dir.path() / "a.safetensors",
              safetensorsBytes(R"({"thinker.model.norm.weight": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},)"
                               R"( "lm_head.weight": {"dtype": "F32", "shape": [1], "data_offsets": [4, 8]}})",
                               8));
    // The prefix selects keys, and the flag decides whether it is cut from the names that are
    // kept. With no prefix both tensors come back.
    const auto stripped = CommonWeightLoader::loadAllSafetensors(dir.path(), "thinker.", true);
    ASSERT_EQ(stripped.size(), 1u);
    EXPECT_TRUE(stripped.count("model.norm.weight"));
    EXPECT_TRUE(CommonWeightLoader::loadAllSafetensors(dir.path(), "thinker.", false).count("thinker.model.norm.weight"));
    EXPECT_EQ(CommonWeightLoader::loadAllSafetensors(dir.path()).size(), 2u);
}

TEST(CommonWeightLoader, ApplyHelpersCopyOnlyTheirKeys) {
    const Array w = Array::fromFloats({2, 4}, std::vector<float>(8, 0.5f));
    const Array s = Array::fromFloatsAs({2, 1}, {0.1f, 0.2f}, DType::bfloat16);
    const WeightMap weights{{"p.weight", w}, {"p.bias", Array::fromFloats({2}, {1, 2})}, {"p.scales", s},
                            {"p.biases", s}};

    // A plain Linear takes the weight and bias from the map and tolerates the scales and biases
    // beside them, so one call serves float checkpoints as well.
    Linear floatLayer(4, 2, true);
    CommonWeightLoader::applyQuantizedLinearWeights(floatLayer, "p", weights);
    EXPECT_EQ(floatLayer.weight.toFloats(), w.toFloats());
    EXPECT_EQ(floatLayer.bias->toFloats(), (std::vector<float>{1, 2}));
    Linear maybe(4, 2, true);
    CommonWeightLoader::applyMaybeQuantizedLinearWeights(maybe, "p", weights);
    EXPECT_EQ(maybe.weight.toFloats(), w.toFloats());

    // 64 inputs in groups of 64 make one group per row, so the scales are {2, 1}, the shape of s.
    QuantizedLinear quantized(64, 2, false, 64, 4);
    CommonWeightLoader::applyMaybeQuantizedLinearWeights(quantized, "p", weights);
    EXPECT_EQ(quantized.scales.toFloats(), s.toFloats());

    Linear untouched(4, 2, true);
    // With no key under the prefix the layer keeps its initial zeros and no error is raised.
    CommonWeightLoader::applyLinearWeights(untouched, "missing", weights);
    EXPECT_EQ(untouched.weight.toFloats(), std::vector<float>(8, 0.0f));

    Conv1d conv(4, 2, 3);
    const Array ck = Array::fromFloats({2, 4, 3}, [] {
        std::vector<float> v(24);
        for (int i = 0; i < 24; ++i) v[i] = float(i);
        return v;
    }());
    // The final flag asks for the kernel axis to be moved: (out 2, in 4, kernel 3) becomes (out,
    // kernel, in). Each element holds its old flat index, so new element 1 must be 0 * 12 + 1 * 3
    // + 0 = 3.
    CommonWeightLoader::applyConv1dWeights(conv, "c", {{"c.weight", ck}}, true);
    EXPECT_EQ(conv.weight.shape(), (Shape{2, 3, 4}));
    EXPECT_EQ(conv.weight.toFloats()[1], 3.0f);  // (o 0, k 0, i 1) was (o 0, i 1, k 0)
    ConvTransposed1d transposedConv(2, 4, 3);
    CommonWeightLoader::applyConvTransposed1dWeights(transposedConv, "c", {{"c.weight", ck}}, true);
    // For the transposed convolution the same array reads as (in 2, out 4, kernel 3), so the first
    // two axes change places as well.
    EXPECT_EQ(transposedConv.weight.shape(), (Shape{4, 3, 2}));

    MLP mlp(4, 2);
    CommonWeightLoader::applyMLPWeights(mlp, "mlp", {{"mlp.gate_proj.weight", Array::fromFloats({2, 4}, std::vector<float>(8, 1))},
                                                     {"mlp.down_proj.weight", Array::fromFloats({4, 2}, std::vector<float>(8, 2))}});
    // static_cast does no check, so these lines rely on a plain MLP building Linear layers. upProj
    // has no key in the map and stays zero.
    EXPECT_EQ(static_cast<Linear&>(*mlp.gateProj).weight.toFloats()[0], 1.0f);
    EXPECT_EQ(static_cast<Linear&>(*mlp.upProj).weight.toFloats()[0], 0.0f);
    EXPECT_EQ(static_cast<Linear&>(*mlp.downProj).weight.toFloats()[0], 2.0f);
    QuantizedMLP qmlp(64, 64, 64, 8);
    EXPECT_NE(dynamic_cast<QuantizedLinear*>(qmlp.gateProj.get()), nullptr);
    // A bit width of 0 means no quantization, and the projections are then ordinary Linear layers.
    EXPECT_NE(dynamic_cast<Linear*>(QuantizedMLP(64, 64, 64, 0).gateProj.get()), nullptr);
}

TEST(CommonWeightLoader, CheckedQuantizedEmbeddingReportsMismatches) {
    const std::int64_t rows = 151936;
    PreQuantizedEmbedding embed(rows, 1024, 64, 8);
    // 1024 values at 8 bits fill 1024 * 8 / 32 = 256 words per row, at 4 bits 128; groups of 64
    // give 16 scales.
    EXPECT_EQ(embed.weight.shape(), (Shape{rows, 256}));
    EXPECT_EQ(embed.scales.shape(), (Shape{rows, 16}));
    EXPECT_EQ(PreQuantizedEmbedding(rows, 1024, 64, 4).weight.shape(), (Shape{rows, 128}));
    // Only the shapes matter to the checks: small stand-in arrays would not show the counts,
    // so the checks see arrays of the real shapes without data of their own.
    auto fake = [](Shape shape) {
        static const auto owner = std::make_shared<int>(0);
        // The data pointer is null, so only the shape and type of such an array may be used;
        // reading an element would dereference null.
        return Array::view(std::move(shape), DType::uint32, owner, nullptr);
    };
    struct Case {
        Shape weight, scales;
        const char* error;
    };
    // The packing is worked out from the shapes: 128 words * 32 / 1024 values = 4 bits, and 1024 /
    // 32 scales = groups of 32. Where that gives no usable answer, as with an extra axis or 7
    // scales, the plain shape message appears. "no error" is the text errorText yields when
    // nothing is thrown.
    const Case cases[] = {
        {{rows, 128}, {rows, 16},
         "Quantization mismatch at e: config declares 8-bit weights but the checkpoint is packed 4-bit. Fix the model "
         "config's quantization_bits rather than loading it as 8-bit."},
        {{rows, 256}, {rows, 32},
         "Quantization mismatch at e: config declares group size 64 but the checkpoint's scales imply 32. Fix the model "
         "config's quantization_group_size."},
        {{rows, 256, 1}, {rows, 16}, "Weight shape mismatch at e.weight: expected [151936, 256], got [151936, 256, 1]"},
        {{rows, 256}, {rows, 7}, "Weight shape mismatch at e.scales: expected [151936, 16], got [151936, 7]"},
        {{rows, 256}, {rows, 16}, "no error"},
    };
    for (const auto& c : cases) {
        const WeightMap weights{{"e.weight", fake(c.weight)}, {"e.scales", fake(c.scales)}};
        EXPECT_EQ(errorText([&] { CommonWeightLoader::applyCheckedQuantizedEmbeddingWeights(embed, "e", weights); }),
                  c.error);
    }
    EXPECT_EQ(errorText([&] { CommonWeightLoader::applyCheckedQuantizedEmbeddingWeights(embed, "e", {}); }),
              "Quantized weight missing from checkpoint: e.weight");
    EXPECT_EQ(errorText([&] {
                  CommonWeightLoader::applyCheckedQuantizedEmbeddingWeights(embed, "e", {{"e.weight", fake({rows, 256})}});
              }),
              "Quantized weight e.weight has no matching e.scales");
    QuantizedLinear linear(128, 8, false, 64, 4);
    EXPECT_EQ(errorText([&] {
                  // 32 words * 32 / 128 inputs = 8 bits, against the 16 words that 4 bits would
                  // need.
                  CommonWeightLoader::applyCheckedQuantizedLinearWeights(linear, "l",
                                                                         {{"l.weight", fake({8, 32})}, {"l.scales", fake({8, 2})}});
              }),
              "Quantization mismatch at l: config declares 4-bit weights but the checkpoint is packed 8-bit. Fix the model "
              "config's quantization_bits rather than loading it as 4-bit.");
}

TEST(MetalBudget, EstimatesAndWiredLimit) {
    // The override is global, so a destructor removes it however the test ends, even if an
    // exception leaves the body.
    struct Reset {
        ~Reset() { Memory::setDeviceInfoOverride(std::nullopt); }
    } reset;
    Memory::setDeviceInfoOverride(Memory::DeviceInfo{16'000'000'000, 0});
    // A second field of 0 means the budget is unknown: there is no figure to report, and canFit
    // then accepts even 2^60 bytes.
    EXPECT_FALSE(MetalBudget::availableBytes().has_value());
    EXPECT_TRUE(MetalBudget::canFit(std::int64_t(1) << 60));

    const std::int64_t gib = std::int64_t(1) << 30;
    // The limit sits a tenth of a GiB above what is in use, yet 0 bytes are reported: that little
    // headroom is held back, and not even one byte fits.
    Memory::setDeviceInfoOverride(Memory::DeviceInfo{32 * gib, MetalBudget::activeMemory() + gib / 10});
    EXPECT_EQ(MetalBudget::availableBytes(), 0);
    EXPECT_FALSE(MetalBudget::canFit(1));

    Memory::setDeviceInfoOverride(Memory::DeviceInfo{16'000'000'000, 10'000'000'000});
    EXPECT_EQ(MetalBudget::totalMemory(), 16'000'000'000);
    const auto before = Memory::wiredLimit();
    // The fraction applies to the second field, not to total memory: 0.9 * 10 GB = 9 GB. Pinning
    // and unpinning both return the limit that was in force before the call.
    EXPECT_EQ(MetalBudget::pinMemory(0.9), before);
    EXPECT_EQ(Memory::wiredLimit(), 9'000'000'000);
    EXPECT_EQ(MetalBudget::unpinMemory(), 9'000'000'000);
    EXPECT_EQ(Memory::wiredLimit(), 0);
}

TEST(Memory, ArraysAndCachedBuffersAreCounted) {
    const auto before = Memory::activeMemory();
    {
        const Array a = Array::zeros({1024}, DType::float32);
        EXPECT_EQ(Memory::activeMemory(), before + 4096);
    }
    EXPECT_EQ(Memory::activeMemory(), before);
    // Freed buffers are kept for reuse only up to this limit, so it is raised to 64 MiB before a 1
    // MiB buffer is released. The old limit is saved because it is shared by the whole process.
    const auto previous = Memory::setCacheLimit(std::int64_t(64) << 20);
    { Memory::Buffer buffer(1 << 20); }
    // At least, not exactly: earlier releases may be in the cache too.
    EXPECT_GE(Memory::cacheMemory(), 1 << 20);
    Memory::clearCache();
    EXPECT_EQ(Memory::cacheMemory(), 0);
    // With a limit of 0 a released buffer goes straight back instead of being cached.
    Memory::setCacheLimit(0);
    { Memory::Buffer buffer(1 << 20); }
    EXPECT_EQ(Memory::cacheMemory(), 0);
    Memory::setCacheLimit(previous);
}
