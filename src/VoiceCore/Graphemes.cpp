#include "VoiceCore/Graphemes.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

namespace VoiceCore::Graphemes {
namespace {

icu::UnicodeString unicodeOf(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Calls f(start, limit) for every character of `unicode`; false when ICU has no break data.
template <typename F>
bool forEachCharacter(const icu::UnicodeString& unicode, F&& f) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Returns before the first call of f, so the caller's fallback starts with nothing collected.
    if (U_FAILURE(status)) return false;
    it->setText(unicode);
    int32_t start = it->first();
    for (int32_t limit = it->next(); limit != icu::BreakIterator::DONE; start = limit, limit = it->next()) f(start, limit);
    return true;
}

} // namespace

std::int64_t count(std::string_view text) {
    const icu::UnicodeString unicode = unicodeOf(text);
    std::int64_t n = 0;
    if (!forEachCharacter(unicode, [&](int32_t, int32_t) { ++n; })) return unicode.countChar32();
    return n;
}

std::vector<std::string> split(std::string_view text) {
    const icu::UnicodeString unicode = unicodeOf(text);
    std::vector<std::string> characters;
    auto append = [&](int32_t start, int32_t limit) {
        std::string utf8;
        unicode.tempSubStringBetween(start, limit).toUTF8String(utf8);
        characters.push_back(std::move(utf8));
    };
    if (!forEachCharacter(unicode, append)) {
        for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) append(i, unicode.moveIndex32(i, 1));
    }
    return characters;
}

std::vector<int32_t> boundaries(const icu::UnicodeString& text) {
    std::vector<int32_t> offsets{0};
    if (!forEachCharacter(text, [&](int32_t, int32_t limit) { offsets.push_back(limit); })) {
        // moveIndex32 steps over a whole surrogate pair, so no offset splits one.
        for (int32_t i = 0; i < text.length();) offsets.push_back(i = text.moveIndex32(i, 1));
    }
    return offsets;
}

} // namespace VoiceCore::Graphemes
