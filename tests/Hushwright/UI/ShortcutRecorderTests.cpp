// The recording-key row and registration sheet: which key events the sheet
// swallows or passes on, what opening with keys held shows, and every save
// path, including a store that refuses the write.
#include "Hushwright/UI/ShortcutRecorder.h"

#include <gtest/gtest.h>

#include <QKeyEvent>

#include "Platform/KeyEventSource.h"
#include "SettingsFixture.h"

namespace {

using namespace Hushwright;
using namespace Hushwright::UI;
namespace KE = Platform::KeyEvents;
using Phase = VoiceCore::ShortcutRegistrationState::Phase;

// Short names for the modifier masks. They are joined with | to say which modifiers are down.
constexpr std::uint64_t ctrl = KE::controlFlag, opt = KE::optionFlag, shift = KE::shiftFlag;

// A modifier's event carries the set of modifiers that holds after the change. flags(59, ctrl) is
// therefore Control going down, and flags(59, 0) is the same key coming up with nothing left held.
DesignKeyEvent flags(std::uint16_t code, std::uint64_t after) { return {KE::flagsChanged, code, after, false}; }
// For an ordinary key, mods is what is held at that moment. The key itself adds nothing to it.
DesignKeyEvent down(std::uint16_t code, std::uint64_t mods, bool repeat = false) {
    return {KE::keyDown, code, mods, repeat};
}
DesignKeyEvent up(std::uint16_t code, std::uint64_t mods) { return {KE::keyUp, code, mods, false}; }

// One event and the answer expected from handleKey: true when the sheet keeps the event, false
// when it goes on to the buttons.
struct Step {
    DesignKeyEvent event;
    bool swallowed;
};

// The models made here work on this fixture's controller. The tests declare the fixture before the
// model, so the model is destroyed first.
struct Sheet : SettingsTesting::ControllerFixture {
    explicit Sheet(bool diagnostic = false) : ControllerFixture(diagnostic) {}
    // Each call gives a new closed sheet on the same controller, so what a sheet finds at opening
    // comes from the settings and the fake keyboard.
    std::unique_ptr<ShortcutRecorderModel> make() {
        return std::make_unique<ShortcutRecorderModel>(*controller, services());
    }
};

TEST(ShortcutRecorder, RowLabelNamesTheStoredKey) {
    using K = RecordingKey;
    // The binding counts for a custom key and for no other. The second row holds a leftover
    // binding of key 40 and must still read "右 Alt". The binding's second value adds Shift to the
    // label, and a custom key without a binding reads as not set.
    const struct {
        K key;
        std::optional<VoiceCore::RecordingKeyBinding> binding;
        std::string label;
    } cases[] = {{K::fn, std::nullopt, "Fn"},
                 {K::rightOption, VoiceCore::RecordingKeyBinding{40, false}, "右 Alt"},
                 {K::controlOptionSpace, std::nullopt, "Ctrl + Alt + Space"},
                 {K::custom, VoiceCore::RecordingKeyBinding{40, true}, "Ctrl + Alt + Shift + K"},
                 {K::custom, std::nullopt, "未設定"}};
    for (const auto& c : cases) {
        AppSettings s;
        s.shortcut = c.key;
        s.customShortcut = c.binding;
        EXPECT_EQ(recordingKeyLabel(s), c.label);
    }
}

TEST(ShortcutRecorder, SwallowsEveryKeyWhileCapturingExceptTab) {
    // What happens to an event depends on the state it finds. In the first row the candidate
    // exists once K is down, yet the three releases are still swallowed. After flags(59, 0)
    // nothing is held, and Return passes. Escape follows the same rule: it closes a sheet that is
    // still capturing and passes through one that is ready.
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::string candidate;
        bool ready, open;
    } cases[] = {
        {"Control+Option+K, then everything released",
         {{flags(59, ctrl), true},
          {flags(58, ctrl | opt), true},
          {down(40, ctrl | opt), true},
          {down(40, ctrl | opt, true), true},
          {up(40, ctrl | opt), true},
          {flags(58, ctrl), true},
          {flags(59, 0), true},
          {down(36, 0), false}},  // ready before: Return reaches "保存"
         "Ctrl + Alt + K", true, true},
        {"Control+Option+Shift+Space is a custom binding of Space",
         {{flags(59, ctrl), true}, {flags(58, ctrl | opt), true}, {flags(56, ctrl | opt | shift), true},
          {down(49, ctrl | opt | shift), true}, {up(49, ctrl | opt | shift), true}, {flags(56, ctrl | opt), true},
          {flags(58, ctrl), true}, {flags(59, 0), true}},
         "Ctrl + Alt + Shift + Space", true, true},
        {"Escape while capturing closes the sheet", {{down(53, 0), true}}, "キー入力を待っています", false, false},
        {"Tab passes and drops the candidate",
         {{flags(59, ctrl), true}, {flags(58, ctrl | opt), true}, {down(40, ctrl | opt), true}, {down(48, ctrl | opt), false}},
         "キー入力を待っています", false, true},
        {"Escape after ready passes on (to キャンセル)",
         {{flags(61, opt), true}, {flags(61, 0), true}, {down(53, 0), false}}, "右 Alt", true, true},
        {"Fn alone", {{flags(63, KE::secondaryFnFlag), true}, {flags(63, 0), true}}, "Fn", true, true},
        {"a letter without Control and Option", {{down(40, 0), true}, {up(40, 0), true}}, "キー入力を待っています",
         false, true},
        {"an unnamed key", {{flags(59, ctrl), true}, {flags(58, ctrl | opt), true}, {down(0x8000 | 71, ctrl | opt), true}},
         "キー入力を待っています", false, true},
    };
    for (const auto& c : cases) {
        Sheet f;
        auto sheet = f.make();
        sheet->open();
        // The steps run on one sheet, so each answer rests on the events before it. The index in
        // the failure text tells apart steps with the same event.
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(sheet->handleKey(c.steps[i].event), c.steps[i].swallowed) << c.name << " step " << i;
        // The end state is read after the last step. The row with Tab therefore checks that a
        // candidate already taken is gone again, while the sheet stays open.
        EXPECT_EQ(sheet->candidate().toStdString(), c.candidate) << c.name;
        EXPECT_EQ(sheet->ready(), c.ready) << c.name;
        EXPECT_EQ(sheet->presenting(), c.open) << c.name;
    }
}

