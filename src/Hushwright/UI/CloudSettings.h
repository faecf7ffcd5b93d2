#pragma once
// The cloud block of the models tab: one row per cloud provider with its key
// state, the confirmations before audio or dictionary words leave the
// computer, and the provider sheet in which a key, model and base URL are
// saved or the key removed.
//
//   CloudModelsModel cloud(controller, &keys, &opener);
//   cloud.appear();                 // reads the keyring once for the rows
//   cloud.editKey(0);               // cloud.sheet() is Soniox's sheet
//   cloud.sheet()->setKey("sk-..."); cloud.sheet()->save();
//
// Main thread only. A keyring read is a D-Bus round trip: the rows read it when
// the block is built and after a save or removal in its own sheet, never for
// a redraw; a diagnostic controller's rows never read it. The key text lives
// only in the open sheet and is emptied when the sheet closes.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "Hushwright/App/AppController.h"
#include "VoiceCore/Models.h"

namespace Platform {
class DesktopOpener;
}

namespace Hushwright {
class CloudKeychain;
}

namespace Hushwright::UI {

inline constexpr std::string_view keyringSaveFailedMessage = "キーリングに保存できませんでした";

// The base URL as the sheet accepts it, or the message it shows. Blank (blanks
// and tabs only): accepted, nothing to check. Refused besides what the URL
// rule refuses: user information ("user:pw@"), which would keep a password in
// the settings file in clear, and anything over 2048 bytes.
std::optional<std::string> baseURLProblem(const std::string& typed);
// A key as stored: trimmed of blanks and line breaks. Empty: nothing to store.
std::string trimmedKey(const std::string& typed);
// Line breaks or other control characters inside a key would break the request's header.
bool keyHasControlCharacters(const std::string& key);

class CloudProviderSheetModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by CloudModelsModel")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString description READ description CONSTANT)
    Q_PROPERTY(bool hasStoredKey READ hasStoredKey CONSTANT)
    Q_PROPERTY(QString keyPlaceholder READ keyPlaceholder CONSTANT)
    Q_PROPERTY(QString modelName READ modelName WRITE setModelName NOTIFY changed)
    Q_PROPERTY(QString modelPlaceholder READ modelPlaceholder CONSTANT)
    Q_PROPERTY(bool showsURL READ showsURL CONSTANT)
    Q_PROPERTY(QString baseURL READ baseURL WRITE setBaseURL NOTIFY changed)
    Q_PROPERTY(QString urlPlaceholder READ urlPlaceholder CONSTANT)
    Q_PROPERTY(QString exampleLine READ exampleLine CONSTANT)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool saveEnabled READ saveEnabled NOTIFY changed)

public:
    // `hasStoredKey`: what the keyring held when the sheet opened.
    CloudProviderSheetModel(AppController& controller, CloudKeychain* keys, Platform::DesktopOpener* opener,
                            VoiceCore::CloudProvider provider, bool hasStoredKey, std::function<void()> saved,
                            QObject* parent = nullptr);
    ~CloudProviderSheetModel() override;

    VoiceCore::CloudProvider provider() const { return provider_; }
    QString title() const;
    QString description() const;
    bool hasStoredKey() const { return hasStoredKey_; }
    QString keyPlaceholder() const;
    QString modelName() const { return modelName_; }
    void setModelName(const QString& text);
    QString modelPlaceholder() const;
    bool showsURL() const { return provider_ == VoiceCore::CloudProvider::openAICompatible; }
    QString baseURL() const { return baseURL_; }
    void setBaseURL(const QString& text);
    QString urlPlaceholder() const;
    QString exampleLine() const;
    QString error() const { return error_; }
    bool saveEnabled() const;

    // The password field's text; never read back into the field.
    Q_INVOKABLE void setKey(const QString& text);
    // "保存": URL check, then the keyring, then the settings. True when saved (the sheet closes).
    Q_INVOKABLE bool save();
    // "キーを削除": the keyring item goes, the controller hears of it, the sheet closes.
    Q_INVOKABLE void removeKey();
    // "APIキーを取得する".
    Q_INVOKABLE void openKeyHelp();
    // Closing by any way empties the key.
    void clearKey();

