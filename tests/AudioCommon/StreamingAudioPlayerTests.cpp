#include "AudioCommon/StreamingAudioPlayer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "Platform/ManualMainQueue.h"
#include "support/SimulatedAudioEngine.h"

using namespace AudioCommon;
using namespace std::chrono_literals;
using TestSupport::SimulatedAudioDevices;

namespace {

std::vector<float> constant(std::size_t n, float v) { return std::vector<float>(n, v); }

struct PlayerFixture : ::testing::Test {
    Platform::ManualMainQueue queue;
    SimulatedAudioDevices devices;
    StreamingAudioPlayer player{queue, devices.factory()};
    int finished = 0;

    void SetUp() override { player.setOnPlaybackFinished([this] { ++finished; }); }
    TestSupport::SimulatedAudioEngine& engine() { return *devices.last(); }
};

} // namespace

TEST_F(PlayerFixture, PrebuffersOneSecondBeforePlaying) {
    player.start(48000);
    EXPECT_EQ(player.ringCapacity(), 1440000);
    EXPECT_EQ(player.preBufferSamples(), 48000);
    for (int chunk = 1; chunk <= 48; ++chunk) {
        player.scheduleChunk(constant(1000, 0.1f));
        const auto out = engine().render(256);
        const bool silent = std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; });
        EXPECT_EQ(silent, chunk < 48) << chunk;
    }
    EXPECT_EQ(player.totalWritten(), 48000);
    EXPECT_TRUE(player.isPlaying());

    // The full ring holds capacity - 1 samples; the rest is cut, counted and logged.
    AudioLog::LogCapture log;
    player.scheduleChunk(constant(1440000, 0.1f));
    EXPECT_EQ(player.availableToRead(), 1439999);
    EXPECT_EQ(player.droppedSamples(), 48000 - 256 + 1);
    const auto lines = log.messages("AudioIO");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Playback ring full: dropped 47745 of 1440000 samples");
    EXPECT_EQ(log.records()[0].subsystem, "audio.vendaro");
}

// More than the ring's 30 s at once: the producer is never blocked; the excess is cut,
// counted and logged chunk by chunk; what fitted plays in order; and as fewer samples
// were read than written, the stall rule ends the generation at the fourth tick.
TEST_F(PlayerFixture, MoreThanThirtySecondsQueued) {
    player.start(16000);
    ASSERT_EQ(player.ringCapacity(), 480000);
    AudioLog::LogCapture log;
    std::vector<float> ramp(16000);
    for (int second = 0; second < 35; ++second) {
        for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(std::size_t(second) * 16000 + i) * 1e-6f;
        player.scheduleChunk(ramp);
    }
    EXPECT_EQ(player.totalWritten(), 560000);
    EXPECT_EQ(player.availableToRead(), 479999);
    EXPECT_EQ(player.droppedSamples(), 80001);
    const auto lines = log.messages("AudioIO");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Playback ring full: dropped 1 of 16000 samples");
    EXPECT_EQ(lines[5], "Playback ring full: dropped 16000 of 16000 samples");

    player.markGenerationComplete();
    std::vector<float> played;
    for (int block = 0; block < 299; ++block) {
        const auto out = engine().render(1600);
        played.insert(played.end(), out.begin(), out.end());
    }
    const auto last = engine().render(1599);  // exactly what the ring held
    played.insert(played.end(), last.begin(), last.end());
    std::size_t wrong = 0;
    for (std::size_t i = 80; i < played.size(); ++i) wrong += played[i] != float(i) * 1e-6f;  // after the fade
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(player.availableToRead(), 0);

    queue.advance(600ms);  // first sight of the stalled count, then two repeats
    EXPECT_EQ(finished, 0);
    queue.advance(200ms);
    EXPECT_EQ(finished, 1);
    engine().render(100);  // the render block now finds the ring empty: no second report
    queue.runReady();
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(player.isPlaying());
}

