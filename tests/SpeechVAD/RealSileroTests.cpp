// The Silero detector on its real weights (converted from the shipped ONNX file) over
// synthetic speech: silence, speech, white noise, speech.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "AudioCommon/AudioFileLoader.h"
#include "SpeechVAD/SileroVADModel.h"
#include "SpeechVAD/StreamingVADProcessor.h"
#include "SpeechVAD/VADTestSupport.h"
#include "support/ModelFixtures.h"

using namespace SpeechVAD;
namespace fs = std::filesystem;

namespace {

// Start and end in seconds from the beginning of the recording.
struct Span {
    float start, end;
};

struct Recording {
    std::vector<float> samples;  // 16 kHz
    std::vector<Span> speech;
    Span noise;
};

// Throws on a non-zero status, so a missing tool or a failed conversion stops the test at its
// cause rather than later as an unreadable file.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The synthesiser's file is converted by sox to 16 kHz mono before loading. Name and text are
// placed between single quotes on a shell command line, so neither may contain an apostrophe.
std::vector<float> spoken(const fs::path& dir, const std::string& name, const std::string& text) {
    const auto raw = dir / (name + "-22k.wav");
    const auto wav = dir / (name + ".wav");
    run("espeak-ng -v en -s 150 -w '" + raw.string() + "' '" + text + "'");
    run("sox '" + raw.string() + "' -r 16000 -c 1 '" + wav.string() + "'");
    return AudioCommon::AudioFileLoader::load(wav, 16000);
}

// The stretch between the first and the last sample that is clearly not silence.
Span active(const std::vector<float>& clip, std::size_t offset) {
    // Trims from both ends using a threshold of 0.01. For a clip with nothing above it, first runs
    // to the end and the span is empty.
    std::size_t first = 0, last = clip.size();
    while (first < clip.size() && std::abs(clip[first]) < 0.01f) ++first;
    while (last > first && std::abs(clip[last - 1]) < 0.01f) --last;
    // The offset is the number of samples already ahead of the clip. With 32000 ahead and 800
    // quiet ones at its front, the speech starts at 2.05 s.
    return {static_cast<float>(offset + first) / 16000.0f, static_cast<float>(offset + last) / 16000.0f};
}

const Recording& recording() {
    // Built on first use and kept for the rest of the process. The temporary folder may go when
    // the lambda returns, since the samples are in memory by then.
    static const Recording r = [] {
        ModelFixtures::TemporaryFolder dir;
        Recording out;
        const auto a = spoken(dir.path(), "a", "The quick brown fox jumps over the lazy dog near the river bank");
        const auto b = spoken(dir.path(), "b", "Please call me back tomorrow morning before the meeting starts");
        out.samples.assign(32000, 0.0f);
        // The span is taken before the clip is appended, while the current size is still the
        // position where the clip will begin.
        out.speech.push_back(active(a, out.samples.size()));
        out.samples.insert(out.samples.end(), a.begin(), a.end());
        // The fixed seed gives the same noise on each run with a given standard library.
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f, 0.02f);
        // The end isn't known yet and is filled in after the two seconds of noise have been
        // appended.
        out.noise = {static_cast<float>(out.samples.size()) / 16000.0f, 0};
        for (int i = 0; i < 32000; ++i) out.samples.push_back(noise(rng));
        out.noise.end = static_cast<float>(out.samples.size()) / 16000.0f;
        out.speech.push_back(active(b, out.samples.size()));
        out.samples.insert(out.samples.end(), b.begin(), b.end());
        return out;
    }();
    return r;
}

std::shared_ptr<SileroVADModel> realModel() {
    // The converted weights folder is worked out once per process, while the model is requested
    // anew on each call.
    static const fs::path folder = [] {
        const auto onnx = VADTestSupport::sourceDir() / ".deps" / "silero-vad" / "silero_vad_16k_op15.onnx";
        return VADTestSupport::cachedPythonOutput("silero-real", "silero_onnx_to_safetensors.py", "'" + onnx.string() + "'");
    }();
    return SileroVADModel::fromPretrained(std::nullopt, SileroVADEngine::mlx, folder, true);
}

