#pragma once
// The desktop's own permission prompts, as the setup sheet asks for them:
// the microphone access status and request, the listen-event request and the
// accessibility trust prompt. Linux desktops have none of these: audio access
// is never undetermined (a sound server answers or it does not), X11 lets any
// client listen, and AT-SPI is switched on in the desktop's settings. So the
// desktop's implementation reports the microphone as decided and asks nothing;
// the sheet then opens the matching settings instead.
//
//   Platform::DesktopPermissionPrompts prompts;
//   if (prompts.microphoneStatus() == MicrophoneStatus::notDetermined) prompts.requestMicrophoneAccess(done);
//
// Main thread; a request's completion may run on any thread.

#include <functional>

namespace Platform {

class PermissionPrompts {
public:
    enum class MicrophoneStatus { notDetermined, denied, restricted, authorized };
    virtual ~PermissionPrompts() = default;
    virtual MicrophoneStatus microphoneStatus() = 0;
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> completion) = 0;
    virtual void requestListenEventAccess() = 0;
    virtual void promptAccessibilityTrust() = 0;
};

class DesktopPermissionPrompts final : public PermissionPrompts {
public:
    // Decided either way; the controller's check says which.
    MicrophoneStatus microphoneStatus() override { return MicrophoneStatus::denied; }
    void requestMicrophoneAccess(std::function<void(bool)> completion) override {
        if (completion) completion(false);
    }
    void requestListenEventAccess() override {}
    void promptAccessibilityTrust() override {}
};

}  // namespace Platform
