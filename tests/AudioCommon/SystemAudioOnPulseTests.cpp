// System-audio capture against a PulseAudio server of the test's own: what paplay
// plays into the default (null) sink comes back through its monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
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

// Polls every 10 ms on the calling thread. The condition is tried before the clock is read, so it
// runs at least once, and one that reads state shared with a callback has to take the lock itself.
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

// One tap goes through a whole life here: speech is played and compared with the capture, the
// default sink is replaced under the running tap, and a last beep after stop() must leave the
// chunk count alone.
TEST(SystemAudioOnPulse, CapturesWhatIsPlayedAndFollowsTheDefaultSink) {
    TestSupport::PulseServer pulse({.nullSink = true});
    ASSERT_TRUE(pulse.running()) << pulse.error();
    ModelFixtures::TemporaryFolder dir;
    const auto speech = dir.path() / "speech.wav";
    const auto padded = dir.path() / "padded.wav";
    ASSERT_EQ(run("espeak-ng -w '" + speech.string() + "' 'the quick brown fox jumps over the lazy dog' 2>/dev/null"), 0);
    // Half a second of silence goes in front and 0.3 s behind, so a few samples lost at either
    // edge of playback cost no speech.
    ASSERT_EQ(run("sox '" + speech.string() + "' '" + padded.string() + "' pad 0.5 0.3"), 0);
    const auto beep = dir.path() / "beep.wav";
    ASSERT_EQ(run("sox -r 16000 -c 1 -n -b 16 '" + beep.string() + "' synth 0.2 sine 500 vol 0.5"), 0);

    Platform::Linux::PulseSystemAudioHAL hal(pulse.address());
    SystemAudioTap tap(hal, false, {});
    std::mutex mutex;
    std::vector<float> captured;
    std::size_t chunks = 0;
    // Chunks arrive while the test thread goes on, so captured and chunks are touched under the
    // mutex here and in every later read.
    tap.start(16000, [&](const std::vector<float>& s) {
        std::lock_guard guard(mutex);
        captured.insert(captured.end(), s.begin(), s.end());
        ++chunks;
    });
    ASSERT_EQ(tap.captureState().kind, SystemAudioTap::CaptureState::Case::running);
    EXPECT_GT(tap.tapSampleRate(), 0);
    // Points paplay and pactl at this test's server; without it they would talk to whatever server
    // the user's session has.
    const std::string env = "PULSE_SERVER='" + pulse.address() + "' ";
    ASSERT_EQ(run(env + "paplay '" + padded.string() + "'"), 0);
    // paplay returns when its own stream is finished; the pause lets the tail pass through the
    // monitor and the tap before the comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto reference = AudioFileLoader::load(padded, 16000);
    {
        std::lock_guard guard(mutex);
        // Capture began before paplay did, so the two signals need not line up at sample 0 and are
        // compared by their best correlation. The length is asserted first, so a nearly empty
        // capture ends the test here.
        ASSERT_GT(captured.size(), reference.size() / 2);
        EXPECT_GE(SignalCompare::bestCorrelation(captured, reference), 0.95);
    }
    EXPECT_GT(tap.nonSilentFrames(), 0u);

    // A new default sink is a device change, and the capture follows it.
    ASSERT_EQ(run(env + "pactl load-module module-null-sink sink_name=other >/dev/null"), 0);
    // The sink has to exist before it can be made the default. Waiting for exactly 1 also demands
    // that loading the module did not count as a change of its own.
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

TEST(SystemAudioOnPulse, ExclusionsAreRefusedAndAServerThatIsGoneFailsTheStart) {
    TestSupport::PulseServer pulse({.nullSink = true});
    ASSERT_TRUE(pulse.running()) << pulse.error();
    Platform::Linux::PulseSystemAudioHAL hal(pulse.address());
    // Starts non-zero so that the 0 expected below proves the call wrote to it.
    std::uint32_t object = 7;
    EXPECT_EQ(hal.translatePid(1, object), 0);
    EXPECT_EQ(object, 0u);  // plays nothing: no sink input

    // The monitor carries every process's audio: leaving any out, this one included, is
    // refused with a clear error rather than started as if it held.
    const struct {
        const char* name;
        bool excludeCurrentProcess;
        std::vector<std::int32_t> pids;
    } exclusions[] = {{"this process", true, {}}, {"another process", false, {1}}};
    for (const auto& c : exclusions) {
        SCOPED_TRACE(c.name);
        SystemAudioTap excluding(hal, c.excludeCurrentProcess, c.pids);
        try {
            excluding.start(16000, [](const std::vector<float>&) {});
            ADD_FAILURE() << "started";
        } catch (const SystemAudioTapError& e) {
            EXPECT_EQ(e.kind(), SystemAudioTapError::Kind::exclusionUnsupported);
            EXPECT_STREQ(e.what(), "System audio capture cannot leave processes out here: the output's monitor "
                                   "carries the sound of every process.");
        }
        EXPECT_EQ(excluding.captureState().kind, SystemAudioTap::CaptureState::Case::error);
    }

    pulse.stop();
    // Built outside the try block: making a HAL for a stopped server's address must not throw, the
    // failure belongs to start().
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

namespace {

std::uint64_t steadyNow() {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
}

} // namespace

// The output being recorded is unplugged: another output taking over is followed as a
// device change; with none left the change is told and the capture stops saying why.
// Either way the recording is never moved onto a microphone.
TEST(SystemAudioOnPulse, AnUnpluggedOutputIsADeviceChange) {
    // Both cases unload the pipe sink while it is being recorded. Only the first also has a null
    // sink to move to, so it stays running while the second ends in the error state.
    const struct {
        const char* name;
        bool otherSink;
        bool running;
    } cases[] = {{"another output takes over", true, true}, {"no output left", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::PulseServer pulse({.format = "float32le", .nullSink = c.otherSink, .pipeSink = true});
        ASSERT_TRUE(pulse.running()) << pulse.error();
        pulse.listen();
        // Feeds 9600 samples of 0.5 every 100 ms, fifty times the 0.01 limit at the end, so a leak
        // stands out. Declared after the server, the jthread is stopped and joined before the
        // server goes, on an early return too.
        std::jthread talker([&](std::stop_token stop) {  // the microphone talks loudly all along
            const std::vector<float> tenth(4800 * 2, 0.5f);
            while (!stop.stop_requested()) {
                pulse.feed(std::span<const float>(tenth));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        Platform::Linux::PulseSystemAudioHAL hal(pulse.address());
        SystemAudioTap tap(hal, false, {});
        std::mutex mutex;
        std::vector<float> captured;
        tap.start(16000, [&](const std::vector<float>& s) {
            std::lock_guard guard(mutex);
            captured.insert(captured.end(), s.begin(), s.end());
        });
        ASSERT_EQ(tap.captureState().kind, SystemAudioTap::CaptureState::Case::running);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // an idle pipe sink's monitor is silent
        ASSERT_TRUE(pulse.control({"unload-module", "module-pipe-sink"}));
        EXPECT_TRUE(eventually([&] { return tap.deviceChanges() == 1; })) << tap.deviceChanges();
        if (c.running) {
            EXPECT_EQ(tap.captureState().kind, SystemAudioTap::CaptureState::Case::running);
            const auto before = tap.framesCaptured();
            EXPECT_TRUE(eventually([&] { return tap.framesCaptured() > before; })) << "not following the new output";
        } else {
            EXPECT_TRUE(eventually([&] { return tap.captureState().kind == SystemAudioTap::CaptureState::Case::error; }));
            EXPECT_EQ(tap.captureState().message, "System audio capture stopped: there is no output device to record.");
        }
        // Time for about five more blocks of microphone sound, which would show up if the stream
        // had been moved to it.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Stopped before the mutex is taken: a callback blocked on that mutex could otherwise hold
        // up stop().
        tap.stop();
        talker.request_stop();
        std::lock_guard guard(mutex);
        float loudest = 0;
        for (const float v : captured) loudest = std::max(loudest, std::fabs(v));
        EXPECT_LT(loudest, 0.01f) << "the microphone was recorded as system audio";  // none of it is
    }
}

// Each chunk carries when its first sample was played, from the stream's timing.
TEST(SystemAudioOnPulse, ChunksCarryTheirCaptureTime) {
    TestSupport::PulseServer pulse({.nullSink = true});
    ASSERT_TRUE(pulse.running()) << pulse.error();
    Platform::Linux::PulseSystemAudioHAL hal(pulse.address());
    SystemAudioTap tap(hal, false, {});
    const auto started = steadyNow();
    std::mutex mutex;
    std::size_t chunks = 0, timed = 0, inTheFuture = 0, beforeTheStart = 0;
    tap.startTimestamped(16000, [&](const CapturedAudioChunk& chunk) {
        // Read before the lock, because time spent waiting for it would make now later and could
        // hide a stamp from the future.
        const auto now = steadyNow();
        std::lock_guard guard(mutex);
        ++chunks;
        if (!chunk.hostTime) return;
        ++timed;
        inTheFuture += *chunk.hostTime > now;
        // Allows one second of slack, added on the left so the unsigned values cannot wrap below
        // zero. With started at 5 s, a stamp of 4.5 s passes (5.5 is not below 5) and one of 3.9 s
        // is counted.
        beforeTheStart += *chunk.hostTime + 1'000'000'000 < started;
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(mutex);
        return chunks >= 50;
    }));
    tap.stop();
    std::lock_guard guard(mutex);
    // At least 50 chunks have arrived, so the unsigned subtraction cannot wrap; with 50, 48 must
    // be timed.
    EXPECT_GE(timed, chunks - 2);  // the first, before the stream's first timing update, may have none
    EXPECT_EQ(inTheFuture, 0u);
    EXPECT_EQ(beforeTheStart, 0u);
}
