#pragma once
// Byte-level BPE over the Qwen3 vocabulary: text to token ids and back.
//
//   auto tokenizer = std::make_shared<Qwen3Tokenizer>();
//   tokenizer->load(folder / "vocab.json");     // also reads merges.txt, tokenizer_config.json beside it
//   std::vector<int> ids = tokenizer->encode("こんにちは world");
//
// Load once before sharing; afterwards encode/decode only read and may run on any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "AudioCommon/AudioModels.h"

namespace AudioCommon {

class TokenizerError : public std::runtime_error {
public:
    static TokenizerError invalidFormat(const std::string& message) { return TokenizerError(message); }
    const std::string& message() const { return message_; }
    std::string errorDescription() const { return what(); }

private:
    explicit TokenizerError(const std::string& message)
        : std::runtime_error("Invalid tokenizer format: " + message), message_(message) {}
    std::string message_;
};

class Qwen3Tokenizer : public TokenizerProtocol {
public:
    Qwen3Tokenizer() = default;

    virtual int eosTokenId() const { return eosTokenId_; }
    virtual int padTokenId() const { return padTokenId_; }
    virtual int bosTokenId() const { return bosTokenId_; }
    void setEosTokenId(int id) { eosTokenId_ = id; }
    void setPadTokenId(int id) { padTokenId_ = id; }
    void setBosTokenId(int id) { bosTokenId_ = id; }

    // `vocabURL` names vocab.json; tokenizer_config.json and merges.txt are read from the
    // same folder when they exist. Read and JSON errors pass through unchanged; a
    // vocabulary that is not {token: id} throws TokenizerError. Writes the counts to stderr.
    virtual void load(const std::filesystem::path& vocabURL);

    // Never fails: symbols and characters missing from the vocabulary are dropped.
    // Special-token texts in the input are encoded as ordinary characters.
    std::vector<int> encode(const std::string& text) const override;
    // Never fails: unknown ids are skipped, "<|...|>" tokens dropped, invalid UTF-8
    // repaired with U+FFFD, blanks (not line breaks) trimmed at both ends.
    std::string decode(const std::vector<int>& tokens) const override;

    virtual std::optional<int> getTokenId(std::string_view token) const;
    virtual std::optional<std::string> getToken(int id) const;
    // Prints the ids of the prompt's special and common tokens to stdout.
    virtual void debugTokenMappings() const;

    const std::unordered_map<int, std::string>& idToToken() const { return idToToken_; }
    const std::unordered_map<std::string, int>& tokenToId() const { return tokenToId_; }
    const std::vector<std::pair<std::string, std::string>>& bpeMerges() const { return bpeMerges_; }
    const std::unordered_map<std::string, int>& bpeMergeRanks() const { return bpeMergeRanks_; }

    // GPT-2's byte-level table: byte -> one character (UTF-8), and its inverse.
    static const std::vector<std::string>& byteToUnicode();
    static const std::unordered_map<std::string, unsigned char>& unicodeToByte();

    // Pieces of the text: a space, line feed or tab starts a new piece.
    static std::vector<std::string> preTokenize(std::string_view text);
    static std::string encodeByteLevelToken(std::string_view piece);

private:
    virtual void loadAddedTokens(const std::filesystem::path& url);
    virtual void loadMerges(const std::filesystem::path& url);
    virtual std::vector<std::string> bpe(const std::string& piece) const;

    std::unordered_map<int, std::string> idToToken_;
    std::unordered_map<std::string, int> tokenToId_;
    std::vector<std::pair<std::string, std::string>> bpeMerges_;
    std::unordered_map<std::string, int> bpeMergeRanks_;
    int eosTokenId_ = 151643;
    int padTokenId_ = 151643;
    int bosTokenId_ = 151644;
};

} // namespace AudioCommon