Q_SIGNALS:
    void changed();
    // The sheet is done: it closes (`saved` false for "キャンセル").
    void finished(bool saved);

private:
    AppController& controller_;
    CloudKeychain* keys_;
    Platform::DesktopOpener* opener_;
    VoiceCore::CloudProvider provider_;
    bool hasStoredKey_;
    std::function<void()> saved_;
    std::string key_;
    QString modelName_;
    QString baseURL_;
    QString error_;
};

class CloudModelsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by SettingsViewModel")
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool termsOn READ termsOn NOTIFY changed)
    Q_PROPERTY(int confirming READ confirming NOTIFY changed)
    Q_PROPERTY(QString confirmMessage READ confirmMessage NOTIFY changed)
    Q_PROPERTY(QString confirmButton READ confirmButton NOTIFY changed)
    Q_PROPERTY(bool confirmingTerms READ confirmingTerms NOTIFY changed)
    Q_PROPERTY(Hushwright::UI::CloudProviderSheetModel* sheet READ sheet NOTIFY sheetChanged)
    Q_PROPERTY(int keyRevision READ keyRevision NOTIFY changed)

public:
    CloudModelsModel(AppController& controller, CloudKeychain* keys, Platform::DesktopOpener* opener,
                     QObject* parent = nullptr);
    ~CloudModelsModel() override;

    struct Row {
        VoiceCore::CloudProvider provider;
        std::string name;
        std::string status;
        bool configured = false;
        bool selected = false;
        bool active = false;
        std::string keyButton;  // "設定" or "キーを設定"
        bool keyEnabled = false;
        bool showsUse = false;
        bool useEnabled = false;
        bool showsInUse = false;
    };
    const std::array<Row, 2>& shownRows() const { return rows_; }
    QVariantList rows() const;
    bool busy() const { return controller_.isBusy(); }
    bool termsOn() const { return controller_.settings().effectiveCloudTerms(); }
    int confirming() const { return confirming_ ? int(*confirming_) : -1; }
    QString confirmMessage() const;
    QString confirmButton() const;
    bool confirmingTerms() const { return confirmingTerms_; }
    CloudProviderSheetModel* sheet() const { return sheet_.get(); }
    int keyRevision() const { return keyRevision_; }
    // Keyring reads made for the rows since creation.
    int keyReads() const { return keyReads_; }

    // The block is built: the rows read the keyring.
    Q_INVOKABLE void appear();
    // "設定" / "キーを設定" of a row (0 Soniox, 1 OpenAI-compatible).
    Q_INVOKABLE void editKey(int provider);
    Q_INVOKABLE void closeSheet();
    // "使う": the confirmation first.
    Q_INVOKABLE void use(int provider);
    Q_INVOKABLE void confirmUse();
    Q_INVOKABLE void dismissUse();
    // The terms switch: off at once, on only after "送信する".
    Q_INVOKABLE void setTerms(bool on);
    Q_INVOKABLE void confirmTerms();
    Q_INVOKABLE void dismissTerms();

Q_SIGNALS:
    void changed();
    void sheetChanged();

private:
    void readKeys();
    void rebuild();

    AppController& controller_;
    CloudKeychain* keys_;
    Platform::DesktopOpener* opener_;
    std::array<bool, 2> stored_{};
    std::array<Row, 2> rows_{};
    std::optional<VoiceCore::CloudProvider> confirming_;
    bool confirmingTerms_ = false;
    int keyRevision_ = 0;
    int keyReads_ = 0;
    std::unique_ptr<CloudProviderSheetModel, void (*)(CloudProviderSheetModel*)> sheet_;
};

}  // namespace Hushwright::UI
