/*
 * Checks how SentencePieceModel reads the pieces (text, score and type) out of protocol-buffers
 * data. Small builders put together byte strings field by field, so a test can damage one exact
 * spot, and decode turns them into pieces to compare. Other tests read from disk: a model checked
 * against a Python reference, a named pipe, and missing or empty files. Together they fix a
 * lenient reader: damaged fields are dropped or cut short, what was read before them is kept, and
 * only data that yields no piece at all is an error.
 */
#include "AudioCommon/SentencePieceModel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "support/ErrorText.h"
#include "support/ModelFixtures.h"

using AudioCommon::SentencePieceModel;
using AudioCommon::SentencePieceModelError;
using Piece = SentencePieceModel::Piece;
using PieceType = SentencePieceModel::PieceType;
namespace fs = std::filesystem;

namespace {

// Protocol-buffers pieces for hand-built files.
std::string varint(std::uint64_t v) {
    std::string out;
    // Seven bits a byte, lowest group first, with the top bit set while more follow: 300 becomes
    // AC 02. The loop tests at the end so that 0 still gives one byte.
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
    return out;
}
// The shift binds tighter than the or, so field 1 with wire type 2 gives 0x0A.
std::string key(int field, int wire) { return varint(static_cast<std::uint64_t>(field) << 3 | wire); }
std::string bytesField(int field, const std::string& bytes) { return key(field, 2) + varint(bytes.size()) + bytes; }
// The bits go out lowest byte first by shifting, so the result does not depend on the byte order
// of the machine.
std::string floatField(int field, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    std::string out = key(field, 5);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    return out;
}
std::string intField(int field, std::uint64_t v) { return key(field, 0) + varint(v); }
std::string piece(const std::string& body) { return bytesField(1, body); }
// The type defaults to 1, but a test may pass another one, such as 6.
std::string normalPiece(const std::string& text, float score, int type = 1) {
    return piece(bytesField(1, text) + floatField(2, score) + intField(3, static_cast<std::uint64_t>(type)));
}

// Throws when the data holds no piece. The result is returned by value because the model it comes
// from is a temporary.
std::vector<Piece> decode(const std::string& data) { return SentencePieceModel::fromData(data).pieces(); }

} // namespace

TEST(SentencePieceModel, EveryPieceOfATrainedModelAsTheReferenceReadsIt) {
    ModelFixtures::TemporaryFolder dir;
    const char* source = std::getenv("HUSHWRIGHT_SOURCE_DIR");
    const fs::path script = fs::path(source ? source : ".") / "tests" / "AudioCommon" / "sentencepiece_reference.py";
    // The script gets the temporary folder as its argument; the test then finds both pieces.json
    // and m.model there. A non-zero exit ends the test before either is opened.
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + script.string() + "' '" + dir.path().string() + "'").c_str()), 0);
    std::ifstream in(dir.path() / "pieces.json");
    const auto reference = nlohmann::json::parse(in);

    const SentencePieceModel model(dir.path() / "m.model");
    ASSERT_EQ(model.count(), 340u);
    // Must end the test on a mismatch, since the loop indexes the reference by the model's count.
    ASSERT_EQ(model.count(), reference.size());
    std::set<std::int32_t> types;
    for (std::size_t i = 0; i < model.count(); ++i) {
        const Piece& p = *model[static_cast<std::int64_t>(i)];
        EXPECT_EQ(p.text, reference[i][0].get<std::string>()) << i;
        // JSON gives the score as a double; narrowing it to float allows an exact comparison.
        EXPECT_EQ(p.score, static_cast<float>(reference[i][1].get<double>())) << i;
        EXPECT_EQ(p.type, reference[i][2].get<int>()) << i;
        types.insert(p.type);
    }
    // Shows that the model covers five of the six known types; type 5 does not occur in it.
    EXPECT_EQ(types, (std::set<std::int32_t>{1, 2, 3, 4, 6}));
    EXPECT_EQ(model[0]->pieceType(), PieceType::unknown);
    EXPECT_TRUE(model[0]->isControlOrUnknown());
    EXPECT_EQ(model[3]->pieceType(), PieceType::userDefined);
    EXPECT_FALSE(model[3]->isControlOrUnknown());
    // The index is signed, and both ends are checked: -1 and the count itself give null rather
    // than a piece.
    EXPECT_EQ(model[-1], nullptr);
    EXPECT_EQ(model[340], nullptr);
    EXPECT_EQ(SentencePieceModel((dir.path() / "m.model").string()).pieces(), model.pieces());
}

TEST(SentencePieceModel, PieceTypes) {
    struct Case {
        std::int32_t raw;
        std::optional<PieceType> type;
        bool controlOrUnknown;
    };
    // Raw types outside 1 to 6 have no enumerator and do not count as control or unknown. Types 5
    // and 6 do count, although the method's name mentions neither.
    const Case cases[] = {{1, PieceType::normal, false},  {2, PieceType::unknown, true}, {3, PieceType::control, true},
                          {4, PieceType::userDefined, false}, {5, PieceType::unused, true}, {6, PieceType::byte, true},
                          {0, std::nullopt, false},           {7, std::nullopt, false},      {-1, std::nullopt, false}};
    for (const auto& c : cases) {
        const Piece p{"x", 0.0f, c.raw};
        EXPECT_EQ(p.pieceType(), c.type) << c.raw;
        EXPECT_EQ(p.isControlOrUnknown(), c.controlOrUnknown) << c.raw;
    }
}

