// Insertion through a field's editable text, against fields that behave as
// the toolkits do: offsets in code points or UTF-16 units, the length of an
// insertion in code points, UTF-16 units, bytes, or ignored.

#include "Platform/EditableTextInsertion.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Outcome = Platform::TextInsertion::Outcome;

// The field keeps UTF-16 internally and converts as its toolkit does.
enum class LengthUnit {
    bytesCleanCut,   // GTK 3 entry: what fits in `length` bytes, whole characters only
    bytesRejectCut,  // GTK 3 text view: a cut inside a character inserts nothing
    utf16Units,      // Qt: the first `length` units, padded with NULs past the end
    utf16Strict,     // the first `length` units; a length past the text is refused
    ignored,         // GTK 4: the whole text
};

std::u16string u16(const std::string& utf8) {
    const auto text = icu::UnicodeString::fromUTF8(utf8);
    return std::u16string(text.getBuffer(), static_cast<std::size_t>(text.length()));
}

// A lone surrogate reads back as the replacement character.
std::string u8(const std::u16string& s) {
    std::string out;
    icu::UnicodeString(s.data(), static_cast<int32_t>(s.size())).toUTF8String(out);
    return out;
}

// Code points of a UTF-16 string, as a list of unit runs.
std::vector<std::u16string> characters(const std::u16string& s) {
    std::vector<std::u16string> out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] >= 0xD800 && s[i] < 0xDC00 && i + 1 < s.size()) {
            out.push_back(s.substr(i, 2));
            ++i;
        } else {
            out.push_back(s.substr(i, 1));
        }
    }
    return out;
}

class ToolkitField final : public Platform::EditableTextField {
public:
    ToolkitField(bool utf16Offsets, LengthUnit unit, const std::string& text, Span span, bool editable = true)
        : utf16Offsets_(utf16Offsets), unit_(unit), text_(u16(text)), span_(span), editable_(editable) {}

    std::optional<int> characterCount() override { return toOffset(text_.size()); }
    std::optional<std::string> text(int from, int to) override {
        auto a = toIndex(from), b = toIndex(to);
        if (!a || !b || *a > *b)
            return std::nullopt;
        return u8(text_.substr(*a, *b - *a));
    }
    std::optional<Span> selectionOrCaret() override { return span_; }
    bool insertText(int position, const std::string& utf8, int length) override {
        ++insertions;
        auto at = toIndex(position);
        if (!at || !editable_)
            return false;
        std::u16string piece = u16(utf8);
        switch (unit_) {
        case LengthUnit::bytesCleanCut:
        case LengthUnit::bytesRejectCut: {
            std::u16string taken;
            int bytes = 0;
            for (const auto& c : characters(piece)) {
                bytes += static_cast<int>(u8(c).size());
                if (bytes > length) {
                    if (unit_ == LengthUnit::bytesRejectCut && bytes - static_cast<int>(u8(c).size()) < length)
                        return true;
                    break;
                }
                taken += c;
            }
            piece = taken;
            break;
        }
        case LengthUnit::utf16Units:
            piece.resize(std::max(length, 0), u'\0');
            break;
        case LengthUnit::utf16Strict:
            if (length < 0 || static_cast<std::size_t>(length) > piece.size())
                return false;
            piece.resize(length);
            break;
        case LengthUnit::ignored:
            break;
        }
        text_.insert(*at, piece);
        return true;
    }
    bool deleteText(int from, int to) override {
        ++deletions;
        auto a = toIndex(from), b = toIndex(to);
        if (!a || !b || !editable_)
            return false;
        text_.erase(*a, *b - *a);
        return true;
    }
    bool setCaretOffset(int offset) override {
        span_ = {offset, offset};
        return true;
    }

    std::string value() const { return u8(text_); }
    Span span() const { return span_; }
    int insertions = 0;
    int deletions = 0;

private:
    int toOffset(std::size_t units) const {
        return utf16Offsets_ ? static_cast<int>(units)
                             : static_cast<int>(characters(text_.substr(0, units)).size());
    }
    std::optional<std::size_t> toIndex(int offset) const {
        if (offset < 0)
            return std::nullopt;
        if (utf16Offsets_)
            return static_cast<std::size_t>(offset) <= text_.size() ? std::optional<std::size_t>(offset)
                                                                     : std::nullopt;
        auto chars = characters(text_);
        if (static_cast<std::size_t>(offset) > chars.size())
            return std::nullopt;
        std::size_t units = 0;
        for (int i = 0; i < offset; ++i)
            units += chars[i].size();
        return units;
    }

