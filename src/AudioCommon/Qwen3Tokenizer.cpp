#include "AudioCommon/Qwen3Tokenizer.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "AudioCommon/Utf8.h"
#include "VoiceCore/Graphemes.h"

namespace AudioCommon {

namespace {

std::string readWholeFile(const std::filesystem::path& url) {
    std::ifstream in(url, std::ios::binary);
    // A stream can fail to open without setting errno, and an error code of 0 would read as
    // success, hence the ENOENT fallback.
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot read " + url.string());
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + url.string());
    return data;
}

// Yields a value only for JSON integers that fit an int: 3000000000, 5.0 and "5" all give nullopt.
// The unsigned case is tested on its own because the library stores parsed non-negative integers
// as unsigned, and they must be range-checked before any signed conversion.
std::optional<int> integerValue(const nlohmann::json& value) {
    if (value.is_number_integer() || value.is_number_unsigned()) {
        if (value.is_number_unsigned()) {
            const auto v = value.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
            return static_cast<int>(v);
        }
        const auto v = value.get<std::int64_t>();
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(v);
    }
    return std::nullopt;
}

// A decimal key: optional sign, then digits only, within 64 bits (and our id range).
std::optional<int> parseDecimalKey(std::string_view key) {
    std::string_view digits = key;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // Trailing characters, as in "12a", leave `end` short of the key's end. A second sign, as in
    // "--5", fails too, since from_chars accepts none for an unsigned type.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (negative) {
        // The lowest int has a magnitude one above the highest, 2147483648, so it is widened to 64
        // bits before being negated; in int that negation would overflow.
        if (magnitude > static_cast<std::uint64_t>(-static_cast<std::int64_t>(std::numeric_limits<int>::min())))
            return std::nullopt;
        return static_cast<int>(-static_cast<std::int64_t>(magnitude));
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(magnitude);
}

bool isLineBreak(char32_t cp) {
    return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// Tab and the space separators (general category Zs); line breaks are kept.
bool isBlank(char32_t cp) {
    return cp == 0x09 || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::string trimmedBlanks(const std::string& text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto d = Utf8::decodeAt(text, begin);
        if (!d || !isBlank(d->first)) break;
        begin += d->second;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Walks back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character.
        // For "a" followed by U+3000 (E3 80 80) it goes from the final 80 to E3, and `end` drops
        // from 4 to 1.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto d = Utf8::decodeAt(text, start);
        // The character must end exactly at `end`; stray continuation bytes stop the trimming.
        if (!d || start + d->second != end || !isBlank(d->first)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

} // namespace

const std::vector<std::string>& Qwen3Tokenizer::byteToUnicode() {
    static const std::vector<std::string> table = [] {
        std::vector<std::string> t(256);
        char32_t next = 256;
        for (int b = 0; b < 256; ++b) {
            // These 188 bytes stand for themselves. The other 68 take U+0100 onwards in byte
            // order, so line feed (0x0A) becomes U+010A "Ċ" and space (0x20) becomes U+0120 "Ġ".
            // No table character is therefore a blank or a control character. The order of the
            // loop fixes the mapping and must match the vocabulary.
            const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            Utf8::append(t[b], printable ? char32_t(b) : next++);
        }
        return t;
    }();
    return table;
}

const std::unordered_map<std::string, unsigned char>& Qwen3Tokenizer::unicodeToByte() {
    static const std::unordered_map<std::string, unsigned char> table = [] {
        std::unordered_map<std::string, unsigned char> t;
        const auto& forward = byteToUnicode();
        for (int b = 0; b < 256; ++b) t.emplace(forward[b], static_cast<unsigned char>(b));
        return t;
    }();
    return table;
}

void Qwen3Tokenizer::load(const std::filesystem::path& vocabURL) {
    const auto vocab = nlohmann::json::parse(readWholeFile(vocabURL));
    if (!vocab.is_object()) throw TokenizerError::invalidFormat("Expected {token: id} dictionary");
    // All entries are checked before any is stored, so a malformed vocabulary leaves the maps as
    // they were.
    for (const auto& [token, value] : vocab.items()) {
        if (!integerValue(value)) throw TokenizerError::invalidFormat("Expected {token: id} dictionary");
    }
    for (const auto& [token, value] : vocab.items()) {
        const int id = *integerValue(value);
        // If two tokens share an id, the one visited last is what the id decodes to, while both
        // texts still encode to it.
        idToToken_[id] = token;
        tokenToId_[token] = id;
    }
    const auto folder = vocabURL.parent_path();
    // Must follow the vocabulary, because an added token replaces the text of an id already
    // present.
    if (std::filesystem::exists(folder / "tokenizer_config.json")) loadAddedTokens(folder / "tokenizer_config.json");
    if (std::filesystem::exists(folder / "merges.txt")) loadMerges(folder / "merges.txt");
    std::cerr << "Loaded tokenizer with " << idToToken_.size() << " tokens, " << bpeMerges_.size() << " merges\n";
}

void Qwen3Tokenizer::loadAddedTokens(const std::filesystem::path& url) {
    const auto config = nlohmann::json::parse(readWholeFile(url));
    if (!config.is_object()) return;
    const auto decoder = config.find("added_tokens_decoder");
    if (decoder == config.end() || !decoder->is_object()) return;
    // One entry that is not an object discards the whole table, before anything is stored. In the
    // loop below, a bad key or missing content skips just that entry.
    for (const auto& [key, entry] : decoder->items()) {
        if (!entry.is_object()) return;
    }
    int count = 0;
    for (const auto& [key, entry] : decoder->items()) {
        const auto id = parseDecimalKey(key);
        if (!id) continue;
        const auto content = entry.find("content");
        if (content == entry.end() || !content->is_string()) continue;
        const auto text = content->get<std::string>();
        idToToken_[*id] = text;
        tokenToId_[text] = *id;
        ++count;
    }
    std::cerr << "Loaded " << count << " added tokens from tokenizer_config.json\n";
}

void Qwen3Tokenizer::loadMerges(const std::filesystem::path& url) {
    const auto text = readWholeFile(url);
    // The scan below dereferences each decoded character unchecked and relies on this test.
    if (!Utf8::isValid(text)) throw std::runtime_error("merges.txt is not valid UTF-8");
    int index = 0;
    std::size_t lineStart = 0;
    const auto takeLine = [&](std::string_view line) {
        // Every line advances the index, even one that is skipped, so a rank is the line's
        // position in the file. Gaps do no harm, because ranks are only compared with each other.
        // A CR LF pair counts as two breaks and adds an empty line, which keeps the order too.
        const int i = index++;
        if (line.empty() || line.front() == '#') return;
        const auto space = line.find(' ');
        if (space == std::string_view::npos) return;
        const auto first = line.substr(0, space);
        const auto second = line.substr(space + 1);
        if (first.empty() || second.empty() || second.find(' ') != std::string_view::npos) return;
        bpeMerges_.emplace_back(first, second);
        // The single space makes the key unambiguous: neither half can contain one, and a space in
        // the text reaches bpe as "Ġ". A repeated pair keeps the rank of its last line.
        bpeMergeRanks_[std::string(first) + " " + std::string(second)] = i;
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = Utf8::decodeAt(text, pos);
        if (isLineBreak(d->first)) {
            takeLine(std::string_view(text).substr(lineStart, pos - lineStart));
            lineStart = pos + d->second;
        }
        pos += d->second;
    }
    // Takes a last line without a break; after a final break the view is empty and is ignored.
    takeLine(std::string_view(text).substr(lineStart));
}

std::vector<std::string> Qwen3Tokenizer::preTokenize(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    for (auto& character : VoiceCore::Graphemes::split(text)) {
        // The separator opens the new piece instead of ending the old one, so "a  b" gives "a", "
        // " and " b". A word thus keeps its leading space, which becomes the "Ġ" of tokens such as
        // "Ġuser".
        if (character == " " || character == "\n" || character == "\t") {
            if (!current.empty()) pieces.push_back(std::move(current));
            current = character;
        } else {
            current += character;
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

std::string Qwen3Tokenizer::encodeByteLevelToken(std::string_view piece) {
    const auto& table = byteToUnicode();
    std::string out;
    // Table characters lie below U+0800, so each takes at most two bytes.
    out.reserve(piece.size() * 2);
    // Without the cast, bytes from 0x80 up could index with a negative number where char is
    // signed.
    for (const char c : piece) out += table[static_cast<unsigned char>(c)];
    return out;
}

// Starts with one symbol per character and repeatedly merges the adjacent pair of lowest rank
// until no pair has a rank. With "l o" ranked 1 and "lo w" ranked 2, "low" goes from l, o, w to
// lo, w and then to low. Each round shortens the list, so the loop ends.
std::vector<std::string> Qwen3Tokenizer::bpe(const std::string& piece) const {
    std::vector<std::string> symbols;
    for (std::size_t pos = 0; pos < piece.size();) {
        const auto d = Utf8::decodeAt(piece, pos);
        // An undecodable byte becomes a symbol of its own, so the scan always advances.
        const std::size_t length = d ? d->second : 1;
        symbols.push_back(piece.substr(pos, length));
        pos += length;
    }
    std::string key;
    while (symbols.size() >= 2) {
        int bestRank = std::numeric_limits<int>::max();
        std::size_t best = symbols.size();
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            key.assign(symbols[i]).append(" ").append(symbols[i + 1]);
            const auto found = bpeMergeRanks_.find(key);
            // `best` equal to the symbol count means that no pair has been found yet. The strict
            // comparison keeps the leftmost of equal ranks.
            if (found != bpeMergeRanks_.end() && (best == symbols.size() || found->second < bestRank)) {
                bestRank = found->second;
                best = i;
            }
        }
        if (best == symbols.size()) break;
        // Copied, because the loop below moves the symbols out while still comparing against this
        // pair.
        const std::string left = symbols[best];
        const std::string right = symbols[best + 1];
        std::vector<std::string> merged;
        merged.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size();) {
            // Merges every occurrence of the pair in one pass, left to right and without overlap:
            // a, a, a with the pair "a a" becomes aa, a.
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                merged.push_back(left + right);
                i += 2;
            } else {
                merged.push_back(std::move(symbols[i]));
                i += 1;
            }
        }
        symbols = std::move(merged);
    }
    return symbols;
}

std::vector<int> Qwen3Tokenizer::encode(const std::string& text) const {
    std::vector<int> ids;
    // Without merges each grapheme is looked up as it stands, not in byte-level form, so a space
    // is sought as " " and not as "Ġ".
    if (bpeMerges_.empty()) {
        for (const auto& character : VoiceCore::Graphemes::split(text)) {
            const auto found = tokenToId_.find(character);
            if (found != tokenToId_.end()) ids.push_back(found->second);
        }
        return ids;
    }
    for (const auto& piece : preTokenize(text)) {
        for (const auto& symbol : bpe(encodeByteLevelToken(piece))) {
            const auto found = tokenToId_.find(symbol);
            if (found != tokenToId_.end()) ids.push_back(found->second);
        }
    }
    return ids;
}

std::string Qwen3Tokenizer::decode(const std::vector<int>& tokens) const {
    const auto& toByte = unicodeToByte();
    std::string bytes;
    for (const int id : tokens) {
        const auto found = idToToken_.find(id);
        if (found == idToToken_.end()) continue;
        const std::string& token = found->second;
        const bool angled = token.size() >= 2 && token.front() == '<' && token.back() == '>';
        // Tested first, so "<|im_end|>" leaves no text, while a token such as "<asr_text>" reaches
        // the next test and goes out literally.
        if (token.starts_with("<|") && token.ends_with("|>")) continue;
        if (angled && token.find('|') == std::string::npos) {
            bytes += token;
            continue;
        }
        for (std::size_t pos = 0; pos < token.size();) {
            const auto d = Utf8::decodeAt(token, pos);
            const std::size_t length = d ? d->second : 1;
            const auto byte = toByte.find(token.substr(pos, length));
            if (byte != toByte.end()) {
                bytes += static_cast<char>(byte->second);
            } else {
                // Characters outside the table, such as a plain space or a kana in an added token,
                // are already text and are kept.
                bytes.append(token, pos, length);
            }
            pos += length;
        }
    }
    // Repair has to wait for the joined bytes, since one character may be spread over several
    // tokens. Decoding ids one at a time differs from decoding them together: a split character
    // turns into U+FFFD, and the leading space of "Ġuser" is trimmed away.
    return trimmedBlanks(Utf8::repaired(bytes));
}

// Matches the text exactly as stored, so a vocabulary word with a leading space must be asked for
// as "Ġuser", not " user".
std::optional<int> Qwen3Tokenizer::getTokenId(std::string_view token) const {
    const auto found = tokenToId_.find(std::string(token));
    if (found == tokenToId_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> Qwen3Tokenizer::getToken(int id) const {
    const auto found = idToToken_.find(id);
    if (found == idToToken_.end()) return std::nullopt;
    return found->second;
}

void Qwen3Tokenizer::debugTokenMappings() const {
    // Some entries appear in both plain and byte-level spelling, such as "\n" and "Ċ", because the
    // lookup does not convert between them.
    static const char* const tokens[] = {
        "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>", "<asr_text>", "<|endoftext|>",
        "system", "user", "assistant", "language", "English", "Ġsystem", "Ġuser", "Ġassistant", "Ġlanguage",
        "ĠEnglish", "\n", "Ċ"};
    std::cout << "Token ID mappings:\n";
    for (const char* token : tokens) {
        const auto id = getTokenId(token);
        std::cout << "  '" << token << "' -> " << (id ? std::to_string(*id) : std::string("NOT FOUND")) << "\n";
    }
}

} // namespace AudioCommon
