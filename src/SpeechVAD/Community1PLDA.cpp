/*
 * Loads the PLDA weights from a safetensors file and uses them to turn speaker embeddings into
 * features. The load maps the file, reads an 8-byte header length and the JSON header after it,
 * then copies each named tensor out once its type, shape and byte range have been checked. The
 * problems it detects are thrown as Community1Error::invalidBundle. The transform reads the loaded
 * tensors by fixed sizes without checking them again, so it relies on the shapes the load
 * enforced.
 */
#include "SpeechVAD/Community1PLDA.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include "MLXCommon/MappedFile.h"
#include "SpeechVAD/Community1Configuration.h"

namespace SpeechVAD {

namespace {

// The whole file, mapped read-only (an empty file maps nothing).
MLXCommon::MappedFile mapFile(const std::filesystem::path& path) {
    try {
        return MLXCommon::MappedFile(path);
    } catch (const std::system_error& e) {
        // Turns the system error into the bundle error that load promises; the message carries the
        // file name without its directory.
        throw Community1Error::invalidBundle("could not load " + path.filename().string() + ": " +
                                             std::strerror(e.code().value()));
    }
}

// Text for error messages: {256, 128} gives "[256, 128]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// An integer of the header as int64; values beyond its range do not fit any file.
bool asInt64(const nlohmann::json& v, std::int64_t& out) {
    // The unsigned case must come first, because is_number_integer is also true for unsigned
    // values. On false, `out` keeps its old value.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(u);
        return true;
    }
    if (v.is_number_integer()) {
        out = v.get<std::int64_t>();
        return true;
    }
    return false;
}

float littleEndianFloat(const unsigned char* p) {
    // Assembling by shifts gives the same result on any host byte order and needs no alignment: 00
    // 00 80 3F becomes 0x3F800000, which is 1.0.
    const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Scales v to length 1 in place. A zero vector, or one whose length is NaN, is left as it is
// instead of being divided.
void normalize(std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x * x;
    const double length = std::sqrt(sum);
    if (!(length > 0)) return;
    for (double& x : v) x /= length;
}

} // namespace

Community1PLDA Community1PLDA::load(const std::filesystem::path& file) {
    const MLXCommon::MappedFile mapped = mapFile(file);
    const auto* bytes = reinterpret_cast<const unsigned char*>(mapped.data());
    const std::uint64_t size = mapped.size();
    // The length prefix takes 8 bytes. This test must precede both the reads below and `size - 8`,
    // which would wrap for a shorter file.
    if (size <= 7) throw Community1Error::invalidBundle("PLDA safetensors header is truncated");
    std::uint64_t headerLength = 0;
    // The prefix is little-endian: bytes 10 01 followed by six zeros give 0x110, or 272.
    for (int i = 0; i < 8; ++i) headerLength |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    // Compared by subtraction, since 8 + headerLength could wrap for a huge prefix and pass.
    if (headerLength > size - 8) throw Community1Error::invalidBundle("PLDA safetensors header length is invalid");

    nlohmann::json header;
    try {
        const char* begin = mapped.data() + 8;
        header = nlohmann::json::parse(begin, begin + headerLength);
    } catch (const nlohmann::json::exception& e) {
        throw Community1Error::invalidBundle(std::string("could not decode PLDA safetensors header: ") + e.what());
    }
    if (!header.is_object()) throw Community1Error::invalidBundle("PLDA safetensors header is not an object");

    const std::uint64_t dataStart = 8 + headerLength;  // <= size, so no overflow
    // Checks one header entry in the order type, shape, byte range, then returns a copy of its
    // values. The copy matters because the mapping ends with load while the weights live on.
    auto tensor = [&](const std::string& name, const std::vector<std::int64_t>& expected) {
        const auto it = header.find(name);
        if (it == header.end()) throw Community1Error::invalidBundle("PLDA weights are missing '" + name + "'");
        const auto invalid = [&] { return Community1Error::invalidBundle("PLDA tensor '" + name + "' metadata is invalid"); };
        const nlohmann::json& entry = *it;
        if (!entry.is_object()) throw invalid();
        const auto dtype = entry.find("dtype");
        if (dtype == entry.end() || !dtype->is_string() || *dtype != "F32") throw invalid();
        const auto shapeValue = entry.find("shape");
        if (shapeValue == entry.end() || !shapeValue->is_array()) throw invalid();
        std::vector<std::int64_t> shape;
        for (const auto& d : *shapeValue) {
            std::int64_t v = 0;
            if (!d.is_number_integer()) throw invalid();
            // An integer too large for int64 becomes the maximum, so it is reported below as a
            // wrong shape and not as invalid metadata.
            if (!asInt64(d, v)) v = std::numeric_limits<std::int64_t>::max();
            shape.push_back(v);
        }
        const auto offsets = entry.find("data_offsets");
        if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2 || !(*offsets)[0].is_number_integer() ||
            !(*offsets)[1].is_number_integer()) {
            throw invalid();
        }
        if (shape != expected) {
            throw Community1Error::invalidBundle("PLDA tensor '" + name + "' has shape " + shapeText(shape) +
                                                 ", expected " + shapeText(expected));
        }
        // The count comes from the expected shape, which equals the file's by now: {256, 128}
        // gives 32768 values, so the range must span 131072 bytes.
        std::uint64_t count = 1;
        for (std::int64_t d : expected) count *= static_cast<std::uint64_t>(d);  // small fixed shapes
        std::int64_t begin = 0, end = 0;
        // The order of the tests matters: both offsets must be read and 0 <= begin <= end hold
        // before end - begin is cast to unsigned. Offsets count from dataStart, so the end is held
        // against the bytes after the header.
        const bool fits = asInt64((*offsets)[0], begin) && asInt64((*offsets)[1], end) && begin >= 0 && end >= begin &&
                          static_cast<std::uint64_t>(end - begin) == 4 * count &&
                          static_cast<std::uint64_t>(end) <= size - dataStart;
        if (!fits) throw Community1Error::invalidBundle("PLDA tensor '" + name + "' data range is invalid");
        std::vector<float> values(static_cast<std::size_t>(count));
        const unsigned char* p = bytes + dataStart + static_cast<std::uint64_t>(begin);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = littleEndianFloat(p + 4 * i);
        return values;
    };