    bool utf16Offsets_;
    LengthUnit unit_;
    std::u16string text_;
    Span span_;
    bool editable_;
};

struct Toolkit {
    const char* name;
    bool utf16Offsets;
    LengthUnit unit;
};

const Toolkit toolkits[] = {
    {"gtk3_entry", false, LengthUnit::bytesCleanCut},
    {"gtk3_text_view", false, LengthUnit::bytesRejectCut},
    {"gtk4", false, LengthUnit::ignored},
    {"qt", true, LengthUnit::utf16Units},
};

TEST(EditableTextInsertion, EveryToolkitGetsTheExactTextAtTheCaretAndTheCaretAfterIt) {
    struct Case {
        const char* name;
        std::string field;
        // In code points; converted to each toolkit's offsets below.
        int start, end;
        std::string text;
        std::string expected;
        int caretAfter; // code points
    };
    const std::vector<Case> cases{
        {"japanese_into_empty", "", 0, 0, "AT-SPI挿入", "AT-SPI挿入", 8},
        {"emoji_in_the_middle", "ab", 1, 1, "絵文字😀テスト👍🏽", "a絵文字😀テスト👍🏽b", 10},
        {"after_an_emoji", "😀前後", 2, 2, "日本語", "😀前日本語後", 5},
        {"starts_with_emoji", "x", 1, 1, "😀x", "x😀x", 3},
        {"selection_replaced", "置き換え対象です", 0, 6, "変換後", "変換後です", 3},
        {"ascii", "hello", 5, 5, " world", "hello world", 11},
        {"accent", "", 0, 0, "é", "é", 1},
    };
    auto offset = [](const Toolkit& kit, const std::string& text, int codePoints) {
        if (!kit.utf16Offsets)
            return codePoints;
        auto chars = characters(u16(text));
        int units = 0;
        for (int i = 0; i < codePoints; ++i)
            units += static_cast<int>(chars[i].size());
        return units;
    };
    for (const auto& kit : toolkits) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kit.name) + " / " + c.name);
            ToolkitField field(kit.utf16Offsets, kit.unit, c.field,
                               {offset(kit, c.field, c.start), offset(kit, c.field, c.end)});
            auto result = Platform::insertAtCaret(field, c.text);
            EXPECT_EQ(result.outcome, Outcome::inserted);
            EXPECT_EQ(field.value(), c.expected);
            EXPECT_EQ(result.fieldText, c.expected);
            const int caret = offset(kit, c.expected, c.caretAfter);
            EXPECT_EQ(field.span().start, caret);
            EXPECT_EQ(field.span().end, caret);
        }
    }
}

TEST(EditableTextInsertion, FieldsThatDoNotTakeTheTextAreToldApart) {
    {
        SCOPED_TRACE("read-only field");
        ToolkitField field(false, LengthUnit::bytesCleanCut, "fixed", {0, 0}, false);
        auto result = Platform::insertAtCaret(field, "日本語");
        EXPECT_EQ(result.outcome, Outcome::refused);
        EXPECT_EQ(field.value(), "fixed");
    }
    {
        SCOPED_TRACE("caret beyond the text: nothing is written");
        ToolkitField field(false, LengthUnit::ignored, "ab", {5, 5});
        EXPECT_EQ(Platform::insertAtCaret(field, "x").outcome, Outcome::unreadable);
        EXPECT_EQ(field.insertions, 0);
    }
    {
        SCOPED_TRACE("an empty text writes nothing");
        ToolkitField field(false, LengthUnit::ignored, "ab", {1, 1});
        EXPECT_EQ(Platform::insertAtCaret(field, "").outcome, Outcome::unreadable);
        EXPECT_EQ(field.insertions, 0);
    }
}

