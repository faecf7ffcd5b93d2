/*
 * Reads and checks the config.json of a Community-1 bundle, validates speaker bounds, and builds
 * the errors for both and for inference. Loading reads the file, decodes it into a manifest field
 * by field, then compares the model type, sample rate and PLDA dimension with the fixed values and
 * checks the file names. Decoding reports problems as standard exceptions, which loading turns
 * into invalid-bundle errors naming the file.
 */
#include "SpeechVAD/Community1Configuration.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace SpeechVAD {

// The message is composed once, from the members, because the parameters have already been moved
// from. The stage appears only in inference errors; the other two factories leave it empty.
Community1Error::Community1Error(Kind kind, std::string stage, std::string reason)
    : kind_(kind), stage_(std::move(stage)), reason_(std::move(reason)) {
    switch (kind_) {
    case Kind::invalidBundle: description_ = "Invalid Community-1 bundle: " + reason_; break;
    case Kind::invalidSpeakerBounds: description_ = "Invalid Community-1 speaker bounds: " + reason_; break;
    case Kind::inference: description_ = "Community-1 " + stage_ + " inference failed: " + reason_; break;
    }
}

Community1Error Community1Error::invalidBundle(std::string reason) {
    return Community1Error(Kind::invalidBundle, {}, std::move(reason));
}
Community1Error Community1Error::invalidSpeakerBounds(std::string reason) {
    return Community1Error(Kind::invalidSpeakerBounds, {}, std::move(reason));
}
Community1Error Community1Error::inference(std::string stage, std::string reason) {
    return Community1Error(Kind::inference, std::move(stage), std::move(reason));
}

namespace {

using nlohmann::json;

// The path serves only the message, so a missing "model" is reported as "segmentation.model". The
// returned reference points into the parsed document and must not outlive it.
const json& member(const json& object, const char* key, const char* path) {
    const auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error(std::string("missing key \"") + path + "\"");
    return *it;
}

std::string text(const json& object, const char* key, const char* path) {
    const json& v = member(object, key, path);
    if (!v.is_string()) throw std::runtime_error(std::string("\"") + path + "\" is not a string");
    return v.get<std::string>();
}

// The range is tested on the JSON value before conversion, so 3000000000 is refused rather than
// narrowed. A number written as 16000.0 is refused too, as it parses as floating point.
int integer(const json& object, const char* key, const char* path) {
    const json& v = member(object, key, path);
    if (!v.is_number_integer() || v < INT32_MIN || v > INT32_MAX) {
        throw std::runtime_error(std::string("\"") + path + "\" is not an integer");
    }
    return v.get<int>();
}

const json& object(const json& parent, const char* key, const char* path) {
    const json& v = member(parent, key, path);
    if (!v.is_object()) throw std::runtime_error(std::string("\"") + path + "\" is not an object");
    return v;
}

// A name the bundle joins to its folder: relative, and no component climbs out.
void requireInside(const std::string& name, const char* key) {
    // The name is judged by its components alone: "models/a" passes, while "/a", an empty name and
    // "../a" fail. Even "a/../b" fails, although it would end up inside.
    const std::filesystem::path p(name);
    bool inside = !name.empty() && !p.is_absolute() && !p.has_root_name() && !p.has_root_directory();
    for (const auto& part : p) inside = inside && part != "..";
    if (!inside) {
        throw Community1Error::invalidBundle(std::string(key) + " '" + name +
                                             "' is not a relative path inside the bundle");
    }
}

} // namespace

// Checks only presence and type, and ignores unknown keys. The values themselves are checked in
// load, so a manifest taken straight from here may still name another model type or a path outside
// the bundle.
Community1BundleManifest Community1BundleManifest::decode(const std::string& bytes) {
    const json root = json::parse(bytes);  // throws json::parse_error with its description
    if (!root.is_object()) throw std::runtime_error("the top-level value is not an object");
    Community1BundleManifest m;
    m.modelType = text(root, "model_type", "model_type");
    m.sampleRate = integer(root, "sample_rate", "sample_rate");
    const json& seg = object(root, "segmentation", "segmentation");
    // The values are placed by position, so their order must follow the order of the struct's
    // fields; the same holds for the two groups below.
    m.segmentation = {text(seg, "model", "segmentation.model"), text(seg, "input_name", "segmentation.input_name"),
                      text(seg, "output_name", "segmentation.output_name")};
    const json& emb = object(root, "embedding", "embedding");
    m.embedding = {text(emb, "model", "embedding.model"),
                   text(emb, "waveform_input_name", "embedding.waveform_input_name"),
                   text(emb, "weights_input_name", "embedding.weights_input_name"),
                   text(emb, "output_name", "embedding.output_name")};
    const json& plda = object(root, "plda", "plda");
    m.plda = {integer(plda, "dimension", "plda.dimension"), text(plda, "weights", "plda.weights")};
    return m;
}

Community1BundleManifest Community1BundleManifest::load(const std::filesystem::path& bundle) {
    const auto file = bundle / "config.json";
    Community1BundleManifest m;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error(std::strerror(errno));
        std::ostringstream bytes;
        // An empty file leaves an empty string, which the parser rejects, so it also ends as an
        // invalid-bundle error.
        bytes << in.rdbuf();
        if (in.bad()) throw std::runtime_error("read error");
        m = decode(bytes.str());
    } catch (const std::exception& e) {
        throw Community1Error::invalidBundle("could not decode " + file.string() + ": " + e.what());
    }
    // From here on the manifest is complete, and each check throws its own message about the first
    // value that does not fit.
    if (m.modelType != kModelType) {
        throw Community1Error::invalidBundle("config.json has model_type '" + m.modelType + "'");
    }
    if (m.sampleRate != Community1Config::sampleRate) {
        throw Community1Error::invalidBundle("expected " + std::to_string(Community1Config::sampleRate) + " Hz, got " +
                                             std::to_string(m.sampleRate) + " Hz");
    }
    if (m.plda.dimension != Community1Config::pldaDimension) {
        throw Community1Error::invalidBundle("expected " + std::to_string(Community1Config::pldaDimension) +
                                             "-dimensional PLDA");
    }
    requireInside(m.segmentation.model, "segmentation.model");
    requireInside(m.embedding.model, "embedding.model");
    requireInside(m.plda.weights, "plda.weights");
    return m;
}

// The minimum and maximum are checked even when an exact count is set, so exact 2 with minimum 0
// still throws. Equal minimum and maximum are allowed; minimum 3 with maximum 2 is not.
void Community1SpeakerBounds::validate() const {
    if (exact && *exact < 1) throw Community1Error::invalidSpeakerBounds("exact must be at least one");
    if (minimum < 1) throw Community1Error::invalidSpeakerBounds("minimum must be at least one");
    if (maximum && *maximum < minimum) throw Community1Error::invalidSpeakerBounds("maximum must not be below minimum");
}

} // namespace SpeechVAD
