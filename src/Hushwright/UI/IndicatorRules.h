#pragma once
// The recording indicator's derived values: pure functions of what the
// controller publishes.
//
//   std::array<double, 9> bars;
//   UI::waveformBars(levels, bars);          // 4 ... 30 points, no allocation
//   UI::elapsedText(125.0);                  // "02:05"

#include <array>
#include <optional>
#include <span>
#include <string>

#include "Hushwright/UI/DesignTokens.h"
#include "Hushwright/UI/Haptics.h"
#include "Hushwright/UI/IndicatorSource.h"

namespace Hushwright::UI {

inline constexpr std::uint32_t pillGreen = 0x202B24;
inline constexpr std::uint32_t successGreen = 0x48A876;
inline constexpr std::uint32_t failureRed = 0xD65C54;

// Nine bar heights from the seven latest levels; a missing, NaN or negative
// level counts as 0, one above 1 as 1.
void waveformBars(std::span<const float> levels, std::array<double, 9>& heights) noexcept;
double waveformBarOpacity(int bar) noexcept;

// "%02d:%02d" of the whole seconds; negative or not finite reads 00:00.
std::string elapsedText(double seconds);

enum class IndicatorKind { symbol, waveform };
enum class IndicatorMotion { none, variableColor, popIn };
enum class IndicatorColor { white, tint, successGreen, failureRed };

struct IndicatorLook {
    IndicatorKind kind = IndicatorKind::symbol;
    std::string symbol;
    int size = 0;            // points; 0 = the default size
    bool semibold = false;
    IndicatorColor color = IndicatorColor::white;
    IndicatorMotion motion = IndicatorMotion::none;
    bool bounces = false;    // bounces once per celebration, also under reduced motion
    friend bool operator==(const IndicatorLook&, const IndicatorLook&) = default;
};

struct IndicatorInput {
    DictationState state = DictationState::idle;
    bool warmingUp = false;
    bool readyFlash = false;
    bool reduced = false;
    bool lastInputRequested = false;
    std::string inputCompletionSymbol = "doc.text";
};
IndicatorLook indicatorFor(const IndicatorInput& in);

enum class TrailingControl { none, stop, settings, copy };
TrailingControl trailingControl(DictationState state, bool toggleMode, std::optional<int> failureSettingsTab,
                                bool isBusy, bool hasLastText);

Rgb tintFor(DictationState state, bool readyFlash, bool lastInputRequested);

struct StatusLayout {
    int maxLines = 1;
    bool elideHead = false;
    bool mayShrink = true;
};
StatusLayout statusLayout(DictationState state, bool streamingText);

// What one reaction to a state adds: a shake, a celebration, a haptic tap.
struct Reaction {
    int shake = 0;
    int celebration = 0;
    std::optional<HapticPattern> haptic;
};
Reaction reactionTo(DictationState state, bool lastInputRequested);

const char* stateName(DictationState state);

}  // namespace Hushwright::UI