TEST_F(PlayerFixture, SilenceGateFadeAndPreroll) {
    player.preBufferDuration = 0;
    player.startupPrerollDuration = 0.01;
    player.start(48000);
    player.scheduleChunk(constant(1000, 0.004f));  // below the gate: counted nowhere
    EXPECT_EQ(player.totalWritten(), 0);
    EXPECT_FALSE(player.isPlaying());
    player.scheduleChunk(constant(1000, 0.1f));
    player.scheduleChunk(constant(100, 0.2f));  // later chunks pass unchanged
    EXPECT_EQ(player.totalWritten(), 480 + 1000 + 100);
    const auto out = engine().render(1580);
    for (int i = 0; i < 480; ++i) ASSERT_EQ(out[i], 0.0f);
    EXPECT_EQ(out[480], 0.0f);           // the fade starts at an exact 0
    EXPECT_LT(out[480 + 120], 0.1f);     // ... rises
    EXPECT_FLOAT_EQ(out[480 + 239], 0.1f);  // ... and ends at the sample's own value
    EXPECT_FLOAT_EQ(out[480 + 240], 0.1f);
    EXPECT_FLOAT_EQ(out[1579], 0.2f);
}

TEST(StreamingAudioPlayer, StartupDeclick) {
    const struct {
        const char* name;
        std::vector<float> chunk;
        double rate, preroll, fade;
        std::vector<float> expected;
    } cases[] = {
        {"empty", {}, 48000, 0.01, 0.005, {}},
        {"no rate", {1, 1}, 0, 0, 0.005, {1, 1}},
        {"one sample is zeroed", {0.7f}, 48000, 0, 0.005, {0}},
        {"two samples keep the second", {0.7f, 0.7f}, 48000, 0, 0.005, {0, 0.7f}},
        {"no fade still fades two", {0.5f, 0.5f, 0.5f}, 48000, 0, 0, {0, 0.5f, 0.5f}},
        {"smoothstep over four", {1, 1, 1, 1, 1}, 1000, 0, 0.004, {0, 7.0f / 27, 20.0f / 27, 1, 1}},
        {"preroll", {1, 1}, 1000, 0.003, 0, {0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        const auto out = StreamingAudioPlayer::startupDeclick(c.chunk, c.rate, c.preroll, c.fade);
        ASSERT_EQ(out.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-6) << c.name << " " << i;
    }
    EXPECT_EQ(StreamingAudioPlayer::startupDeclick(constant(1000, 1), 48000, 0, 0.005)[239], 1.0f);
}

TEST_F(PlayerFixture, ShortGenerationPlaysOnCompletionAndEndsOnce) {
    player.start(48000);
    player.scheduleChunk(constant(300, 0.1f));
    player.scheduleChunk(constant(300, 0.1f));
    EXPECT_EQ(engine().render(100)[50], 0.0f);  // not started: prebuffer not reached
    player.markGenerationComplete();
    EXPECT_NE(engine().render(500)[499], 0.0f);
    engine().render(500);                       // drains the last 100, no underflow after completion
    EXPECT_EQ(player.underflowCount(), 0);
    engine().render(100);                       // finds the ring empty: the finish task is queued
    engine().render(100);
    EXPECT_EQ(finished, 0);
    queue.runReady();
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(player.isPlaying());
    queue.advance(2s);                          // later ticks and renders report nothing more
    engine().render(100);
    queue.runReady();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(PlayerFixture, CompletionPollRules) {
    // Nothing written: reported at once, on the caller's thread.
    player.start(48000);
    player.markGenerationComplete();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(queue.pendingCount(), 0u);

    // Nothing consumed yet means not started: an output that first pulls 0.75 s late
    // plays the whole generation.
    player.resetGeneration();
    player.scheduleChunk(constant(1000, 0.1f));
    player.markGenerationComplete();
    queue.advance(750ms);
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(player.isPlaying());
    engine().render(1000);
    queue.advance(200ms);
    EXPECT_EQ(finished, 2);
    EXPECT_FALSE(player.playbackStalled());

    // The engine never pulls: after 2 s (ten ticks) the generation ends, as stalled.
    player.resetGeneration();
    player.scheduleChunk(constant(1000, 0.1f));
    player.markGenerationComplete();
    queue.advance(1999ms);
    EXPECT_EQ(finished, 2);
    queue.advance(1ms);
    EXPECT_EQ(finished, 3);
    EXPECT_TRUE(player.playbackStalled());

    // The output stalls below what was written: the fourth tick seeing the same value ends it.
    player.resetGeneration();
    player.scheduleChunk(constant(1000, 0.1f));
    player.markGenerationComplete();
    engine().render(400);
    queue.advance(600ms);  // three ticks: first sight, then two repeats
    EXPECT_EQ(finished, 3);
    queue.advance(200ms);
    EXPECT_EQ(finished, 4);
    EXPECT_TRUE(player.playbackStalled());

    // Progress keeps it alive; draining ends it at the next tick.
    player.resetGeneration();
    player.scheduleChunk(constant(1000, 0.1f));
    player.markGenerationComplete();
    for (int i = 0; i < 5; ++i) {
        engine().render(100);
        queue.advance(200ms);
    }
    EXPECT_EQ(finished, 4);
    engine().render(500);  // exactly drained: the render block itself has not seen the ring empty
    queue.advance(200ms);
    EXPECT_EQ(finished, 5);
    EXPECT_FALSE(player.playbackStalled());
    engine().render(100);
    queue.runReady();
    EXPECT_EQ(finished, 5);
}

TEST_F(PlayerFixture, ResetsClearWhatTheyShould) {
    player.start(48000);
    player.scheduleChunk(constant(48000, 0.1f));
    engine().render(100);
    player.markGenerationComplete();
    ASSERT_EQ(queue.pendingCount(), 1u);

    player.fadeOutAndStop();  // keeps the poll, the engine and the format
    EXPECT_EQ(queue.pendingCount(), 1u);
    EXPECT_TRUE(player.hasOwnEngine());
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(player.totalWritten(), 0);
    EXPECT_EQ(player.availableToRead(), 0);
    EXPECT_EQ(engine().render(10)[5], 0.0f);

    player.scheduleChunk(constant(100, 0.1f));
    player.resetGeneration();  // cancels the poll, keeps isPlaying
    EXPECT_EQ(queue.pendingCount(), 0u);
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(player.totalWritten(), 0);
    ASSERT_TRUE(player.format());

    auto* own = &engine();
    player.stop();
    EXPECT_FALSE(player.hasOwnEngine());
    EXPECT_FALSE(player.format());
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(devices.last(), nullptr);  // the own engine is gone
    (void)own;

    // A foreign engine: the player installs and removes only its node.
    TestSupport::SimulatedAudioEngine foreign({});
    player.attach(foreign, {24000, 1, Platform::SampleFormat::float32, false});
    EXPECT_EQ(player.ringCapacity(), 720000);
    EXPECT_FALSE(player.hasOwnEngine());
    player.scheduleChunk(constant(100, 0.1f));
    player.detach(foreign);
    EXPECT_EQ(foreign.sourceDetachCalls, 1);
    EXPECT_FALSE(player.format());
    EXPECT_EQ(player.availableToRead(), 0);
    EXPECT_EQ(player.totalWritten(), 100);  // the generation is the caller's to reset
    EXPECT_EQ(foreign.stopCalls, 0);
}

TEST_F(PlayerFixture, ConvertsOtherRatesWithOneContinuousConverter) {
    player.preBufferDuration = 0;
    player.start(48000);
    std::vector<float> tone(4800);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * M_PI * 440 * double(i) / 24000);
    player.play(std::span(tone).first(2400), 24000);
    player.play(std::span(tone).subspan(2400), 24000);
    const auto twoCalls = player.totalWritten();
    EXPECT_GT(twoCalls, 8000);  // about twice, less what the resampler still holds
    EXPECT_LE(twoCalls, 9600);
    const auto split = engine().render(std::uint32_t(twoCalls));

    // The same audio in one call through a fresh player gives the same samples: the
    // converter's state carried over between the two calls.
    SimulatedAudioDevices otherDevices;
    StreamingAudioPlayer other(queue, otherDevices.factory());
    other.preBufferDuration = 0;
    other.start(48000);
    other.play(tone, 24000);
    const auto whole = otherDevices.last()->render(std::uint32_t(other.totalWritten()));
    ASSERT_NEAR(double(whole.size()), double(split.size()), 200);
    for (std::size_t i = 0; i < std::min(whole.size(), split.size()); ++i) ASSERT_NEAR(whole[i], split[i], 1e-5) << i;

    const auto before = player.totalWritten();
    player.play(std::vector<float>(1600, 0.2f), 16000);  // a new rate: a new converter
    EXPECT_GT(player.totalWritten() - before, 4000);
    EXPECT_LE(player.totalWritten() - before, 4800);
    const auto beforeOwnRate = player.totalWritten();
    player.play(std::vector<float>(480, 0.2f), 48000);  // the player's own rate passes unchanged
    EXPECT_EQ(player.totalWritten() - beforeOwnRate, 480);

    StreamingAudioPlayer idle(queue, devices.factory());
    idle.play(tone, 24000);  // no engine, no format: dropped
    EXPECT_EQ(idle.totalWritten(), 0);
}

TEST_F(PlayerFixture, StartFailuresLeaveNoEngine) {
    for (const double rate : {0.0, -8000.0, double(NAN), double(INFINITY)}) {
        EXPECT_THROW(player.start(rate), AudioDeviceError) << rate;
        EXPECT_FALSE(player.hasOwnEngine());
        EXPECT_FALSE(player.format());
    }
    devices.script.startError = "device busy";
    EXPECT_THROW(player.start(48000), Platform::AudioEngineError);
    EXPECT_FALSE(player.hasOwnEngine());
    EXPECT_FALSE(player.hasSourceNode());
    EXPECT_EQ(devices.last(), nullptr);

    devices.script.startError.reset();
    devices.script.mixerFormat.sampleRate = 44100;
    player.ensureStandaloneEngine();
    ASSERT_TRUE(player.format());
    EXPECT_EQ(player.format()->sampleRate, 44100);
    const int made = devices.made();
    player.ensureStandaloneEngine();  // a node exists: nothing new
    EXPECT_EQ(devices.made(), made);
}

TEST_F(PlayerFixture, WaitForCompletionPacesItselfAndOutlivesCancellation) {
    EXPECT_TRUE(player.waitForCompletion().ready());  // nothing playing

    player.start(48000);
    player.scheduleChunk(constant(1000, 0.1f));
    std::stop_source cancel;
    auto wait = player.waitForCompletion(cancel.get_token());
    EXPECT_FALSE(wait.ready());
    EXPECT_EQ(queue.pendingCount(), 1u);  // one sleep at a time
    cancel.request_stop();
    queue.runReady();
    EXPECT_FALSE(wait.ready());           // cancellation does not end the wait
    EXPECT_EQ(queue.pendingCount(), 1u);  // ... and it does not spin: the next sleep waits 50 ms
    EXPECT_EQ(*queue.nextDueTime(), queue.now() + 50ms);
    queue.advance(500ms);
    EXPECT_FALSE(wait.ready());

    player.markGenerationComplete();
    queue.advance(2s);  // the engine never pulled: the generation ends as stalled
    EXPECT_FALSE(player.isPlaying());
    queue.advance(50ms);
    EXPECT_TRUE(wait.ready());
    EXPECT_EQ(finished, 1);
}
