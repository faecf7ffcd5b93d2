/*
 * Builds the JSON form of input diagnostics and reads it back, with the same keys on both sides. A
 * session holds a list of events; an event may carry a target, an activity report and an input
 * method, and these nested records have their own conversions. Unset optional values are left out
 * of the output. Dates go through calendar arithmetic done here in UTC, without locale or time
 * zone data. A new field needs a change in both the writer and the reader.
 */
#include "VoiceCore/InputDiagnostic.h"

#include <cmath>
#include <cstdio>

#include "VoiceCore/PolicyJson.h"

namespace VoiceCore {

namespace {

// An unset value leaves no key at all, rather than a null. The branch is chosen at compile time,
// so a plain number or bool never has to compile against enumValue.
template <class T>
void putOptional(JsonValue& object, const char* key, const std::optional<T>& value) {
    if (!value) return;
    if constexpr (RawRepresentable<T>)
        object[key] = json::enumValue(*value);
    else
        object[key] = *value;
}

// For values that are records: they go out through their own toJSON.
template <class T>
void putOptionalRecord(JsonValue& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = value->toJSON();
}

// Days since 1970-01-01 ↔ proleptic Gregorian civil date.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which makes the leap day the last day of its year, so it
    // shifts no later month. January 1970 becomes month 10, counted from 0, of year 1969.
    y -= m <= 2;
    // Rounds down for negative years, where plain division would round towards zero. January of
    // year 0 has y = -1 and must land in era -1 with yoe 399; yoe is unsigned and has to stay
    // within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The fraction reproduces the month lengths from March on: (153 * 1 + 2) / 5 = 31 days lie
    // before April and (153 * 2 + 2) / 5 = 61 before May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
    // 1970-01-01 itself: 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

// Undoes daysFromCivil step by step. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10,
// hence day 1 of month 1. The year 1969 then goes up to 1970, because January and February belong
// to the March-based year before.
constexpr Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. On the last day of an era, doe = 146096,
    // this gives 145999 / 365 = 399; without the correction it would be 400, one year outside the
    // era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Unix seconds of 0000-01-01 and of 10000-01-01: the range with a 4-digit year.
constexpr double firstISOSecond = double(daysFromCivil(0, 1, 1)) * 86400;
// An exclusive bound: the last second that still has a text is 9999-12-31T23:59:59Z.
constexpr double pastLastISOSecond = double(daysFromCivil(10000, 1, 1)) * 86400;

}  // namespace

std::optional<std::string> iso8601Text(Date date) {
    // Drops the fraction downwards, before 1970 too: -0.5 becomes -1, which is
    // 1969-12-31T23:59:59Z.
    const double unix = std::floor(date.unixSeconds());
    // This test must come before the cast, because converting NaN or a double beyond the range of
    // int64_t is undefined.
    if (!std::isfinite(unix) || unix < firstISOSecond || unix >= pastLastISOSecond) return std::nullopt;
    const auto seconds = static_cast<std::int64_t>(unix);
    // Rounds down so that ofDay stays within 0 to 86399. For -1 the day is -1 and ofDay is 86399;
    // plain division would give day 0 and a negative time.
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const std::int64_t ofDay = seconds - days * 86400;
    const Civil civil = civilFromDays(days);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(civil.year),
                  civil.month, civil.day, static_cast<long long>(ofDay / 3600), static_cast<long long>(ofDay / 60 % 60),
                  static_cast<long long>(ofDay % 60));
    return std::string(text);
}

std::optional<Date> dateFromISO8601(std::string_view text) {
    // Exactly yyyy-MM-ddTHH:mm:ssZ.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    // Accepts digits only, so a sign or a blank inside a field fails. The length test above keeps
    // the indexes within the text.
    auto number = [&](std::size_t at, std::size_t width) -> std::optional<unsigned> {
        unsigned value = 0;
        for (std::size_t i = at; i < at + width; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + unsigned(text[i] - '0');
        }
        return value;
    };
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // A leap second written as 60 is refused. The day has no upper limit here; the round trip
    // below finds a day the month doesn't have.
    if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const std::int64_t days = daysFromCivil(*year, *month, *day);
    // An excess day runs into the next month: 31 April comes back as 1 May, and 1 differs from 31.
    if (civilFromDays(days).day != *day) return std::nullopt;  // 31 April and the like
    return Date::fromUnixSeconds(double(days * 86400 + *hour * 3600 + *minute * 60 + *second));
}

