// The models tab's rules: the transfer status of a download, the rows a
// catalog snapshot gives, the availability report, the check task keyed by
// the model paths and the revision (a stale answer is dropped), the memory
// group, and the Whisper row driven by the real download manager against a
// loopback HTTPS server.
#include "Hushwright/UI/ModelSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Hushwright/Recognition/ModelDownloadManager.h"
#include "Platform/Sha256.h"
#include "SettingsFixture.h"
#include "support/LoopbackHttpsServer.h"
#include "support/ModelFixtures.h"

namespace {

using namespace Hushwright;
using namespace Hushwright::UI;
using VoiceCore::EngineID;
using Phase = VoiceCore::ModelDownloadProgress::Phase;
using Control = ModelRow::Control;
using Item = ModelCatalog::Item;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds a progress value as the downloader would report it. Byte counts go in through received(),
// and a total of 0 stands for a server that announced none.
VoiceCore::ModelDownloadProgress progress(Phase phase, std::int64_t received = 0, std::int64_t total = 0) {
    VoiceCore::ModelDownloadProgress p;
    p.phase = phase;
    p.received(received, total);
    return p;
}

// The expected side of the comparison. The defaults (not downloading, no fraction, no byte text)
// are what the table expects of every phase other than downloading, so those cases give just a
// label and a symbol.
TransferStatus status(std::string label, std::string symbol, bool downloading = false,
                      std::optional<double> fraction = std::nullopt, std::string bytes = {}) {
    TransferStatus s;
    s.label = std::move(label);
    s.symbol = std::move(symbol);
    s.downloading = downloading;
    s.fraction = fraction;
    s.bytes = std::move(bytes);
    return s;
}

TEST(ModelTransferStatus, EveryPhaseAndTheByteCounts) {
    // Megabytes here are 1,000,000 bytes, not 1,048,576: 1048576 bytes print as 1.0 and 2097152 as
    // 2.1. The fraction is received over total, cut off at 1, so 300 of 200 gives 1.0 while the
    // text still shows both counts.
    const struct {
        VoiceCore::ModelDownloadProgress progress;
        TransferStatus status;
    } cases[] = {
        {progress(Phase::downloading, 1048576, 2097152),
         status("ダウンロード中", "arrow.down.circle", true, 0.5, "1.0 / 2.1 MB")},
        // Decimal megabytes with one decimal, thousands grouped.
        {progress(Phase::downloading, 287020597, 574041194),
         status("ダウンロード中", "arrow.down.circle", true, 0.5, "287.0 / 574.0 MB")},
        {progress(Phase::downloading, 1234567890, 2469135780),
         status("ダウンロード中", "arrow.down.circle", true, 0.5, "1,234.6 / 2,469.1 MB")},
        {progress(Phase::downloading, 4096, 0),
         status("ダウンロード中", "arrow.down.circle", true, std::nullopt, "0.0 MB受信 · 総量未確認")},
        // More than announced: a full bar, both numbers as they are.
        {progress(Phase::downloading, 300, 200), status("ダウンロード中", "arrow.down.circle", true, 1.0, "0.0 / 0.0 MB")},
        {progress(Phase::verifying, 10, 10), status("検証中", "arrow.down.circle")},
        {progress(Phase::available, 10, 10), status("利用可能 · SHA256確認済み", "checkmark.circle")},
        {progress(Phase::failed), status("取得に失敗しました", "exclamationmark.circle")},
        {progress(Phase::cancelled), status("取消済み", "arrow.down.circle")},
        {progress(Phase::notDownloaded), status("未ダウンロード", "arrow.down.circle")},
    };
    // One comparison covers label, symbol, flag, fraction and byte text together. The label and
    // bytes are streamed so that a failure tells which of the cases sharing a phase broke.
    for (const auto& c : cases) EXPECT_EQ(transferStatus(c.progress), c.status) << c.status.label << c.status.bytes;
    // A total of 0 counts as missing.
    auto zero = progress(Phase::downloading);
    // The count and the total are written one by one here, without received(), so transferStatus
    // itself has to cope with a stored total of 0 rather than divide by it.
    zero.setReceived(7);
    zero.total = 0;
    EXPECT_EQ(transferStatus(zero).bytes, "0.0 MB受信 · 総量未確認");
    EXPECT_FALSE(transferStatus(zero).fraction);
}

// Makes a catalog answer in the order Whisper, qwen06, qwen17, which the tests below rely on when
// they index rows. The Qwen paths are empty when not usable, but whisperPath is kept whatever the
// flag says, so a configured file that is not usable can be expressed too.
std::vector<Item> snapshot(bool whisper, bool qwen06, bool qwen17, std::string whisperPath = "/m/whisper.bin") {
    return {{EngineID::whisperTurbo, whisperPath, whisper, whisper ? "取得済み · 確認済み" : "未取得", std::nullopt},
            {EngineID::qwen06, qwen06 ? "/m/q06" : "", qwen06, qwen06 ? "取得済み · 確認済み" : "未指定", std::nullopt},
            {EngineID::qwen17, qwen17 ? "/m/q17" : "", qwen17, qwen17 ? "取得済み · 確認済み" : "未指定", std::nullopt}};
}

// Settings with one engine selected. The paths are keyed by the engine's name as a string, such as
// "whisperTurbo", and an engine left out of the map has no configured path.
AppSettings selecting(EngineID engine, std::map<std::string, std::string> paths = {}) {
    AppSettings s;
    s.engine = engine;
    s.modelPaths = std::move(paths);
    return s;
}

// Reduces rows to engine and control, so that one equality check also catches a wrong order, a
// missing row or a row that should be hidden.
std::vector<std::pair<EngineID, Control>> controls(const std::vector<ModelRow>& rows) {
    std::vector<std::pair<EngineID, Control>> out;
    for (const auto& r : rows) out.emplace_back(r.engine, r.control);
    return out;
}

// Checks modelRows as a plain function: catalog items, settings and download state go in, rows
// come out, with no controller or queue involved.
TEST(ModelRows, WhatEachRowOffers) {
    using P = std::vector<std::pair<EngineID, Control>>;
    const DownloadState idle;
    // A running download is recognised by its active flag; the label is just the text for the row.
    DownloadState running;
    running.active = true;
    running.statusLabel = "ダウンロード中";
    // canRetry is what turns the Whisper button into a retry. The label carries the reason for the
    // failure and is shown as it stands.
    DownloadState failed;
    failed.canRetry = true;
    failed.statusLabel = "失敗 · 接続できませんでした";
    // The Whisper control is decided in an order: a running download gives cancel before the file
    // is looked at, and a failed one gives retry. With neither, a usable file is in use only if
    // its engine is selected and its path equals the configured one; otherwise it offers "use". A
    // configured "/old.bin" against a found "/m/whisper.bin" therefore gives use, not inUse.
    const struct {
        const char* name;
        std::vector<Item> items;
        AppSettings settings;
        DownloadState downloads;
        P expected;
    } cases[] = {
        {"nothing usable, no download: qwen17 hidden", snapshot(false, false, false, ""), selecting(EngineID::whisperTurbo),
         idle, P{{EngineID::whisperTurbo, Control::download}, {EngineID::qwen06, Control::specifyLocal}}},
        {"qwen17 selected but missing is listed", snapshot(false, false, false, ""), selecting(EngineID::qwen17), idle,
         P{{EngineID::whisperTurbo, Control::download},
           {EngineID::qwen06, Control::specifyLocal},
           {EngineID::qwen17, Control::specifyLocal}}},
        {"in use and usable", snapshot(true, true, true), selecting(EngineID::whisperTurbo, {{"whisperTurbo", "/m/whisper.bin"}}),
         idle, P{{EngineID::whisperTurbo, Control::inUse}, {EngineID::qwen06, Control::use}, {EngineID::qwen17, Control::use}}},
        {"available at another path than configured", snapshot(true, false, false),
         selecting(EngineID::whisperTurbo, {{"whisperTurbo", "/old.bin"}}), idle,
         P{{EngineID::whisperTurbo, Control::use}, {EngineID::qwen06, Control::specifyLocal}}},
        {"a running download cancels, even over a usable file", snapshot(true, false, false),
         selecting(EngineID::whisperTurbo, {{"whisperTurbo", "/m/whisper.bin"}}), running,
         P{{EngineID::whisperTurbo, Control::cancel}, {EngineID::qwen06, Control::specifyLocal}}},
        {"a failed download retries", snapshot(false, false, false, ""), selecting(EngineID::whisperTurbo), failed,
         P{{EngineID::whisperTurbo, Control::retry}, {EngineID::qwen06, Control::specifyLocal}}},
        {"a cloud engine leaves the rows as they are", snapshot(true, false, false), selecting(EngineID::soniox), idle,
         P{{EngineID::whisperTurbo, Control::use}, {EngineID::qwen06, Control::specifyLocal}}},
    };
    for (const auto& c : cases) {
        // The last two arguments are the checking and the busy flag, in that order. Both are off
        // here because they affect whether a button is enabled, which is tested further down.
        const auto rows = modelRows(c.items, c.settings, c.downloads, false, false);
        EXPECT_EQ(controls(rows), c.expected) << c.name;
    }

    // Status lines, the active border and the accessibility of "使う".
    auto rows = modelRows(snapshot(true, true, false), selecting(EngineID::whisperTurbo, {{"whisperTurbo", "/m/whisper.bin"}}),
                          idle, false, false);
    // Active needs the selected engine and the matching path, the same condition that gives
    // Control::inUse.
    EXPECT_TRUE(rows[0].active);
    // The visible status is the short form of the catalog's "取得済み · 確認済み"; the full text stays
    // available as the accessible value checked below.
    EXPECT_EQ(rows[0].status, "取得済み");
    EXPECT_FALSE(rows[1].active);
    EXPECT_EQ(rows[1].status, "取得済み");
    EXPECT_EQ(rows[1].accessibleLabel, "Qwen3-ASR 0.6Bを使う");
    EXPECT_EQ(rows[1].accessibleValue, "取得済み · 確認済み");
    // The finished download names the file it verified.
    DownloadState done;
    // The completed path equals the path of the catalog's Whisper item. That match lets the
    // download's own label replace the shorter catalog status.
    done.statusLabel = "利用可能 · SHA256確認済み";
    done.completedPath = "/m/whisper.bin";
    EXPECT_EQ(modelRows(snapshot(true, false, false), selecting(EngineID::qwen06), done, false, false)[0].status,
              "利用可能 · SHA256確認済み");
    // Without a usable file the failure text of the download wins over the catalog's "未取得"; the
    // next check shows that the catalog text returns once the download state is idle.
    EXPECT_EQ(modelRows(snapshot(false, false, false), selecting(EngineID::qwen06), failed, false, false)[0].status,
              "失敗 · 接続できませんでした");
    EXPECT_EQ(modelRows(snapshot(false, false, false), selecting(EngineID::qwen06), idle, false, false)[0].status, "未取得");

    // Busy or checking: the buttons that start something are disabled; "キャンセル" never.
    auto busy = modelRows(snapshot(true, false, false), selecting(EngineID::qwen06), running, false, true);
    // Row 0 is the cancel button of the running download. If busy disabled it as well, a download
    // could not be stopped from its own row.
    EXPECT_TRUE(busy[0].enabled);
    EXPECT_FALSE(busy[1].enabled);
    auto checking = modelRows(snapshot(true, false, false), selecting(EngineID::qwen06), idle, true, false);
    EXPECT_FALSE(checking[0].enabled);  // "使う" waits for the check
    EXPECT_TRUE(checking[1].enabled);   // "ローカルのモデルを指定" does not
}

// A local engine is available only when the check is over and the catalog has a usable item at
// exactly the configured path. The item at "/m/whisper.bin" does not help settings that name
// "/other.bin".
TEST(ModelRows, Availability) {
    const auto items = snapshot(true, false, false);
    const struct {
        AppSettings settings;
        bool checking, problem, available;
    } cases[] = {
        {selecting(EngineID::whisperTurbo, {{"whisperTurbo", "/m/whisper.bin"}}), false, false, true},
        {selecting(EngineID::whisperTurbo, {{"whisperTurbo", "/m/whisper.bin"}}), true, false, false},
        {selecting(EngineID::whisperTurbo, {{"whisperTurbo", "/other.bin"}}), false, false, false},
        {selecting(EngineID::qwen06), false, false, false},
        {selecting(EngineID::soniox), true, false, true},  // cloud: only the recogniser problem counts
        {selecting(EngineID::openAICompatible), false, true, false},
    };
    // The engine name and the checking flag are printed on failure, because three of the cases use
    // the same engine.
    for (const auto& c : cases)
        EXPECT_EQ(selectedModelAvailable(c.settings, items, c.checking, c.problem), c.available)
            << VoiceCore::rawValue(c.settings.engine) << c.checking;
}

// A catalog whose inspections wait while the gate is shut.
struct Gate {
    // Guards open and started. Inspections run off the test's thread, so both sides need the lock.
    std::mutex mutex;
    // Serves two kinds of waiter, inspections waiting for the gate to open and a test waiting for
    // inspections to start. Hence notify_all throughout: notify_one could wake the wrong one.
    std::condition_variable wake;
    bool open = false;
    int started = 0;
    // Atomic because a test sets it without taking the mutex.
    std::atomic<bool> throws{false};
    // Stands in for the inspection of one engine's path. It announces its arrival first and then
    // blocks, which lets a test act while a check is known to be out.
    Item operator()(EngineID engine, const std::string& path) {
        std::unique_lock lock(mutex);
        ++started;
        wake.notify_all();
        // Waiting releases the mutex, so set() and waitStarted() can get in while an inspection is
        // held.
        wake.wait(lock, [&] { return open; });
        // Read after the wait, so the failure arrives when the gate opens and not when the check
        // starts.
        if (throws) throw std::runtime_error("catalog broke");
        // A path counts as usable as soon as it is not empty; no file needs to exist on disk.
        return {engine, path, !path.empty(), path.empty() ? "未指定" : "取得済み · 確認済み", std::nullopt};
    }
    void set(bool value) {
        std::lock_guard lock(mutex);
        open = value;
        wake.notify_all();
    }
    // Returns once at least n inspections have entered since the gate was made. The count covers
    // single engines, not whole checks, and is not reset.
    void waitStarted(int n) {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return started >= n; });
    }
};

