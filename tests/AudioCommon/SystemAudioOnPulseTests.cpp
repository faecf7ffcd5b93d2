// System-audio capture against a PulseAudio server of the test's own: what paplay
// plays into the default (null) sink comes back through its monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/SystemAudioTap.h"
#include "Platform/Linux/PulseSystemAudioHAL.h"
#include "support/ModelFixtures.h"
#include "support/PulseServer.h"
#include "support/SignalCompare.h"

using namespace AudioCommon;

namespace {

template <class F>
bool eventually(F condition, int seconds = 10) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int run(const std::string& command) { return std::system(command.c_str()); }

} // namespace

TEST(SystemAudioOnPulse, CapturesWhatIsPlayedAndFollowsTheDefaultSink) {
    TestSupport::PulseServer pulse({.nullSink = true});
    ASSERT_TRUE(pulse.running()) << pulse.error();
    ModelFixtures::TemporaryFolder dir;
    const auto speech = dir.path() / "speech.wav";
    const auto padded = dir.path() / "padded.wav";
    ASSERT_EQ(run("espeak-ng -w '" + speech.string() + "' 'the quick brown fox jumps over the lazy dog' 2>/dev/null"), 0);
    ASSERT_EQ(run("sox '" + speech.string() + "' '" + padded.string() + "' pad 0.5 0.3"), 0);
    const auto beep = dir.path() / "beep.wav";
    ASSERT_EQ(run("sox -r 16000 -c 1 -n -b 16 '" + beep.string() + "' synth 0.2 sine 500 vol 0.5"), 0);

    Platform::Linux::PulseSystemAudioHAL hal(pulse.address());
    SystemAudioTap tap(hal, false, {});
    std::mutex mutex;
    std::vector<float> captured;
    std::size_t chunks = 0;
    tap.start(16000, [&](const std::vector<float>& s) {
        std::lock_guard guard(mutex);
        captured.insert(captured.end(), s.begin(), s.end());
        ++chunks;
    });
    ASSERT_EQ(tap.captureState().kind, SystemAudioTap::CaptureState::Case::running);
    EXPECT_GT(tap.tapSampleRate(), 0);
    const std::string env = "PULSE_SERVER='" + pulse.address() + "' ";
    ASSERT_EQ(run(env + "paplay '" + padded.string() + "'"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto reference = AudioFileLoader::load(padded, 16000);
    {
        std::lock_guard guard(mutex);
        ASSERT_GT(captured.size(), reference.size() / 2);
        EXPECT_GE(SignalCompare::bestCorrelation(captured, reference), 0.95);
    }
    EXPECT_GT(tap.nonSilentFrames(), 0u);

    // A new default sink is a device change, and the capture follows it.
    ASSERT_EQ(run(env + "pactl load-module module-null-sink sink_name=other >/dev/null"), 0);
    ASSERT_EQ(run(env + "pactl set-default-sink other"), 0);
    ASSERT_TRUE(eventually([&] { return tap.deviceChanges() == 1; }));
    const auto before = tap.framesCaptured();
    ASSERT_EQ(run(env + "paplay '" + beep.string() + "'"), 0);
    EXPECT_TRUE(eventually([&] { return tap.framesCaptured() > before; }));

    tap.stop();
    std::size_t afterStop;
    {
        std::lock_guard guard(mutex);
        afterStop = chunks;
    }
    ASSERT_EQ(run(env + "paplay '" + beep.string() + "'"), 0);
    std::lock_guard guard(mutex);
    EXPECT_EQ(chunks, afterStop);  // nothing after stop()
}

TEST(SystemAudioOnPulse, ProcessesAreFoundByTheirSinkInputsAndAServerThatIsGoneFailsTheStart) {
    TestSupport::PulseServer pulse({.nullSink = true});
    ASSERT_TRUE(pulse.running()) << pulse.error();
    Platform::Linux::PulseSystemAudioHAL hal(pulse.address());
    std::uint32_t object = 7;
    EXPECT_EQ(hal.translatePid(1, object), 0);
    EXPECT_EQ(object, 0u);  // plays nothing: no sink input
    SystemAudioTap excluding(hal, false, {1});
    EXPECT_THROW(excluding.start(16000, [](const std::vector<float>&) {}), SystemAudioTapError);

    pulse.stop();
    Platform::Linux::PulseSystemAudioHAL gone(pulse.address(), std::chrono::milliseconds(500));
    SystemAudioTap tap(gone, false, {});
    try {
        tap.start(16000, [](const std::vector<float>&) {});
        ADD_FAILURE() << "started without a server";
    } catch (const SystemAudioTapError& e) {
        EXPECT_EQ(e.kind(), SystemAudioTapError::Kind::tapCreationFailed);
    }
    EXPECT_EQ(tap.captureState().kind, SystemAudioTap::CaptureState::Case::error);
}
