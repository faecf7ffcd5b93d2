#pragma once
// The desktop's answers to "may we?": microphone access, accessibility trust,
// listening to keys and posting synthetic input. Each call may block for a
// long time (a hung sound server or bus), so callers run them off the main
// thread under a deadline.
//
//   auto probes = Platform::makePermissionProbes();
//   bool mic = probes->microphoneAuthorized();   // a sound server with a default source answers
//
// Thread rule: calls are synchronous and may come from any thread, one at a time.

#include <memory>

namespace Platform {

class PermissionProbes {
public:
    virtual ~PermissionProbes() = default;
    // A sound server answers and has a default source.
    virtual bool microphoneAuthorized() = 0;
    // The accessibility bus answers and accessibility is enabled on it.
    virtual bool accessibilityTrusted() = 0;
    // Turns the desktop's accessibility switch on (the bus's IsEnabled, and
    // the desktop's own setting where it has one), so that toolkits that
    // wait for it expose their fields; true when the bus reports it on.
    virtual bool enableAccessibility() { return accessibilityTrusted(); }
    // Our key-event selection is possible on the display.
    virtual bool listenPreflight() = 0;
    // Synthetic key events can be posted.
    virtual bool postingAvailable() = 0;
};

// The Linux backend: PulseAudio, the AT-SPI bus, XInput2 and XTest.
std::unique_ptr<PermissionProbes> makePermissionProbes();

}  // namespace Platform