// The models section on a real controller with a gated catalog and no download manager. The gate
// starts shut, so a check stays out until answer() or a direct gate->set(true) releases it.
struct Section : SettingsTesting::ControllerFixture {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::unique_ptr<ModelCatalog> catalog;
    // Every availability value the model reported, in order. The model's callback writes here, so
    // the vector is declared before the model and outlives it.
    std::vector<bool> reports;
    std::unique_ptr<ModelSettingsModel> model;

    Section() {
        // The inspection function holds its own share of the gate, so an inspection still running
        // cannot be left with a destroyed mutex.
        auto shared = gate;
        catalog = std::make_unique<ModelCatalog>(queue,
                                                 [shared](EngineID e, const std::string& p) { return (*shared)(e, p); });
        // The null argument is the download manager: the Whisper row then depends on the catalog
        // alone.
        model = std::make_unique<ModelSettingsModel>(*controller, *catalog, nullptr, queue,
                                                     [this](bool available) { reports.push_back(available); });
    }
    ~Section() {
        // Inspections still waiting finish before the catalog goes.
        gate->set(true);
        // The model goes before the catalog it was built on. Both go before the base class
        // destroys the controller and the queue.
        model.reset();
        catalog.reset();
    }
    // Lets the checks out answer and runs the main queue until one was accepted.
    void answer() {
        gate->set(true);
        // Results arrive through the main queue, so checking() cannot turn false unless the queue
        // is run. Five seconds is the limit before the test fails.
        EXPECT_TRUE(queue.runUntil([&] { return !model->checking(); }, 5s));
        // Shutting the gate again keeps the next check out, so the tests can look at the state
        // while it runs.
        gate->set(false);
    }
    // Real time for a dropped answer to arrive (there is nothing to wait for).
    void linger() { (void)queue.runUntil([] { return false; }, 200ms); }
};