// A field whose count matches neither its text's code points nor its UTF-16
// units, and one that changes into something else than asked.
TEST(EditableTextInsertion, AFieldThatReadsBackWrongIsNeverCountedAsInserted) {
    struct Miscounting final : Platform::EditableTextField {
        std::optional<int> characterCount() override { return 7; }
        std::optional<std::string> text(int, int) override { return std::string("日本"); }
        std::optional<Span> selectionOrCaret() override { return Span{0, 0}; }
        bool insertText(int, const std::string&, int) override {
            ++insertions;
            return true;
        }
        bool deleteText(int, int) override { return true; }
        bool setCaretOffset(int) override { return true; }
        int insertions = 0;
    } miscounting;
    EXPECT_EQ(Platform::insertAtCaret(miscounting, "x").outcome, Outcome::unreadable);
    EXPECT_EQ(miscounting.insertions, 0);

    struct Mangling final : Platform::EditableTextField {
        std::string value = "ab";
        std::optional<int> characterCount() override { return static_cast<int>(value.size()); }
        std::optional<std::string> text(int, int) override { return value; }
        std::optional<Span> selectionOrCaret() override { return Span{2, 2}; }
        bool insertText(int, const std::string&, int) override {
            value += "zz";
            return true;
        }
        bool deleteText(int, int) override { return true; }
        bool setCaretOffset(int) override { return true; }
    } mangling;
    auto result = Platform::insertAtCaret(mangling, "日本");
    EXPECT_EQ(result.outcome, Outcome::mismatch);
    EXPECT_EQ(result.fieldText, "abzz");
}

// An application's fields, one after another, each a fresh one: the first
// that shows it counts bytes has the next written once with its byte length; a
// field of that application that counts otherwise is still written exactly,
// and the application is written the first way again.
TEST(EditableTextInsertion, AnApplicationThatShowedByteLengthsIsWrittenOnceNextTime) {
    struct Step {
        LengthUnit unit;
        int insertions;
        int deletions = 0;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    using U = LengthUnit;
    const std::vector<Case> cases{
        {"entry_then_entry", {{U::bytesCleanCut, 2}, {U::bytesCleanCut, 1}, {U::bytesCleanCut, 1}}},
        {"text_view_then_entry", {{U::bytesRejectCut, 2}, {U::bytesCleanCut, 1}}},
        {"characters_never_learn_bytes", {{U::utf16Units, 1}, {U::ignored, 1}, {U::utf16Units, 1}}},
        // A byte length where UTF-16 units are counted reads past the text: the excess is taken out.
        {"bytes_then_utf16_padding", {{U::bytesCleanCut, 2}, {U::utf16Units, 1, 1}, {U::utf16Units, 1}}},
        {"bytes_then_utf16_strict", {{U::bytesCleanCut, 2}, {U::utf16Strict, 2}, {U::utf16Strict, 1}}},
        {"bytes_then_ignored", {{U::bytesCleanCut, 2}, {U::ignored, 1}}},
        {"bytes_then_utf16_then_bytes",
         {{U::bytesCleanCut, 2}, {U::utf16Units, 1, 1}, {U::bytesRejectCut, 2}, {U::bytesCleanCut, 1}}},
    };
    for (const auto& c : cases) {
        Platform::InsertionLengths lengths;
        int i = 0;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(std::string(c.name) + " / field " + std::to_string(++i));
            ToolkitField field(false, step.unit, "前後", {1, 1});
            auto result = lengths.insert("app", field, "AT-SPI挿入😀");
            EXPECT_EQ(result.outcome, Outcome::inserted);
            EXPECT_EQ(field.value(), "前AT-SPI挿入😀後");
            EXPECT_EQ(field.span().start, 10);
            EXPECT_EQ(field.insertions, step.insertions);
            EXPECT_EQ(field.deletions, step.deletions);
        }
    }
}

TEST(EditableTextInsertion, WhatOneApplicationShowedIsNotTakenForAnother) {
    Platform::InsertionLengths lengths;
    ToolkitField first(false, LengthUnit::bytesCleanCut, "", {0, 0});
    ASSERT_EQ(lengths.insert(":1.7", first, "日本語").outcome, Outcome::inserted);
    // A process that took the pid over has a connection of its own.
    ToolkitField other(true, LengthUnit::utf16Units, "", {0, 0});
    EXPECT_EQ(lengths.insert(":1.9", other, "日本語").outcome, Outcome::inserted);
    EXPECT_EQ(other.value(), "日本語");
    EXPECT_EQ(other.insertions, 1);
    EXPECT_EQ(other.deletions, 0);
    // ASCII shows nothing of the unit.
    Platform::InsertionLengths fresh;
    ToolkitField ascii(false, LengthUnit::bytesCleanCut, "", {0, 0});
    ASSERT_EQ(fresh.insert("app", ascii, "abc").outcome, Outcome::inserted);
    ToolkitField next(false, LengthUnit::bytesCleanCut, "", {0, 0});
    EXPECT_EQ(fresh.insert("app", next, "日本語").outcome, Outcome::inserted);
    EXPECT_EQ(next.insertions, 2);
}

} // namespace
