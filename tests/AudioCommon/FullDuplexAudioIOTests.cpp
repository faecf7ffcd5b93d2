/*
 * Runs full-duplex audio against simulated devices, checking configuration limits, playback
 * buffering, capture, and how a run fails, stops and restarts. Playback goes through a queue to
 * the engine's player node, so the tests drain that queue before reading counters. Captured
 * samples go the other way, from the engine to the callback given to start(). An engine lasts for
 * one run: stop() releases it, after which the device factory's last() is null.
 */
#include "AudioCommon/FullDuplexAudioIO.h"

#include <gtest/gtest.h>

#include <future>

#include "support/ErrorText.h"
#include "support/SimulatedAudioEngine.h"

using namespace AudioCommon;
using Config = FullDuplexAudioIO::Configuration;
using TestSupport::errorText;
using TestSupport::SimulatedAudioDevices;

namespace {

// Waits until every job posted to the playback queue so far has run.
void drain(FullDuplexAudioIO& io) {
    // The job refers to this local promise, and the wait keeps it alive until the job has set it.
    // Calling this from a job on the playback queue would block that queue on itself.
    std::promise<void> done;
    io.playbackQueue().post([&] { done.set_value(); });
    done.get_future().wait();
}

} // namespace

TEST(FullDuplexAudioIO, Validation) {
    // The columns are input rate, output rate, input buffer size, prebuffer and echo cancellation.
    // The row with both a zero input rate and a zero buffer size fixes the order of the checks:
    // the rate is reported. Limits are inclusive, so 384000 passes and 384001 does not.
    const struct {
        Config config;
        std::string error;
    } cases[] = {
        {{16000, 24000, 1024, 0, true}, "invalid full-duplex audio configuration: playback prebuffer must be between 1 and 32 frames"},
        {{16000, 24000, 1024, 33, true}, "invalid full-duplex audio configuration: playback prebuffer must be between 1 and 32 frames"},
        {{0, 24000, 0, 3, false}, "invalid full-duplex audio configuration: input sample rate must be positive"},
        {{16000, -1, 1024, 3, false}, "invalid full-duplex audio configuration: output sample rate must be positive"},
        {{16000, 24000, 0, 3, false}, "invalid full-duplex audio configuration: input buffer size must be positive"},
        {{384001, 24000, 1024, 3, false}, "invalid full-duplex audio configuration: input sample rate must be at most 384000 Hz"},
        {{16000, 2'000'000'000, 1024, 3, false}, "invalid full-duplex audio configuration: output sample rate must be at most 384000 Hz"},
        {{384000, 384000, 1024, 3, false}, "no error"},
        {{16000, 24000, 1024, 1, true}, "no error"},
        {{16000, 24000, 1024, 32, true}, "no error"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorText([&] { c.config.validate(); }), c.error);

    SimulatedAudioDevices devices;
    FullDuplexAudioIO io(devices.factory(), {16000, 24000, 1024, 0, true});
    // A bad configuration is caught before any device is made, so the state stays stopped and does
    // not become failed as it does for device errors.
    EXPECT_THROW(io.start([](const std::vector<float>&) {}), FullDuplexAudioError);
    EXPECT_EQ(io.state().kind, FullDuplexAudioIO::State::Case::stopped);  // unchanged
    EXPECT_EQ(devices.made(), 0);
}

TEST(FullDuplexAudioIO, RecoveryTargets) {
    // The target is twice the configured prebuffer, held between 8 and 32: 3 gives 6 and is raised
    // to 8, 5 gives 10, and 20 gives 40 and is lowered to 32.
    const std::pair<int, int> cases[] = {{1, 8}, {3, 8}, {4, 8}, {5, 10}, {10, 20}, {15, 30}, {16, 32}, {20, 32}, {32, 32}};
    for (const auto& [configured, target] : cases) EXPECT_EQ(FullDuplexAudioIO::recoveryPrebufferTarget(configured), target);
}

TEST(FullDuplexAudioIO, PrebufferUnderrunAndRecovery) {
    SimulatedAudioDevices devices;
    // The device captures at 48 kHz while the configuration asks for 16 kHz, so the capture path
    // has to resample.
    devices.script.inputFormat = {48000, 1, Platform::SampleFormat::float32, true};
    FullDuplexAudioIO io(devices.factory(), {16000, 24000, 480, 3, false});
    std::vector<float> heard;
    io.start([&](const std::vector<float>& s) { heard.insert(heard.end(), s.begin(), s.end()); });
    auto& engine = *devices.last();
    EXPECT_EQ(io.statistics(), (FullDuplexAudioIO::Statistics{}));
    EXPECT_EQ(engine.tapFrames, 480u);
    // Without echo cancellation the node is attached before the start.
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"installTap", "attachPlayer", "start"}));
    auto* node = engine.player();
    ASSERT_NE(node, nullptr);

    io.schedulePlayback(std::vector<float>(2400, 0.2f));
    io.schedulePlayback(std::vector<float>(2400, 0.2f));
    // Without this wait the next check could pass merely because the queued jobs had not run yet.
    drain(io);
    EXPECT_EQ(node->playCalls, 0);
    io.schedulePlayback(std::vector<float>(2400, 0.2f));  // the third buffer releases the node
    drain(io);
    EXPECT_EQ(node->playCalls, 1);
    EXPECT_EQ(io.statistics().scheduledBuffers, 3);
    const auto buffers = node->scheduledBuffers();
    ASSERT_EQ(buffers.size(), 3u);
    EXPECT_EQ(buffers[2].size() % 2, 0u);  // the node's stereo format
    // Samples are interleaved, hence the division by 2. At twice the rate, 2400 input samples
    // become about 4800 frames; the tolerance avoids relying on the resampler's exact count.
    EXPECT_NEAR(double(buffers[1].size()) / 2, 4800, 200);  // 24 kHz to 48 kHz

    // Everything played back: an underrun; the node pauses and waits for 8 buffers.
    for (int i = 0; i < 3; ++i) node->completeNext();
    drain(io);
    auto stats = io.statistics();
    EXPECT_EQ(stats.completedBuffers, 3);
    // The underrun counts once for the run dry, not once per completed buffer.
    EXPECT_EQ(stats.underruns, 1);
    EXPECT_EQ(node->pauseCalls, 1);
    for (int i = 0; i < 7; ++i) io.schedulePlayback(std::vector<float>(2400, 0.2f));
    drain(io);
    // Seven buffers are one short of the recovery target for a prebuffer of 3, so they are held
    // back and the count stays at 3. The eighth releases them all, giving 3 + 8 = 11.
    EXPECT_EQ(io.statistics().scheduledBuffers, 3);
    io.schedulePlayback(std::vector<float>(2400, 0.2f));
    drain(io);
    EXPECT_EQ(io.statistics().scheduledBuffers, 11);
    EXPECT_EQ(node->playCalls, 2);

    // Capture runs beside it; the level comes with the statistics.
    engine.capture(std::vector<float>(4800, 0.25f));
    // 4800 samples at 48 kHz are about 1600 at 16 kHz, so the bound leaves room for resampler
    // delay. There is no wait before this read, so capture() has to deliver before it returns.
    EXPECT_GT(heard.size(), 1000u);
    EXPECT_GT(io.statistics().microphoneLevel, 0.1f);

    // A completion of this run that arrives after a stop and a new start changes nothing.
    auto late = node->takeNextCompletion();
    // The completion is taken before this call because the node belongs to the run that ends here.
    io.stop();
    EXPECT_EQ(io.statistics().microphoneLevel, 0.0f);
    io.schedulePlayback(std::vector<float>(2400, 0.2f));  // dropped after stop
    io.start([](const std::vector<float>&) {});
    late();
    drain(io);
    // Equality with a default value shows two things: the new start cleared the old counts, and
    // the late completion added neither a completed buffer nor an underrun.
    EXPECT_EQ(io.statistics(), (FullDuplexAudioIO::Statistics{}));
    io.stop();
    EXPECT_EQ(io.state().kind, FullDuplexAudioIO::State::Case::stopped);
}