TEST(ShortcutRecorder, TheRefusalNamesTheKeysOfAPCKeyboard) {
    Sheet f;
    auto sheet = f.make();
    sheet->open();
    // Key 40 without modifiers is refused. The refusal shows in the message, as the event itself
    // is swallowed like an accepted one.
    sheet->handleKey(down(40, 0));
    EXPECT_EQ(sheet->message(), "この組合せには対応していません。Ctrl + Altと文字・数字・Spaceを使ってください。");
    EXPECT_FALSE(sheet->message().contains("Option"));
}

TEST(ShortcutRecorder, OpeningWithKeysHeldWaitsForTheirRelease) {
    Sheet f;
    // The held keys have to be set before open(), since the waiting phase is expected right after
    // it, with no event delivered in between.
    f.keyboard.flags = ctrl | opt;
    auto sheet = f.make();
    sheet->open();
    EXPECT_EQ(sheet->registration().phase(), Phase::waitingForRelease);
    EXPECT_EQ(sheet->message(), "すべてのキーを離してから入力してください。");
    EXPECT_FALSE(sheet->allReleased());
    sheet->selectFn();  // "Fnに戻す" does nothing while keys are held
    EXPECT_FALSE(sheet->ready());
    // Both releases are needed. The first leaves Control down, the second leaves the set of
    // modifiers empty, and then the sheet asks for a key.
    sheet->handleKey(flags(58, ctrl));
    sheet->handleKey(flags(59, 0));
    EXPECT_EQ(sheet->message(), "使いたいキーを押してください。");
    sheet->selectFn();
    EXPECT_TRUE(sheet->ready());
    EXPECT_EQ(sheet->message(), "Fnを選択しました。「保存」で確定します。");

    // The stored custom key itself held at opening.
    Sheet g;
    g.edit([](AppSettings& s) {
        s.shortcut = RecordingKey::custom;
        s.customShortcut = VoiceCore::RecordingKeyBinding{40, false};
    });
    // No modifier is held here, just the ordinary key of the stored binding. Such a key must hold
    // up the capture too, or its release would arrive in the middle of the new registration.
    g.keyboard.held = {40};
    auto other = g.make();
    other->open();
    EXPECT_EQ(other->registration().phase(), Phase::waitingForRelease);
    EXPECT_EQ(other->registration().heldKeys(), std::set<std::uint16_t>{40});
}

