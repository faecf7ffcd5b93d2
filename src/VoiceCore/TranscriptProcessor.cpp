/*
 * Turns recognised text into its normalised and final forms by scanning left to right for
 * dictionary readings. Text and readings are both reduced to caseless keys by the same folder, and
 * matching compares keys while output is copied from the normalised text or the replacement.
 * Candidates are sorted before the scan, so the first one that fits at a position is the longest.
 * Replacements go straight to the output and are not scanned again.
 */
#include "VoiceCore/TranscriptProcessor.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>

#include "VoiceCore/FillerFilter.h"
#include "VoiceCore/WordCharacter.h"

namespace VoiceCore::TranscriptProcessor {

namespace {

using icu::UnicodeString;

UnicodeString normalizeUTF16(const UnicodeString& text) {
    UnicodeString out;
    const int32_t n = text.length();
    for (int32_t i = 0; i < n; ++i) {
        const char16_t c = text.charAt(i);
        if (c == u'\r') {
            out.append(u'\n');
            // Skips the LF of a CRLF pair so it yields one line break: "a\r\n\rb" becomes
            // "a\n\nb".
            if (i + 1 < n && text.charAt(i + 1) == u'\n') ++i;
        } else {
            out.append(c);
        }
    }
    // Trimming can empty the text, which process() checks for.
    return WordCharacter::trimmed(out);
}

// Grapheme-cluster boundaries of `text`, from 0 to its length. One break
// iterator per thread: ICU break iterators must not be shared.
std::vector<int32_t> characterBoundaries(const UnicodeString& text) {
    // The lambda runs once per thread, so a failed creation leaves that thread on the code point
    // fallback for good.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(it) : nullptr;
    }();
    // The leading 0 means the character count is always the size minus one, including zero for
    // empty text.
    std::vector<int32_t> bounds{0};
    if (text.isEmpty()) return bounds;
    if (!iterator) {
        // Without break data, fall back to code points rather than fail.
        for (int32_t i = 0; i < text.length();) bounds.push_back(i = text.moveIndex32(i, 1));
        return bounds;
    }
    iterator->setText(text);
    for (int32_t b = iterator->next(); b != icu::BreakIterator::DONE; b = iterator->next()) bounds.push_back(b);
    // setText keeps an alias to `text`; drop it before `text` goes away.
    iterator->setText(UnicodeString());
    return bounds;
}

// The comparison key of a text: canonical caseless form NFD(fold(NFD(x))).
// Case differences vanish, canonically equivalent spellings coincide, and
// diacritics, width and kana type are kept apart.
class KeyFolder {
public:
    KeyFolder() {
        UErrorCode status = U_ZERO_ERROR;
        nfd_ = icu::Normalizer2::getNFDInstance(status);
        if (U_FAILURE(status)) nfd_ = nullptr;
    }

    // Adds the key of [start, limit) to the end of `key` without clearing it, which lets
    // prepareText lay character keys end to end.
    void append(const UnicodeString& text, int32_t start, int32_t limit, UnicodeString& key) const {
        // Plain ASCII needs neither normalisation nor full folding.
        bool ascii = true;
        for (int32_t i = start; i < limit && ascii; ++i) ascii = text.charAt(i) < 0x80;
        if (ascii) {
            for (int32_t i = start; i < limit; ++i) {
                const char16_t c = text.charAt(i);
                // Adding 32 maps A-Z to a-z, so "A" (65) becomes "a" (97), the same result full
                // folding gives for ASCII.
                key.append(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c);
            }
            return;
        }
        UnicodeString piece(text, start, limit - start);
        // Folding can produce text that is no longer decomposed, hence the second NFD pass. A key
        // may be longer than its source: "ß" becomes "ss".
        key.append(nfd(nfd(piece).foldCase(U_FOLD_CASE_DEFAULT)));
    }

private:
    // Without a normaliser, or when it fails, the input passes through unchanged, so keys are
    // still case-folded but equivalent spellings may differ.
    UnicodeString nfd(const UnicodeString& s) const {
        if (!nfd_) return s;
        UErrorCode status = U_ZERO_ERROR;
        UnicodeString out = nfd_->normalize(s, status);
        return U_SUCCESS(status) ? out : s;
    }

