/*
 * Drives SystemAudioTap through a fake HAL, so that start steps can be made to fail and audio can
 * be pushed in by hand, without a sound device. A test sets the fake's status, rate or ids, starts
 * the tap, calls deliver() or fires a listener, and then reads the tap's state, its counters and
 * the fake's list of calls. Samples and notifications may be handled on another thread, so their
 * results are polled for or awaited through a promise.
 */
#include "AudioCommon/SystemAudioTap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "AudioCommon/AudioLog.h"
#include "support/ErrorText.h"
#include "support/FakeSystemAudioHAL.h"

using namespace AudioCommon;
using TestSupport::errorText;
using TestSupport::FakeSystemAudioHAL;

namespace {

// Up to 2000 rounds of 2 ms, about four seconds. The condition is asked once more after the loop,
// also when it already held, so it has to be one that stays true.
template <class F>
bool eventually(F condition) {
    for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return condition();
}

// Collects chunks from the callback for the test thread to read. The sink holds a pointer to this
// object, which has to outlive the capture; a direct read of list takes the mutex first.
struct Chunks {
    std::mutex mutex;
    std::vector<CapturedAudioChunk> list;
    std::function<void(const CapturedAudioChunk&)> sink() {
        return [this](const CapturedAudioChunk& c) {
            std::lock_guard guard(mutex);
            list.push_back(c);
        };
    }
    std::size_t count() {
        std::lock_guard guard(mutex);
        return list.size();
    }
};

} // namespace

TEST(SystemAudioTap, PureFunctions) {
    using V = std::vector<float>;
    // Interleaved input averages each whole frame: (1+3)/2 = 2 and (5+7)/2 = 6, and the 9 without
    // a partner is dropped.
    EXPECT_EQ(SystemAudioTap::monoMixdown(V{1, 3, 5, 7, 9}, 2), (V{2, 6}));
    EXPECT_EQ(SystemAudioTap::monoMixdown(V{1, 3, 5}, 1), (V{1, 3, 5}));
    EXPECT_EQ(SystemAudioTap::monoMixdown(V{1}, 2), V{});
    // One vector per channel: the longest sets the length and a short one counts as silence, with
    // the divisor still 2. So (1+3)/2 = 2, then (1+0)/2 = 0.5 twice.
    EXPECT_EQ(SystemAudioTap::monoMixdown(std::vector<V>{{1, 1, 1}, {3}}), (V{2, 0.5f, 0.5f}));
    EXPECT_EQ(SystemAudioTap::monoMixdown(std::vector<V>{{}, {}}), V{});
    EXPECT_EQ(SystemAudioTap::monoMixdown(std::vector<V>{{4, 5}}), (V{4, 5}));
    EXPECT_EQ(SystemAudioTap::monoMixdown(std::vector<V>{}), V{});

    // A status whose four bytes are printable is shown as text as well: 560947818 is 0x216F626A,
    // the bytes of !obj. -50 and 0 have no such bytes and stay plain numbers.
    const std::pair<std::int32_t, const char*> statuses[] = {
        {560947818, "'!obj' (560947818)"}, {-50, "-50"}, {0, "0"}, {1852797029, "'nope' (1852797029)"}};
    for (const auto& [status, text] : statuses) EXPECT_EQ(SystemAudioTap::describeOSStatus(status), text);

    const std::pair<double, const char*> rates[] = {{48000, "48000.0"}, {44100.5, "44100.5"}, {0, "0.0"}, {-1, "-1.0"}};
    for (const auto& [rate, text] : rates) EXPECT_EQ(SystemAudioTap::rateText(rate), text);

    const auto composition = SystemAudioTap::aggregateComposition("TAP-UUID", "AGG-UID");
    EXPECT_EQ(composition, nlohmann::json::parse(R"({"name": "vendaro system audio tap", "uid": "AGG-UID",
        "private": true, "stacked": false, "tapautostart": true, "taps": [{"uid": "TAP-UUID", "drift": true}]})"));

    FakeSystemAudioHAL hal;
    const auto me = std::int32_t(::getpid());
    // Each pid is kept once: 12 is listed twice, and the process's own pid is both listed and
    // asked for by the flag.
    EXPECT_EQ(SystemAudioTap(hal, true, {12, me, 12}).effectiveExcludedPIDs(), (std::vector<std::int32_t>{12, me}));
    EXPECT_EQ(SystemAudioTap(hal, false, {}).effectiveExcludedPIDs(), std::vector<std::int32_t>{});
}

