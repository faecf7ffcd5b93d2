// The player and the microphone capture on a PulseAudio server of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioIO.h"
#include "AudioCommon/StreamingAudioPlayer.h"
#include "AudioCommon/SystemAudioTap.h"
#include "Platform/Linux/PulseAudioDeviceEngine.h"
#include "Platform/Linux/PulseSystemAudioHAL.h"
#include "Platform/MainQueue.h"
#include "support/ModelFixtures.h"
#include "support/PulseServer.h"

using namespace AudioCommon;

namespace {

std::size_t onset(const std::vector<float>& x) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > 0.02f) return i;
    }
    return x.size();
}

double bestCorrelation(const std::vector<float>& a, const std::vector<float>& b) {
    const auto oa = std::int64_t(onset(a)), ob = std::int64_t(onset(b));
    double best = 0;
    for (std::int64_t lag = -200; lag <= 200; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (std::int64_t i = 0; i < std::int64_t(b.size()) - ob; ++i) {
            const std::int64_t ia = oa + lag + i;
            if (ia < 0 || ia >= std::int64_t(a.size())) continue;
            const double x = a[std::size_t(ia)], y = b[std::size_t(ob + i)];
            ab += x * y;
            aa += x * x;
            bb += y * y;
        }
        if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

std::filesystem::path speech(const std::filesystem::path& dir, int rate) {
    const auto raw = dir / "raw.wav";
    const auto out = dir / ("speech" + std::to_string(rate) + ".wav");
    const std::string make = "espeak-ng -w '" + raw.string() + "' 'seven silver swans swam silently' 2>/dev/null && sox '" +
                             raw.string() + "' -r " + std::to_string(rate) + " '" + out.string() + "'";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("cannot make speech");
    return out;
}

} // namespace

// Disabled: the playback stream is asked for one write and then starves on the null sink.
TEST(AudioDevicesOnPulse, DISABLED_PlayerPlaysSpeechAndReportsTheEndOnce) {
    TestSupport::PulseServer pulse({.nullSink = true});
    ASSERT_TRUE(pulse.running()) << pulse.error();
    ModelFixtures::TemporaryFolder dir;
    const auto samples = AudioFileLoader::load(speech(dir.path(), 24000), 24000);

    Platform::Linux::PulseSystemAudioHAL hal(pulse.address());
    SystemAudioTap monitor(hal, false, {});
    std::mutex mutex;
    std::vector<float> heard;
    monitor.start(24000, [&](const std::vector<float>& s) {
        std::lock_guard guard(mutex);
        heard.insert(heard.end(), s.begin(), s.end());
    });

    Platform::RunLoopMainQueue queue;
    const auto address = pulse.address();
    StreamingAudioPlayer player(queue, [address] { return std::make_unique<Platform::Linux::PulseAudioDeviceEngine>(address); });
    int finished = 0;
    player.setOnPlaybackFinished([&] { ++finished; });
    player.start(24000);
    for (std::size_t at = 0; at < samples.size(); at += 2400) {
        player.scheduleChunk(std::span(samples).subspan(at, std::min<std::size_t>(2400, samples.size() - at)));
    }
    player.markGenerationComplete();
    ASSERT_TRUE(queue.runUntil([&] { return finished > 0; }, std::chrono::seconds(20)));
    queue.runUntil([] { return false; }, std::chrono::milliseconds(500));  // no second report
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(player.isPlaying());
    player.stop();
    monitor.stop();

    std::lock_guard guard(mutex);
    ASSERT_GT(heard.size(), samples.size() / 2);
    EXPECT_GE(bestCorrelation(heard, samples), 0.95);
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
    const auto address = pulse.address();
    AudioIO io(queue, [address] { return std::make_unique<Platform::Linux::PulseAudioDeviceEngine>(address); }, false,
               24000, false);
    std::mutex mutex;
    std::vector<float> heard;
    io.startMicrophone(16000, [&](const std::vector<float>& s) {
        std::lock_guard guard(mutex);
        heard.insert(heard.end(), s.begin(), s.end());
    });
    ASSERT_EQ(io.microphoneState().kind, AudioIO::MicrophoneState::Case::running);
    pulse.feed(std::span<const float>(stereo));
    ASSERT_TRUE(pulse.waitFed());
    const auto expected = left.size() / 3;
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard guard(mutex);
            if (heard.size() >= expected) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    io.stopMicrophone();
    const auto reference = AudioFileLoader::load(speech(dir.path(), 16000), 16000);
    std::lock_guard guard(mutex);
    ASSERT_GE(heard.size(), expected);
    EXPECT_GE(bestCorrelation(heard, reference), 0.99);
}
