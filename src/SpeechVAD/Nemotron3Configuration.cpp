/*
 * Turns the bytes of config.json into a Nemotron3ArtifactConfiguration and accepts only the one
 * model layout that the rest of the code is built for. load runs the whole path: it checks that
 * the file exists, reads it, has decode fill the fields by name and type, then has validate
 * compare the values. Malformed JSON, missing keys and wrong types surface as
 * ConfigurationDecodingError, while an absent file or a value that does not match raises
 * Nemotron3DiarizationError. decode alone does not validate, so its result may describe an
 * unsupported model.
 */
#include "SpeechVAD/Nemotron3Configuration.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>

#include "SpeechVAD/CompiledModels.h"

namespace SpeechVAD {

namespace {

std::string describe(Nemotron3DiarizationError::Kind kind, const std::string& text) {
    using Kind = Nemotron3DiarizationError::Kind;
    switch (kind) {
    case Kind::missingArtifact: return "Nemotron 3 local artifact is missing: " + text;
    case Kind::invalidConfiguration: return "Invalid Nemotron 3 artifact configuration: " + text;
    case Kind::incompatibleWeights: return "Incompatible Nemotron 3 weights: " + text;
    case Kind::runtime: return "Nemotron 3 inference failed: " + text;
    }
    // Reached only for a kind outside the cases above; the switch has no default.
    return text;
}

// "spkcache_update_period" -> "spkcacheUpdatePeriod"; a camel-case key stays as it is.
std::string camelCase(const std::string& key) {
    std::string out;
    bool upper = false;
    for (char c : key) {
        if (c == '_') {
            // Leading underscores are dropped without capitalising what follows, and a run of them
            // counts as one: "_a__b" becomes "aB".
            upper = !out.empty();
            continue;
        }
        // toupper is undefined for negative values other than EOF, hence the cast for bytes above
        // 127.
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

[[noreturn]] void decodingFailed(const std::string& reason) {
    throw ConfigurationDecodingError("config.json: " + reason);
}

// Looks up the members of one JSON object under camel-case names, so snake_case and camelCase
// files decode alike. It stores pointers into the object rather than copies, so the object must
// outlive it and stay unmodified.
class Fields {
public:
    explicit Fields(const nlohmann::json& object) {
        if (!object.is_object()) decodingFailed("not a JSON object");
        // If both spellings of a key occur, the later one in iteration order wins. nlohmann::json
        // sorts its keys, so "n_mels" comes after "nMels" and replaces it.
        for (auto it = object.begin(); it != object.end(); ++it) byField_[camelCase(it.key())] = &it.value();
    }
    const nlohmann::json* find(const char* field) const {
        const auto found = byField_.find(field);
        return found == byField_.end() ? nullptr : found->second;
    }
    // Only absence fails here: a key set to null is returned, and the callers' type checks then
    // reject it.
    const nlohmann::json& required(const char* field) const {
        const auto* value = find(field);
        if (!value) decodingFailed(std::string("missing key ") + field);
        return *value;
    }
    std::string text(const char* field) const {
        const auto& v = required(field);
        if (!v.is_string()) decodingFailed(std::string(field) + " is not a string");
        return v.get<std::string>();
    }
    std::int64_t integer(const char* field) const { return integerValue(required(field), field); }
    // Absent and null both mean no value, but a value of the wrong type still throws instead of
    // being ignored.
    std::optional<std::int64_t> optionalInteger(const char* field) const {
        const auto* v = find(field);
        if (!v || v->is_null()) return std::nullopt;
        return integerValue(*v, field);
    }
    std::optional<std::string> optionalText(const char* field) const {
        const auto* v = find(field);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_string()) decodingFailed(std::string(field) + " is not a string");
        return v->get<std::string>();
    }

private:
    // Accepts whole numbers written as floats, so 16000.0 gives 16000 while 16000.5 is refused.
    static std::int64_t integerValue(const nlohmann::json& v, const char* field) {
        if (v.is_number_integer()) {
            // is_number_integer also holds for unsigned values, and one above INT64_MAX would turn
            // negative in the conversion below.
            if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
                decodingFailed(std::string(field) + " does not fit a 64-bit integer");
            }
            return v.get<std::int64_t>();
        }
        if (v.is_number_float()) {
            const double d = v.get<double>();
            // The bound lies just under 2^63 (about 9.223e18), beyond which casting a double to
            // int64_t is undefined.
            if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 9.2e18) return static_cast<std::int64_t>(d);
        }
        decodingFailed(std::string(field) + " is not an integer");
    }
    std::map<std::string, const nlohmann::json*> byField_;
};

} // namespace

