#pragma once
// The dictionary page: entries filtered by a search text and listed in the
// order a file browser sorts names (case-insensitive, numbers by value,
// stable), the learned candidates, and the entry editor's rules.
//
//   auto shown = dictionaryEntries(controller.dictionary(), "項目");
//   EntryEditorModel editor(std::nullopt, "Next.js", guidance, save);
//   editor.setReading(" ねくすと\n"); editor.save();   // trimmed, closes on true
//
// Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "Hushwright/App/AppController.h"
#include "Hushwright/UI/PageActions.h"
#include "VoiceCore/Models.h"

namespace Hushwright::UI {

// Keeps entries whose reading or replacement holds `query` (untrimmed,
// case-insensitive), sorted stably by replacement in `locale` (empty: the
// current one).
std::vector<VoiceCore::DictionaryEntry> dictionaryEntries(const std::vector<VoiceCore::DictionaryEntry>& entries,
                                                          const QString& query, const QString& locale = {});

inline constexpr std::string_view editorGuidance = "よく使う言葉を、いつもの表記に。";

// One opening of the entry editor sheet.
class EntryEditorModel : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(EntryEditorModel)
    QML_UNCREATABLE("made by the page that opens the editor")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString guidance READ guidance CONSTANT)
    Q_PROPERTY(QString reading READ reading WRITE setReading NOTIFY changed)
    Q_PROPERTY(QString replacement READ replacement WRITE setReplacement NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)

public:
    EntryEditorModel(std::optional<VoiceCore::DictionaryEntry> entry, const QString& prefill, const QString& guidance,
                     std::function<bool(const VoiceCore::DictionaryEntry&)> save, QObject* parent = nullptr);

    QString title() const { return entry_ ? "単語を編集" : "単語を追加"; }
    QString guidance() const { return guidance_; }
    QString reading() const { return reading_; }
    QString replacement() const { return replacement_; }
    void setReading(const QString& text);
    void setReplacement(const QString& text);
    bool canSave() const;
    bool failed() const { return failed_; }
    // The entry a save hands over: the fields trimmed, the rest kept (new: "General", enabled, manual).
    VoiceCore::DictionaryEntry built() const;
    // True when stored: the sheet closes. False: the failure text shows.
    Q_INVOKABLE bool save();

Q_SIGNALS:
    void changed();

private:
    std::optional<VoiceCore::DictionaryEntry> entry_;
    VoiceCore::UUID newID_ = VoiceCore::UUID::random();
    QString guidance_;
    QString reading_;
    QString replacement_;
    bool failed_ = false;
    std::function<bool(const VoiceCore::DictionaryEntry&)> save_;
};

class DictionaryPageModel : public QAbstractListModel {
    Q_OBJECT
    QML_NAMED_ELEMENT(DictionaryPageModel)
    QML_UNCREATABLE("made by the main window")
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(bool empty READ empty NOTIFY listChanged)
    Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY listChanged)
    Q_PROPERTY(QString emptyDescription READ emptyDescription NOTIFY listChanged)
    Q_PROPERTY(QVariantList candidates READ candidates NOTIFY candidatesChanged)
    Q_PROPERTY(QString candidatesButton READ candidatesButton NOTIFY candidatesChanged)
    Q_PROPERTY(bool showCandidates READ showCandidates WRITE setShowCandidates NOTIFY showCandidatesChanged)
    Q_PROPERTY(qint64 saveSequence READ saveSequence NOTIFY saveChanged)
    Q_PROPERTY(bool saveAccepted READ saveAccepted NOTIFY saveChanged)
    Q_PROPERTY(QString pendingDelete READ pendingDelete NOTIFY pendingDeleteChanged)
    Q_PROPERTY(EntryEditorModel* editor READ editor NOTIFY editorChanged)

public:
    enum Role { replacementRole = Qt::UserRole + 1, readingRole, enabledRole, entryIdRole };

    // `initialTab` 1 opens with the candidates sheet shown.
    DictionaryPageModel(AppController& controller, PageActions actions, int initialTab = 0,
                        QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString query() const { return query_; }
    void setQuery(const QString& query);
    bool empty() const { return entries_.empty(); }
    QString emptyTitle() const { return query_.isEmpty() ? "単語はありません" : "見つかりませんでした"; }
    QString emptyDescription() const {
        return query_.isEmpty() ? "よく使う名前や表記を追加できます。" : "別の言葉で検索してください。";
    }
    const std::vector<VoiceCore::DictionaryEntry>& entries() const { return entries_; }
    QVariantList candidates() const;
    // Empty while there are no candidates (the button is absent).
    QString candidatesButton() const;
    bool showCandidates() const { return showCandidates_; }
    void setShowCandidates(bool shown);
    qint64 saveSequence() const { return controller_.dictionarySaveSequence(); }
    bool saveAccepted() const { return controller_.dictionarySaveAccepted(); }
    QString pendingDelete() const { return pendingDelete_; }
    EntryEditorModel* editor() const { return editor_.get(); }

    Q_INVOKABLE void openAdd();
    Q_INVOKABLE void openEdit(int row);
    Q_INVOKABLE void closeEditor();
    // Save, and close the sheet when stored.
    Q_INVOKABLE bool saveEditor();
    Q_INVOKABLE void toggleEnabled(int row);
    Q_INVOKABLE void requestDelete(int row);
    Q_INVOKABLE void cancelDelete();
    Q_INVOKABLE void confirmDelete();
    Q_INVOKABLE void acceptCandidate(int index);
    Q_INVOKABLE void excludeCandidate(int index);
    Q_INVOKABLE void rebuild();

Q_SIGNALS:
    void queryChanged();
    void listChanged();
    void candidatesChanged();
    void showCandidatesChanged();
    void saveChanged();
    void pendingDeleteChanged();
    void editorChanged();

private:
    bool save(const VoiceCore::DictionaryEntry& entry);

    AppController& controller_;
    PageActions actions_;
    QString query_;
    bool showCandidates_;
    QString pendingDelete_;
    std::vector<VoiceCore::DictionaryEntry> entries_;
    std::unique_ptr<EntryEditorModel> editor_;
};

}  // namespace Hushwright::UI
