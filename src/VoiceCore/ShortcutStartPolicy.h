#pragma once
// Decides, on each permission check, whether the key monitor's keyboard event
// tap should be (re)created now: never while the tap runs; always at the first
// check; afterwards only when listen access or accessibility trust newly
// appeared since the previous check, or when the user asked explicitly.
// A plain value owned by the controller.

namespace VoiceCore {

class ShortcutStartPolicy {
public:
    ShortcutStartPolicy() = default;
    void reset() { *this = ShortcutStartPolicy(); }

    bool shouldAttempt(bool tapEnabled, bool listenPreflight, bool axTrusted, bool explicitRequest);

    friend bool operator==(const ShortcutStartPolicy&, const ShortcutStartPolicy&) = default;

private:
    bool attempted_ = false;
    bool previousListen_ = false;
    bool previousAX_ = false;
};

}  // namespace VoiceCore
