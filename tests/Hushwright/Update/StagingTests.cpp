#include "Hushwright/Update/LocalAppUpdate.h"
#include "Hushwright/Update/UpdateFiles.h"
#include "Hushwright/Update/UpdateFixtures.h"

#include "Platform/Cancellation.h"
#include "VoiceCore/Json.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace Hushwright;
using UpdateFixtures::failureOf;
using UpdateFixtures::Workspace;

namespace {

class Staging : public ::testing::Test {
protected:
    void SetUp() override {
        good = ws.key("good");
        install = ws.path / "install";
        target = ws.app(install, "Hushwright.app", "1.0", "1", good);
        newer = ws.app(ws.path / "new", "Hushwright.app", "1.1", "2", good);
    }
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
    fs::path ticketFile = LocalAppUpdate::prepare(newer, target, true, true);
    const fs::path stage = ticketFile.parent_path();
    EXPECT_EQ(stage.parent_path(), install);
    EXPECT_EQ(fs::status(stage).permissions() & fs::perms::all, fs::perms::owner_all);
    auto ticket = LocalAppUpdate::readTicket(ticketFile);
    EXPECT_EQ(ticket.target, target);
    EXPECT_EQ(ticket.candidate, stage / "Candidate.app");
    EXPECT_EQ(ticket.backup.parent_path(), install);
    EXPECT_TRUE(UpdateFiles::startsWith(ticket.backup.filename().string(), "pamuli-backup-"));
    EXPECT_FALSE(fs::exists(ticket.backup));
    EXPECT_EQ(ticket.parentPID, ::getpid());
    EXPECT_EQ(ticket.original, LocalAppUpdate::identity(target));
    EXPECT_EQ(ticket.replacement, LocalAppUpdate::identity(newer));
    EXPECT_EQ(LocalAppUpdate::identity(stage / "Helper.app"), ticket.original);
    EXPECT_EQ(fs::read_symlink(stage / "Candidate.app/share/hushwright/current.txt"), "version.txt");
}

TEST_F(Staging, RefusalsLeaveNoStage) {
    auto older = ws.app(ws.path / "old", "Hushwright.app", "0.9", "1", good);
    auto other = ws.app(ws.path / "other", "Hushwright.app", "1.1", "2", ws.key("other"));
    auto inside = ws.app(target / "share", "Inner.app", "1.1", "2", good);
    // The signature now covers the inner copy again.
    UpdateFixtures::signApp(target, good);
    const fs::path copy = ws.path / "copy.app";
    ASSERT_EQ(UpdateFixtures::runProgram({"cp", "-a", "-T", target.string(), copy.string()}), 0);
    struct Case {
        const char* name;
        fs::path candidate;
        fs::path into;
        bool downloaded;
        std::string expected;
    };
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
        EXPECT_EQ(failureOf([&] { LocalAppUpdate::prepare(c.candidate, c.into, c.downloaded, c.downloaded); }),
                  c.expected);
    }
    EXPECT_EQ(failureOf([&] { LocalAppUpdate::prepare(other, target, true, true); })
                  .rfind("検証または更新に失敗しました (hushwright-sign)。", 0),
              0u);
    EXPECT_TRUE(stages().empty());
}

TEST_F(Staging, AHandPickedOlderCopyFromAnotherSignerIsStaged) {
    auto older = ws.app(ws.path / "old", "Hushwright.app", "0.9", "1", ws.key("other"));
    EXPECT_NO_THROW(LocalAppUpdate::prepare(older, target, false, false));
    EXPECT_EQ(stages().size(), 1u);
}

TEST_F(Staging, CancellationBeforeTheCopiesLeavesNoStage) {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(LocalAppUpdate::prepare(newer, target, true, true, stop.get_token()), Platform::CancellationError);
    EXPECT_TRUE(stages().empty());
}

