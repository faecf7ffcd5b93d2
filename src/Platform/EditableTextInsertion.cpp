/*
 * Replaces a text field's selection, or inserts at its caret, and reads the field back after each
 * change to learn what really happened. Fields differ in whether offsets count code points or
 * UTF-16 units, and in whether an insertion's length counts characters or bytes; the first is
 * worked out from each reading, the second by trying a length and comparing the result.
 * insertCounting() does this for both entry points, and InsertionLengths also remembers which
 * applications turned out to count bytes. Focus is checked before each insertion or deletion.
 */
#include "Platform/EditableTextInsertion.h"

#include <chrono>
#include <thread>
#include <unicode/unistr.h>

namespace Platform {

namespace {

std::u32string decode(const std::string& utf8) {
    const auto text = icu::UnicodeString::fromUTF8(utf8);
    // One slot per code point, so toUTF32() fills the string exactly, with no room for a
    // terminator.
    std::u32string out(static_cast<std::size_t>(text.countChar32()), U'\0');
    UErrorCode status = U_ZERO_ERROR;
    text.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), status);
    return out;
}

std::string encode(const std::u32string& chars) {
    std::string out;
    icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(chars.data()), static_cast<int32_t>(chars.size()))
        .toUTF8String(out);
    return out;
}

// U+1F600 is 2 UTF-16 units and 4 UTF-8 bytes; U+00E9 is 1 unit and 2 bytes.
int utf16Units(char32_t c) { return c >= 0x10000 ? 2 : 1; }
int utf8Bytes(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

int utf16Length(const std::u32string& s) {
    int n = 0;
    for (char32_t c : s)
        n += utf16Units(c);
    return n;
}
int utf8Length(const std::u32string& s) {
    int n = 0;
    for (char32_t c : s)
        n += utf8Bytes(c);
    return n;
}

// What the field showed, and the unit its offsets count.
struct Reading {
    std::u32string chars;
    bool utf16Offsets = false;

    // Field offset -> index into chars; none inside a surrogate pair or out of range.
    std::optional<std::size_t> index(int offset) const {
        if (!utf16Offsets)
            return offset >= 0 && static_cast<std::size_t>(offset) <= chars.size()
                       ? std::optional<std::size_t>(offset)
                       : std::nullopt;
        int units = 0;
        for (std::size_t i = 0; i <= chars.size(); ++i) {
            // Tested before the end-of-text check so that the offset just past the last character
            // is valid. With U+1F600 between "a" and "b", offsets 0, 1, 3 and 4 give indexes 0 to
            // 3, and 2 gives none.
            if (units == offset)
                return i;
            if (units > offset || i == chars.size())
                break;
            units += utf16Units(chars[i]);
        }
        return std::nullopt;
    }
    // The length of a run in field units; for a run that starts at the beginning of the text this
    // is also the field offset of its end.
    int offsetOf(const std::u32string& run) const {
        return utf16Offsets ? utf16Length(run) : static_cast<int>(run.size());
    }
};

std::optional<Reading> reading(const std::optional<EditableTextField::Contents>& contents) {
    if (!contents)
        return std::nullopt;
    Reading reading{decode(contents->text), false};
    // Code points are tried first. When both counts agree, the text has no surrogate pairs and the
    // two units give the same offsets; when neither matches, no offset could be trusted and there
    // is no reading.
    if (static_cast<int>(reading.chars.size()) == contents->count)
        return reading;
    if (utf16Length(reading.chars) == contents->count) {
        reading.utf16Offsets = true;
        return reading;
    }
    return std::nullopt;
}

std::optional<Reading> read(EditableTextField& field) { return reading(field.contents(false)); }

// Toolkits apply an insertion before its call returns; the short wait covers
// one that takes a turn of its loop.
std::optional<Reading> readAfterChange(EditableTextField& field, const std::u32string& previous) {
    std::optional<Reading> reading;
    // Waits about 200 ms at most. If nothing changes, the last reading comes back equal to
    // `previous`, or empty if that read failed, so callers must compare it themselves.
    for (int attempt = 0; attempt < 10; ++attempt) {
        reading = read(field);
        if (reading && reading->chars != previous)
            return reading;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return reading;
}

// The longest prefix of `text` whose UTF-8 fits in `bytes`.
std::u32string bytesPrefix(const std::u32string& text, int bytes) {
    std::u32string out;
    for (char32_t c : text) {
        // A character that would not fit whole is left out: two U+00E9 with 2 bytes allowed give
        // one of them.
        bytes -= utf8Bytes(c);
        if (bytes < 0)
            break;
        out.push_back(c);
    }
    return out;
}

TextInsertion outcome(TextInsertion::Outcome kind, const std::optional<Reading>& reading) {
    return {kind, reading ? encode(reading->chars) : std::string()};
}

// An insertion, and what its read-back showed of the unit its length is
// counted in: none when nothing told (an ASCII text, a field that refused).
struct Written {
    TextInsertion result;
    std::optional<bool> countsBytes;
};

// `bytesExpected`: the field's application showed before that it counts bytes.
Written insertCounting(EditableTextField& field, const std::string& utf8, bool bytesExpected) {
    using Outcome = TextInsertion::Outcome;
    const std::u32string text = decode(utf8);
    const auto contents = field.contents(true);
    const auto before = reading(contents);
    const auto span = before ? contents->span : std::nullopt;
    if (!before || !span || text.empty())
        return {outcome(Outcome::unreadable, before), std::nullopt};
    // The span may run backwards, so its ends are put in order; a caret gives start == end.
    const auto start = before->index(std::min(span->start, span->end));
    const auto end = before->index(std::max(span->start, span->end));
    if (!start || !end)
        return {outcome(Outcome::unreadable, before), std::nullopt};
    const std::u32string prefix = before->chars.substr(0, *start);
    const std::u32string suffix = before->chars.substr(*end);
    // The whole text the field must show at the end; success is judged by equality with it.
    const std::u32string wanted = prefix + text + suffix;
    // Stays valid after the selection is deleted, because the prefix before it does not change.
    const int position = before->offsetOf(prefix);

    // A field that lost the focus is written no more: what it holds now stays.
    auto lostFocus = [&](const std::u32string& now) -> std::optional<Written> {
        if (field.holdsFocus())
            return std::nullopt;
        const Reading shown{now, before->utf16Offsets};
        // Refused means the field still holds its original text; once the selection is gone, the
        // same loss of focus is a mismatch.
        return Written{outcome(now == before->chars ? Outcome::refused : Outcome::mismatch, shown), std::nullopt};
    };

    std::u32string current = before->chars;
    // The selection goes first, as a step of its own, and the insertion follows only if the
    // read-back shows exactly the prefix joined to the suffix.
    if (*start != *end) {
        if (auto lost = lostFocus(current))
            return *lost;
        field.deleteText(position, before->offsetOf(before->chars.substr(0, *end)));
        auto after = readAfterChange(field, current);
        if (!after || after->chars != prefix + suffix)
            return {outcome(after && after->chars == current ? Outcome::refused : Outcome::mismatch, after),
                    std::nullopt};
        current = after->chars;
    }
    // After a deletion, an insertion that did nothing still leaves the field altered, so judged()
    // may not call it refused.
    const bool deleted = current != before->chars;
    auto judged = [&](const std::optional<Reading>& after, std::optional<bool> countsBytes) -> Written {
        if (after && after->chars == wanted) {
            // The caret is placed after the new text only once the whole content matched.
            field.setCaretOffset(after->offsetOf(prefix + text));
            return {outcome(Outcome::inserted, after), countsBytes};
        }
        const bool unchanged = after && after->chars == current && !deleted;
        return {outcome(unchanged ? Outcome::refused : Outcome::mismatch, after), std::nullopt};
    };

    const int units = utf16Length(text);
    const int bytes = utf8Length(text);
    // Equal only for ASCII text, as any other character takes more bytes than units. One length
    // then suits both kinds of field, and the result teaches nothing about the unit.
    if (bytes == units)
        bytesExpected = false;
    if (bytesExpected) {
        if (auto lost = lostFocus(current))
            return *lost;
        field.insertText(position, utf8, bytes);
        auto after = readAfterChange(field, current);
        if (!after || after->chars == wanted)
            return judged(after, true);
        // A field that counts characters (code points or UTF-16 units) read
        // past the text, by at most the bytes beyond its characters: what it
        // took beyond the text goes, and only that.
        const std::u32string ours = prefix + text;
        // How many characters were taken too many. U+00E9 sent with length 2 to a field that
        // counts characters brings in one extra, within the allowed 2 bytes - 1 character = 1.
        const std::size_t excess = after->chars.size() - std::min(after->chars.size(), wanted.size());
        if (excess > 0 && excess <= static_cast<std::size_t>(bytes) - text.size() && after->chars.starts_with(ours) &&
            after->chars.ends_with(suffix)) {
            const std::u32string sofar = after->chars;
            if (auto lost = lostFocus(sofar))
                return *lost;
            field.deleteText(after->offsetOf(ours), after->offsetOf(sofar.substr(0, ours.size() + excess)));
            // Reporting false makes InsertionLengths::insert() forget the application as one that
            // counts bytes.
            return judged(readAfterChange(field, sofar), false);
        }
        if (after->chars != current)
            return judged(after, std::nullopt);
        // Nothing taken: written as to a field never seen.
    }

    if (auto lost = lostFocus(current))
        return *lost;
    // The UTF-16 length is below the byte count for non-ASCII text, so a field that counts bytes
    // cuts the text short, which the steps below can complete.
    field.insertText(position, utf8, units);
    auto after = readAfterChange(field, current);
    if (!after || after->chars == wanted || bytes == units)
        return judged(after, bytes == units ? std::nullopt : std::optional<bool>(false));
    // A field that counts bytes took what fits in that many bytes (or, where
    // the cut fell inside a character, nothing).
    const std::u32string taken = bytesPrefix(text, units);
    // Two U+00E9 are 2 units but 4 bytes: a byte-counting field takes the first one, and the
    // second is then inserted after it with length 2.
    if (!taken.empty() && after->chars == prefix + taken + suffix) {
        const std::u32string rest = text.substr(taken.size());
        const std::u32string sofar = after->chars;
        if (auto lost = lostFocus(sofar))
            return *lost;
        field.insertText(after->offsetOf(prefix + taken), encode(rest), utf8Length(rest));
        return judged(readAfterChange(field, sofar), true);
    }
    // U+20AC alone has length 1 here but needs 3 bytes, so a byte-counting field may take nothing;
    // the same insertion is repeated with the byte length.
    if (after->chars == current) {
        if (auto lost = lostFocus(current))
            return *lost;
        field.insertText(position, utf8, bytes);
        return judged(readAfterChange(field, current), true);
    }
    return judged(after, std::nullopt);
}

} // namespace

std::optional<EditableTextField::Contents> EditableTextField::contents(bool withSpan) {
    // The count and the text come from separate calls; reading() later refuses the pair if they
    // disagree.
    const auto count = characterCount();
    if (!count || *count < 0)
        return std::nullopt;
    auto all = text(0, *count);
    if (!all)
        return std::nullopt;
    Contents read{*count, std::move(*all), std::nullopt};
    if (withSpan)
        read.span = selectionOrCaret();
    return read;
}

TextInsertion insertAtCaret(EditableTextField& field, const std::string& utf8) {
    // Keeps no memory between calls, so the UTF-16 length is what gets tried first.
    return insertCounting(field, utf8, false).result;
}

TextInsertion InsertionLengths::insert(const std::string& application, EditableTextField& field,
                                       const std::string& utf8) {
    auto written = insertCounting(field, utf8, countingBytes_.contains(application));
    // An empty countsBytes equals neither false nor true, so an insertion that showed nothing
    // leaves the set as it was.
    if (written.countsBytes == false) {
        countingBytes_.erase(application);
    } else if (written.countsBytes == true) {
        // Emptying the full set keeps it bounded; a forgotten application is simply tried with the
        // UTF-16 length again and relearned.
        if (countingBytes_.size() >= limit)
            countingBytes_.clear();
        countingBytes_.insert(application);
    }
    return written.result;
}

} // namespace Platform