TEST(SystemAudioTap, ErrorTextsAndTeardownOfEveryFailingStep) {
    const std::string cleanup = "removeListener";
    struct Case {
        // The call as the fake records it, argument included; it is both the key that makes the
        // call fail and the entry searched for in the call list.
        std::string step;
        std::int32_t status;
        std::string error;
        std::vector<std::string> teardown;  // the HAL calls after the failing one
    };
    // Teardown undoes just what exists by then. A failed rate read has only the tap to destroy; by
    // createIOProc two listeners are registered too, and they go first. After a failed startDevice
    // the device is still stopped before its IO proc is destroyed.
    const Case cases[] = {
        {"translatePid 12", -50,
         "Cannot translate pid 12 to a Core Audio process object (-50). The process may not have registered with the "
         "audio HAL yet.",
         {}},
        {"createProcessTap", 560947818,
         "Creating the system audio process tap failed ('!obj' (560947818)). System audio capture requires the host "
         "app to declare NSAudioCaptureUsageDescription and the user to grant the macOS audio-recording permission.",
         {}},
        {"readTapSampleRate", -1, "Reading the tap stream format failed (-1).", {"destroyProcessTap"}},
        {"createAggregateDevice", 7, "Creating the private aggregate device for the tap failed (7).",
         {"destroyProcessTap"}},
        {"createIOProc", 8, "Creating the aggregate device IO proc failed (8).",
         {"removeListener", "removeListener", "destroyAggregateDevice", "destroyProcessTap"}},
        {"startDevice", 9, "Starting the aggregate device failed (9).",
         {"removeListener", "removeListener", "stopDevice", "destroyIOProc", "destroyAggregateDevice",
          "destroyProcessTap"}},
    };
    for (const auto& c : cases) {
        FakeSystemAudioHAL hal;
        hal.status[c.step] = c.status;
        SystemAudioTap tap(hal, false, {12});
        EXPECT_EQ(errorText([&] { tap.startTimestamped(16000, [](const CapturedAudioChunk&) {}); }), c.error);
        EXPECT_EQ(tap.captureState(), (SystemAudioTap::CaptureState{SystemAudioTap::CaptureState::Case::error, c.error}));
        const auto calls = hal.calls();
        const auto failed = std::find(calls.begin(), calls.end(), c.step);
        ASSERT_NE(failed, calls.end()) << c.step;
        EXPECT_EQ(std::vector<std::string>(failed + 1, calls.end()), c.teardown) << c.step;
        EXPECT_EQ(hal.registeredListeners(), 0u);
        // An error state needs a stop() before the next start.
        EXPECT_EQ(errorText([&] { tap.startTimestamped(16000, [](const CapturedAudioChunk&) {}); }),
                  "System audio capture is already running.");
        tap.stop();
        EXPECT_EQ(tap.captureState().kind, SystemAudioTap::CaptureState::Case::stopped);
    }

    // A zero id with a zero status fails too; so does a missing IO proc.
    FakeSystemAudioHAL zero;
    zero.processObjects[12] = 0;
    SystemAudioTap noObject(zero, false, {12});
    EXPECT_EQ(errorText([&] { noObject.start(16000, [](const std::vector<float>&) {}); }),
              "Cannot translate pid 12 to a Core Audio process object (0). The process may not have registered with "
              "the audio HAL yet.");
    FakeSystemAudioHAL noProc;
    noProc.giveProcID = false;
    SystemAudioTap tapNoProc(noProc, false, {});
    EXPECT_EQ(errorText([&] { tapNoProc.start(16000, [](const std::vector<float>&) {}); }),
              "Creating the aggregate device IO proc failed (0).");

    // A target the converter cannot reach is refused at start instead of delivering nothing.
    FakeSystemAudioHAL hal;
    SystemAudioTap tap(hal, false, {});
    for (const int rate : {0, -16000}) {
        // The start refused in the round before leaves an error state, and without this stop() the
        // next one would report a running capture instead of the rate.
        tap.stop();
        const auto error = errorText([&] { tap.start(rate, [](const std::vector<float>&) {}); });
        EXPECT_EQ(error, "Cannot create a resampler from 48000.0 Hz to " + SystemAudioTap::rateText(rate) + " Hz.");
    }
}

