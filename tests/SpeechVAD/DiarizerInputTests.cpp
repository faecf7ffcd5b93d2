// What every diarizer entry does with audio that holds samples that are not finite
// numbers: it refuses them with one wording before any model sees them, and a
// streaming session keeps nothing of the refused piece.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "SpeechVAD/DiarizationPipeline.h"
#include "SpeechVAD/EndToEndDiarizationSupport.h"
#include "SpeechVAD/Nemotron3Diarizer.h"
#include "SpeechVAD/Nemotron3StreamingSession.h"
#include "SpeechVAD/SortformerDiarizer.h"
#include "SpeechVAD/SortformerStreamingSession.h"
#include "support/ErrorText.h"

using namespace SpeechVAD;
using TestSupport::errorText;

namespace {

// Matched as a substring, so an entry may put its own text around this wording.
const std::string kRefused = "audio contains samples that are not finite numbers";

// 5 s at 16 kHz of a quiet tone with one bad sample at `at` (or every sample bad).
std::vector<float> damaged(float bad, std::optional<std::size_t> at) {
    // 5 s x 16000 gives 80000 samples, so `at` must lie in 0 ... 79999.
    auto audio = EndToEndSupport::turnsAudio(5.0);
    // Tests whether a position was given, not its value: position 0 is a valid one and damages
    // only the first sample.
    if (at) {
        audio[*at] = bad;
    } else {
        std::fill(audio.begin(), audio.end(), bad);
    }
    return audio;
}

} // namespace

// Runs each entry on every kind of damaged audio and compares counters taken before and after the
// call, then runs the same objects on finite audio. The second part keeps the first honest: an
// entry that refused everything would fail there.
TEST(DiarizerInput, EveryEntryRefusesSamplesThatAreNotFinite) {
    // Both stages raise this one counter, so a call to either shows up in the pipeline's entries.
    int pyannoteCalls = 0;
    PyannoteDiarizationPipeline::Stages stages;
    stages.segment = [&](const MLXCommon::Array& batch) {
        ++pyannoteCalls;
        return MLXCommon::Array::zeros({batch.dim(0), 589, 7});
    };
    stages.embed = [&](const std::vector<float>&) -> std::optional<std::vector<float>> {
        ++pyannoteCalls;
        return std::vector<float>(256, 1.0f);
    };
    PyannoteDiarizationPipeline pyannote(stages, 16000);

    const auto sortformerConfig = SortformerConfig::streaming();
    auto sortformerModel = std::make_shared<EndToEndSupport::ScriptedSortformerModel>(sortformerConfig);
    SortformerDiarizer sortformer(std::make_shared<SortformerCoreMLModel>(sortformerModel, sortformerConfig),
                                  sortformerConfig);
    // The diarizer and its session are checked through the same model's call counter, which is why
    // the test compares differences and not totals.
    auto sortformerSession = sortformer.makeStreamingSession();

    auto nemotronBackend = std::make_shared<EndToEndSupport::InputFunctionBackend>();
    Nemotron3Diarizer nemotron(nemotronBackend);
    auto nemotronSession = nemotron.makeStreamingSession(10, 0);

    // One way into a diarizer with its probes. `keptSamples` stays empty for entries that are not
    // sessions, and the loops below use that to tell the two kinds apart.
    struct Entry {
        const char* name;
        std::function<void(const std::vector<float>&)> run;
        std::function<std::size_t()> modelCalls;
        std::function<std::int64_t()> keptSamples;  // a session's samples so far
    };
    // The lambdas capture by reference, so the entries share the objects above and their state
    // carries over from case to case. The 48 kHz entry gets the same 80000 samples, which then
    // count as about 1.67 s. Nemotron 3 adds head and pre-encoder calls, so reaching either one
    // counts.
    const Entry entries[] = {
        {"segmentation pipeline", [&](const auto& a) { pyannote.diarize(a, 16000, DiarizationConfig::defaultConfig()); },
         [&] { return static_cast<std::size_t>(pyannoteCalls); }, {}},
        {"segmentation pipeline at 48 kHz", [&](const auto& a) { pyannote.diarize(a, 48000); },
         [&] { return static_cast<std::size_t>(pyannoteCalls); }, {}},
        {"speaker extraction",
         [&](const auto& a) { pyannote.extractSpeaker(a, 16000, std::vector<float>(256, 1.0f)); },
         [&] { return static_cast<std::size_t>(pyannoteCalls); }, {}},
        {"Sortformer", [&](const auto& a) { sortformer.diarize(a, 16000, DiarizationConfig::sortformer()); },
         [&] { return sortformerModel->calls; }, {}},
        {"Sortformer session", [&](const auto& a) { sortformerSession->push(a); },
         [&] { return sortformerModel->calls; }, [&] { return sortformerSession->totalSamples(); }},
        {"Nemotron 3", [&](const auto& a) { nemotron.diarize(a, 16000); },
         [&] { return nemotronBackend->validLengths.size() + nemotronBackend->preencodeInputs.size(); }, {}},
        {"Nemotron 3 session", [&](const auto& a) { nemotronSession->push(a); },
         [&] { return nemotronBackend->validLengths.size() + nemotronBackend->preencodeInputs.size(); },
         [&] { return nemotronSession->bufferedSamples(); }},
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Covers all samples bad, then a single one in the middle (40000, at 2.5 s), the very first
    // and the very last, so a check that skips either end of the audio is caught.
    const std::pair<float, std::optional<std::size_t>> bad[] = {{nan, std::nullopt}, {nan, 40000}, {inf, 0}, {-inf, 79999}};
    for (const auto& entry : entries) {
        for (const auto& [value, at] : bad) {
            SCOPED_TRACE(std::string(entry.name) + " " + std::to_string(value) + (at ? " at one sample" : " everywhere"));
            // Taken before the call, because earlier entries may already have raised a shared
            // counter.
            const auto calls = entry.modelCalls();
            const auto kept = entry.keptSamples ? entry.keptSamples() : 0;
            // If nothing is thrown the text lacks the wording, so a missing refusal fails here
            // too.
            const std::string text = errorText([&] { entry.run(damaged(value, at)); });
            EXPECT_NE(text.find(kRefused), std::string::npos) << text;
            EXPECT_EQ(entry.modelCalls(), calls);
            if (entry.keptSamples) {
                EXPECT_EQ(entry.keptSamples(), kept);
            }
        }
    }
    // Finite audio still runs every entry.
    for (const auto& entry : entries) {
        // The sessions here are those that refused the damaged pieces, so this also shows that
        // they still accept audio afterwards.
        const auto calls = entry.modelCalls();
        EXPECT_EQ(errorText([&] { entry.run(EndToEndSupport::turnsAudio(5.0)); }), "no error") << entry.name;
        // A session only has to take the piece without an error; whether one push already reaches
        // the model is not asserted.
        if (!entry.keptSamples) {
            EXPECT_GT(entry.modelCalls(), calls) << entry.name;
        }
    }
}
