/*
 * Fits text into narrow labels in two independent ways. japaneseLineBreaks() classifies each
 * character, tests each neighbouring pair with joined(), and puts a word joiner where a line must
 * not break. headElided() lays text out through wrappedLineCount() and searches for the longest
 * tail that fits. Neither keeps state between calls.
 */
#include "Hushwright/UI/TextFit.h"

#include <string>
#include <string_view>

#include <QTextLayout>

namespace Hushwright::UI {

namespace {

constexpr char16_t wordJoiner = 0x2060;

enum class Script { none, han, hiragana, katakana, latin, digit };

struct Character {
    Script script = Script::none;
    bool japanese = false;  // kana, kanji or the full-width forms
    bool space = false;     // a break Qt takes anyway, or a joiner already there
    bool noBreakBefore = false;
    bool noBreakAfter = false;
    bool closingBracket = false;  // the particle after it still belongs to the phrase: "」を"
};

bool among(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

Character classify(char32_t c) {
    Character ch;
    // Returns before any other flag is set, so joined() never adds a joiner beside a space or an
    // existing joiner. Running japaneseLineBreaks() on its own output therefore adds nothing.
    if (c == wordJoiner || QChar::isSpace(c)) {
        ch.space = true;
        return ch;
    }
    ch.japanese = (c >= 0x3000 && c <= 0x30FF) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x31F0 && c <= 0x31FF);
    // Small kana, the iteration and long-vowel marks: never at a line's start.
    if (among(c, U"ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶㇰㇱㇲㇳㇴㇵㇶㇷㇸㇹㇺㇻㇼㇽㇾㇿゝゞヽヾ〻ｧｨｩｪｫｬｭｮｯｰ"))
        ch.noBreakBefore = true;
    // The three marks named first lie at U+3005 to U+3007, outside the ideograph ranges, so they
    // are listed to count as kanji.
    if (c == U'々' || c == U'〆' || c == U'〇' || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
        (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3FFFF)) {
        ch.script = Script::han;
        ch.japanese = true;
        ch.noBreakBefore = ch.noBreakBefore || c == U'々';
    } else if (c >= 0x3041 && c <= 0x309F) {
        ch.script = Script::hiragana;
    } else if ((c >= 0x30A0 && c <= 0x30FF && c != U'・' && c != U'゠') || (c >= 0x31F0 && c <= 0x31FF) ||
               (c >= 0xFF66 && c <= 0xFF9F)) {
        ch.script = Script::katakana;
        ch.noBreakBefore = ch.noBreakBefore || c == U'ー';
    } else if ((c >= U'0' && c <= U'9') || (c >= 0xFF10 && c <= 0xFF19)) {
        ch.script = Script::digit;
    } else if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0xFF21 && c <= 0xFF3A) ||
               (c >= 0xFF41 && c <= 0xFF5A)) {
        ch.script = Script::latin;
    } else if (among(c, U"、。，．・：；？！）」』】〕〉》〙〗〟］｝｣､｡゠…‥〜～％%°℃,.:;!?)]}")) {
        // ・ and ゠ are kept out of the katakana range above so that they reach this branch and
        // count as punctuation.
        ch.noBreakBefore = true;
        ch.closingBracket = among(c, U"）」』】〕〉》〙〗〟］｝｣)]}");
    } else if (among(c, U"（「『【〔〈《〘〖〝［｛｢￥＄([{¥$")) {
        ch.noBreakAfter = true;
    }
    return ch;
}

// The pairs that make one word: a line never parts them.
bool sameWord(Script a, Script b) {
    using S = Script;
    // The table is directional. Kanji followed by hiragana holds together as a word and its
    // ending, but hiragana followed by kanji does not, which leaves the break in "の|中".
    switch (a) {
    case S::han: return b == S::han || b == S::hiragana || b == S::digit;
    case S::hiragana: return b == S::hiragana;
    case S::katakana: return b == S::katakana || b == S::hiragana;
    case S::latin: return b == S::hiragana;
    case S::digit: return b == S::han || b == S::hiragana;
    case S::none: return false;
    }
    return false;
}

bool joined(const Character& a, const Character& b) {
    // At least one side must be Japanese. In "APIの中" the Latin pairs get no joiner, "Iの" is joined
    // as Latin before hiragana, and "の中" stays breakable.
    if (a.space || b.space || !(a.japanese || b.japanese)) return false;
    return b.noBreakBefore || a.noBreakAfter || sameWord(a.script, b.script) ||
           (a.closingBracket && b.script == Script::hiragana);
}

}  // namespace

QString japaneseLineBreaks(const QString& text) {
    // Works on code points, so a kanji beyond U+FFFF is one character and no joiner can land
    // inside its surrogate pair.
    const std::u32string characters = text.toStdU32String();
    if (characters.empty()) return text;
    std::u32string out;
    // Enough for the worst case, a joiner between each pair: n characters and n - 1 joiners.
    out.reserve(characters.size() * 2);
    Character before = classify(characters.front());
    out.push_back(characters.front());
    for (std::size_t i = 1; i < characters.size(); ++i) {
        const Character now = classify(characters[i]);
        if (joined(before, now)) out.push_back(wordJoiner);
        out.push_back(characters[i]);
        before = now;
    }
    return QString::fromStdU32String(out);
}

int wrappedLineCount(const QString& text, const QFont& font, qreal width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    int lines = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width decides how much text the line takes, so it has to be set before the next
        // createLine() continues from there.
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return lines;
}

QString headElided(const QString& text, const QFont& font, qreal width, int maxLines) {
    // Written as a negation so that a NaN width also returns the text uncut, like a zero or
    // negative one.
    if (maxLines < 1 || !(width > 0)) return text;
    if (wrappedLineCount(text, font, width) <= maxLines) return text;
    const QString ellipsis = QStringLiteral("…");
    // The smallest start whose tail still fits; a later start never needs more lines.
    qsizetype lo = 1, hi = text.size();
    // The whole text is known not to fit, so the search starts at 1. With ten UTF-16 units the
    // first probe is 5: if that tail fits, hi becomes 5, otherwise lo becomes 6. When no tail
    // fits, lo reaches the end and the ellipsis alone is returned.
    while (lo < hi) {
        const qsizetype mid = lo + (hi - lo) / 2;
        // Measured with the ellipsis in front, because it takes up room on the first line too.
        if (wrappedLineCount(ellipsis + text.mid(mid), font, width) <= maxLines) hi = mid;
        else lo = mid + 1;
    }
    qsizetype start = lo;
    // Never start inside a surrogate pair.
    if (start < text.size() && text.at(start).isLowSurrogate()) ++start;
    return ellipsis + text.mid(start);
}

}  // namespace Hushwright::UI
