/*
 * Pins down when text may be put into the focused field of the front application, and how that
 * answer is checked again later. Each test builds its own fake desktop, bends one fact about it
 * and calls InputTarget::capture, which yields a permission, a blind flag, a reason and diagnostic
 * evidence. The re-check tests capture first, change the desktop afterwards and then question the
 * old target, so that order is what they test. The focus lookup is also driven alone, through
 * scripted routes. The state that outlives a single desktop is the set of processes already
 * prepared for accessibility, so the preparation test uses a process ID of its own.
 */
#include "Hushwright/Input/InputTarget.h"
#include "support/FakeDesktop.h"

#include <gtest/gtest.h>
#include <tuple>

using Hushwright::FocusedElementLookup;
using Hushwright::InputTarget;
using Platform::AXRange;
using TestSupport::FakeAXElement;
using TestSupport::FakeDesktop;
using VoiceCore::InputCompositionState;
using VoiceCore::InputDiagnostic;
using VoiceCore::PasteReceipt;
namespace AXAttribute = Platform::AXAttribute;
namespace AXError = Platform::AXError;
namespace Msg = Hushwright::InputTargetMessages;

namespace {

constexpr std::int32_t pid = 4242;

// One row of the capture table: a change to an otherwise ordinary desktop and the verdict expected
// from it. An unchanged desktop is permitted with an empty reason, so whatever a row refuses is
// due to its own change.
struct CaptureCase {
    // Becomes the suffix of the GoogleTest test name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    // Runs after the application is added and before the capture, so it can reach the application
    // by pid.
    std::function<void(FakeDesktop&)> arrange;
    bool permitted;
    // A blind target is permitted without a known text field; a refused row has this false too.
    bool blind;
    // Holds a view, not a copy, so it must point at a literal or a constant that lives as long as
    // the test run. Empty for permitted rows.
    std::string_view reason;
};

class InputTargetCapture : public ::testing::TestWithParam<CaptureCase> {};

// Checks the verdict twice, on the target and in its diagnostic evidence, so that the two cannot
// drift apart. The evidence is asserted before it is dereferenced.
TEST_P(InputTargetCapture, DecidesPermissionAndReason) {
    FakeDesktop desktop;
    desktop.addApplication(pid, "org.example.Notes");
    GetParam().arrange(desktop);
    // The second argument allows the accessibility preparation that writes to the application;
    // false keeps these captures to reading.
    auto target = InputTarget::capture(desktop.services(), false);
    EXPECT_EQ(target.permitted, GetParam().permitted);
    EXPECT_EQ(target.blind, GetParam().blind);
    EXPECT_EQ(target.reason, GetParam().reason);
    ASSERT_TRUE(target.diagnosticEvidence);
    EXPECT_EQ(target.diagnosticEvidence->permitted, GetParam().permitted);
    EXPECT_EQ(target.diagnosticEvidence->blindPaste, GetParam().blind);
}

// Leaves the desktop as built, for the baseline row.
void nothing(FakeDesktop&) {}

// The rows run from selection ranges through protected fields, trust and restricted applications
// to blind pasting and a front application that changes midway. Where two rules could apply, the
// row fixes which one wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputTargetCapture,
    ::testing::Values(
        CaptureCase{"ordinary_field", nothing, true, false, ""},
        CaptureCase{"selection_of_several_characters",
                    [](FakeDesktop& d) {
                        // Location 2 with length 5 is a real selection rather than a caret, and it
                        // does not stand in the way of permission.
                        d.application(pid).field->setRange(AXAttribute::selectedTextRange, {2, 5});
                    },
                    true, false, ""},
        CaptureCase{"negative_location",
                    [](FakeDesktop& d) {
                        // The length is a valid 0 here, so the negative location alone must cause
                        // the refusal; the next row does the reverse with location 3 and length
                        // -2.
                        d.application(pid).field->setRange(AXAttribute::selectedTextRange, {-1, 0});
                    },
                    false, false, Msg::generic},
        CaptureCase{"negative_length",
                    [](FakeDesktop& d) {
                        d.application(pid).field->setRange(AXAttribute::selectedTextRange, {3, -2});
                    },
                    false, false, Msg::generic},
        CaptureCase{"password_field",
                    [](FakeDesktop& d) {
                        d.application(pid).field->setString(AXAttribute::subrole, "AXSecureTextField");
                    },
                    false, false, Msg::secure},
        CaptureCase{
            "password_subrole_on_an_ancestor",
            [](FakeDesktop& d) { d.application(pid).window->setString(AXAttribute::subrole, "PasswordBox"); },
            false, false, Msg::secure},
        CaptureCase{"secure_event_input_over_ordinary_field",
                    [](FakeDesktop& d) { d.accessibility.secureInput = true; }, false, false, Msg::generic},
        CaptureCase{"untrusted", [](FakeDesktop& d) { d.accessibility.trusted = false; }, false, false,
                    "この起動中のHushwrightではアクセシビリティの許可を確認できず、自動入力を停止しています"},
        CaptureCase{"terminal_by_table",
                    [](FakeDesktop& d) { d.workspace.running[pid].bundleID = "com.apple.Terminal"; }, false,
                    false, Msg::restricted},
        CaptureCase{"terminal_in_name_any_case",
                    [](FakeDesktop& d) { d.workspace.running[pid].bundleID = "org.example.MyTERMINALApp"; },
                    false, false, Msg::restricted},
        CaptureCase{"linux_terminal_window_class",
                    [](FakeDesktop& d) { d.workspace.running[pid].bundleID = "XTerm"; }, false, false,
                    Msg::restricted},
        CaptureCase{"jetbrains_ide",
                    [](FakeDesktop& d) { d.workspace.running[pid].bundleID = "com.jetbrains.goland"; }, false,
                    false, Msg::restricted},
        CaptureCase{"terminal_without_element_is_not_blind",
                    [](FakeDesktop& d) {
                        // A web area alone would be permitted as a blind paste. Combined with a
                        // restricted application it must still be refused, so the restriction has
                        // to win over the blind route.
                        d.workspace.running[pid].bundleID = "org.alacritty";
                        d.application(pid).field->setString(AXAttribute::role, "AXWebArea");
                    },
                    false, false, Msg::restricted},
        CaptureCase{"not_writable", [](FakeDesktop& d) { d.application(pid).field->settable.clear(); }, false,
                    false, Msg::generic},
        CaptureCase{"element_window_differs",
                    [](FakeDesktop& d) {
                        // The field now names a window other than the application's focused one,
                        // and this disagreement alone refuses an otherwise ordinary field.
                        d.application(pid).field->setElement(AXAttribute::window,
                                                             std::make_shared<FakeAXElement>(pid));
                    },
                    false, false, Msg::generic},
        CaptureCase{
            "web_area_becomes_blind",
            [](FakeDesktop& d) { d.application(pid).field->setString(AXAttribute::role, "AXWebArea"); }, true,
            true, ""},
        CaptureCase{"web_area_without_focused_window",
                    [](FakeDesktop& d) {
                        // Same role as the blind row above, but with the focused window removed: a
                        // blind paste needs a known window, since that is all a later re-check can
                        // compare.
                        d.application(pid).field->setString(AXAttribute::role, "AXWebArea");
                        d.application(pid).app->setElement(AXAttribute::focusedWindow, nullptr);
                    },
                    false, false, Msg::generic},
        CaptureCase{"own_process_front",
                    [](FakeDesktop& d) {
                        // The web area role is set as well so that the row proves the blind route
                        // does not let the own process through; an ordinary field in the own
                        // process has a separate test below.
                        d.workspace.ownPID = pid;
                        d.application(pid).field->setString(AXAttribute::role, "AXWebArea");
                    },
                    false, false, Msg::generic},
        CaptureCase{"front_application_changes_during_capture",
                    [](FakeDesktop& d) {
                        int reads = 0;
                        // The counter is captured by value and kept in the mutable closure,
                        // because the local variable is gone once this arrangement returns; the
                        // desktop itself is held by reference and outlives the capture. The second
                        // read of the front application switches it to 7, so a capture that read
                        // it only once would miss the change.
                        d.workspace.onFrontRead = [&d, reads]() mutable {
                            if (++reads == 2)
                                d.workspace.frontPID = 7;
                        };
                    },
                    false, false, Msg::generic}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A focused element without a text role: an interactive widget that is not
// text (Ctrl+V would drive it, not paste) is refused; what says nothing about
// text stays a blind paste into its window, unless a protected field holds it.
TEST(InputTargetNonTextFocus, WidgetsAreRefusedAndWhatSaysNothingOfTextStaysBlind) {
    struct Case {
        const char* role; // null: no focused object at all
        bool writable;
        bool secureAncestor;
        bool blind;
        std::string_view reason; // empty: permitted
    };
    // The expected reason also encodes permission: an empty one means permitted. Writability
    // changes the answer for a table cell, from refused to blind, but not for a push button.
    const Case cases[] = {
        {"AT-SPI:menu bar", false, false, false, Msg::generic},
        {"AT-SPI:menu", false, false, false, Msg::generic},
        {"AT-SPI:menu item", false, false, false, Msg::generic},
        {"AT-SPI:check menu item", false, false, false, Msg::generic},
        {"AT-SPI:page tab", false, false, false, Msg::generic},
        {"AT-SPI:push button", false, false, false, Msg::generic},
        {"AT-SPI:toggle button", false, false, false, Msg::generic},
        {"AT-SPI:check box", false, false, false, Msg::generic},
        {"AT-SPI:radio button", false, false, false, Msg::generic},
        {"AT-SPI:list", false, false, false, Msg::generic},
        {"AT-SPI:list item", false, false, false, Msg::generic},
        {"AT-SPI:tree item", false, false, false, Msg::generic},
        {"AT-SPI:table cell", false, false, false, Msg::generic},
        {"AT-SPI:slider", false, false, false, Msg::generic},
        {"AT-SPI:scroll bar", false, false, false, Msg::generic},
        {"AT-SPI:link", false, false, false, Msg::generic},
        // A writable widget is still a widget, except a cell that takes text.
        {"AT-SPI:push button", true, false, false, Msg::generic},
        {"AT-SPI:table cell", true, false, true, ""},
        {"AT-SPI:filler", false, false, true, ""},
        {"AT-SPI:panel", false, false, true, ""},
        {"AT-SPI:canvas", false, false, true, ""},
        {"AT-SPI:drawing area", false, false, true, ""},
        {"AT-SPI:unknown", false, false, true, ""},
        {"AT-SPI:document frame", false, false, true, ""},
        {"AXWebArea", false, false, true, ""},
        {nullptr, false, false, true, ""},
        // A protected field around the focus refuses whatever the focus is.
        {"AT-SPI:filler", false, true, false, Msg::secure},
        {"AT-SPI:menu", false, true, false, Msg::secure},
        {nullptr, false, true, true, ""},
    };
    for (const auto& c : cases) {
        // Some roles occur in more than one row, so the trace adds the flags that tell the rows
        // apart.
        SCOPED_TRACE(std::string(c.role ? c.role : "no focused object") + (c.writable ? ", writable" : "") +
                     (c.secureAncestor ? ", in a protected field" : ""));
        FakeDesktop desktop;
        auto& app = desktop.addApplication(pid, "org.example.Notes");
        if (c.role) {
            app.field->setString(AXAttribute::role, c.role);
        } else {
            // Focus is cleared on the system, the application and the window, because the lookup
            // can fall back from one to the next and would otherwise still find the field.
            for (const auto& holder : {desktop.accessibility.system, app.app, app.window})
                holder->setElement(AXAttribute::focusedElement, nullptr);
        }
        // The fake field starts out writable, so rows that are not writable must clear this.
        if (!c.writable)
            app.field->settable.clear();
        // The mark goes on the window, not on the focused element, so it is found only by walking
        // up from the focus. With a null role there is no element to start from, and that row
        // expects a blind target.
        if (c.secureAncestor)
            app.window->setString(AXAttribute::subrole, "AXSecureTextField");
        auto target = InputTarget::capture(desktop.services(), false);
        EXPECT_EQ(target.permitted, c.reason.empty());
        EXPECT_EQ(target.blind, c.blind);
        EXPECT_EQ(target.reason, c.reason);
        // Holds for permitted rows as well: a blind target carries no element, only its window.
        EXPECT_FALSE(target.element);
    }
}

// With no application added there is nothing to describe: process ID 0, a placeholder name and no
// evidence at all, rather than evidence filled with defaults. Callers must therefore test the
// evidence before using it.
TEST(InputTargetCaptureFacts, NoFrontmostApplication) {
    FakeDesktop desktop;
    auto target = InputTarget::capture(desktop.services(), true);
    EXPECT_EQ(target.processID, 0);
    EXPECT_EQ(target.appName, "不明");
    EXPECT_EQ(target.bundleID, "");
    EXPECT_FALSE(target.permitted);
    EXPECT_EQ(target.reason, Msg::noTarget);
    EXPECT_FALSE(target.diagnosticEvidence);
    EXPECT_FALSE(target.element || target.window || target.selection);
}

// Uses a text area, the role that sets the multiline flag, and a caret at 7, so that location 7
// and length 0 can be told apart in the evidence.
TEST(InputTargetCaptureFacts, EvidenceOfAnOrdinaryFieldAndMultilineRole) {
    FakeDesktop desktop;
    auto& app = desktop.addApplication(pid, "org.example.Notes", "AXTextArea");
    app.field->setRange(AXAttribute::selectedTextRange, {7, 0});
    auto target = InputTarget::capture(desktop.services(), false);
    ASSERT_TRUE(target.permitted);
    EXPECT_TRUE(target.multiline);
    EXPECT_EQ(target.appName, "App 4242");
    // Compares by element identity and not by pointer, since two handles can stand for one
    // element.
    EXPECT_TRUE(Platform::sameElement(target.window, app.window));
    const auto& e = *target.diagnosticEvidence;
    EXPECT_EQ(e.pid, pid);
    EXPECT_TRUE(e.trusted && e.textRole && e.writable && e.elementKnown && e.windowKnown && e.selectionKnown);
    EXPECT_FALSE(e.secure || e.ownProcess || e.restrictedApp);
    EXPECT_EQ(e.selectionLocation, 7);
    EXPECT_EQ(e.selectionLength, 0);
    EXPECT_EQ(e.compositionState, InputCompositionState::clear);
    EXPECT_EQ(e.focusedLookupSource, "system");
    // The system route gave a usable text field at once, so no other route was asked.
    EXPECT_EQ(e.focusedLookupAttempts->size(), 1u);
    // The element's timeout is the ancestor walk's, which stays in force.
    EXPECT_DOUBLE_EQ(app.field->timeout, 0.1);
}

// Every read is a round trip to the application: a capture of an ordinary
// field asks each element a question once.
TEST(InputTargetCaptureFacts, AsksEachElementEachQuestionOnce) {
    // Guards the cost of a capture: reading a value again instead of passing it on would still
    // give the right verdict, and only this count would show it.
    FakeDesktop desktop;
    auto& app = desktop.addApplication(pid, "org.example.Notes");
    app.field->setRange(AXAttribute::selectedTextRange, {3, 0});
    ASSERT_TRUE(InputTarget::capture(desktop.services(), false).permitted);
    const std::vector<std::tuple<const char*, TestSupport::FakeElementRef, std::string>> questions{
        {"field", app.field, std::string(AXAttribute::role)},
        {"field", app.field, std::string(AXAttribute::subrole)},
        {"field", app.field, std::string(AXAttribute::selectedTextRange)},
        {"application", app.app, std::string(AXAttribute::focusedWindow)},
    };
    for (const auto& [owner, element, name] : questions) {
        SCOPED_TRACE(std::string(owner) + " " + name);
        // Exactly one, so it fails both when a question is repeated and when it is no longer
        // asked.
        EXPECT_EQ(element->readsOf[name], 1);
    }
}

// The capture table expects the generic message for this state, not the one for protected fields;
// the evidence is where secure input shows.
TEST(InputTargetCaptureFacts, SecureEventInputMarksEvidenceSecure) {
    FakeDesktop desktop;
    desktop.addApplication(pid, "org.example.Notes");
    desktop.accessibility.secureInput = true;
    auto target = InputTarget::capture(desktop.services(), false);
    EXPECT_TRUE(target.diagnosticEvidence->secure);
}

TEST(InputTargetCaptureFacts, SystemFocusOfAnotherProcessIsOwnerMismatch) {
    FakeDesktop desktop;
    desktop.addApplication(pid, "org.example.Notes");
    auto& other = desktop.addApplication(9, "org.example.Other");
    // Adding the second application put it in front, so the front has to be set back to pid after
    // both exist.
    desktop.workspace.frontPID = pid; // front is pid, the system focus still in 9's field
    desktop.accessibility.system->setElement(AXAttribute::focusedElement, other.field);
    auto target = InputTarget::capture(desktop.services(), false);
    // The first application's own field could have answered, but an element of a foreign process
    // ends the lookup instead of falling through to the next route.
    EXPECT_FALSE(target.element);
    EXPECT_EQ(target.diagnosticEvidence->focusedLookupSource, "ownerMismatch");
    EXPECT_EQ(target.diagnosticEvidence->focusedError, AXError::invalidElement);
}

// An ordinary, writable field is used here, so being the own process is the only ground for
// refusal.
TEST(InputTargetCaptureFacts, OwnProcessIsNeverPermitted) {
    FakeDesktop desktop;
    desktop.addApplication(pid, "org.example.Notes");
    desktop.workspace.ownPID = pid;
    auto target = InputTarget::capture(desktop.services(), false);
    EXPECT_FALSE(target.permitted);
    EXPECT_TRUE(target.diagnosticEvidence->ownProcess);
}

// Follows one application through four captures and counts the writes to it. The set of prepared
// processes is reached without a target or a desktop, so the process ID and launch times here
// should not be reused by another test that counts writes.
TEST(InputTargetPreparation, TriedOncePerLaunch) {
    FakeDesktop desktop;
    auto& app = desktop.addApplication(5151, "org.example.Electron", "AXTextField", 777.5);
    // Both errors are of the kind that lets the lookup go on, which is what leads it to the
    // preparation and then to the window route. An error that ends the lookup would leave no write
    // to count.
    app.app->setError(AXAttribute::focusedElement, AXError::noValue);
    desktop.accessibility.system->setError(AXAttribute::focusedElement, AXError::cannotComplete);
    // Declares the attribute writable on the application; the success code paired with true is
    // what the evidence later reports as supported.
    app.app->settable[std::string(AXAttribute::manualAccessibility)] = {AXError::success, true};

    auto first = InputTarget::capture(desktop.services(), true);
    EXPECT_EQ(app.app->boolWrites.size(), 1u);
    EXPECT_EQ(first.diagnosticEvidence->accessibilityPreparationSupported, true);
    EXPECT_EQ(first.diagnosticEvidence->accessibilityPreparationError, 0);
    // The key joins process ID and launch time, here 5151 and 777.5, so a process ID used again by
    // a later launch does not count as prepared.
    EXPECT_TRUE(InputTarget::preparedAccessibilityProcesses().contains("5151:777.5"));
    // The window route found the field.
    EXPECT_TRUE(first.permitted);
    EXPECT_EQ(first.diagnosticEvidence->focusedLookupSource, "focusedWindow");

    InputTarget::capture(desktop.services(), true);
    EXPECT_EQ(app.app->boolWrites.size(), 1u);

    // A relaunch (new launch time) is tried again; without permission it never is.
    desktop.workspace.running[5151].launchDate = 778.0;
    // The order matters: this capture sees the new launch time first but may not prepare. It must
    // leave the launch unrecorded, or the permitted capture after it would skip its write and the
    // count would stay at 1.
    InputTarget::capture(desktop.services(), false);
    EXPECT_EQ(app.app->boolWrites.size(), 1u);
    InputTarget::capture(desktop.services(), true);
    EXPECT_EQ(app.app->boolWrites.size(), 2u);
}

// A missing launch time counts as 0.0, whole numbers keep one decimal, and large values are
// written out without an exponent. The preparation test looks such a key up as a literal string.
TEST(InputTargetPreparation, LaunchKeyPrintsAFloatingPointNumber) {
    EXPECT_EQ(InputTarget::launchKey(12, std::nullopt), "12:0.0");
    EXPECT_EQ(InputTarget::launchKey(12, 1700000000.0), "12:1700000000.0");
    EXPECT_EQ(InputTarget::launchKey(12, 1.25), "12:1.25");
}

// The lookup alone, with scripted routes.
struct Scripted {
    // The defaults let the table below stay short: an element alone means success with error 0, an
    // error needs a null element before it, and empty braces mean a route that gave neither.
    Scripted(std::shared_ptr<FakeAXElement> e = nullptr, std::int32_t err = 0)
        : element(std::move(e)), error(err) {}
    std::shared_ptr<FakeAXElement> element;
    std::int32_t error;
};

// Fixes the order of the routes: system, application, application again if the preparation says
// yes, then window. The errors noValue, cannotComplete and attributeUnsupported let the lookup go
// on, while invalidElement and failure end it at the route that gave them, even if a later route
// holds the field.
TEST(FocusedElementLookupTest, Routes) {
    auto field = std::make_shared<FakeAXElement>(pid);
    field->setString(AXAttribute::role, "AXTextField");
    auto group = std::make_shared<FakeAXElement>(pid);
    group->setString(AXAttribute::role, "AXGroup");
    auto unrelated = std::make_shared<FakeAXElement>(pid);
    unrelated->setString(AXAttribute::role, "AXTextField");
    // Only this field hangs below the group. That link makes the group followed by this field an
    // agreement, while the unrelated field, equal in role and owner, is reported as a
    // disagreement.
    field->setElement(AXAttribute::parent, group);

    auto route = [](Scripted s) {
        return [s]() -> std::pair<Platform::AXElementRef, std::int32_t> { return {s.element, s.error}; };
    };
    auto owner = [](const Platform::AXElementRef& e) { return e->processID(); };
    auto concrete = [](const Platform::AXElementRef& e) {
        return e->attribute(AXAttribute::role).string() == "AXTextField";
    };
    // Starts at the element itself, so an element counts as its own descendant, and climbs until
    // no parent is left.
    auto descends = [](const Platform::AXElementRef& e, const Platform::AXElementRef& ancestor) {
        for (auto cur = e; cur; cur = cur->attribute(AXAttribute::parent).element())
            if (cur->sameAs(*ancestor))
                return true;
        return false;
    };
    struct Case {
        const char* name;
        Scripted system, application, window;
        // False passes an empty route, which the lookup must skip without recording an attempt.
        bool withWindow;
        // What the preparation returns; true makes the lookup ask the application a second time,
        // which counts as a further attempt.
        bool prepareAnswer;
        std::string source;
        std::int32_t error;
        bool found;
        std::size_t attempts;
    };
    // Traced for application_failure_then_window: the system gives noValue, the application
    // attributeUnsupported, the preparation declines, and the window gives the field, hence three
    // attempts and no error. If the routes give only groups, the result is unknownRole with no
    // element, although elements were seen.
    const std::vector<Case> cases{
        {"system_concrete", {field}, {}, {}, true, false, "system", 0, true, 1},
        {"system_not_recoverable",
         {nullptr, AXError::invalidElement},
         {field},
         {},
         true,
         false,
         "system",
         AXError::invalidElement,
         false,
         1},
        {"system_recoverable_then_application",
         {nullptr, AXError::cannotComplete},
         {field},
         {},
         true,
         false,
         "application",
         0,
         true,
         2},
        {"neither_element_nor_error_is_no_value",
         {nullptr, 0},
         {nullptr, 0},
         {nullptr, 0},
         false,
         false,
         "application",
         AXError::noValue,
         false,
         2},
        {"group_then_its_field", {group}, {field}, {}, true, false, "application", 0, true, 2},
        {"group_then_unrelated_field",
         {group},
         {unrelated},
         {},
         true,
         false,
         "focusDisagreement",
         AXError::invalidElement,
         false,
         2},
        {"foreign_owner",
         {std::make_shared<FakeAXElement>(1)},
         {field},
         {},
         true,
         false,
         "ownerMismatch",
         AXError::invalidElement,
         false,
         1},
        {"only_groups_is_unknown_role",
         {group},
         {group},
         {group},
         true,
         false,
         "unknownRole",
         AXError::noValue,
         false,
         3},
        {"application_failure_then_window",
         {nullptr, AXError::noValue},
         {nullptr, AXError::attributeUnsupported},
         {field},
         true,
         false,
         "focusedWindow",
         0,
         true,
         3},
        {"application_not_recoverable",
         {nullptr, AXError::noValue},
         {nullptr, AXError::failure},
         {field},
         true,
         false,
         "application",
         AXError::failure,
         false,
         2},
        {"prepared_then_application",
         {nullptr, AXError::noValue},
         {nullptr, AXError::noValue},
         {},
         false,
         true,
         "applicationAfterPreparation",
         AXError::noValue,
         false,
         3},
        {"everything_fails_last_source",
         {nullptr, AXError::noValue},
         {nullptr, AXError::noValue},
         {nullptr, AXError::cannotComplete},
         true,
         false,
         "focusedWindow",
         AXError::cannotComplete,
         false,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int prepared = 0;
        std::function<bool()> prepare = [&] {
            ++prepared;
            return c.prepareAnswer;
        };
        auto result = FocusedElementLookup::resolve(
            pid, route(c.system), route(c.application), owner, prepare,
            c.withWindow ? FocusedElementLookup::Route(route(c.window)) : FocusedElementLookup::Route{},
            concrete, descends);
        EXPECT_EQ(result.source, c.source);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.element != nullptr, c.found);
        EXPECT_EQ(result.attempts.size(), c.attempts);
        // Zero is fine, since many rows end before preparation is reached; a second call would
        // write to the application again.
        EXPECT_LE(prepared, 1);
    }
}

// The system gives a group of the right process, which is not concrete, so the application is
// asked and gives an element of process 1. Preparation and window are left empty, which caps the
// attempts at two. The descent check always agrees, so only the owner can cause the refusal.
TEST(FocusedElementLookupTest, AttemptRecords) {
    auto group = std::make_shared<FakeAXElement>(pid);
    auto foreign = std::make_shared<FakeAXElement>(1);
    auto result = FocusedElementLookup::resolve(
        pid,
        [&] {
            return std::pair<Platform::AXElementRef, std::int32_t>{group, 0};
        },
        [&] {
            return std::pair<Platform::AXElementRef, std::int32_t>{foreign, 0};
        },
        [](const Platform::AXElementRef& e) { return e->processID(); }, {}, {},
        [](const Platform::AXElementRef&) { return false; },
        [](const Platform::AXElementRef&, const Platform::AXElementRef&) { return true; });
    ASSERT_EQ(result.attempts.size(), 2u);
    EXPECT_EQ(result.attempts[0].ownerMatches, true);
    EXPECT_EQ(result.attempts[0].concreteRole, false);
    EXPECT_EQ(result.attempts[1].ownerMatches, false);
    EXPECT_FALSE(result.attempts[1].concreteRole);
    EXPECT_EQ(result.source, "ownerMismatch");
}

// Re-checks against a fresh capture.
TEST(InputTargetRecheck, IsStillFocusedCodes) {
    using Code = InputDiagnostic::Code;
    // Each change is made after a permitted capture, and the code names the first difference that
    // the re-check reports.
    struct Case {
        const char* name;
        std::function<void(FakeDesktop&)> change;
        Code code;
        bool answer;
    };
    const std::vector<Case> cases{
        {"unchanged", [](FakeDesktop&) {}, Code::focusMatched, true},
        {"became_unsafe", [](FakeDesktop& d) { d.accessibility.trusted = false; }, Code::focusTargetUnsafe,
         false},
        {"other_application", [](FakeDesktop& d) { d.addApplication(77, "org.example.Other"); },
         Code::focusIdentityMismatch, false},
        {"caret_moved",
         [](FakeDesktop& d) {
             d.application(pid).field->setRange(AXAttribute::selectedTextRange, {3, 0});
         },
         Code::focusSelectionChanged, false},
        {"another_field_same_window",
         [](FakeDesktop& d) {
             // The copy takes over everything, identity included, so the new identity must be set
             // after the assignment. Role, window and caret then stay equal and only the identity
             // differs, which rules out the window and selection codes.
             auto other = std::make_shared<FakeAXElement>(pid);
             auto& app = d.application(pid);
             *other = *app.field;
             other->identity = std::make_shared<int>(1);
             d.accessibility.system->setElement(AXAttribute::focusedElement, other);
             app.app->setElement(AXAttribute::focusedElement, other);
         },
         Code::focusElementChanged, false},
        {"same_element_by_another_handle",
         [](FakeDesktop& d) {
             auto& app = d.application(pid);
             // The copied handle shares the identity object of the original, so it counts as the
             // same element although it is a different object.
             auto copy = std::make_shared<FakeAXElement>(*app.field);
             d.accessibility.system->setElement(AXAttribute::focusedElement, copy);
         },
         Code::focusMatched, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop desktop;
        desktop.addApplication(pid, "org.example.Notes");
        auto target = InputTarget::capture(desktop.services(), false);
        ASSERT_TRUE(target.permitted);
        c.change(desktop);
        std::vector<InputDiagnostic> seen;
        EXPECT_EQ(target.isStillFocused([&](const InputDiagnostic& d) { seen.push_back(d); }), c.answer);
        // One diagnostic for each re-check, also when the focus still matches; the index below
        // relies on it.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].code, c.code);
        EXPECT_EQ(seen[0].stage, InputDiagnostic::Stage::revalidation);
        EXPECT_TRUE(seen[0].target);
    }
}

// Without an element, a blind target can be checked only by application and window. While both
// match, composition is unsupported and the paste receipt stays at dataOnly, as there is no caret
// to compare.
TEST(InputTargetRecheck, BlindTargetsCompareWindows) {
    FakeDesktop desktop;
    auto& app = desktop.addApplication(pid, "org.example.Browser", "AXWebArea");
    auto target = InputTarget::capture(desktop.services(), false);
    ASSERT_TRUE(target.blind);
    EXPECT_TRUE(target.isStillFocused());
    EXPECT_EQ(target.compositionState(), InputCompositionState::unsupported);
    EXPECT_EQ(target.pasteReceipt("abc"), PasteReceipt::dataOnly);
    // A new element of the same process has another identity, so the window differs while the
    // application does not.
    app.app->setElement(AXAttribute::focusedWindow, std::make_shared<FakeAXElement>(pid));
    std::optional<InputDiagnostic::Code> code;
    EXPECT_FALSE(target.isStillFocused([&](const InputDiagnostic& d) { code = d.code; }));
    EXPECT_EQ(code, InputDiagnostic::Code::focusWindowChanged);
    // Adding an application brings it to the front, so the answers fall from unsupported to
    // unknown and from dataOnly to none: what is read now no longer concerns the target.
    desktop.addApplication(8, "org.example.Other");
    EXPECT_EQ(target.compositionState(), InputCompositionState::unknown);
    EXPECT_EQ(target.pasteReceipt("abc"), PasteReceipt::none);
}

TEST(InputTargetRecheck, PasteReceipt) {
    struct Case {
        const char* name;
        std::function<void(FakeDesktop&)> change;
        PasteReceipt receipt;
    };
    // Builds the change for a row: after the paste the field reports this location and length, a
    // plain caret unless a length is given.
    auto caret = [](std::int64_t at, std::int64_t length = 0) {
        return [at, length](FakeDesktop& d) {
            d.application(pid).field->setRange(AXAttribute::selectedTextRange, {at, length});
        };
    };
    // The caret starts at 10 and the pasted text is five UTF-16 units long, so exact means 15.
    // Counting code points would give 14 and counting UTF-8 bytes 17. A caret that moved by
    // another amount, as to 12, is only relaxed, and one still at 10 is no receipt.
    const std::vector<Case> cases{
        {"caret_moved_by_the_text", caret(15), PasteReceipt::exact},
        {"caret_moved_less", caret(12), PasteReceipt::relaxed},
        {"caret_unchanged", caret(10), PasteReceipt::none},
        {"selection_after_paste", caret(15, 2), PasteReceipt::none},
        {"marked_text_after_paste",
         [](FakeDesktop& d) {
             // The caret sits at 15 and would be exact by itself; the marked range of length 2
             // shows a composition still open, which voids the receipt.
             d.application(pid).field->setRange(AXAttribute::selectedTextRange, {15, 0});
             d.application(pid).field->setRange(AXAttribute::markedTextRange, {13, 2});
         },
         PasteReceipt::none},
        {"another_element",
         [](FakeDesktop& d) {
             auto& app = d.application(pid);
             auto other = std::make_shared<FakeAXElement>(*app.field);
             // A new identity makes this another element, so its caret at 1 cannot be measured
             // against the captured 10; the answer is relaxed rather than exact or none.
             other->identity = std::make_shared<int>(3);
             other->setRange(AXAttribute::selectedTextRange, {1, 0});
             d.accessibility.system->setElement(AXAttribute::focusedElement, other);
         },
         PasteReceipt::relaxed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop desktop;
        // The starting caret must be in place before the capture, because the receipt compares the
        // later caret with the captured one.
        desktop.addApplication(pid, "org.example.Notes")
            .field->setRange(AXAttribute::selectedTextRange, {10, 0});
        auto target = InputTarget::capture(desktop.services(), false);
        c.change(desktop);
        // Five UTF-16 units, one of them half of a surrogate pair.
        EXPECT_EQ(target.pasteReceipt("ab😀c"), c.receipt);
    }
}

TEST(InputTargetRecheck, CompositionStates) {
    struct Case {
        const char* name;
        // The error code comes first, then the value; a zero code means the read succeeded, though
        // the value can still be of an unexpected kind.
        Platform::AXAttributeValue value;
        // The attribute names the field claims to have. No value, written as empty braces or
        // nullopt, means the list could not be read.
        std::optional<std::vector<std::string>> names;
        InputCompositionState state;
    };
    // The two lists separate a field that has marked text but answers oddly, which is unknown,
    // from one that does not offer the attribute, which is unsupported.
    const std::vector<std::string> withMarked{std::string(AXAttribute::markedTextRange)};
    const std::vector<std::string> without{std::string(AXAttribute::role)};
    // A readable range decides by itself: length 0 is clear, length 2 is marked, and a negative
    // location is unknown even with a length of 2. An attributeUnsupported error also settles the
    // matter, although the list names the attribute; for the other errors and for foreign values
    // the list decides.
    const std::vector<Case> cases{
        {"empty_range", {0, AXRange{4, 0}}, {}, InputCompositionState::clear},
        {"marked", {0, AXRange{4, 2}}, {}, InputCompositionState::marked},
        {"marked_negative_location", {0, AXRange{-1, 2}}, {}, InputCompositionState::unknown},
        {"other_ax_value", {0, Platform::AXOtherValue{}}, {}, InputCompositionState::unknown},
        {"foreign_value_supported",
         {0, Platform::AXForeignValue{}},
         withMarked,
         InputCompositionState::unknown},
        {"foreign_value_unsupported",
         {0, Platform::AXForeignValue{}},
         without,
         InputCompositionState::unsupported},
        {"attribute_unsupported",
         {AXError::attributeUnsupported, std::monostate{}},
         withMarked,
         InputCompositionState::unsupported},
        {"error_names_unreadable",
         {AXError::cannotComplete, std::monostate{}},
         std::nullopt,
         InputCompositionState::unknown},
        {"no_value_unsupported",
         {AXError::noValue, std::monostate{}},
         without,
         InputCompositionState::unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop desktop;
        auto& app = desktop.addApplication(pid, "org.example.Notes");
        app.field->set(AXAttribute::markedTextRange, c.value);
        app.field->names = c.names;
        auto target = InputTarget::capture(desktop.services(), false);
        // The fresh query and the evidence stored at capture must agree, as nothing changes in
        // between.
        EXPECT_EQ(target.compositionState(), c.state);
        EXPECT_EQ(target.diagnosticEvidence->compositionState, c.state);
    }
    // The marked range of length 3 would give marked. Trust is withdrawn only after the capture,
    // so the later query must check it again and answer unknown instead of relying on what the
    // capture saw.
    FakeDesktop desktop;
    desktop.addApplication(pid, "org.example.Notes").field->setRange(AXAttribute::markedTextRange, {0, 3});
    auto target = InputTarget::capture(desktop.services(), false);
    desktop.accessibility.trusted = false;
    EXPECT_EQ(target.compositionState(), InputCompositionState::unknown);
}

} // namespace
