// What a target capture costs over AT-SPI: an application of the test's own
// on a private accessibility bus answers the real accessibility layer, and
// counts every question. Each wait for replies is another wake-up of the
// application on the other side, so a capture that starts at the field the
// last one found puts its questions together instead of one after another.

#include "Hushwright/Input/InputTarget.h"
#include "Platform/Linux/AtspiAccessibility.h"
#include "support/FakeAtspiBus.h"
#include "support/FakeDesktop.h"

#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

namespace {

using Bus = TestSupport::FakeAtspiBus;
using Hushwright::InputTarget;

struct AtspiCapture : ::testing::Test {
    Bus bus;
    Platform::AtspiAccessibility accessibility;
    TestSupport::FakeWorkspace workspace;
    Hushwright::InputServices services{accessibility, workspace};

    void SetUp() override {
        ASSERT_TRUE(bus.ready()) << bus.error();
        const auto pid = static_cast<std::int32_t>(::getpid());
        workspace.frontPID = pid;
        workspace.running[pid] = {pid, "org.example.Notes", "Notes", 1000.0, {}};
        // A window with a line field, as a toolkit shows them.
        bus.add("window", Bus::Node(Bus::frame, {Bus::active, Bus::showing, Bus::visible}));
        bus.add("line", Bus::Node(Bus::entry,
                                  {Bus::focused, Bus::focusable, Bus::editable, Bus::showing, Bus::visible,
                                   Bus::singleLine},
                                  "window")
                            .withText("日本語😀", 4));
    }
};

// The capture at the field the last one found: its questions go out together,
// each once; the trust check comes after them, on its own.
TEST_F(AtspiCapture, AHintedCaptureAsksEachQuestionOnceInAsFewWaitsAsTheAnswersAllow) {
    struct Case {
        const char* name;
        std::function<void(Bus&)> before;  // the field when the recording starts
        std::function<void(Bus&)> between; // what the user did since
        Platform::AXRange selection;       // UTF-16 units
        std::uint64_t waits;
    };
    const auto nothing = [](Bus&) {};
    const Case cases[] = {
        {"nothing moved", nothing, nothing, {5, 0}, 2},
        {"a selection",
         [](Bus& b) { b.change("line", [](Bus::Node& n) {
                          n.selection = {{1, 3}};
                      }); },
         nothing,
         {1, 2},
         2},
        // The text up to a caret that moved is only known once the caret is.
        {"the caret moved",
         nothing,
         [](Bus& b) { b.change("line", [](Bus::Node& n) { n.caret = 1; }); },
         {1, 0},
         3},
        {"text typed before the caret",
         nothing,
         [](Bus& b) {
             b.change("line", [](Bus::Node& n) {
                 n.content = "日本語😀です";
                 n.caret = 6;
             });
         },
         {7, 0},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus.change("line", [](Bus::Node& n) {
            n.content = "日本語😀";
            n.caret = 4;
            n.selection.reset();
        });
        c.before(bus);
        const auto first = InputTarget::capture(services, false);
        ASSERT_TRUE(first.permitted) << first.reason;
        c.between(bus);
        bus.takeQuestions();
        const auto waits = Platform::AtspiAccessibility::waits();
        const auto fresh = InputTarget::capture(services, false, first.element);
        EXPECT_EQ(Platform::AtspiAccessibility::waits() - waits, c.waits);
        const auto asked = bus.takeQuestions();
        EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), asked.size())
            << "a question asked twice";
        ASSERT_TRUE(fresh.permitted) << fresh.reason;
        EXPECT_TRUE(Platform::sameElement(fresh.element, first.element));
        EXPECT_TRUE(Platform::sameElement(fresh.window, first.window));
        EXPECT_EQ(fresh.selection, c.selection);
    }
}

} // namespace