// MARK: - Lookup attempt and input method

JsonValue FocusedLookupAttempt::toJSON() const {
    JsonValue o{{"source", json::enumValue(source)}, {"error", error}, {"elementKnown", elementKnown}};
    putOptional(o, "ownerMatches", ownerMatches);
    putOptional(o, "concreteRole", concreteRole);
    return o;
}

FocusedLookupAttempt FocusedLookupAttempt::fromJSON(const JsonValue& value) {
    const auto& o = json::requireObject(value);
    // Filled by position, so the order must follow the members; two exchanged bools would still
    // compile.
    return {json::requireEnum<Source>(o, "source"), json::requireInteger<std::int32_t>(o, "error"),
            json::requireBool(o, "elementKnown"), json::optionalBool(o, "ownerMatches"),
            json::optionalBool(o, "concreteRole")};
}

JsonValue InputMethodDiagnostic::toJSON() const {
    JsonValue o{{"kind", json::enumValue(kind)}};
    putOptional(o, "asciiCapable", asciiCapable);
    o["composition"] = json::enumValue(composition);
    return o;
}

InputMethodDiagnostic InputMethodDiagnostic::fromJSON(const JsonValue& value) {
    const auto& o = json::requireObject(value);
    InputMethodDiagnostic result(json::requireEnum<Kind>(o, "kind"), json::optionalBool(o, "asciiCapable"));
    // Set after construction, replacing whatever the constructor left there.
    result.composition = json::requireEnum<Composition>(o, "composition");
    return result;
}

// MARK: - Target

JsonValue InputDiagnostic::Target::toJSON() const {
    JsonValue o{{"pid", pid},
                {"trusted", trusted},
                {"textRole", textRole},
                {"writable", writable},
                {"elementKnown", elementKnown},
                {"windowKnown", windowKnown},
                {"selectionKnown", selectionKnown},
                {"secure", secure},
                {"ownProcess", ownProcess},
                {"restrictedApp", restrictedApp},
                {"permitted", permitted},
                {"focusedError", focusedError},
                {"windowError", windowError},
                {"rangeError", rangeError}};
    putOptional(o, "selectionLocation", selectionLocation);
    putOptional(o, "selectionLength", selectionLength);
    putOptional(o, "compositionState", compositionState);
    putOptional(o, "markedRangeError", markedRangeError);
    putOptional(o, "focusedLookupSource", focusedLookupSource);
    // An empty list is written as [] and differs from no list: reading gives an empty vector for
    // [] and an unset optional for a missing key.
    if (focusedLookupAttempts) {
        JsonValue list = JsonValue::array();
        for (const auto& attempt : *focusedLookupAttempts) list.push_back(attempt.toJSON());
        o["focusedLookupAttempts"] = std::move(list);
    }
    putOptional(o, "blindPaste", blindPaste);
    putOptional(o, "accessibilityPreparationSupported", accessibilityPreparationSupported);
    putOptional(o, "accessibilityPreparationError", accessibilityPreparationError);
    return o;
}

