/*
 * Drives microphone capture and playback through a simulated audio engine, so no sound hardware is
 * needed. A test scripts the device first, then builds an AudioIO with the device factory and
 * starts the microphone; after that it pushes input buffers into the engine and looks at the
 * delivered samples, the level, the state and the log. Starting creates the engine and stopping
 * lets it go, so devices.last() is null after a stop or a failed start, and an engine reference
 * must not be used beyond that point.
 */
#include "AudioCommon/AudioIO.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Platform/ManualMainQueue.h"
#include "support/ErrorText.h"
#include "support/SimulatedAudioEngine.h"

using namespace AudioCommon;
using Platform::AudioFormat;
using Platform::SampleFormat;
using TestSupport::errorText;
using TestSupport::SimulatedAudioDevices;

namespace {

// Interleaved stereo: a 300 Hz tone with a peak of 0.5 on the left and a constant on the right, so
// the two channels cannot be confused. The result holds two floats per frame.
std::vector<float> stereoTone(std::size_t frames, double rate, float right) {
    std::vector<float> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        out[2 * i] = 0.5f * float(std::sin(2 * M_PI * 300 * double(i) / rate));
        out[2 * i + 1] = right;
    }
    return out;
}

} // namespace

TEST(AudioIO, OutputCapacities) {
    // The expected values equal the converted length rounded up, plus 16 spare frames: 1024 *
    // 16000 / 48000 = 341.3, which becomes 342 + 16 = 358. The spare frames are there even when
    // the rates match, as in 160 to 176.
    const struct {
        double in, out;
        std::uint32_t frames, capacity;
    } cases[] = {{48000, 16000, 1024, 358}, {48000, 16000, 4800, 1616}, {16000, 16000, 160, 176}, {24000, 48000, 2400, 4816}};
    for (const auto& c : cases) EXPECT_EQ(AudioIO::outputCapacity(c.in, c.out, c.frames), c.capacity) << c.frames;
}

TEST(AudioIO, CapturesTheFirstChannelAtTheTargetRate) {
    Platform::ManualMainQueue queue;
    SimulatedAudioDevices devices;
    devices.script.inputFormat = {48000, 2, SampleFormat::float32, true};
    // The arguments after the factory are echo cancellation, playback rate and whether playback is
    // on. With playback off no source is attached, though a rate is still given.
    AudioIO io(queue, devices.factory(), false, 24000, false);
    std::vector<CapturedAudioChunk> chunks;
    AudioLog::LogCapture log;
    io.startMicrophoneTimestamped(16000, [&](const CapturedAudioChunk& c) { chunks.push_back(c); });
    EXPECT_EQ(io.microphoneState().kind, AudioIO::MicrophoneState::Case::running);
    // This engine belongs to the first start and is replaced by the second one further down, so
    // the reference is used only before that.
    auto& engine = *devices.last();
    EXPECT_EQ(engine.tapFrames, 1024u);
    EXPECT_EQ(engine.voiceProcessingCalls, 0);
    EXPECT_EQ(engine.sourceAttachCalls, 0);
    ASSERT_EQ(log.messages("AudioIO"), (std::vector<std::string>{"Microphone started at 16000Hz, playback off, AEC off"}));

    const auto input = stereoTone(4800, 48000, 0.9f);  // the right channel is not heard
    std::size_t frames = 0;
    // Each slice is 1920 floats, or 960 stereo frames, and five of them use up the 4800 frames.
    // Only the third carries a host time.
    for (int i = 0; i < 5; ++i) {
        engine.capture(std::span(input).subspan(std::size_t(i) * 1920, 1920), i == 2 ? std::optional<std::uint64_t>(77) : std::nullopt);
    }
    ASSERT_FALSE(chunks.empty());
    std::vector<float> out;
    for (const auto& c : chunks) {
        EXPECT_EQ(c.sampleRate, 16000);
        // Microphone chunks carry index 0 throughout and are never final, unlike those of a file
        // stream, so a consumer cannot use the index to find gaps.
        EXPECT_EQ(c.frameIndex, 0);
        EXPECT_FALSE(c.isFinal);
        frames += c.samples.size();
        out.insert(out.end(), c.samples.begin(), c.samples.end());
    }
    EXPECT_GT(frames, 1200u);  // a third, less what the resampler still holds
    // The bound is the output capacity for 4800 frames: 1600 converted plus 16 spare.
    EXPECT_LE(frames, 1616u);
    float peak = 0;
    // The first 200 samples are skipped to let the resampler settle. Taking the right channel
    // would show a peak near 0.9 and mixing both one near 0.7, so 0.5 proves that the left was
    // used alone.
    for (std::size_t i = 200; i < out.size(); ++i) peak = std::max(peak, std::fabs(out[i]));
    EXPECT_NEAR(peak, 0.5f, 0.05f);
    EXPECT_GT(io.audioLevel(), 0.2f);
    // It is enough that one chunk carries the time, since the resampler decides which output the
    // third buffer ends up in.
    bool sawHostTime = false;
    for (const auto& c : chunks) sawHostTime |= c.hostTime == std::optional<std::uint64_t>(77);
    EXPECT_TRUE(sawHostTime);

    // A second start stops the first; a stop clears the level and the state.
    io.startMicrophone(16000, [](const std::vector<float>&) {});
    // Restarting builds a fresh engine instead of reusing the old one.
    EXPECT_EQ(devices.made(), 2);
    io.stopMicrophone();
    EXPECT_EQ(io.audioLevel(), 0.0f);
    EXPECT_EQ(io.microphoneState().kind, AudioIO::MicrophoneState::Case::stopped);
    EXPECT_EQ(devices.last(), nullptr);
}

