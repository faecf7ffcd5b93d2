#pragma once
// The history page's list: records whose final text holds the search text,
// grouped by the local calendar day they started on, newest day first, as
// one flat list of headings and rows for a ListView.
//
//   HistoryPageModel model(controller, actions);
//   model.setQuery("会議");        // untrimmed, case-insensitive
//   model.rowCount();              // headings + rows
//
// Main thread only. The grouping reads the machine's time zone afresh on
// every rebuild (or the one a test names), so a zone change shows at the next.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include "Hushwright/App/AppController.h"
#include "Hushwright/UI/PageActions.h"
#include "VoiceCore/Models.h"

namespace Hushwright::UI {

// The final texts of some records, case-folded once into one buffer, so that a
// search per keystroke is a single case-sensitive scan instead of decoding and
// folding every record again.
class HistorySearchIndex {
public:
    HistorySearchIndex() = default;
    explicit HistorySearchIndex(const std::vector<VoiceCore::TranscriptRecord>& records);
    // Positions of the records whose final text holds `query` (case-insensitive), in order.
    std::vector<std::size_t> matches(const QString& query) const;
    std::size_t size() const { return starts_.size(); }

private:
    QString folded_;                  // every text folded, each followed by the separator
    std::vector<qsizetype> starts_;   // where each record's text begins in folded_
};

// Positions in `records` of those whose final text holds `query`, in order.
std::vector<std::size_t> historyMatches(const std::vector<VoiceCore::TranscriptRecord>& records, const QString& query);

struct HistoryDay {
    VoiceCore::Date day;               // local midnight
    std::vector<std::size_t> records;  // positions in the records grouped
};
// The records at `shown` by local day, newest day first, each day in the order
// given. `zone` is an Olson id; empty for the machine's current zone.
std::vector<HistoryDay> historyGrouped(const std::vector<VoiceCore::TranscriptRecord>& records,
                                       const std::vector<std::size_t>& shown, const std::string& zone = {});

// Day headings: "今日", "昨日" or the date with year, abbreviated month and day.
// The zone, calendar and formatter are made once for all the days of a list.
class HistoryDayLabels {
public:
    // `zone` an Olson id and `locale` a name; empty for the machine's current ones.
    HistoryDayLabels(VoiceCore::Date now, const std::string& zone = {}, const std::string& locale = {});
    ~HistoryDayLabels();
    QString operator()(VoiceCore::Date day);

private:
    std::unique_ptr<icu::TimeZone> zone_;
    std::unique_ptr<icu::Calendar> calendar_;
    std::unique_ptr<icu::DateFormat> format_;
    std::optional<std::int32_t> today_;
    icu::Locale locale_;
    bool formatMade_ = false;
};
QString historyDayLabel(VoiceCore::Date day, VoiceCore::Date now, const std::string& zone = {},
                        const std::string& locale = {});
// "HH:mm" on a 24-hour clock in the zone.
QString historyTime(VoiceCore::Date at, const std::string& zone = {});
// One line: white-space runs as single spaces, ends trimmed; an empty text reads
// "文字起こしできませんでした".
QString historyPreview(const std::string& finalText);

class HistoryPageModel : public QAbstractListModel {
    Q_OBJECT
    QML_NAMED_ELEMENT(HistoryPageModel)
    QML_UNCREATABLE("made by the main window")
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(bool empty READ empty NOTIFY listChanged)
    Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY listChanged)
    Q_PROPERTY(QString emptyDescription READ emptyDescription NOTIFY listChanged)
    Q_PROPERTY(QString feedbackEpoch READ feedbackEpoch NOTIFY listChanged)
    Q_PROPERTY(QString pendingDelete READ pendingDelete NOTIFY pendingDeleteChanged)

public:
    enum Role { kindRole = Qt::UserRole + 1, headingRole, timeRole, previewRole, recordIdRole, canCopyRole };

    HistoryPageModel(AppController& controller, PageActions actions, QObject* parent = nullptr);

    // For tests: a fixed clock, zone and locale.
    void setClock(std::function<VoiceCore::Date()> now, std::string zone = {}, std::string locale = {});

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString query() const { return query_; }
    void setQuery(const QString& query);
    bool empty() const { return rows_.empty(); }
    QString emptyTitle() const;
    QString emptyDescription() const;
    QString feedbackEpoch() const;
    QString pendingDelete() const { return pendingDelete_; }

    // The row's final text to the clipboard; the copy button shows the result.
    Q_INVOKABLE bool copy(int row);
    Q_INVOKABLE void requestDelete(const QString& recordId);
    Q_INVOKABLE void cancelDelete();
    Q_INVOKABLE void confirmDelete();
    Q_INVOKABLE void rebuild();

Q_SIGNALS:
    void queryChanged();
    void listChanged();
    void pendingDeleteChanged();

private:
    struct Row {
        bool heading = false;
        QString label;           // the day's label
        std::size_t record = 0;  // into the controller's records
    };
    // The row's record; null for a heading or a position the records no longer have.
    const VoiceCore::TranscriptRecord* recordAt(int row) const;
    QString timeOf(VoiceCore::Date at) const;

    AppController& controller_;
    PageActions actions_;
    std::function<VoiceCore::Date()> now_;
    std::string zone_;
    std::string locale_;
    // The records' folded texts, made again only when the records change.
    HistorySearchIndex index_;
    bool indexed_ = false;
    QString query_;
    QString pendingDelete_;
    // Rows keep positions only: each rebuild follows recordsChanged, so they
    // point into the records they were made from.
    std::vector<Row> rows_;
    mutable std::unique_ptr<icu::DateFormat> timeFormat_;
};

}  // namespace Hushwright::UI
