// The microphone card's texts and buttons in each controller state, and the
// identity rules over a scripted engine and a real PulseAudio server.
#include "Hushwright/UI/MicrophoneStatus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Hushwright/Input/MicrophoneIdentity.h"
#include "Platform/Linux/PulseAudioEngine.h"
#include "SettingsFixture.h"
#include "support/FakeAudioEngine.h"
#include "support/PulseServer.h"

namespace {

using namespace Hushwright;
using namespace Hushwright::UI;
using State = AppController::State;

// "No device" has its own marker value and is not zero. A check for a non-zero number would reject
// a real source with index 0, which the last cases guard against. A failed read, given as an empty
// optional, ends in the same answer as the marker.
TEST(MicrophoneIdentity, AnswersNoneForNoDeviceFailedReadsAndEmptyNames) {
    TestSupport::FakeAudioEngine engine;
    engine.deviceID = 7;
    engine.name = "USB Mic";
    EXPECT_EQ(MicrophoneIdentity::activeInputID(engine), std::optional<std::uint32_t>(7));
    EXPECT_EQ(MicrophoneIdentity::name(engine, 7), std::optional<std::string>("USB Mic"));
    EXPECT_EQ(MicrophoneIdentity::name(engine, MicrophoneIdentity::noDevice), std::nullopt);
    // An empty name counts as no name, so callers can show their fallback text and never a blank
    // label.
    engine.name = "";
    EXPECT_EQ(MicrophoneIdentity::name(engine, 7), std::nullopt);
    engine.deviceID = MicrophoneIdentity::noDevice;
    EXPECT_EQ(MicrophoneIdentity::activeInputID(engine), std::nullopt);
    engine.deviceID = 0;  // PulseAudio's first source
    EXPECT_EQ(MicrophoneIdentity::activeInputID(engine), std::optional<std::uint32_t>(0));
    engine.deviceID = std::nullopt;
    EXPECT_EQ(MicrophoneIdentity::activeInputID(engine), std::nullopt);
}

// Runs against a real server with a known description, so it covers the actual engine where the
// test above uses a fake. The name is not ASCII, which also shows that it arrives unchanged.
TEST(MicrophoneIdentity, NamesTheSourceOfARealSoundServerAndNothingOnceItIsGone) {
    TestSupport::PulseServer pulse({.rate = 16'000, .channels = 1, .sourceDescription = "会議室マイク"});
    ASSERT_TRUE(pulse.running()) << pulse.error();
    Platform::Linux::PulseAudioEngine engine(pulse.address());
    auto id = MicrophoneIdentity::activeInputID(engine);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(MicrophoneIdentity::name(engine, *id), std::optional<std::string>("会議室マイク"));
    pulse.stop();
    // A new engine has to connect from scratch and cannot answer from an earlier connection. The
    // 500 ms limit keeps the test short when nobody replies.
    Platform::Linux::PulseAudioEngine orphan(pulse.address(), std::chrono::milliseconds(500));
    EXPECT_EQ(MicrophoneIdentity::activeInputID(orphan), std::nullopt);
}

// Rounds down, so 0.999 gives 99 and only a full level shows 100. Finite values are held between 0
// and 100. Infinity gives 0 and not 100, so the finite check has to come before the clamp, and
// before the conversion to int, which is undefined for NaN.
TEST(MicrophoneStatus, PercentTruncatesAndNonFiniteReadsZero) {
    const struct {
        float level;
        int percent;
    } cases[] = {{0.424f, 42}, {0.999f, 99}, {1.0f, 100}, {0.0f, 0}, {-0.3f, 0}, {3.0f, 100},
                 {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 0}};
    for (const auto& c : cases) EXPECT_EQ(levelPercent(c.level), c.percent) << c.level;
}

TEST(MicrophoneStatus, ShowsEachControllerState) {
    struct Case {
        const char* name;
        State state;
        bool check;
        // Two separate levels: the first counts while recording, the second while a check runs.
        // The first case sets both and still expects the stopped text, so a leftover value must
        // not show once neither is active.
        float level, checkLevel;
        std::string message;
        bool testRunning;
        // expected
        QString status, full, compact, label, fullMessage;
        bool messageShown;
        QString button;
        bool buttonEnabled;
    };
    const QString idleStatus = "次の録音で使うシステム入力 · 確認時点";
    const QString usedStatus = "使用中の入力デバイス";
    // The compact card hides this message and shows others, such as the one left after a check.
    // The full card shows it even when idle, but replaces it during a recording.
    const std::string initial(MicrophoneStatusModel::initialMessage);
    const Case cases[] = {
        {"idle, no check, a leftover level", State::idle, false, 0.5f, 0.7f, initial, false, idleStatus, "マイク停止中",
         "停止中", "マイク停止中", QString::fromStdString(initial), false, "マイクをテスト", true},
        {"idle after a check", State::idle, false, 0, 0, "入力レベルを確認しました。マイク確認は終了しました。", false,
         idleStatus, "マイク停止中", "停止中", "マイク停止中", "入力レベルを確認しました。マイク確認は終了しました。", true,
         "マイクをテスト", true},
        {"check running", State::idle, true, 0, 0.424f, "10秒間の確認中", false, usedStatus, "入力レベル 42%", "42%",
         "入力レベル 42パーセント", "10秒間の確認中", true, "停止", true},
        {"recording", State::recording, false, 0.8f, 0, initial, false, usedStatus, "入力レベル 80%", "80%",
         "入力レベル 80パーセント", "録音中の入力レベルです。新しい確認用録音は開始しません。", false, "マイクをテスト", false},
        {"key test running", State::idle, false, 0, 0, initial, true, idleStatus, "マイク停止中", "停止中", "マイク停止中",
         QString::fromStdString(initial), false, "マイクをテスト", false},
        {"non-finite level", State::recording, false, std::numeric_limits<float>::quiet_NaN(), 0, initial, false,
         usedStatus, "入力レベル 0%", "0%", "入力レベル 0パーセント",
         "録音中の入力レベルです。新しい確認用録音は開始しません。", false, "マイクをテスト", false},
    };
    for (const auto& c : cases) {
        // A new controller for each case, so no state, level or message carries over.
        SettingsTesting::ControllerFixture f;
        // Made before the values are set, so the texts must come from the controller's current
        // state and not from a copy taken at construction.
        MicrophoneStatusModel model(*f.controller);
        f.controller->setState(c.state);
        f.controller->setLevel(c.level);
        f.controller->setMicrophoneCheckActive(c.check);
        f.controller->setMicrophoneCheckLevel(c.checkLevel);
        f.controller->setMicrophoneMessage(c.message);
        // A running key test leaves the state idle and the texts as they were, but disables the
        // microphone button.
        f.controller->setShortcutTestActive(c.testRunning);
        EXPECT_EQ(model.statusLine(), c.status) << c.name;
        EXPECT_EQ(model.fullLevelText(), c.full) << c.name;
        EXPECT_EQ(model.compactLevelText(), c.compact) << c.name;
        EXPECT_EQ(model.levelAccessibleLabel(), c.label) << c.name;
        EXPECT_EQ(model.fullMessage(), c.fullMessage) << c.name;
        EXPECT_EQ(model.compactMessageShown(), c.messageShown) << c.name;
        EXPECT_EQ(model.compactButtonTitle(), c.button) << c.name;
        EXPECT_EQ(model.compactButtonEnabled(), c.buttonEnabled) << c.name;
        // Checked apart from the texts because the level is also handed out as a number. In the
        // NaN case it has to be finite too.
        EXPECT_TRUE(std::isfinite(model.level())) << c.name;
        // Ends each case idle, so the fixture is not torn down in the middle of a recording.
        f.controller->setState(State::idle);
    }
}

// A running check makes the controller busy, and busy normally disables the button. The check is
// the exception, as the same button has to stop it.
TEST(MicrophoneStatus, TheCompactButtonStopsARunningCheckAndLeavingEndsIt) {
    SettingsTesting::ControllerFixture f;
    MicrophoneStatusModel model(*f.controller);
    f.controller->setMicrophoneCheckActive(true);
    EXPECT_TRUE(f.controller->isBusy());
    EXPECT_TRUE(model.compactButtonEnabled());  // busy because of the check, still stops it
    model.pressCompactButton();
    EXPECT_FALSE(f.controller->microphoneCheckActive());
    EXPECT_EQ(f.controller->microphoneMessage(), "マイク確認を終了しました。音声は保存していません。");
    // Starts a second check, so that leaving the card is tested on a running one. The press above
    // already ended the first.
    f.controller->setMicrophoneCheckActive(true);
    model.disappear();
    EXPECT_FALSE(f.controller->microphoneCheckActive());
}

TEST(MicrophoneStatus, NamesTheServersDefaultSourceAndNoDeviceOnceTheServerIsGone) {
    TestSupport::PulseServer pulse({.rate = 16'000, .channels = 1, .sourceDescription = "Null Input"});
    ASSERT_TRUE(pulse.running()) << pulse.error();
    const std::string address = pulse.address();
    // The second argument changes the services before the controller is built, here putting a
    // lookup on the test server in place of the usual one.
    SettingsTesting::ControllerFixture f(false, [&](ControllerServices& services) {
        // Takes the address by value, because the controller keeps this function. It connects anew
        // on each call, so a stopped server is noticed at the next lookup, within 500 ms per
        // attempt.
        services.dictation.defaultInputName = [address]() -> std::optional<std::string> {
            Platform::Linux::PulseAudioEngine engine(address, std::chrono::milliseconds(500));
            auto id = MicrophoneIdentity::activeInputID(engine);
            return id ? MicrophoneIdentity::name(engine, *id) : std::nullopt;
        };
    });
    MicrophoneStatusModel model(*f.controller);
    model.appear();
    EXPECT_EQ(model.name(), "Null Input");
    pulse.stop();
    // Asks for the name again after the stop. The lookup now finds no source and returns nothing,
    // which the model turns into its "not found" text instead of keeping the old name.
    model.refreshName();
    EXPECT_EQ(model.name(), "入力デバイスが見つかりません");
}

}  // namespace