TEST(SentencePieceModel, LenientRules) {
    // A negative type is written as a 64-bit value: ten varint bytes after the one key byte, hence
    // 11.
    const std::string tenByteMinusOne = intField(3, ~0ull);
    ASSERT_EQ(tenByteMinusOne.size(), 11u);
    // C3 announces a two-byte character, but 28 is no continuation byte.
    const std::string invalidUtf8 = "\xC3\x28";
    struct Case {
        const char* name;
        std::string data;
        std::vector<Piece> pieces;
    };
    // Fields that are absent or unusable leave the defaults: empty text, score 0 and type 1. Wire
    // type 3 at the top ends the whole reading, so "c" is lost, while wire type 4 inside a piece
    // ends only that piece. Skipped fields must be stepped over to the exact byte, or their
    // payload would be read as the next key.
    const Case cases[] = {
        {"a piece of length 0", piece(""), {{"", 0.0f, 1}}},
        {"type -1 as a ten-byte varint", piece(bytesField(1, "a") + tenByteMinusOne), {{"a", 0.0f, -1}}},
        {"two texts keep the second", piece(bytesField(1, "first") + bytesField(1, "second")), {{"second", 0.0f, 1}}},
        {"an invalid second text keeps the first", piece(bytesField(1, "first") + bytesField(1, invalidUtf8)),
         {{"first", 0.0f, 1}}},
        {"a score with wire type 0 is skipped", piece(bytesField(1, "s") + intField(2, 5)), {{"s", 0.0f, 1}}},
        {"field 99 inside a piece", piece(bytesField(99, "zzz") + bytesField(1, "k") + floatField(2, -2.5f)),
         {{"k", -2.5f, 1}}},
        {"wire type 3 at the top after two pieces",
         normalPiece("a", -1.0f) + normalPiece("b", -2.0f, 6) + key(7, 3) + normalPiece("c", -3.0f),
         {{"a", -1.0f, 1}, {"b", -2.0f, 6}}},
        {"wire type 4 inside a piece ends it, the next is read",
         piece(bytesField(1, "x") + key(5, 4) + floatField(2, 9.0f)) + normalPiece("y", 1.0f),
         {{"x", 0.0f, 1}, {"y", 1.0f, 1}}},
        {"other top-level fields skipped",
         bytesField(2, "trainer spec") + intField(5, 300) + key(6, 1) + std::string(8, '\1') + key(9, 5) +
             std::string(4, '\2') + normalPiece("t", 0.5f),
         {{"t", 0.5f, 1}}},
        {"type 2^33 keeps its low 32 bits", piece(intField(3, (1ull << 33) + 4)), {{"", 0.0f, 4}}},
        {"a varint cut off at the end", piece(bytesField(1, "v")) + "\x0A\x85", {{"v", 0.0f, 1}, {"", 0.0f, 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.data), c.pieces) << c.name;
}

TEST(SentencePieceModel, OnlyValidUtf8ReplacesTheText) {
    // The ASCII runs of 17, 9 and 16 bytes put the deciding byte beyond the first eight, so a
    // check that takes several bytes at once is tested too. The last text is split into two
    // literals because "b" would otherwise be read as part of the hex escape.
    const struct {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"ASCII longer than a word", "abcdefghijklmnopq", true},
        {"the word boundary marker", "\xE2\x96\x81the", true},
        {"two, three and four bytes", "\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80", true},
        {"the highest code point", "\xF4\x8F\xBF\xBF", true},
        {"an invalid byte after eight ASCII", "abcdefgh\xFF", false},
        {"an invalid byte at the end of a long run", "abcdefghijklmno\x80", false},
        {"overlong NUL", std::string("\xC0\x80", 2), false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"a surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"a sequence cut off", "ab\xE2\x96", false},
        {"a lead byte of five", "\xF8\x88\x80\x80\x80", false},
        {"a continuation without lead", "a\x81" "b", false},
    };
    for (const auto& c : cases) {
        // The valid first text makes a refusal visible: a bad second text leaves "kept" in place
        // instead of an empty string.
        const auto pieces = decode(piece(bytesField(1, "kept") + bytesField(1, c.text)));
        ASSERT_EQ(pieces.size(), 1u) << c.name;
        EXPECT_EQ(pieces[0].text, c.valid ? c.text : "kept") << c.name;
    }
}

TEST(SentencePieceModel, ReadsAFileWhoseSizeIsNotKnownAhead) {
    // A pipe reports no size: the buffer grows as the bytes come.
    ModelFixtures::TemporaryFolder dir;
    const fs::path fifo = dir.path() / "m.model";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string data;
    // This comes to 98,890 bytes, more than the 65,536 a Linux pipe holds by default, so the
    // writer cannot finish until the reader has drained some of it.
    for (int i = 0; i < 5000; ++i) data += normalPiece("piece" + std::to_string(i), -0.5f * static_cast<float>(i));
    // Needs its own thread: opening a pipe for writing waits for a reader and the other way round.
    // The temporary stream closes at the end of the statement, which gives the reader its end of
    // file.
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << data; });
    const SentencePieceModel model(fifo);
    writer.join();
    EXPECT_EQ(model.pieces(), decode(data));
    ASSERT_EQ(model.count(), 5000u);
    EXPECT_EQ(model[4999]->text, "piece4999");
}

