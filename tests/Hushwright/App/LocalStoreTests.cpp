/*
 * Exercises the SQLite store behind the transcript history, the dictionary and the learning state.
 * Tests write through LocalStore and read back either through it or through a second, raw
 * connection that shows what is really in the file. They cover file permissions, row order,
 * survival of a killed process, rows that do not decode, and failures to open or write. Each test
 * works in a folder of its own, and the store folder below it is created by the test or by the
 * store itself.
 */
#include "Hushwright/App/LocalStore.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ModelFixtures.h"

using Hushwright::LocalStore;
using Hushwright::StoreError;
using VoiceCore::DictionaryEntry;
using VoiceCore::TranscriptRecord;
using VoiceCore::UUID;

namespace {

// Only the permission bits, without the file type. The info struct starts zeroed, so a failed stat
// records a failure and returns 0 instead of garbage.
unsigned mode(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// The start time is the caller's because the history is sorted by it; the random id keeps two
// records from replacing each other.
TranscriptRecord record(double startedAt, std::string text) {
    TranscriptRecord r;
    r.id = UUID::random();
    r.startedAt = VoiceCore::Date::fromUnixSeconds(startedAt);
    r.finishedAt = r.startedAt.addingSeconds(2);
    r.finalText = std::move(text);
    return r;
}

DictionaryEntry entry(std::string reading, std::string replacement) {
    DictionaryEntry e;
    e.id = UUID::random();
    e.reading = std::move(reading);
    e.replacement = std::move(replacement);
    return e;
}

// A second connection of our own, for looking underneath the store.
class RawDatabase {
public:
    explicit RawDatabase(const std::filesystem::path& file) { sqlite3_open(file.c_str(), &db_); }
    ~RawDatabase() { sqlite3_close(db_); }
    int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
    // Gives the first column of each row as text, with SQL NULL as the word "NULL". A statement
    // that fails before giving a row leaves the list empty, so comparing with {"0"} also proves
    // that the table exists.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        // SQLite takes a plain function pointer, so the lambda captures nothing and gets the list
        // through the void* argument. Returning nonzero from it would stop the query.
        sqlite3_exec(
            db_, sql.c_str(),
            [](void* rows, int, char** values, char**) {
                static_cast<std::vector<std::string>*>(rows)->push_back(values[0] ? values[0] : "NULL");
                return 0;
            },
            &out, nullptr);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

class LocalStoreTest : public ::testing::Test {
protected:
    // A subfolder that the fixture does not create, so tests can see what opening the store does
    // to a missing folder.
    std::filesystem::path dir() const { return folder.path() / "store"; }
    std::filesystem::path file() const { return dir() / "history.sqlite3"; }
    ModelFixtures::TemporaryFolder folder;
};

TEST_F(LocalStoreTest, FreshFolderIsPrivateAndHoldsOnlyTheSchemaVersion) {
    {
        LocalStore store(dir());
        EXPECT_EQ(store.directory(), dir());  // used as is, no component appended
        store.putRecord(record(1000, "a"));    // makes the journal companions exist
        EXPECT_EQ(mode(dir()), 0700u);
        EXPECT_EQ(mode(file()), 0600u);
        for (const char* companion : {"-wal", "-shm"}) {
            // += appends to the file name without a separator, giving history.sqlite3-wal and
            // history.sqlite3-shm.
            auto extra = file();
            extra += companion;
            if (std::filesystem::exists(extra)) {
                EXPECT_EQ(mode(extra), 0600u) << companion;
            }
        }
        // Takes the one row out again, so that the counts below must be zero and only the metadata
        // is left.
        store.deleteRecord(store.records().at(0).id);
    }
    // Opened after the store has closed. WAL mode is recorded in the database file, so this new
    // connection still reports it.
    RawDatabase raw(file());
    EXPECT_EQ(raw.column("SELECT key || '=' || value FROM metadata"), std::vector<std::string>{"schema_version=1"});
    EXPECT_EQ(raw.column("SELECT count(*) FROM transcripts"), std::vector<std::string>{"0"});
    EXPECT_EQ(raw.column("SELECT count(*) FROM dictionary"), std::vector<std::string>{"0"});
    EXPECT_EQ(raw.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(LocalStoreTest, ExistingFolderIsMadePrivateAndReopeningKeepsTheRows) {
    std::filesystem::create_directories(dir());
    // Starts from 0777, so the 0700 below can only come from opening the store.
    std::filesystem::permissions(dir(), std::filesystem::perms::all);
    const auto kept = record(1000, "kept");
    { LocalStore(dir()).putRecord(kept); }
    LocalStore again(dir());
    EXPECT_EQ(mode(dir()), 0700u);
    EXPECT_EQ(again.records(), std::vector<TranscriptRecord>{kept});
    RawDatabase raw(file());
    // Opening a second time must not add another metadata row.
    EXPECT_EQ(raw.column("SELECT count(*) FROM metadata"), std::vector<std::string>{"1"});
}

// A row written before a delivery stays when the process is killed right after
// the write, before any orderly close.
TEST_F(LocalStoreTest, ARowWrittenSurvivesTheProcessBeingKilled) {
    const auto kept = record(1000, "kept");
    { LocalStore(dir()).putRecord(record(900, "earlier")); }
    // No store is open here: the temporary above is already gone. An SQLite connection must not be
    // carried across a fork, so the child opens its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LocalStore store(dir());
        store.putRecord(kept);
        ::kill(::getpid(), SIGKILL);
        // Reached only if the signal did not end the child. It skips the test runner's cleanup in
        // the child, and the parent then fails on WIFSIGNALED.
        std::_Exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto rows = LocalStore(dir()).records();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.front(), kept);
}

TEST_F(LocalStoreTest, HistoryIsNewestFirstAndPutReplacesById) {
    LocalStore store(dir());
    auto older = record(1000, "older"), newer = record(2000, "newer");
    store.putRecord(older);
    store.putRecord(newer);
    // Same id and start time with new text: the second put must replace the row, leaving two rows
    // and the edited one still behind the newer.
    older.finalText = "edited";
    store.putRecord(older);
    EXPECT_EQ(store.records(), (std::vector<TranscriptRecord>{newer, older}));
    store.deleteRecord(UUID::random());  // no such row: still fine
    store.deleteRecord(newer.id);
    EXPECT_EQ(store.records(), std::vector<TranscriptRecord>{older});
}

TEST_F(LocalStoreTest, HistoryOrderFollowsTheCreationTimeWhateverTheStoredOrder) {
    struct Case {
        const char* name;
        std::vector<double> created;  // in the order put
        std::vector<int> listed;      // positions in that order, as the history lists them
    };
    const Case cases[] = {
        {"stored in time order", {1000, 2000, 3000}, {2, 1, 0}},
        {"stored newest first", {3000, 2000, 1000}, {0, 1, 2}},
        {"mixed, equal times later-stored first", {2000, 1000, 3000, 2000, 1000}, {2, 3, 0, 4, 1}},
        {"a time before 1970", {-5, 10}, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is shared by all cases, so the rows of the case before must go. The store of
        // that round was destroyed at the end of the loop body.
        std::filesystem::remove_all(dir());
        LocalStore store(dir());
        std::vector<TranscriptRecord> put;
        // The text is the size before the insertion, so each record carries its own position. In
        // the mixed case the two records of 2000 sit at 0 and 3, and the listing gives 3 before 0.
        for (double t : c.created)
            store.putRecord(put.emplace_back(record(t, std::to_string(put.size()))));
        std::vector<TranscriptRecord> expected;
        for (int i : c.listed)
            expected.push_back(put[std::size_t(i)]);
        EXPECT_EQ(store.records(), expected);
    }
}

TEST_F(LocalStoreTest, ReSavedDictionaryEntryMovesToTheEnd) {
    LocalStore store(dir());
    auto a = entry("あ", "A"), b = entry("い", "B"), c = entry("う", "C");
    for (const auto& e : {a, b, c})
        store.putEntry(e);
    // Changes a field as well, so the comparison shows that the entry was both updated and moved.
    a.enabled = false;
    store.putEntry(a);
    EXPECT_EQ(store.dictionaryEntries(), (std::vector<DictionaryEntry>{b, c, a}));
}

TEST_F(LocalStoreTest, UndecodableRowsAreSkippedCountedAndKept) {
    LocalStore store(dir());
    store.putRecord(record(1000, "one"));
    store.putRecord(record(2000, "two"));
    // Three ways to be undecodable: valid JSON without the fields, no JSON at all, and JSON of the
    // wrong type.
    store.put(LocalStore::Table::transcripts, "BROKEN", "{}", 1500);
    store.put(LocalStore::Table::dictionary, "BAD1", "not json", std::nullopt);
    store.put(LocalStore::Table::dictionary, "BAD2", "[]", std::nullopt);
    EXPECT_EQ(store.records().size(), 2u);
    EXPECT_EQ(store.undecodableRows(), 1);
    EXPECT_TRUE(store.dictionaryEntries().empty());
    // The count spans both tables: one transcript and two dictionary rows.
    EXPECT_EQ(store.undecodableRows(), 3);
    store.remove(LocalStore::Table::transcripts, "BROKEN");
    // Called only to read the table again, which renews its share of the count: 0 transcripts plus
    // 2 dictionary rows.
    store.records();
    EXPECT_EQ(store.undecodableRows(), 2);
    RawDatabase raw(file());
    EXPECT_EQ(raw.column("SELECT payload FROM dictionary ORDER BY rowid"),
              (std::vector<std::string>{"not json", "[]"}));
}

TEST_F(LocalStoreTest, ValuesFromOutsideAreBoundNotSpliced) {
    LocalStore store(dir());
    const std::string hostile = "x'); DROP TABLE transcripts; --";
    store.put(LocalStore::Table::dictionary, hostile, "{\"q\":\"'\\\"\"}", std::nullopt);
    // Spliced into the SQL, this condition would match every row and delete the entry; as a bound
    // value it matches no id.
    store.remove(LocalStore::Table::dictionary, hostile + "' OR '1'='1");
    RawDatabase raw(file());
    EXPECT_EQ(raw.column("SELECT id FROM dictionary"), std::vector<std::string>{hostile});
    EXPECT_EQ(raw.column("SELECT count(*) FROM transcripts"), std::vector<std::string>{"0"});
}

TEST_F(LocalStoreTest, LearningState) {
    LocalStore store(dir());
    EXPECT_EQ(store.learningState(), Hushwright::CorrectionLearningState{});
    Hushwright::CorrectionLearningState state;
    state.candidates.push_back(entry("てすと", "テスト"));
    store.saveLearningState(state);
    EXPECT_EQ(store.learningState(), state);
    RawDatabase raw(file());
    // Valid JSON of the wrong shape. Unlike a bad row, which is skipped, a bad learning state
    // throws, so it cannot pass for an empty one.
    raw.exec("UPDATE metadata SET value='{\"learner\":1}' WHERE key='learning'");
    EXPECT_THROW(store.learningState(), VoiceCore::JsonDecodingError);
}

TEST_F(LocalStoreTest, OpeningFailures) {
    // Not a database: the pragma script fails.
    ModelFixtures::writeFile(file(), std::string(4096, 'x'));
    try {
        LocalStore store(dir());
        FAIL() << "opened a file that is not a database";
    } catch (const StoreError& error) {
        // SQLite does not read the file's header until the first statement, so the error comes
        // from the script and not from the open call.
        EXPECT_EQ(error.code(), SQLITE_NOTADB);
        EXPECT_EQ(std::string(error.what()).rfind("ローカル履歴を保存できません: ", 0), 0u) << error.what();
    }
    // A folder that cannot be created.
    ModelFixtures::writeFile(folder.path() / "plain-file", "");
    // A regular file stands where the parent folder should be; this surfaces as a filesystem
    // error, not as a StoreError.
    EXPECT_THROW(LocalStore(folder.path() / "plain-file" / "store"), std::filesystem::filesystem_error);
}

TEST_F(LocalStoreTest, LockedByAnotherConnectionFailsAfterTheBusyTimeoutAndLosesNothing) {
    LocalStore store(dir());
    const auto kept = record(1000, "kept");
    store.putRecord(kept);
    RawDatabase other(file());
    // In WAL mode this lock keeps other writers out while it is held, so the put below has to wait
    // and then give up.
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    try {
        store.putRecord(record(2000, "blocked"));
        FAIL() << "wrote through an exclusive lock";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.code(), SQLITE_BUSY);
    }
    other.exec("ROLLBACK");
    EXPECT_EQ(store.records(), std::vector<TranscriptRecord>{kept});
}

} // namespace