TEST(ShortcutRecorder, PausesTheRecordingKeyExactlyWhileOpen) {
    Sheet f;
    auto sheet = f.make();
    EXPECT_FALSE(f.controller->shortcut().isConfiguring());
    sheet->open();
    EXPECT_TRUE(f.controller->shortcut().isConfiguring());
    sheet->dismiss();
    EXPECT_FALSE(f.controller->shortcut().isConfiguring());
    EXPECT_FALSE(sheet->presenting());

    // The row is disabled during a dictation and while the reaction test runs.
    f.controller->setShortcutTestActive(true);
    // The sheet was made before the test started, so the row has to follow the controller's
    // present state and not the one at construction.
    EXPECT_FALSE(sheet->rowEnabled());
    // open() refuses by itself as well, so a call that does not come through the disabled row
    // cannot show the sheet.
    sheet->open();
    EXPECT_FALSE(sheet->presenting());
    // The reaction test is ended first, so that the disabled row below is due to the recording
    // alone.
    f.controller->setShortcutTestActive(false);
    f.controller->setState(AppController::State::recording);
    EXPECT_FALSE(sheet->rowEnabled());
}

// Plays the whole chord including the releases, in the order K, Alt, Control. It ends with nothing
// held, which leaves the sheet ready for save(). The sheet must already be open.
void pressControlOptionK(ShortcutRecorderModel& sheet) {
    for (const auto& e : {flags(59, ctrl), flags(58, ctrl | opt), down(40, ctrl | opt), up(40, ctrl | opt),
                          flags(58, ctrl), flags(59, 0)})
        sheet.handleKey(e);
}

TEST(ShortcutRecorder, SavesTheChoiceIntoTheSettingsFile) {
    Sheet f;
    auto sheet = f.make();
    sheet->open();
    pressControlOptionK(*sheet);
    sheet->save();
    EXPECT_FALSE(sheet->presenting());
    EXPECT_EQ(f.controller->settings().shortcut, RecordingKey::custom);
    EXPECT_EQ(f.controller->settings().customShortcut, (VoiceCore::RecordingKeyBinding{40, false}));
    // Reads the raw stored text. The two expectations above look at the settings in memory and
    // would hold even if nothing had reached the store.
    const auto stored = f.defaults.data(AppSettings::defaultsKey);
    ASSERT_TRUE(stored.has_value());
    EXPECT_NE(stored->find("\"customShortcut\""), std::string::npos);

    // The same key again closes without writing anything.
    const auto sequence = f.controller->settingsSaveSequence();
    sheet->open();
    pressControlOptionK(*sheet);
    sheet->save();
    EXPECT_FALSE(sheet->presenting());
    // A closed sheet alone would not show that the write was skipped. The unchanged sequence
    // number does.
    EXPECT_EQ(f.controller->settingsSaveSequence(), sequence);

    // Fn clears the custom binding.
    sheet->open();
    sheet->selectFn();
    sheet->save();
    EXPECT_EQ(f.controller->settings().shortcut, RecordingKey::fn);
    EXPECT_EQ(f.controller->settings().customShortcut, std::nullopt);

    // "右 Altに戻す" returns to the default key of a fresh installation, whatever was stored.
    sheet->open();
    pressControlOptionK(*sheet);
    sheet->save();
    // Makes sure that a custom key is stored at this point, so the right Alt found at the end is a
    // real change.
    ASSERT_EQ(f.controller->settings().shortcut, RecordingKey::custom);
    sheet->open();
    // This choice needs no key event: the sheet is ready at once and goes through the same save()
    // as a captured key.
    sheet->selectDefaultKey();
    EXPECT_TRUE(sheet->ready());
    EXPECT_EQ(sheet->candidate(), "右 Alt");
    EXPECT_EQ(sheet->message(), "この録音キーを保存できます。");
    sheet->save();
    EXPECT_FALSE(sheet->presenting());
    EXPECT_EQ(f.controller->settings().shortcut, RecordingKey::rightOption);
    EXPECT_EQ(f.controller->settings().customShortcut, std::nullopt);
}

