// The player, the microphone capture and the full-duplex engine on a PulseAudio
// server of the test's own: what is played is read from a pipe sink at its byte
// rate, what is captured is fed into a pipe source, and for echo cancellation the
// sink is looped back into the source as a room would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioIO.h"
#include "AudioCommon/FullDuplexAudioIO.h"
#include "AudioCommon/StreamingAudioPlayer.h"
#include "AudioCommon/SystemAudioTap.h"
#include "Platform/Linux/PulseAudioDeviceEngine.h"
#include "Platform/Linux/PulseAudioEngine.h"
#include "Platform/Linux/PulseSystemAudioHAL.h"
#include "Platform/MainQueue.h"
#include "support/ModelFixtures.h"
#include "support/PulseServer.h"
#include "support/SignalCompare.h"

using namespace AudioCommon;
using namespace std::chrono_literals;
using SignalCompare::bestCorrelation;

namespace {

std::filesystem::path speech(const std::filesystem::path& dir, int rate,
                             const std::string& text = "seven silver swans swam silently") {
    const auto raw = dir / "raw.wav";
    const auto out = dir / ("speech" + std::to_string(rate) + ".wav");
    const std::string make = "espeak-ng -w '" + raw.string() + "' '" + text + "' 2>/dev/null && sox '" + raw.string() +
                             "' -r " + std::to_string(rate) + " -b 16 '" + out.string() + "'";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("cannot make speech");
    return out;
}

std::vector<float> repeated(const std::vector<float>& once, std::size_t n) {
    std::vector<float> out;
    while (out.size() < n) out.insert(out.end(), once.begin(), once.end());
    out.resize(n);
    return out;
}

Platform::AudioDeviceEngineFactory engines(const TestSupport::PulseServer& pulse) {
    return [address = pulse.address()] { return std::make_unique<Platform::Linux::PulseAudioDeviceEngine>(address); };
}

// Samples handed to a callback on another thread.
struct Collected {
    std::mutex mutex;
    std::vector<float> samples;
    std::function<void(const std::vector<float>&)> sink() {
        return [this](const std::vector<float>& s) {
            std::lock_guard guard(mutex);
            samples.insert(samples.end(), s.begin(), s.end());
        };
    }
    std::size_t size() {
        std::lock_guard guard(mutex);
        return samples.size();
    }
    std::vector<float> copy() {
        std::lock_guard guard(mutex);
        return samples;
    }
};

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void schedule(StreamingAudioPlayer& player, const std::vector<float>& samples, std::size_t chunk) {
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
        player.scheduleChunk(std::span(samples).subspan(at, std::min(chunk, samples.size() - at)));
    }
}

} // namespace

