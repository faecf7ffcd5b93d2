/*
 * Decides which of the preferred languages a recording is transcribed in. resolve wraps
 * whisper.cpp's detection as a function from an audio window to language probabilities and passes
 * it to resolveWith, which holds the rules and knows nothing of whisper.cpp. Detection runs on one
 * or two windows, and the policy turns probabilities and window length into a language or an
 * exception. Cancellation is checked between the slow steps.
 */
#include "Hushwright/Recognition/WhisperLanguageSelection.h"

#include <vector>
#include <whisper.h>

#include "Platform/Cancellation.h"

namespace Hushwright {

using VoiceCore::LanguageConstraintError;
using VoiceCore::LanguageConstraintException;
using VoiceCore::RecognitionLanguage;
namespace Policy = VoiceCore::LanguageConstraintPolicy;

namespace {

constexpr double sampleRate = 16'000.0;

void checkCancelled(const std::function<bool()>& cancelled) {
    if (cancelled && cancelled()) Platform::throwCancellation();
}

}  // namespace

WhisperLanguageSelection WhisperLanguageSelection::resolveWith(
    std::span<const float> samples, const VoiceCore::RecognitionLanguagePreferences& preferences,
    const std::function<bool()>& cancelled, const Detector& detect) {
    checkCancelled(cancelled);
    // Thrown outside the try below, so unusable audio never falls back to a language.
    if (!Policy::usableAudio(samples)) throw LanguageConstraintException(LanguageConstraintError::insufficientAudio);

    const bool oneLanguage = !preferences.secondary || *preferences.secondary == preferences.primary;
    // Detection is skipped when its answer could not matter or the clip is under 12,800 samples.
    if (oneLanguage || samples.size() < minimumDetectionSamples) return {preferences.primary};

    auto judge = [&](std::span<const float> window) {
        checkCancelled(cancelled);
        auto probabilities = detect(window);
        return Policy::select(preferences, probabilities, static_cast<double>(window.size()) / sampleRate);
    };

    try {
        // A 6-second recording of 96,000 samples is judged on samples 0 to 64,000 and then 32,000
        // to 96,000, so the windows may overlap.
        const auto first = judge(samples.first(std::min(samples.size(), detectionWindowSamples)));
        if (samples.size() <= detectionWindowSamples) return {first};
        const auto last = judge(samples.last(detectionWindowSamples));
        if (first != last) throw LanguageConstraintException(LanguageConstraintError::mixedLanguages);
        return {first};
    } catch (const LanguageConstraintException& e) {
        // The policy decides which errors have a fallback; the others go on to the caller.
        // Cancellation is a different exception type and is not caught here.
        if (auto fallback = Policy::fallbackLanguage(e.error(), preferences)) return {*fallback};
        throw;
    }
}

WhisperLanguageSelection WhisperLanguageSelection::resolve(whisper_context* context, std::span<const float> samples,
                                                           const VoiceCore::RecognitionLanguagePreferences& preferences,
                                                           std::int32_t threads,
                                                           const std::function<bool()>& cancelled) {
    auto detect = [&](std::span<const float> window) {
        const auto refuse = [] { return LanguageConstraintException(LanguageConstraintError::selectionRequired); };
        // Detection reads the mel spectrogram that this call leaves in the context, so it must
        // come first.
        if (whisper_pcm_to_mel(context, window.data(), static_cast<int>(window.size()), threads) != 0) throw refuse();
        checkCancelled(cancelled);
        // whisper_lang_max_id is the highest id, not the count, hence one more slot; whisper.cpp
        // writes a probability for each id.
        std::vector<float> probabilities(static_cast<std::size_t>(whisper_lang_max_id()) + 1, 0.0f);
        const int detected = whisper_lang_auto_detect(context, 0, threads, probabilities.data());
        checkCancelled(cancelled);
        if (detected < 0) throw refuse();
        Policy::LanguageProbabilities map;
        for (std::size_t i = 0; i < probabilities.size(); ++i) {
            if (const char* code = whisper_lang_str(static_cast<int>(i))) map[code] = probabilities[i];
        }
        return map;
    };
    return resolveWith(samples, preferences, cancelled, detect);
}

}  // namespace Hushwright