    const icu::Normalizer2* nfd_ = nullptr;
};

// `entry` points into the caller's vector, so a candidate must not outlive that vector or survive
// a change to it.
struct PreparedCandidate {
    const DictionaryEntry* entry;
    UnicodeString reading;  // trimmed
    std::size_t order;
    std::size_t length;     // in user-perceived characters
    UnicodeString key;
    bool firstIsSpacedWord;
    bool lastIsSpacedWord;
};

std::vector<PreparedCandidate> prepareCandidates(const std::vector<DictionaryEntry>& entries, const KeyFolder& folder) {
    std::vector<PreparedCandidate> out;
    for (std::size_t order = 0; order < entries.size(); ++order) {
        const DictionaryEntry& entry = entries[order];
        if (!entry.enabled) continue;
        UnicodeString reading = WordCharacter::trimmed(WordCharacter::fromUTF8(entry.reading));
        // Past this check there is at least one character, which makes bounds[1] below and the
        // first key unit in process() valid.
        if (reading.isEmpty()) continue;
        const auto bounds = characterBoundaries(reading);
        const std::size_t characters = bounds.size() - 1;
        PreparedCandidate c{&entry, std::move(reading), order, characters, {}, false, false};
        folder.append(c.reading, 0, c.reading.length(), c.key);
        // The outer characters of the reading decide which sides need a word boundary in
        // process().
        c.firstIsSpacedWord = WordCharacter::isSpacedWord(c.reading, bounds[0], bounds[1]);
        c.lastIsSpacedWord = WordCharacter::isSpacedWord(c.reading, bounds[characters - 1], bounds[characters]);
        out.push_back(std::move(c));
    }
    // Longest first; equal lengths keep the caller's order.
    std::stable_sort(out.begin(), out.end(),
                     [](const PreparedCandidate& a, const PreparedCandidate& b) { return a.length > b.length; });
    return out;
}

// normalizedText split into user-perceived characters, with each character's
// key laid end to end, so that an anchored match is a prefix comparison that
// must end exactly where a character's key ends.
struct PreparedText {
    std::vector<int32_t> bounds;         // character i is [bounds[i], bounds[i+1])
    UnicodeString keys;                  // all character keys, concatenated
    std::vector<int32_t> keyStart;       // character i's key starts at keyStart[i]; keyStart[n] = keys.length()
    std::vector<int32_t> characterAtKey; // key offset -> character index starting there, or -1
    std::vector<bool> spacedWord;
};

// Example: for "éa" the keys are e, U+0301, a; keyStart is {0, 2, 3} and characterAtKey is {0, -1,
// 1, 2}.
PreparedText prepareText(const UnicodeString& text, const KeyFolder& folder) {
    PreparedText t;
    t.bounds = characterBoundaries(text);
    const std::size_t n = t.bounds.size() - 1;
    t.keyStart.reserve(n + 1);
    t.spacedWord.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        t.keyStart.push_back(t.keys.length());
        folder.append(text, t.bounds[i], t.bounds[i + 1], t.keys);
        t.spacedWord.push_back(WordCharacter::isSpacedWord(text, t.bounds[i], t.bounds[i + 1]));
    }
    t.keyStart.push_back(t.keys.length());
    // One slot more than there are key units, so a match reaching the end of the text finds index
    // n there.
    t.characterAtKey.assign(static_cast<std::size_t>(t.keys.length()) + 1, -1);
    for (std::size_t i = 0; i <= n; ++i) t.characterAtKey[static_cast<std::size_t>(t.keyStart[i])] = static_cast<int32_t>(i);
    return t;
}

}  // namespace