TEST(AudioIO, StartFailuresSetTheStateAndThrow) {
    // The state and the exception are compared separately because their texts can differ: with
    // echo cancellation on, the state adds a prefix that the thrown message lacks.
    struct Case {
        const char* name;
        std::function<void(TestSupport::SimulatedEngineScript&)> script;
        bool aec;
        int target;
        double playbackRate;
        std::string state;
        std::string thrown;
    };
    // The same "device busy" failure appears with echo cancellation on and off, and only the first
    // gets the prefix. 384001 is one above the highest accepted target rate, which is tried on its
    // own after the loop.
    const Case cases[] = {
        {"voice processing", [](auto& s) { s.voiceProcessingError = "no canceller"; }, true, 16000, 24000,
         "Cannot enable acoustic echo cancellation: no canceller", "no canceller"},
        {"no input", [](auto& s) { s.inputFormat = {}; }, false, 16000, 24000, "Cannot create mono format",
         "Cannot create mono format"},
        {"target rate 0", [](auto&) {}, false, 0, 24000, "Cannot create target format", "Cannot create target format"},
        {"negative target", [](auto&) {}, false, -16000, 24000, "Cannot create target format",
         "Cannot create target format"},
        {"target above 384 kHz", [](auto&) {}, false, 384001, 24000, "Cannot create target format",
         "Cannot create target format"},
        {"target of 2 GHz", [](auto&) {}, false, 2'000'000'000, 24000, "Cannot create target format",
         "Cannot create target format"},
        {"playback rate 0", [](auto&) {}, false, 16000, 0, "Cannot create playback format",
         "Cannot create playback format"},
        {"engine, AEC on", [](auto& s) { s.startError = "device busy"; }, true, 16000, 24000,
         "Cannot start acoustic echo cancellation: device busy", "device busy"},
        {"engine, AEC off", [](auto& s) { s.startError = "device busy"; }, false, 16000, 24000, "device busy",
         "device busy"},
    };
    for (const auto& c : cases) {
        Platform::ManualMainQueue queue;
        SimulatedAudioDevices devices;
        // The script has to be in place before the start, when the engine is made and configured.
        c.script(devices.script);
        AudioIO io(queue, devices.factory(), c.aec, c.playbackRate, true);
        EXPECT_EQ(errorText([&] { io.startMicrophone(c.target, [](const std::vector<float>&) {}); }), c.thrown) << c.name;
        EXPECT_EQ(io.microphoneState(), AudioIO::MicrophoneState::error(c.state)) << c.name;
        EXPECT_EQ(devices.last(), nullptr) << c.name;  // no engine kept
        // Stopping after a failed start is allowed and clears the error.
        io.stopMicrophone();
        EXPECT_EQ(io.microphoneState().kind, AudioIO::MicrophoneState::Case::stopped);
    }

    // The highest rate a device offers is still a target.
    Platform::ManualMainQueue queue;
    SimulatedAudioDevices devices;
    AudioIO io(queue, devices.factory(), false, 24000, false);
    io.startMicrophone(384000, [](const std::vector<float>&) {});
    EXPECT_EQ(io.microphoneState().kind, AudioIO::MicrophoneState::Case::running);
}

