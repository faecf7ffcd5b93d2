/*
 * Holds the indicator's display rules as functions without state: each result depends on the
 * arguments alone, so the same input gives the same look, tint, layout or reaction. Most are
 * decisions by dictation state, where the order of the tests sets which condition wins; the others
 * turn sound levels into bar heights and seconds into text. None of them reads a clock or a
 * source, so the caller has to collect the inputs first.
 */
#include "Hushwright/UI/IndicatorRules.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace Hushwright::UI {

// The bars mirror around the middle one: bar 4 reads level 6, bars 3 and 5 read level 5, and the
// outermost read level 2. A history too short for an index leaves that bar at its resting height
// of 4.
void waveformBars(std::span<const float> levels, std::array<double, 9>& heights) noexcept {
    for (int b = 0; b < 9; ++b) {
        const int d = std::abs(b - 4);
        const std::size_t index = std::size_t(6 - d);
        double x = 0;
        if (index < levels.size()) {
            const float level = levels[index];
            // NaN, infinite and negative levels count as silence. The gain of 1.6 reaches full
            // height at a level of 0.625.
            x = std::isfinite(level) && level > 0 ? std::min(double(level) * 1.6, 1.0) : 0;
        }
        // The span shrinks by 3 per step from the middle, so full height is 30 there and 18 at the
        // ends. A level of 0.5 gives x = 0.8, hence 24.8 in the middle and 15.2 at the ends.
        heights[std::size_t(b)] = 4 + (26 - 3 * d) * x;
    }
}

// Falls from 0.95 at the middle bar to 0.47 at bars 0 and 8.
double waveformBarOpacity(int bar) noexcept { return 0.95 - 0.12 * std::abs(bar - 4); }

std::string elapsedText(double seconds) {
    // Bounded before the cast, since converting a double too large for the integer type is
    // undefined. Fractions are cut off and minutes do not roll over into hours: 75.9 gives
    // "01:15", and the upper limit reads "5999:59".
    long long whole = std::isfinite(seconds) && seconds > 0 ? (long long)std::min(seconds, 359999.0) : 0;
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld", whole / 60, whole % 60);
    return text;
}

// Every state has a still form for reduced motion. A size of 0 leaves the choice of size to the
// caller.
IndicatorLook indicatorFor(const IndicatorInput& in) {
    using S = DictationState;
    switch (in.state) {
    case S::idle:
        if (in.warmingUp && !in.reduced)
            return {IndicatorKind::symbol, "waveform", 16, true, IndicatorColor::white, IndicatorMotion::variableColor};
        // Reached while warming up only under reduced motion. With full motion, warming up wins
        // over the ready flash.
        if (in.readyFlash)
            return {IndicatorKind::symbol, "checkmark.circle.fill", 20, true, IndicatorColor::successGreen,
                    in.reduced ? IndicatorMotion::none : IndicatorMotion::popIn};
        return {IndicatorKind::symbol, in.warmingUp ? "hourglass" : "mic", 0, false, IndicatorColor::white};
    case S::recording:
        if (in.reduced) return {IndicatorKind::symbol, "mic.fill", 0, false, IndicatorColor::tint};
        return {IndicatorKind::waveform, "", 0, false, IndicatorColor::white};
    case S::loading:
    case S::transcribing:
    case S::cancelling:
        if (in.reduced) return {IndicatorKind::symbol, "hourglass", 0, false, IndicatorColor::white};
        return {IndicatorKind::symbol, in.state == S::loading ? "waveform" : "ellipsis", 16, true,
                IndicatorColor::white, IndicatorMotion::variableColor};
    // Reduced motion takes away the pop-in only; bounces is set either way.
    case S::completed: {
        IndicatorLook look{IndicatorKind::symbol,
                           in.lastInputRequested ? "checkmark.circle.fill" : in.inputCompletionSymbol,
                           20,
                           true,
                           in.lastInputRequested ? IndicatorColor::successGreen : IndicatorColor::white,
                           in.reduced ? IndicatorMotion::none : IndicatorMotion::popIn};
        look.bounces = true;
        return look;
    }
    case S::failed:
        return {IndicatorKind::symbol, "exclamationmark.triangle.fill", 18, true, IndicatorColor::failureRed};
    }
    return {};
}

// The first match wins: a failure with a settings tab offers settings even when there is a text to
// copy. The test is for the tab being present, so tab 0 counts too.
TrailingControl trailingControl(DictationState state, bool toggleMode, std::optional<int> failureSettingsTab,
                                bool isBusy, bool hasLastText) {
    if (state == DictationState::recording && toggleMode) return TrailingControl::stop;
    if (state == DictationState::failed && failureSettingsTab) return TrailingControl::settings;
    if (!isBusy && hasLastText) return TrailingControl::copy;
    return TrailingControl::none;
}

// Loading, transcribing and cancelling share the white of the default case; the ready flash
// matters only at idle and lastInputRequested only at completed.
Rgb tintFor(DictationState state, bool readyFlash, bool lastInputRequested) {
    // The pill is dark green in either desktop appearance: its accent is the
    // one that reads on dark surfaces.
    constexpr Appearance pill = Appearance::dark;
    switch (state) {
    case DictationState::idle: return readyFlash ? rgb(successGreen) : Rgb{255, 255, 255};
    case DictationState::recording: return resolve(ColorToken::accent, pill);
    case DictationState::completed: return lastInputRequested ? rgb(successGreen) : Rgb{255, 255, 255};
    case DictationState::failed: return rgb(failureRed);
    default: return {255, 255, 255};
    }
}

// Failure is tested first, so its message gets up to five lines whatever the second argument says.
// Streaming text gets two, everything else one.
StatusLayout statusLayout(DictationState state, bool streamingText) {
    if (state == DictationState::failed) return {5, false, false};
    if (streamingText) return {2, true, false};
    return {1, false, true};
}

// The caller adds the counts to running totals, so 1 triggers an effect and 0 leaves it alone. A
// completed state gives haptic feedback in both cases but celebrates only when lastInputRequested
// is set.
Reaction reactionTo(DictationState state, bool lastInputRequested) {
    if (state == DictationState::failed) return {1, 0, HapticPattern::generic};
    if (state == DictationState::completed) return {0, lastInputRequested ? 1 : 0, HapticPattern::levelChange};
    return {};
}

// QML receives these words through the model's state property, so changing one means changing
// whatever compares against it. A value outside the enum reads as "idle".
const char* stateName(DictationState state) {
    switch (state) {
    case DictationState::idle: return "idle";
    case DictationState::recording: return "recording";
    case DictationState::loading: return "loading";
    case DictationState::transcribing: return "transcribing";
    case DictationState::completed: return "completed";
    case DictationState::failed: return "failed";
    case DictationState::cancelling: return "cancelling";
    }
    return "idle";
}

}  // namespace Hushwright::UI