// Members are assigned by name, so the order of these lines is free, but each key must match its
// spelling in toJSON.
InputDiagnostic::Target InputDiagnostic::Target::fromJSON(const JsonValue& value) {
    const auto& o = json::requireObject(value);
    Target t;
    t.pid = json::requireInteger<std::int32_t>(o, "pid");
    t.trusted = json::requireBool(o, "trusted");
    t.textRole = json::requireBool(o, "textRole");
    t.writable = json::requireBool(o, "writable");
    t.elementKnown = json::requireBool(o, "elementKnown");
    t.windowKnown = json::requireBool(o, "windowKnown");
    t.selectionKnown = json::requireBool(o, "selectionKnown");
    t.secure = json::requireBool(o, "secure");
    t.ownProcess = json::requireBool(o, "ownProcess");
    t.restrictedApp = json::requireBool(o, "restrictedApp");
    t.permitted = json::requireBool(o, "permitted");
    t.focusedError = json::requireInteger<std::int32_t>(o, "focusedError");
    t.windowError = json::requireInteger<std::int32_t>(o, "windowError");
    t.rangeError = json::requireInteger<std::int32_t>(o, "rangeError");
    t.selectionLocation = json::optionalInt64(o, "selectionLocation");
    t.selectionLength = json::optionalInt64(o, "selectionLength");
    t.compositionState = json::optionalEnum<InputCompositionState>(o, "compositionState");
    t.markedRangeError = json::optionalInteger<std::int32_t>(o, "markedRangeError");
    t.focusedLookupSource = json::optionalString(o, "focusedLookupSource");
    if (json::has(o, "focusedLookupAttempts"))
        t.focusedLookupAttempts = json::requireArrayOf(o, "focusedLookupAttempts", FocusedLookupAttempt::fromJSON);
    t.blindPaste = json::optionalBool(o, "blindPaste");
    t.accessibilityPreparationSupported = json::optionalBool(o, "accessibilityPreparationSupported");
    t.accessibilityPreparationError = json::optionalInteger<std::int32_t>(o, "accessibilityPreparationError");
    return t;
}

// MARK: - Event

InputDiagnostic::InputDiagnostic(Stage stage, Code code, std::optional<bool> trusted,
                                 std::optional<std::int32_t> axError, std::optional<Target> target,
                                 std::optional<bool> eventPostingAllowed, std::optional<bool> automaticInputEnabled,
                                 std::optional<std::uint64_t> activityAtCapture,
                                 std::optional<std::uint64_t> activityAtDelivery)
    : stage(stage),
      code(code),
      automaticInputEnabled(automaticInputEnabled),
      trusted(trusted),
      axError(axError),
      eventPostingAllowed(eventPostingAllowed),
      target(std::move(target)),
      activityAtCapture(activityAtCapture),
      activityAtDelivery(activityAtDelivery),
      injectionMethod(injectionMethodFor(code)) {}

// The three codes that request an injection map to a method; the rest have none. The constructor
// stores the result once, so changing an event's code later doesn't update its injectionMethod.
std::optional<InputDiagnostic::InjectionMethod> InputDiagnostic::injectionMethodFor(Code code) {
    switch (code) {
    case Code::directInputRequested: return InjectionMethod::axSelectedText;
    case Code::pasteRequested: return InjectionMethod::commandPaste;
    case Code::unicodeInputRequested: return InjectionMethod::unicodeKeyboard;
    default: return std::nullopt;
    }
}

JsonValue InputDiagnostic::toJSON() const {
    JsonValue o{{"stage", json::enumValue(stage)}, {"code", json::enumValue(code)}};
    putOptional(o, "automaticInputEnabled", automaticInputEnabled);
    putOptional(o, "trusted", trusted);
    putOptional(o, "axError", axError);
    putOptional(o, "eventPostingAllowed", eventPostingAllowed);
    putOptionalRecord(o, "target", target);
    putOptional(o, "activityAtCapture", activityAtCapture);
    putOptional(o, "activityAtDelivery", activityAtDelivery);
    putOptionalRecord(o, "activityReport", activityReport);
    putOptionalRecord(o, "inputMethod", inputMethod);
    putOptional(o, "currentComposition", currentComposition);
    putOptional(o, "injectionMethod", injectionMethod);
    return o;
}

InputDiagnostic InputDiagnostic::fromJSON(const JsonValue& value) {
    const auto& o = json::requireObject(value);
    // The constructor derives injectionMethod from the code, and the last assignment below
    // replaces it even when the key is absent. An event stored as pasteRequested without that key
    // therefore reads back with no method instead of commandPaste.
    InputDiagnostic event(json::requireEnum<Stage>(o, "stage"), json::requireEnum<Code>(o, "code"));
    event.automaticInputEnabled = json::optionalBool(o, "automaticInputEnabled");
    event.trusted = json::optionalBool(o, "trusted");
    event.axError = json::optionalInteger<std::int32_t>(o, "axError");
    event.eventPostingAllowed = json::optionalBool(o, "eventPostingAllowed");
    event.target = json::optionalNested(o, "target", Target::fromJSON);
    // requireUInt64 is meant for fields that must exist, so the key is looked up first.
    if (json::has(o, "activityAtCapture")) event.activityAtCapture = json::requireUInt64(o, "activityAtCapture");
    if (json::has(o, "activityAtDelivery")) event.activityAtDelivery = json::requireUInt64(o, "activityAtDelivery");
    event.activityReport = json::optionalNested(o, "activityReport", InputActivityReport::fromJSON);
    event.inputMethod = json::optionalNested(o, "inputMethod", InputMethodDiagnostic::fromJSON);
    event.currentComposition = json::optionalEnum<InputCompositionState>(o, "currentComposition");
    // What was stored wins over the code's default, like any other optional field.
    event.injectionMethod = json::optionalEnum<InjectionMethod>(o, "injectionMethod");
    return event;
}