// Two checks overlap and both are released together. Only the one started for the current paths
// may reach the rows, in whatever order the two finish.
TEST(ModelSection, AStaleSnapshotIsDroppedAndTheNewPathsAnswer) {
    Section f;
    std::vector<std::string> accepted;  // qwen06's path in every accepted snapshot
    // Snapshots are recorded only when no check is running and all three items are there. The
    // signal can fire repeatedly for the same snapshot, so an unchanged path is not added twice.
    QObject::connect(f.model.get(), &ModelSettingsModel::changed, [&] {
        if (!f.model->checking() && f.model->items().size() == 3)
            if (accepted.empty() || accepted.back() != f.model->items()[1].path)
                accepted.push_back(f.model->items()[1].path);
    });
    f.model->appear();
    EXPECT_TRUE(f.model->checking());
    // A running check already reports "not available"; the report does not wait for the answer.
    EXPECT_EQ(f.reports, std::vector<bool>{false});
    // Without this wait the edit could come before the first inspection had begun, and there would
    // be no stale answer to drop.
    f.gate->waitStarted(1);
    // The paths change while the first check is out: its answer must never show.
    f.edit([](AppSettings& s) { s.modelPaths["qwen06"] = "/m/q06"; });
    // The new path changes the check's key, so a second check starts at once although the first
    // has not answered.
    EXPECT_EQ(f.model->checksStarted(), 2);
    f.answer();
    // An accepted stale answer would show up as an empty path in front of this one, because qwen06
    // had no path when the first check started.
    EXPECT_EQ(accepted, std::vector<std::string>{"/m/q06"});
    // Whisper and qwen06; qwen17 is neither usable nor selected and stays hidden.
    ASSERT_EQ(f.model->shownRows().size(), 2u);
    EXPECT_EQ(f.model->shownRows()[1].control, Control::use);
    EXPECT_EQ(f.reports.back(), false);  // whisper is selected and has no path
}

