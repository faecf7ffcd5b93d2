#include "Platform/Linux/AtspiFieldText.h"

#include <algorithm>
#include <unicode/unistr.h>

namespace Platform::Atspi {

namespace {

// Where, in bytes, the character at `offset` starts in `text`, provided `text`
// holds exactly `characters` characters; none otherwise.
std::optional<std::size_t> characterCut(const std::string& text, int offset, int characters) {
    std::optional<std::size_t> cut;
    int seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (seen == offset)
            cut = i;
        ++seen;
    }
    if (seen == offset)
        cut = text.size();
    if (seen != characters)
        return std::nullopt;
    return cut;
}

std::int64_t utf16Length(const std::string& utf8) {
    return icu::UnicodeString::fromUTF8(utf8).length();
}

// A field's AT-SPI text and editable text, in the field's own offsets.
class AtspiField final : public EditableTextField {
public:
    AtspiField(Ref field, int timeoutMs) : field_(std::move(field)), timeoutMs_(timeoutMs) {}

    std::optional<int> characterCount() override {
        return intProperty(field_, textInterface, "CharacterCount", timeoutMs_);
    }
    std::optional<std::string> text(int from, int to) override {
        return stringReply(field_, textInterface, "GetText", g_variant_new("(ii)", from, to), timeoutMs_);
    }
    std::optional<Span> selectionOrCaret() override {
        auto selections = intReply(field_, textInterface, "GetNSelections", nullptr, timeoutMs_);
        if (!selections)
            return std::nullopt;
        if (*selections > 0)
            return spanFrom(call(field_, textInterface, "GetSelection", g_variant_new("(i)", 0), "(ii)", timeoutMs_));
        auto caret = intProperty(field_, textInterface, "CaretOffset", timeoutMs_);
        return caret ? std::optional<Span>(Span{*caret, *caret}) : std::nullopt;
    }
    // In one wait: the whole text asked up to -1, its end, checked against the
    // count (a toolkit that does not take -1, or whose text changed between
    // the two, is read up to the count), and the span's questions, each
    // answer used only where the one before it calls for it.
    std::optional<Contents> contents(bool withSpan) override {
        Batch batch;
        const auto count = put(batch, field_, Ask::characterCount, timeoutMs_);
        const auto all =
            batch.add(field_, textInterface, "GetText", g_variant_new("(ii)", 0, -1), "(s)", timeoutMs_);
        std::size_t selections = 0, selection = 0, caret = 0;
        if (withSpan) {
            selections = put(batch, field_, Ask::selections, timeoutMs_);
            selection = put(batch, field_, Ask::selection, timeoutMs_);
            caret = put(batch, field_, Ask::caret, timeoutMs_);
        }
        auto replies = batch.run();
        const auto n = intFrom(answerIn(Ask::characterCount, std::move(replies[count])));
        if (!n || *n < 0)
            return std::nullopt;
        std::optional<std::string> whole;
        if (const auto& reply = replies[all]) {
            const gchar* got = nullptr;
            g_variant_get(reply.v, "(&s)", &got);
            whole = got ? got : "";
        }
        if (!whole || (g_utf8_strlen(whole->c_str(), -1) != *n && utf16Length(*whole) != *n))
            whole = text(0, *n);
        if (!whole)
            return std::nullopt;
        Contents read{*n, std::move(*whole), std::nullopt};
        if (!withSpan)
            return read;
        if (const auto selected = intFrom(replies[selections]); selected && *selected > 0) {
            read.span = spanFrom(replies[selection]);
        } else if (selected) {
            if (const auto at = intFrom(answerIn(Ask::caret, std::move(replies[caret]))))
                read.span = Span{*at, *at};
        }
        return read;
    }
    // The field's own focused state, asked anew each time: nothing a hold remembers.
    bool holdsFocus() override {
        FreshReads fresh;
        return hasState(field_, ATSPI_STATE_FOCUSED, timeoutMs_);
    }
    bool insertText(int position, const std::string& text, int length) override {
        return boolReply(field_, editableTextInterface, "InsertText",
                         g_variant_new("(isi)", position, text.c_str(), length), timeoutMs_);
    }
    bool deleteText(int from, int to) override {
        return boolReply(field_, editableTextInterface, "DeleteText", g_variant_new("(ii)", from, to), timeoutMs_);
    }
    bool setCaretOffset(int offset) override {
        return boolReply(field_, textInterface, "SetCaretOffset", g_variant_new("(i)", offset), timeoutMs_);
    }

private:
    Ref field_;
    int timeoutMs_;
};

// The field's text from its start to `end`: the hold's read, else read now.
std::optional<std::string> textUpTo(const Ref& element, EditableTextField& field, int end) {
    auto* memo = remembered(element);
    if (memo && memo->textUpTo && memo->textUpTo->first == end)
        return memo->textUpTo->second;
    auto text = field.text(0, end);
    if (memo && text)
        memo->textUpTo.emplace(end, *text);
    return text;
}

} // namespace

AXAttributeValue textAttribute(const Ref& element, std::string_view name, int timeoutMs, SelectionSeen& seen) {
    auto offered = textInterfacesOf(element, timeoutMs);
    if (!offered)
        return {AXError::cannotComplete, std::monostate{}};
    if (!offered->text)
        return {AXError::attributeUnsupported, std::monostate{}};
    const AXAttributeValue failed{AXError::cannotComplete, std::monostate{}};
    AtspiField field(element, timeoutMs);
    if (name == AXAttribute::value) {
        const auto count = field.characterCount();
        if (!count)
            return failed;
        auto all = field.text(0, *count);
        if (!all)
            return failed;
        return {AXError::success, *all};
    }
    // The length, the number of selections and the caret in one wait.
    const auto told = answersOf(element, {Ask::characterCount, Ask::selections, Ask::caret}, timeoutMs);
    const auto count = intFrom(told[0]);
    const auto selectionCount = intFrom(told[1]);
    if (!count || !selectionCount)
        return failed;
    std::optional<EditableTextField::Span> span;
    if (*selectionCount > 0) {
        span = spanFrom(answer(element, Ask::selection, timeoutMs));
    } else if (auto caret = intFrom(told[2])) {
        span = EditableTextField::Span{*caret, *caret};
    }
    // Offsets are in characters; the range is told in UTF-16 units.
    if (!span)
        return failed;
    const int start = std::clamp(span->start, 0, *count);
    const int end = std::clamp(span->end, start, *count);
    // The text up to the selection's end in one read, cut at its start where
    // the field's offsets count the text's own characters; else read in two.
    seen.end = end;
    seen.selected = *selectionCount > 0;
    std::optional<std::string> before, selected;
    if (auto upToEnd = textUpTo(element, field, end)) {
        if (auto cut = characterCut(*upToEnd, start, end)) {
            before = upToEnd->substr(0, *cut);
            selected = upToEnd->substr(*cut);
        } else {
            before = field.text(0, start);
            selected = field.text(start, end);
        }
    }
    if (!before || !selected)
        return failed;
    if (name == AXAttribute::selectedText)
        return {AXError::success, *selected};
    return {AXError::success, AXRange{utf16Length(*before), utf16Length(*selected)}};
}

TextInsertion insertAtCaret(const Ref& field, const std::string& text, int timeoutMs) {
    AtspiField written(field, timeoutMs);
    return field.bus->insertionLengths.insert(field.name, written, text);
}

} // namespace Platform::Atspi