// MARK: - Session

InputDiagnosticSession::InputDiagnosticSession(std::int32_t processID, std::string build)
    : id(UUID::random()),
      startedAt(Date::fromTimePoint(std::chrono::system_clock::now())),
      processID(processID),
      build(std::move(build)) {}

// Takes the parts as given: no new id or start time, and no trimming of a list longer than
// maximumEvents.
InputDiagnosticSession::InputDiagnosticSession(UUID id, Date startedAt, std::int32_t processID, std::string build,
                                               std::vector<InputDiagnostic> events)
    : id(id), startedAt(startedAt), processID(processID), build(std::move(build)), events_(std::move(events)) {}

// With a limit of 3, the events A, B, C and a new D become A, C, D. The limit must be at least 2,
// so that begin() + 1 names an entry. A session restored with more events than the limit keeps its
// size, as each append drops one and adds one.
void InputDiagnosticSession::append(InputDiagnostic event) {
    // The first event (normally the capture) explains the rest; keep it.
    if (events_.size() >= maximumEvents) events_.erase(events_.begin() + 1);
    events_.push_back(std::move(event));
}

JsonValue InputDiagnosticSession::toJSON() const {
    // A date beyond years 0000-9999 has no ISO-8601 text; it is written as
    // seconds since 2001 instead, which reading accepts too.
    const auto iso = iso8601Text(startedAt);
    // The text form holds whole seconds, so a start at 12.7 seconds past the minute reads back as
    // 12. A session and its stored copy can thus differ in startedAt.
    JsonValue started = iso ? JsonValue(*iso) : json::date(startedAt, "startedAt");
    JsonValue list = JsonValue::array();
    for (const auto& event : events_) list.push_back(event.toJSON());
    return JsonValue{{"id", json::uuid(id)},
                     {"startedAt", std::move(started)},
                     {"processID", processID},
                     {"build", build},
                     {"events", std::move(list)}};
}

InputDiagnosticSession InputDiagnosticSession::fromJSON(const JsonValue& value) {
    const auto& o = json::requireObject(value);
    const JsonValue& started = json::require(o, "startedAt");
    Date startedAt;
    // The JSON type tells the two date forms apart. A string that doesn't parse is an error and
    // isn't tried as the numeric form.
    if (started.is_string()) {
        auto parsed = dateFromISO8601(started.get_ref<const std::string&>());
        if (!parsed)
            throw JsonDecodingError(JsonDecodingError::Kind::invalidValue, "startedAt", "not an ISO-8601 date");
        startedAt = *parsed;
    } else {
        startedAt = json::requireDate(o, "startedAt");
    }
    return {json::requireUUID(o, "id"), startedAt, json::requireInteger<std::int32_t>(o, "processID"),
            json::requireString(o, "build"), json::requireArrayOf(o, "events", InputDiagnostic::fromJSON)};
}

// dump throws on a string that isn't valid UTF-8, which build could contain. That exception is
// passed on as JsonEncodingError with the library's message, so a failed dump doesn't expose
// callers to the library's own exception type.
std::string InputDiagnosticSession::prettyJSONText() const {
    // nlohmann::json keeps objects in a std::map: keys come out sorted.
    const nlohmann::json sorted = toJSON();
    try {
        return sorted.dump(2);
    } catch (const nlohmann::json::exception& e) {
        throw JsonEncodingError(std::string("input diagnostic: ") + e.what());
    }
}

}  // namespace VoiceCore