// The check is keyed by paths and revision. An edit that touches neither must not start one, while
// recheck() raises the revision and so forces a new check for the same paths.
TEST(ModelSection, RunsOncePerIdentityAndRecheckForces) {
    Section f;
    f.model->appear();
    f.answer();
    // Later counts are compared with this value, so the test does not depend on how many checks
    // the appearance took.
    const int after = f.model->checksStarted();
    // Unrelated changes redraw but start no check.
    f.edit([](AppSettings& s) { s.automaticPaste = !s.automaticPaste; });
    EXPECT_EQ(f.model->checksStarted(), after);
    EXPECT_EQ(f.model->revision(), 0);
    f.model->recheck();
    EXPECT_EQ(f.model->revision(), 1);
    EXPECT_EQ(f.model->checksStarted(), after + 1);
    EXPECT_FALSE(f.model->recheckEnabled());  // while checking
    // A second press while the check is out is ignored: the revision stays 1 and no further check
    // is queued.
    f.model->recheck();
    EXPECT_EQ(f.model->revision(), 1);
    f.answer();
    // Leaving and coming back checks again; leaving drops the answer of a running check.
    f.model->recheck();
    f.model->disappear();
    // Lets the inspections of the abandoned check finish, so that their answer really is delivered
    // while the section is away.
    f.gate->set(true);
    f.linger();
    f.gate->set(false);
    // Still true, because the answer that would have cleared it was dropped. Only the next
    // appear() starts a check that can end this state.
    EXPECT_TRUE(f.model->checking());
    f.model->appear();
    f.answer();
    EXPECT_FALSE(f.model->checking());
}

