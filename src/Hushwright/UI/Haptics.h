#pragma once
// Haptic taps. Linux desktops have no haptic performer: the default one does
// nothing; tests count the taps.

namespace Hushwright::UI {

enum class HapticPattern { generic, levelChange };

class HapticFeedback {
public:
    virtual ~HapticFeedback() = default;
    virtual void perform(HapticPattern pattern) = 0;
};

class NoHapticFeedback final : public HapticFeedback {
public:
    void perform(HapticPattern) override {}
};

}  // namespace Hushwright::UI