TEST(ShortcutRecorder, AfterAFailedSaveSaveWritesAgainUntilTheStoreTakesIt) {
    Sheet f;
    auto sheet = f.make();
    // The refusal concerns the store. Capturing the key works as before, and the choice still
    // reaches the settings in memory.
    f.defaults.failWrites = true;
    sheet->open();
    pressControlOptionK(*sheet);
    sheet->save();
    EXPECT_TRUE(sheet->presenting());
    EXPECT_TRUE(sheet->saveFailed());
    EXPECT_EQ(f.controller->settings().shortcut, RecordingKey::custom);  // kept in memory

    // Still refused: the failure line stays.
    const auto sequence = f.controller->settingsSaveSequence();
    // The choice now equals the settings in memory, which in the test above meant closing without
    // a write. Here that comparison is not enough: the last write was refused, so save() has to
    // try again.
    sheet->save();
    EXPECT_TRUE(sheet->presenting());
    EXPECT_TRUE(sheet->saveFailed());
    // One more save attempt for one press, although the settings themselves did not change.
    EXPECT_EQ(f.controller->settingsSaveSequence(), sequence + 1);

    // The store works again: the key reaches the file and the sheet closes.
    f.defaults.failWrites = false;
    sheet->save();
    EXPECT_FALSE(sheet->presenting());
    const auto stored = f.defaults.data(AppSettings::defaultsKey);
    ASSERT_TRUE(stored.has_value());
    // Parses what the store holds. The controller's own settings had this key all through the
    // failure and would prove nothing.
    EXPECT_EQ(AppSettings::fromJSON(VoiceCore::json::parse(*stored)).customShortcut,
              (VoiceCore::RecordingKeyBinding{40, false}));

    // A new sheet after a failed save of the same key writes too.
    f.defaults.failWrites = true;
    // Changes the settings past the sheet while the store refuses. Memory then says right Alt,
    // while the file still holds the custom K.
    f.edit([](AppSettings& s) { s.shortcut = RecordingKey::rightOption; s.customShortcut.reset(); });
    // If this write had been accepted, memory and file would agree and the rest of the test would
    // show nothing.
    ASSERT_FALSE(f.controller->settingsSaveAccepted());
    f.defaults.failWrites = false;
    sheet->open();
    // Picks the very key that is in memory already. The sheet must still write, because that key
    // never reached the file.
    sheet->handleKey(flags(61, opt));
    sheet->handleKey(flags(61, 0));
    sheet->save();
    EXPECT_FALSE(sheet->presenting());
    EXPECT_TRUE(f.controller->settingsSaveAccepted());
    EXPECT_EQ(AppSettings::fromJSON(VoiceCore::json::parse(*f.defaults.data(AppSettings::defaultsKey))).shortcut,
              RecordingKey::rightOption);
}

