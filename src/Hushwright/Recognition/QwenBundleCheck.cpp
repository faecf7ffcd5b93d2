#include "Hushwright/Recognition/QwenBundleCheck.h"

#include "Hushwright/Recognition/SpeechRecognitionEngine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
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

constexpr Build qwen06Build{8, 896, 18, 128, 1024, 28, 151936, 64};
constexpr Build qwen17Build{4, 1024, 24, 128, 2048, 28, 151936, 64};
constexpr int textLayerCount = 28;

const Build& buildFor(EngineID id) { return id == EngineID::qwen17 ? qwen17Build : qwen06Build; }

[[noreturn]] void incompatible() { throw EngineError::incompatibleModel(); }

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
    if (config.contains(primary)) return objectAt(config, primary);
    return objectAt(fallback, fallbackKey);
}

// A JSON number (never a text or a Boolean) that reads as exactly `expected`.
void requireWholeNumber(const JsonValue& section, const char* key, std::int64_t expected,
                        const char* alternative = nullptr) {
    auto it = section.find(key);
    if (it == section.end() && alternative != nullptr) it = section.find(alternative);
    if (it == section.end() || !it->is_number()) incompatible();
    const double value = it->get<double>();
    if (!std::isfinite(value) || value != static_cast<double>(expected)) incompatible();
}

void checkConfiguration(const JsonValue& config, const Build& build) {
    if (!config.is_object() || config.empty()) incompatible();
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

fs::path resolved(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

void addSafetensorsEntries(const fs::path& folder, std::set<fs::path>& into) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".safetensors") into.insert(resolved(entry.path()));
    }
}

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
    std::set<fs::path> listed{root};
    for (const auto& file : given) {
        const fs::path folder = file.parent_path();
        if (isInside(folder, root) && listed.insert(folder).second && fs::is_directory(folder)) {
            addSafetensorsEntries(folder, present);
        }
    }
    if (present != given) throw EngineError::loadFailed(extraWeightsMessage);
}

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

void collectTensorNames(const fs::path& file, std::set<std::string>& seen) {
    ReadOnlyFile handle(file);
    const std::string prefix = handle.read(8);
    if (prefix.size() < 8) incompatible();
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(prefix[static_cast<std::size_t>(i)]);
    if (length > maximumHeaderBytes) incompatible();
    const std::string header = handle.read(static_cast<std::size_t>(length));
    if (header.empty() || header.size() < length) incompatible();

    const JsonValue parsed = VoiceCore::json::parse(header);
    if (!parsed.is_object()) incompatible();
    for (const auto& [name, value] : parsed.items()) {
        if (name == "__metadata__") continue;
        if (!seen.insert(name).second) throw EngineError::loadFailed(duplicateMessage);
    }
}

} // namespace

JsonValue readConfiguration(const fs::path& folder) {
    const fs::path file = folder / "config.json";
    ReadOnlyFile handle(file);
    std::string text;
    for (std::string block; !(block = handle.read(1 << 16)).empty();) text += block;
    JsonValue config = VoiceCore::json::parse(text);
    return config.is_object() ? config : JsonValue::object();
}

std::set<std::string> expectedTensorNames(EngineID id) {
    const Build& build = buildFor(id);
    std::set<std::string> names;
    auto add = [&names](const std::string& stem, std::initializer_list<const char*> suffixes) {
        for (const char* suffix : suffixes) names.insert(stem + suffix);
    };
    for (const char* part : {"conv2d1", "conv2d2", "conv2d3", "ln_post", "proj1", "proj2"}) {
        add(std::string("audio_tower.") + part, {".weight", ".bias"});
    }
    add("audio_tower.conv_out", {".weight"});
    for (std::int64_t n = 0; n < build.audioLayers; ++n) {
        const std::string layer = "audio_tower.layers." + std::to_string(n) + ".";
        for (const char* part : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.out_proj",
                                 "self_attn_layer_norm", "final_layer_norm", "fc1", "fc2"}) {
            add(layer + part, {".weight", ".bias"});
        }
    }
    add("model.embed_tokens", {".weight", ".scales", ".biases"});
    add("model.norm", {".weight"});
    for (int n = 0; n < textLayerCount; ++n) {
        const std::string layer = "model.layers." + std::to_string(n) + ".";
        for (const char* part : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                                 "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"}) {
            add(layer + part, {".weight", ".scales", ".biases"});
        }
        for (const char* part : {"self_attn.q_norm", "self_attn.k_norm", "input_layernorm", "post_attention_layernorm"}) {
            add(layer + part, {".weight"});
        }
    }
    return names;
}

void validate(const fs::path& directory, const std::vector<fs::path>& files, const JsonValue& config, EngineID id) {
    checkConfiguration(config, buildFor(id));
    checkNoExtraWeightFiles(directory, files);

    std::set<std::string> seen;
    for (const auto& file : files) collectTensorNames(file, seen);

    for (const auto& name : expectedTensorNames(id)) {
        if (!seen.contains(name)) throw EngineError::loadFailed(missingWeightsMessage);
    }
}

} // namespace Hushwright::QwenBundleCheck
