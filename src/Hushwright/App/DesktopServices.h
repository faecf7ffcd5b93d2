#pragma once
// The desktop a controller runs on: the recording key from the XInput tap,
// AT-SPI and the X11 windows for insertion, the X11 pasteboard and synthetic
// input, the microphone on a PulseAudio server. In a Wayland session the
// frontmost application comes from AT-SPI, and a native Wayland window takes
// the text through its field's editable text, else (wlroots) typed through our
// virtual keyboard, else pasted from the Wayland clipboard (data-control) with
// that keyboard's paste shortcut, never into GTK 3 (XWayland windows keep the
// X11 road); else it is left for copying. The application builds its
// controller on it, and so do the desktop test tools that need the real thing.
// Main thread only; it outlives the controller it serves.

#include <string>

#include "Hushwright/App/ControllerServices.h"
#include "Hushwright/Input/InputTarget.h"
#include "Hushwright/Input/InsertionRoute.h"
#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/AtspiWorkspace.h"
#include "Platform/Linux/DesktopSession.h"
#include "Platform/Linux/PulseAudioEngine.h"
#include "Platform/Linux/WaylandPasteboard.h"
#include "Platform/Linux/WaylandVirtualKeyboard.h"
#include "Platform/Linux/X11Desktop.h"
#include "Platform/Linux/X11Pasteboard.h"
#include "Platform/Linux/XInputKeyEventSource.h"
#include "Platform/MainQueue.h"

namespace Hushwright {

struct DesktopServices {
    // An empty `pulseServer` is the desktop's own sound server.
    explicit DesktopServices(Platform::MainQueue& mainQueue, std::string pulseServer = {},
                             Platform::Linux::DesktopSession desktopSession = Platform::Linux::detectDesktopSession())
        : queue(mainQueue), pulseServer(pulseServer), session(std::move(desktopSession)),
          microphoneAccess(std::move(pulseServer)) {}
    DesktopServices(const DesktopServices&) = delete;
    DesktopServices& operator=(const DesktopServices&) = delete;

    SelectionInsertionEnvironment insertionEnvironment();
    // What decides a Wayland session's route into this target, as questions
    // the route choice asks only as far as it needs them, or all answered; the
    // clipboard route that follows pastes through this target's clipboard.
    // `target` must outlive the questions.
    InsertionRouteQuestions routeQuestions(const InputTarget& target);
    InsertionRouteFacts routeFacts(const InputTarget& target);
    // Capture and the microphone check, the recording key, insertion, the
    // engines (Whisper on the GPU when `whisperGPU`) and the preview.
    ServiceFactory factory(bool whisperGPU);

    Platform::MainQueue& queue;
    const std::string pulseServer;
    const Platform::Linux::DesktopSession session;
    Platform::Linux::XInputKeyEventSource keySource;
    Platform::AtspiAccessibility accessibility;
    Platform::X11Workspace workspace;
    Platform::X11Pasteboard board;
    Platform::X11SyntheticInput input;
    Platform::Linux::WaylandSyntheticInput waylandInput{session.waylandDisplay};
    Platform::Linux::WaylandPasteboard waylandBoard{session.waylandDisplay};
    Platform::AtspiWorkspace atspiWorkspace;
    InputServices inputServices{accessibility, Platform::Linux::onWayland(session)
                                                   ? static_cast<Platform::Workspace&>(atspiWorkspace)
                                                   : workspace};
    Platform::Linux::PulseMicrophoneAuthorization microphoneAccess;

private:
    // Set with the route facts, for the clipboard route that follows them.
    bool pasteIntoNativeWindow_ = false;
};

} // namespace Hushwright
