/*
 * Decides what the speech-model section shows and carries out its actions. Free functions turn
 * catalog items, settings and a copy of the download state into rows, and the model object feeds
 * them and emits changed after each rebuild. A catalog check is identified by the model paths plus
 * a revision: sync starts one only while the section is visible and that identity is new, and
 * start accepts the answer only if its generation is still current. Settings changes and finished
 * downloads lead back into sync and rebuild, and the host hears about availability through a
 * callback.
 */
#include "Hushwright/UI/ModelSettings.h"

#include <algorithm>

#include "Hushwright/Recognition/ModelDownloadManager.h"
#include "Hushwright/UI/SettingsView.h"

namespace Hushwright::UI {

namespace {

using VoiceCore::EngineID;
using Phase = VoiceCore::ModelDownloadProgress::Phase;

QString q(const std::string& text) { return QString::fromStdString(text); }

constexpr std::string_view chooseModelMessage = "モデルを選択してください";

// Decimal megabytes with one decimal and the thousands grouped: "1,234.5".
std::string megabytes(std::int64_t bytes) {
    // Adding half a tenth before the integer division rounds to the nearest tenth: 1,250,000 bytes
    // become 13 tenths, so "1.3". Negative counts read as zero.
    const std::int64_t tenths = (std::max<std::int64_t>(bytes, 0) + 50'000) / 100'000;
    std::string whole = std::to_string(tenths / 10);
    // Commas go in from the right, so positions further left stay valid: "1234567" gets one at 4
    // and then one at 1, giving "1,234,567".
    for (int at = int(whole.size()) - 3; at > 0; at -= 3) whole.insert(std::size_t(at), ",");
    return whole + "." + std::to_string(tenths % 10);
}

std::string pathUnder(const AppSettings& settings, EngineID engine) {
    const auto found = settings.modelPaths.find(std::string(VoiceCore::rawValue(engine)));
    return found == settings.modelPaths.end() ? std::string() : found->second;
}

// These strings are the identifiers handed to QML, separate from the visible titles below. The
// final return is reached only by a value outside the enum.
std::string_view controlName(ModelRow::Control control) {
    switch (control) {
    case ModelRow::Control::cancel: return "cancel";
    case ModelRow::Control::inUse: return "inUse";
    case ModelRow::Control::use: return "use";
    case ModelRow::Control::download: return "download";
    case ModelRow::Control::retry: return "retry";
    case ModelRow::Control::specifyLocal: return "specifyLocal";
    }
    return "";
}

std::string_view controlTitle(ModelRow::Control control) {
    switch (control) {
    case ModelRow::Control::cancel: return "キャンセル";
    case ModelRow::Control::inUse: return "使用中";
    case ModelRow::Control::use: return "使う";
    case ModelRow::Control::download: return "ダウンロード";
    case ModelRow::Control::retry: return "再試行";
    case ModelRow::Control::specifyLocal: return "ローカルのモデルを指定";
    }
    return "";
}

}  // namespace

TransferStatus transferStatus(const VoiceCore::ModelDownloadProgress& progress) {
    auto labelled = [](const char* label, const char* symbol) {
        TransferStatus t;
        t.label = label;
        t.symbol = symbol;
        return t;
    };
    TransferStatus s;
    switch (progress.phase) {
    case Phase::notDownloaded: s = labelled("未ダウンロード", "arrow.down.circle"); break;
    case Phase::downloading: s = labelled("ダウンロード中", "arrow.down.circle"); break;
    case Phase::verifying: s = labelled("検証中", "arrow.down.circle"); break;
    case Phase::available: s = labelled("利用可能 · SHA256確認済み", "checkmark.circle"); break;
    case Phase::failed: s = labelled("取得に失敗しました", "exclamationmark.circle"); break;
    case Phase::cancelled: s = labelled("取消済み", "arrow.down.circle"); break;
    }
    // Only a running download has a fraction and byte counts; the other phases keep the defaults,
    // so no stale numbers stand under their label.
    if (progress.phase != Phase::downloading) return s;
    s.downloading = true;
    s.fraction = progress.fraction();
    // Without both a fraction and a total, only the received amount is shown, and the missing
    // fraction makes the bar indeterminate.
    if (s.fraction && progress.total)
        s.bytes = megabytes(progress.received()) + " / " + megabytes(*progress.total) + " MB";
    else
        s.bytes = megabytes(progress.received()) + " MB受信 · 総量未確認";
    return s;
}

DownloadState DownloadState::of(const ModelDownloadManager& manager) {
    // The values are matched to the fields by position, so this order must follow the declaration
    // of DownloadState.
    return {manager.isActive(), manager.canRetry(), manager.statusLabel(), manager.completedPath(),
            manager.progress(), manager.failure()};
}

std::vector<ModelRow> modelRows(const std::vector<ModelCatalog::Item>& items, const AppSettings& settings,
                                const DownloadState& downloads, bool checking, bool busy) {
    std::vector<ModelRow> rows;
    const std::string selectedPath = settings.modelPath();
    for (const auto& item : items) {
        // Skipping an item makes row indexes differ from item indexes, so a row index is valid for
        // the built rows only.
        if (item.id == EngineID::qwen17 && !item.isAvailable && settings.engine != EngineID::qwen17) continue;
        const bool whisper = item.id == EngineID::whisperTurbo;
        ModelRow row;
        row.engine = item.id;
        row.name = std::string(VoiceCore::displayName(item.id));
        row.path = item.path;
        // The empty-path test keeps an engine without a file from counting as configured merely
        // because both paths are empty.
        const bool configured = settings.engine == item.id && !item.path.empty() && selectedPath == item.path;
        row.active = configured && item.isAvailable;

        if (!whisper) {
            row.status = item.isAvailable ? "取得済み" : item.status;
        } else if (downloads.active || !item.isAvailable) {
            // While a download runs or no usable file exists, the manager's label takes precedence
            // over the catalog's status, which is the fallback when there is no label.
            row.status = downloads.statusLabel.value_or(item.status);
        } else if (downloads.completedPath && *downloads.completedPath == item.path) {
            // The manager's label still applies to the very file it fetched. A Whisper file at
            // another path falls through to the plain text below.
            row.status = downloads.statusLabel.value_or(item.status);
        } else {
            row.status = "取得済み";
        }
        row.showsTransfer = whisper && downloads.active;

        // The order of these cases matters: a running download gives the Whisper row its cancel
        // button even if an installed Whisper file is in use, and cancelling stays possible while
        // the controller is busy.
        if (whisper && downloads.active) {
            row.control = ModelRow::Control::cancel;
            row.enabled = true;
        } else if (item.isAvailable && row.active) {
            row.control = ModelRow::Control::inUse;
        } else if (item.isAvailable) {
            row.control = ModelRow::Control::use;
            // Switching models also waits for the check, whose answer could still change this
            // item's availability. Downloading and choosing a file wait only for the controller.
            row.enabled = !checking && !busy;
            row.accessibleLabel = row.name + "を使う";
            row.accessibleValue = item.status;
        } else if (whisper) {
            row.control = downloads.canRetry ? ModelRow::Control::retry : ModelRow::Control::download;
            row.enabled = !busy;
        } else {
            row.control = ModelRow::Control::specifyLocal;
            row.enabled = !busy;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// A cloud engine has no file to inspect, so only the recogniser's problem counts. A local one is
// unavailable during a check, and afterwards needs an available item whose engine and path both
// match; comparing the path stops an older snapshot from vouching for a newly chosen file.
bool selectedModelAvailable(const AppSettings& settings, const std::vector<ModelCatalog::Item>& items, bool checking,
                            bool recognizerProblem) {
    if (VoiceCore::isCloud(settings.engine)) return !recognizerProblem;
    if (checking) return false;
    const std::string path = pathUnder(settings, settings.engine);
    return std::any_of(items.begin(), items.end(), [&](const ModelCatalog::Item& item) {
        return item.id == settings.engine && item.path == path && item.isAvailable;
    });
}

// --- The section ----------------------------------------------------------------------------

ModelSettingsModel::ModelSettingsModel(AppController& controller, ModelCatalog& catalog,
                                       ModelDownloadManager* downloads, Platform::MainQueue& mainQueue,
                                       std::function<void(bool)> onAvailabilityChange, QObject* parent)
    : QObject(parent),
      controller_(controller),
      catalog_(catalog),
      downloads_(downloads),
      mainQueue_(mainQueue),
      onAvailabilityChange_(std::move(onAvailabilityChange)),
      lastEngine_(controller.settings().engine),
      alive_(std::make_shared<ModelSettingsModel*>(this)) {
    if (downloads_) {
        // Remembering the path already present keeps an earlier download from being taken for a
        // new one at the first notification.
        lastCompleted_ = downloads_->completedPath();
        downloadObserver_ = downloads_->addObserver([this] { downloadsChanged(); });
    }
    connect(&controller_, &AppController::settingsChanged, this, [this] {
        // The engine is not part of a check's identity, so sync would not react to a change of
        // engine alone; the host has to be told here from the items at hand.
        if (controller_.settings().engine != lastEngine_) {
            lastEngine_ = controller_.settings().engine;
            notifyAvailability();
        }
        sync();
        rebuild();
    });
    for (auto signal : {&AppController::busyChanged, &AppController::modelStatusChanged})
        connect(&controller_, signal, this, &ModelSettingsModel::rebuild);
    rebuild();
}

ModelSettingsModel::~ModelSettingsModel() {
    *alive_ = nullptr;
    // The observer captures a raw this, so it must go before the object does. The download manager
    // therefore has to outlive this model.
    if (downloads_) downloads_->removeObserver(downloadObserver_);
}

void ModelSettingsModel::appear() {
    visible_ = true;
    // The picker offers local engines only: with a cloud engine selected it starts on Whisper.
    const EngineID selected = controller_.settings().engine;
    advancedEngine_ = VoiceCore::isCloud(selected) || selected == EngineID::gemini ? EngineID::whisperTurbo : selected;
    // sync returns at once while the section is hidden, so visible_ must be set before this call.
    sync();
    rebuild();
}

void ModelSettingsModel::disappear() {
    visible_ = false;
    // The running check is dropped; the next appearance starts one again.
    ++generation_;
    // Forgetting the request makes the next appearance start a check even if paths and revision
    // are the same. The revision itself is kept, so once raised, later checks remain forced.
    request_.reset();
}

void ModelSettingsModel::sync() {
    if (!visible_) return;
    Request request{controller_.settings().modelPaths, revision_};
    // A settings change that leaves the model paths alone ends here, so it neither restarts a
    // running check nor repeats a finished one.
    if (request_ == request) return;
    request_ = request;
    start(std::move(request));
}

void ModelSettingsModel::start(Request request) {
    // Raising the generation makes the answers of all earlier checks stale, since each callback
    // carries the number it was started with.
    const std::uint64_t generation = ++generation_;
    ++checksStarted_;
    checking_ = true;
    // The host is told "not available" for the duration of the check; the accepted answer reports
    // the real verdict.
    if (onAvailabilityChange_) onAvailabilityChange_(false);
    const auto paths = request.paths;
    // The answer may arrive after this object is gone, so the callback holds a weak reference and
    // tests the pointer behind it before touching any member.
    std::weak_ptr<ModelSettingsModel*> weak = alive_;
    catalog_.snapshot(paths, request.revision > 0)
        .then([weak, generation, paths](const Platform::Outcome<std::vector<ModelCatalog::Item>>& outcome) {
            auto self = weak.lock();
            if (!self || !*self) return;
            ModelSettingsModel& me = **self;
            // A superseded or cancelled check, or paths that changed meanwhile: the newer check answers.
            if (generation != me.generation_ || me.controller_.settings().modelPaths != paths) return;
            // A failed snapshot leaves the previous items in place, but the check still ends, so
            // the section does not stay in its checking state.
            if (outcome.hasValue()) me.items_ = outcome.value();
            // This must be cleared before notifying, because a local engine reports as unavailable
            // as long as checking_ is set.
            me.checking_ = false;
            me.notifyAvailability();
            me.rebuild();
        });
    rebuild();
}

void ModelSettingsModel::notifyAvailability() {
    if (!onAvailabilityChange_) return;
    const bool problem = VoiceCore::isCloud(controller_.settings().engine) && controller_.recognizerProblem().has_value();
    onAvailabilityChange_(selectedModelAvailable(controller_.settings(), items_, checking_, problem));
}

// The rows are built anew from current values instead of being patched. changed is emitted even if
// they come out equal, because busy, the status line and the transfer share that signal.
void ModelSettingsModel::rebuild() {
    const DownloadState downloads = downloads_ ? DownloadState::of(*downloads_) : DownloadState{};
    rows_ = modelRows(items_, controller_.settings(), downloads, checking_, busy());
    Q_EMIT changed();
}

void ModelSettingsModel::downloadsChanged() {
    const auto completed = downloads_->completedPath();
    // Notifications also arrive for other changes of the download, so only a different completed
    // path counts as a finish. A path that was cleared is remembered too, which lets the same file
    // count again when it is next completed.
    if (completed != lastCompleted_) {
        lastCompleted_ = completed;
        // In diagnostic mode the finished download changes neither the settings nor the revision;
        // only the rows are rebuilt.
        if (completed && !controller_.diagnostic()) {
            editSettings(controller_, [&](AppSettings& s) {
                s.modelPaths[std::string(VoiceCore::rawValue(EngineID::whisperTurbo))] = *completed;
            });
            // Forced, even when the download's own completion stored the same path already.
            ++revision_;
            sync();
        }
    }
    rebuild();
}

QVariantList ModelSettingsModel::rows() const {
    QVariantList list;
    for (const auto& row : rows_) {
        QVariantMap map;
        map["engine"] = q(std::string(VoiceCore::rawValue(row.engine)));
        map["name"] = q(row.name);
        map["status"] = q(row.status);
        map["active"] = row.active;
        map["showsTransfer"] = row.showsTransfer;
        map["control"] = q(std::string(controlName(row.control)));
        map["controlTitle"] = q(std::string(controlTitle(row.control)));
        map["enabled"] = row.enabled;
        // Only a "使う" row brings its own spoken label, which names the model; the others fall back
        // to the button title.
        map["accessibleLabel"] = q(row.accessibleLabel.empty() ? std::string(controlTitle(row.control))
                                                               : row.accessibleLabel);
        map["accessibleValue"] = q(row.accessibleValue);
        list << map;
    }
    return list;
}

QString ModelSettingsModel::statusLine() const {
    const std::string& status = controller_.modelStatus();
    // The message is recognised by its exact text, so the constant above must stay identical to
    // the controller's wording.
    return status == chooseModelMessage ? QString() : q(status);
}

QStringList ModelSettingsModel::engineOptions() {
    QStringList options;
    for (EngineID engine : VoiceCore::engineSelectionOrder()) options << q(std::string(VoiceCore::displayName(engine)));
    return options;
}

int ModelSettingsModel::advancedEngine() const {
    const auto& order = VoiceCore::engineSelectionOrder();
    const auto found = std::find(order.begin(), order.end(), advancedEngine_);
    // An engine missing from the selection order maps to the first entry, so the picker always
    // gets an index.
    return found == order.end() ? 0 : int(found - order.begin());
}

void ModelSettingsModel::setAdvancedEngine(int index) {
    const auto& order = VoiceCore::engineSelectionOrder();
    // Setting the current engine again does nothing, which keeps a two-way binding from emitting
    // changed in circles.
    if (index < 0 || index >= int(order.size()) || order[std::size_t(index)] == advancedEngine_) return;
    advancedEngine_ = order[std::size_t(index)];
    Q_EMIT changed();
}

void ModelSettingsModel::setAdvancedExpanded(bool open) {
    if (open == advancedExpanded_) return;
    advancedExpanded_ = open;
    Q_EMIT changed();
}

QString ModelSettingsModel::configuredPath() const {
    // The picker's engine may be a cloud one when the selected engine is: nothing is configured for it here.
    const std::string path = VoiceCore::isCloud(advancedEngine_) ? std::string() : pathUnder(controller_.settings(), advancedEngine_);
    return path.empty() ? QString() : q("指定先：" + path);
}

QVariantMap transferStatusMap(const VoiceCore::ModelDownloadProgress& progress) {
    QVariantMap map;
    const TransferStatus s = transferStatus(progress);
    map["label"] = q(s.label);
    map["symbol"] = q(s.symbol);
    map["downloading"] = s.downloading;
    map["fraction"] = s.fraction ? *s.fraction : -1.0;
    map["bytes"] = q(s.bytes);
    return map;
}

QVariantMap ModelSettingsModel::transfer() const {
    // Without a download manager the view gets a default progress value, so the map has the same
    // keys either way.
    return transferStatusMap(downloads_ ? downloads_->progress() : VoiceCore::ModelDownloadProgress{});
}

QStringList ModelSettingsModel::memoryOptions() { return {"自動（3分後に解放）", "常に保持", "毎回解放"}; }

// The returned index, the texts in memoryOptions and the array in setMemoryPolicy share one order
// and must be changed together.
int ModelSettingsModel::memoryPolicy() const {
    switch (controller_.settings().memoryPolicy) {
    case VoiceCore::MemoryPolicy::auto3min: return 0;
    case VoiceCore::MemoryPolicy::keepLoaded: return 1;
    case VoiceCore::MemoryPolicy::everySession: return 2;
    }
    return 0;
}

void ModelSettingsModel::setMemoryPolicy(int index) {
    static constexpr VoiceCore::MemoryPolicy policies[] = {
        VoiceCore::MemoryPolicy::auto3min, VoiceCore::MemoryPolicy::keepLoaded, VoiceCore::MemoryPolicy::everySession};
    // A choice made while the controller is busy is dropped, not queued, and the stored policy
    // stays as it was.
    if (index < 0 || index > 2 || busy()) return;
    editSettings(controller_, [&](AppSettings& s) { s.memoryPolicy = policies[index]; });
}

void ModelSettingsModel::recheck() {
    if (!recheckEnabled()) return;
    // The new revision makes the request differ even with unchanged paths, so sync cannot dismiss
    // it as already answered.
    ++revision_;
    sync();
}

void ModelSettingsModel::pressRow(int index) {
    if (index < 0 || index >= int(rows_.size())) return;
    // The row is copied because the calls below can lead to a rebuild that replaces rows_ and
    // would leave a reference dangling.
    const ModelRow row = rows_[std::size_t(index)];
    if (!row.enabled) return;
    switch (row.control) {
    case ModelRow::Control::cancel:
        if (downloads_) downloads_->cancel();
        break;
    // An in-use row keeps the default enabled state, so a press gets this far and is deliberately
    // without effect.
    case ModelRow::Control::inUse: break;
    case ModelRow::Control::use: controller_.selectInstalledModel(row.engine, row.path); break;
    case ModelRow::Control::download:
    case ModelRow::Control::retry: controller_.downloadWhisper(); break;
    case ModelRow::Control::specifyLocal:
        advancedEngine_ = row.engine;
        advancedExpanded_ = true;
        // The picker is set to this engine, opened and announced before the controller is asked
        // for a file, so the expanded part already matches the choice being made.
        Q_EMIT changed();
        controller_.chooseModel(row.engine);
        break;
    }
}

void ModelSettingsModel::chooseFile() {
    // Cloud engines have no local file to point to, and the picker's engine can be one of them.
    if (busy() || VoiceCore::isCloud(advancedEngine_)) return;
    controller_.chooseModel(advancedEngine_);
}

void ModelSettingsModel::unloadNow() {
    if (busy()) return;
    controller_.unloadNow();
}

}  // namespace Hushwright::UI
