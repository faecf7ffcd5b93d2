/*
 * Supplies the aligner tests with toy models, either built in memory or loaded from a folder that
 * a Python script writes on demand. toyFolder runs the script on the first request for a variant
 * and prefix and keeps the result in a static map, so later requests share one folder. loadedToy
 * hands that folder to fromPretrained together with the toy geometry. copyToyFolder makes altered
 * copies through writeSafetensors, which leaves the shared folder as the script wrote it.
 */
#pragma once
// Shared pieces of the aligner tests: the toy byte tokenizer (id 1000 + byte, as the
// toy aligner's vocab.json), and the toy aligner folders the Python reference writes
// (tests/tools/forced_aligner_reference.py), once per packaging and prefix.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AudioCommon/AudioModels.h"
#include "MLXCommon/Safetensors.h"
#include "Qwen3ASR/ForcedAligner.h"
#include "TinyQwenModel.h"
#include "support/ModelFixtures.h"

namespace AlignerTest {

class ByteTokenizer : public AudioCommon::TokenizerProtocol {
public:
    std::vector<int> encode(const std::string& text) const override {
        std::vector<int> ids;
        // The unsigned type matters for bytes above 127: 0xE5 must give 1229, while a signed char
        // would give 1000 - 27 = 973.
        for (const unsigned char c : text) ids.push_back(1000 + c);
        return ids;
    }
    std::string decode(const std::vector<int>& tokens) const override {
        std::string out;
        // The inverse of encode, so id 1097 gives back 'a'. An id taken from any other range would
        // become an unrelated byte.
        for (const int t : tokens) out += static_cast<char>(t - 1000);
        return out;
    }
};

inline constexpr int toyClasses = 50;

// The toy decoder's geometry with a packaging's bits (the aligner's own table otherwise).
inline Qwen3ASR::TextDecoderConfig toyTextConfig(Qwen3ASR::ForcedAlignerVariant variant) {
    Qwen3ASR::TextDecoderConfig c = TinyQwen::decoderConfig(Qwen3ASR::ForcedAlignerVariants::bits(variant));
    return c;
}

inline std::unique_ptr<Qwen3ASR::Qwen3ForcedAligner> toyAligner(Qwen3ASR::ForcedAlignerVariant variant) {
    return std::make_unique<Qwen3ASR::Qwen3ForcedAligner>(
        TinyQwen::encoderConfig(), toyTextConfig(variant), toyClasses,
        Qwen3ASR::ForcedAlignerVariants::usesFloatTextDecoder(variant));
}

struct ToyFolder {
    ModelFixtures::TemporaryFolder root;
    std::filesystem::path model;
    MLXCommon::WeightMap reference;
    // Rebuilt from the "transcript" tensor of `reference`, which carries the text as one float per
    // byte.
    std::string transcript;
};

// The float text decoder is tested first, because such a packaging is named by its type and not by
// a bit count. A 4-bit variant gives "4". The text goes unquoted into the script's command line,
// so it must stay a single word.
inline std::string packagingArgument(Qwen3ASR::ForcedAlignerVariant variant) {
    return Qwen3ASR::ForcedAlignerVariants::usesFloatTextDecoder(variant)
               ? "bf16"
               : std::to_string(Qwen3ASR::ForcedAlignerVariants::bits(variant));
}

// Written once per packaging and prefix for the whole test program.
inline const ToyFolder& toyFolder(Qwen3ASR::ForcedAlignerVariant variant, bool thinkerPrefix = true) {
    static std::map<std::pair<int, bool>, std::unique_ptr<ToyFolder>> folders;
    // operator[] leaves a null pointer for a pair not seen before, and that is what the test below
    // looks for. The folders sit behind pointers in a static map, so a returned reference stays
    // valid while other folders are added. Nothing locks the map, so calls must come from one
    // thread at a time.
    auto& slot = folders[{static_cast<int>(variant), thinkerPrefix}];
    if (!slot) {
        MLXCommon::Graph::setThreads(2);
        slot = std::make_unique<ToyFolder>();
        slot->model = slot->root.path() / "model";
        const auto ref = slot->root.path() / "reference.safetensors";
        // Without this variable the script is looked for under the current directory, so the tests
        // must then be started from the source root.
        const char* source = std::getenv("HUSHWRIGHT_SOURCE_DIR");
        const auto script = std::filesystem::path(source ? source : ".") / "tests/tools/forced_aligner_reference.py";
        // The single quotes keep paths with spaces in one piece for the shell. The argument order
        // is part of the contract with the script: model folder, reference file, packaging,
        // prefix.
        const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + slot->model.string() + "' '" +
                                    ref.string() + "' " + packagingArgument(variant) + " " +
                                    (thinkerPrefix ? "thinker" : "plain");
        if (std::system(command.c_str()) != 0) throw std::runtime_error("reference failed: " + command);
        slot->reference = MLXCommon::Safetensors::read(ref);
        for (const float c : slot->reference.at("transcript").toFloats()) slot->transcript += static_cast<char>(c);
    }
    return *slot;
}

// The toy aligner of a folder, loaded through the real loader with the toy geometry.
inline std::unique_ptr<Qwen3ASR::Qwen3ForcedAligner> loadedToy(Qwen3ASR::ForcedAlignerVariant variant,
                                                               bool thinkerPrefix = true) {
    const auto& folder = toyFolder(variant, thinkerPrefix);
    // The 4-bit text config is passed whatever the variant is; the variant itself reaches the
    // loader through its raw value and its folder.
    return Qwen3ASR::Qwen3ForcedAligner::fromPretrained(
        Qwen3ASR::ForcedAlignerVariants::rawValue(variant), folder.model, true, {},
        {TinyQwen::encoderConfig(), toyTextConfig(Qwen3ASR::ForcedAlignerVariant::mlx4bit), toyClasses});
}

// Writes the arrays as they are typed (F32, F16, BF16, U32, I32).
inline void writeSafetensors(const std::filesystem::path& file, const MLXCommon::WeightMap& tensors) {
    const auto code = [](MLXCommon::DType t) {
        switch (t) {
        case MLXCommon::DType::float32: return "F32";
        case MLXCommon::DType::float16: return "F16";
        case MLXCommon::DType::bfloat16: return "BF16";
        case MLXCommon::DType::uint32: return "U32";
        case MLXCommon::DType::int32: return "I32";
        }
        return "F32";
    };
    std::string header = "{";
    // Offsets count from the start of the data section, not of the file. Two F32 arrays of 2 and 3
    // elements get [0,8] and [8,20].
    std::size_t offset = 0;
    for (const auto& [name, array] : tensors) {
        std::string shape;
        for (const auto d : array.shape()) shape += (shape.empty() ? "" : ",") + std::to_string(d);
        // A header longer than the opening brace already has an entry, so a comma is due. Names
        // are written without JSON escaping and must hold no quotes or backslashes.
        header += (header.size() > 1 ? "," : "") + std::string("\"") + name + "\":{\"dtype\":\"" + code(array.dtype()) +
                  "\",\"shape\":[" + shape + "],\"data_offsets\":[" + std::to_string(offset) + "," +
                  std::to_string(offset + array.nbytes()) + "]}";
        offset += array.nbytes();
    }
    // Spaces after the closing brace bring the header to a multiple of 8, so with the 8-byte
    // length in front the data also starts at a multiple of 8. A header of 61 characters gets 3
    // spaces.
    header += "}";
    while (header.size() % 8) header += ' ';
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // Taken after the padding, since a reader finds the data by skipping exactly this many bytes.
    // It is written in the machine's own byte order, which matches the format on little-endian
    // hosts.
    const std::uint64_t n = header.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << header;
    // The data must follow in the order the header used. Both loops walk the same unchanged map,
    // and that keeps the offsets true.
    for (const auto& [name, array] : tensors) out.write(static_cast<const char*>(array.data()), static_cast<std::streamsize>(array.nbytes()));
}

// A copy of a toy folder whose tensors and files `edit` may change.
inline void copyToyFolder(const std::filesystem::path& from, const std::filesystem::path& to,
                          const std::function<void(const std::string& file, MLXCommon::WeightMap&)>& edit = {}) {
    std::filesystem::create_directories(to);
    // The iterator does not descend and copy_file refuses directories, so `from` must be a flat
    // folder.
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
        const auto target = to / entry.path().filename();
        // Without `edit` the weight files are copied byte for byte. With it, each one is read,
        // changed and written anew, even when the callback leaves its tensors alone.
        if (entry.path().extension() == ".safetensors" && edit) {
            MLXCommon::WeightMap tensors = MLXCommon::Safetensors::read(entry.path());
            edit(entry.path().filename().string(), tensors);
            writeSafetensors(target, tensors);
        } else {
            std::filesystem::copy_file(entry.path(), target, std::filesystem::copy_options::overwrite_existing);
        }
    }
}

} // namespace AlignerTest
