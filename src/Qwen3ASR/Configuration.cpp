/*
 * Builds the fixed model presets and converts the configuration structs to and from JSON. Each
 * preset is a function-local static, built once on first use and handed out by const reference, so
 * callers share one immutable copy. Decoding is strict: the `from_json` functions and
 * `qwen3ASRConfigFromJson` go through the small typed readers, which throw nlohmann's errors
 * instead of falling back to member defaults. Encoding writes the same keys those readers look up,
 * so a key renamed on one side must be renamed on the other.
 */
#include "Qwen3ASR/Configuration.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace Qwen3ASR {

namespace {

// The braces fill the struct by position, so this list must follow the member order of
// `Qwen3AudioEncoderConfig`. Its members are nearly all 64-bit integers, and two swapped ones
// would still compile. The last value, `convOutInputDim`, is 480 * 16 = 7680.
Qwen3AudioEncoderConfig encoderPreset(std::int64_t dModel, std::int64_t heads, std::int64_t ffn, std::int64_t layers,
                                      std::int64_t outputDim) {
    return {dModel, heads, ffn, layers, 128, 1500, outputDim, 480, 500, 50, 800, 0, 0, 0, 1e-5f, 480 * 16};
}

// Starts from the member defaults (28 layers, 16 heads, 8 key/value heads) and overrides only what
// differs.
TextDecoderConfig decoderPreset(std::int64_t hidden, std::int64_t intermediate, std::int64_t bits) {
    TextDecoderConfig c;
    c.hiddenSize = hidden;
    // Replaces the default of 64. The head width is set on its own, not derived from the hidden
    // size: 16 heads * 128 = 2048, which is twice the small preset's 1024 and equal to the large
    // preset's 2048.
    c.headDim = 128;
    c.intermediateSize = intermediate;
    c.bits = bits;
    return c;
}

// Strict member readers: a missing member or one of another kind fails the decode.
const nlohmann::json& member(const nlohmann::json& j, const char* name) {
    // Gives a non-object the same error kind as a wrongly typed member; a missing name is left to
    // `at`, which throws `out_of_range`.
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "expected an object", &j);
    return j.at(name);
}

std::int64_t integer(const nlohmann::json& j, const char* name) {
    const auto& v = member(j, name);
    // Signed and unsigned integers pass, but a number written with a fraction, such as 3.0, is
    // stored as floating point and is rejected.
    if (!v.is_number_integer()) {
        throw nlohmann::json::type_error::create(302, std::string("\"") + name + "\" must be an integer", &v);
    }
    return v.get<std::int64_t>();
}

float number(const nlohmann::json& j, const char* name) {
    const auto& v = member(j, name);
    // Integers pass too, so a `ropeTheta` written as 1000000 reads as well as 1000000.0.
    if (!v.is_number()) throw nlohmann::json::type_error::create(302, std::string("\"") + name + "\" must be a number", &v);
    return v.get<float>();
}

bool boolean(const nlohmann::json& j, const char* name) {
    const auto& v = member(j, name);
    if (!v.is_boolean()) throw nlohmann::json::type_error::create(302, std::string("\"") + name + "\" must be a boolean", &v);
    return v.get<bool>();
}

std::string text(const nlohmann::json& j, const char* name) {
    const auto& v = member(j, name);
    if (!v.is_string()) throw nlohmann::json::type_error::create(302, std::string("\"") + name + "\" must be a string", &v);
    return v.get<std::string>();
}

// Missing or null gives none.
const nlohmann::json* optionalMember(const nlohmann::json& j, const char* name) {
    // `find` on a non-object returns `end()`, so without this check a string or array would look
    // like an object whose member is absent.
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "expected an object", &j);
    const auto found = j.find(name);
    if (found == j.end() || found->is_null()) return nullptr;
    // Points into `j`, so it is valid only while `j` lives unchanged.
    return &*found;
}

} // namespace

// The output width of 1024 equals the hidden size of the small text decoder presets, as 2048 in
// `large()` equals that of the large ones. Change the two together.
const Qwen3AudioEncoderConfig& Qwen3AudioEncoderConfig::small() {
    static const auto preset = encoderPreset(896, 14, 3584, 18, 1024);
    return preset;
}
const Qwen3AudioEncoderConfig& Qwen3AudioEncoderConfig::large() {
    static const auto preset = encoderPreset(1024, 16, 4096, 24, 2048);
    return preset;
}
// The large encoder's layers and widths, but with an output of 1024 instead of 2048.
const Qwen3AudioEncoderConfig& Qwen3AudioEncoderConfig::forcedAligner() {
    static const auto preset = encoderPreset(1024, 16, 4096, 24, 1024);
    return preset;
}
const Qwen3AudioEncoderConfig& Qwen3AudioEncoderConfig::defaultConfig() { return small(); }

