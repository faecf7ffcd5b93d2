#pragma once
// The one language whisper.cpp is told before a transcription: the first
// language when only one is allowed (or the audio is too short to judge),
// otherwise what detection on the first and, for recordings over 4 seconds,
// the last 4 seconds picks. Uncertain or disagreeing detections fall back to
// the first language; unusable audio and cancellation fail.
//
//   auto choice = WhisperLanguageSelection::resolve(ctx, samples, prefs, threads, [&] { return flag.isCancelled(); });
//   params.language = choice.language == RecognitionLanguage::japanese ? "ja" : "en";
//
// Runs on the engine router's executor, inside the Whisper engine's transcribe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "VoiceCore/LanguageConstraintPolicy.h"
#include "VoiceCore/RecognitionLanguage.h"

struct whisper_context;

namespace Hushwright {

struct WhisperLanguageSelection {
    static constexpr std::size_t detectionWindowSamples = 64'000;  // 4 s at 16 kHz
    static constexpr std::size_t minimumDetectionSamples = 12'800;  // 0.8 s

    VoiceCore::RecognitionLanguage language;

    // Throws LanguageConstraintException (insufficientAudio, unexpectedScript)
    // or Platform::CancellationError.
    static WhisperLanguageSelection resolve(whisper_context* context, std::span<const float> samples,
                                            const VoiceCore::RecognitionLanguagePreferences& preferences,
                                            std::int32_t threads, const std::function<bool()>& cancelled);

    // Language probabilities of one window; throws
    // LanguageConstraintException(selectionRequired) when detection fails.
    using Detector = std::function<VoiceCore::LanguageConstraintPolicy::LanguageProbabilities(std::span<const float>)>;

    // The same rules with the detection supplied: resolve() passes whisper.cpp's.
    static WhisperLanguageSelection resolveWith(std::span<const float> samples,
                                                const VoiceCore::RecognitionLanguagePreferences& preferences,
                                                const std::function<bool()>& cancelled, const Detector& detect);
};

}  // namespace Hushwright
