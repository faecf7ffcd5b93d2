// What this process holds on the X11 clipboard outlives it only when the
// desktop's clipboard manager takes it over (CLIPBOARD_MANAGER, SAVE_TARGETS):
// on a private display, with a manager that keeps it, one that refuses, none
// at all, and with nothing of ours on the clipboard; and what a reader meets
// between our clearing of the clipboard and the writing of our contents.
#include "Platform/Linux/X11Pasteboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "support/ClipboardOwners.h"
#include "support/VirtualDisplay.h"

namespace {

using Platform::ClipboardHandOff;

// A text and a second type, as a copy from a rich editor puts them.
std::vector<Platform::PasteboardItem> copied() {
    Platform::PasteboardItem item;
    item.entries.push_back({"UTF8_STRING", "ユーザーの文章", nullptr});
    item.entries.push_back({"text/html", "<b>ユーザーの文章</b>", nullptr});
    return {item};
}

// The text another client reads from the clipboard now; none when nobody serves one.
std::optional<std::string> clipboardText(const std::string& display) {
    Platform::X11Pasteboard reader(display);
    if (!reader.connected() || reader.itemCount().value_or(0) == 0)
        return std::nullopt;
    return reader.data(0, "UTF8_STRING", 1 << 20);
}

// Waits, with a generous deadline, until `done` holds.
bool eventually(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        if (done())
            return true;
    return false;
}

TEST(X11PasteboardHandOff, TheClipboardOutlivesItsOwnerOnlyWhenAManagerKeepsIt) {
    using Answer = TestSupport::ClipboardManager::Answer;
    using Reading = TestSupport::ClipboardManager::Reading;
    struct Case {
        const char* what;
        std::optional<Answer> manager; // none: no manager runs
        Reading reading;
        ClipboardHandOff answer;
        std::optional<std::string> afterExit;
    };
    const Case cases[] = {
        {"a manager that keeps it", Answer::keeps, Reading::oneByOne, ClipboardHandOff::accepted, "ユーザーの文章"},
        {"a manager that reads it through MULTIPLE", Answer::keeps, Reading::multiple, ClipboardHandOff::accepted,
         "ユーザーの文章"},
        // Taking the clipboard over is the manager's answer enough, as is reading every target.
        {"a manager that keeps it and never answers", Answer::keepsWithoutAnswer, Reading::oneByOne,
         ClipboardHandOff::accepted, "ユーザーの文章"},
        {"a manager that reads it all and never answers", Answer::readsWithoutAnswer, Reading::multiple,
         ClipboardHandOff::accepted, std::nullopt},
        {"a manager that refuses", Answer::refuses, Reading::oneByOne, ClipboardHandOff::refused, std::nullopt},
        {"a manager that hangs", Answer::hangs, Reading::oneByOne, ClipboardHandOff::refused, std::nullopt},
        {"no manager", std::nullopt, Reading::oneByOne, ClipboardHandOff::noManager, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::VirtualDisplay display;
        ASSERT_TRUE(display.running()) << display.error();
        std::unique_ptr<TestSupport::ClipboardManager> manager;
        if (c.manager) {
            manager = std::make_unique<TestSupport::ClipboardManager>(display.name(), *c.manager, c.reading);
            ASSERT_TRUE(manager->running());
        }
        {
            Platform::X11Pasteboard board(display.name());
            ASSERT_TRUE(board.connected());
            board.clearContents();
            ASSERT_TRUE(board.writeItems(copied()));
            // A bound far beyond what any answer here needs, so that waiting it out is the fault it shows.
            EXPECT_EQ(board.handOffToManager(60.0), c.answer);
            if (c.answer == ClipboardHandOff::accepted) {
                const auto saved = manager->saved();
                EXPECT_EQ(saved.count("UTF8_STRING") ? saved.at("UTF8_STRING") : "", "ユーザーの文章");
                EXPECT_EQ(saved.count("text/html") ? saved.at("text/html") : "", "<b>ユーザーの文章</b>");
            }
        }
        EXPECT_EQ(clipboardText(display.name()), c.afterExit);
    }
}

// Right after a dictation the user's text goes back on the clipboard and the
// process may end at once: a manager that polls the clipboard must read it
// before, or it puts back the transcript it read last.
TEST(X11PasteboardHandOff, APollingManagerReadsWhatWasPutBackBeforeTheExit) {
    TestSupport::VirtualDisplay display;
    ASSERT_TRUE(display.running()) << display.error();
    TestSupport::PollingClipboardManager manager(display.name());
    ASSERT_TRUE(manager.running());
    {
        Platform::X11Pasteboard board(display.name());
        ASSERT_TRUE(board.connected());
        Platform::PasteboardItem transcript;
        transcript.entries.push_back({"UTF8_STRING", "文字起こし", nullptr});
        board.clearContents();
        ASSERT_TRUE(board.writeItems({transcript}));
        ASSERT_TRUE(eventually([&] { return manager.last() == "文字起こし"; }));
        board.clearContents();
        ASSERT_TRUE(board.writeItems(copied()));
        EXPECT_EQ(board.handOffToManager(3.0), ClipboardHandOff::noManager);
    }
    std::optional<std::string> kept;
    ASSERT_TRUE(eventually([&] { return (kept = clipboardText(display.name())).has_value(); }))
        << "the manager took the clipboard";
    EXPECT_EQ(kept, "ユーザーの文章");
}

TEST(X11PasteboardHandOff, NothingOfOursOnTheClipboardIsNotHandedOff) {
    TestSupport::VirtualDisplay display;
    ASSERT_TRUE(display.running()) << display.error();
    TestSupport::ClipboardManager manager(display.name());
    ASSERT_TRUE(manager.running());
    Platform::X11Pasteboard board(display.name());
    ASSERT_TRUE(board.connected());
    EXPECT_EQ(board.handOffToManager(3.0), ClipboardHandOff::notOwned) << "an empty clipboard";

    // Another program copied after us: the clipboard is theirs to keep.
    board.clearContents();
    ASSERT_TRUE(board.writeItems(copied()));
    {
        Platform::X11Pasteboard other(display.name());
        other.clearContents();
        ASSERT_TRUE(other.writeItems(copied()));
        EXPECT_EQ(board.handOffToManager(3.0), ClipboardHandOff::notOwned);
    }
    EXPECT_EQ(manager.requests(), 0);
}

// A history reads every new owner at once: one that asks between the clearing and the
// writing waits for the contents instead of meeting an owner with nothing to offer.
TEST(X11PasteboardHandOff, AReaderBetweenTheClearingAndTheWritingGetsTheContents) {
    TestSupport::VirtualDisplay display;
    ASSERT_TRUE(display.running()) << display.error();
    Platform::X11Pasteboard board(display.name()), other(display.name());
    ASSERT_TRUE(board.connected() && other.connected());
    board.clearContents();
    std::optional<std::string> read;
    std::thread reader([&] {
        if (other.itemCount().value_or(0) > 0)
            read = other.data(0, "UTF8_STRING", 1 << 20);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(board.writeItems(copied()));
    reader.join();
    EXPECT_EQ(read, "ユーザーの文章");
}

} // namespace