TEST(ShortcutRecorder, ADiagnosticControllerShowsItsPresetAndPausesNothing) {
    Sheet f(true);
    auto sheet = f.make();
    // The preset is built without a sheet. Selecting Fn makes it ready with no key event, so the
    // sheet can show a finished choice at once.
    VoiceCore::ShortcutRegistrationState preset;
    preset.selectFn();
    sheet->openWithDiagnosticState(preset);
    EXPECT_TRUE(sheet->ready());
    // A normal open() pauses the recording key. The diagnostic one must leave it alone.
    EXPECT_FALSE(f.controller->shortcut().isConfiguring());
    // Keys register nothing and pass on; Escape closes the sheet.
    EXPECT_FALSE(sheet->handleKey(down(40, ctrl | opt)));
    EXPECT_TRUE(sheet->presenting());
    EXPECT_TRUE(sheet->ready());
    // Escape is swallowed here although the preset is ready. A normal sheet in that state passes
    // it on to the cancel button.
    EXPECT_TRUE(sheet->handleKey(down(53, 0)));
    EXPECT_FALSE(sheet->presenting());
    // The same preset opens the sheet a second time after Escape closed it, and then the other way
    // of closing is taken.
    sheet->openWithDiagnosticState(preset);
    sheet->dismiss();

    // A normal controller ignores a preset.
    Sheet g;
    auto normal = g.make();
    normal->openWithDiagnosticState(preset);
    // Had the preset been taken over, its Fn would make this sheet ready.
    EXPECT_FALSE(normal->ready());
    normal->dismiss();
}

TEST(KeyEventTable, MapsQtKeysToTheDesignsCodesAndFlagsAfterTheEvent) {
    // For a modifier's own event, Qt's modifiers in these rows are those before the event, while
    // the design wants those after it. Control down comes with no modifier and must give ctrl;
    // Control up comes with ControlModifier and must give 0. The key's own bit is therefore added
    // or taken away. For other keys the modifiers are translated as they are.
    const struct {
        const char* name;
        QEvent::Type type;
        int key;
        Qt::KeyboardModifiers mods;
        bool autoRepeat;
        DesignKeyEvent expected;
    } cases[] = {
        {"Control down", QEvent::KeyPress, Qt::Key_Control, Qt::NoModifier, false, flags(59, ctrl)},
        {"Control up", QEvent::KeyRelease, Qt::Key_Control, Qt::ControlModifier, false, flags(59, 0)},
        {"Alt is Option", QEvent::KeyPress, Qt::Key_Alt, Qt::ControlModifier, false, flags(58, ctrl | opt)},
        {"AltGr is the right Option", QEvent::KeyPress, Qt::Key_AltGr, Qt::NoModifier, false, flags(61, opt)},
        {"Super is Command", QEvent::KeyPress, Qt::Key_Super_L, Qt::NoModifier, false, flags(55, KE::commandFlag)},
        {"K with Control and Alt", QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier, false,
         down(40, ctrl | opt)},
        {"repeat", QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier, true,
         down(40, ctrl | opt, true)},
        {"release", QEvent::KeyRelease, Qt::Key_1, Qt::ShiftModifier, false, up(18, shift)},
        {"Shift+Tab is Tab", QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier, false, down(48, shift)},
        {"comma, Return, Escape", QEvent::KeyPress, Qt::Key_Comma, Qt::MetaModifier, false, down(43, KE::commandFlag)},
        {"an unnamed key", QEvent::KeyPress, Qt::Key_F5, Qt::NoModifier, false, down(KE::unmappedBase, 0)},
    };
    for (const auto& c : cases) {
        QKeyEvent event(c.type, c.key, c.mods, QString(), c.autoRepeat);
        auto got = designKeyEvent(event);
        // The mapping may give no event at all, so this is checked before the fields are read.
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(got->type, c.expected.type) << c.name;
        EXPECT_EQ(got->keyCode, c.expected.keyCode) << c.name;
        EXPECT_EQ(got->flags, c.expected.flags) << c.name;
        EXPECT_EQ(got->isRepeat, c.expected.isRepeat) << c.name;
    }
    // The three flags become three small bits that add up to 7. The sum does not show which bit
    // belongs to which modifier.
    EXPECT_EQ(registrationModifiers(ctrl | opt | shift).rawValue, 1 | 2 | 4);
}

}  // namespace
