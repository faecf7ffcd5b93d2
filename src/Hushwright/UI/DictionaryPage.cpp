/*
 * Backs the dictionary page: a filtered and sorted list model, the editor for one entry, and the
 * learning candidates. The controller owns the data, and this code keeps only a sorted copy that
 * rebuild() replaces whenever the dictionary or the query changes. Edits, switches and deletions
 * go out through the PageActions callbacks; the list shows them once the controller signals
 * dictionaryChanged. Row numbers are therefore valid only until the next rebuild, and each method
 * that takes one checks its range first.
 */
#include "Hushwright/UI/DictionaryPage.h"

#include <QLocale>
#include <QVariantMap>

#include <algorithm>
#include <memory>

#include <unicode/coll.h>

#include "VoiceCore/TextTrimming.h"

namespace Hushwright::UI {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

std::string trimmed(const QString& text) { return VoiceCore::TextTrimming::trimmed(text.toStdString()); }

}  // namespace

// Keeps the entries whose reading or replacement contains the query, then sorts them by
// replacement. An empty query keeps all of them. Digits compare as numbers, so "item2" comes
// before "item10".
std::vector<VoiceCore::DictionaryEntry> dictionaryEntries(const std::vector<VoiceCore::DictionaryEntry>& entries,
                                                          const QString& query, const QString& locale) {
    struct Keyed {
        std::string key;  // the collator's sort key of the replacement
        // Points into the caller's vector, which outlives this function; entries are copied only
        // once the order is settled.
        const VoiceCore::DictionaryEntry* entry;
    };
    // ICU's collation of the locale, letter case ignored, digit runs by value
    // (the root collation for the C locale).
    const QString name = locale.isEmpty() ? QLocale().name() : locale;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(
        icu::Collator::createInstance(name == "C" ? icu::Locale::getRoot() : icu::Locale(name.toUtf8().constData()), status));
    if (U_SUCCESS(status) && collator) {
        // Secondary strength ignores case but still tells accents apart: "Cat" and "cat" tie,
        // "resume" and "résumé" do not.
        collator->setStrength(icu::Collator::SECONDARY);
        collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    // Covers a failed creation and a failed attribute alike. Without a collator the entries keep
    // the order they came in. A fallback to another locale is only a warning in ICU and passes.
    if (U_FAILURE(status)) collator.reset();
    std::vector<Keyed> kept;
    kept.reserve(entries.size());
    for (const auto& entry : entries) {
        const QString replacement = q(entry.replacement);
        if (!query.isEmpty() && !q(entry.reading).contains(query, Qt::CaseInsensitive) &&
            !replacement.contains(query, Qt::CaseInsensitive))
            continue;
        Keyed keyed{{}, &entry};
        if (collator) {
            // One key per entry, so that the sort compares bytes instead of collating each pair again.
            const auto* text = reinterpret_cast<const char16_t*>(replacement.utf16());
            const int32_t length = int32_t(replacement.size());
            // A first guess that spares most short texts a second call. If ICU reports 90 bytes,
            // the buffer grows to 90 and the key is made again, because the contents of a buffer
            // that was too small cannot be used.
            keyed.key.resize(64);
            int32_t needed = collator->getSortKey(text, length, reinterpret_cast<uint8_t*>(keyed.key.data()),
                                                  int32_t(keyed.key.size()));
            if (needed > int32_t(keyed.key.size())) {
                keyed.key.resize(std::size_t(needed));
                needed = collator->getSortKey(text, length, reinterpret_cast<uint8_t*>(keyed.key.data()), needed);
            }
            // Cuts the unused rest of the buffer, which would otherwise take part in the
            // comparison. A key of 20 bytes leaves 20, not 64.
            keyed.key.resize(std::size_t(std::max<int32_t>(needed, 0)));
        }
        kept.push_back(std::move(keyed));
    }
    // std::string compares its chars as unsigned bytes, the order ICU sort keys are made for. The
    // stable sort keeps entries with equal keys in dictionary order.
    if (collator)
        std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<VoiceCore::DictionaryEntry> out;
    out.reserve(kept.size());
    for (const auto& k : kept) out.push_back(*k.entry);
    return out;
}

// --- Editor ----------------------------------------------------------------------------------

EntryEditorModel::EntryEditorModel(std::optional<VoiceCore::DictionaryEntry> entry, const QString& prefill,
                                   const QString& guidance, std::function<bool(const VoiceCore::DictionaryEntry&)> save,
                                   QObject* parent)
    : QObject(parent), entry_(std::move(entry)), guidance_(guidance), save_(std::move(save)) {
    // The prefill counts only for a new entry; an existing one brings its own replacement.
    reading_ = entry_ ? q(entry_->reading) : QString();
    replacement_ = entry_ ? q(entry_->replacement) : prefill;
}

void EntryEditorModel::setReading(const QString& text) {
    // Unchanged text emits nothing, so a bound field that writes back what it was given does not
    // start another round of updates.
    if (text == reading_) return;
    reading_ = text;
    Q_EMIT changed();
}

void EntryEditorModel::setReplacement(const QString& text) {
    if (text == replacement_) return;
    replacement_ = text;
    Q_EMIT changed();
}

// Both texts need something besides whitespace, since built() trims them and would otherwise
// produce an empty side.
bool EntryEditorModel::canSave() const {
    return !VoiceCore::TextTrimming::isBlank(reading_.toStdString()) &&
           !VoiceCore::TextTrimming::isBlank(replacement_.toStdString());
}

// Editing starts from a copy, so id, category, origin and the enabled switch survive and only the
// two texts change. A new entry takes the model's newID_ rather than making an id here, so trying
// again after a failed save sends the same one.
VoiceCore::DictionaryEntry EntryEditorModel::built() const {
    VoiceCore::DictionaryEntry entry;
    if (entry_) {
        entry = *entry_;
    } else {
        entry.id = newID_;
        entry.category = "General";
        entry.enabled = true;
        entry.origin = VoiceCore::DictionaryOrigin::manual;
    }
    entry.reading = trimmed(reading_);
    entry.replacement = trimmed(replacement_);
    return entry;
}

bool EntryEditorModel::save() {
    if (!canSave()) return false;
    // A missing callback counts as a failed save, just like one that returns false.
    if (save_ && save_(built())) return true;
    // The flag is raised once and stays up, so further failures emit no more signals. The typed
    // text is left alone for another try.
    if (!failed_) {
        failed_ = true;
        Q_EMIT changed();
    }
    return false;
}

// --- Page ------------------------------------------------------------------------------------

DictionaryPageModel::DictionaryPageModel(AppController& controller, PageActions actions, int initialTab,
                                         QObject* parent)
    : QAbstractListModel(parent), controller_(controller), actions_(std::move(actions)), showCandidates_(initialTab == 1) {
    // Both save signals lead to saveChanged, so a view has one signal to watch. The rebuild() at
    // the end fills the list at once, without waiting for a first change.
    connect(&controller_, &AppController::dictionaryChanged, this, &DictionaryPageModel::rebuild);
    connect(&controller_, &AppController::learningCandidatesChanged, this, &DictionaryPageModel::candidatesChanged);
    connect(&controller_, &AppController::dictionarySaveSequenceChanged, this, &DictionaryPageModel::saveChanged);
    connect(&controller_, &AppController::dictionarySaveAcceptedChanged, this, &DictionaryPageModel::saveChanged);
    rebuild();
}

void DictionaryPageModel::rebuild() {
    // The entries must be swapped between these two calls, because views drop their old rows on a
    // reset. listChanged follows when the new rows are already readable.
    beginResetModel();
    entries_ = dictionaryEntries(controller_.dictionary(), query_);
    endResetModel();
    Q_EMIT listChanged();
}

int DictionaryPageModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(entries_.size());
}

