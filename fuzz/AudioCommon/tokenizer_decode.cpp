// libFuzzer target for the tokenizer: the input's first half becomes a tiny vocabulary
// of byte-level tokens, the rest a list of ids to decode and a text to encode. Neither
// may fail or produce invalid UTF-8.
//   cmake --build build-fuzz --target fuzz_tokenizer_decode
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AudioCommon/Qwen3Tokenizer.h"
#include "AudioCommon/Utf8.h"

namespace {

AudioCommon::Qwen3Tokenizer& tokenizer() {
    static AudioCommon::Qwen3Tokenizer t = [] {
        AudioCommon::Qwen3Tokenizer made;
        const auto dir = std::filesystem::temp_directory_path() / "fuzz-tokenizer";
        std::filesystem::create_directories(dir);
        nlohmann::json vocab = nlohmann::json::object();
        const auto& table = AudioCommon::Qwen3Tokenizer::byteToUnicode();
        for (int b = 0; b < 256; ++b) vocab[table[b]] = b;
        vocab["<|im_end|>"] = 256;
        vocab["<asr_text>"] = 257;
        vocab[table[0xE3] + table[0x81]] = 258;  // the start of a three-byte sequence
        std::ofstream(dir / "vocab.json") << vocab.dump();
        std::ofstream(dir / "merges.txt") << "#version: 0.2\n" << table[0xE3] << " " << table[0x81] << "\n";
        made.load(dir / "vocab.json");
        return made;
    }();
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& t = tokenizer();
    std::vector<int> ids;
    for (std::size_t i = 0; i + 1 < size; i += 2) ids.push_back(static_cast<int>(data[i] | (data[i + 1] << 8)) - 16);
    const std::string decoded = t.decode(ids);
    if (!AudioCommon::Utf8::isValid(decoded)) __builtin_trap();
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const int id : t.encode(text)) {
        if (!t.getToken(id)) __builtin_trap();
    }
    return 0;
}
