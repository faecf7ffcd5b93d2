/*
 * Decides whether a model folder holds exactly the build that an engine id calls for, reading only
 * the configuration and the headers of the weight files, not the tensor data. The caller reads the
 * configuration first and hands it to the validation, which checks its numbers, then the folder
 * listing, then gathers the headers of the given files into one map and compares that with the
 * recogniser's own list of tensors. Signs of a different build end in the incompatible-model
 * error, while extra, duplicate, missing or ill-fitting weights end in a load failure with its own
 * message.
 */
#include "Hushwright/Recognition/QwenBundleCheck.h"

#include "Hushwright/Recognition/SpeechRecognitionEngine.h"
#include "Qwen3ASR/Recogniser.h"
#include "Qwen3ASR/WeightLoader.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <map>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;
using VoiceCore::EngineID;
using VoiceCore::JsonValue;

namespace Hushwright::QwenBundleCheck {
namespace {

constexpr const char* extraWeightsMessage = "未検証の追加重みファイルがあります";
constexpr const char* duplicateMessage = "重複した重みがあります";
constexpr const char* missingWeightsMessage =
    "音声・言語モデルの重みが不足しています。対応するモデル一式を選択してください";
constexpr const char* mismatchedFilesMessage =
    "モデルの形式または内容が対応していません。対応するモデル一式を指定してください。";

// The numbers a configuration must state for one build. The bit width is also used to derive the
// expected decoder tensors and to recognise weights packed at another width.
struct Build {
    std::int64_t bits;
    std::int64_t audioHidden;
    std::int64_t audioLayers;
    std::int64_t melBins;
    std::int64_t textHidden;
    std::int64_t textLayers;
    std::int64_t vocabulary;
    std::int64_t groupSize;
};

// Values are given by position and share one type, so reordering the fields of Build without
// reordering these would still compile and check the wrong numbers.
constexpr Build qwen06Build{8, 896, 18, 128, 1024, 28, 151936, 64};
constexpr Build qwen17Build{4, 1024, 24, 128, 2048, 28, 151936, 64};

// Any id other than qwen17 is held to the qwen06 build, the same split that expectedTensors makes.
const Build& buildFor(EngineID id) { return id == EngineID::qwen17 ? qwen17Build : qwen06Build; }

[[noreturn]] void incompatible() { throw EngineError::incompatibleModel(); }

// Static, because objectAt hands out references to it that outlive the call. Every lookup in it
// misses, so an absent section ends as an incompatible model in requireWholeNumber.
const JsonValue& emptyObject() {
    static const JsonValue empty = JsonValue::object();
    return empty;
}

// The object under `key`, or an empty one when absent or of another type.
const JsonValue& objectAt(const JsonValue& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return emptyObject();
    return *it;
}

// `primary` when present, else `fallback`'s `fallbackKey` section.
const JsonValue& sectionOf(const JsonValue& config, const char* primary, const JsonValue& fallback,
                           const char* fallbackKey) {
    // Presence alone decides: a primary key holding something other than an object yields the
    // empty object, not the fallback section.
    if (config.contains(primary)) return objectAt(config, primary);
    return objectAt(fallback, fallbackKey);
}

// A JSON number (never a text or a Boolean) that reads as exactly `expected`.
void requireWholeNumber(const JsonValue& section, const char* key, std::int64_t expected,
                        const char* alternative = nullptr) {
    auto it = section.find(key);
    // The alternative name counts only when the first is absent; a wrong value under the first
    // name is not rescued by a right one here.
    if (it == section.end() && alternative != nullptr) it = section.find(alternative);
    if (it == section.end() || !it->is_number()) incompatible();
    // Compared as a double, so 8 and 8.0 both match an expected 8, while 8.5 does not. The
    // expected numbers are small enough to be exact in a double.
    const double value = it->get<double>();
    if (!std::isfinite(value) || value != static_cast<double>(expected)) incompatible();
}

void checkConfiguration(const JsonValue& config, const Build& build) {
    if (!config.is_object() || config.empty()) incompatible();
    // Two layouts are accepted: audio and text sections at the top level, or both nested under the
    // thinker section. The alternative key names below serve the same purpose, and each section is
    // chosen on its own.
    const JsonValue& thinker = objectAt(config, "thinker_config");
    const JsonValue& audio = sectionOf(config, "audio_encoder", thinker, "audio_config");
    const JsonValue& text = sectionOf(config, "text_decoder", thinker, "text_config");
    const JsonValue& quantisation = config.contains("quantization_config") ? objectAt(config, "quantization_config")
                                                                           : objectAt(config, "quantization");

    auto modelType = config.find("model_type");
    if (modelType == config.end() || !modelType->is_string() || modelType->get<std::string>() != "qwen3_asr") {
        incompatible();
    }
    if (quantisation.empty()) incompatible();
    requireWholeNumber(quantisation, "bits", build.bits);
    requireWholeNumber(audio, "hidden_dim", build.audioHidden, "d_model");
    requireWholeNumber(audio, "num_layers", build.audioLayers, "encoder_layers");
    requireWholeNumber(audio, "num_mel_bins", build.melBins);
    requireWholeNumber(text, "hidden_size", build.textHidden);
    requireWholeNumber(text, "num_layers", build.textLayers, "num_hidden_layers");
    requireWholeNumber(text, "vocab_size", build.vocabulary);
    requireWholeNumber(quantisation, "group_size", build.groupSize);
}

// Both sides of the file comparison go through this, so that a relative path or a symbolic link
// does not make one file look like two.
fs::path resolved(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

void addSafetensorsEntries(const fs::path& folder, std::set<fs::path>& into) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".safetensors") into.insert(resolved(entry.path()));
    }
}