// The three small presets differ only in `bits` (4, 5, 8), and so do the three large ones; a size
// changed in one has to be changed in its siblings.
const TextDecoderConfig& TextDecoderConfig::small() {
    static const auto preset = decoderPreset(1024, 3072, 4);
    return preset;
}
const TextDecoderConfig& TextDecoderConfig::small5bit() {
    static const auto preset = decoderPreset(1024, 3072, 5);
    return preset;
}
const TextDecoderConfig& TextDecoderConfig::small8bit() {
    static const auto preset = decoderPreset(1024, 3072, 8);
    return preset;
}
const TextDecoderConfig& TextDecoderConfig::large() {
    static const auto preset = decoderPreset(2048, 6144, 4);
    return preset;
}
const TextDecoderConfig& TextDecoderConfig::large5bit() {
    static const auto preset = decoderPreset(2048, 6144, 5);
    return preset;
}
const TextDecoderConfig& TextDecoderConfig::large8bit() {
    static const auto preset = decoderPreset(2048, 6144, 8);
    return preset;
}

// Not the sizes of `Qwen3AudioEncoderConfig::small()`, which has 896 wide states, 14 heads and 18
// layers. Here 768 / 12 heads gives 64, which agrees with the default `headDim` left untouched.
const AudioEncoderConfig& AudioEncoderConfig::small() {
    static const AudioEncoderConfig preset = [] {
        AudioEncoderConfig c;
        c.hiddenDim = 768;
        c.numLayers = 12;
        c.numHeads = 12;
        c.ffnDim = 3072;
        return c;
    }();
    return preset;
}
const AudioEncoderConfig& AudioEncoderConfig::large() {
    static const AudioEncoderConfig preset = [] {
        AudioEncoderConfig c;
        // The only override: the remaining large values are the member defaults, so editing those
        // defaults changes this preset too.
        c.numLayers = 24;
        return c;
    }();
    return preset;
}

// Copies the shared presets, so the result can be edited freely. Token ids and timing values come
// from the member defaults.
Qwen3ASRConfig Qwen3ASRConfig::small() { return {AudioEncoderConfig::small(), TextDecoderConfig::small()}; }
Qwen3ASRConfig Qwen3ASRConfig::large() { return {AudioEncoderConfig::large(), TextDecoderConfig::large()}; }

// An empty optional is left out rather than written as null. These keys follow a different
// spelling from the camel case ones of the other structs.
void to_json(nlohmann::json& j, const RopeScaling& v) {
    j = nlohmann::json::object();
    j["type"] = v.type;
    if (v.factor) j["factor"] = *v.factor;
    if (v.originalMaxPositionEmbeddings) j["original_max_position_embeddings"] = *v.originalMaxPositionEmbeddings;
}

void from_json(const nlohmann::json& j, RopeScaling& v) {
    v.type = text(j, "type");
    const auto* factor = optionalMember(j, "factor");
    // The lookup only decides presence; `number` then reads the member again to check its kind. A
    // null factor gives none, while a factor written as a string throws.
    v.factor = factor ? std::optional<float>(number(j, "factor")) : std::nullopt;
    const auto* original = optionalMember(j, "original_max_position_embeddings");
    v.originalMaxPositionEmbeddings =
        original ? std::optional<std::int64_t>(integer(j, "original_max_position_embeddings")) : std::nullopt;
}

void to_json(nlohmann::json& j, const TextDecoderConfig& v) {
    // A braced list of two-element entries that start with a string becomes a JSON object. The
    // assignment replaces whatever `j` held, so the optional member can only be added after it.
    j = {{"vocabSize", v.vocabSize},
         {"hiddenSize", v.hiddenSize},
         {"numLayers", v.numLayers},
         {"numHeads", v.numHeads},
         {"numKVHeads", v.numKVHeads},
         {"headDim", v.headDim},
         {"intermediateSize", v.intermediateSize},
         {"maxPositionEmbeddings", v.maxPositionEmbeddings},
         {"rmsNormEps", v.rmsNormEps},
         {"ropeTheta", v.ropeTheta},
         {"tieWordEmbeddings", v.tieWordEmbeddings},
         {"groupSize", v.groupSize},
         {"bits", v.bits}};
    if (v.ropeScaling) j["ropeScaling"] = *v.ropeScaling;
}

