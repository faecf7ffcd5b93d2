/*
 * Runs AudioCapture on a fake engine, a fake microphone permission and a clock held in a variable,
 * so no test needs a device or has to wait. The fixture gives the engine away and keeps a raw
 * pointer to it, through which tests push buffers into the installed tap and read call counts. A
 * buffer becomes 16 kHz mono, goes out through onLevel and onChunk, and is kept for finish(),
 * which returns the samples or throws a CaptureError. The engine's format and the permission have
 * to be set before start().
 */
#include "Hushwright/Input/AudioCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "support/FakeAudioEngine.h"

namespace Hushwright {
namespace {

using TestSupport::FakeAudioEngine;
using TestSupport::FakeMicrophoneAuthorization;
using Error = AudioCapture::CaptureError;

class AudioCaptureTest : public ::testing::Test {
protected:
    AudioCaptureTest() {
        auto owned = std::make_unique<FakeAudioEngine>();
        // Taken before the move below leaves `owned` null. The capture object owns the engine, so
        // this pointer holds only while `capture` lives.
        engine = owned.get();
        capture = std::make_unique<AudioCapture>(std::move(owned), authorization, [this] { return clock; });
        capture->onLevel = [this](float level) { levels.push_back(level); };
        capture->onChunk = [this](std::span<const float> chunk) { chunked += chunk.size(); };
        capture->onLimit = [this] { ++limits; };
    }

    // Feeds `count` samples of `value` in tap-sized buffers, advancing the clock by the buffer length.
    void feed(std::size_t count, float value) {
        std::vector<float> buffer(AudioCapture::tapBufferFrames, value);
        while (count > 0) {
            std::size_t n = std::min(count, buffer.size());
            ASSERT_TRUE(engine->deliverMono(std::span<const float>(buffer.data(), n)));
            // Time moves after the delivery, so a buffer is seen at the time it starts. 2048
            // samples add 0.128 s, more than the level throttle; the divisor fits only a 16 kHz
            // engine format.
            clock += double(n) / 16'000;
            count -= n;
        }
    }

    static Error::Kind finishError(AudioCapture& c) {
        try {
            c.finish();
        } catch (const Error& e) {
            return e.kind();
        }
        ADD_FAILURE() << "finish() succeeded";
        return Error::permissionDenied;
    }