// Compares whole path components, not characters: /models/qwen-old is not inside /models/qwen,
// though the text begins alike. The root counts as inside itself.
bool isInside(const fs::path& path, const fs::path& root) {
    auto [rootEnd, pathIt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return rootEnd == root.end();
}

// Validation accepts index-named files in sub-folders, so every folder inside the
// model folder that holds a given file is listed too: like is compared with like.
// A given file outside the model folder is never listed and so stays refused.
void checkNoExtraWeightFiles(const fs::path& directory, const std::vector<fs::path>& files) {
    std::set<fs::path> given;
    for (const auto& file : files) given.insert(resolved(file));

    std::set<fs::path> present;
    addSafetensorsEntries(directory, present);
    const fs::path root = resolved(directory);
    // Starts with the root, which has just been listed; the insert below then lets each further
    // folder be listed once, however many given files it holds.
    std::set<fs::path> listed{root};
    for (const auto& file : given) {
        const fs::path folder = file.parent_path();
        if (isInside(folder, root) && listed.insert(folder).second && fs::is_directory(folder)) {
            addSafetensorsEntries(folder, present);
        }
    }
    // Equality works both ways. With only sub/a.safetensors given, a sub/b.safetensors beside it
    // makes the sets differ, and so does a given file that the listing did not find.
    if (present != given) throw EngineError::loadFailed(extraWeightsMessage);
}

// Owns one descriptor for its lifetime; copying is deleted because two owners would close it
// twice. If opening fails the constructor throws, so the destructor does not run on an invalid
// descriptor.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    ~ReadOnlyFile() { ::close(fd_); }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Up to `count` bytes; fewer only at the end of the file.
    std::string read(std::size_t count) {
        std::string bytes(count, '\0');
        std::size_t done = 0;
        // One system call may deliver less than was asked for, so reading goes on until the count
        // is met or the file ends. An interrupted call is simply repeated.
        while (done < count) {
            const ssize_t n = ::read(fd_, bytes.data() + done, count - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        bytes.resize(done);
        return bytes;
    }

private:
    int fd_;
};

// What a header says of one tensor; a malformed entry keeps an empty type.
struct HeaderTensor {
    std::string dtype;
    MLXCommon::Shape shape;
};

HeaderTensor headerTensor(const JsonValue& entry) {
    HeaderTensor out;
    if (!entry.is_object()) return out;
    const auto dtype = entry.find("dtype");
    const auto shape = entry.find("shape");
    if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array()) return out;
    for (const auto& size : *shape) {
        if (!size.is_number_unsigned()) return out;
        out.shape.push_back(static_cast<std::int64_t>(size.get<std::uint64_t>()));
    }
    // Set last, so that a bad shape entry leaves the type empty even when some sizes were already
    // stored. No error is raised here; the comparison in validate deals with the entry if its name
    // is expected.
    out.dtype = dtype->get<std::string>();
    return out;
}

// Whether `found` is the packed weight `expected` quantised to another bit width, or
// not quantised at all: the same rows, and inputs that agree with the expected ones.
bool otherBitWidth(const HeaderTensor& found, const Qwen3ASR::WeightLoader::ExpectedTensor& expected,
                   std::int64_t bits) {
    if (!expected.packed || found.shape.size() != expected.shape.size() || expected.shape.empty()) return false;
    if (!std::equal(expected.shape.begin(), expected.shape.end() - 1, found.shape.begin())) return false;
    // Packed weights sit in 32-bit words, so 256 columns at 8 bits stand for 256 * 32 / 8 = 1024
    // inputs. A float tensor has one column per input and must show 1024. A U32 tensor with 128
    // columns holds 4096 bits per row, 4 per input, and so counts as another width.
    const std::int64_t inputs = expected.shape.back() * 32 / bits;
    const std::int64_t columns = found.shape.back();
    if (found.dtype == "F32" || found.dtype == "F16" || found.dtype == "BF16") return columns == inputs;
    if (found.dtype != "U32" || inputs <= 0 || columns <= 0 || columns > inputs) return false;
    const std::int64_t packedBits = columns * 32;
    if (packedBits % inputs != 0) return false;
    const std::int64_t width = packedBits / inputs;
    // A mismatch at the expected width has some other cause and is not reported as the other
    // build.
    return width != bits && (width == 2 || width == 3 || width == 4 || width == 5 || width == 6 || width == 8);
}

void collectTensors(const fs::path& file, std::map<std::string, HeaderTensor>& seen) {
    ReadOnlyFile handle(file);
    const std::string prefix = handle.read(8);
    if (prefix.size() < 8) incompatible();
    std::uint64_t length = 0;
    // The safetensors prefix is a little-endian length, so the loop starts at the last byte: 10 02
    // followed by six zero bytes gives 2, then 2 * 256 + 16 = 528. The unsigned cast keeps bytes
    // from 0x80 upwards from being sign-extended.
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(prefix[static_cast<std::size_t>(i)]);
    // Must precede the read, which allocates the full count before it reads anything.
    if (length > maximumHeaderBytes) incompatible();
    const std::string header = handle.read(static_cast<std::size_t>(length));
    if (header.empty() || header.size() < length) incompatible();

    const JsonValue parsed = VoiceCore::json::parse(header);
    if (!parsed.is_object()) incompatible();
    for (const auto& [name, value] : parsed.items()) {
        if (name == "__metadata__") continue;
        // The map is shared by all files of the model, so a name that occurs in two files is
        // caught here as well.
        if (!seen.emplace(name, headerTensor(value)).second) throw EngineError::loadFailed(duplicateMessage);
    }
}

} // namespace

