// The capture against a PulseAudio server of the test's own, fed through its
// pipe source: real device formats, resampling, the cap and the refusals.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <cstring>
#include <unistd.h>

#include "Hushwright/Input/AudioCapture.h"
#include "Platform/Linux/PulseAudioEngine.h"
#include "support/PulseServer.h"

namespace Hushwright {
namespace {

using namespace std::chrono_literals;
using Error = AudioCapture::CaptureError;

// Reads a headerless file as values of T, which must be trivially copyable. Bytes that do not fill
// a whole value are dropped, so 7 bytes give three 16-bit values. A file that cannot be opened
// gives an empty vector.
template <class T>
std::vector<T> readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// Spoken English from espeak-ng, as 48 kHz stereo 16-bit and as the 16 kHz mono reference.
struct Speech {
    // Interleaved left and right, so one second is 96,000 values here against 16,000 in
    // `reference`.
    std::vector<std::int16_t> device;
    std::vector<float> reference;
};

Speech makeSpeech() {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    auto folder = std::filesystem::temp_directory_path() / ("hushwright-speech-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto wav = (folder / "speech.wav").string(), device = (folder / "device.raw").string(),
         reference = (folder / "reference.raw").string();
    std::string commands = "espeak-ng -w '" + wav + "' 'this is a dictation test' && sox '" + wav +
                           "' -r 48000 -c 2 -b 16 -e signed-integer -t raw '" + device + "' && sox '" + wav +
                           "' -r 16000 -c 1 -b 32 -e floating-point -t raw '" + reference + "'";
    Speech speech;
    // The commands are joined with &&, so a missing tool or a failed step leaves both vectors
    // empty, and the test that uses them has to check for that.
    if (std::system(commands.c_str()) == 0) {
        speech.device = readRaw<std::int16_t>(device);
        speech.reference = readRaw<float>(reference);
    }
    std::filesystem::remove_all(folder);
    return speech;
}

// Best normalised correlation of `reference` inside `signal` over every lag.
double bestCorrelation(const std::vector<float>& signal, const std::vector<float>& reference) {
    double refEnergy = 0;
    for (float r : reference) refEnergy += double(r) * r;
    double best = 0;
    // Written as a sum because the sizes are unsigned: with a signal shorter than the reference, a
    // subtraction would wrap round. As it stands no lag is tried and the result is 0.
    for (std::size_t lag = 0; lag + reference.size() <= signal.size(); ++lag) {
        double dot = 0, energy = 0;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            dot += double(signal[lag + i]) * reference[i];
            energy += double(signal[lag + i]) * signal[lag + i];
        }
        // Dividing by both energies makes the result independent of loudness. A copy at half level
        // has a dot product of 0.5 E and an energy of 0.25 E, and 0.5 E / sqrt(0.25 E * E) is 1. A
        // silent stretch is skipped, since it would divide by zero.
        if (energy > 0) best = std::max(best, dot / std::sqrt(energy * refEnergy));
    }
    return best;
}

class AudioCaptureDesktopTest : public ::testing::Test {
protected:
    // An ASSERT that fails in here returns from this helper only, so tests call it inside
    // ASSERT_NO_FATAL_FAILURE; otherwise they would go on with null members.
    void open(TestSupport::PulseServerOptions options) {
        pulse = std::make_unique<TestSupport::PulseServer>(options);
        ASSERT_TRUE(pulse->running()) << pulse->error();
        authorization = std::make_unique<Platform::Linux::PulseMicrophoneAuthorization>(pulse->address(), serverDeadline);
        auto owned = std::make_unique<Platform::Linux::PulseAudioEngine>(pulse->address(), serverDeadline);
        // The capture takes over the engine. This plain pointer lets the tests question it and is
        // valid only while `capture` lives.
        engine = owned.get();
        capture = std::make_unique<AudioCapture>(std::move(owned), *authorization);
        // Adds up samples, not chunks, so that tests can wait for an amount of audio however it is
        // divided.
        capture->onChunk = [this](std::span<const float> chunk) { chunked += chunk.size(); };
        capture->onLimit = [this] { ++limits; };
    }
    // Returns false at the limit instead of failing, so each caller can report in its own words
    // or, as with a stuck stop(), act on it.
    bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Partial buffers reach the tap only at the drain: wait until the engine holds all `frames`.
    void settle(std::size_t frames) {
        // `frames` counts at the device's rate. The test that calls this uses a mono source, where
        // a frame is one sample.
        ASSERT_TRUE(pulse->waitFed());
        ASSERT_TRUE(waitUntil([&] { return engine->framesReceived() >= frames; })) << engine->framesReceived();
    }

