#include "AudioCommon/SentencePieceModel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "AudioCommon/Utf8.h"

namespace AudioCommon {

namespace {

// Skips one field of `wireType` starting at `pos`, within [.., end); false when the wire
// type cannot be skipped or the field runs past `end`.
bool skipField(std::string_view data, std::size_t& pos, std::size_t end, std::uint64_t wireType) {
    switch (wireType) {
    case 0: pos = SentencePieceModel::readVarint(data.substr(0, end), pos).second; return true;
    case 1:
        if (end - pos < 8) return false;
        pos += 8;
        return true;
    case 2: {
        const auto [length, after] = SentencePieceModel::readVarint(data.substr(0, end), pos);
        if (length < 0 || static_cast<std::uint64_t>(length) > end - after) return false;
        pos = after + static_cast<std::size_t>(length);
        return true;
    }
    case 5:
        if (end - pos < 4) return false;
        pos += 4;
        return true;
    default: return false;  // groups (3, 4) and the unused 6, 7
    }
}

bool isAscii(std::string_view text) {
    unsigned char any = 0;
    for (char c : text) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

// One piece's fields in [pos, end); reading stops at the first field that cannot be read.
SentencePieceModel::Piece decodePiece(std::string_view data, std::size_t pos, std::size_t end) {
    SentencePieceModel::Piece piece;
    const std::string_view bounded = data.substr(0, end);
    while (pos < end) {
        const auto [key, after] = SentencePieceModel::readVarint(bounded, pos);
        pos = after;
        const auto wireType = static_cast<std::uint64_t>(key) & 7;
        const auto field = static_cast<std::uint64_t>(key) >> 3;
        if (field == 1 && wireType == 2) {
            const auto [length, start] = SentencePieceModel::readVarint(bounded, pos);
            if (length < 0 || static_cast<std::uint64_t>(length) > end - start) break;
            const std::string_view text = data.substr(start, static_cast<std::size_t>(length));
            if (isAscii(text) || Utf8::isValid(text)) piece.text.assign(text);
            pos = start + static_cast<std::size_t>(length);
        } else if (field == 2 && wireType == 5) {
            if (end - pos < 4) break;
            const auto* b = reinterpret_cast<const unsigned char*>(data.data() + pos);
            const std::uint32_t bits = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                                       std::uint32_t(b[3]) << 24;
            std::memcpy(&piece.score, &bits, 4);
            pos += 4;
        } else if (field == 3 && wireType == 0) {
            const auto [value, next] = SentencePieceModel::readVarint(bounded, pos);
            // Protocol buffers keep the low 32 bits of an int32 written wider.
            piece.type = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
            pos = next;
        } else if (!skipField(data, pos, end, wireType)) {
            break;
        }
    }
    return piece;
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
    // A piece takes at least some 10 bytes of the file: room for all without regrowing
    // (untouched capacity costs no memory).
    model.pieces_.reserve(std::min<std::size_t>(data.size() / 10 + 1, std::size_t(1) << 23));
    std::size_t pos = 0;
    while (pos < data.size()) {
        const auto [key, after] = readVarint(data, pos);
        pos = after;
        const auto wireType = static_cast<std::uint64_t>(key) & 7;
        const auto field = static_cast<std::uint64_t>(key) >> 3;
        if (field == 1 && wireType == 2) {
            const auto [length, start] = readVarint(data, pos);
            if (length < 0) break;
            // A declared end past the data keeps what can be read and ends the decoding.
            const std::size_t end = static_cast<std::uint64_t>(length) > data.size() - start
                                        ? data.size() + 1
                                        : start + static_cast<std::size_t>(length);
            model.pieces_.push_back(decodePiece(data, start, std::min(end, data.size())));
            pos = end;
        } else if (!skipField(data, pos, data.size(), wireType)) {
            break;
        }
    }
    if (model.pieces_.empty()) throw SentencePieceModelError::emptyModel();
    return model;
}

SentencePieceModel::SentencePieceModel(const std::filesystem::path& url) {
    const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    const auto fail = [&url] {
        throw std::filesystem::filesystem_error("cannot read", url, std::error_code(errno, std::generic_category()));
    };
    if (fd < 0) fail();
    std::string bytes;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            errno = saved;
            fail();
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    pieces_ = fromData(bytes).pieces_;
}

const SentencePieceModel::Piece* SentencePieceModel::operator[](std::int64_t index) const {
    if (index < 0 || static_cast<std::uint64_t>(index) >= pieces_.size()) return nullptr;
    return &pieces_[static_cast<std::size_t>(index)];
}

} // namespace AudioCommon