TEST(AudioIO, PlaybackSharesTheMicrophoneEngine) {
    Platform::ManualMainQueue queue;
    SimulatedAudioDevices devices;
    AudioIO io(queue, devices.factory(), true, 24000, true);
    AudioLog::LogCapture log;
    // No pre-buffering, so that the single chunk of 480 samples, 20 ms at 24000 Hz, can be heard
    // at once instead of waiting for more.
    io.player().preBufferDuration = 0;
    io.startMicrophone(16000, [](const std::vector<float>&) {});
    auto& engine = *devices.last();
    EXPECT_TRUE(engine.voiceProcessing);
    // Fatal if no source was attached, since the format is dereferenced next.
    ASSERT_TRUE(engine.sourceFormat);
    EXPECT_EQ(engine.sourceFormat->sampleRate, 24000);
    EXPECT_EQ(log.messages("AudioIO").at(0), "Microphone started at 16000Hz, playback on at 24000.0Hz, AEC on");

    io.player().scheduleChunk(std::vector<float>(480, 0.3f));
    // The chunk comes back at its own level from the engine that also captures, which is what
    // shows that both directions share it.
    EXPECT_FLOAT_EQ(engine.render(480)[400], 0.3f);
    io.stopMicrophone();
    EXPECT_EQ(devices.last(), nullptr);
    EXPECT_EQ(io.player().totalWritten(), 480);  // the generation is the player's own business
}

// A device that delivers NaN, infinite or clipped samples: the capture goes on, and
// neither the delivered samples nor the level turn non-finite.
TEST(AudioIO, NonFiniteAndClippedInputKeepTheCaptureFinite) {
    Platform::ManualMainQueue queue;
    SimulatedAudioDevices devices;
    devices.script.inputFormat = {48000, 1, SampleFormat::float32, true};
    AudioIO io(queue, devices.factory(), false, 24000, false);
    std::vector<float> heard;
    io.startMicrophone(16000, [&](const std::vector<float>& s) { heard.insert(heard.end(), s.begin(), s.end()); });
    std::vector<float> input(4096, 0.25f);
    // One NaN goes into each of the first three 1024-frame buffers. The fourth has only clean
    // input, so the last output shows whether the capture recovered.
    for (const std::size_t at : {100, 1500, 3000}) input[at] = NAN;
    input[200] = INFINITY;
    input[300] = -INFINITY;
    // Finite but eight times full scale, so a check for finite values alone would not catch it.
    input[400] = 8.0f;
    input[500] = -8.0f;
    for (std::size_t at = 0; at < input.size(); at += 1024) {
        // The level is checked after each buffer, because a later clean one could hide a NaN left
        // by an earlier one.
        devices.last()->capture(std::span(input).subspan(at, 1024), std::nullopt);
        EXPECT_TRUE(std::isfinite(io.audioLevel())) << at;
    }
    // 4096 / 3 is about 1365 frames. The floor also guards the call to back() below, which needs
    // at least one sample.
    ASSERT_GT(heard.size(), 900u);  // a third, less what the resampler holds
    EXPECT_TRUE(std::all_of(heard.begin(), heard.end(), [](float v) { return std::isfinite(v); }));
    // A resampler keeps past input, so a NaN let into it could spread to later samples; the
    // constant 0.25 must return.
    EXPECT_NEAR(heard.back(), 0.25f, 0.01f);  // the filter is not poisoned
}

// The microphone going away ends the capture's "running"; a lost output is the player's
// business (its stall rule), not the microphone's. stop() clears it as any error.
TEST(AudioIO, AMicrophoneThatGoesAwayIsNoLongerRunning) {
    Platform::ManualMainQueue queue;
    SimulatedAudioDevices devices;
    AudioIO io(queue, devices.factory(), false, 24000, true);
    io.startMicrophone(16000, [](const std::vector<float>&) {});
    // Order matters here: the output is lost first, while the microphone still runs, so the
    // unchanged state can be seen before the input loss turns it into an error.
    devices.last()->loseDevice(Platform::DeviceLoss::output);
    EXPECT_EQ(io.microphoneState().kind, AudioIO::MicrophoneState::Case::running);
    devices.last()->loseDevice(Platform::DeviceLoss::input);
    EXPECT_EQ(io.microphoneState(), AudioIO::MicrophoneState::error("The microphone is no longer available"));
    io.stopMicrophone();
    EXPECT_EQ(io.microphoneState().kind, AudioIO::MicrophoneState::Case::stopped);
    // A lost microphone is not final: after a stop, a new start runs again.
    io.startMicrophone(16000, [](const std::vector<float>&) {});
    EXPECT_EQ(io.microphoneState().kind, AudioIO::MicrophoneState::Case::running);
}