QVariant DictionaryPageModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= int(entries_.size())) return {};
    const auto& entry = entries_[std::size_t(index.row())];
    switch (role) {
    case replacementRole: return q(entry.replacement);
    case readingRole: return q(entry.reading);
    case enabledRole: return entry.enabled;
    case entryIdRole: return q(entry.id.uuidString());
    default: return {};
    }
}

QHash<int, QByteArray> DictionaryPageModel::roleNames() const {
    // QML items already have a property named enabled, so the role goes by entryEnabled.
    return {{replacementRole, "replacement"}, {readingRole, "reading"}, {enabledRole, "entryEnabled"},
            {entryIdRole, "entryId"}};
}

void DictionaryPageModel::setQuery(const QString& query) {
    if (query == query_) return;
    query_ = query;
    // Emitted before the rebuild: a listener sees the new query here but the new rows only at
    // listChanged.
    Q_EMIT queryChanged();
    rebuild();
}

QVariantList DictionaryPageModel::candidates() const {
    QVariantList list;
    for (const auto& c : controller_.learningCandidates())
        list.push_back(QVariantMap{{"replacement", q(c.replacement)}, {"reading", q(c.reading)}});
    return list;
}

QString DictionaryPageModel::candidatesButton() const {
    const auto count = controller_.learningCandidates().size();
    // No candidates give an empty label rather than one that counts zero.
    if (count == 0) return {};
    return "以前の学習候補を見る（" + QString::number(count) + "）";
}

