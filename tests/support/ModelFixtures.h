#pragma once
// Writers of small model files for tests: safetensors files and Qwen3-ASR
// folders, GGML (Whisper) headers, and sparse padding so that files reach
// the 64 MiB minimum sizes without writing 64 MiB.
//
//   ModelFixtures::TemporaryFolder dir;
//   ModelFixtures::writeQwenFolder(dir.path());          // passes validateQwen
//   ModelFixtures::writeGGMLFile(dir.path() / "m.bin", {}, 64 << 20);
//
// Every function throws std::runtime_error when the file system refuses.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ModelFixtures {

inline constexpr std::uint64_t kMiB = 1024 * 1024;
// The size the application demands of a Whisper file and of Qwen weights.
inline constexpr std::uint64_t kMinimumModelBytes = 64 * kMiB;

// A fresh folder under the system's temporary folder, removed on destruction.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes `contents` (creating parent folders).
void writeFile(const std::filesystem::path& file, std::string_view contents);
// Extends (or cuts) the file to `size` bytes; the extension is a hole.
void padSparse(const std::filesystem::path& file, std::uint64_t size);

struct TensorSpec {
    std::string name;
    std::string dtype = "F32";
    std::vector<std::uint64_t> shape;
};

// Byte size of one element of a safetensors dtype (0 when unknown).
std::uint64_t elementSize(std::string_view dtype);

// A header JSON text that lays the tensors out contiguously in order;
// `dataBytes` receives the size of the data section it describes.
std::string safetensorsHeader(const std::vector<TensorSpec>& tensors, std::uint64_t& dataBytes);

// Writes the 8-byte length, `header` as given, and `dataBytes` of zeros (a hole).
void writeSafetensors(const std::filesystem::path& file, std::string_view header, std::uint64_t dataBytes);
// Writes a valid file holding the tensors; returns its size.
std::uint64_t writeSafetensors(const std::filesystem::path& file, const std::vector<TensorSpec>& tensors);
// A valid file with one U8 tensor named `tensor` of `dataBytes` elements.
std::uint64_t writeSafetensors(const std::filesystem::path& file, std::uint64_t dataBytes,
                               const std::string& tensor = "model.weight");

// The eleven hyper-parameters after the GGML magic, in file order.
struct GGMLHeader {
    std::uint32_t vocabularySize = 51866;
    std::uint32_t audioContext = 1500;
    std::uint32_t audioState = 1280;
    std::uint32_t audioHeads = 20;
    std::uint32_t audioLayers = 32;
    std::uint32_t textContext = 448;
    std::uint32_t textState = 1280;
    std::uint32_t textHeads = 20;
    std::uint32_t textLayers = 4;
    std::uint32_t melBins = 128;
    std::uint32_t weightType = 8;
};

// The 48 header bytes: magic 6C 6D 67 67 and the hyper-parameters.
std::string ggmlHeaderBytes(const GGMLHeader& header);
// Writes the header and pads the file (sparse) to `totalSize` bytes.
void writeGGMLFile(const std::filesystem::path& file, const GGMLHeader& header, std::uint64_t totalSize);

// The small files of a Qwen3-ASR folder: config.json ("qwen3_asr"),
// tokenizer_config.json, vocab.json and merges.txt.
void writeQwenTokenizerFiles(const std::filesystem::path& folder);
// A complete folder that passes validation: the tokenizer files and one
// model.safetensors of `weightBytes` data bytes (sparse).
void writeQwenFolder(const std::filesystem::path& folder, std::uint64_t weightBytes = kMinimumModelBytes);

} // namespace ModelFixtures
