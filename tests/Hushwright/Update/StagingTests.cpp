/*
 * Exercises the staging half of a local update. prepare checks a candidate against the installed
 * application, copies both into a private folder beside it and writes a ticket there; readTicket,
 * discardPrepared and removeAbandonedStages later work from that folder. Refusal tests compare the
 * exact message where it is fixed, and look for leftover stage folders. The tests share a fixture
 * with an installed build and a newer one from the same signer, except the last, which checks the
 * ticket's JSON form by itself.
 */
#include "Hushwright/Update/LocalAppUpdate.h"
#include "Hushwright/Update/UpdateFiles.h"
#include "Hushwright/Update/UpdateFixtures.h"
#include "support/HostileFiles.h"

#include "Platform/Cancellation.h"
#include "VoiceCore/Json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace Hushwright;
using UpdateFixtures::failureOf;
using UpdateFixtures::Workspace;

namespace {

// Starts each test with build 1 installed and build 2 of the same signer elsewhere, so
// prepare(newer, target, true) succeeds unless the test spoils something. The member good is the
// path of the signing key.
class Staging : public ::testing::Test {
protected:
    void SetUp() override {
        good = ws.key("good");
        install = ws.path / "install";
        target = ws.app(install, "Hushwright.app", "1.0", "1", good);
        newer = ws.app(ws.path / "new", "Hushwright.app", "1.1", "2", good);
    }
    // Finds stages by name prefix in the install folder. An empty result after a refusal means
    // that prepare left nothing behind.
    std::vector<fs::path> stages() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(install))
            if (UpdateFiles::startsWith(e.path().filename().string(), LocalAppUpdate::stagePrefix)) out.push_back(e.path());
        return out;
    }
    Workspace ws;
    fs::path good, install, target, newer;
};

TEST_F(Staging, PrepareLaysOutAVerifiedStageAndTicket) {
    fs::path ticketFile = LocalAppUpdate::prepare(newer, target, true);
    const fs::path stage = ticketFile.parent_path();
    EXPECT_EQ(stage.parent_path(), install);
    // Exactly 0700: the stage is closed to group and others.
    EXPECT_EQ(fs::status(stage).permissions() & fs::perms::all, fs::perms::owner_all);
    auto ticket = LocalAppUpdate::readTicket(ticketFile);
    EXPECT_EQ(ticket.target, target);
    EXPECT_EQ(ticket.candidate, stage / "Candidate.app");
    EXPECT_EQ(ticket.backup.parent_path(), install);
    EXPECT_TRUE(UpdateFiles::startsWith(ticket.backup.filename().string(), "pamuli-backup-"));
    // The backup is only a reserved name at this point, in the same folder as the target. Nothing
    // has been moved yet.
    EXPECT_FALSE(fs::exists(ticket.backup));
    EXPECT_EQ(ticket.parentPID, ::getpid());
    EXPECT_EQ(ticket.original, LocalAppUpdate::identity(target));
    EXPECT_EQ(ticket.replacement, LocalAppUpdate::identity(newer));
    // The helper is a copy of the installed build, not of the candidate.
    EXPECT_EQ(LocalAppUpdate::identity(stage / "Helper.app"), ticket.original);
    // The link must be copied as a link with its relative text, not replaced by the file it points
    // to.
    EXPECT_EQ(fs::read_symlink(stage / "Candidate.app/share/hushwright/current.txt"), "version.txt");
}