    FakeMicrophoneAuthorization authorization;
    FakeAudioEngine* engine;
    std::unique_ptr<AudioCapture> capture;
    double clock = 100;
    std::vector<float> levels;
    std::size_t chunked = 0;
    int limits = 0;
};

TEST_F(AudioCaptureTest, TheCapKeepsExactly120SecondsAndReportsOnce) {
    capture->start(true);
    EXPECT_EQ(engine->tapFrames, 2048u);
    // 121 s are 1,936,000 samples, 16,000 past the cap. In buffers of 2048 the cap falls inside
    // the 938th (937 × 2048 = 1,918,976), so an exact count means that buffer was cut to its first
    // 1,024 samples.
    feed(16'000 * 121, 0.1f);
    EXPECT_EQ(limits, 1);
    EXPECT_EQ(chunked, AudioCapture::maximumSamples) << "chunks stop at the cap";
    std::size_t levelsAtCap = levels.size();
    // These samples span 0.256 s, long enough for the throttle to let a level through, so an
    // unchanged count is the cap's doing.
    feed(4096, 0.1f);
    EXPECT_EQ(levels.size(), levelsAtCap) << "levels stop after the cap";
    EXPECT_TRUE(engine->running) << "stopping is the controller's task";
    EXPECT_EQ(capture->finish().size(), AudioCapture::maximumSamples);
}

TEST_F(AudioCaptureTest, ShortAndSilentRecordingsAreRefusedAtFinish) {
    struct Case {
        const char* name;
        std::size_t count;
        float value;
        std::optional<float> loudest;  // one sample replaced
        std::optional<Error::Kind> error;
    };
    // The two limits: at least 4,000 samples (0.25 s), and a peak whose magnitude is above 0.002,
    // not equal to it. One sample is enough for the peak. Length is judged first, as the empty
    // recording gives tooShort and not noSpeech.
    const std::vector<Case> cases = {
        {"3,999 loud samples", 3999, 0.5f, {}, Error::tooShort},
        {"4,000 samples at 0.002", 4000, 0.002f, {}, Error::noSpeech},
        {"4,000 negative samples at 0.002", 4000, -0.002f, {}, Error::noSpeech},
        {"one sample of 0.0021", 4000, 0.001f, 0.0021f, {}},
        {"one sample of -0.0021", 4000, 0.0f, -0.0021f, {}},
        {"nothing", 0, 0.0f, {}, Error::tooShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture->start(true);
        std::vector<float> samples(c.count, c.value);
        if (c.loudest) samples[1234] = *c.loudest;
        if (!samples.empty()) {
            ASSERT_TRUE(engine->deliverMono(samples));
        }
        if (c.error) {
            EXPECT_EQ(finishError(*capture), *c.error);
        } else {
            EXPECT_EQ(capture->finish(), samples);
        }
    }
}

TEST_F(AudioCaptureTest, ErrorDescriptions) {
    EXPECT_STREQ(Error(Error::permissionDenied).what(), "録音に使えるマイクが見つかりません。入力デバイスを確認してください。");
    EXPECT_STREQ(Error(Error::unavailable).what(), "マイクの入力形式を取得できません。入力デバイスを確認してください。");
    EXPECT_STREQ(Error(Error::conversion).what(), "音声形式の変換に失敗しました。");
    EXPECT_STREQ(Error(Error::tooShort).what(), "録音が短すぎます。もう一度話してください。");
    EXPECT_STREQ(Error(Error::noSpeech).what(),
                 "音声が小さいか無音のため、文字起こししていません。マイクを確認してください。");
}

TEST_F(AudioCaptureTest, WithoutRetainingOnlyLevelsAndChunksFlow) {
    capture->start(false);
    // 130 s is past the cap, yet no limit is reported: the cap counts kept samples, and here none
    // are kept. That is also why finish() below finds the recording too short.
    feed(16'000 * 130, 0.2f);
    EXPECT_EQ(limits, 0);
    EXPECT_EQ(chunked, std::size_t(16'000 * 130));
    EXPECT_FALSE(levels.empty());
    EXPECT_EQ(finishError(*capture), Error::tooShort);
}

TEST_F(AudioCaptureTest, LevelsAreThrottledAndScaled) {
    capture->start(true);
    std::vector<float> quiet(800, 0.05f);
    ASSERT_TRUE(engine->deliverMono(quiet));  // t = 100: reported
    clock += 0.049;
    ASSERT_TRUE(engine->deliverMono(quiet));  // too soon
    // Now 0.051 s after the reported buffer but only 0.002 s after the skipped one: the interval
    // runs from the last report, and a skipped buffer must not restart it.
    clock += 0.002;
    ASSERT_TRUE(engine->deliverMono(std::vector<float>(800, 0.5f)));  // clamped to 1
    ASSERT_EQ(levels.size(), 2u);
    // The scale is 8: 0.05 gives 0.4, while 0.5 would give 4 and is cut to exactly 1, so the
    // second check needs no tolerance.
    EXPECT_NEAR(levels[0], 0.4f, 1e-5);
    EXPECT_EQ(levels[1], 1.0f);
}

TEST_F(AudioCaptureTest, PreviewWindow) {
    capture->start(true);
    feed(31'999, 0.1f);
    EXPECT_FALSE(capture->previewSnapshot(8)) << "under two seconds";
    feed(1, 0.1f);
    ASSERT_TRUE(capture->previewSnapshot(8));
    EXPECT_EQ(capture->previewSnapshot(8)->size(), 32'000u);
    // Now 192,000 samples (12 s) are held. A request for 8 s gives 128,000, one for 1 s is raised
    // to 2 s, and one for 20 s is cut to 8 s rather than to the 12 s at hand.
    feed(16'000 * 10, 0.1f);
    EXPECT_EQ(capture->previewSnapshot(8)->size(), 128'000u);
    EXPECT_EQ(capture->previewSnapshot(1)->size(), 32'000u) << "at least two seconds";
    EXPECT_EQ(capture->previewSnapshot(20)->size(), 128'000u);
    // A buffer in another format marks the recording failed.
    Platform::AudioFormat other{44'100, 1, Platform::SampleFormat::float32, true};
    ASSERT_TRUE(engine->deliver(std::vector<float>(100, 0.1f), other));
    EXPECT_FALSE(capture->previewSnapshot(8));
}

TEST_F(AudioCaptureTest, AFormatChangeMidStreamFailsTheRecordingUntilTheNextStart) {
    capture->start(true);
    feed(8000, 0.3f);
    Platform::AudioFormat changed{48'000, 2, Platform::SampleFormat::float32, true};
    ASSERT_TRUE(engine->deliver(std::vector<float>(4096, 0.3f), changed));
    // Good buffers after the change do not heal the recording: 16,000 usable samples came in, and
    // finish() still refuses.
    feed(8000, 0.3f);
    EXPECT_EQ(finishError(*capture), Error::conversion);
    EXPECT_EQ(finishError(*capture), Error::conversion) << "survives finish";
    capture->stopAndDiscard();
    EXPECT_EQ(finishError(*capture), Error::conversion) << "survives a discard";
    capture->start(true);
    feed(8000, 0.3f);
    EXPECT_EQ(capture->finish().size(), 8000u);
}

TEST_F(AudioCaptureTest, ABufferOfASupersededRecordingIsDropped) {
    capture->start(true);
    // A copy of the first recording's tap, to be called after the second start has replaced it, as
    // an audio thread running late would do.
    auto firstTap = engine->currentTap();
    feed(8000, 0.3f);
    capture->start(true);
    EXPECT_GE(engine->stopCalls, 1) << "the first recording was discarded";
    std::size_t chunksBefore = chunked, levelsBefore = levels.size();
    // Steps past the level throttle, so that a missing level means the buffer was dropped.
    clock += 1;
    std::vector<float> late(2048, 0.9f);
    Platform::AudioBuffer buffer{engine->format, late.data(), 2048, false, std::nullopt};
    firstTap(buffer);
    EXPECT_EQ(chunked, chunksBefore);
    EXPECT_EQ(levels.size(), levelsBefore);
    Platform::AudioFormat other{8'000, 1, Platform::SampleFormat::float32, true};
    firstTap({other, late.data(), 2048, false});  // a late failure does not mark the new recording
    // Exactly the minimum length and above the silence limit, so finish() accepts it; a single
    // late 0.9 sample mixed in would break the comparison below.
    feed(4000, 0.01f);
    auto samples = capture->finish();
    EXPECT_EQ(samples, std::vector<float>(4000, 0.01f));
}

TEST_F(AudioCaptureTest, StartRefusals) {
    authorization.authorized = false;
    EXPECT_EQ(([&] {
                  try {
                      capture->start(true);
                  } catch (const Error& e) {
                      return e.kind();
                  }
                  return Error::noSpeech;
              })(),
              Error::permissionDenied);
    EXPECT_EQ(engine->inputFormatCalls + engine->installCalls + engine->stopCalls + engine->prepareCalls, 0)
        << "the engine is not touched";
    capture->prewarm();
    EXPECT_EQ(engine->prepareCalls, 0);

    authorization.authorized = true;
    // No sample rate, then no channels: either is refused before a tap is installed.
    for (auto format : {Platform::AudioFormat{0, 1}, Platform::AudioFormat{48'000, 0}}) {
        engine->format = format;
        try {
            capture->start(true);
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), Error::unavailable);
        }
        EXPECT_EQ(engine->installCalls, 0);
    }

    engine->format = {16'000, 1};
    // The engine's own error passes through start() as it is, not turned into a CaptureError. No
    // tap remains after it, so deliverMono returns false.
    engine->startError = "device busy";
    EXPECT_THROW(capture->start(true), Platform::AudioEngineError);
    EXPECT_FALSE(engine->currentTap()) << "the tap is removed again";
    EXPECT_FALSE(engine->deliverMono(std::vector<float>(10, 0.1f)));
}

TEST_F(AudioCaptureTest, PrewarmPreparesAnIdleEngineOnly) {
    capture->prewarm();
    EXPECT_EQ(engine->prepareCalls, 1);
    EXPECT_EQ(engine->inputFormatCalls, 1);
    capture->start(true);
    // Read after start(), which may prepare the engine itself; what counts is that prewarm() adds
    // nothing while it runs.
    int prepared = engine->prepareCalls;
    capture->prewarm();
    EXPECT_EQ(engine->prepareCalls, prepared);
}

TEST_F(AudioCaptureTest, CallbacksAreCopiedAtStart) {
    capture->start(false);
    int replaced = 0;
    // Replaced in mid-recording: the running one keeps the callback it copied, so `chunked` still
    // grows until the next start picks this one up.
    capture->onChunk = [&](std::span<const float>) { ++replaced; };
    feed(100, 0.1f);
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(chunked, 100u);
    capture->start(false);
    feed(100, 0.1f);
    EXPECT_EQ(replaced, 1);
}

// 48 kHz stereo in, 16 kHz mono out, across buffer boundaries and with the
// resampler's tail delivered at finish.
TEST_F(AudioCaptureTest, ResamplesAndMixesDownWithoutLosingTheTail) {
    engine->format = {48'000, 2, Platform::SampleFormat::float32, true};
    capture->start(true);
    const std::size_t frames = 48'000;
    std::vector<float> stereo(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        float s = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440 * float(i) / 48'000);
        stereo[2 * i] = s + 0.1f;  // the channels average to s
        stereo[2 * i + 1] = s - 0.1f;
    }
    for (std::size_t first = 0; first < frames; first += 2048) {
        std::size_t n = std::min<std::size_t>(2048, frames - first);
        // Frames are interleaved pairs, hence the factors of 2. 2048 frames make 682.67 output
        // samples, so the resampler must carry its position from one buffer to the next.
        ASSERT_TRUE(engine->deliver(std::span<const float>(stereo.data() + 2 * first, 2 * n)));
    }
    auto samples = capture->finish();
    EXPECT_EQ(engine->drainCalls, 1);
    EXPECT_NEAR(double(samples.size()), 16'000.0, 2.0) << "the tail was flushed";
    double error = 0;
    // The first and last 200 samples are left out, since a resampling filter lacks full
    // surroundings there. In between, output i must match input 3i: a shift of one output sample
    // would err by up to about 0.086, far over the limit.
    for (std::size_t i = 200; i + 200 < samples.size(); ++i) {
        double expected = 0.5 * std::sin(2 * std::numbers::pi * 440 * double(i) / 16'000);
        error = std::max(error, std::fabs(samples[i] - expected));
    }
    EXPECT_LT(error, 0.01);
}

TEST_F(AudioCaptureTest, NonFiniteInputCountsAsSilenceAndSparesItsNeighbours) {
    engine->format = {48'000, 1, Platform::SampleFormat::float32, true};
    capture->start(true);
    std::vector<float> input(48'000, 0.25f);
    // At a third of the rate the bad inputs fall near outputs 3,333 and 6,667. Output 12,000,
    // checked below, comes after both, so a NaN left in the resampler's state would show there.
    input[10'000] = std::numeric_limits<float>::quiet_NaN();
    input[20'000] = std::numeric_limits<float>::infinity();
    for (std::size_t first = 0; first < input.size(); first += 2048) {
        std::size_t n = std::min<std::size_t>(2048, input.size() - first);
        ASSERT_TRUE(engine->deliverMono(std::span<const float>(input.data() + first, n)));
    }
    auto samples = capture->finish();
    for (float s : samples) ASSERT_TRUE(std::isfinite(s));
    EXPECT_NEAR(samples[12'000], 0.25f, 1e-3) << "far from the bad samples the signal is intact";
    for (float level : levels) EXPECT_TRUE(std::isfinite(level));
}

} // namespace
} // namespace Hushwright
