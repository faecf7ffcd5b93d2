/*
 * Keeps transcripts, dictionary entries and the learning state as text payloads in one SQLite
 * file. The constructor opens the file, sets up the connection and the tables, and narrows the
 * file permissions; the other calls share that one connection. Writes of rows go through put and
 * remove, reads of the two row tables through readRows, which skips a row that does not decode and
 * notes the number per table. An SQLite failure is thrown as a StoreError built from the
 * connection's last error.
 */
#include "Hushwright/App/LocalStore.h"

#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include "Platform/Paths.h"
#include "VoiceCore/TranscriptRecordText.h"

namespace Hushwright {

namespace {

// With the write-ahead log, synchronous=NORMAL syncs at checkpoints only: a
// commit survives this process being killed at once (the row saved before a
// delivery is never lost with the process), and no commit waits for the disk
// on the main thread between the recognised text and its paste.
constexpr const char* pragmaScript =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA secure_delete=ON;";
// Runs on every opening: existing tables are left alone, and OR IGNORE keeps a schema_version that
// is already stored. The metadata table also holds the learning state under its own key.
constexpr const char* schemaScript =
    "CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL); "
    "INSERT OR IGNORE INTO metadata VALUES ('schema_version','1'); "
    "CREATE TABLE IF NOT EXISTS transcripts (id TEXT PRIMARY KEY, created REAL NOT NULL, payload TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS dictionary (id TEXT PRIMARY KEY, payload TEXT NOT NULL);";

// SQL cannot bind a table name as a parameter, so the names joined into statements come from these
// fixed literals.
const char* tableName(LocalStore::Table table) {
    return table == LocalStore::Table::transcripts ? "transcripts" : "dictionary";
}

// Only transcripts has a created column, so newestFirst cannot be used with the dictionary.
const char* orderSuffix(LocalStore::Order order) {
    return order == LocalStore::Order::newestFirst ? " ORDER BY created DESC" : " ORDER BY rowid";
}

// Owns one prepared statement; finalised on every path out of a call.
class Statement {
public:
    // Does not throw; the caller tests prepared() before binding or stepping.
    Statement(sqlite3* db, const std::string& sql) { status_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool prepared() const { return status_ == SQLITE_OK && stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }
    // Parameters count from 1. SQLITE_TRANSIENT makes SQLite take its own copy, so the text may go
    // away before the statement is stepped.
    bool bindText(int index, std::string_view text) {
        return sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
               SQLITE_OK;
    }
    bool bindDouble(int index, double value) { return sqlite3_bind_double(stmt_, index, value) == SQLITE_OK; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int status_ = SQLITE_ERROR;
};

// Database files created while this lives are private to the user, so the
// write-ahead log and shared-memory companions are never readable by others.
class PrivateUmask {
public:
    // The mask belongs to the whole process, so it is held only while the database is opened and
    // set up. It clears the group and other bits: a file requested with 0644 is created with 0600.
    PrivateUmask() : previous_(::umask(077)) {}
    ~PrivateUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// A large history is tens of megabytes of records filled front to back; in
// small pages its first touches cost more than decoding it. A hint only, and
// none for a block smaller than one large page (2 MiB), which gains nothing.
void preferLargePages(void* data, std::size_t bytes) {
    if (bytes < (std::size_t(2) << 20))
        return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // madvise needs a page-aligned start, so the start is rounded up and the end down, which also
    // keeps neighbouring memory out. With 4096-byte pages, a 2 MiB block at 0x1010 gives 0x2000 to
    // 0x201000. The masks rely on the page size being a power of two.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace

LocalStore::LocalStore(std::optional<std::filesystem::path> directory) {
    namespace fs = std::filesystem;
    if (directory) {
        directory_ = *directory;
    } else {
        auto folder = Platform::Paths::applicationFolder();
        if (!folder)
            throw fs::filesystem_error("Application Support folder unknown",
                                       std::make_error_code(std::errc::no_such_file_or_directory));
        directory_ = *folder;
    }
    fs::create_directories(directory_);
    // Applied on every opening, so a folder that already existed with wider permissions is
    // narrowed too.
    fs::permissions(directory_, fs::perms::owner_all, fs::perm_options::replace);

    const fs::path file = directory_ / fileName;
    {
        PrivateUmask privateFiles;
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            // A failed open usually still yields a handle, which carries the error and has to be
            // closed. The error is copied out first; without a handle there is nothing to ask,
            // hence the fixed out-of-memory error.
            StoreError error = db_ ? failure() : StoreError(SQLITE_NOMEM, "out of memory");
            sqlite3_close(db_);
            db_ = nullptr;
            throw error;
        }
        // The destructor does not run for an object whose constructor throws, so each failure from
        // here on closes the connection itself.
        try {
            // Set before the scripts, so that they too wait for a lock held by another connection
            // instead of failing at once.
            sqlite3_busy_timeout(db_, busyTimeoutMilliseconds);
            exec(pragmaScript);
            exec(schemaScript);
        } catch (...) {
            sqlite3_close(db_);
            db_ = nullptr;
            throw;
        }
    }
    try {
        // The umask affects new files only; this narrows a database that was already there.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        for (const char* companion : {"-wal", "-shm"}) {
            fs::path extra = file;
            extra += companion;
            // The companions may be absent or vanish between the test and the change, so their
            // errors are dropped, while one on the main file is thrown.
            std::error_code ignored;
            if (fs::exists(extra, ignored))
                fs::permissions(extra, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                                ignored);
        }
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

LocalStore::~LocalStore() {
    // Statements are locals of the calls and already finalised here, so none keeps the connection
    // open. Closing null does nothing.
    sqlite3_close(db_);
}

// Reads the connection's latest error, so it must be called before another SQLite call replaces
// it. In a throw it is evaluated before unwinding finalises the statement.
StoreError LocalStore::failure() const {
    return StoreError(sqlite3_errcode(db_), sqlite3_errmsg(db_));
}

void LocalStore::exec(const char* script) {
    if (sqlite3_exec(db_, script, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw failure();
}

void LocalStore::readRows(Table table, const std::string& sql, const std::function<void(sqlite3_stmt*)>& decodeRow) {
    Statement statement(db_, sql);
    if (!statement.prepared())
        throw failure();
    // Counted locally and stored only when the scan completes: a read that fails midway leaves the
    // table's earlier number as it was.
    std::int64_t skipped = 0;
    for (;;) {
        const int step = sqlite3_step(statement.get());
        if (step == SQLITE_DONE)
            break;
        if (step != SQLITE_ROW)
            throw failure();
        // Only a decoding error is tied to one row; any other exception ends the whole read.
        try {
            decodeRow(statement.get());
        } catch (const VoiceCore::JsonDecodingError&) {
            ++skipped;
        }
    }
    // Replaced, not added to: two bad rows out of ten still count as 2 after a second read.
    undecodable_[table] = skipped;
}

void LocalStore::readPayloads(Table table, Order order, const std::function<void(std::string_view)>& decodeRow) {
    readRows(table, std::string("SELECT payload FROM ") + tableName(table) + orderSuffix(order),
             [&](sqlite3_stmt* row) { decodeRow(textColumn(row, 0)); });
}

std::string_view LocalStore::textColumn(sqlite3_stmt* row, int column) const {
    // The text is fetched before its byte count, so that the count is for the UTF-8 form. The
    // returned view points into SQLite's memory and ends with the next step or the finalising, so
    // decoders must copy what they keep.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    if (text == nullptr)
        throw failure();
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(row, column))};
}

void LocalStore::read(Table table, Order order, const std::function<void(const VoiceCore::JsonValue&)>& decodeRow) {
    readPayloads(table, order, [&](std::string_view payload) {
        // The row is decoded inside the parse callback, so a JsonDecodingError leaving either
        // stage reaches readRows and counts as one skipped row.
        VoiceCore::json::decodeText(payload, [&](const VoiceCore::JsonValue& value) {
            decodeRow(value);
            return 0;
        });
    });
}

// Pass created for transcripts and leave it out for the dictionary, which has no such column.
// Replacing an existing id deletes the old row and inserts a new one, so an edited dictionary
// entry moves to the end of the stored order.
void LocalStore::put(Table table, const std::string& id, const std::string& payload, std::optional<double> created) {
    // The created column comes last, so id and payload keep positions 1 and 2 in both forms.
    std::string sql = std::string("INSERT OR REPLACE INTO ") + tableName(table) +
                      (created ? " (id,payload,created) VALUES (?,?,?)" : " (id,payload) VALUES (?,?)");
    Statement statement(db_, sql);
    if (!statement.prepared() || !statement.bindText(1, id) || !statement.bindText(2, payload) ||
        (created && !statement.bindDouble(3, *created)))
        throw failure();
    if (sqlite3_step(statement.get()) != SQLITE_DONE)
        throw failure();
}

void LocalStore::remove(Table table, const std::string& id) {
    Statement statement(db_, std::string("DELETE FROM ") + tableName(table) + " WHERE id=?");
    if (!statement.prepared() || !statement.bindText(1, id))
        throw failure();
    // An id that is not stored also ends in SQLITE_DONE, so deleting it is no error.
    if (sqlite3_step(statement.get()) != SQLITE_DONE)
        throw failure();
}

std::vector<VoiceCore::TranscriptRecord> LocalStore::records() {
    // One pass over the table in stored order, each row decoded in its place,
    // then ordered newest first here: ordering by the creation time in SQLite
    // sorts every payload (or looks every row up again through an index).
    // Equal times list the later-stored row first.
    std::vector<VoiceCore::TranscriptRecord> out;
    // Runs parallel to out: created[i] is the time of out[i], and both must keep the same length.
    std::vector<double> created;
    {
        Statement count(db_, "SELECT count(*) FROM transcripts");
        // The count only sizes the buffers, so a failure here is passed over and the vectors grow
        // as they fill.
        if (count.prepared() && sqlite3_step(count.get()) == SQLITE_ROW) {
            const auto rows = static_cast<std::size_t>(std::max<sqlite3_int64>(sqlite3_column_int64(count.get(), 0), 0));
            out.reserve(rows);
            // Given before the first record is written, while the reserved memory is still largely
            // untouched.
            preferLargePages(out.data(), out.capacity() * sizeof(VoiceCore::TranscriptRecord));
            created.reserve(rows);
        }
    }
    readRows(Table::transcripts, "SELECT created, payload FROM transcripts", [&](sqlite3_stmt* row) {
        const std::string_view payload = textColumn(row, 1);
        auto& record = out.emplace_back();
        try {
            VoiceCore::decodeTranscriptRecord(payload, record);
        } catch (...) {
            // Drops the half-filled record, so that out stays level with created, then lets
            // readRows count the row.
            out.pop_back();
            throw;
        }
        created.push_back(sqlite3_column_double(row, 0));
    });
    std::reverse(out.begin(), out.end());
    std::reverse(created.begin(), created.end());
    // Equal neighbours pass this test, so records stored in time order return without a sort:
    // times 10, 20, 20 reverse to 20, 20, 10.
    if (std::is_sorted(created.begin(), created.end(), std::greater<>()))
        return out;
    std::vector<std::size_t> order(out.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    // Sorts indices, so each record is moved just once below; stability keeps the later-stored row
    // first among equals. Times stored as 30, 10, 20 reverse to 20, 10, 30 and give the order 2,
    // 0, 1.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return created[a] > created[b]; });
    std::vector<VoiceCore::TranscriptRecord> sorted;
    sorted.reserve(out.size());
    preferLargePages(sorted.data(), sorted.capacity() * sizeof(VoiceCore::TranscriptRecord));
    for (const std::size_t i : order)
        sorted.push_back(std::move(out[i]));
    return sorted;
}

std::vector<VoiceCore::DictionaryEntry> LocalStore::dictionaryEntries() {
    std::vector<VoiceCore::DictionaryEntry> out;
    read(Table::dictionary, Order::stored,
         [&](const VoiceCore::JsonValue& value) { out.push_back(VoiceCore::DictionaryEntry::fromJSON(value)); });
    return out;
}

void LocalStore::putRecord(const VoiceCore::TranscriptRecord& record) {
    // The start time is stored beside the payload as well, so records() can sort by the column.
    put(Table::transcripts, record.id.uuidString(), VoiceCore::json::dump(record.toJSON()),
        record.startedAt.unixSeconds());
}

void LocalStore::putEntry(const VoiceCore::DictionaryEntry& entry) {
    put(Table::dictionary, entry.id.uuidString(), VoiceCore::json::dump(entry.toJSON()), std::nullopt);
}

void LocalStore::deleteRecord(const VoiceCore::UUID& id) {
    remove(Table::transcripts, id.uuidString());
}

void LocalStore::deleteEntry(const VoiceCore::UUID& id) {
    remove(Table::dictionary, id.uuidString());
}

CorrectionLearningState LocalStore::learningState() {
    Statement statement(db_, "SELECT value FROM metadata WHERE key='learning'");
    if (!statement.prepared())
        throw failure();
    const int step = sqlite3_step(statement.get());
    // No row means nothing was saved yet, which is the empty state and not an error.
    if (step == SQLITE_DONE)
        return {};
    if (step != SQLITE_ROW)
        throw failure();
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    if (text == nullptr)
        throw failure();
    // The state is built before the statement is finalised, while the viewed text still exists.
    return CorrectionLearningState::decode(
        std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0))));
}

void LocalStore::saveLearningState(const CorrectionLearningState& state) {
    // Encoded before the database is touched. The fixed key keeps a single row, which each save
    // replaces.
    const std::string json = state.encoded();
    Statement statement(db_, "INSERT OR REPLACE INTO metadata(key,value) VALUES ('learning',?)");
    if (!statement.prepared() || !statement.bindText(1, json))
        throw failure();
    if (sqlite3_step(statement.get()) != SQLITE_DONE)
        throw failure();
}

std::int64_t LocalStore::undecodableRows() const {
    // Adds up the latest completed read of each table; a table not read yet adds nothing.
    std::int64_t total = 0;
    for (const auto& [table, count] : undecodable_)
        total += count;
    return total;
}

} // namespace Hushwright