void expectSameSegments(const std::vector<SpeechSegment>& a, const std::vector<SpeechSegment>& b, float tolerance,
                        const char* what) {
    // A fatal check leaves only this helper, not the calling test. It also keeps the loop from
    // indexing past the shorter list.
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR(a[i].startTime, b[i].startTime, tolerance) << what << " " << i;
        EXPECT_NEAR(a[i].endTime, b[i].endTime, tolerance) << what << " " << i;
    }
}

} // namespace

TEST(RealSilero, FindsTheSpeechAndNotTheNoise) {
    auto model = realModel();
    const Recording& r = recording();
    const auto segments = model->detectSpeech(r.samples, 16000);
    // With no segments the loop below would check nothing and pass.
    ASSERT_FALSE(segments.empty());
    for (const auto& s : segments) {
        // A segment must lie within one single speech span, with 0.1 s of slack at each side, so
        // one that bridges two spans fails.
        const bool inside = std::any_of(r.speech.begin(), r.speech.end(), [&](const Span& sp) {
            return s.startTime >= sp.start - 0.1f && s.endTime <= sp.end + 0.1f;
        });
        EXPECT_TRUE(inside) << s.startTime << " - " << s.endTime;
        // Overlap counts only when the segment reaches more than 0.1 s into the noise from either
        // side.
        EXPECT_FALSE(s.startTime < r.noise.end - 0.1f && s.endTime > r.noise.start + 0.1f)
            << "segment in the noise: " << s.startTime << " - " << s.endTime;
    }
    for (const auto& sp : r.speech) {
        float covered = 0;
        // Adds up the overlap of each segment with the span. The max with 0 drops segments
        // elsewhere, whose overlap would be negative. Speech split by pauses is fine as long as
        // the pieces cover 80 percent, such as 2.4 s of 3 s.
        for (const auto& s : segments) covered += std::max(0.0f, std::min(s.endTime, sp.end) - std::max(s.startTime, sp.start));
        EXPECT_GE(covered, 0.8f * (sp.end - sp.start)) << sp.start << " - " << sp.end;
    }

    // The same audio at three times the rate must give the same segments, with 0.05 s allowed for
    // the two resamplings.
    const auto at48 = model->detectSpeech(AudioCommon::AudioFileLoader::resample(r.samples, 16000, 48000), 48000);
    expectSameSegments(at48, segments, 0.05f, "48 kHz");

    StreamingVADProcessor vad(model, VADConfig::sileroDefault());
    vad.reset();  // the detections above left the model's state at the end of their audio
    std::vector<SpeechSegment> streamed;
    std::vector<float> starts;
    auto collect = [&](const std::vector<VADEvent>& events) {
        for (const auto& e : events) {
            // An end event carries the complete segment, so the streamed list is built from ends
            // alone, and starts are kept only for counting.
            if (e.kind == VADEvent::Kind::speechEnded) streamed.push_back(e.segment);
            else starts.push_back(e.time);
        }
    };
    // Pieces of 37 samples check that the result doesn't depend on how the caller cuts the audio.
    // The last piece is shortened by the min.
    for (std::size_t i = 0; i < r.samples.size(); i += 37) {
        collect(vad.process(std::vector<float>(r.samples.begin() + static_cast<std::ptrdiff_t>(i),
                                               r.samples.begin() + static_cast<std::ptrdiff_t>(std::min(r.samples.size(), i + 37)))));
    }
    // Flushing can still yield events for speech open at the end of the audio, so they must be
    // collected before comparing.
    collect(vad.flush());
    expectSameSegments(streamed, segments, 1e-4f, "streamed");
    // Each reported start must have been matched by an end.
    ASSERT_EQ(starts.size(), streamed.size());
}
