#pragma once
// Inserting text into another application's field through its editable-text
// interface, at the caret (replacing the selection), proven by reading the
// field back. Toolkits disagree on the units of that interface: offsets are
// code points in most and UTF-16 units in some; the length of an insertion is
// code points, UTF-16 units, bytes of UTF-8, or ignored. The units are judged
// from what the field shows, never from the toolkit's name:
// - offsets: the field's character count against its own text;
// - length: the whole text goes with its UTF-16 length, which no toolkit reads
//   past; a field that took only the prefix that fits in that many bytes counts
//   bytes and gets the rest with its byte length.
// An application whose field showed it counts bytes has its next fields
// written once with the byte length (InsertionLengths): a field of it that
// counts otherwise and took more than the text has the excess taken out, one
// that took nothing is written the first way, and the read-back judges all.
//
//   auto result = Platform::insertAtCaret(field, "AT-SPI挿入😀");
//   if (result.outcome == Platform::TextInsertion::Outcome::inserted) ...  // the field holds it exactly
//
// Main thread; every call of the field is a blocking read or write of another process.

#include <cstddef>
#include <optional>
#include <set>
#include <string>

namespace Platform {

// A field's editable text in the field's own offsets.
class EditableTextField {
public:
    virtual ~EditableTextField() = default;
    virtual std::optional<int> characterCount() = 0;
    virtual std::optional<std::string> text(int from, int to) = 0;
    struct Span {
        int start = 0;
        int end = 0;
    };
    // The selection, else the caret as an empty span; none when unreadable.
    virtual std::optional<Span> selectionOrCaret() = 0;
    // The character count and the whole text, and the span when `withSpan`,
    // as the reads above give them; a field may read them all at once.
    struct Contents {
        int count = 0;
        std::string text;
        std::optional<Span> span;
    };
    virtual std::optional<Contents> contents(bool withSpan);
    // Whether the field still holds the focus, read afresh: asked right
    // before each write, for the user may have moved on while it was read.
    virtual bool holdsFocus() { return true; }
    virtual bool insertText(int position, const std::string& text, int length) = 0;
    virtual bool deleteText(int from, int to) = 0;
    virtual bool setCaretOffset(int offset) = 0;
};

struct TextInsertion {
    enum class Outcome {
        inserted,   // the field reads back exactly as its text with ours at the caret
        refused,    // the field did not change (or lost the focus before the write)
        unreadable, // the field's text, offsets or caret could not be read: nothing was written
        mismatch,   // the field changed, but not into what was asked
    };
    Outcome outcome = Outcome::unreadable;
    // The field's text read last (empty when unreadable).
    std::string fieldText;
};

TextInsertion insertAtCaret(EditableTextField& field, const std::string& utf8);

// Which applications' fields showed that they count bytes, by an identity no
// other process shares while the memory lives (for AT-SPI, the application's
// unique name on its accessibility bus): a new process learns afresh.
class InsertionLengths {
public:
    TextInsertion insert(const std::string& application, EditableTextField& field, const std::string& utf8);

private:
    // Applications come and go; past this many the memory starts afresh.
    static constexpr std::size_t limit = 256;
    std::set<std::string> countingBytes_;
};

} // namespace Platform
