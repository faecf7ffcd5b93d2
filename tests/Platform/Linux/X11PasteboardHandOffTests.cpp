// What this process holds on the X11 clipboard outlives it only when the
// desktop's clipboard manager takes it over (CLIPBOARD_MANAGER, SAVE_TARGETS):
// on a private display, with a manager that keeps it, one that refuses, none
// at all, and with nothing of ours on the clipboard.
#include "Platform/Linux/X11Pasteboard.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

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

TEST(X11PasteboardHandOff, TheClipboardOutlivesItsOwnerOnlyWhenAManagerKeepsIt) {
    enum class Manager { keeps, keepsThroughMultiple, refuses, none };
    struct Case {
        const char* what;
        Manager manager;
        ClipboardHandOff answer;
        std::optional<std::string> afterExit;
    };
    const Case cases[] = {
        {"a manager that keeps it", Manager::keeps, ClipboardHandOff::accepted, "ユーザーの文章"},
        {"a manager that reads it through MULTIPLE", Manager::keepsThroughMultiple, ClipboardHandOff::accepted,
         "ユーザーの文章"},
        {"a manager that refuses", Manager::refuses, ClipboardHandOff::refused, std::nullopt},
        {"no manager", Manager::none, ClipboardHandOff::noManager, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::VirtualDisplay display;
        ASSERT_TRUE(display.running()) << display.error();
        std::unique_ptr<TestSupport::ClipboardManager> manager;
        if (c.manager != Manager::none) {
            manager = std::make_unique<TestSupport::ClipboardManager>(
                display.name(), c.manager == Manager::refuses,
                c.manager == Manager::keepsThroughMultiple ? TestSupport::ClipboardManager::Reading::multiple
                                                           : TestSupport::ClipboardManager::Reading::oneByOne);
            ASSERT_TRUE(manager->running());
        }
        {
            Platform::X11Pasteboard board(display.name());
            ASSERT_TRUE(board.connected());
            board.clearContents();
            ASSERT_TRUE(board.writeItems(copied()));
            EXPECT_EQ(board.handOffToManager(3.0), c.answer);
            if (c.answer == ClipboardHandOff::accepted) {
                const auto saved = manager->saved();
                EXPECT_EQ(saved.count("UTF8_STRING") ? saved.at("UTF8_STRING") : "", "ユーザーの文章");
                EXPECT_EQ(saved.count("text/html") ? saved.at("text/html") : "", "<b>ユーザーの文章</b>");
            }
        }
        EXPECT_EQ(clipboardText(display.name()), c.afterExit);
    }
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

} // namespace