TEST_F(Staging, RefusalsLeaveNoStage) {
    auto older = ws.app(ws.path / "old", "Hushwright.app", "0.9", "1", good);
    auto other = ws.app(ws.path / "other", "Hushwright.app", "1.1", "2", ws.key("other"));
    // Building this copy inside the target adds files to a signed tree, which breaks the target's
    // own signature until it is signed again.
    auto inside = ws.app(target / "share", "Inner.app", "1.1", "2", good);
    // The signature now covers the inner copy again.
    UpdateFixtures::signApp(target, good);
    const fs::path copy = ws.path / "copy.app";
    // -a keeps modes and links, so the copy has the same identity as the target. -T makes the
    // destination the copy itself rather than a folder to copy into.
    ASSERT_EQ(UpdateFixtures::runProgram({"cp", "-a", "-T", target.string(), copy.string()}), 0);
    struct Case {
        const char* name;
        fs::path candidate;
        fs::path into;
        bool downloaded;
        std::string expected;
    };
    // Paths are compared in both directions: a candidate within the target and a target within the
    // candidate are both refused. The exact copy lies elsewhere, so only its matching build gives
    // it away. The older build is refused here because it counts as downloaded.
    const std::vector<Case> cases = {
        {"older download", older, target, true, "現在と同じか古いバージョンです。更新は不要です。"},
        {"same place", target, target, false, "現在のアプリとは別の候補を選んでください。"},
        {"inside the target", inside, target, false, "現在のアプリとは別の候補を選んでください。"},
        {"target inside the candidate", target, target / "share/Inner.app", false,
         "現在のアプリとは別の候補を選んでください。"},
        {"exact copy elsewhere", copy, target, false, "現在と同じビルドです。更新は不要です。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { LocalAppUpdate::prepare(c.candidate, c.into, c.downloaded); }),
                  c.expected);
    }
    // rfind with position 0 returns 0 only when the message starts with this text. The rest is
    // output of the signing tool and is left open.
    EXPECT_EQ(failureOf([&] { LocalAppUpdate::prepare(other, target, false); })
                  .rfind("検証または更新に失敗しました (hushwright-sign)。", 0),
              0u);
    EXPECT_TRUE(stages().empty());
}

TEST_F(Staging, AHandPickedOlderCopyIsStagedOnlyFromTheRunningSigner) {
    auto foreign = ws.app(ws.path / "foreign", "Hushwright.app", "0.9", "1", ws.key("other"));
    EXPECT_EQ(failureOf([&] { LocalAppUpdate::prepare(foreign, target, false); })
                  .rfind("検証または更新に失敗しました (hushwright-sign)。", 0),
              0u);
    EXPECT_TRUE(stages().empty());
    auto older = ws.app(ws.path / "old", "Hushwright.app", "0.9", "1", good);
    EXPECT_NO_THROW(LocalAppUpdate::prepare(older, target, false));
    EXPECT_EQ(stages().size(), 1u);
}

TEST_F(Staging, TheStagedCopiesGetFixedModesForWhatTheSignatureSkips) {
    ::chmod(newer.c_str(), 0777);
    ::chmod((newer / "signature.json").c_str(), 0666);
    ::chmod(target.c_str(), 0700);
    // The loosened modes do not stop prepare, since the signature does not cover the top folder or
    // signature.json. The copies must not inherit them: 0777 and 0700 both become 0755, and 0666
    // becomes 0644.
    const fs::path stage = LocalAppUpdate::prepare(newer, target, true).parent_path();
    for (const char* copy : {"Candidate.app", "Helper.app"}) {
        SCOPED_TRACE(copy);
        EXPECT_EQ(fs::status(stage / copy).permissions() & fs::perms::all, fs::perms(0755));
        EXPECT_EQ(fs::status(stage / copy / "signature.json").permissions() & fs::perms::all, fs::perms(0644));
    }
}

// The hook is set through a static call and outlives the test object, while its functions capture
// locals of the test by reference. Clearing it here keeps later tests from calling into dead
// variables.
class StagedCopies : public Staging {
protected:
    void TearDown() override { LocalAppUpdate::setStageCopyHook({}); }
};