TEST(ModelSection, ACatalogThatThrowsEndsTheCheckWithTheRowsItHad) {
    Section f;
    f.model->appear();
    f.answer();
    // A copy by value, so that it keeps the rows from before the failing check.
    const auto rows = f.model->shownRows();
    f.gate->throws = true;
    f.model->recheck();
    // answer() itself expects checking() to turn false, so this line also proves that the
    // exception does not leave the section checking forever.
    f.answer();
    EXPECT_EQ(f.model->shownRows(), rows);
}

TEST(ModelSection, EngineChangesReportAvailabilityAndTheDisclosureAndPicker) {
    Section f;
    f.model->appear();
    f.answer();
    // Drops the reports from the first check, so that what follows can only come from the engine
    // change.
    f.reports.clear();
    f.edit([](AppSettings& s) { s.engine = EngineID::soniox; });
    ASSERT_FALSE(f.reports.empty());
    EXPECT_FALSE(f.reports.back());  // no Soniox key: a recogniser problem
    // "ローカルのモデルを指定" on the qwen06 row opens the disclosure on that engine first.
    Section g;
    g.model->appear();
    g.answer();
    ASSERT_EQ(g.model->shownRows()[1].control, Control::specifyLocal);
    // Row 1 is qwen06 without a path. Pressing it opens the disclosure and sets the picker there
    // instead of changing the engine in use.
    g.model->pressRow(1);
    EXPECT_TRUE(g.model->advancedExpanded());
    // Picker positions follow the local engines: 0 is Whisper, 1 is qwen06.
    EXPECT_EQ(g.model->advancedEngine(), 1);
    EXPECT_EQ(g.model->configuredPath(), "");
    g.edit([](AppSettings& s) { s.modelPaths["qwen06"] = "/m/q06"; });
    EXPECT_EQ(g.model->configuredPath(), "指定先：/m/q06");
    // A cloud engine selected: the picker starts on Whisper.
    g.model->disappear();
    // Edited while the section is away, so the picker's start position is worked out by the next
    // appear().
    g.edit([](AppSettings& s) { s.engine = EngineID::openAICompatible; });
    g.model->appear();
    EXPECT_EQ(g.model->advancedEngine(), 0);
}