TEST(FullDuplexAudioIO, StopFromThePlaybackQueueReturns) {
    SimulatedAudioDevices devices;
    FullDuplexAudioIO io(devices.factory(), {16000, 24000, 1024, 1, true});
    io.start([](const std::vector<float>&) {});
    // With echo cancellation the engine starts before the node is attached.
    EXPECT_EQ(devices.last()->calls, (std::vector<std::string>{"voiceProcessing", "installTap", "start", "attachPlayer"}));
    std::promise<void> stopped;
    // Here stop() runs on the very queue it shuts down, so an implementation that waited for that
    // queue to finish would never return.
    io.playbackQueue().post([&] {
        io.stop();
        stopped.set_value();
    });
    // The bounded wait lets a stop that hangs show up as a failed check.
    EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(io.state().kind, FullDuplexAudioIO::State::Case::stopped);
    EXPECT_EQ(devices.last(), nullptr);

    FullDuplexAudioIO never(devices.factory(), {16000, 24000, 1024, 1, true});
    never.stop();
    EXPECT_EQ(never.state().kind, FullDuplexAudioIO::State::Case::stopped);
    // Still 1 from the first object: neither constructing the second nor stopping it unstarted
    // makes an engine.
    EXPECT_EQ(devices.made(), 1);
}

