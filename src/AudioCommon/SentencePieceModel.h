#pragma once
// The vocabulary of a SentencePiece model file: every piece's text, score and raw type
// in file order, decoded from the protocol-buffers bytes in one forward pass without a
// schema. Everything but the pieces is skipped.
//
//   SentencePieceModel model("tokenizer.model");          // throws SentencePieceModelError
//   const auto* piece = model[3];                           // nullptr past the end
//
// Immutable once built; any number of threads may read it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace AudioCommon {

class SentencePieceModelError : public std::runtime_error {
public:
    enum class Kind { invalidFile, emptyModel };
    static SentencePieceModelError invalidFile(const std::filesystem::path& url);
    static SentencePieceModelError emptyModel();
    Kind kind() const { return kind_; }
    std::string errorDescription() const { return what(); }

private:
    SentencePieceModelError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

class SentencePieceModel {
public:
    enum class PieceType : std::int32_t { normal = 1, unknown = 2, control = 3, userDefined = 4, unused = 5, byte = 6 };
    static std::optional<PieceType> pieceType(std::int32_t rawValue);

    struct Piece {
        std::string text;
        float score = 0.0f;
        std::int32_t type = 1;  // as stored

        std::optional<PieceType> pieceType() const { return SentencePieceModel::pieceType(type); }
        // Unknown, control, unused and byte pieces.
        bool isControlOrUnknown() const { return type == 2 || type == 3 || type == 5 || type == 6; }
        friend bool operator==(const Piece&, const Piece&) = default;
    };

    // Decodes the bytes; throws emptyModel when they hold no piece. Malformed data
    // (lengths negative or past the end, a field cut off) ends the decoding there.
    static SentencePieceModel fromData(std::string_view data);
    // Reads the whole file, then decodes it; a failing read throws the file system's error.
    explicit SentencePieceModel(const std::filesystem::path& url);
    explicit SentencePieceModel(const std::string& modelPath) : SentencePieceModel(std::filesystem::path(modelPath)) {}

    const std::vector<Piece>& pieces() const { return pieces_; }
    std::size_t count() const { return pieces_.size(); }
    // nullptr for an index that is negative or not below count().
    const Piece* operator[](std::int64_t index) const;

    // (value, offset after it); a varint cut off by the end yields the bits read so far.
    static std::pair<std::int64_t, std::size_t> readVarint(std::string_view data, std::size_t offset);

private:
    SentencePieceModel() = default;
    std::vector<Piece> pieces_;
};

} // namespace AudioCommon