TEST_F(Staging, DiscardOnlyDeletesPreparedStages) {
    auto prepared = [&] { return LocalAppUpdate::prepare(newer, target, true, true); };
    const std::string refused = "適用済み・適用中、または保存先が不明な更新準備は削除できません。";

    fs::path ticket = prepared();
    LocalAppUpdate::discardPrepared(ticket);
    EXPECT_FALSE(fs::exists(ticket.parent_path()));

    for (const char* marker : {"apply-started", "result.txt"}) {
        SCOPED_TRACE(marker);
        fs::path t = prepared();
        UpdateFixtures::writeText(t.parent_path() / marker, "");
        EXPECT_EQ(failureOf([&] { LocalAppUpdate::discardPrepared(t); }), refused);
        EXPECT_TRUE(fs::exists(t));
    }

    fs::path t = prepared();
    fs::create_directories(ws.path / "plain");
    fs::copy_file(t, ws.path / "plain" / "ticket.json");
    EXPECT_EQ(failureOf([&] { LocalAppUpdate::discardPrepared(ws.path / "plain" / "ticket.json"); }), refused);
    fs::create_directory_symlink(t.parent_path(), install / ".pamuli-update-link");
    EXPECT_EQ(failureOf([&] { LocalAppUpdate::discardPrepared(install / ".pamuli-update-link" / "ticket.json"); }),
              refused);
    EXPECT_TRUE(fs::exists(t));
}

TEST_F(Staging, AbandonedStagesOfOtherProcessesAreRemoved) {
    auto withParent = [&](std::int32_t pid) {
        fs::path t = LocalAppUpdate::prepare(newer, target, true, true);
        auto ticket = LocalAppUpdate::readTicket(t);
        ticket.parentPID = pid;
        UpdateFiles::writeAtomically(t, LocalAppUpdate::encodeTicket(ticket));
        return t.parent_path();
    };
    const fs::path abandoned = withParent(999999);
    const fs::path own = withParent(::getpid());
    const fs::path applied = withParent(999999);
    UpdateFixtures::writeText(applied / "apply-started", "");
    const fs::path finished = withParent(999999);
    UpdateFixtures::writeText(finished / "result.txt", "");
    const fs::path damaged = withParent(999999);
    UpdateFixtures::writeText(damaged / "ticket.json", "{");

    LocalAppUpdate::removeAbandonedStages(target);
    EXPECT_FALSE(fs::exists(abandoned));
    for (const auto& kept : {own, applied, finished, damaged}) EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(fs::exists(target / "info.json"));
}

TEST(Ticket, EveryKeyIsRequired) {
    const LocalAppUpdate::Identity id{"1.0", "1", std::string(64, 'a'), "cd"};
    const LocalAppUpdate::Ticket ticket{"/i/Hushwright.app", "/i/.pamuli-update-X/Candidate.app",
                                        "/i/pamuli-backup-Y.app", 42, id, id};
    const std::string text = LocalAppUpdate::encodeTicket(ticket);
    EXPECT_EQ(LocalAppUpdate::decodeTicket(text), ticket);
    for (const char* key : {"target", "candidate", "backup", "parentPID", "original", "replacement"}) {
        SCOPED_TRACE(key);
        auto value = VoiceCore::json::parse(text);
        value.erase(key);
        EXPECT_THROW(LocalAppUpdate::decodeTicket(VoiceCore::json::dump(value)), VoiceCore::JsonDecodingError);
    }
    auto value = VoiceCore::json::parse(text);
    value["replacement"].erase("signatureHash");
    EXPECT_THROW(LocalAppUpdate::decodeTicket(VoiceCore::json::dump(value)), VoiceCore::JsonDecodingError);
    value = VoiceCore::json::parse(text);
    value["target"] = "/i/Hushwright.app";
    EXPECT_THROW(LocalAppUpdate::decodeTicket(VoiceCore::json::dump(value)), VoiceCore::JsonDecodingError);
}

} // namespace