TEST(FullDuplexAudioIO, StartFailures) {
    struct Case {
        const char* name;
        std::function<void(TestSupport::SimulatedEngineScript&)> script;
        bool aec;
        std::string message;
    };
    const std::string device = "the selected audio device has no usable input/output format";
    // The start error is tried with and without echo cancellation because the engine starts at a
    // different point in the setup: before the player is attached with it, after without it. Both
    // must end in the same state.
    const Case cases[] = {
        {"voice processing", [](auto& s) { s.voiceProcessingError = "no canceller"; }, true,
         "Cannot enable acoustic echo cancellation: no canceller"},
        {"no input", [](auto& s) { s.inputFormat = {}; }, false, device},
        {"no output", [](auto& s) { s.playerFormat = {}; }, false, device},
        {"engine, AEC", [](auto& s) { s.startError = "device busy"; }, true, "device busy"},
        {"engine", [](auto& s) { s.startError = "device busy"; }, false, "device busy"},
    };
    for (const auto& c : cases) {
        SimulatedAudioDevices devices;
        c.script(devices.script);
        FullDuplexAudioIO io(devices.factory(), {16000, 24000, 1024, 3, c.aec});
        EXPECT_NE(errorText([&] { io.start([](const std::vector<float>&) {}); }), "no error") << c.name;
        EXPECT_EQ(io.state(), (FullDuplexAudioIO::State{FullDuplexAudioIO::State::Case::failed, c.message})) << c.name;
        // A failed start must release its engine itself, without waiting for stop(), which then
        // only clears the failure.
        EXPECT_EQ(devices.last(), nullptr) << c.name;
        io.stop();
        EXPECT_EQ(io.state().kind, FullDuplexAudioIO::State::Case::stopped) << c.name;
    }
    SimulatedAudioDevices devices;
    devices.script.microphoneName.reset();
    // The name is available without a start, and an absent one falls back to a fixed text.
    EXPECT_EQ(FullDuplexAudioIO(devices.factory(), {}).microphoneName(), "Default microphone");
    devices.script.microphoneName = "USB Mic";
    EXPECT_EQ(FullDuplexAudioIO(devices.factory(), {}).microphoneName(), "USB Mic");
}

// A device that goes away ends the run as it stands (no longer "running", nothing more
// played or delivered) until stop().
TEST(FullDuplexAudioIO, ADeviceThatGoesAwayEndsTheRun) {
    const struct {
        Platform::DeviceLoss side;
        const char* message;
    } cases[] = {{Platform::DeviceLoss::input, "the microphone is no longer available"},
                 {Platform::DeviceLoss::output, "the audio output is no longer available"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        SimulatedAudioDevices devices;
        // With a prebuffer of 1 a single buffer would normally reach the node, so a count of zero
        // below means it was dropped and not merely held back.
        FullDuplexAudioIO io(devices.factory(), {48000, 48000, 1024, 1, false});
        int delivered = 0;
        io.start([&](const std::vector<float>&) { ++delivered; });
        auto* engine = devices.last();
        // The engine pointer stays in use after this call, so losing a device must not destroy the
        // engine; that is left to stop().
        engine->loseDevice(c.side);
        EXPECT_EQ(io.state(), (FullDuplexAudioIO::State{FullDuplexAudioIO::State::Case::failed, c.message}));
        io.schedulePlayback(std::vector<float>(480, 0.1f));
        drain(io);
        EXPECT_EQ(engine->player()->scheduledCount(), 0u);
        engine->capture(std::vector<float>(1024, 0.1f));
        EXPECT_EQ(delivered, 0);
        io.stop();
        EXPECT_EQ(io.state().kind, FullDuplexAudioIO::State::Case::stopped);
        EXPECT_EQ(devices.last(), nullptr);  // torn down as usual
    }
}
