/*
 * Runs SelectedWordCapture against a scripted FakeDesktop and checks the word and message it
 * returns. Each table case selects text in a fake application, optionally takes a snapshot,
 * changes the desktop as if time had passed with a popover open, then calls capture and compares
 * both fields of the draft. The snapshot has to come before the change, because several cases
 * depend on capture noticing a difference between the two moments. Two separate tests cover
 * process ids that must yield nothing and the conditions under which a snapshot exists.
 */
#include "Hushwright/Input/SelectedWordCapture.h"
#include "support/FakeDesktop.h"

#include <gtest/gtest.h>

using Hushwright::SelectedWordCapture;
using TestSupport::FakeDesktop;
namespace AXAttribute = Platform::AXAttribute;
namespace Msg = Hushwright::SelectedWordMessages;

namespace {

constexpr std::int32_t pid = 4242;
constexpr std::int32_t own = 100;

// Text and range are written independently and never checked against each other, so a case can
// make them disagree. The application with this pid must already have been added, since its field
// is dereferenced at once. The length counts characters, not UTF-8 bytes: "辞書" is passed as 2
// although the string holds 6 bytes.
void select(FakeDesktop& d, const std::string& text, std::int64_t location, std::int64_t length) {
    auto& field = *d.application(pid).field;
    field.setRange(AXAttribute::selectedTextRange, {location, length});
    field.setString(AXAttribute::selectedText, text);
}

struct Case {
    // Becomes the suffix of the generated test name, so GoogleTest needs it to be unique and made
    // of letters, digits and underscores only.
    const char* name;
    std::function<void(FakeDesktop&)> afterSnapshot; // between opening the popover and registering
    // When false, capture receives nullopt and has no earlier field or range to compare with.
    bool retain;
    bool popoverFront;
    // Empty in each case that expects a refusal, so a refused capture must not leak the text it
    // saw.
    std::string word;
    std::string_view message;
    bool popoverHoldsKeys = false;  // its grab has the keys, the other application still in front
};

class SelectedWord : public ::testing::TestWithParam<Case> {};

TEST_P(SelectedWord, Capture) {
    const auto& c = GetParam();
    FakeDesktop desktop;
    desktop.workspace.ownPID = own;
    desktop.addApplication(pid, "org.example.Notes");
    // Starting selection for each case: location 3, length 2. A case that later selects the same
    // text at location 4 therefore differs in range alone.
    select(desktop, "辞書", 3, 2);
    auto snapshot = c.retain ? SelectedWordCapture::snapshot(desktop.services(), pid) : std::nullopt;
    // A missing snapshot ends the test here, so a retain case cannot pass by quietly running
    // without one.
    if (c.retain) {
        ASSERT_TRUE(snapshot);
    }
    // Done after the snapshot, which needs the target application still in front.
    if (c.popoverFront)
        desktop.workspace.frontPID = own;
    c.afterSnapshot(desktop);
    // Either flag tells capture that the popover has focus, but only popoverFront changes which
    // process the workspace reports in front.
    const bool ownsFocus = c.popoverFront || c.popoverHoldsKeys;
    auto draft = SelectedWordCapture::capture(desktop.services(), pid, snapshot, ownsFocus);
    EXPECT_EQ(draft.word, c.word);
    EXPECT_EQ(draft.message, c.message);
}

void none(FakeDesktop&) {}

// What a Qt application shows while another client grabs the keyboard: no active
// window and no focused element, though the window manager keeps it in front.
void deactivate(FakeDesktop& d) {
    // Only the application's links are cleared. The field object stays reachable through the
    // fixture with its text and range, which lets a snapshot taken earlier still be read.
    d.application(pid).app->setElement(AXAttribute::focusedElement, nullptr);
    d.application(pid).app->setElement(AXAttribute::focusedWindow, nullptr);
}

// One byte per character, so n is both the string size and the selection length; the cases at 120
// and 121 pin the longest accepted selection.
std::string units(std::size_t n) {
    return std::string(n, 'w');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectedWord,
    ::testing::Values(
        Case{"accepted", none, true, false, "辞書", Msg::accepted},
        Case{"accepted_without_snapshot", none, false, false, "辞書", Msg::accepted},
        Case{"popover_in_front_with_snapshot", none, true, true, "辞書", Msg::accepted},
        Case{"popover_in_front_without_snapshot", none, false, true, "", Msg::noTarget},
        Case{"surrounding_spaces_trimmed", [](FakeDesktop& d) { select(d, " 語 ", 3, 3); }, false, false, "語",
             Msg::accepted},
        Case{"120_units", [](FakeDesktop& d) { select(d, units(120), 0, 120); }, false, false, units(120),
             Msg::accepted},
        Case{"121_units", [](FakeDesktop& d) { select(d, units(121), 0, 121); }, false, false, "", Msg::noSelection},
        Case{"no_selection", [](FakeDesktop& d) { select(d, "", 3, 0); }, false, false, "", Msg::noSelection},
        Case{"line_break", [](FakeDesktop& d) { select(d, "a\nb", 0, 3); }, false, false, "", Msg::textUnusable},
        Case{"only_white_space", [](FakeDesktop& d) { select(d, "  ", 0, 2); }, false, false, "", Msg::textUnusable},
        Case{"length_lies", [](FakeDesktop& d) { select(d, "abc", 0, 2); }, false, false, "", Msg::textUnusable},
        Case{"selection_changed", [](FakeDesktop& d) { select(d, "辞書", 4, 2); }, true, false, "",
             Msg::rangeChanged},
        Case{"application_quit",
             [](FakeDesktop& d) { d.workspace.running[pid].launchDate = 5.0; }, true, true, "", Msg::applicationEnded},
        Case{"untrusted", [](FakeDesktop& d) { d.accessibility.trusted = false; }, true, false, "", Msg::untrusted},
        Case{"secure_input", [](FakeDesktop& d) { d.accessibility.secureInput = true; }, true, false, "",
             Msg::noTarget},
        Case{"another_application_in_front", [](FakeDesktop& d) { d.addApplication(9, "org.example.Other"); }, true,
             false, "", Msg::noTarget},
        Case{"password_field",
             [](FakeDesktop& d) { d.application(pid).field->setString(AXAttribute::subrole, "AXSecureTextField"); },
             false, false, "", Msg::secureField},
        Case{"secure_ancestor",
             [](FakeDesktop& d) { d.application(pid).window->setString(AXAttribute::subrole, "AXSecureGroup"); },
             false, false, "", Msg::secureField},
        Case{"not_a_text_role",
             [](FakeDesktop& d) { d.application(pid).field->setString(AXAttribute::role, "AXButton"); }, false,
             false, "", Msg::notTextField},
        Case{"focused_field_changed",
             [](FakeDesktop& d) {
                 // The copy keeps the same text, range and role, so only the new identity can
                 // reveal that focus moved.
                 auto other = std::make_shared<TestSupport::FakeAXElement>(*d.application(pid).field);
                 other->identity = std::make_shared<int>(5);
                 d.application(pid).app->setElement(AXAttribute::focusedElement, other);
             },
             true, false, "", Msg::fieldChanged},
        Case{"no_focused_element",
             [](FakeDesktop& d) { d.application(pid).app->setElement(AXAttribute::focusedElement, nullptr); }, true,
             false, "", Msg::noElement},
        // The popover's keyboard grab makes some toolkits drop their focused field and active
        // window while staying in front: under the popover the remembered field stands in.
        Case{"deactivated_under_the_popover", deactivate, true, false, "辞書", Msg::accepted, true},
        Case{"deactivated_without_the_popover", deactivate, true, false, "", Msg::noElement},
        Case{"deactivated_without_a_snapshot", deactivate, false, false, "", Msg::noElement, true},
        Case{"deactivated_and_the_field_gone",
             [](FakeDesktop& d) {
                 deactivate(d);
                 // An element without a pid stands for a field that no longer exists, so the
                 // remembered one cannot be used.
                 d.application(pid).field->pid = std::nullopt;
             },
             true, false, "", Msg::noElement, true},
        Case{"deactivated_and_the_selection_changed",
             [](FakeDesktop& d) {
                 deactivate(d);
                 // Falling back to the remembered field does not skip the range check: location 3
                 // became 4, so the word is refused even though the text is equal.
                 select(d, "辞書", 4, 2);
             },
             true, false, "", Msg::rangeChanged, true},
        Case{"another_field_focused_under_the_popover",
             [](FakeDesktop& d) {
                 // A field that does have focus wins over the remembered one, even while the
                 // popover holds the keys.
                 auto other = std::make_shared<TestSupport::FakeAXElement>(*d.application(pid).field);
                 other->identity = std::make_shared<int>(5);
                 d.application(pid).app->setElement(AXAttribute::focusedElement, other);
             },
             true, false, "", Msg::fieldChanged, true}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(SelectedWordCaptureTest, OwnProcessOrNoProcessNeverReads) {
    FakeDesktop desktop;
    desktop.workspace.ownPID = own;
    auto& app = desktop.addApplication(pid, "org.example.Notes");
    EXPECT_FALSE(SelectedWordCapture::snapshot(desktop.services(), std::nullopt));
    EXPECT_FALSE(SelectedWordCapture::snapshot(desktop.services(), own));
    // Baseline for the two captures below; an unchanged count shows they were refused before the
    // field was touched.
    int before = app.field->reads;
    EXPECT_EQ(SelectedWordCapture::capture(desktop.services(), std::nullopt, std::nullopt, false).message,
              Msg::noTarget);
    EXPECT_EQ(SelectedWordCapture::capture(desktop.services(), own, std::nullopt, false).message,
              Msg::noTarget);
    EXPECT_EQ(app.field->reads, before);
}

TEST(SelectedWordCaptureTest, SnapshotNeedsASelection) {
    FakeDesktop desktop;
    desktop.addApplication(pid, "org.example.Notes");
    EXPECT_FALSE(SelectedWordCapture::snapshot(desktop.services(), pid)); // a caret only
    select(desktop, "x", 0, 1);
    EXPECT_TRUE(SelectedWordCapture::snapshot(desktop.services(), pid));
    // Process 9 was never added to this desktop, while the first application still has a valid
    // selection.
    EXPECT_FALSE(SelectedWordCapture::snapshot(desktop.services(), 9)); // not in front
}

} // namespace
