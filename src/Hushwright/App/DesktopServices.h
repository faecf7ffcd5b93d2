#pragma once
// The desktop a controller runs on: the recording key from the XInput tap,
// AT-SPI and the X11 windows for insertion, the X11 pasteboard and synthetic
// input, the microphone on a PulseAudio server. The application builds its
// controller on it, and so do the desktop test tools that need the real thing.
// Main thread only; it outlives the controller it serves.

#include <string>

#include "Hushwright/App/ControllerServices.h"
#include "Hushwright/Input/InputTarget.h"
#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/PulseAudioEngine.h"
#include "Platform/Linux/X11Desktop.h"
#include "Platform/Linux/X11Pasteboard.h"
#include "Platform/Linux/XInputKeyEventSource.h"
#include "Platform/MainQueue.h"

namespace Hushwright {

struct DesktopServices {
    // An empty `pulseServer` is the desktop's own sound server.
    explicit DesktopServices(Platform::MainQueue& mainQueue, std::string pulseServer = {})
        : queue(mainQueue), pulseServer(pulseServer), microphoneAccess(std::move(pulseServer)) {}
    DesktopServices(const DesktopServices&) = delete;
    DesktopServices& operator=(const DesktopServices&) = delete;

    SelectionInsertionEnvironment insertionEnvironment() {
        return SelectionInsertionEnvironment::system(inputServices, board, input);
    }
    // Capture and the microphone check, the recording key, insertion, the
    // engines (Whisper on the GPU when `whisperGPU`) and the preview.
    ServiceFactory factory(bool whisperGPU);

    Platform::MainQueue& queue;
    const std::string pulseServer;
    Platform::Linux::XInputKeyEventSource keySource;
    Platform::AtspiAccessibility accessibility;
    Platform::X11Workspace workspace;
    Platform::X11Pasteboard board;
    Platform::X11SyntheticInput input;
    InputServices inputServices{accessibility, workspace};
    Platform::Linux::PulseMicrophoneAuthorization microphoneAccess;
};

} // namespace Hushwright
