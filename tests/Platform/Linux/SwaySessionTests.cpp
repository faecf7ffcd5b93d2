// The headless sway session the Wayland desktop tests run in: a compositor
// binding pair must see exactly one press and one release per hold of a key
// sent through our virtual keyboard, however long the hold (sway repeats a
// binding without --no-repeat, and a repeated press would start a second
// recording).

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "support/SwaySession.h"

namespace {

using namespace std::chrono_literals;

std::string contents(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits until `path` holds `count` lines, then a little longer for any extra one.
std::string linesOnceSettled(const std::string& path, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto lines = [&] {
        auto text = contents(path);
        return std::size_t(std::count(text.begin(), text.end(), '\n'));
    };
    while (lines() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);
    return contents(path);
}

// The lines of `text` in sorted order: each of sway's commands is a shell of its own, and
// after a tap the two shells may append in either order.
std::string sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at + 1));
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const auto& line : lines) joined += line;
    return joined;
}

TEST(SwaySession, ABoundKeyHeldThroughTheVirtualKeyboardRunsOnePressAndOneRelease) {
    if (auto why = TestSupport::SwaySession::unavailableReason()) GTEST_SKIP() << *why;
    // Made before the session, so that they outlive the thread that calls the binding back.
    std::mutex mutex;
    std::string edges;
    TestSupport::SwaySession sway;
    ASSERT_TRUE(sway.running()) << sway.error();
    EXPECT_FALSE(sway.x11Display().empty());

    // F12 runs its commands as sway's user; F11's edges come back to this process.
    const auto log = sway.writableFolder() + "/keys";
    ASSERT_TRUE(sway.bind("F12", "echo press >> " + log, "echo release >> " + log));
    ASSERT_TRUE(sway.bindToCaller("F11", [&](bool pressed) {
        std::lock_guard lock(mutex);
        edges += pressed ? "press\n" : "release\n";
    }));
    auto edgesOnceSettled = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        auto count = [&] {
            std::lock_guard lock(mutex);
            return std::count(edges.begin(), edges.end(), '\n');
        };
        while (count() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(300ms);
        std::lock_guard lock(mutex);
        return edges;
    };

    // A tap, and a hold past sway's repeat delay (600 ms), on each route.
    for (auto hold : {0ms, 900ms}) {
        SCOPED_TRACE("hold " + std::to_string(hold.count()) + " ms");
        std::remove(log.c_str());
        ASSERT_TRUE(sway.keyboard().press(KEY_F12)) << sway.keyboard().error();
        std::this_thread::sleep_for(hold);
        ASSERT_TRUE(sway.keyboard().release(KEY_F12)) << sway.keyboard().error();
        EXPECT_EQ(sortedLines(linesOnceSettled(log, 2)), "press\nrelease\n") << "sway's own commands";

        {
            std::lock_guard lock(mutex);
            edges.clear();
        }
        ASSERT_TRUE(sway.keyboard().press(KEY_F11)) << sway.keyboard().error();
        std::this_thread::sleep_for(hold);
        ASSERT_TRUE(sway.keyboard().release(KEY_F11)) << sway.keyboard().error();
        // These come back through a shell per edge too: a tap's two may arrive in either order.
        const auto brought = edgesOnceSettled();
        EXPECT_EQ(hold == 0ms ? sortedLines(brought) : brought, "press\nrelease\n")
            << "the edges brought back to the test";
    }
}

TEST(SwaySession, WithoutXWaylandThereIsNoX11DisplayAndCommandsAreChecked) {
    TestSupport::SwaySessionOptions options;
    options.xwayland = false;
    if (auto why = TestSupport::SwaySession::unavailableReason(options)) GTEST_SKIP() << *why;
    TestSupport::SwaySession sway(options);
    ASSERT_TRUE(sway.running()) << sway.error();
    EXPECT_TRUE(sway.x11Display().empty());
    EXPECT_TRUE(sway.command("output * bg #202020 solid_color"));
    EXPECT_FALSE(sway.command("no-such-command"));
}

} // namespace
