/*
 * Builds the leading bytes of model files in memory, writes them, and lets truncate extend the
 * file to the wanted size, so that the large data sections take almost no disk space. For
 * safetensors, tensor specs become a JSON header with running offsets, which is then written
 * behind its length; GGML files get a fixed header and padding. The Qwen helpers combine these
 * steps into a folder.
 */
#include "support/ModelFixtures.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

namespace fs = std::filesystem;

namespace ModelFixtures {
namespace {

// The reason comes from errno, so call it right after the operation that failed.
[[noreturn]] void fail(const std::string& what, const fs::path& file) {
    throw std::runtime_error(what + " " + file.string() + ": " + std::strerror(errno));
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Lowest byte first: 300 in 4 bytes gives 2C 01 00 00.
void appendLittleEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

} // namespace

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "hushwright-models.XXXXXX").string();
    // mkdtemp replaces the X characters inside `pattern` itself, so afterwards the string names
    // the new folder.
    if (!::mkdtemp(pattern.data())) fail("cannot create temporary folder", pattern);
    // Resolved, so that results of the validator compare equal to paths built here.
    path_ = fs::canonical(pattern);
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void writeFile(const fs::path& file, std::string_view contents) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) fail("cannot write", file);
}

// The file must already exist, and a `size` below its present length cuts off what was written.
void padSparse(const fs::path& file, std::uint64_t size) {
    if (::truncate(file.c_str(), static_cast<off_t>(size)) != 0) fail("cannot resize", file);
}

std::uint64_t elementSize(std::string_view dtype) {
    if (dtype == "BOOL" || dtype == "U8" || dtype == "I8" || dtype.rfind("F8_", 0) == 0) return 1;
    if (dtype == "I16" || dtype == "U16" || dtype == "F16" || dtype == "BF16") return 2;
    if (dtype == "I32" || dtype == "U32" || dtype == "F32") return 4;
    if (dtype == "I64" || dtype == "U64" || dtype == "F64") return 8;
    return 0;
}

// For F32 [2,3] followed by U8 [5], the offsets are [0,24] and [24,29], and `dataBytes` becomes
// 29. An empty shape leaves the size of one element, as for a scalar; an unknown dtype has element
// size 0 and so takes no data.
std::string safetensorsHeader(const std::vector<TensorSpec>& tensors, std::uint64_t& dataBytes) {
    std::string header = "{";
    std::uint64_t offset = 0;
    for (const auto& tensor : tensors) {
        std::uint64_t bytes = elementSize(tensor.dtype);
        std::string shape;
        for (auto dimension : tensor.shape) {
            bytes *= dimension;
            shape += (shape.empty() ? "" : ",") + std::to_string(dimension);
        }
        // A length above 1 means that a tensor already follows the opening brace.
        if (header.size() > 1) header += ',';
        header += jsonString(tensor.name) + ":{\"dtype\":" + jsonString(tensor.dtype) + ",\"shape\":[" + shape +
                  "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + bytes) + "]}";
        offset += bytes;
    }
    dataBytes = offset;
    return header + "}";
}

// The header is not checked, so a test can pass a malformed one. With "{}" and 100 data bytes the
// file is 8 + 2 + 100 = 110 bytes long.
void writeSafetensors(const fs::path& file, std::string_view header, std::uint64_t dataBytes) {
    std::string bytes;
    appendLittleEndian(bytes, header.size(), 8);
    bytes += header;
    writeFile(file, bytes);
    padSparse(file, bytes.size() + dataBytes);
}

std::uint64_t writeSafetensors(const fs::path& file, const std::vector<TensorSpec>& tensors) {
    std::uint64_t dataBytes = 0;
    std::string header = safetensorsHeader(tensors, dataBytes);
    writeSafetensors(file, header, dataBytes);
    return 8 + header.size() + dataBytes;
}

std::uint64_t writeSafetensors(const fs::path& file, std::uint64_t dataBytes, const std::string& tensor) {
    // U8 takes one byte per element, so the single dimension equals the byte count.
    return writeSafetensors(file, std::vector<TensorSpec>{{tensor, "U8", {dataBytes}}});
}

std::string ggmlHeaderBytes(const GGMLHeader& h) {
    std::string bytes = "lmgg"; // 0x67676D6C little-endian
    // This list fixes the order in the file. Eleven values of 4 bytes after the 4 magic bytes make
    // 48.
    for (std::uint32_t value : {h.vocabularySize, h.audioContext, h.audioState, h.audioHeads, h.audioLayers,
                                h.textContext, h.textState, h.textHeads, h.textLayers, h.melBins, h.weightType})
        appendLittleEndian(bytes, value, 4);
    return bytes;
}

// `totalSize` includes the 48 header bytes; a smaller value cuts the header short.
void writeGGMLFile(const fs::path& file, const GGMLHeader& header, std::uint64_t totalSize) {
    writeFile(file, ggmlHeaderBytes(header));
    padSparse(file, totalSize);
}

void writeQwenTokenizerFiles(const fs::path& folder) {
    writeFile(folder / "config.json", R"({"model_type":"qwen3_asr","architectures":["Qwen3ASRForConditionalGeneration"]})");
    writeFile(folder / "tokenizer_config.json", R"({"model_max_length":32768})");
    // The ids agree with merges.txt below: its one rule joins "a" and "b" into "ab", which has id
    // 2.
    writeFile(folder / "vocab.json", R"({"a":0,"b":1,"ab":2})");
    writeFile(folder / "merges.txt", "#version: 0.2\na b\n");
}

void writeQwenFolder(const fs::path& folder, std::uint64_t weightBytes) {
    writeQwenTokenizerFiles(folder);
    // `weightBytes` counts the data alone, so the file is larger by the length field and the
    // header.
    writeSafetensors(folder / "model.safetensors", weightBytes);
}

} // namespace ModelFixtures
