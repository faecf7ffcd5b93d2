// What this process serves for the clipboard it holds: the types it offers,
// each once, and the type and bytes that answer each request, with the text
// targets as X11 readers take them (STRING is ISO 8859-1, TEXT is answered in
// a concrete type).
#include "Platform/Linux/SelectionPasteboard.h"

#include <gtest/gtest.h>

namespace {

using Platform::PasteboardItem;
using Platform::Linux::HeldClipboard;

struct FixedText final : Platform::PasteboardDataProvider {
    explicit FixedText(std::string text) : text(std::move(text)) {}
    std::optional<Platform::PasteboardBytes> provide(const std::string&) override { return text; }
    void supplied(const std::string&) override {}
    std::string text;
};

HeldClipboard holding(std::vector<PasteboardItem::Entry> entries) {
    HeldClipboard held;
    held.owning = true;
    held.entries = std::move(entries);
    return held;
}

// The transcript as the paste transaction puts it: a marker, the text from a provider, a transient type.
HeldClipboard transcript(const std::string& text) {
    return holding({{"local.marker", "token", nullptr},
                    {"UTF8_STRING", {}, std::make_shared<FixedText>(text)},
                    {"org.nspasteboard.TransientType", {}, nullptr}});
}

TEST(HeldClipboard, AnswersEachTextTargetInItsOwnEncoding) {
    struct Case {
        const char* text;
        const char* target;
        std::optional<std::string> type; // none: refused
        std::string bytes;
    };
    const Case cases[] = {
        {"日本語の文", "UTF8_STRING", "UTF8_STRING", "日本語の文"},
        {"日本語の文", "text/plain;charset=utf-8", "text/plain;charset=utf-8", "日本語の文"},
        {"日本語の文", "TEXT", "UTF8_STRING", "日本語の文"},
        {"日本語の文", "STRING", std::nullopt, ""},
        {"café à 5 €", "STRING", std::nullopt, ""},
        {"café à 5", "STRING", "STRING", "caf\xe9 \xe0 5"},
        {"plain ascii", "STRING", "STRING", "plain ascii"},
        {"café", "TEXT", "UTF8_STRING", "café"},
        {"\xff\xfe not utf-8", "STRING", std::nullopt, ""},
        {"日本語の文", "local.marker", "local.marker", "token"},
        {"日本語の文", "text/html", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " as " + c.target);
        const auto held = transcript(c.text);
        const auto served = held.serve(c.target);
        ASSERT_EQ(served.has_value(), c.type.has_value());
        if (!served)
            continue;
        EXPECT_EQ(served->type, *c.type);
        EXPECT_EQ(served->bytes, c.bytes);
    }
}

TEST(HeldClipboard, OffersEveryTypeOnceAndStringOnlyForLatinTextAtHand) {
    using Types = std::vector<std::string>;
    struct Case {
        const char* what;
        HeldClipboard held;
        Types offered;
    };
    const Case cases[] = {
        {"a Japanese transcript", transcript("日本語の文"),
         {"local.marker", "UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT",
          "org.nspasteboard.TransientType"}},
        // A text made on request is not made to list the types: no STRING, though a request for it is answered.
        {"a Latin transcript", transcript("café"),
         {"local.marker", "UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT",
          "org.nspasteboard.TransientType"}},
        {"a Latin copy", holding({{"UTF8_STRING", "café", nullptr}}),
         {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT", "STRING"}},
        // The user's clipboard as it is put back: every target its owner listed, aliases included.
        {"a restored Japanese copy",
         holding({{"UTF8_STRING", "日本語", nullptr},
                  {"TEXT", "日本語", nullptr},
                  {"STRING", "日本語", nullptr},
                  {"text/plain", "日本語", nullptr},
                  {"text/html", "<b>日本語</b>", nullptr}}),
         {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT", "text/html"}},
        {"a restored Latin copy",
         holding({{"STRING", "caf\xe9", nullptr}, {"UTF8_STRING", "café", nullptr}}),
         {"STRING", "UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT"}},
        {"an image alone", holding({{"image/png", "\x89PNG", nullptr}}), {"image/png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.held.offeredTypes(), c.offered);
    }
}

TEST(HeldClipboard, ARestoredCopyAnswersItsTextTargetsFromItsUtf8Text) {
    // An owner that served UTF-8 under STRING left it so in the snapshot: readers still get ISO 8859-1.
    const auto held = holding({{"UTF8_STRING", "café", nullptr},
                               {"STRING", "café", nullptr},
                               {"TEXT", "café", nullptr},
                               {"text/html", "<i>café</i>", nullptr}});
    struct Case {
        const char* target;
        const char* type;
        std::string bytes;
    };
    const Case cases[] = {
        {"STRING", "STRING", "caf\xe9"},
        {"TEXT", "UTF8_STRING", "café"},
        {"text/html", "text/html", "<i>café</i>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto served = held.serve(c.target);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->type, c.type);
        EXPECT_EQ(served->bytes, c.bytes);
    }
}

} // namespace
