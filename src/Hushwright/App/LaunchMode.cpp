/*
 * Turns the identity and the argument list into one Decision by testing the switches from top to
 * bottom; the first match wins. It reads no other state, so the same input gives the same mode.
 */
#include "Hushwright/App/LaunchMode.h"

namespace Hushwright::LaunchMode {

bool isDiagnosticCopy(std::string_view identity) {
    return identity == diagnosticIdentity;
}

Decision decide(bool diagnosticCopy, const std::vector<std::string>& arguments) {
    // An absent first argument becomes an empty view, which matches no switch and ends in the
    // normal start unless the copy is diagnostic.
    const std::string_view first = arguments.size() >= 2 ? std::string_view(arguments[1]) : std::string_view();
    const bool withValue = arguments.size() == 3;
    if (diagnosticCopy &&
        (arguments.size() < 2 || (first != "--preview-ui" && first != "--render-ui" && first != "--verify-menu-popover")))
        return {Mode::refused, false};
    if (first == "--verify-menu-popover" && withValue)
        return diagnosticCopy ? Decision{Mode::verifyMenuPopover, true} : Decision{Mode::refused, false};
    if (first == "--preview-ui")
        return diagnosticCopy ? Decision{Mode::previewUI, true} : Decision{Mode::refused, false};
    // A wrong count falls through: this switch without its path makes two arguments, not three,
    // and reaches the normal start.
    if (first == "--apply-local-update" && withValue)
        return {Mode::applyLocalUpdate, false};
    if (first == "--diagnose")
        return {Mode::diagnose, false};
    if (first == "--diagnose-preview")
        return {Mode::diagnosePreview, false};
    if (first == "--update-selftest")
        return {Mode::updateSelfTest, false};
    if (first == "--verify-fn-input")
        return {Mode::verifyFnInput, true};
    if (first == "--render-ui" && withValue)
        return {Mode::renderUI, true};
    if (first == "--recording-key")
        return {Mode::recordingKey, false};
    return {Mode::normal, true};
}

} // namespace Hushwright::LaunchMode