    Community1PLDA plda;
    plda.xvectorMean1 = tensor("xvector.mean1", {256});
    plda.xvectorMean2 = tensor("xvector.mean2", {128});
    plda.xvectorLDA = tensor("xvector.lda", {256, 128});
    plda.pldaMean = tensor("plda.mean", {128});
    plda.pldaTransform = tensor("plda.transform", {128, 128});
    plda.phi = tensor("plda.phi", {128});
    return plda;
}

// Each embedding is centred, normalised, projected to 128 values, centred and normalised again,
// then mapped by the PLDA matrix. Every embedding must hold at least 256 values; further ones are
// ignored. The output keeps the input order, and no input gives no output.
std::vector<std::vector<double>> Community1PLDA::transform(const std::vector<std::vector<float>>& embeddings) const {
    constexpr std::size_t kIn = 256, kOut = 128;
    std::vector<std::vector<double>> out;
    out.reserve(embeddings.size());
    for (const auto& x : embeddings) {
        std::vector<double> v(kIn);
        for (std::size_t k = 0; k < kIn; ++k) v[k] = static_cast<double>(x[k]) - xvectorMean1[k];
        normalize(v);
        std::vector<double> w(kOut, 0.0);
        for (std::size_t k = 0; k < kIn; ++k) {
            // v has length 1 here unless it was zero, so the scaled vector has length 16, whose
            // square is kIn.
            const double scaled = 16.0 * v[k];
            // In the LDA matrix a row belongs to an input k, so the product is accumulated row by
            // row: k = 2 starts at element 256.
            const float* row = &xvectorLDA[k * kOut];
            for (std::size_t i = 0; i < kOut; ++i) w[i] += scaled * row[i];
        }
        for (std::size_t i = 0; i < kOut; ++i) w[i] -= xvectorMean2[i];
        normalize(w);
        // The factor squared is 128, so w ends up with a squared length of kOut.
        for (double& value : w) value *= 11.313708498984761;
        std::vector<double> y(kOut, 0.0);
        for (std::size_t i = 0; i < kOut; ++i) {
            // Here a row belongs to an output i, the other way round from the LDA matrix, so each
            // output is one dot product.
            const float* row = &pldaTransform[i * kOut];
            double sum = 0;
            for (std::size_t j = 0; j < kOut; ++j) sum += (w[j] - pldaMean[j]) * row[j];
            y[i] = sum;
        }
        out.push_back(std::move(y));
    }
    return out;
}

} // namespace SpeechVAD
