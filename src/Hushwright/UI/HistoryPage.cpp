/*
 * Turns the controller's transcript records into the history page's rows: a search picks matching
 * positions, grouping sorts them into calendar days, and rebuild flattens the days into heading
 * and record rows. Rows hold positions into the controller's records, not copies, so a change of
 * records needs a rebuild before the rows are right again. The search index is kept between
 * queries and remade when records change, while previews and times are worked out when a row is
 * asked for.
 */
#include "Hushwright/UI/HistoryPage.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <memory>
#include <numeric>


#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "VoiceCore/CalendarDays.h"
#include "VoiceCore/TextTrimming.h"

namespace Hushwright::UI {

using VoiceCore::CalendarDays::julianDay;
using VoiceCore::CalendarDays::startOfDay;

namespace {

UDate toUDate(VoiceCore::Date date) { return date.unixSeconds() * 1000.0; }

// An empty name means the host's zone. ICU answers an unknown name with a zone that behaves as
// GMT, not with null.
std::unique_ptr<icu::TimeZone> zoneNamed(const std::string& zone) {
    if (zone.empty()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::detectHostTimeZone());
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
}

QString fromIcu(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

icu::Locale localeNamed(const std::string& locale) {
    return locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
}

}  // namespace

namespace {

// Ends every text in the index: a noncharacter, so no typed query holds it and
// no match runs from one record into the next.
constexpr char16_t separator = u'\uFFFF';

}  // namespace

// Joins all folded texts into one string and notes where each begins: "Ab", "" and "c" become
// "ab||c|" with starts 0, 3 and 4, where | stands for the separator.
HistorySearchIndex::HistorySearchIndex(const std::vector<VoiceCore::TranscriptRecord>& records) {
    std::size_t bytes = 0;
    for (const auto& r : records) bytes += r.finalText.size() + 1;
    folded_.reserve(qsizetype(bytes));
    starts_.reserve(records.size());
    for (const auto& r : records) {
        starts_.push_back(folded_.size());
        folded_ += QString::fromUtf8(r.finalText.data(), qsizetype(r.finalText.size())).toCaseFolded();
        folded_ += QChar(separator);
    }
}

std::vector<std::size_t> HistorySearchIndex::matches(const QString& query) const {
    std::vector<std::size_t> kept;
    if (query.isEmpty()) {
        kept.resize(starts_.size());
        std::iota(kept.begin(), kept.end(), std::size_t(0));
        return kept;
    }
    if (query.contains(QChar(separator))) return kept;
    const QString needle = query.toCaseFolded();
    const QStringView haystack(folded_);
    qsizetype from = 0;
    // upper_bound finds the first start past the match, so the record is the one before it: with
    // starts 0, 3 and 4, a match at 1 gives index 1 minus 1, record 0. The search then resumes at
    // 3, so a record is kept once however often it matches, and positions stay ascending.
    while ((from = haystack.indexOf(needle, from)) >= 0) {
        // The record holding the match, then on to the next record's start.
        const auto after = std::upper_bound(starts_.begin(), starts_.end(), from);
        kept.push_back(std::size_t(after - starts_.begin()) - 1);
        if (after == starts_.end()) break;
        from = *after;
    }
    return kept;
}

std::vector<std::size_t> historyMatches(const std::vector<VoiceCore::TranscriptRecord>& records,
                                        const QString& query) {
    return HistorySearchIndex(records).matches(query);
}

std::vector<HistoryDay> historyGrouped(const std::vector<VoiceCore::TranscriptRecord>& records,
                                       const std::vector<std::size_t>& shown, const std::string& zone) {
    std::vector<HistoryDay> days;
    if (shown.empty()) return days;
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(zoneNamed(zone).release(), status);
    if (U_FAILURE(status)) return days;
    // Keyed by the start of the day in milliseconds, so records out of order still join the group
    // their day already has.
    std::unordered_map<double, std::size_t> index;
    // The calendar is asked only when a record leaves the day of the one before:
    // records come newest first, so about once per day.
    double dayStart = 0, nextStart = 0;
    std::size_t current = 0;
    bool haveDay = false;
    for (const std::size_t position : shown) {
        const UDate at = toUDate(records[position].startedAt);
        if (!haveDay || !(at >= dayStart && at < nextStart)) {
            double key = 0, next = 0;
            // A NaN or infinite instant skips the calendar and gets key 0 below; a NaN key would
            // equal nothing in the map and upset the final sort.
            const auto start = std::isfinite(at) ? startOfDay(calendar, at) : std::nullopt;
            if (start) {
                key = *start;
                status = U_ZERO_ERROR;
                calendar.setTime(key, status);
                // A calendar day rather than 24 hours, since a daylight saving change makes days
                // of 23 or 25 hours.
                calendar.add(UCAL_DATE, 1, status);
                const auto following = U_SUCCESS(status) ? startOfDay(calendar, calendar.getTime(status)) : std::nullopt;
                // Without a later day start the range stays empty, haveDay turns false and the
                // next record asks the calendar again.
                next = following && *following > key ? *following : key;
            } else {
                // A date outside what the calendar can place goes under its own instant.
                key = next = std::isfinite(at) ? at : 0;
            }
            auto [it, inserted] = index.try_emplace(key, days.size());
            if (inserted) days.push_back({VoiceCore::Date::fromUnixSeconds(key / 1000.0), {}});
            current = it->second;
            dayStart = key;
            nextStart = next;
            haveDay = next > key;
        }
        days[current].records.push_back(position);
    }
    // Newest day first; within a day the records keep the order of shown.
    std::stable_sort(days.begin(), days.end(), [](const HistoryDay& a, const HistoryDay& b) { return a.day > b.day; });
    return days;
}

HistoryDayLabels::HistoryDayLabels(VoiceCore::Date now, const std::string& zone, const std::string& locale)
    : zone_(zoneNamed(zone)), locale_(localeNamed(locale)) {
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::make_unique<icu::GregorianCalendar>(*zone_, status);
    if (U_SUCCESS(status)) {
        calendar_ = std::move(calendar);
        today_ = julianDay(*calendar_, toUDate(now));
    }
}

HistoryDayLabels::~HistoryDayLabels() = default;

// Compares whole day numbers, so a day of 23 or 25 hours still counts as one: with today 2460311,
// a day numbered 2460310 is yesterday. Other days, and all days when the calendar could not be
// made, get the locale's date.
QString HistoryDayLabels::operator()(VoiceCore::Date day) {
    if (calendar_ && today_) {
        const auto a = julianDay(*calendar_, toUDate(day));
        if (a && *a == *today_) return "今日";
        if (a && *a + 1 == *today_) return "昨日";
    }
    if (!formatMade_) {
        // Set before the attempt, so a failure is not retried for each heading.
        formatMade_ = true;
        UErrorCode status = U_ZERO_ERROR;
        format_.reset(icu::DateFormat::createInstanceForSkeleton("yMMMd", locale_, status));
        if (U_FAILURE(status)) format_.reset();
        // In another zone the start of a day could print as the date before.
        if (format_) format_->setTimeZone(*zone_);
    }
    if (!format_) return {};
    icu::UnicodeString out;
    format_->format(toUDate(day), out);
    return fromIcu(out);
}

QString historyDayLabel(VoiceCore::Date day, VoiceCore::Date now, const std::string& zone, const std::string& locale) {
    return HistoryDayLabels(now, zone, locale)(day);
}

QString historyTime(VoiceCore::Date at, const std::string& zone) {
    UErrorCode status = U_ZERO_ERROR;
    // A fixed pattern and locale keep the time 24-hour whatever the user's settings, as in 14:05.
    icu::SimpleDateFormat format(icu::UnicodeString("HH:mm"), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) return {};
    format.setTimeZone(*zoneNamed(zone));
    icu::UnicodeString out;
    format.format(toUDate(at), out);
    return fromIcu(out);
}

QString historyPreview(const std::string& finalText) {
    if (finalText.empty()) return "文字起こしできませんでした";
    const QString text = QString::fromStdString(finalText);
    QString out;
    out.reserve(text.size());
    bool pendingSpace = false;
    // Runs of whitespace shrink to one space, written only when another character follows, so both
    // ends come out trimmed: "  a   b " gives "a b". Whole code points are tested, not surrogate
    // halves.
    for (char32_t c : text.toUcs4()) {
        if (VoiceCore::TextTrimming::isWhitespaceOrNewline(c)) {
            pendingSpace = !out.isEmpty();
            continue;
        }
        if (pendingSpace) out += QLatin1Char(' ');
        pendingSpace = false;
        out += QString::fromUcs4(&c, 1);
    }
    return out;
}

// --- List model ------------------------------------------------------------------------------

HistoryPageModel::HistoryPageModel(AppController& controller, PageActions actions, QObject* parent)
    : QAbstractListModel(parent),
      controller_(controller),
      actions_(std::move(actions)),
      now_([] { return VoiceCore::Date::fromTimePoint(std::chrono::system_clock::now()); }) {
    connect(&controller_, &AppController::recordsChanged, this, [this] {
        // Edited text can leave the count unchanged, so the size check in rebuild would not
        // notice.
        indexed_ = false;
        rebuild();
    });
    connect(&controller_, &AppController::feedbackEpochChanged, this, &HistoryPageModel::listChanged);
    rebuild();
}

void HistoryPageModel::setClock(std::function<VoiceCore::Date()> now, std::string zone, std::string locale) {
    now_ = std::move(now);
    zone_ = std::move(zone);
    locale_ = std::move(locale);
    rebuild();
}

void HistoryPageModel::rebuild() {
    beginResetModel();
    rows_.clear();
    // Dropped because setClock may have changed the zone it was made for.
    timeFormat_.reset();
    const auto& records = controller_.records();
    if (!indexed_ || index_.size() != records.size()) {
        index_ = HistorySearchIndex(records);
        indexed_ = true;
    }
    const auto matches = index_.matches(query_);
    const auto days = historyGrouped(records, matches, zone_);
    rows_.reserve(matches.size() + days.size());
    HistoryDayLabels label(now_(), zone_, locale_);
    // Headings now; a record's preview and time only when the list asks for its row.
    for (const auto& day : days) {
        rows_.push_back({true, label(day.day), 0});
        for (const std::size_t position : day.records) rows_.push_back({false, {}, position});
    }
    endResetModel();
    Q_EMIT listChanged();
}

// Makes the formatter on first use and keeps it until the next rebuild; a failed attempt is not
// kept, so the next call tries again.
QString HistoryPageModel::timeOf(VoiceCore::Date at) const {
    if (!timeFormat_) {
        UErrorCode status = U_ZERO_ERROR;
        auto format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString("HH:mm"), icu::Locale("en_US_POSIX"),
                                                              status);
        if (U_FAILURE(status)) return {};
        format->adoptTimeZone(zoneNamed(zone_).release());
        timeFormat_ = std::move(format);
    }
    icu::UnicodeString out;
    timeFormat_->format(toUDate(at), out);
    return fromIcu(out);
}

// Null for headings, rows out of range and positions past the end of the records. The pointer
// leads into the controller's records, so use it at once and do not keep it across a change.
const VoiceCore::TranscriptRecord* HistoryPageModel::recordAt(int row) const {
    if (row < 0 || row >= int(rows_.size()) || rows_[std::size_t(row)].heading) return nullptr;
    const auto& records = controller_.records();
    const std::size_t position = rows_[std::size_t(row)].record;
    return position < records.size() ? &records[position] : nullptr;
}

int HistoryPageModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant HistoryPageModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= int(rows_.size())) return {};
    const Row& row = rows_[std::size_t(index.row())];
    const VoiceCore::TranscriptRecord* record = recordAt(index.row());
    switch (role) {
    case kindRole: return row.heading ? QStringLiteral("heading") : QStringLiteral("record");
    case headingRole: return row.heading ? row.label : QString();
    case previewRole: return record ? historyPreview(record->finalText) : QString();
    case timeRole: return record ? timeOf(record->startedAt) : QString();
    case recordIdRole: return record ? QString::fromStdString(record->id.uuidString()) : QString();
    case canCopyRole: return record && !record->finalText.empty();
    default: return {};
    }
}