TEST(AudioDevicesOnPulse, PlayerPlaysSpeechExactlyAndReportsTheEndOnce) {
    TestSupport::PulseServer pulse({.pipeSink = true, .sinkRate = 48000, .sinkChannels = 1});
    ASSERT_TRUE(pulse.running()) << pulse.error();
    ModelFixtures::TemporaryFolder dir;
    const auto samples = AudioFileLoader::load(speech(dir.path(), 48000), 48000);
    pulse.listen();

    Platform::RunLoopMainQueue queue;
    StreamingAudioPlayer player(queue, engines(pulse));
    int finished = 0;
    player.setOnPlaybackFinished([&] { ++finished; });
    player.start(48000);
    schedule(player, samples, 4800);
    player.markGenerationComplete();
    ASSERT_TRUE(queue.runUntil([&] { return finished > 0; }, 20s));
    queue.runUntil([] { return false; }, 500ms);  // no second report, and the tail reaches the sink
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(player.isPlaying());

    // What the player does to the first audible chunk: leading quiet chunks dropped, a fade-in.
    std::size_t first = 0;
    while (first < samples.size()) {
        const auto n = std::min<std::size_t>(4800, samples.size() - first);
        float sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += samples[first + i] * samples[first + i];
        if (std::sqrt(sum / float(n)) >= 0.005f) break;
        first += n;
    }
    std::vector<float> expected(samples.begin() + std::ptrdiff_t(first), samples.end());
    const auto faded = StreamingAudioPlayer::startupDeclick(std::span(expected).first(4800), 48000, 0, 0.005);
    std::copy(faded.begin(), faded.end(), expected.begin());

    const auto heard = pulse.heard();
    const auto start = std::int64_t(SignalCompare::onset(heard)) - std::int64_t(SignalCompare::onset(expected));
    ASSERT_GE(start, 0);
    ASSERT_GE(heard.size(), std::size_t(start) + expected.size()) << "the end did not reach the sink";
    double worst = INFINITY;
    for (std::int64_t lag = -2; lag <= 2; ++lag) {  // the onset threshold may fall a sample apart
        double diff = 0;
        for (std::size_t i = 240; i < expected.size() && std::size_t(start + lag) + i < heard.size(); ++i) {
            diff = std::max(diff, double(std::fabs(heard[std::size_t(start + lag) + i] - expected[i])));
        }
        worst = std::min(worst, diff);
    }
    EXPECT_LE(worst * 32768, 1.0) << "largest difference in LSB";

    // A second generation at 24 kHz goes through the player's converter.
    const auto before = heard.size();
    const auto at24 = AudioFileLoader::load(speech(dir.path(), 24000), 24000);
    player.resetGeneration();
    for (std::size_t at = 0; at < at24.size(); at += 2400) {
        player.play(std::span(at24).subspan(at, std::min<std::size_t>(2400, at24.size() - at)), 24000);
    }
    player.markGenerationComplete();
    ASSERT_TRUE(queue.runUntil([&] { return finished == 2; }, 20s));
    queue.runUntil([] { return false; }, 500ms);
    player.stop();
    const auto all = pulse.heard();
    const std::vector<float> second(all.begin() + std::ptrdiff_t(before), all.end());
    const auto soxr = dir.path() / "sox48.wav";
    ASSERT_EQ(std::system(("sox '" + (dir.path() / "speech24000.wav").string() + "' -r 48000 '" + soxr.string() + "'").c_str()), 0);
    EXPECT_GE(bestCorrelation(second, AudioFileLoader::load(soxr, 48000)), 0.99);
    EXPECT_EQ(finished, 2);
}

TEST(AudioDevicesOnPulse, MicrophoneDeliversChannelZeroAtTheTargetRate) {
    TestSupport::PulseServer pulse({.rate = 48000, .channels = 2, .format = "float32le"});
    ASSERT_TRUE(pulse.running()) << pulse.error();
    ModelFixtures::TemporaryFolder dir;
    const auto left = AudioFileLoader::load(speech(dir.path(), 48000), 48000);
    std::vector<float> stereo(left.size() * 2 + 48000 * 2, 0.0f);  // a second of silence after it
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    for (std::size_t i = 0; i < left.size(); ++i) {
        stereo[2 * i] = left[i];
        stereo[2 * i + 1] = noise(random);  // channel 1 is not heard
    }

    Platform::RunLoopMainQueue queue;
    AudioIO io(queue, engines(pulse), false, 24000, false);
    Collected heard;
    io.startMicrophone(16000, heard.sink());
    ASSERT_EQ(io.microphoneState().kind, AudioIO::MicrophoneState::Case::running);
    pulse.feed(std::span<const float>(stereo));
    ASSERT_TRUE(pulse.waitFed());
    const auto expected = left.size() / 3;
    eventually([&] { return heard.size() >= expected; }, 5s);
    io.stopMicrophone();
    const auto reference = AudioFileLoader::load(speech(dir.path(), 16000), 16000);
    const auto got = heard.copy();
    ASSERT_GE(got.size(), expected);
    EXPECT_GE(bestCorrelation(got, reference), 0.99);
}

