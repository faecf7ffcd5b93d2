/*
 * Connects the desktop objects this structure owns to the insertion environment and to the factory
 * from which a controller makes its services. Outside Wayland the system environment is used as it
 * is; in a Wayland session its route, clipboard and typing functions are replaced. The route
 * questions also record whether the target is a native window, and the clipboard functions read
 * that flag later, so a route must be chosen before each paste. The closures hold a pointer to
 * this object and must not be called after its end.
 */
#include "Hushwright/App/DesktopServices.h"

#include "Hushwright/Input/UnicodeInputTransport.h"

#include <memory>

namespace Hushwright {

SelectionInsertionEnvironment DesktopServices::insertionEnvironment() {
    auto env = SelectionInsertionEnvironment::system(inputServices, board, input);
    if (!Platform::Linux::onWayland(session))
        return env;
    env.route = [this](const InputTarget& target) { return chooseInsertionRoute(routeQuestions(target)); };
    // The clipboard and the paste shortcut of the target whose route was chosen
    // last (the inserter chooses right before it pastes): the X server's for an
    // XWayland window, the Wayland seat's (data-control, our virtual keyboard)
    // for a native one.
    env.clipboardPaste->board = [this]() -> Platform::Pasteboard& {
        // The flag is read at the time of the call, not when the environment is built, so one
        // environment serves both kinds of window. The cast gives both branches a common type.
        return pasteIntoNativeWindow_ ? static_cast<Platform::Pasteboard&>(waylandBoard) : board;
    };
    // Uses the same flag as the board above, which keeps the paste shortcut and the clipboard on
    // the same side.
    env.clipboardPaste->send = [this](std::int32_t pid) {
        return ClipboardPasteTransport::postPaste(
            pasteIntoNativeWindow_ ? static_cast<Platform::SyntheticInput&>(waylandInput) : input, pid);
    };
    // Typing goes through our virtual keyboard; the paste shortcut of an XWayland target through XTest.
    env.eventPostingAllowed = [this] { return input.eventPostingAllowed() || waylandInput.eventPostingAllowed(); };
    env.unicodeText = [this](const std::string& text, std::int32_t pid) {
        return UnicodeInputTransport::send(waylandInput, text, pid);
    };
    env.inputMethodReady = [this] {
        return UnicodeInputTransport::inputMethodDiagnostic(waylandInput).unicodeRouteVerified();
    };
    env.inputMethodDiagnostic = [this]() -> std::optional<VoiceCore::InputMethodDiagnostic> {
        return UnicodeInputTransport::inputMethodDiagnostic(waylandInput);
    };
    // The receipt is made from the field and its selection; when either is missing there is
    // nothing to compare with, and no receipt is returned.
    env.typedReceipt = [](const InputTarget& target,
                          const std::string& text) -> std::optional<VoiceCore::PasteReceipt> {
        if (!target.element || !target.selection)
            return std::nullopt;
        return target.pasteReceipt(text);
    };
    // No value means that the road could not be tried at all, as opposed to the outcome of an
    // attempted insertion.
    env.editableText = [](const InputTarget& target,
                          const std::string& text) -> std::optional<Platform::TextInsertion> {
        if (!target.element)
            return std::nullopt;
        return target.element->insertTextAtCaret(text);
    };
    return env;
}

InsertionRouteQuestions DesktopServices::routeQuestions(const InputTarget& target) {
    InsertionRouteQuestions ask;
    // XWayland marks its own active window; a native one leaves it unset.
    ask.targetOnXServer = [this, &target] {
        // The X server is asked only when connected. Without a front window there, or with one of
        // another process, the target counts as native.
        const auto x11Front = workspace.connected() ? workspace.frontmostApplication() : std::nullopt;
        const bool onXServer = x11Front && x11Front->pid == target.processID;
        // A side effect of asking: the environment's clipboard functions follow this value until
        // the question is asked again, possibly for another target.
        pasteIntoNativeWindow_ = !onXServer;
        return onXServer;
    };
    ask.editableText = [&target] { return target.element && target.element->offersEditableText(); };
    ask.virtualKeyboard = [this] { return waylandInput.eventPostingAllowed(); };
    ask.dataControl = [this] { return waylandBoard.connected(); };
    ask.inputMethodReady = [this] {
        return waylandInput.eventPostingAllowed() &&
               UnicodeInputTransport::inputMethodDiagnostic(waylandInput).unicodeRouteVerified();
    };
    // GTK 3's own paste from the Wayland clipboard fails; the toolkit as AT-SPI reports it.
    ask.gtk3 = [this, &target] {
        // An unknown toolkit answers false, so it does not rule out the paste.
        const auto toolkit = atspiWorkspace.toolkitOf(target.processID);
        return toolkit && Platform::isGtk3(*toolkit);
    };
    return ask;
}

// Asks everything, including the question that sets the paste flag. Braced initialisation runs
// from left to right, and the order of the answers must match the fields of InsertionRouteFacts.
InsertionRouteFacts DesktopServices::routeFacts(const InputTarget& target) {
    const auto ask = routeQuestions(target);
    return {ask.targetOnXServer(), ask.editableText(), ask.virtualKeyboard(),
            ask.dataControl(),     ask.inputMethodReady(), ask.gtk3()};
}

ServiceFactory DesktopServices::factory(bool whisperGPU) {
    // Shared by dictation and the microphone check; each call makes a capture with its own audio
    // engine, while the microphone permission object is common to both.
    auto makeCapture = [this] {
        return std::make_unique<AudioCapture>(std::make_unique<Platform::Linux::PulseAudioEngine>(pulseServer),
                                              microphoneAccess);
    };
    ServiceFactory made;
    made.makeMicrophoneCheckAudio = makeCapture;
    made.makeShortcutMonitor = [this] { return std::make_unique<ShortcutMonitor>(queue, keySource); };
    made.makeInsertion = [this] { return std::make_unique<SafeInsertion>(queue, insertionEnvironment()); };
    made.makeAudio = makeCapture;
    made.makeEngines = [this, whisperGPU] { return std::make_unique<EngineRouter>(queue, whisperGPU); };
    // A router of its own, so that cancelling or loading for the preview works on another object
    // than the one that transcribes.
    made.makePreviewEngines = [this, whisperGPU] { return std::make_unique<EngineRouter>(queue, whisperGPU); };
    made.makeRecordingPreview = [this] { return std::make_unique<RecordingPreview>(queue); };
    return made;
}

} // namespace Hushwright