QHash<int, QByteArray> HistoryPageModel::roleNames() const {
    return {{kindRole, "kind"},         {headingRole, "heading"},   {timeRole, "time"},
            {previewRole, "preview"},   {recordIdRole, "recordId"}, {canCopyRole, "canCopy"}};
}

void HistoryPageModel::setQuery(const QString& query) {
    if (query == query_) return;
    query_ = query;
    Q_EMIT queryChanged();
    rebuild();
}

// Goes by the records and not the query, so an empty history says so even during a search.
QString HistoryPageModel::emptyTitle() const {
    return controller_.records().empty() ? "履歴はありません" : "見つかりませんでした";
}

QString HistoryPageModel::emptyDescription() const {
    return controller_.records().empty() ? "録音した内容がここに表示されます。" : "別の言葉で検索してください。";
}

QString HistoryPageModel::feedbackEpoch() const { return QString::fromStdString(controller_.feedbackEpoch().uuidString()); }

// Copies the full text, not the whitespace-collapsed preview; headings and rows without a record
// give false.
bool HistoryPageModel::copy(int row) {
    const VoiceCore::TranscriptRecord* record = recordAt(row);
    return record && controller_.copy(record->finalText);
}

// An empty id means no deletion is pending.
void HistoryPageModel::requestDelete(const QString& recordId) {
    pendingDelete_ = recordId;
    Q_EMIT pendingDeleteChanged();
}

void HistoryPageModel::cancelDelete() { requestDelete({}); }

void HistoryPageModel::confirmDelete() {
    // Read before cancelDelete clears it. The pending state ends even when the id does not parse,
    // and then nothing is deleted.
    const auto id = VoiceCore::UUID::fromString(pendingDelete_.toStdString());
    cancelDelete();
    if (id && actions_.deleteRecord) actions_.deleteRecord(*id);
}

}  // namespace Hushwright::UI