std::string normalize(std::string_view text) {
    return WordCharacter::toUTF8(normalizeUTF16(WordCharacter::fromUTF8(text)));
}

ProcessedTranscript process(std::string_view text, const std::vector<DictionaryEntry>& entries, bool removeFillers) {
    ProcessedTranscript result;
    result.rawText = std::string(text);

    UnicodeString normalized = normalizeUTF16(WordCharacter::fromUTF8(text));
    // Fillers go before matching, so readings are compared with the cleaned text, and
    // normalizedText is the cleaned form too.
    if (removeFillers) normalized = FillerFilter::clean(normalized);
    result.normalizedText = WordCharacter::toUTF8(normalized);
    // finalText and appliedEntries stay empty here.
    if (normalized.isEmpty()) return result;

    const KeyFolder folder;
    const auto candidates = prepareCandidates(entries, folder);
    if (candidates.empty()) {
        result.finalText = result.normalizedText;
        return result;
    }
    // First key unit of each candidate, contiguous, for a cheap rejection.
    std::vector<char16_t> firstUnits;
    firstUnits.reserve(candidates.size());
    for (const auto& c : candidates) firstUnits.push_back(c.key.charAt(0));

    const PreparedText t = prepareText(normalized, folder);
    const std::size_t n = t.bounds.size() - 1;
    // Stays valid through the scan because `t` is const and its keys are not modified.
    const char16_t* keys = t.keys.getBuffer();
    const int32_t keysLength = t.keys.length();

    UnicodeString output;
    std::unordered_map<UUID, std::size_t> applicationIndex;
    std::size_t pos = 0;
    while (pos < n) {
        const int32_t keyPos = t.keyStart[pos];
        const char16_t head = keys[keyPos];
        const PreparedCandidate* accepted = nullptr;
        std::size_t end = 0;
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            if (firstUnits[k] != head) continue;
            const PreparedCandidate& c = candidates[k];
            const int32_t keyLength = c.key.length();
            // Also keeps the characterAtKey index below within range.
            if (keyLength > keysLength - keyPos) continue;
            if (t.keys.compare(keyPos, keyLength, c.key) != 0) continue;
            const int32_t endCharacter = t.characterAtKey[static_cast<std::size_t>(keyPos + keyLength)];
            // A reading "e" matches the first key unit of "é", but offset 1 holds -1, so the
            // accented letter is left alone.
            if (endCharacter < 0) continue;  // would end inside a character
            const auto e = static_cast<std::size_t>(endCharacter);
            // A reading that starts with a spaced-word character may not begin right after another
            // one; the next test mirrors this at the end. A rejected candidate does not stop the
            // search, so a shorter one can still fit here.
            if (c.firstIsSpacedWord && pos > 0 && t.spacedWord[pos - 1]) continue;
            if (c.lastIsSpacedWord && e < n && t.spacedWord[e]) continue;
            accepted = &c;
            end = e;
            break;
        }
        if (!accepted) {
            // Copies the original character rather than its key, preserving case and spelling.
            output.append(normalized, t.bounds[pos], t.bounds[pos + 1] - t.bounds[pos]);
            ++pos;
            continue;
        }
        output.append(WordCharacter::fromUTF8(accepted->entry->replacement));
        // Applications are listed in order of first match and counted per entry id; a later match
        // with the same id only raises the count.
        auto [it, inserted] = applicationIndex.try_emplace(accepted->entry->id, result.appliedEntries.size());
        if (inserted) {
            result.appliedEntries.push_back(DictionaryApplication{accepted->entry->id,
                                                                  WordCharacter::toUTF8(accepted->reading),
                                                                  accepted->entry->replacement, 1});
        } else {
            ++result.appliedEntries[it->second].occurrences;
        }
        // Keys are never empty, so `end` is past `pos` and the scan always advances.
        pos = end;
    }
    result.finalText = WordCharacter::toUTF8(output);
    return result;
}

}  // namespace VoiceCore::TranscriptProcessor
