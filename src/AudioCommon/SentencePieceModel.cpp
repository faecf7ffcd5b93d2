#include "AudioCommon/SentencePieceModel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "AudioCommon/Utf8.h"


namespace AudioCommon {

namespace {

// The decoder walks raw byte pointers: the model files hold hundreds of thousands of
// pieces, and every field costs a key, usually a one-byte varint, and a length.
using Byte = unsigned char;

// As readVarint: a varint cut off by `end` yields the bits read so far.
inline std::uint64_t varint(const Byte*& p, const Byte* end) {
    if (p < end && *p < 0x80) return *p++;
    std::uint64_t value = 0;
    unsigned shift = 0;
    while (p < end) {
        const Byte byte = *p++;
        // Groups from bit 64 on contribute nothing; the one at bit 63 only its lowest bit.
        if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) break;
        if (shift < 64) shift += 7;
    }
    return value;
}

// Skips one field of `wireType` at `p`, within [.., end); false when the wire type cannot
// be skipped or the field runs past `end`.
inline bool skipField(const Byte*& p, const Byte* end, std::uint64_t wireType) {
    switch (wireType) {
    case 0: varint(p, end); return true;
    case 1:
        if (end - p < 8) return false;
        p += 8;
        return true;
    case 2: {
        const std::uint64_t length = varint(p, end);
        if (length > static_cast<std::uint64_t>(end - p)) return false;  // a negative length is huge here
        p += length;
        return true;
    }
    case 5:
        if (end - p < 4) return false;
        p += 4;
        return true;
    default: return false;  // groups (3, 4) and the unused 6, 7
    }
}

// One piece's fields in [p, end); reading stops at the first field that cannot be read.
void decodePiece(SentencePieceModel::Piece& piece, const Byte* p, const Byte* end) {
    while (p < end) {
        const std::uint64_t key = varint(p, end);
        const std::uint64_t wireType = key & 7, field = key >> 3;
        if (field == 1 && wireType == 2) {
            const std::uint64_t length = varint(p, end);
            if (length > static_cast<std::uint64_t>(end - p)) break;
            const std::string_view text(reinterpret_cast<const char*>(p), length);
            if (Utf8::isValid(text)) piece.text.assign(text);
            p += length;
        } else if (field == 2 && wireType == 5) {
            if (end - p < 4) break;
            const std::uint32_t bits = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                       std::uint32_t(p[3]) << 24;
            std::memcpy(&piece.score, &bits, 4);
            p += 4;
        } else if (field == 3 && wireType == 0) {
            // Protocol buffers keep the low 32 bits of an int32 written wider.
            piece.type = static_cast<std::int32_t>(static_cast<std::uint32_t>(varint(p, end)));
        } else if (!skipField(p, end, wireType)) {
            break;
        }
    }
}

// Fresh memory is filled a huge page at a time where the kernel allows it: a table of a
// million pieces otherwise costs ten thousand page faults, more than its decoding.
void adviseHugePages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    const auto from = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// Calls `onPiece(begin, end)` for every top-level piece, as fromData reads them.
template <class OnPiece>
void forEachPiece(const Byte* p, const Byte* end, OnPiece onPiece) {
    while (p < end) {
        const std::uint64_t key = varint(p, end);
        const std::uint64_t wireType = key & 7, field = key >> 3;
        if (field == 1 && wireType == 2) {
            const std::uint64_t length = varint(p, end);
            if (static_cast<std::int64_t>(length) < 0) break;
            // A declared end past the data keeps what can be read and ends the decoding.
            if (length > static_cast<std::uint64_t>(end - p)) {
                onPiece(p, end);
                break;
            }
            onPiece(p, p + length);
            p += length;
        } else if (!skipField(p, end, wireType)) {
            break;
        }
    }
}

} // namespace

SentencePieceModelError SentencePieceModelError::invalidFile(const std::filesystem::path& url) {
    return {Kind::invalidFile, "Could not read SentencePiece model at " + url.string()};
}

SentencePieceModelError SentencePieceModelError::emptyModel() {
    return {Kind::emptyModel, "SentencePiece model contained no pieces"};
}

std::optional<SentencePieceModel::PieceType> SentencePieceModel::pieceType(std::int32_t raw) {
    if (raw < 1 || raw > 6) return std::nullopt;
    return static_cast<PieceType>(raw);
}

std::pair<std::int64_t, std::size_t> SentencePieceModel::readVarint(std::string_view data, std::size_t offset) {
    std::uint64_t value = 0;
    unsigned shift = 0;
    while (offset < data.size()) {
        const auto byte = static_cast<unsigned char>(data[offset++]);
        // Groups from bit 64 on contribute nothing; the one at bit 63 only its lowest bit.
        if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) break;
        if (shift < 64) shift += 7;
    }
    return {static_cast<std::int64_t>(value), offset};
}

SentencePieceModel SentencePieceModel::fromData(std::string_view data) {
    SentencePieceModel model;
    const auto* begin = reinterpret_cast<const Byte*>(data.data());
    const Byte* end = begin + data.size();
    // Counting first (a skip per piece) sizes the table exactly: no regrowth, no slack.
    std::size_t count = 0;
    forEachPiece(begin, end, [&count](const Byte*, const Byte*) { ++count; });
    if (count == 0) throw SentencePieceModelError::emptyModel();
    model.pieces_.reserve(count);
    adviseHugePages(model.pieces_.data(), count * sizeof(Piece));
    forEachPiece(begin, end, [&model](const Byte* p, const Byte* e) { decodePiece(model.pieces_.emplace_back(), p, e); });
    return model;
}

SentencePieceModel::SentencePieceModel(const std::filesystem::path& url) {
    const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    const auto fail = [&url] {
        throw std::filesystem::filesystem_error("cannot read", url, std::error_code(errno, std::generic_category()));
    };
    if (fd < 0) fail();
    // Read straight into one buffer sized by the file (one byte more shows growth since).
    struct stat info {};
    std::size_t capacity = (::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0) + 1;
    auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
    adviseHugePages(bytes.get(), capacity);
    std::size_t size = 0;
    for (;;) {
        if (size == capacity) {
            auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
            std::memcpy(larger.get(), bytes.get(), size);
            bytes = std::move(larger);
            capacity *= 2;
        }
        const ssize_t n = ::read(fd, bytes.get() + size, capacity - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            errno = saved;
            fail();
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    pieces_ = fromData(std::string_view(bytes.get(), size)).pieces_;
}

const SentencePieceModel::Piece* SentencePieceModel::operator[](std::int64_t index) const {
    if (index < 0 || static_cast<std::uint64_t>(index) >= pieces_.size()) return nullptr;
    return &pieces_[static_cast<std::size_t>(index)];
}

} // namespace AudioCommon