// The picker works with positions and the settings with enum values: everySession reads as 2, and
// setting 1 stores keepLoaded.
TEST(ModelSection, MemoryPolicyAndRelease) {
    Section f;
    f.model->appear();
    f.edit([](AppSettings& s) { s.memoryPolicy = VoiceCore::MemoryPolicy::everySession; });
    EXPECT_EQ(f.model->memoryPolicy(), 2);
    // The sequence counts saves. One picker change must cause exactly one, and that save must have
    // been accepted.
    const auto before = f.controller->settingsSaveSequence();
    f.model->setMemoryPolicy(1);
    EXPECT_EQ(f.controller->settings().memoryPolicy, VoiceCore::MemoryPolicy::keepLoaded);
    EXPECT_EQ(f.controller->settingsSaveSequence(), before + 1);
    EXPECT_TRUE(f.controller->settingsSaveAccepted());
    f.model->setMemoryPolicy(7);  // out of range: nothing
    EXPECT_EQ(f.controller->settings().memoryPolicy, VoiceCore::MemoryPolicy::keepLoaded);
    // While busy the picker and "解放" do nothing.
    f.controller->setState(AppController::State::recording);
    EXPECT_TRUE(f.model->busy());
    // Position 0 is valid, unlike 7 above, so only the busy state can be what refuses it.
    f.model->setMemoryPolicy(0);
    EXPECT_EQ(f.controller->settings().memoryPolicy, VoiceCore::MemoryPolicy::keepLoaded);
    f.controller->setState(AppController::State::idle);
    f.model->unloadNow();
    EXPECT_EQ(f.controller->modelStatus(), "モデルをメモリから解放しました");
    // The status line leaves out its prompt.
    f.controller->setModelStatus("モデルを選択してください");
    EXPECT_EQ(f.model->statusLine(), "");
}

// --- The Whisper row and the real download manager -------------------------------------------

constexpr std::int64_t servedSize = 64 * 1024 * 1024 + 123;

// Gives any slice of the served model without holding all of it: a ggml header at the front, zeros
// after it. With offset 2 and length 3, header bytes 2 to 4 land at positions 0 to 2; a slice
// beyond the header skips the loop and is all zeros.
std::string servedBytes(std::size_t offset, std::size_t length) {
    static const std::string header = ModelFixtures::ggmlHeaderBytes({});
    std::string bytes(length, '\0');
    for (std::size_t i = offset; i < header.size() && i < offset + length; ++i) bytes[i - offset] = header[i];
    return bytes;
}

// The digest the download manager is told to expect. It must be computed from the same servedBytes
// the server sends, or verification would fail.
std::string servedDigest() {
    Platform::Sha256 hash;
    // Goes through the file in 1 MiB steps. The size is 64 MiB plus 123 bytes, so there are 64
    // full pieces and a last one of 123 bytes.
    for (std::size_t offset = 0; offset < std::size_t(servedSize); offset += 1 << 20)
        hash.update(servedBytes(offset, std::min<std::size_t>(1 << 20, std::size_t(servedSize) - offset)));
    return Platform::Sha256::hex(hash.finalize());
}

// The section with the real catalog and the real download manager, fetching from a local HTTPS
// server into a temporary folder.
struct WhisperRow : ::testing::Test {
    TestSupport::LoopbackHttpsServer server;
    ModelFixtures::TemporaryFolder folder;
    std::unique_ptr<SettingsTesting::ControllerFixture> f;
    std::unique_ptr<ModelDownloadManager> downloads;
    std::unique_ptr<ModelCatalog> catalog;
    std::unique_ptr<ModelSettingsModel> model;