// Members are assigned one at a time, so a throw halfway leaves `v` partly overwritten.
// `j.get<TextDecoderConfig>()` avoids that for its caller because it fills a fresh value.
void from_json(const nlohmann::json& j, TextDecoderConfig& v) {
    v.vocabSize = integer(j, "vocabSize");
    v.hiddenSize = integer(j, "hiddenSize");
    v.numLayers = integer(j, "numLayers");
    v.numHeads = integer(j, "numHeads");
    v.numKVHeads = integer(j, "numKVHeads");
    v.headDim = integer(j, "headDim");
    v.intermediateSize = integer(j, "intermediateSize");
    v.maxPositionEmbeddings = integer(j, "maxPositionEmbeddings");
    v.rmsNormEps = number(j, "rmsNormEps");
    v.ropeTheta = number(j, "ropeTheta");
    const auto* scaling = optionalMember(j, "ropeScaling");
    // `get` dispatches to the `RopeScaling` reader above, so a present object must carry its
    // `type` even though the whole block is optional.
    v.ropeScaling = scaling ? std::optional<RopeScaling>(scaling->get<RopeScaling>()) : std::nullopt;
    v.tieWordEmbeddings = boolean(j, "tieWordEmbeddings");
    v.groupSize = integer(j, "groupSize");
    v.bits = integer(j, "bits");
}

void to_json(nlohmann::json& j, const AudioEncoderConfig& v) {
    j = {{"inputDim", v.inputDim},
         {"hiddenDim", v.hiddenDim},
         {"numLayers", v.numLayers},
         {"numHeads", v.numHeads},
         {"kernelSize", v.kernelSize},
         {"headDim", v.headDim},
         {"ffnDim", v.ffnDim},
         {"maxSourcePositions", v.maxSourcePositions},
         {"layerNormEps", v.layerNormEps},
         {"attentionDropout", v.attentionDropout},
         {"dropoutRate", v.dropoutRate},
         {"layerdrop", v.layerdrop},
         {"numMelBins", v.numMelBins},
         {"projectorHiddenAct", v.projectorHiddenAct}};
}

// Unknown keys are ignored. Floats survive a round trip exactly, since JSON holds them as doubles
// and narrowing back restores the same float.
void from_json(const nlohmann::json& j, AudioEncoderConfig& v) {
    v.inputDim = integer(j, "inputDim");
    v.hiddenDim = integer(j, "hiddenDim");
    v.numLayers = integer(j, "numLayers");
    v.numHeads = integer(j, "numHeads");
    v.kernelSize = integer(j, "kernelSize");
    v.headDim = integer(j, "headDim");
    v.ffnDim = integer(j, "ffnDim");
    v.maxSourcePositions = integer(j, "maxSourcePositions");
    v.layerNormEps = number(j, "layerNormEps");
    v.attentionDropout = number(j, "attentionDropout");
    v.dropoutRate = number(j, "dropoutRate");
    v.layerdrop = number(j, "layerdrop");
    v.numMelBins = integer(j, "numMelBins");
    v.projectorHiddenAct = text(j, "projectorHiddenAct");
}

void to_json(nlohmann::json& j, const Qwen3ASRConfig& v) {
    // The two nested structs are converted by their own `to_json` overloads.
    j = {{"audioEncoder", v.audioEncoder},   {"textDecoder", v.textDecoder}, {"audioTokenIndex", v.audioTokenIndex},
         {"eosTokenId", v.eosTokenId},       {"padTokenId", v.padTokenId},   {"classifyNum", v.classifyNum},
         {"timestampSegmentTime", v.timestampSegmentTime}};
}

// A named function because `get<T>()` with an ordinary `from_json` needs a default constructor,
// which `Qwen3ASRConfig` lacks. Both nested objects are therefore decoded first and passed to the
// constructor, and the scalars overwrite its defaults afterwards.
Qwen3ASRConfig qwen3ASRConfigFromJson(const nlohmann::json& j) {
    Qwen3ASRConfig c(member(j, "audioEncoder").get<AudioEncoderConfig>(), member(j, "textDecoder").get<TextDecoderConfig>());
    c.audioTokenIndex = integer(j, "audioTokenIndex");
    c.eosTokenId = integer(j, "eosTokenId");
    c.padTokenId = integer(j, "padTokenId");
    c.classifyNum = integer(j, "classifyNum");
    c.timestampSegmentTime = number(j, "timestampSegmentTime");
    return c;
}

} // namespace Qwen3ASR