TEST(SystemAudioTap, CapturesMixesAndResamples) {
    FakeSystemAudioHAL hal;
    SystemAudioTap tap(hal, true, {12});
    AudioLog::LogCapture log;
    Chunks chunks;
    tap.startTimestamped(16000, chunks.sink());
    EXPECT_EQ(tap.captureState().kind, SystemAudioTap::CaptureState::Case::running);
    EXPECT_EQ(tap.tapSampleRate(), 48000);
    // Pid 12 and this process, which the true above adds.
    EXPECT_EQ(hal.lastDescription.excludedProcesses.size(), 2u);
    EXPECT_EQ(hal.lastDescription.name, "audio.vendaro.system-audio-tap");
    EXPECT_EQ(hal.lastComposition["taps"][0]["uid"], hal.lastDescription.uuid);
    const auto messages = log.messages("SystemAudioTap");
    ASSERT_EQ(messages.size(), 1u);  // a HAL that leaves processes out: nothing to warn of
    EXPECT_EQ(messages[0], "System audio tap started, tap rate 48000.000000 Hz → 16000 Hz");
    EXPECT_THROW(tap.startTimestamped(16000, chunks.sink()), SystemAudioTapError);
    EXPECT_EQ(tap.captureState().kind, SystemAudioTap::CaptureState::Case::running);

    // Near-silence counts frames but no loud ones.
    std::vector<float> quiet(960);
    // 960 samples in two channels are 480 frames, each pairing -1e-6 with 1e-6, so a mono mix of
    // them is zero.
    for (std::size_t i = 0; i < quiet.size(); ++i) quiet[i] = i % 2 ? 1e-6f : -1e-6f;
    ASSERT_TRUE(hal.deliver(quiet, 2));
    ASSERT_TRUE(eventually([&] { return tap.framesCaptured() == 480; }));
    EXPECT_EQ(tap.nonSilentFrames(), 0u);
    EXPECT_LE(tap.audioLevel(), 1e-6f);

    std::vector<float> tone(9600);
    for (std::size_t i = 0; i < 4800; ++i) tone[2 * i] = tone[2 * i + 1] = 0.5f * float(std::sin(2 * M_PI * 440 * double(i) / 48000));
    // The host time counts only when its flag is set: 123 is passed on, while 456 comes with no
    // flag and must give no time.
    hal.deliver(tone, 2, {123, Platform::HALTimeStamp::hostTimeValid});
    hal.deliver(tone, 2, {456, 0});
    ASSERT_TRUE(eventually([&] { return chunks.count() >= 2 && tap.framesCaptured() == 480u + 9600; }));
    {
        std::lock_guard guard(chunks.mutex);
        std::size_t total = 0;
        for (const auto& c : chunks.list) {
            EXPECT_EQ(c.sampleRate, 16000);
            EXPECT_EQ(c.frameIndex, 0);
            total += c.samples.size();
        }
        EXPECT_GT(total, 2600u);  // a third of 9600 frames, less the resampler's latency
        // Counted from the end, because the quiet delivery may have produced a chunk of its own
        // before these two.
        EXPECT_EQ(chunks.list[chunks.list.size() - 2].hostTime, std::optional<std::uint64_t>(123));
        EXPECT_EQ(chunks.list.back().hostTime, std::nullopt);
    }
    EXPECT_EQ(tap.framesCaptured(), 480u + 9600);

    // A new tap rate builds a new converter; device changes count once each.
    hal.sampleRate = 44100;
    // The rate is changed before the listener fires, since the tap reads it again in response.
    hal.fireFormatChange();
    ASSERT_TRUE(eventually([&] { return tap.tapSampleRate() == 44100; }));
    hal.fireDefaultOutputChange();
    hal.fireDefaultOutputChange();
    ASSERT_TRUE(eventually([&] { return tap.deviceChanges() == 2; }));
    hal.status["readTapSampleRate"] = -3;  // a failed re-read keeps the rate and is logged
    hal.fireFormatChange();
    ASSERT_TRUE(eventually([&] {
        for (const auto& m : log.messages("SystemAudioTap")) {
            if (m == "Tap format re-read failed: Reading the tap stream format failed (-3).") return true;
        }
        return false;
    }));
    // Checked once the log shows the failed read, so the old rate has really survived it.
    EXPECT_EQ(tap.tapSampleRate(), 44100);

    tap.stop();
    EXPECT_EQ(tap.tapSampleRate(), 0);
    EXPECT_EQ(tap.audioLevel(), 0);
    EXPECT_EQ(tap.deviceChanges(), 2u);  // counters keep their values until the next start
    EXPECT_FALSE(hal.deliver(tone, 2));
    EXPECT_EQ(hal.registeredListeners(), 0u);
    tap.stop();  // twice is harmless
}

TEST(SystemAudioTap, SameRatePassesAndStopFromTheCallbackReturns) {
    FakeSystemAudioHAL hal;
    // Source and target rates are equal, so the samples come through unchanged and can be compared
    // exactly.
    hal.sampleRate = 16000;
    SystemAudioTap tap(hal, false, {});
    std::promise<void> stopped;
    std::atomic<int> calls{0};
    std::vector<float> first;
    tap.startTimestamped(16000, [&](const CapturedAudioChunk& c) {
        // Written without a mutex: set_value() comes after this write and the wait on the future
        // comes before the read, which orders the two threads.
        if (calls++ == 0) first = c.samples;
        tap.stop();  // from the IO queue: runs its steps inline instead of waiting for itself
        stopped.set_value();
    });
    hal.deliver({0.1f, 0.3f, 0.5f}, 1);
    ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(first, (std::vector<float>{0.1f, 0.3f, 0.5f}));
    EXPECT_EQ(tap.captureState().kind, SystemAudioTap::CaptureState::Case::stopped);
    EXPECT_FALSE(hal.deliver({0.1f}, 1));
    EXPECT_EQ(calls, 1);
}
