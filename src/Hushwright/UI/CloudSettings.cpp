/*
 * Turns the settings and the last keyring answers into two provider rows, and runs the sheet that
 * writes a key, a model and a base URL back. The answers sit in stored_, which readKeys() fills
 * and rebuild() combines with the controller's settings, so a settings or busy signal redraws
 * without touching the keyring. A sheet reports back in two steps: its saved callback makes the
 * block reread the keys and rebuild, then its finished signal makes the block drop the sheet.
 * Choosing a provider and switching the terms on both set a pending value first and reach the
 * controller only on confirmation.
 */
#include "Hushwright/UI/CloudSettings.h"

#include <QQmlEngine>

#include <algorithm>

#include "Hushwright/Recognition/CloudKeychain.h"
#include "Hushwright/UI/SecretFieldAccessibility.h"
#include "Hushwright/UI/SettingsView.h"
#include "Platform/DesktopOpener.h"
#include "VoiceCore/CloudRecognition.h"
#include "VoiceCore/TextTrimming.h"

namespace Hushwright::UI {

namespace {

using VoiceCore::CloudProvider;

// The length is passed along because a string_view need not end in a null byte.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

constexpr std::size_t maximumBaseURLBytes = 2048;
constexpr std::string_view groqBaseURL = "https://api.groq.com/openai/v1";

// Every index other than 1 gives Soniox, so callers taking an index from QML check its range
// first.
CloudProvider providerAt(int index) { return index == 1 ? CloudProvider::openAICompatible : CloudProvider::soniox; }

// Cloud model names share the modelPaths map, keyed by the provider's raw value. Empty means none
// stored: the sheet then leaves its field blank, while the rows fall back to the default model.
std::string storedModel(const AppSettings& settings, CloudProvider provider) {
    const auto found = settings.modelPaths.find(std::string(VoiceCore::rawValue(provider)));
    return found == settings.modelPaths.end() ? std::string() : found->second;
}

// Deleter of sheet_. closeSheet() runs inside the sheet's own finished signal, with save() or
// removeKey() still on the stack, so deleting at once would destroy the object under its running
// method.
void releaseLater(CloudProviderSheetModel* sheet) {
    if (sheet) sheet->deleteLater();
}

}  // namespace

std::optional<std::string> baseURLProblem(const std::string& typed) {
    const auto first = typed.find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    const std::string invalid(VoiceCore::CloudError::invalidEndpoint().what());
    // Counted before trimming, so surrounding blanks use up the limit too: 2048 bytes pass on to
    // the URL rule, 2049 do not.
    if (typed.size() > maximumBaseURLBytes) return invalid;
    try {
        const auto url = VoiceCore::CloudRecognition::validatedBaseURL(typed);
        // Looks at the parsed authority rather than the whole text, so an '@' further along, in a
        // path, is not refused here.
        if (url.authority.find('@') != std::string::npos) return invalid;
    } catch (const std::exception&) {
        return invalid;
    }
    return std::nullopt;
}

std::string trimmedKey(const std::string& typed) { return VoiceCore::TextTrimming::trimmed(typed); }

bool keyHasControlCharacters(const std::string& key) {
    // Read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative and count
    // as below 0x20.
    for (unsigned char c : key)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// --- The sheet -------------------------------------------------------------------------------

CloudProviderSheetModel::CloudProviderSheetModel(AppController& controller, CloudKeychain* keys,
                                                 Platform::DesktopOpener* opener, CloudProvider provider,
                                                 bool hasStoredKey, std::function<void()> saved, QObject* parent)
    : QObject(parent),
      controller_(controller),
      keys_(keys),
      opener_(opener),
      provider_(provider),
      hasStoredKey_(hasStoredKey),
      saved_(std::move(saved)) {
    // The key field made for this sheet must reach assistive technologies without its text.
    installSecretFieldAccessibility();
    // Each showing starts from the stored model and base URL; the key starts empty.
    modelName_ = QString::fromStdString(storedModel(controller_.settings(), provider_));
    // Stays empty for Soniox, whose sheet has no URL field; save() then skips the URL check and
    // passes an empty URL.
    if (showsURL()) baseURL_ = QString::fromStdString(controller_.settings().cloudBaseURL.value_or(""));
}

CloudProviderSheetModel::~CloudProviderSheetModel() { clearKey(); }

QString CloudProviderSheetModel::title() const { return q(VoiceCore::displayName(provider_)); }

QString CloudProviderSheetModel::description() const {
    return provider_ == CloudProvider::soniox
               ? q("Soniox のリアルタイム音声認識を使います。話している途中の文字が、画面下の表示に出ます。")
               : q("OpenAI の音声認識APIと同じ形式のサービスで使えます（OpenAI、Groq など）。");
}

QString CloudProviderSheetModel::keyPlaceholder() const {
    return hasStoredKey_ ? q("設定済み（変更するときだけ入力）") : q("APIキーを貼り付け");
}

void CloudProviderSheetModel::setModelName(const QString& text) {
    if (text == modelName_) return;
    modelName_ = text;
    Q_EMIT changed();
}

QString CloudProviderSheetModel::modelPlaceholder() const { return q(VoiceCore::defaultModel(provider_)); }

void CloudProviderSheetModel::setBaseURL(const QString& text) {
    if (text == baseURL_) return;
    baseURL_ = text;
    Q_EMIT changed();
}

QString CloudProviderSheetModel::urlPlaceholder() const { return q(VoiceCore::defaultBaseURL(provider_)); }

QString CloudProviderSheetModel::exampleLine() const {
    return q("例: Groq は " + std::string(groqBaseURL) + " 、モデル whisper-large-v3-turbo");
}

// With a key already stored, the model or URL can be saved while the key field stays empty. A
// field holding only blanks counts as empty.
bool CloudProviderSheetModel::saveEnabled() const { return hasStoredKey_ || !trimmedKey(key_).empty(); }

void CloudProviderSheetModel::setKey(const QString& text) {
    // Taken before the text changes, so that changed() is sent only when the button flips. Without
    // a stored key, typing "s" enables it and signals; going on to "sk" sends nothing.
    const bool before = saveEnabled();
    key_ = text.toStdString();
    if (saveEnabled() != before) Q_EMIT changed();
}

void CloudProviderSheetModel::clearKey() {
    // Overwritten before it is let go, so the freed buffer holds no key.
    std::fill(key_.begin(), key_.end(), '\0');
    key_.clear();
}

// The order limits what a refusal leaves behind: a bad URL stops before the keyring is written,
// and a keyring failure stops before the settings change. The sheet then stays open with the typed
// text and the message.
bool CloudProviderSheetModel::save() {
    if (!saveEnabled()) return false;
    auto fail = [&](std::string_view message) {
        error_ = q(message);
        Q_EMIT changed();
        return false;
    };
    // 1. The base URL, as typed (the rule trims it itself).
    const std::string typedURL = baseURL_.toStdString();
    if (showsURL())
        if (auto problem = baseURLProblem(typedURL)) return fail(*problem);
    // 2. The key; an empty one leaves the stored key as it is.
    const std::string key = trimmedKey(key_);
    if (!key.empty()) {
        // Checked after trimming, so a line break pasted at the end is dropped and does no harm,
        // while one in the middle of the key is refused.
        if (keyHasControlCharacters(key)) return fail("APIキーに改行などの制御文字は使えません");
        if (!keys_ || !keys_->setKey(key, provider_)) return fail(keyringSaveFailedMessage);
    }
    // 3. The settings (the header shows whether they were written).
    controller_.saveCloudSettings(provider_, VoiceCore::TextTrimming::trimmed(modelName_.toStdString()),
                                  showsURL() ? VoiceCore::TextTrimming::trimmed(typedURL) : std::string());
    clearKey();
    // Runs before finished, so the rows already show the new key state when the sheet goes away.
    if (saved_) saved_();
    Q_EMIT finished(true);
    return true;
}

void CloudProviderSheetModel::removeKey() {
    if (!hasStoredKey_) return;
    // No value in place of a key asks the keyring to drop the entry.
    if (keys_) (void)keys_->setKey(std::nullopt, provider_);
    controller_.cloudKeyRemoved(provider_);
    clearKey();
    if (saved_) saved_();
    Q_EMIT finished(true);
}

void CloudProviderSheetModel::openKeyHelp() {
    if (opener_) (void)opener_->openURL(std::string(VoiceCore::keyHelpURL(provider_)));
}

// --- The block -------------------------------------------------------------------------------

CloudModelsModel::CloudModelsModel(AppController& controller, CloudKeychain* keys, Platform::DesktopOpener* opener,
                                   QObject* parent)
    : QObject(parent), controller_(controller), keys_(keys), opener_(opener), sheet_(nullptr, &releaseLater) {
    // Settings and busy changes redraw from what the keyring said last.
    for (auto signal : {&AppController::settingsChanged, &AppController::busyChanged})
        connect(&controller_, signal, this, &CloudModelsModel::rebuild);
    // No keyring read has happened yet and stored_ is all false, so both rows start without a key
    // until appear() is called.
    rebuild();
}

CloudModelsModel::~CloudModelsModel() = default;

void CloudModelsModel::appear() {
    readKeys();
    rebuild();
}

void CloudModelsModel::readKeys() {
    for (int i = 0; i < 2; ++i) {
        // Cleared first, so a diagnostic controller or an absent keychain leaves the row without a
        // key instead of with an old answer.
        stored_[std::size_t(i)] = false;
        if (controller_.diagnostic() || !keys_) continue;
        // Grows by two for each full pass; the separate read in editKey() is not counted.
        ++keyReads_;
        stored_[std::size_t(i)] = keys_->key(providerAt(i)).has_value();
    }
}

void CloudModelsModel::rebuild() {
    const AppSettings& settings = controller_.settings();
    for (int i = 0; i < 2; ++i) {
        const CloudProvider provider = providerAt(i);
        Row& row = rows_[std::size_t(i)];
        row.provider = provider;
        row.name = std::string(VoiceCore::displayName(provider));
        row.configured = !controller_.diagnostic() && stored_[std::size_t(i)];
        row.selected = settings.engine == VoiceCore::engine(provider);
        row.active = row.selected && row.configured;
        std::string model = storedModel(settings, provider);
        // Fills only the shown text; the settings keep no model until one is saved.
        if (model.empty()) model = std::string(VoiceCore::defaultModel(provider));
        row.status = row.configured ? model + " · キー設定済み" : "APIキー未設定";
        row.keyButton = row.configured ? "設定" : "キーを設定";
        // The key button must check for a diagnostic controller itself. useEnabled need not: such
        // a controller never has a configured row, so the use button is not shown at all.
        row.keyEnabled = !busy() && !controller_.diagnostic();
        // At most one of the two is true. A configured row shows either the in-use mark or the use
        // button; a row without a key shows neither, even when its engine is the selected one.
        row.showsInUse = row.configured && row.selected;
        row.showsUse = row.configured && !row.selected;
        row.useEnabled = !busy();
    }
    // Also announces busy and termsOn, which are read straight from the controller and have no
    // signal of their own here.
    Q_EMIT changed();
}

QVariantList CloudModelsModel::rows() const {
    QVariantList list;
    for (const Row& row : rows_) {
        QVariantMap map;
        // QML looks these keys up by name at run time, so a renamed key must be changed in the
        // delegate as well.
        map["name"] = q(row.name);
        map["status"] = q(row.status);
        map["active"] = row.active;
        map["keyButton"] = q(row.keyButton);
        map["keyEnabled"] = row.keyEnabled;
        map["showsUse"] = row.showsUse;
        map["useEnabled"] = row.useEnabled;
        map["showsInUse"] = row.showsInUse;
        list << map;
    }
    return list;
}

QString CloudModelsModel::confirmMessage() const {
    if (!confirming_) return {};
    return q("録音した音声だけを " + std::string(VoiceCore::displayName(*confirming_)) +
             " に送信して文字にします。辞書・履歴・入力先のアプリ名は送りません。ローカルのモデルにはいつでも戻せます。");
}

QString CloudModelsModel::confirmButton() const {
    return confirming_ ? q(std::string(VoiceCore::displayName(*confirming_)) + " を使う") : QString();
}

void CloudModelsModel::editKey(int provider) {
    // The range test has to come first, since the index comes from QML and is used on rows_ right
    // after.
    if (provider < 0 || provider > 1 || !rows_[std::size_t(provider)].keyEnabled) return;
    const CloudProvider chosen = providerAt(provider);
    // The sheet's placeholder and "キーを削除" follow one keyring read made as it opens.
    const bool stored = keys_ && keys_->key(chosen).has_value();
    auto* sheet = new CloudProviderSheetModel(controller_, keys_, opener_, chosen, stored, [this] {
        // Raised before rebuild(), whose changed() is what tells QML about the new revision.
        ++keyRevision_;
        readKeys();
        rebuild();
    });
    // The sheet has no parent, so without this the QML engine could take ownership and collect it
    // while sheet_ still points to it.
    QQmlEngine::setObjectOwnership(sheet, QQmlEngine::CppOwnership);
    connect(sheet, &CloudProviderSheetModel::finished, this, &CloudModelsModel::closeSheet);
    // A sheet that is still open is replaced here and goes through releaseLater().
    sheet_.reset(sheet);
    Q_EMIT sheetChanged();
}

void CloudModelsModel::closeSheet() {
    // Makes a second close harmless, for example one from QML after finished has already closed
    // the sheet.
    if (!sheet_) return;
    // Deletion waits for the event loop, so the key is emptied now rather than when the destructor
    // runs.
    sheet_->clearKey();
    sheet_.reset();
    Q_EMIT sheetChanged();
}

void CloudModelsModel::use(int provider) {
    // showsUse dates from the last rebuild, while busy() asks the controller at this moment.
    if (provider < 0 || provider > 1 || !rows_[std::size_t(provider)].showsUse || busy()) return;
    confirming_ = providerAt(provider);
    Q_EMIT changed();
}

void CloudModelsModel::confirmUse() {
    if (!confirming_) return;
    const CloudProvider provider = *confirming_;
    // Cleared before the controller acts, so a redraw caused by useCloud() no longer finds a
    // pending confirmation.
    confirming_.reset();
    controller_.useCloud(provider);
    Q_EMIT changed();
}

void CloudModelsModel::dismissUse() {
    if (!confirming_) return;
    confirming_.reset();
    Q_EMIT changed();
}

void CloudModelsModel::setTerms(bool on) {
    if (busy()) return;
    if (on) {
        confirmingTerms_ = true;
        Q_EMIT changed();
        return;
    }
    // No changed() here: the redraw is left to the settingsChanged connection made in the
    // constructor.
    editSettings(controller_, [](AppSettings& s) { s.cloudTermsEnabled = false; });
}

void CloudModelsModel::confirmTerms() {
    confirmingTerms_ = false;
    editSettings(controller_, [](AppSettings& s) { s.cloudTermsEnabled = true; });
    Q_EMIT changed();
}

void CloudModelsModel::dismissTerms() {
    confirmingTerms_ = false;
    // The setting was never touched, so a switch that reads termsOn again gets its earlier value.
    Q_EMIT changed();
}

}  // namespace Hushwright::UI
