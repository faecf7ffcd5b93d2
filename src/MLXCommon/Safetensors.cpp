/*
 * Turns a safetensors file, or the same bytes in memory, into a map from tensor name to array.
 * Both entry points hand the bytes to one header parser, which checks the length prefix, the JSON
 * and the type, shape and byte range of each tensor before an array is made. The parser also
 * reports where the data section starts, and the callers add that to each tensor's own offset. The
 * two differ in storage: one builds arrays from a caller's buffer, the other builds views over a
 * shared file mapping.
 */
#include "MLXCommon/Safetensors.h"

#include "MLXCommon/MappedFile.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace MLXCommon::Safetensors {

namespace {

struct Entry {
    std::string name;
    DType dtype;
    Shape shape;
    // Half-open byte range, counted from the start of the data section, not of the file.
    std::uint64_t begin, end;
};

// An unlisted name gives nullopt, which makes the parser reject the whole file. A new type has to
// be added here and in dtypeName.
std::optional<DType> dtypeFromName(const std::string& name) {
    if (name == "U32") return DType::uint32;
    if (name == "BF16") return DType::bfloat16;
    if (name == "F16") return DType::float16;
    if (name == "F32") return DType::float32;
    if (name == "I32") return DType::int32;
    return std::nullopt;
}

// Checks the header against a data section of `dataBytes` and returns its entries.
std::vector<Entry> parseHeader(std::string_view file, const std::string& name, std::uint64_t& dataStart) {
    const auto fail = [&](const std::string& why) -> SafetensorsError {
        return SafetensorsError("Invalid safetensors file " + name + ": " + why);
    };
    if (file.size() < 8) throw fail("shorter than its 8-byte header length");
    std::uint64_t headerBytes = 0;
    // The length is little-endian, so the loop starts at the highest byte: 10 01 00 ... (hex)
    // gives 0x01, then 0x0110 = 272. The cast to unsigned char keeps bytes from 0x80 up from being
    // sign-extended.
    for (int i = 7; i >= 0; --i) headerBytes = (headerBytes << 8) | static_cast<unsigned char>(file[i]);
    if (headerBytes > maximumHeaderBytes) throw fail("header of " + std::to_string(headerBytes) + " bytes is over its cap");
    // The subtraction cannot wrap, since files under 8 bytes were refused above.
    if (headerBytes > file.size() - 8) throw fail("header runs past the end of the file");
    dataStart = 8 + headerBytes;
    const std::uint64_t dataBytes = file.size() - dataStart;

    nlohmann::json header;
    try {
        header = nlohmann::json::parse(file.substr(8, headerBytes));
    } catch (const nlohmann::json::exception& e) {
        throw fail(std::string("header is not JSON (") + e.what() + ")");
    }
    if (!header.is_object()) throw fail("header is not an object");

    std::vector<Entry> entries;
    for (const auto& [key, value] : header.items()) {
        if (key == "__metadata__") continue;
        if (!value.is_object()) throw fail(key + " is not an object");
        const auto dtypeIt = value.find("dtype");
        const auto shapeIt = value.find("shape");
        const auto offsetsIt = value.find("data_offsets");
        if (dtypeIt == value.end() || !dtypeIt->is_string() || shapeIt == value.end() || !shapeIt->is_array() ||
            offsetsIt == value.end() || !offsetsIt->is_array() || offsetsIt->size() != 2) {
            throw fail(key + " lacks dtype, shape or data_offsets");
        }
        const auto dtype = dtypeFromName(dtypeIt->get<std::string>());
        if (!dtype) throw fail(key + " has the unsupported element type " + dtypeIt->get<std::string>());
        if (shapeIt->size() > 4) throw fail(key + " has more than 4 dimensions");
        Shape shape;
        std::uint64_t count = 1;
        for (const auto& d : *shapeIt) {
            if (!d.is_number_unsigned() && !(d.is_number_integer() && d.get<std::int64_t>() >= 0)) {
                throw fail(key + " has a dimension that is not a count");
            }
            const auto n = d.get<std::uint64_t>();
            // Dividing tests for overflow before the multiplication below. The n != 0 test avoids
            // a division by zero; a zero dimension simply makes the count 0, and an empty shape
            // leaves it at 1.
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
                (n != 0 && count > std::numeric_limits<std::uint64_t>::max() / n)) {
                throw fail(key + " has too many elements");
            }
            count *= n;
            shape.push_back(static_cast<std::int64_t>(n));
        }
        const auto& offsets = *offsetsIt;
        if (!offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned()) {
            throw fail(key + " has offsets that are not byte counts");
        }
        const auto begin = offsets[0].get<std::uint64_t>();
        const auto end = offsets[1].get<std::uint64_t>();
        // With begin <= end established here, end - begin below cannot wrap.
        if (begin > end || end > dataBytes) throw fail(key + " lies outside the data section");
        // The byte range must match exactly: F32 with shape [2, 3] needs 6 * 4 = 24 bytes.
        if (count > std::numeric_limits<std::uint64_t>::max() / itemSize(*dtype) || count * itemSize(*dtype) != end - begin) {
            throw fail(key + " holds " + std::to_string(end - begin) + " bytes, its shape " + shapeText(shape) +
                       " needs another count");
        }
        entries.push_back({key, *dtype, std::move(shape), begin, end});
    }
    std::vector<const Entry*> byOffset;
    // The pointers stay valid because entries no longer grows.
    for (const auto& e : entries) byOffset.push_back(&e);
    std::sort(byOffset.begin(), byOffset.end(), [](const Entry* a, const Entry* b) { return a->begin < b->begin; });
    for (std::size_t i = 1; i < byOffset.size(); ++i) {
        // Comparing neighbours is enough: once each range starts at or after the previous end, the
        // ends never decrease. Touching ranges and gaps are accepted.
        if (byOffset[i]->begin < byOffset[i - 1]->end) {
            throw fail(byOffset[i]->name + " overlaps " + byOffset[i - 1]->name);
        }
    }
    return entries;
}

} // namespace

std::string_view dtypeName(DType dtype) {
    switch (dtype) {
    case DType::float32: return "F32";
    case DType::float16: return "F16";
    case DType::bfloat16: return "BF16";
    case DType::uint32: return "U32";
    case DType::int32: return "I32";
    }
    return "?";
}

WeightMap parse(std::string_view bytes, const std::string& name) {
    std::uint64_t dataStart = 0;
    WeightMap out;
    // parseHeader sets dataStart while the range is evaluated, before the body first uses it.
    for (const auto& e : parseHeader(bytes, name, dataStart)) {
        out.insert_or_assign(e.name, Array::fromBytes(e.shape, e.dtype, bytes.data() + dataStart + e.begin));
    }
    return out;
}

WeightMap read(const std::filesystem::path& url) {
    const auto mapping = std::make_shared<const MappedFile>(url);
    const std::string_view bytes = mapping->bytes();
    std::uint64_t dataStart = 0;
    WeightMap out;
    for (const auto& e : parseHeader(bytes, url.string(), dataStart)) {
        // Each view is given the shared mapping, so the mapping is not tied to this call's scope.
        out.insert_or_assign(e.name, Array::view(e.shape, e.dtype, mapping, bytes.data() + dataStart + e.begin));
    }
    return out;
}

} // namespace MLXCommon::Safetensors
