#pragma once
// A tiny random-weight Qwen3-ASR folder in the real layout, written by the Python
// reference (tests/tools/qwen3_asr_reference.py model), and its expected outputs:
// "audio", "features", "encoder" [N, 64], "prompt", "hidden" [1, L, 64] (prefill),
// "logits" (last prompt position) and "tokens" (greedy).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "MLXCommon/Graph.h"
#include "MLXCommon/Safetensors.h"
#include "Qwen3ASR/Configuration.h"
#include "support/ArrayCompare.h"
#include "support/ModelFixtures.h"

namespace TinyQwen {

inline Qwen3ASR::Qwen3AudioEncoderConfig encoderConfig() {
    return {32, 4, 48, 2, 128, 1500, 64, 8, 500, 50, 800, 0, 0, 0, 1e-5f, 8 * 16};
}

inline Qwen3ASR::TextDecoderConfig decoderConfig(int bits = 8) {
    Qwen3ASR::TextDecoderConfig c;
    c.hiddenSize = 64;
    c.numLayers = 2;
    c.numHeads = 4;
    c.numKVHeads = 2;
    c.headDim = 16;
    c.intermediateSize = 128;
    c.bits = bits;
    return c;
}

struct Folder {
    ModelFixtures::TemporaryFolder root;
    std::filesystem::path model;
    MLXCommon::WeightMap reference;
};

// Written once per bit width for the whole test program.
inline const Folder& folder(int bits = 8) {
    static std::map<int, std::unique_ptr<Folder>> folders;
    auto& slot = folders[bits];
    if (!slot) {
        // The tiny graphs are many small steps: a few threads keep them quick on a busy machine.
        MLXCommon::Graph::setThreads(2);
        slot = std::make_unique<Folder>();
        slot->model = slot->root.path() / "model";
        const auto ref = slot->root.path() / "reference.safetensors";
        const char* source = std::getenv("HUSHWRIGHT_SOURCE_DIR");
        const auto script = std::filesystem::path(source ? source : ".") / "tests/tools/qwen3_asr_reference.py";
        const std::string command = "/usr/bin/python3 '" + script.string() + "' model '" + slot->model.string() +
                                    "' '" + ref.string() + "' " + std::to_string(bits);
        if (std::system(command.c_str()) != 0) throw std::runtime_error("reference failed: " + command);
        slot->reference = MLXCommon::Safetensors::read(ref);
    }
    return *slot;
}

using ArrayCompare::relativeError;

// A safetensors file holding `weights` as they are, for folders damaged on purpose.
// Written beside and renamed over, so arrays still mapped from the old file stay valid.
inline void writeWeights(const std::filesystem::path& file, const MLXCommon::WeightMap& weights) {
    nlohmann::json header = nlohmann::json::object();
    std::size_t offset = 0;
    for (const auto& [name, array] : weights) {
        header[name] = {{"dtype", MLXCommon::Safetensors::dtypeName(array.dtype())}, {"shape", array.shape()},
                        {"data_offsets", {offset, offset + array.nbytes()}}};
        offset += array.nbytes();
    }
    std::string text = header.dump();
    text.append((8 - text.size() % 8) % 8, ' ');
    const std::filesystem::path written = file.string() + ".new";
    std::ofstream out(written, std::ios::binary | std::ios::trunc);
    const std::uint64_t length = text.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    for (const auto& [name, array] : weights) {
        out.write(static_cast<const char*>(array.data()), static_cast<std::streamsize>(array.nbytes()));
    }
    out.close();
    std::filesystem::rename(written, file);
}

} // namespace TinyQwen