// The microphone hears the loudspeaker 30 ms later at half level. Without echo
// cancellation that echo comes through; with it, it is down by at least 10 dB once
// the canceller had two seconds to learn the room: for the microphone capture playing
// through its player, and for the full-duplex engine playing through its player node.
// On a loaded machine the capture thread runs late: the canceller pairs the microphone
// with the loudspeaker by the capture times the stream reports, not by when that thread
// ran, so the echo stays cancelled (pinned to two cores shared with eight busy loops, the
// microphone path measures 22 to 32 dB; dated by the thread it fell to 5 to 8 dB). The
// simulated room itself runs on the test's threads, so it runs serially all the same.
TEST(AudioDevicesOnPulse, EchoOfOwnPlaybackIsCancelled) {
    ModelFixtures::TemporaryFolder dir;
    const auto once = AudioFileLoader::load(speech(dir.path(), 24000, "the quick brown fox jumps over the lazy dog"), 24000);
    const auto reply = repeated(once, 24000 * 7);
    const struct {
        const char* name;
        bool aec, duplex;
    } cases[] = {{"microphone, AEC off", false, false}, {"microphone, AEC on", true, false}, {"full duplex, AEC on", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::PulseServer pulse({.rate = 48000, .channels = 1, .pipeSink = true, .sinkRate = 48000, .sinkChannels = 1});
        ASSERT_TRUE(pulse.running()) << pulse.error();
        pulse.listen(TestSupport::PulseEcho{30ms, 0.5f});

        Platform::RunLoopMainQueue queue;
        Collected mic;
        std::size_t quietUntil = 0;
        auto roomLoops = [&] { return eventually([&] { return mic.size() > 4800; }, 5s); };
        if (c.duplex) {
            FullDuplexAudioIO io(engines(pulse), {48000, 24000, 1024, 3, c.aec});
            io.start(mic.sink());
            ASSERT_TRUE(roomLoops()) << "the room does not loop";
            quietUntil = mic.size();
            std::int64_t buffers = 0;
            for (std::size_t at = 0; at < reply.size(); at += 2400, ++buffers) {
                io.schedulePlayback({reply.begin() + std::ptrdiff_t(at), reply.begin() + std::ptrdiff_t(at + 2400)});
            }
            ASSERT_TRUE(eventually([&] { return io.statistics().completedBuffers == buffers; }));
            io.stop();
        } else {
            AudioIO io(queue, engines(pulse), c.aec, 24000, true);
            io.startMicrophone(48000, mic.sink());
            ASSERT_EQ(io.microphoneState().kind, AudioIO::MicrophoneState::Case::running);
            ASSERT_TRUE(roomLoops()) << "the room does not loop";
            quietUntil = mic.size();
            io.player().preBufferDuration = 0.1;
            schedule(io.player(), reply, 2400);
            io.player().markGenerationComplete();
            ASSERT_TRUE(queue.runUntil([&] { return !io.player().isPlaying(); }, 20s));
            io.stopMicrophone();
        }

        // The echo as the room made it: half of what the sink played. Both are steady
        // speech, so their levels over stretches of the same length compare directly;
        // the microphone's stretch starts 2.5 s after the reply was handed over.
        const auto played = pulse.heard();
        const auto captured = mic.copy();
        const std::size_t playOnset = SignalCompare::onset(played), length = 3 * 48000;
        ASSERT_GE(played.size(), playOnset + 2 * 48000 + length);
        ASSERT_GE(captured.size(), quietUntil + 5 * 48000 / 2 + length);
        std::vector<float> echo(played.begin() + std::ptrdiff_t(playOnset + 2 * 48000),
                                played.begin() + std::ptrdiff_t(playOnset + 2 * 48000 + length));
        for (auto& v : echo) v *= 0.5f;
        const double reduction = SignalCompare::powerDb(echo) -
                                 SignalCompare::powerDb(std::span(captured).subspan(quietUntil + 5 * 48000 / 2, length));
        std::printf("[ measured ] %s: echo down %.1f dB after 2 s\n", c.name, reduction);
        if (c.aec) {
            EXPECT_GE(reduction, 10);
        } else {
            EXPECT_LT(std::fabs(reduction), 3);
        }
    }
}

TEST(AudioDevicesOnPulse, FullDuplexCapturesAndPlaysAtOnceAndItsStatisticsAddUp) {
    TestSupport::PulseServer pulse({.rate = 48000, .channels = 2, .format = "float32le", .pipeSink = true,
                                    .sinkRate = 48000, .sinkChannels = 1});
    ASSERT_TRUE(pulse.running()) << pulse.error();
    ModelFixtures::TemporaryFolder dir;
    const auto voice = AudioFileLoader::load(speech(dir.path(), 48000), 48000);
    const auto reply = AudioFileLoader::load(speech(dir.path(), 24000, "the quick brown fox jumps over the lazy dog"), 24000);
    pulse.listen();

    FullDuplexAudioIO io(engines(pulse), {16000, 24000, 1024, 3, false});
    Collected mic;
    io.start(mic.sink());
    ASSERT_EQ(io.state().kind, FullDuplexAudioIO::State::Case::running);
    // The pipe source drops what it reads before the capture's stream is connected, which
    // can take seconds on a loaded machine: the voice goes in once a lead of silence came out.
    pulse.feed(std::span<const float>(std::vector<float>(2 * 4800, 0.0f)));
    ASSERT_TRUE(eventually([&] { return mic.size() > 0; }, 20s)) << "the capture never delivered";
    std::vector<float> stereo(2 * (voice.size() + 48000), 0.0f);
    for (std::size_t i = 0; i < voice.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = voice[i];
    pulse.feed(std::span<const float>(stereo));
    EXPECT_TRUE(eventually([&] { return io.statistics().microphoneLevel > 0.01f; }, 5s));  // of the latest chunk
    const std::size_t buffers = (reply.size() + 2399) / 2400;
    for (std::size_t at = 0; at < reply.size(); at += 2400) {
        io.schedulePlayback({reply.begin() + std::ptrdiff_t(at), reply.begin() + std::ptrdiff_t(std::min(reply.size(), at + 2400))});
    }
    // Every buffer is played back; the end of the audio counts as the one underrun.
    ASSERT_TRUE(eventually([&] { return io.statistics().completedBuffers == std::int64_t(buffers); }));
    ASSERT_TRUE(pulse.waitFed());
    ASSERT_TRUE(eventually([&] { return mic.size() >= voice.size() / 3; }, 5s));
    std::this_thread::sleep_for(300ms);
    auto stats = io.statistics();
    EXPECT_EQ(stats.scheduledBuffers, std::int64_t(buffers));
    EXPECT_EQ(stats.completedBuffers, stats.scheduledBuffers);
    EXPECT_EQ(stats.underruns, 1);

    // stop() from the playback queue returns.
    std::promise<void> stopped;
    io.playbackQueue().post([&] {
        io.stop();
        stopped.set_value();
    });
    ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(io.state().kind, FullDuplexAudioIO::State::Case::stopped);

    EXPECT_GE(bestCorrelation(mic.copy(), AudioFileLoader::load(speech(dir.path(), 16000), 16000)), 0.99);
    const auto soxr = dir.path() / "reply48.wav";
    ASSERT_EQ(std::system(("sox '" + (dir.path() / "speech24000.wav").string() + "' -r 48000 '" + soxr.string() + "'").c_str()), 0);
    EXPECT_GE(bestCorrelation(pulse.heard(), AudioFileLoader::load(soxr, 48000)), 0.99);
}

// Killed mid-stream: the player's end is still reported once (its stall rule), no
// stop hangs, what was delivered stays, and starting again fails with each class's error.
TEST(AudioDevicesOnPulse, AServerThatDiesMidStreamEndsEverythingWithoutAHang) {
    TestSupport::PulseServer pulse({.rate = 48000, .channels = 2, .format = "float32le", .pipeSink = true,
                                    .sinkRate = 48000, .sinkChannels = 1});
    ASSERT_TRUE(pulse.running()) << pulse.error();
    ModelFixtures::TemporaryFolder dir;
    const auto voice = AudioFileLoader::load(speech(dir.path(), 48000), 48000);
    const auto reply = repeated(AudioFileLoader::load(speech(dir.path(), 24000), 24000), 24000 * 20);
    pulse.listen();
    // The microphone is fed in real time, so that it is still talking when the server dies.
    std::jthread talker([&](std::stop_token stop) {
        std::vector<float> stereo(2 * 4800);
        for (std::size_t at = 0; !stop.stop_requested(); at += 4800) {
            for (std::size_t i = 0; i < 4800; ++i) stereo[2 * i] = stereo[2 * i + 1] = voice[(at + i) % voice.size()];
            pulse.feed(std::span<const float>(stereo));
            std::this_thread::sleep_for(100ms);
        }
    });

    Platform::RunLoopMainQueue queue;
    AudioIO io(queue, engines(pulse), false, 24000, false);
    Collected mic;
    io.startMicrophone(16000, mic.sink());
    StreamingAudioPlayer player(queue, engines(pulse));
    int finished = 0;
    player.setOnPlaybackFinished([&] { ++finished; });
    player.start(24000);
    schedule(player, reply, 2400);
    player.markGenerationComplete();
    FullDuplexAudioIO duplex(engines(pulse), {16000, 24000, 1024, 3, false});
    Collected duplexMic;
    duplex.start(duplexMic.sink());
    for (std::size_t at = 0; at + 2400 <= reply.size() / 2; at += 2400) {
        duplex.schedulePlayback({reply.begin() + std::ptrdiff_t(at), reply.begin() + std::ptrdiff_t(at + 2400)});
    }
    Platform::Linux::PulseSystemAudioHAL hal(pulse.address());
    SystemAudioTap tap(hal, false, {});
    Collected tapped;
    tap.start(16000, tapped.sink());
    ASSERT_TRUE(queue.runUntil(
        [&] {
            return mic.size() > 16000 && duplexMic.size() > 16000 && pulse.heard().size() > 48000 &&
                   duplex.statistics().completedBuffers > 0 && tap.framesCaptured() > 0;
        },
        20s));

    pulse.kill();
    const auto micBefore = mic.copy();
    ASSERT_TRUE(queue.runUntil([&] { return finished > 0; }, 10s)) << "the player's end was never reported";
    queue.runUntil([] { return false; }, 500ms);
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(player.isPlaying());
    const auto stopping = std::chrono::steady_clock::now();
    io.stopMicrophone();
    player.stop();
    duplex.stop();
    tap.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    const auto micAfter = mic.copy();
    ASSERT_GE(micAfter.size(), micBefore.size());
    EXPECT_TRUE(std::equal(micBefore.begin(), micBefore.end(), micAfter.begin()));
    EXPECT_GE(bestCorrelation(micAfter, AudioFileLoader::load(speech(dir.path(), 16000), 16000)), 0.99);

    EXPECT_THROW(io.startMicrophone(16000, mic.sink()), AudioDeviceError);
    EXPECT_EQ(io.microphoneState().kind, AudioIO::MicrophoneState::Case::error);
    EXPECT_THROW(player.start(24000), Platform::AudioEngineError);
    EXPECT_FALSE(player.hasOwnEngine());
    EXPECT_THROW(duplex.start(duplexMic.sink()), FullDuplexAudioError);
    EXPECT_EQ(duplex.state().kind, FullDuplexAudioIO::State::Case::failed);
    EXPECT_THROW(tap.start(16000, tapped.sink()), SystemAudioTapError);
    EXPECT_EQ(tap.captureState().kind, SystemAudioTap::CaptureState::Case::error);
}

// Every captured chunk carries when its first sample was recorded, from the stream's
// timing: with and without echo cancellation (which re-cuts the buffers).
TEST(AudioDevicesOnPulse, MicrophoneChunksCarryTheirCaptureTime) {
    auto steadyNow = [] {
        return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
    };
    for (const bool aec : {false, true}) {
        SCOPED_TRACE(aec ? "AEC on" : "AEC off");
        TestSupport::PulseServer pulse({.rate = 48000, .channels = 1, .format = "float32le"});
        ASSERT_TRUE(pulse.running()) << pulse.error();
        std::jthread talker([&](std::stop_token stop) {  // in real time, as a microphone
            const std::vector<float> tenth(4800, 0.1f);
            while (!stop.stop_requested()) {
                pulse.feed(std::span<const float>(tenth));
                std::this_thread::sleep_for(100ms);
            }
        });
        Platform::RunLoopMainQueue queue;
        AudioIO io(queue, engines(pulse), aec, 24000, false);
        std::mutex mutex;
        std::vector<std::optional<std::uint64_t>> times;
        std::size_t inTheFuture = 0;
        const auto started = steadyNow();
        io.startMicrophoneTimestamped(16000, [&](const CapturedAudioChunk& chunk) {
            const auto now = steadyNow();
            std::lock_guard guard(mutex);
            times.push_back(chunk.hostTime);
            inTheFuture += chunk.hostTime && *chunk.hostTime > now;
        });
        ASSERT_TRUE(eventually([&] {
            std::lock_guard guard(mutex);
            return times.size() >= 30;
        }, 10s));
        io.stopMicrophone();
        std::lock_guard guard(mutex);
        std::size_t timed = 0, early = 0;
        for (const auto& t : times) {
            timed += t.has_value();
            early += t && *t + 1'000'000'000 < started;
        }
        EXPECT_GE(timed, times.size() - 2);  // the first, before the stream's first timing update, may have none
        EXPECT_EQ(inTheFuture, 0u);
        EXPECT_EQ(early, 0u);
    }
}

// Unplugged mid-run. The server moves a recording whose microphone went away onto the
// default source, which with no microphone left is a sink's monitor: that is no
// microphone, so the run ends (and what we play is never heard as the microphone). An
// output unplugged with no other sink ends the full-duplex run the same way.
TEST(AudioDevicesOnPulse, AnUnpluggedDeviceEndsTheRunAndNoMonitorIsHeard) {
    const struct {
        const char* name;
        bool duplex, otherSink;
        const char* unplug;
        const char* message;
    } cases[] = {
        {"microphone capture, microphone unplugged", false, true, "module-pipe-source", "The microphone is no longer available"},
        {"full duplex, microphone unplugged", true, true, "module-pipe-source", "the microphone is no longer available"},
        {"full duplex, speaker unplugged", true, false, "module-pipe-sink", "the audio output is no longer available"},
    };
    std::vector<float> tone(48000 * 10);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(float(i) * 0.0654f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::PulseServer pulse({.rate = 48000, .channels = 1, .format = "float32le", .nullSink = c.otherSink,
                                        .pipeSink = true, .sinkRate = 48000, .sinkChannels = 1});
        ASSERT_TRUE(pulse.running()) << pulse.error();
        pulse.listen();
        pulse.feed(std::span<const float>(std::vector<float>(48000 * 20, 0.0f)));  // a silent room
        Platform::RunLoopMainQueue queue;
        Collected mic;
        std::unique_ptr<AudioIO> io;
        std::unique_ptr<FullDuplexAudioIO> duplex;
        std::function<std::pair<bool, std::string>()> state;
        if (c.duplex) {
            duplex = std::make_unique<FullDuplexAudioIO>(engines(pulse), FullDuplexAudioIO::Configuration{48000, 48000, 1024, 3, false});
            duplex->start(mic.sink());
            for (std::size_t at = 0; at < tone.size(); at += 4800) {
                duplex->schedulePlayback({tone.begin() + std::ptrdiff_t(at), tone.begin() + std::ptrdiff_t(at + 4800)});
            }
            state = [&] {
                const auto s = duplex->state();
                return std::pair{s.kind == FullDuplexAudioIO::State::Case::running, s.message};
            };
        } else {
            io = std::make_unique<AudioIO>(queue, engines(pulse), false, 48000, true);
            io->player().preBufferDuration = 0.1;
            io->startMicrophone(48000, mic.sink());
            schedule(io->player(), tone, 4800);
            state = [&] {
                const auto s = io->microphoneState();
                return std::pair{s.kind == AudioIO::MicrophoneState::Case::running, s.message};
            };
        }
        ASSERT_TRUE(state().first);
        ASSERT_TRUE(eventually([&] { return mic.size() > 4800 && pulse.heard().size() > 48000 / 2; }, 10s));
        ASSERT_TRUE(pulse.control({"unload-module", c.unplug}));
        EXPECT_TRUE(eventually([&] { return !state().first; }, 10s)) << "still running";
        EXPECT_EQ(state().second, c.message);
        std::this_thread::sleep_for(500ms);
        const auto heard = mic.copy();
        const float loudest = std::accumulate(heard.begin(), heard.end(), 0.0f,
                                              [](float m, float v) { return std::max(m, std::fabs(v)); });
        EXPECT_LT(loudest, 0.01f) << "our own playback came back as the microphone";
    }
}

// No microphone at all: the server's default source is then a sink's monitor, which
// no device list, name or check counts as a microphone.
TEST(AudioDevicesOnPulse, OnlyMonitorsLeftMeanNoMicrophone) {
    TestSupport::PulseServer pulse({.rate = 48000, .channels = 1, .nullSink = true, .pipeSink = true});
    ASSERT_TRUE(pulse.running()) << pulse.error();
    {
        Platform::Linux::PulseAudioEngine engine(pulse.address());
        ASSERT_TRUE(engine.inputFormat().usable());  // the pipe source is a microphone
    }
    ASSERT_TRUE(pulse.control({"unload-module", "module-pipe-source"}));
    Platform::Linux::PulseAudioEngine engine(pulse.address());
    EXPECT_FALSE(engine.inputFormat().usable());
    EXPECT_EQ(engine.activeInputID(), std::nullopt);
    EXPECT_FALSE(Platform::Linux::PulseMicrophoneAuthorization(pulse.address()).isAuthorized());
    engine.installTap(1024, {48000, 1, Platform::SampleFormat::float32, true}, [](const Platform::AudioBuffer&) {});
    EXPECT_THROW(engine.start(), Platform::AudioEngineError);
    FullDuplexAudioIO duplex(engines(pulse), {16000, 24000, 1024, 3, false});
    EXPECT_EQ(duplex.microphoneName(), "Default microphone");
    EXPECT_THROW(duplex.start([](const std::vector<float>&) {}), FullDuplexAudioError);

    Platform::RunLoopMainQueue queue;
    AudioIO io(queue, engines(pulse), false, 24000, false);
    EXPECT_THROW(io.startMicrophone(16000, [](const std::vector<float>&) {}), AudioDeviceError);
    EXPECT_EQ(io.microphoneState().kind, AudioIO::MicrophoneState::Case::error);
}

// The default source is replaced by one at 44.1 kHz mid-capture: the server moves the
// recording there and converts, so the capture goes on at its target rate.
TEST(AudioDevicesOnPulse, ASourceThatChangesRateKeepsTheCaptureGoing) {
    TestSupport::PulseServer pulse({.rate = 48000, .channels = 2, .format = "float32le"});
    ASSERT_TRUE(pulse.running()) << pulse.error();
    ModelFixtures::TemporaryFolder dir;
    const auto first = AudioFileLoader::load(speech(dir.path(), 48000), 48000);
    const auto firstReference = AudioFileLoader::load(speech(dir.path(), 16000), 16000);
    const std::string text = "the quick brown fox jumps over the lazy dog";
    const auto second = AudioFileLoader::load(speech(dir.path(), 44100, text), 44100);
    const auto secondReference = AudioFileLoader::load(speech(dir.path(), 16000, text), 16000);
    auto stereo = [](const std::vector<float>& mono, std::size_t silence) {
        std::vector<float> out(2 * (mono.size() + silence), 0.0f);
        for (std::size_t i = 0; i < mono.size(); ++i) out[2 * i] = out[2 * i + 1] = mono[i];
        return out;
    };

    Platform::RunLoopMainQueue queue;
    AudioIO io(queue, engines(pulse), false, 24000, false);
    Collected heard;
    io.startMicrophone(16000, heard.sink());
    pulse.feed(std::span<const float>(stereo(first, 24000)));
    ASSERT_TRUE(pulse.waitFed());
    ASSERT_TRUE(eventually([&] { return heard.size() >= first.size() / 3; }, 5s));
    const auto before = heard.copy();

    const auto fifo = dir.path() / "mic44.fifo";
    const std::string env = "export PULSE_SERVER='" + pulse.address() + "'; ";
    ASSERT_EQ(std::system((env + "pactl load-module module-pipe-source source_name=mic44 file='" + fifo.string() +
                           "' format=float32le rate=44100 channels=2 >/dev/null")
                              .c_str()),
              0);
    ASSERT_EQ(std::system((env + "pactl set-default-source mic44 && pactl move-source-output "
                                 "\"$(pactl list short source-outputs | cut -f1 | head -n1)\" mic44")
                              .c_str()),
              0);
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto bytes = stereo(second, 44100);
    std::thread writer([&] {
        const auto* p = reinterpret_cast<const char*>(bytes.data());
        std::size_t left = bytes.size() * sizeof(float);
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n <= 0) break;
            p += n;
            left -= std::size_t(n);
        }
    });
    writer.join();
    ASSERT_TRUE(eventually([&] { return heard.size() >= before.size() + second.size() * 16 / 44; }, 5s));
    io.stopMicrophone();
    ::close(fd);

    const auto all = heard.copy();
    EXPECT_TRUE(std::equal(before.begin(), before.end(), all.begin()));
    EXPECT_GE(bestCorrelation(before, firstReference), 0.99);
    EXPECT_GE(bestCorrelation(std::span(all).subspan(before.size()), secondReference), 0.99);
}
