// The Wayland seat's clipboard through data-control in a headless sway
// session, against wl-clipboard's tools as the other clients: reading theirs,
// serving ours on request, and the change count moving with each foreign copy.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "Platform/Linux/WaylandPasteboard.h"
#include "Platform/Linux/X11Pasteboard.h"
#include "support/SwaySession.h"

namespace {

using namespace std::chrono_literals;

struct CountingProvider final : Platform::PasteboardDataProvider {
    explicit CountingProvider(std::string text) : text(std::move(text)) {}
    std::optional<Platform::PasteboardBytes> provide(const std::string&) override {
        ++asked;
        return text;
    }
    void supplied(const std::string&) override { ++given; }
    std::string text;
    std::atomic<int> asked{0}, given{0};
};

class WaylandPasteboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = TestSupport::SwaySession::unavailableReason(); why) GTEST_SKIP() << *why;
        if (!TestSupport::findOnPath("wl-copy")) GTEST_SKIP() << "wl-clipboard is not installed";
        sway = std::make_unique<TestSupport::SwaySession>(TestSupport::SwaySessionOptions{.xwayland = false});
        ASSERT_TRUE(sway->running()) << sway->error();
        board = std::make_unique<Platform::Linux::WaylandPasteboard>(sway->waylandSocket());
        ASSERT_TRUE(board->connected()) << "sway offers data-control";
    }

    // Another client's copy, kept on the clipboard while it runs.
    std::unique_ptr<TestSupport::ChildProcess> copyByOther(const std::string& text) {
        auto before = board->changeCount();
        auto copier = sway->start({"wl-copy", "--foreground", text});
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             board->changeCount() == before && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(20ms);
        return copier;
    }
    std::string pastedByOther() {
        auto paster = sway->start({"wl-paste", "--no-newline"});
        return paster->readAll(10s);
    }

    std::unique_ptr<TestSupport::SwaySession> sway;
    std::unique_ptr<Platform::Linux::WaylandPasteboard> board;
};

TEST_F(WaylandPasteboardTest, ReadsAnotherClientsCopyAndCountsItsChange) {
    const auto start = board->changeCount();
    auto copier = copyByOther("user text ユーザー");
    EXPECT_GT(board->changeCount(), start);
    EXPECT_EQ(board->itemCount(), 1u);
    const auto types = board->itemTypes(0);
    ASSERT_NE(std::find(types.begin(), types.end(), "text/plain;charset=utf-8"), types.end());
    EXPECT_EQ(board->data(0, "text/plain;charset=utf-8", 1024), "user text ユーザー");
    // The limit is honoured: one byte past it says "longer".
    EXPECT_EQ(board->data(0, "text/plain;charset=utf-8", 4)->size(), 5u);
    EXPECT_EQ(board->data(0, "image/png", 1024), std::nullopt) << "a type the offer does not list";
    EXPECT_EQ(board->handOffToManager(1.0), Platform::ClipboardHandOff::notOwned);
}

TEST_F(WaylandPasteboardTest, ServesOursOnRequestUntilSomeoneElseCopies) {
    auto copier = copyByOther("user text");
    const auto owned = board->clearContents();
    EXPECT_EQ(board->changeCount(), owned);
    EXPECT_EQ(board->itemCount(), 0u);
    auto provider = std::make_shared<CountingProvider>("貼り付け😀");
    Platform::PasteboardItem item;
    item.entries.push_back({std::string(Platform::plainTextPasteboardType), {}, provider});
    item.entries.push_back({"local.example.marker", "token", nullptr});
    ASSERT_TRUE(board->writeItems({item}));
    EXPECT_EQ(board->changeCount(), owned) << "our own write is no change";
    EXPECT_EQ(provider->asked, 0) << "the text is made only when asked";

    EXPECT_EQ(pastedByOther(), "貼り付け😀");
    EXPECT_EQ(provider->given, 1);
    EXPECT_EQ(board->data(0, "local.example.marker", 64), "token");
    EXPECT_EQ(board->changeCount(), owned);
    EXPECT_EQ(board->handOffToManager(1.0), Platform::ClipboardHandOff::noManager);

    auto other = copyByOther("copied meanwhile");
    EXPECT_NE(board->changeCount(), owned);
    EXPECT_EQ(board->data(0, "text/plain;charset=utf-8", 1024), "copied meanwhile");
    EXPECT_FALSE(board->writeItems({item})) << "the board is no longer ours";
}

TEST_F(WaylandPasteboardTest, AReaderThatLeavesEarlyHarmsNothing) {
    board->clearContents();
    Platform::PasteboardItem item;
    item.entries.push_back({std::string(Platform::plainTextPasteboardType), std::string(8u << 20, 'x'), nullptr});
    ASSERT_TRUE(board->writeItems({item}));
    auto reader = sway->start({"sh", "-c", "wl-paste --no-newline | head -c 3"});
    EXPECT_EQ(reader->readAll(10s), "xxx");
    // Still alive and still serving.
    EXPECT_EQ(pastedByOther().size(), 8u << 20);
}

#if defined(HUSHWRIGHT_GTK3_RECEIVER)
// XWayland shares the X server's clipboard with the Wayland seat. Whatever an X
// owner of ours writes there, on taking the clipboard or again while holding it
// (as a restore does), native Wayland clients must read as X clients do.
TEST(XWaylandClipboard, EachWriteOfAnXOwnerReachesWaylandClients) {
    if (auto why = TestSupport::SwaySession::unavailableReason(); why) GTEST_SKIP() << *why;
    if (!TestSupport::findOnPath("wl-copy")) GTEST_SKIP() << "wl-clipboard is not installed";
    TestSupport::SwaySession sway;
    ASSERT_TRUE(sway.running()) << sway.error();
    Platform::X11Pasteboard board(sway.x11Display());
    ASSERT_TRUE(board.connected());
    // XWayland lets X clients read the Wayland clipboard only while one of its windows has the focus.
    TestSupport::ChildProcess window({HUSHWRIGHT_GTK3_RECEIVER}, sway.receiverEnvironment(true));
    ASSERT_TRUE(window.waitForLine("ready"));
    ASSERT_TRUE(sway.focusWindowOf(window.pid()));
    auto copier = sway.start({"wl-copy", "--foreground", "user text"});
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         board.data(0, "UTF8_STRING", 64) != "user text" && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(board.data(0, "UTF8_STRING", 64), "user text") << "the Wayland copy never reached the X side";

    auto pasted = [&](const std::string& type) {
        return sway.start({"wl-paste", "--no-newline", "--type", type})->readAll(5s);
    };
    const auto owned = board.clearContents();
    // XWayland asks for the targets as soon as the clipboard changes hands: here it finds none yet.
    std::this_thread::sleep_for(300ms);
    struct Write {
        std::string text;
        bool html;
    };
    for (const auto& write : {Write{"ours", false}, Write{"ours again, with HTML", true}}) {
        SCOPED_TRACE(write.text);
        Platform::PasteboardItem item;
        item.entries.push_back({std::string(Platform::plainTextPasteboardType), write.text, nullptr});
        if (write.html)
            item.entries.push_back({"text/html", "<i>" + write.text + "</i>", nullptr});
        ASSERT_TRUE(board.writeItems({item}));
        EXPECT_EQ(board.changeCount(), owned) << "our own write is no change";
        for (auto deadline = std::chrono::steady_clock::now() + 5s;
             pasted("text/plain;charset=utf-8") != write.text && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(pasted("text/plain;charset=utf-8"), write.text);
        EXPECT_EQ(pasted("text/html"), write.html ? "<i>" + write.text + "</i>" : "");
    }
}

#endif

} // namespace