TEST(SentencePieceModel, MalformedDataNeverReadsPastTheEnd) {
    const std::string good = normalPiece("ok", -1.0f);
    struct Case {
        const char* name;
        std::string data;
        std::vector<Piece> pieces;  // empty: emptyModel
    };
    // A piece length past the end is cut back to the data that is there, so "cut" is still read. A
    // text length past its piece drops the text and leaves an empty piece. The largest skipped
    // length is 2^63 - 1, where adding it to the position would overflow a signed 64-bit number.
    const Case cases[] = {
        {"empty file", "", {}},
        {"only other fields", bytesField(2, "spec") + intField(4, 1), {}},
        {"a negative piece length", good + key(1, 2) + varint(~0ull), {{"ok", -1.0f, 1}}},
        {"a piece length past the end", good + key(1, 2) + varint(100) + bytesField(1, "cut"),
         {{"ok", -1.0f, 1}, {"cut", 0.0f, 1}}},
        {"a text length past the piece", good + piece(key(1, 2) + varint(50) + "abc"), {{"ok", -1.0f, 1}, {"", 0.0f, 1}}},
        {"a score cut off", good + piece(key(2, 5) + "\1\2"), {{"ok", -1.0f, 1}, {"", 0.0f, 1}}},
        {"an 8-byte field past the end", good + key(3, 1) + "\1\2\3", {{"ok", -1.0f, 1}}},
        {"a 4-byte field past the end", good + key(3, 5) + "\1", {{"ok", -1.0f, 1}}},
        {"a skipped length past the end", good + key(4, 2) + varint(1ull << 62), {{"ok", -1.0f, 1}}},
        {"a huge skipped length", good + key(4, 2) + varint(~0ull >> 1), {{"ok", -1.0f, 1}}},
        {"wire type 6", good + key(2, 6) + good, {{"ok", -1.0f, 1}}},
    };
    for (const auto& c : cases) {
        // An empty list stands for the expected error, since a successful decode has at least one
        // piece.
        if (c.pieces.empty()) {
            EXPECT_EQ(TestSupport::errorText([&] { decode(c.data); }), "SentencePiece model contained no pieces") << c.name;
        } else {
            EXPECT_EQ(decode(c.data), c.pieces) << c.name;
        }
    }
    // The first case above already shows that empty data throws; this looks at the kind of the
    // error.
    try {
        decode("");
    } catch (const SentencePieceModelError& e) {
        EXPECT_EQ(e.kind(), SentencePieceModelError::Kind::emptyModel);
    }
}

TEST(SentencePieceModel, FilesAndVarints) {
    ModelFixtures::TemporaryFolder dir;
    try {
        SentencePieceModel(dir.path() / "missing.model");
        ADD_FAILURE() << "read a missing file";
    } catch (const fs::filesystem_error& e) {
        // Comparing with std::errc tests the portable condition rather than a platform's own error
        // number.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    ModelFixtures::writeFile(dir.path() / "empty.model", "");
    EXPECT_EQ(TestSupport::errorText([&] { SentencePieceModel(dir.path() / "empty.model"); }),
              "SentencePiece model contained no pieces");
    EXPECT_EQ(SentencePieceModelError::invalidFile("/models/m.model").errorDescription(),
              "Could not read SentencePiece model at /models/m.model");

    // end is the position after the last byte consumed, which the caller needs to go on reading.
    struct Case {
        std::string bytes;
        std::int64_t value;
        std::size_t end;
    };
    // AC 02 is 44 + 2 * 128 = 300. Nine groups fill bits 0 to 62, so the tenth byte can add only
    // bit 63 and its other bits are lost. Later groups change nothing in the value but are still
    // consumed, which is why the twelve-byte case ends at 12. The explicit lengths keep a NUL byte
    // from ending the string early.
    const Case cases[] = {
        {std::string("\0", 1), 0, 1},
        {"\xAC\x02", 300, 2},
        {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 10), -1, 10},
        {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 10), -1, 10},  // only the lowest bit at 63
        {std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 12), 0, 12},  // groups past bit 64
        {"\x85", 5, 1},  // cut off: the bits so far
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SentencePieceModel::readVarint(c.bytes, 0), std::make_pair(c.value, c.end));
    }
}
