#pragma once
// The local store: dictation history, dictionary and correction-learning state
// in one SQLite database, "history.sqlite3", in a folder only the user can read.
//
//   Hushwright::LocalStore store;                                  // throws StoreError or a filesystem error
//   store.putRecord(record);
//   auto history = store.records();                                // newest first
//
// Every row holds its record as JSON; the store knows ids, a creation time for
// ordering and the payload. Tables and orderings are fixed enumerations, and
// every value reaches SQLite as a bound parameter.
// Thread rule: one owner thread (the main thread); the connection is opened in
// full-mutex mode, so a stray call from elsewhere is still serialised.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Hushwright/App/LearningStateStore.h"
#include "VoiceCore/Json.h"
#include "VoiceCore/Models.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Hushwright {

// A failed SQLite call: domain "Hushwright.SQLite", code the SQLite result code,
// what() "ローカル履歴を保存できません: " followed by SQLite's message.
class StoreError : public std::runtime_error {
public:
    static constexpr std::string_view domain = "Hushwright.SQLite";
    static constexpr std::string_view prefix = "ローカル履歴を保存できません: ";

    StoreError(int code, const std::string& sqliteMessage)
        : std::runtime_error(std::string(prefix) + sqliteMessage), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

class LocalStore final : public LearningStateStore {
public:
    enum class Table { transcripts, dictionary };
    enum class Order { newestFirst, stored };  // " ORDER BY created DESC", " ORDER BY rowid"

    static constexpr std::string_view fileName = "history.sqlite3";
    static constexpr int busyTimeoutMilliseconds = 2000;

    // Opens (creating) the database in `directory`, used as is; without one, in
    // Application Support/Hushwright. The folder becomes 0700 and the database
    // (with its journal companions) 0600. Throws StoreError, or
    // std::filesystem::filesystem_error when the folder cannot be made private.
    explicit LocalStore(std::optional<std::filesystem::path> directory = std::nullopt);
    ~LocalStore() override;
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    const std::filesystem::path& directory() const { return directory_; }

    // Rows whose payload does not decode are skipped and counted (undecodableRows).
    std::vector<VoiceCore::TranscriptRecord> records();
    std::vector<VoiceCore::DictionaryEntry> dictionaryEntries();
    // INSERT OR REPLACE: a re-put dictionary entry moves to the end of the stored order.
    void putRecord(const VoiceCore::TranscriptRecord& record);
    void putEntry(const VoiceCore::DictionaryEntry& entry);
    void deleteRecord(const VoiceCore::UUID& id);
    void deleteEntry(const VoiceCore::UUID& id);

    // The primitives behind the calls above.
    void read(Table table, Order order, const std::function<void(const VoiceCore::JsonValue&)>& decodeRow);
    // Each row's payload text; a row whose decoding throws JsonDecodingError is counted as undecodable.
    void readPayloads(Table table, Order order, const std::function<void(std::string_view)>& decodeRow);
    void put(Table table, const std::string& id, const std::string& payload, std::optional<double> created);
    void remove(Table table, const std::string& id);

    CorrectionLearningState learningState() override;
    void saveLearningState(const CorrectionLearningState& state) override;

    // Sum over the tables of the undecodable rows of each table's last completed read.
    std::int64_t undecodableRows() const;

private:
    StoreError failure() const;
    void exec(const char* script);
    // Steps `sql`, handing each row to `decodeRow`; a row whose decoding throws
    // JsonDecodingError is counted as undecodable for `table`.
    void readRows(Table table, const std::string& sql, const std::function<void(sqlite3_stmt*)>& decodeRow);
    // A text column of the current row; throws when SQLite cannot give it.
    std::string_view textColumn(sqlite3_stmt* row, int column) const;

    sqlite3* db_ = nullptr;
    std::filesystem::path directory_;
    std::map<Table, std::int64_t> undecodable_;
};

}  // namespace Hushwright