    void SetUp() override {
        server.routes().Get("/model.bin", [](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(std::size_t(servedSize), "application/octet-stream",
                                          [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                              // The provider is called again with a new offset
                                              // until the whole length is sent, so it may send
                                              // less than asked. Each call sends at most 256 KiB.
                                              const auto bytes = servedBytes(offset, std::min<std::size_t>(length, 1 << 18));
                                              return sink.write(bytes.data(), bytes.size());
                                          });
        });
        server.start();
        f = std::make_unique<SettingsTesting::ControllerFixture>(false, [this](ControllerServices& services) {
            // The manager does not exist yet at this point, since it needs the controller
            // fixture's queue. The lambda reads the downloads member only when a download is
            // started.
            services.dictation.downloadWhisper = [this](std::function<void(const fs::path&)> ready) {
                downloads->start(std::move(ready));
            };
        });
        // The client is given the loopback server's own CA bundle, without which its certificate
        // would not verify. The size and digest describe exactly the bytes the route serves.
        downloads = std::make_unique<ModelDownloadManager>(
            f->queue, folder.path() / "Models", Platform::makeHttpClient({.caBundle = server.caBundle()}),
            ModelDownloadSettings{server.url("/model.bin"), servedSize, servedDigest()});
        catalog = std::make_unique<ModelCatalog>(f->queue);
        model = std::make_unique<ModelSettingsModel>(*f->controller, *catalog, downloads.get(), f->queue);
        model->appear();
        // The first check must be over before a test begins, so the row's control comes from a
        // finished snapshot.
        ASSERT_TRUE(f->queue.runUntil([&] { return !model->checking(); }, 10s));
    }
    void TearDown() override {
        // Taken down from the user to the used: the model points at the manager and the catalog,
        // and all three were built on the queue in f, which therefore goes last.
        model.reset();
        downloads.reset();
        catalog.reset();
        f.reset();
    }
    // The Whisper row is the first in the list. Fetch it again for each look, since the rows
    // change while the queue runs.
    const ModelRow& whisper() const { return model->shownRows().front(); }
};

// Follows one press from download to verified file, stored path and forced check, collecting what
// the row showed on the way.
TEST_F(WhisperRow, FollowsTheDownloadThroughVerifyingToInUse) {
    ASSERT_EQ(whisper().control, Control::download);
    model->pressRow(0);
    // Started with the state right after the press, so the lists are not empty when the predicate
    // below calls back().
    std::vector<Control> seen{whisper().control};
    std::vector<std::string> statuses{whisper().status};
    bool sawTransfer = false;
    // The predicate also does the recording: each round adds a control or status if it differs
    // from the last one.
    ASSERT_TRUE(f->queue.runUntil(
        [&] {
            if (whisper().control != seen.back()) seen.push_back(whisper().control);
            if (whisper().status != statuses.back()) statuses.push_back(whisper().status);
            sawTransfer = sawTransfer || (whisper().showsTransfer && model->transfer()["downloading"].toBool());
            // All three conditions are needed. The download can be over while the forced check
            // still runs, and the row may still show cancel until it has been redrawn.
            return !downloads->isActive() && !model->checking() && whisper().control != Control::cancel;
        },
        60s));
    EXPECT_TRUE(sawTransfer);
    EXPECT_EQ(seen.front(), Control::cancel);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "ダウンロード中"), statuses.end());
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "検証中"), statuses.end());
    // The verified path is stored and a forced check shows the catalog's verdict.
    const auto stored = f->controller->settings().modelPaths.at("whisperTurbo");
    EXPECT_EQ(stored, downloads->completedPath());
    // The section began at revision 0, so the finished download forced exactly one check.
    EXPECT_EQ(model->revision(), 1);
    EXPECT_EQ(whisper().control, Control::inUse) << whisper().status;
    EXPECT_EQ(whisper().status, "利用可能 · SHA256確認済み");
}

TEST_F(WhisperRow, CancelledWhileVerifyingOffersRetry) {
    model->pressRow(0);
    // Watches the manager's own phase, so the second press below falls into verification and not
    // into the transfer.
    ASSERT_TRUE(f->queue.runUntil([&] { return downloads->progress().phase == Phase::verifying; }, 60s));
    ASSERT_EQ(whisper().control, Control::cancel);
    model->pressRow(0);
    ASSERT_TRUE(f->queue.runUntil([&] { return !downloads->isActive(); }, 10s));
    // The manager is already inactive, but its last notifications may still be queued. Running
    // them brings the row up to date.
    f->queue.runReady();
    EXPECT_EQ(whisper().control, Control::retry);
    EXPECT_EQ(whisper().status, "取消済み");
    // The path is stored only after successful verification, so a cancelled download leaves the
    // settings without one.
    EXPECT_FALSE(f->controller->settings().modelPaths.count("whisperTurbo"));
}

}  // namespace