JsonValue readConfiguration(const fs::path& folder) {
    const fs::path file = folder / "config.json";
    ReadOnlyFile handle(file);
    std::string text;
    // A block comes back empty only at the end of the file, which ends the loop. A configuration
    // that is not an object is returned as an empty one, and checkConfiguration refuses that.
    for (std::string block; !(block = handle.read(1 << 16)).empty();) text += block;
    JsonValue config = VoiceCore::json::parse(text);
    return config.is_object() ? config : JsonValue::object();
}

Qwen3ASR::WeightLoader::ExpectedTensors expectedTensors(EngineID id) {
    const auto size = id == EngineID::qwen17 ? Qwen3ASR::ASRModelSize::large : Qwen3ASR::ASRModelSize::small;
    auto tensors = Qwen3ASR::WeightLoader::expectedEncoderTensors(Qwen3ASR::ASRModelSizes::audioConfig(size));
    // The bit width goes into the text configuration only; the encoder's tensors follow from the
    // model size alone.
    tensors.merge(Qwen3ASR::WeightLoader::expectedDecoderTensors(
        Qwen3ASR::ASRModelSizes::textConfig(size, static_cast<int>(buildFor(id).bits))));
    return tensors;
}

std::set<std::string> expectedTensorNames(EngineID id) {
    std::set<std::string> names;
    for (const auto& [name, tensor] : expectedTensors(id)) names.insert(name);
    return names;
}

void validate(const fs::path& directory, const std::vector<fs::path>& files, const JsonValue& config, EngineID id) {
    checkConfiguration(config, buildFor(id));
    checkNoExtraWeightFiles(directory, files);

    std::map<std::string, HeaderTensor> seen;
    for (const auto& file : files) collectTensors(file, seen);

    const auto expected = expectedTensors(id);
    // Runs to the end before any shape is compared, so a missing weight is reported ahead of a
    // misfit and the lookup with at() below cannot fail. Tensors in the files that are not
    // expected are passed over.
    for (const auto& [name, tensor] : expected) {
        if (!seen.contains(name)) throw EngineError::loadFailed(missingWeightsMessage);
    }
    // A tensor of another shape or element type would stop the recogniser at its first
    // transcription. Words packed for another bit width are the other build's quantisation;
    // anything else is files that do not fit the model.
    const std::int64_t bits = buildFor(id).bits;
    for (const auto& [name, tensor] : expected) {
        const HeaderTensor& found = seen.at(name);
        if (!Qwen3ASR::WeightLoader::tensorMismatch(name, found.dtype, found.shape, tensor)) continue;
        // The first mismatch in the order of the expected tensors decides which of the two errors
        // is thrown.
        if (otherBitWidth(found, tensor, bits)) incompatible();
        throw EngineError::loadFailed(mismatchedFilesMessage);
    }
}

} // namespace Hushwright::QwenBundleCheck