TEST_F(StagedCopies, ACopyThatIsNotWhatWasCheckedIsRefused) {
    // Newer than the candidate and signed with the same key, so neither the signer nor the version
    // can expose the swap. Only comparison with the identity checked earlier can.
    auto other = ws.app(ws.path / "other", "Hushwright.app", "1.2", "3", good);
    const std::string mismatch = "コピー後の検証に失敗しました。現在のアプリは変更していません。";
    const std::string writable =
        "更新用コピーに他のユーザーも書き込める項目があるため、更新を中止しました。現在のアプリは変更していません。";
    struct Case {
        const char* name;
        std::function<void(const fs::path& stage)> change;
        std::string expected;
    };
    // The old copy goes first so that no file of it mixes with the new tree. ASSERT_EQ needs a
    // function returning void and leaves only this lambda.
    auto replace = [&](const fs::path& copy) {
        fs::remove_all(copy);
        ASSERT_EQ(UpdateFixtures::runProgram({"cp", "-a", "-T", other.string(), copy.string()}), 0);
    };
    // The hook receives the stage once the copies exist. The last two cases leave file contents
    // alone and change a mode or an owner, and they expect the message about write access, not the
    // mismatch one.
    const std::vector<Case> cases = {
        // Signed by the right key, but another build than the one checked.
        {"another candidate", [&](const fs::path& s) { replace(s / "Candidate.app"); }, mismatch},
        {"another helper", [&](const fs::path& s) { replace(s / "Helper.app"); }, mismatch},
        {"a folder others can write to", [](const fs::path& s) { ::chmod((s / "Candidate.app/lib").c_str(), 0777); }, writable},
        {"a file of another user", [](const fs::path& s) { ::chown((s / "Helper.app/info.json").c_str(), 65534, 65534); }, writable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalAppUpdate::setStageCopyHook(c.change);
        EXPECT_EQ(failureOf([&] { LocalAppUpdate::prepare(newer, target, true); }), c.expected);
        EXPECT_TRUE(stages().empty());
    }
}

// Giving files to another user and back to 0:0 needs root, so this test relies on running as root.
TEST_F(Staging, FoldersOthersControlAreRefused) {
    // The message names the entry at fault, so a match also proves which folder was refused, not
    // just that something was.
    auto notPrivate = [](const fs::path& p) {
        return "「" + p.string() + "」は他のユーザーが所有しているか、他のユーザーも書き込めるため、更新できません。";
    };
    struct Case {
        const char* name;
        fs::path path;
        std::function<void()> change;
    };
    // Each path is the entry that gets changed, the one the message must name and the one restored
    // afterwards. For the install folder itself the sticky bit does not help: 01777 is refused
    // like 0777.
    const std::vector<Case> cases = {
        {"install folder of another user", install, [&] { ::chown(install.c_str(), 65534, 65534); }},
        {"install folder writable by all", install, [&] { ::chmod(install.c_str(), 0777); }},
        {"install folder writable by all, sticky", install, [&] { ::chmod(install.c_str(), 01777); }},
        {"install folder writable by the group", install, [&] { ::chmod(install.c_str(), 0775); }},
        {"application of another user", target, [&] { ::chown(target.c_str(), 65534, 65534); }},
        // Whoever can rename the entries of a folder above can swap the installation for a link.
        {"a folder above writable by all", ws.path, [&] { ::chmod(ws.path.c_str(), 0777); }},
        {"a folder above writable by the group", ws.path, [&] { ::chmod(ws.path.c_str(), 0770); }},
        {"a folder above of another user", ws.path, [&] { ::chown(ws.path.c_str(), 65534, 65534); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(failureOf([&] { LocalAppUpdate::prepare(newer, target, true); }), notPrivate(c.path));
        EXPECT_TRUE(stages().empty());
        ::chown(c.path.c_str(), 0, 0);
        ::chmod(c.path.c_str(), 0755);
    }
    // The sticky bit keeps others from renaming what is not theirs, as in /tmp.
    ::chmod(ws.path.c_str(), 01777);
    // The same mode 01777 that is refused on the install folder is accepted on a folder above it.
    // Discarding the stage at once leaves the install folder clean for the next part.
    EXPECT_NO_THROW(LocalAppUpdate::discardPrepared(LocalAppUpdate::prepare(newer, target, true)));
    ::chmod(ws.path.c_str(), 0755);

    // A prepared stage whose ticket, stage or folder others could have swapped is not read.
    const fs::path ticket = LocalAppUpdate::prepare(newer, target, true);
    const fs::path stage = ticket.parent_path();
    const std::vector<Case> after = {
        {"ticket of another user", ticket, [&] { ::chown(ticket.c_str(), 65534, 65534); }},
        {"ticket writable by all", ticket, [&] { ::chmod(ticket.c_str(), 0666); }},
        {"stage writable by all", stage, [&] { ::chmod(stage.c_str(), 0777); }},
        {"install folder writable by all", install, [&] { ::chmod(install.c_str(), 0777); }},
        {"a folder above writable by all", ws.path, [&] { ::chmod(ws.path.c_str(), 0777); }},
    };
    for (const auto& c : after) {
        SCOPED_TRACE(c.name);
        // The ticket, the stage and the folders do not share one mode, so the current one is saved
        // instead of resetting to 0755 as in the loop above.
        const auto mode = fs::status(c.path).permissions();
        c.change();
        EXPECT_EQ(failureOf([&] { LocalAppUpdate::readTicket(ticket); }), notPrivate(c.path));
        // Discarding has to refuse before it deletes anything, because the remaining cases use the
        // same ticket.
        EXPECT_EQ(failureOf([&] { LocalAppUpdate::discardPrepared(ticket); }), notPrivate(c.path));
        ::chown(c.path.c_str(), 0, 0);
        fs::permissions(c.path, mode);
    }
    // With owners and modes restored the ticket reads again, so the refusals came from those alone
    // and did no damage.
    EXPECT_NO_THROW(LocalAppUpdate::readTicket(ticket));
}

TEST_F(Staging, APlacedTicketNeitherBlocksNorIsRead) {
    const fs::path ticket = LocalAppUpdate::prepare(newer, target, true);
    // This local holds the text of a valid ticket and hides the fixture's key path of the same
    // name.
    const std::string good = UpdateFixtures::readText(ticket);
    for (const auto& c : HostileFiles::cases) {
        SCOPED_TRACE(c.name);
        HostileFiles::place(ticket, c.kind, good, UpdateFiles::largestTicket);
        EXPECT_THROW(HostileFiles::runFreeingFifo(ticket, [&] { return LocalAppUpdate::readTicket(ticket); }),
                     std::exception);
    }
}

TEST_F(Staging, CancellationBeforeTheCopiesLeavesNoStage) {
    std::stop_source stop;
    stop.request_stop();
    // The stop is requested before the call, so prepare starts with a cancelled token. A stop that
    // arrives midway through a copy is not covered here.
    EXPECT_THROW(LocalAppUpdate::prepare(newer, target, true, stop.get_token()), Platform::CancellationError);
    EXPECT_TRUE(stages().empty());
}

TEST_F(Staging, DiscardOnlyDeletesPreparedStages) {
    auto prepared = [&] { return LocalAppUpdate::prepare(newer, target, true); };
    const std::string refused = "適用済み・適用中、または保存先が不明な更新準備は削除できません。";

    fs::path ticket = prepared();
    LocalAppUpdate::discardPrepared(ticket);
    EXPECT_FALSE(fs::exists(ticket.parent_path()));

    // The marker files are empty: their presence alone blocks deletion, whatever they contain.
    for (const char* marker : {"apply-started", "result.txt"}) {
        SCOPED_TRACE(marker);
        fs::path t = prepared();
        UpdateFixtures::writeText(t.parent_path() / marker, "");
        EXPECT_EQ(failureOf([&] { LocalAppUpdate::discardPrepared(t); }), refused);
        EXPECT_TRUE(fs::exists(t));
    }

    fs::path t = prepared();
    fs::create_directories(ws.path / "plain");
    // The ticket's content is valid, but its folder is not a stage, so the place decides and not
    // the text.
    fs::copy_file(t, ws.path / "plain" / "ticket.json");
    EXPECT_EQ(failureOf([&] { LocalAppUpdate::discardPrepared(ws.path / "plain" / "ticket.json"); }), refused);
    // The link is named like a stage and leads to a real one, yet discarding through it is
    // refused, and the real ticket must survive.
    fs::create_directory_symlink(t.parent_path(), install / ".pamuli-update-link");
    EXPECT_EQ(failureOf([&] { LocalAppUpdate::discardPrepared(install / ".pamuli-update-link" / "ticket.json"); }),
              refused);
    EXPECT_TRUE(fs::exists(t));
}

TEST_F(Staging, AbandonedStagesOfOtherProcessesAreRemoved) {
    // Prepares a genuine stage and rewrites only the parent process in its ticket, so that it
    // seems to come from another process.
    auto withParent = [&](std::int32_t pid) {
        fs::path t = LocalAppUpdate::prepare(newer, target, true);
        auto ticket = LocalAppUpdate::readTicket(t);
        ticket.parentPID = pid;
        UpdateFiles::writeAtomically(t, LocalAppUpdate::encodeTicket(ticket));
        return t.parent_path();
    };
    // The tickets of abandoned and own differ in parentPID. The test relies on no running process
    // having the number 999999.
    const fs::path abandoned = withParent(999999);
    const fs::path own = withParent(::getpid());
    const fs::path applied = withParent(999999);
    UpdateFixtures::writeText(applied / "apply-started", "");
    const fs::path finished = withParent(999999);
    UpdateFixtures::writeText(finished / "result.txt", "");
    // With an unreadable ticket the parent process is unknown, and a stage this fresh is kept.
    const fs::path damaged = withParent(999999);
    UpdateFixtures::writeText(damaged / "ticket.json", "{");

    LocalAppUpdate::removeAbandonedStages(target);
    EXPECT_FALSE(fs::exists(abandoned));
    // Each of these is kept for its own reason: a live parent, an update that has started, a
    // recorded result, and a ticket that cannot be read.
    for (const auto& kept : {own, applied, finished, damaged}) EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(fs::exists(target / "info.json"));
}

TEST_F(Staging, StagesWithoutATicketGoOnceTheyAreOld) {
    // A preparation killed during its copies leaves a stage with no ticket.
    auto ticketless = [&](const char* name, std::chrono::minutes age, uid_t owner) {
        const fs::path stage = install / (std::string(LocalAppUpdate::stagePrefix) + name);
        fs::create_directories(stage / "Candidate.app/bin");
        ::chmod(stage.c_str(), 0700);
        ::chown(stage.c_str(), owner, owner);
        // The time is set last, because creating Candidate.app inside the stage updates the
        // folder's modification time and would make it look new.
        const auto when = std::chrono::system_clock::now() - age;
        const timespec times[2] = {{std::chrono::system_clock::to_time_t(when), 0},
                                   {std::chrono::system_clock::to_time_t(when), 0}};
        ::utimensat(AT_FDCWD, stage.c_str(), times, 0);
        return stage;
    };
    // One minute past the limit, so the age condition is clearly met without waiting.
    const auto old = LocalAppUpdate::abandonedStageAge + std::chrono::minutes(1);
    const fs::path killed = ticketless("killed", old, ::geteuid());
    const fs::path damaged = ticketless("damaged", old, ::geteuid());
    UpdateFixtures::writeText(damaged / "ticket.json", "{");
    ::utimensat(AT_FDCWD, damaged.c_str(), nullptr, 0);
    // A preparation that is still copying looks like this: no ticket yet, but recent.
    const fs::path running = ticketless("running", std::chrono::minutes(1), ::geteuid());
    // Same age and mode as the killed stage. Only the owner differs, so ownership is what keeps
    // it.
    const fs::path foreign = ticketless("foreign", old, 65534);
    // The damaged one was touched by its ticket just now: it waits too.
    LocalAppUpdate::removeAbandonedStages(target);
    EXPECT_FALSE(fs::exists(killed));
    for (const auto& kept : {damaged, running, foreign}) EXPECT_TRUE(fs::exists(kept)) << kept;
}

TEST(Ticket, EveryKeyIsRequired) {
    const LocalAppUpdate::Identity id{"1.0", "1", std::string(64, 'a'), "cd"};
    const LocalAppUpdate::Ticket ticket{"/i/Hushwright.app", "/i/.pamuli-update-X/Candidate.app",
                                        "/i/pamuli-backup-Y.app", 42, id, id};
    const std::string text = LocalAppUpdate::encodeTicket(ticket);
    // The round trip must work first; otherwise the refusals below would prove nothing about the
    // missing keys.
    EXPECT_EQ(LocalAppUpdate::decodeTicket(text), ticket);
    for (const char* key : {"target", "candidate", "backup", "parentPID", "original", "replacement"}) {
        SCOPED_TRACE(key);
        // Parsed afresh for each key, so that exactly one key is missing at a time.
        auto value = VoiceCore::json::parse(text);
        value.erase(key);
        EXPECT_THROW(LocalAppUpdate::decodeTicket(VoiceCore::json::dump(value)), VoiceCore::JsonDecodingError);
    }
    auto value = VoiceCore::json::parse(text);
    // The nested identities are as strict as the top level.
    value["replacement"].erase("signatureHash");
    EXPECT_THROW(LocalAppUpdate::decodeTicket(VoiceCore::json::dump(value)), VoiceCore::JsonDecodingError);
    value = VoiceCore::json::parse(text);
    // This is the ticket's own target path as a bare string. Since the unchanged text decodes,
    // encodeTicket must write paths in another form, and decoding insists on that form.
    value["target"] = "/i/Hushwright.app";
    EXPECT_THROW(LocalAppUpdate::decodeTicket(VoiceCore::json::dump(value)), VoiceCore::JsonDecodingError);
}

} // namespace