// description_ is built from the members, not the parameters, since text has been moved from by
// then. This needs kind_ and text_ to be declared before description_ in the class.
Nemotron3DiarizationError::Nemotron3DiarizationError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), description_(describe(kind_, text_)) {}

Nemotron3DiarizationError Nemotron3DiarizationError::missingArtifact(const std::filesystem::path& path) {
    return {Kind::missingArtifact, path.string()};
}
Nemotron3DiarizationError Nemotron3DiarizationError::invalidConfiguration(std::string message) {
    return {Kind::invalidConfiguration, std::move(message)};
}
Nemotron3DiarizationError Nemotron3DiarizationError::incompatibleWeights(std::string message) {
    return {Kind::incompatibleWeights, std::move(message)};
}
Nemotron3DiarizationError Nemotron3DiarizationError::runtime(std::string message) {
    return {Kind::runtime, std::move(message)};
}

Nemotron3ArtifactConfiguration Nemotron3ArtifactConfiguration::decode(std::string_view json) {
    // With exceptions turned off, the parser returns a discarded value on bad input, which becomes
    // the same error type as other decoding failures.
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded()) decodingFailed("not valid JSON");
    const Fields f(parsed);
    Nemotron3ArtifactConfiguration c;
    c.modelType = f.text("modelType");
    c.sourceModel = f.text("sourceModel");
    c.sourceRevision = f.text("sourceRevision");
    c.dtype = f.text("dtype");
    c.sampleRate = f.integer("sampleRate");
    c.nMels = f.integer("nMels");
    c.dModel = f.integer("dModel");
    c.tfModel = f.integer("tfModel");
    c.numLayers = f.integer("numLayers");
    c.numHeads = f.integer("numHeads");
    c.numSpeakers = f.integer("numSpeakers");
    c.subsamplingFactor = f.integer("subsamplingFactor");
    c.upsampleFactor = f.integer("upsampleFactor");
    c.spkcacheLen = f.integer("spkcacheLen");
    c.fifoLen = f.integer("fifoLen");
    c.chunkLen = f.integer("chunkLen");
    c.rightContext = f.integer("rightContext");
    c.spkcacheUpdatePeriod = f.integer("spkcacheUpdatePeriod");
    // The quantization object itself is mandatory, though each entry read from it may be absent.
    const auto& q = f.required("quantization");
    if (!q.is_object()) decodingFailed("quantization is not an object");
    const Fields qf(q);
    c.quantization.groupSize = qf.optionalInteger("groupSize");
    c.quantization.bits = qf.optionalInteger("bits");
    c.quantization.mode = qf.optionalText("mode");
    return c;
}

Nemotron3ArtifactConfiguration Nemotron3ArtifactConfiguration::load(const std::filesystem::path& folder) {
    const auto path = folder / "config.json";
    std::error_code ec;
    // The error_code overload returns false when the path cannot be queried, so that case is
    // reported as a missing artifact too instead of throwing a filesystem error.
    if (!std::filesystem::exists(path, ec)) throw Nemotron3DiarizationError::missingArtifact(path);
    auto config = decode(readConfigurationFile(path));
    config.validate();
    return config;
}

void Nemotron3ArtifactConfiguration::validate() const {
    if (modelType != "nemotron3_diarization" || sourceModel != "nvidia/Nemotron-3-Diarization" ||
        sourceRevision != "a435e9867d79e789e90053f9b6d6834053af564a") {
        throw Nemotron3DiarizationError::invalidConfiguration("bundle must use the pinned final Nemotron 3 checkpoint");
    }
    if (dtype != "int8") throw Nemotron3DiarizationError::invalidConfiguration("only the INT8 export is supported");
    const std::int64_t found[] = {sampleRate, nMels,       dModel,  tfModel, numLayers,    numHeads,
                                  numSpeakers, subsamplingFactor, upsampleFactor, spkcacheLen, fifoLen,
                                  chunkLen,   rightContext, spkcacheUpdatePeriod};
    // Paired with found by position, so both lists must keep the same order and length: index 11,
    // for instance, compares chunkLen with 340. A single difference rejects the configuration.
    const std::int64_t expected[] = {16000, 128, 512, 192, 31, 8, 8, 8, 8, 264, 40, 340, 40, 300};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        if (found[i] != expected[i]) {
            throw Nemotron3DiarizationError::invalidConfiguration(
                "artifact geometry does not match the supported offline graph");
        }
    }
}

} // namespace SpeechVAD