    // Servers started by tests running in parallel on a busy machine can be slow to answer.
    static constexpr std::chrono::milliseconds serverDeadline{20'000};

    // Members are destroyed in reverse order, so the capture goes before the authorization it
    // holds by reference, and the server goes after both.
    std::unique_ptr<TestSupport::PulseServer> pulse;
    std::unique_ptr<Platform::Linux::PulseMicrophoneAuthorization> authorization;
    Platform::Linux::PulseAudioEngine* engine = nullptr;
    std::unique_ptr<AudioCapture> capture;
    // Atomic because the capture's callbacks change the counters while the test's thread polls
    // them.
    std::atomic<std::size_t> chunked{0};
    std::atomic<int> limits{0};
};

TEST_F(AudioCaptureDesktopTest, SpeechFrom48kStereoMatchesItsResampledReference) {
    auto speech = makeSpeech();
    ASSERT_FALSE(speech.device.empty());
    ASSERT_NO_FATAL_FAILURE(open({.rate = 48'000, .channels = 2, .format = "s16le"}));
    EXPECT_TRUE(authorization->isAuthorized());
    auto format = engine->inputFormat();
    EXPECT_EQ(format, (Platform::AudioFormat{48'000, 2, Platform::SampleFormat::int16, true}));

    capture->start(true);
    auto device = engine->activeInputID();
    ASSERT_TRUE(device);
    EXPECT_EQ(engine->deviceName(*device), "Test Microphone");
    pulse->feed(speech.device);
    // 48,000 frames of two channels, halved. The silence pushes the end of the speech through
    // buffers that are handed on only when full; without it the wait below could fall short of
    // `expected`.
    std::vector<std::int16_t> silence(48'000 * 2 / 2, 0);  // half a second
    pulse->feed(silence);
    std::size_t expected = speech.reference.size();
    ASSERT_TRUE(waitUntil([&] { return chunked >= expected; }));
    auto samples = capture->finish();
    EXPECT_GE(samples.size(), expected);
    // Where the speech begins in the recording is not known, hence the search over every lag
    // instead of a comparison sample by sample.
    EXPECT_GT(bestCorrelation(samples, speech.reference), 0.95);
}

TEST_F(AudioCaptureDesktopTest, TheCapIsExactWithOneLimitReport) {
    ASSERT_NO_FATAL_FAILURE(open({.rate = 16'000, .channels = 1, .format = "float32le"}));
    capture->start(true);
    // A second at a time, so that the server never has to drop a backlog.
    std::vector<float> second(16'000, 0.1f);
    // The loop runs to 121 seconds so that the amount awaited in the last round can reach 120 *
    // 16,000 = 1,920,000 samples.
    for (std::size_t fed = 1; fed <= 121; ++fed) {
        pulse->feed(second);
        // The wait trails the feed by a second, because the newest samples may still sit in a
        // buffer that is not full: after the third second, 32,000 are due. The cap bounds it,
        // since no more chunks are expected beyond that.
        std::size_t due = std::min<std::size_t>((fed - 1) * 16'000, AudioCapture::maximumSamples);
        ASSERT_TRUE(waitUntil([&] { return chunked >= due; })) << "second " << fed;
    }
    ASSERT_TRUE(waitUntil([&] { return limits >= 1; }));
    ASSERT_TRUE(pulse->waitFed());
    // Time for a second limit report or a surplus chunk to turn up, which the exact counts below
    // would then reveal.
    std::this_thread::sleep_for(200ms);
    auto samples = capture->finish();
    EXPECT_EQ(samples.size(), AudioCapture::maximumSamples);
    EXPECT_EQ(limits, 1);
    EXPECT_EQ(chunked, AudioCapture::maximumSamples);
}

TEST_F(AudioCaptureDesktopTest, LengthAndPeakDecideAtFinish) {
    ASSERT_NO_FATAL_FAILURE(open({.rate = 16'000, .channels = 1, .format = "float32le"}));
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::optional<Error::Kind> error;
    };
    // The quiet level again, but with a single louder sample. The cases thus enclose both limits:
    // 3,999 samples are refused even when loud, 4,000 samples at 0.002 count as silence, and one
    // sample of 0.0021 is enough to be accepted.
    std::vector<float> peak(4000, 0.002f);
    peak[2500] = 0.0021f;
    const std::vector<Case> cases = {
        {"3,999 samples", std::vector<float>(3999, 0.5f), Error::tooShort},
        {"4,000 quiet samples", std::vector<float>(4000, 0.002f), Error::noSpeech},
        {"one sample of 0.0021", peak, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same capture serves each case, so it must also start again after a finish() that
        // threw.
        capture->start(true);
        pulse->feed(c.samples);
        ASSERT_NO_FATAL_FAILURE(settle(c.samples.size()));
        try {
            auto samples = capture->finish();
            EXPECT_FALSE(c.error) << "accepted";
            // Exact equality is fair here: the source already delivers 16 kHz mono floats, so
            // nothing is resampled or converted.
            EXPECT_EQ(samples, c.samples);
        } catch (const Error& e) {
            ASSERT_TRUE(c.error) << "refused as " << int(e.kind());
            EXPECT_EQ(e.kind(), *c.error);
        }
    }
}

TEST_F(AudioCaptureDesktopTest, AServerThatStopsMidRecordingKeepsTheSamplesSoFar) {
    ASSERT_NO_FATAL_FAILURE(open({.rate = 16'000, .channels = 1, .format = "float32le"}));
    std::atomic<int> changes{0};
    engine->setConfigurationChangeHandler([&] { ++changes; });
    capture->start(true);
    pulse->feed(std::vector<float>(16'000, 0.25f));
    // Seven buffers of 2,048 make 14,336. The other 1,664 of the 16,000 samples do not fill an
    // eighth, so waiting for them could last until the limit.
    ASSERT_TRUE(waitUntil([&] { return chunked >= 14'336; }));  // seven full buffers
    pulse->stop();
    // Both must happen when the server goes: the engine stops by itself and the handler is told.
    ASSERT_TRUE(waitUntil([&] { return !engine->isRunning() && changes > 0; }, 10s));
    auto samples = capture->finish();
    EXPECT_GE(samples.size(), 14'336u);
    for (float s : samples) ASSERT_EQ(s, 0.25f);
    // The answer follows the server: it was true with one running in the speech test and is false
    // once it has stopped.
    EXPECT_FALSE(authorization->isAuthorized());
}

// A tap removed while the stream runs: the stream's data must be dropped, not held
// waiting for room in a buffer nobody empties (that spun the loop with its lock held,
// so stop() never returned).
TEST_F(AudioCaptureDesktopTest, AStreamWhoseTapWentAwayIsDroppedAndStopReturns) {
    ASSERT_NO_FATAL_FAILURE(open({.rate = 16'000, .channels = 1, .format = "float32le"}));
    std::atomic<int> buffers{0};
    // The tap is set on the engine directly, not through the capture, so that it can be taken away
    // while the stream keeps running. It is gone before anything is fed, hence the zero buffers
    // expected at the end.
    engine->installTap(160, {.sampleRate = 16'000, .channels = 1}, [&](const Platform::AudioBuffer&) { ++buffers; });
    engine->start();
    engine->removeTap();
    pulse->feed(std::vector<float>(16'000, 0.25f));
    ASSERT_TRUE(pulse->waitFed());
    // Let the stream deliver (the engine's counters take the loop lock, so they are no
    // use as a signal here).
    std::this_thread::sleep_for(300ms);
    std::atomic<bool> stopped{false};
    // stop() runs on a thread of its own so that the test can notice when it never returns.
    std::thread stopper([&] {
        engine->stop();
        stopped = true;
    });
    if (!waitUntil([&] { return stopped.load(); }, 60s)) {
        // The loop thread holds its lock for good: nothing can be torn down.
        std::fprintf(stderr, "stop() never returned\n");
        // _Exit skips destructors and exit handlers. Joining the thread would wait for ever, and
        // destroying it unjoined would call std::terminate.
        std::_Exit(1);
    }
    stopper.join();
    // Shows that the stream did deliver data; without this, zero buffers would prove nothing. The
    // count is read only after stop() because it takes the loop lock.
    EXPECT_GT(engine->framesReceived(), 0u);
    EXPECT_EQ(buffers.load(), 0);
}

TEST(AudioCaptureDesktop, WithoutAServerAccessIsDenied) {
    std::string address = "unix:/nonexistent/hushwright/native";
    Platform::Linux::PulseMicrophoneAuthorization authorization(address);
    EXPECT_FALSE(authorization.isAuthorized());
    AudioCapture capture(std::make_unique<Platform::Linux::PulseAudioEngine>(address), authorization);
    try {
        // The refusal has to come from start() itself, before any recording exists that finish()
        // could judge.
        capture.start(true);
        ADD_FAILURE();
    } catch (const AudioCapture::CaptureError& e) {
        EXPECT_EQ(e.kind(), AudioCapture::CaptureError::permissionDenied);
    }
}

} // namespace
} // namespace Hushwright
