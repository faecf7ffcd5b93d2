/*
 * Checks how a launch mode is chosen from two inputs: whether the running copy is the diagnostic
 * one, and its command line. A table drives decide() and compares mode and font together as one
 * Decision. A separate test pins down which identity string counts as the diagnostic copy, the
 * answer that the table feeds in as a plain bool.
 */
#include "Hushwright/App/LaunchMode.h"

#include <gtest/gtest.h>

using namespace Hushwright::LaunchMode;

TEST(LaunchMode, DispatchTable) {
    struct Case {
        bool diagnostic;
        std::vector<std::string> arguments;
        Mode mode;
        // Goes with the mode: in these rows refused is always false and normal always true,
        // whichever copy asks.
        bool font;
    };
    // The argument count matters as much as the switch. For the normal copy, --apply-local-update
    // with one path gives applyLocalUpdate, but with no path or an extra one it falls back to
    // normal. The same switch can also differ by copy: --preview-ui is previewUI for the
    // diagnostic copy and refused for the normal one.
    const std::vector<Case> cases = {
        {false, {"hw"}, Mode::normal, true},
        {true, {"hw"}, Mode::refused, false},
        {true, {"hw", "--diagnose", "a", "b", "c", "d"}, Mode::refused, false},
        {true, {"hw", "--apply-local-update", "/t"}, Mode::refused, false},
        {true, {"hw", "--update-selftest"}, Mode::refused, false},
        {true, {"hw", "--verify-menu-popover", "/out"}, Mode::verifyMenuPopover, true},
        {true, {"hw", "--verify-menu-popover"}, Mode::normal, true},
        {true, {"hw", "--render-ui"}, Mode::normal, true},
        {true, {"hw", "--render-ui", "/out"}, Mode::renderUI, true},
        {true, {"hw", "--preview-ui"}, Mode::previewUI, true},
        {false, {"hw", "--preview-ui"}, Mode::refused, false},
        {false, {"hw", "--verify-menu-popover", "/out"}, Mode::refused, false},
        {false, {"hw", "--verify-menu-popover"}, Mode::normal, true},
        {false, {"hw", "--apply-local-update", "/t"}, Mode::applyLocalUpdate, false},
        {false, {"hw", "--apply-local-update", "/t", "extra"}, Mode::normal, true},
        {false, {"hw", "--apply-local-update"}, Mode::normal, true},
        {false, {"hw", "--diagnose", "a", "b", "c", "d"}, Mode::diagnose, false},
        {false, {"hw", "--diagnose-preview"}, Mode::diagnosePreview, false},
        {false, {"hw", "--update-selftest", "/f", "1.0", "7"}, Mode::updateSelfTest, false},
        {false, {"hw", "--verify-fn-input"}, Mode::verifyFnInput, true},
        {false, {"hw", "--render-ui", "/out"}, Mode::renderUI, true},
        {false, {"hw", "--render-ui"}, Mode::normal, true},
        {false, {"hw", "--recording-key", "press"}, Mode::recordingKey, false},
        {false, {"hw", "--recording-key"}, Mode::recordingKey, false},  // its own usage line
        {true, {"hw", "--recording-key", "press"}, Mode::refused, false},
        {false, {"hw", "--unknown"}, Mode::normal, true},
        {false, {"hw", "x", "--diagnose"}, Mode::normal, true},  // only the first argument selects
        {false, {"hw", "--DIAGNOSE"}, Mode::normal, true},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.arguments)
            line += a + " ";
        // Names the failing row by its copy and command line, since all rows share one EXPECT.
        SCOPED_TRACE((c.diagnostic ? "diagnostic: " : "normal: ") + line);
        EXPECT_EQ(decide(c.diagnostic, c.arguments), (Decision{c.mode, c.font}));
    }
}

// The match covers the whole string and its case: the shorter normal identity, an empty one and a
// capital D all fail.
TEST(LaunchMode, OnlyTheExactIdentityIsTheDiagnosticCopy) {
    EXPECT_TRUE(isDiagnosticCopy("local.personal.Hushwright.diagnostic"));
    EXPECT_FALSE(isDiagnosticCopy("local.personal.Hushwright"));
    EXPECT_FALSE(isDiagnosticCopy(""));
    EXPECT_FALSE(isDiagnosticCopy("local.personal.Hushwright.Diagnostic"));
}
