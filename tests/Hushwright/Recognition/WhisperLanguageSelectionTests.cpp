/*
 * Checks how the language for a Whisper run is chosen, with the detector replaced by a function
 * from the test. resolveWith refuses unusable audio, then returns the primary language or asks the
 * detector about the first and perhaps the last four seconds, and it watches for cancellation
 * along the way. Recorder plays the detector: it notes each window it gets and answers from a
 * list, so a test can see both the choice and how many detections it cost.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Hushwright/Recognition/WhisperLanguageSelection.h"
#include "Platform/Cancellation.h"

using Hushwright::WhisperLanguageSelection;
using VoiceCore::LanguageConstraintError;
using VoiceCore::LanguageConstraintException;
using VoiceCore::RecognitionLanguage;
using VoiceCore::RecognitionLanguagePreferences;
using Probabilities = VoiceCore::LanguageConstraintPolicy::LanguageProbabilities;

namespace {

const RecognitionLanguagePreferences japaneseOnly{RecognitionLanguage::japanese};
const RecognitionLanguagePreferences japaneseThenEnglish{RecognitionLanguage::japanese, RecognitionLanguage::english};
const Probabilities english{{"en", 0.9f}, {"ja", 0.05f}};
const Probabilities japanese{{"ja", 0.9f}, {"en", 0.05f}};
// A language outside the preferences is on top, with the two candidates tied below it.
const Probabilities german{{"de", 0.8f}, {"en", 0.1f}, {"ja", 0.1f}};

// Loud audio whose first sample marks where a window starts: sample i is
// 0.1 + i * 1e-6, so a window's first value tells its offset.
std::vector<float> loud(std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = 0.1f + static_cast<float>(i) * 1e-6f;
    return s;
}

struct Recorder {
    std::vector<std::pair<std::size_t, float>> windows;  // size, first sample
    std::vector<Probabilities> answers;
    // The function keeps a pointer to this Recorder, so the Recorder has to outlive it and must
    // not be moved meanwhile.
    WhisperLanguageSelection::Detector detector() {
        return [this](std::span<const float> w) {
            windows.emplace_back(w.size(), w.empty() ? 0.0f : w.front());
            // The last answer repeats once the list runs out: with one answer, the first and
            // second windows both get it. An empty list makes at throw out_of_range.
            auto answer = answers.at(std::min(windows.size() - 1, answers.size() - 1));
            return answer;
        };
    }
};

LanguageConstraintError refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const LanguageConstraintException& e) {
        return e.error();
    }
    ADD_FAILURE() << "no LanguageConstraintException";
    // Reached only after the failure is recorded; no test here expects this value.
    return LanguageConstraintError::qwenSelectionRequired;
}

}  // namespace

TEST(WhisperLanguageSelection, ChoosesFromDetectionOfTheFirstAndLastWindows) {
    struct Case {
        const char* name;
        std::size_t samples;
        RecognitionLanguagePreferences preferences;
        std::vector<Probabilities> answers;
        RecognitionLanguage expected;
        std::size_t detections;
    };
    // At 16 kHz a window is 64,000 samples, so 50,000 and 64,000 need one detection and 100,000
    // two. 10,000 samples are 0.625 s, too short to judge but not refused. The second language
    // wins only where each judged window has it on top; a disagreement or a third language gives
    // the primary. In the row with an unsure beginning, the japanese answer is listed but never
    // asked for.
    const std::vector<Case> cases{
        {"one language: no detection", 48'000, japaneseOnly, {english}, RecognitionLanguage::japanese, 0},
        {"under 0.8 s: primary without detection", 10'000, japaneseThenEnglish, {english},
         RecognitionLanguage::japanese, 0},
        {"one window decides", 50'000, japaneseThenEnglish, {english}, RecognitionLanguage::english, 1},
        {"both windows agree", 100'000, japaneseThenEnglish, {english, english}, RecognitionLanguage::english, 2},
        {"beginning en, end ja: primary", 100'000, japaneseThenEnglish, {english, japanese},
         RecognitionLanguage::japanese, 2},
        {"beginning ja, end en: primary", 100'000, japaneseThenEnglish, {japanese, english},
         RecognitionLanguage::japanese, 2},
        {"a third language on top: primary", 50'000, japaneseThenEnglish, {german}, RecognitionLanguage::japanese, 1},
        {"first window unsure: primary, end not judged", 100'000,
         RecognitionLanguagePreferences(RecognitionLanguage::english, RecognitionLanguage::japanese), {german, japanese},
         RecognitionLanguage::english, 1},
        {"exactly one window", 64'000, japaneseThenEnglish, {english}, RecognitionLanguage::english, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder{{}, c.answers};
        const auto samples = loud(c.samples);
        auto choice = WhisperLanguageSelection::resolveWith(samples, c.preferences, {}, recorder.detector());
        EXPECT_EQ(choice.language, c.expected);
        EXPECT_EQ(recorder.windows.size(), c.detections);
    }
}

TEST(WhisperLanguageSelection, JudgesTheFirstAndTheLastFourSeconds) {
    Recorder recorder{{}, {english}};
    const auto samples = loud(100'000);
    WhisperLanguageSelection::resolveWith(samples, japaneseThenEnglish, {}, recorder.detector());
    ASSERT_EQ(recorder.windows.size(), 2u);
    EXPECT_EQ(recorder.windows[0], std::make_pair(std::size_t{64'000}, samples[0]));
    // The last window starts at 100,000 - 64,000 = 36,000, so it overlaps the first by 28,000
    // samples. The value there is about 0.136, against 0.1 at the start.
    EXPECT_EQ(recorder.windows[1], std::make_pair(std::size_t{64'000}, samples[100'000 - 64'000]));
}

TEST(WhisperLanguageSelection, UnusableAudioFailsWhateverThePreferences) {
    std::vector<float> withNaN = loud(48'000);
    withNaN[100] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> withInfinity = loud(48'000);
    withInfinity[7] = std::numeric_limits<float>::infinity();
    // One NaN or infinity among 48,000 samples is enough, and silence is refused despite its
    // length.
    const std::vector<std::pair<const char*, std::vector<float>>> inputs{
        {"empty", {}},
        {"3,000 samples", loud(3'000)},
        {"silence", std::vector<float>(48'000, 0.0f)},
        {"NaN", withNaN},
        {"infinity", withInfinity},
    };
    for (const auto& [name, samples] : inputs) {
        // A single language needs no detection, yet its audio is checked all the same.
        for (const auto& preferences : {japaneseOnly, japaneseThenEnglish}) {
            SCOPED_TRACE(name);
            Recorder recorder{{}, {english}};
            EXPECT_EQ(refusal([&] {
                          WhisperLanguageSelection::resolveWith(samples, preferences, {}, recorder.detector());
                      }),
                      LanguageConstraintError::insufficientAudio);
            EXPECT_TRUE(recorder.windows.empty());
        }
    }
}

TEST(WhisperLanguageSelection, DetectionFailureFallsBackButOtherErrorsPassOn) {
    const auto samples = loud(50'000);
    auto failing = [](LanguageConstraintError e) {
        // The error is captured by value because the parameter is gone when the inner function
        // runs. The return type is written out since a body that only throws would otherwise
        // return void.
        return [e](std::span<const float>) -> Probabilities { throw LanguageConstraintException(e); };
    };
    // selectionRequired from the detector is taken as no decision and gives the primary language;
    // the other two errors below reach the caller unchanged.
    EXPECT_EQ(WhisperLanguageSelection::resolveWith(samples, japaneseThenEnglish, {},
                                                    failing(LanguageConstraintError::selectionRequired))
                  .language,
              RecognitionLanguage::japanese);
    EXPECT_EQ(refusal([&] {
                  WhisperLanguageSelection::resolveWith(samples, japaneseThenEnglish, {},
                                                        failing(LanguageConstraintError::unexpectedScript));
              }),
              LanguageConstraintError::unexpectedScript);
    EXPECT_THROW(WhisperLanguageSelection::resolveWith(samples, japaneseThenEnglish, {},
                                                       [](std::span<const float>) -> Probabilities {
                                                           throw std::runtime_error("detector broke");
                                                       }),
                 std::runtime_error);
}

TEST(WhisperLanguageSelection, CancellationIsReportedAsSuch) {
    const auto samples = loud(100'000);
    bool cancelled = true;
    Recorder before{{}, {english}};
    // One language would need no detection, and the cancel is still seen.
    EXPECT_THROW(WhisperLanguageSelection::resolveWith(samples, japaneseOnly, [&] { return cancelled; },
                                                       before.detector()),
                 Platform::CancellationError);

    // Set during the first detection: the second window is never judged.
    cancelled = false;
    int detections = 0;
    // The flag is captured by reference, so the change made inside the detector is seen by the
    // next check.
    EXPECT_THROW(WhisperLanguageSelection::resolveWith(samples, japaneseThenEnglish, [&] { return cancelled; },
                                                       [&](std::span<const float>) {
                                                           ++detections;
                                                           cancelled = true;
                                                           return english;
                                                       }),
                 Platform::CancellationError);
    // 100,000 samples would take two detections; a count of 1 shows that the check comes between
    // them.
    EXPECT_EQ(detections, 1);
}
