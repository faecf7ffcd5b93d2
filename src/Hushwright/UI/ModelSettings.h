#pragma once
// The models tab's speech-model section and memory group: the local
// recognisers with the catalog's verdict on their files, the Whisper download
// with its transfer status, the local-model chooser, the controller's model
// status line, and the memory policy with "解放".
//
//   ModelSettingsModel models(controller, catalog, &downloads, mainQueue);
//   models.appear();       // the first check, answered from the catalog's cache
//   models.recheck();      // "再確認": this and every later check inspect afresh
//
// Main thread only. The catalog inspects on its own executor and answers
// through the main queue; an answer for paths that changed meanwhile, or for
// a check that was superseded, is dropped.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "Hushwright/App/AppController.h"
#include "Hushwright/Recognition/ModelCatalog.h"
#include "VoiceCore/ModelDownloadProgress.h"

namespace Hushwright {
class ModelDownloadManager;
}

namespace Hushwright::UI {

// What the transfer status view draws for one progress value.
struct TransferStatus {
    std::string label;
    std::string symbol;
    bool downloading = false;        // the rows below the label exist
    std::optional<double> fraction;  // a determinate bar; none: indeterminate
    std::string bytes;               // "287.0 / 574.0 MB" or "1.5 MB受信 · 総量未確認"
    friend bool operator==(const TransferStatus&, const TransferStatus&) = default;
};
TransferStatus transferStatus(const VoiceCore::ModelDownloadProgress& progress);
// The same as ModelTransferStatus.qml reads it: label, symbol, downloading, fraction (-1: none), bytes.
QVariantMap transferStatusMap(const VoiceCore::ModelDownloadProgress& progress);

// The download manager as the rows read it (a copy: the rows are a function of values).
struct DownloadState {
    bool active = false;
    bool canRetry = false;
    std::optional<std::string> statusLabel;
    std::optional<std::string> completedPath;
    VoiceCore::ModelDownloadProgress progress;
    std::optional<std::string> failure;
    static DownloadState of(const ModelDownloadManager& manager);
};

struct ModelRow {
    enum class Control { cancel, inUse, use, download, retry, specifyLocal };
    VoiceCore::EngineID engine;
    std::string name;
    std::string status;
    std::string path;
    bool active = false;        // configured and available: accent border, "使用中"
    bool showsTransfer = false; // the Whisper row while its download runs
    Control control = Control::download;
    bool enabled = true;
    std::string accessibleLabel;  // "使う" only: the name followed by "を使う"
    std::string accessibleValue;  // "使う" only: the item's status
    friend bool operator==(const ModelRow&, const ModelRow&) = default;
};

// The rows for a snapshot, in catalog order; qwen17 only when available or selected.
std::vector<ModelRow> modelRows(const std::vector<ModelCatalog::Item>& items, const AppSettings& settings,
                                const DownloadState& downloads, bool checking, bool busy);

// Whether the selected recogniser is usable, as the section reports it to its host.
bool selectedModelAvailable(const AppSettings& settings, const std::vector<ModelCatalog::Item>& items, bool checking,
                            bool recognizerProblem);

class ModelSettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by SettingsViewModel")
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool checking READ checking NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool recheckEnabled READ recheckEnabled NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(QStringList engineOptions READ engineOptions CONSTANT)
    Q_PROPERTY(int advancedEngine READ advancedEngine WRITE setAdvancedEngine NOTIFY changed)
    Q_PROPERTY(bool advancedExpanded READ advancedExpanded WRITE setAdvancedExpanded NOTIFY changed)
    Q_PROPERTY(QString configuredPath READ configuredPath NOTIFY changed)
    Q_PROPERTY(QVariantMap transfer READ transfer NOTIFY changed)
    Q_PROPERTY(QStringList memoryOptions READ memoryOptions CONSTANT)
    Q_PROPERTY(int memoryPolicy READ memoryPolicy WRITE setMemoryPolicy NOTIFY changed)

public:
    ModelSettingsModel(AppController& controller, ModelCatalog& catalog, ModelDownloadManager* downloads,
                       Platform::MainQueue& mainQueue, std::function<void(bool)> onAvailabilityChange = {},
                       QObject* parent = nullptr);
    ~ModelSettingsModel() override;

    QVariantList rows() const;
    const std::vector<ModelRow>& shownRows() const { return rows_; }
    const std::vector<ModelCatalog::Item>& items() const { return items_; }
    bool checking() const { return checking_; }
    bool busy() const { return controller_.isBusy(); }
    bool recheckEnabled() const { return !checking_ && !busy(); }
    // Empty when the line is left out ("モデルを選択してください").
    QString statusLine() const;
    static QStringList engineOptions();
    int advancedEngine() const;  // index into EngineID selection order
    void setAdvancedEngine(int index);
    bool advancedExpanded() const { return advancedExpanded_; }
    void setAdvancedExpanded(bool open);
    QString configuredPath() const;
    QVariantMap transfer() const;
    static QStringList memoryOptions();
    int memoryPolicy() const;
    void setMemoryPolicy(int index);
    // The raised revision: 0 until "再確認" or a finished download forces checks.
    int revision() const { return revision_; }
    // Checks started since creation (one per identity change).
    int checksStarted() const { return checksStarted_; }

    Q_INVOKABLE void appear();
    Q_INVOKABLE void disappear();
    Q_INVOKABLE void recheck();
    Q_INVOKABLE void pressRow(int index);
    // "ファイルを指定…" for the picker's engine.
    Q_INVOKABLE void chooseFile();
    Q_INVOKABLE void unloadNow();

Q_SIGNALS:
    void changed();

private:
    struct Request {
        std::map<std::string, std::string> paths;
        int revision = 0;
        friend bool operator==(const Request&, const Request&) = default;
    };

    void sync();
    void start(Request request);
    void rebuild();
    void notifyAvailability();
    void downloadsChanged();

    AppController& controller_;
    ModelCatalog& catalog_;
    ModelDownloadManager* downloads_;
    std::uint64_t downloadObserver_ = 0;
    Platform::MainQueue& mainQueue_;
    std::function<void(bool)> onAvailabilityChange_;
    std::vector<ModelCatalog::Item> items_;
    std::vector<ModelRow> rows_;
    bool checking_ = true;
    bool visible_ = false;
    int revision_ = 0;
    int checksStarted_ = 0;
    std::uint64_t generation_ = 0;
    std::optional<Request> request_;
    VoiceCore::EngineID advancedEngine_ = VoiceCore::EngineID::whisperTurbo;
    bool advancedExpanded_ = false;
    VoiceCore::EngineID lastEngine_;
    std::optional<std::string> lastCompleted_;
    std::shared_ptr<ModelSettingsModel*> alive_;
};

}  // namespace Hushwright::UI