void DictionaryPageModel::setShowCandidates(bool shown) {
    if (shown == showCandidates_) return;
    showCandidates_ = shown;
    Q_EMIT showCandidatesChanged();
}

bool DictionaryPageModel::save(const VoiceCore::DictionaryEntry& entry) {
    // Without a callback the answer is false, which an open editor treats as a failed save.
    return actions_.saveEntry ? actions_.saveEntry(entry) : false;
}

void DictionaryPageModel::openAdd() {
    editor_ = std::make_unique<EntryEditorModel>(std::nullopt, QString(), q(std::string(editorGuidance)),
                                                 [this](const auto& e) { return save(e); });
    Q_EMIT editorChanged();
}

void DictionaryPageModel::openEdit(int row) {
    if (row < 0 || row >= int(entries_.size())) return;
    // The editor gets its own copy of the entry, so a rebuild while it is open changes neither its
    // text nor which id it saves.
    editor_ = std::make_unique<EntryEditorModel>(entries_[std::size_t(row)], QString(), q(std::string(editorGuidance)),
                                                 [this](const auto& e) { return save(e); });
    Q_EMIT editorChanged();
}

void DictionaryPageModel::closeEditor() {
    // editor_ is already null when editorChanged goes out, so a listener reads no editor, while
    // the object itself lives until control returns to the event loop.
    if (!editor_) return;
    // Released after the sheet has let go of it.
    editor_.release()->deleteLater();
    Q_EMIT editorChanged();
}

bool DictionaryPageModel::saveEditor() {
    // A failed save keeps the editor open with its text and its failure flag.
    if (!editor_ || !editor_->save()) return false;
    closeEditor();
    return true;
}

void DictionaryPageModel::toggleEnabled(int row) {
    if (row < 0 || row >= int(entries_.size())) return;
    // Flips a copy and leaves the model's row alone. The row changes only when the controller
    // reports the new dictionary, so a refused save leaves it as it was.
    auto entry = entries_[std::size_t(row)];
    entry.enabled = !entry.enabled;
    save(entry);
}

void DictionaryPageModel::requestDelete(int row) {
    if (row < 0 || row >= int(entries_.size())) return;
    // Remembers the id instead of the row, since a rebuild before the confirmation can move
    // another entry into that row.
    pendingDelete_ = q(entries_[std::size_t(row)].id.uuidString());
    Q_EMIT pendingDeleteChanged();
}

void DictionaryPageModel::cancelDelete() {
    pendingDelete_.clear();
    Q_EMIT pendingDeleteChanged();
}

void DictionaryPageModel::confirmDelete() {
    // Read before cancelDelete() clears it. The pending state is gone by the time the callback
    // runs, and text that is no valid id deletes nothing.
    const auto id = VoiceCore::UUID::fromString(pendingDelete_.toStdString());
    cancelDelete();
    if (id && actions_.deleteEntry) actions_.deleteEntry(*id);
}

void DictionaryPageModel::acceptCandidate(int index) {
    const auto& list = controller_.learningCandidates();
    if (index < 0 || index >= int(list.size())) return;
    // Copied, because the callback may change the controller's list and leave a reference into it
    // dangling.
    const auto candidate = list[std::size_t(index)];
    if (actions_.acceptCandidate) actions_.acceptCandidate(candidate);
}

void DictionaryPageModel::excludeCandidate(int index) {
    const auto& list = controller_.learningCandidates();
    if (index < 0 || index >= int(list.size())) return;
    // Copied for the same reason as in acceptCandidate().
    const auto candidate = list[std::size_t(index)];
    if (actions_.excludeCandidate) actions_.excludeCandidate(candidate);
}

}  // namespace Hushwright::UI
