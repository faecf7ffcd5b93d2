/*
 * Tests the recording shortcut from the key table to the decision to start. A binding turns a key
 * code and a Shift flag into a label, a modifier match and JSON. The hold state turns key events
 * into press and release edges, the registration state turns them into a candidate that can be
 * saved, and the start policy decides when another attempt is due. The stateful types are driven
 * by scripted sequences, each on a new object, because an answer can depend on the events before
 * it.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VoiceCore/RecordingKeyBinding.h"
#include "VoiceCore/ShortcutStartPolicy.h"

using namespace VoiceCore;

namespace {

// MARK: - Binding

TEST(RecordingKeyBinding, TableHolds37KeysWithTheirNames) {
    // The whole table: a swapped pair of codes must not pass.
    const std::map<std::uint16_t, std::string> expected = {
        {0, "A"},  {1, "S"},  {2, "D"},  {3, "F"},  {4, "H"},  {5, "G"},  {6, "Z"},  {7, "X"},  {8, "C"},
        {9, "V"},  {11, "B"}, {12, "Q"}, {13, "W"}, {14, "E"}, {15, "R"}, {16, "Y"}, {17, "T"}, {18, "1"},
        {19, "2"}, {20, "3"}, {21, "4"}, {22, "6"}, {23, "5"}, {25, "9"}, {26, "7"}, {28, "8"}, {29, "0"},
        {31, "O"}, {32, "U"}, {34, "I"}, {35, "P"}, {37, "L"}, {38, "J"}, {40, "K"}, {45, "N"}, {46, "M"},
        {49, "Space"},
    };
    // A map silently drops a repeated code, so this size check catches a key typed in twice in the
    // table above.
    ASSERT_EQ(expected.size(), 37u);
    const auto& names = RecordingKeyBinding::names();
    EXPECT_EQ(names.size(), expected.size());
    for (const auto& [code, name] : expected) {
        ASSERT_TRUE(names.contains(code)) << code;
        EXPECT_EQ(names.at(code), name) << code;
    }
}

TEST(RecordingKeyBinding, Labels) {
    struct Case {
        std::uint16_t code;
        bool shift;
        const char* label;
    };
    // Codes 10 and 122 are not in the table. They still get a label, with the usual modifier
    // prefix and a fixed text in place of the key name.
    const Case cases[] = {
        {0, false, "Ctrl + Alt + A"},  {49, true, "Ctrl + Alt + Shift + Space"}, {46, true, "Ctrl + Alt + Shift + M"},
        {29, false, "Ctrl + Alt + 0"}, {10, false, "Ctrl + Alt + 未対応"}, {122, true, "Ctrl + Alt + Shift + 未対応"},
    };
    for (const auto& c : cases) {
        RecordingKeyBinding binding(c.code, c.shift);
        EXPECT_EQ(binding.label(), c.label) << c.code;
        // The expected support flag is read off the label, so a row needs no separate column for
        // it.
        EXPECT_EQ(binding.isSupported(), std::string(c.label).find("未対応") == std::string::npos) << c.code;
    }
}

TEST(RecordingKeyBinding, MatchesOnlyItsExactModifiers) {
    struct Case {
        RecordingKeyBinding binding;
        bool control, option, shift, command, fn;
        bool matches;
    };
    const RecordingKeyBinding a(0, false), shiftA(0, true);
    // Control and Option are required, Shift must equal the binding's own flag, and Command or Fn
    // spoils the match. An extra modifier is refused just like a missing one: A without Shift
    // fails when Shift is down, and A with Shift fails when it is up.
    const Case cases[] = {
        {a, true, true, false, false, false, true},      {a, true, true, true, false, false, false},
        {a, false, true, false, false, false, false},    {a, true, false, false, false, false, false},
        {a, true, true, false, true, false, false},      {a, true, true, false, false, true, false},
        {shiftA, true, true, true, false, false, true},  {shiftA, true, true, false, false, false, false},
        {shiftA, true, true, true, true, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.binding.matches(c.control, c.option, c.shift, c.command, c.fn), c.matches)
            << c.binding.label() << " " << c.control << c.option << c.shift << c.command << c.fn;
}

// Runs all 32 combinations of the five modifiers, one bit each, for both Shift settings. Mask 3 is
// Control and Option alone, which would match a supported key without Shift, and mask 7 adds
// Shift; code 10 must fail even there.
TEST(RecordingKeyBinding, UnsupportedKeyNeverMatches) {
    for (bool shift : {false, true})
        for (unsigned mask = 0; mask < 32; ++mask)
            EXPECT_FALSE(RecordingKeyBinding(10, shift)
                             .matches(mask & 1, mask & 2, mask & 4, mask & 8, mask & 16))
                << mask;
}

TEST(RecordingKeyBinding, JsonRoundTripAndRefusals) {
    const RecordingKeyBinding binding(46, true);
    EXPECT_EQ(json::dump(binding.toJSON()), R"({"keyCode":46,"shift":true})");
    // Members may come in either order. A successful decode is no proof of a usable key, so
    // isSupported has to be asked separately.
    EXPECT_EQ(RecordingKeyBinding::fromJSON(json::parse(R"({"shift":false,"keyCode":10})")),
              RecordingKeyBinding(10, false));  // unsupported keys still decode

    // Both members are required and neither is converted: a number in quotes is refused, and so is
    // 1 in place of true. The key code must fit 16 bits. Without a range check 65536 would wrap to
    // 0, which is the code for A.
    const char* bad[] = {
        R"({"keyCode":46})",  R"({"shift":true})",         R"({"keyCode":"46","shift":true})",
        R"({"keyCode":-1,"shift":true})", R"({"keyCode":65536,"shift":true})", R"({"keyCode":1,"shift":1})",
        R"([46,true])",
    };
    for (const char* text : bad)
        EXPECT_THROW(RecordingKeyBinding::fromJSON(json::parse(text)), JsonDecodingError) << text;
}

// MARK: - Hold state

TEST(RecordingKeyHoldState, EventSequences) {
    using E = RecordingKeyHoldState::Event;
    // bindingKey says whether the event concerns the bound key, and match whether the modifiers
    // fit at that moment. edge is the answer expected from this one step.
    struct Step {
        E event;
        bool bindingKey, match, repeat;
        std::optional<bool> edge;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // An edge has three values: true for a press, false for a release and nullopt for no change. A
    // release must not be mistaken for an empty answer.
    const std::optional<bool> none, press = true, release = false;
    // A press starts only on a fresh down event of the bound key while the modifiers match. In the
    // second case the key goes down too early, so it is held but not pressed. The modifiers then
    // match, yet neither that nor another down event starts anything, and the key-up gives no
    // release. Once pressed, a key-up or a lost modifier ends it, whichever comes first. The
    // key-up after a lost modifier stays silent, so a press is not released twice.
    const Case cases[] = {
        {"press and release", {{E::keyDown, true, true, false, press}, {E::keyUp, true, true, false, release}}},
        {"key before modifiers never starts",
         {{E::keyDown, true, false, false, none},
          {E::modifiersChanged, false, true, false, none},
          {E::keyDown, true, true, false, none},  // still held: no second down edge
          {E::keyUp, true, true, false, none}}},
        {"repeat is ignored",
         {{E::keyDown, true, true, false, press}, {E::keyDown, true, true, true, none},
          {E::keyUp, true, true, false, release}}},
        {"releasing a modifier ends the press",
         {{E::keyDown, true, true, false, press},
          {E::modifiersChanged, false, false, false, release},
          {E::keyUp, true, false, false, none}}},
        {"other keys are ignored",
         {{E::keyDown, true, true, false, press}, {E::keyUp, false, true, false, none},
          {E::keyDown, false, true, false, none}, {E::keyUp, true, true, false, release}}},
        {"modifier change while pressed and still matching", {{E::keyDown, true, true, false, press},
                                                              {E::modifiersChanged, false, true, false, none}}},
        {"out-of-order key-up first", {{E::keyUp, true, true, false, none}, {E::keyDown, true, true, false, press}}},
        {"press again after release",
         {{E::keyDown, true, true, false, press}, {E::keyUp, true, true, false, release},
          {E::keyDown, true, true, false, press}}},
        {"modifier change while not pressed", {{E::modifiersChanged, true, false, false, none}}},
    };
    for (const auto& c : cases) {
        RecordingKeyHoldState state;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            EXPECT_EQ(state.receive(s.event, s.bindingKey, s.match, s.repeat), s.edge) << c.name << " step " << i;
        }
    }
}

TEST(RecordingKeyHoldState, ResetForgetsHeldKey) {
    using E = RecordingKeyHoldState::Event;
    RecordingKeyHoldState state;
    state.receive(E::keyDown, true, false, false);  // held without match
    // Without the reset the next down event would find the key already held and give no edge, as
    // in the sequence where the key comes before the modifiers.
    state.reset();
    EXPECT_FALSE(state.pressed());
    EXPECT_EQ(state.receive(E::keyDown, true, true, false), std::optional<bool>(true));
    EXPECT_TRUE(state.pressed());
}

// MARK: - Registration

using Reg = ShortcutRegistrationState;
using Mods = Reg::Modifiers;
constexpr Mods none{}, ctl = Mods::control(), opt = Mods::option(), sh = Mods::shift(), cmd = Mods::command(),
               fnMod = Mods::fn();
// The first four codes are in the binding table. F1 serves as the unsupported key, while Escape
// and Tab are absent from the table too but are handled in their own way. Left and right Option
// share one modifier flag and differ only by code.
constexpr std::uint16_t keyA = 0, keyS = 1, keyM = 46, keySpace = 49, keyF1 = 122, keyEscape = 53, keyTab = 48,
                        keyControl = 59, keyOption = 58, keyShift = 56, keyCommand = 55, keyFn = 63,
                        keyRightOption = 61;

// The modifiers are those in force after the event. A modifiersChanged event does not say whether
// its key went down or up, so that has to be read from the set: the Control code with Control in
// the set is a press, with an empty set a release.
struct Input {
    Reg::Event event;
    std::uint16_t code;
    Mods modifiers;
    bool repeat = false;
};
Input down(std::uint16_t code, Mods m) { return {Reg::Event::keyDown, code, m}; }
Input repeat(std::uint16_t code, Mods m) { return {Reg::Event::keyDown, code, m, true}; }
Input up(std::uint16_t code, Mods m) { return {Reg::Event::keyUp, code, m}; }
Input flags(std::uint16_t code, Mods m) { return {Reg::Event::modifiersChanged, code, m}; }

// Control, then Option (then Shift) pressed; released in reverse order.
std::vector<Input> holdControlOption(bool shift = false) {
    std::vector<Input> v{flags(keyControl, ctl), flags(keyOption, ctl | opt)};
    if (shift) v.push_back(flags(keyShift, ctl | opt | sh));
    return v;
}
std::vector<Input> releaseControlOption(bool shift = false) {
    // Each event lists what is still down after that release, so the last one has an empty set.
    // Pass the same shift value as to holdControlOption, or the script releases a state that was
    // never built up.
    std::vector<Input> v;
    if (shift) v.push_back(flags(keyShift, ctl | opt));
    v.push_back(flags(keyOption, ctl));
    v.push_back(flags(keyControl, none));
    return v;
}
// Joins scripts so that a case reads from left to right. The left side is taken by value and
// extended, which leaves the caller's vector unchanged.
std::vector<Input> operator+(std::vector<Input> a, const std::vector<Input>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Holds the state after the last input; the steps in between are not compared.
struct Expect {
    Reg::Phase phase;
    std::string_view message;
    std::optional<Reg::Candidate> candidate;
};

// Key events lead from capturing to ready only when a candidate exists and all keys and modifiers
// are up. An unacceptable combination drops the candidate and moves to waitingForRelease, from
// which a full release leads back to capturing with pressKeyMessage. Adding a modifier to a custom
// candidate spoils it, but letting one go does not, since the user has to release the keys to
// finish.
TEST(ShortcutRegistrationState, EventSequences) {
    using P = Reg::Phase;
    using C = Reg::Candidate;
    struct Case {
        const char* name;
        std::vector<Input> inputs;
        Expect expect;
    };
    // Take Space with Control and Option: the down event sets the candidate, Option and Control go
    // up first, and the phase turns ready only when Space follows. Fn or right Option counts
    // alone. It becomes a candidate when pressed, while the message still asks for a key, and a
    // modifier held before or added later rules it out. Escape and Tab clear the candidate but not
    // the message, so a full release after them does not end in ready.
    const Case cases[] = {
        {"fresh state", {}, {P::capturing, Reg::pressKeyMessage, std::nullopt}},
        {"Control+Option+Shift+M held", holdControlOption(true) + std::vector{down(keyM, ctl | opt | sh)},
         {P::capturing, Reg::releaseBeforeSaveMessage, C::custom({keyM, true})}},
        {"M released first, modifiers still down",
         holdControlOption(true) + std::vector{down(keyM, ctl | opt | sh), up(keyM, ctl | opt | sh),
                                               flags(keyShift, ctl | opt), flags(keyOption, ctl)},
         {P::capturing, Reg::releaseBeforeSaveMessage, C::custom({keyM, true})}},
        {"Control+Option+Shift+M then everything released",
         holdControlOption(true) + std::vector{down(keyM, ctl | opt | sh), up(keyM, ctl | opt | sh)} +
             releaseControlOption(true),
         {P::ready, Reg::canSaveMessage, C::custom({keyM, true})}},
        {"modifiers released before the key",
         holdControlOption() + std::vector{down(keySpace, ctl | opt), flags(keyOption, ctl),
                                           flags(keyControl, none), up(keySpace, none)},
         {P::ready, Reg::canSaveMessage, C::custom({keySpace, false})}},
        {"unsupported key", holdControlOption() + std::vector{down(keyF1, ctl | opt)},
         {P::waitingForRelease, Reg::unsupportedComboMessage, std::nullopt}},
        {"unsupported key then all released",
         holdControlOption() + std::vector{down(keyF1, ctl | opt), up(keyF1, ctl | opt)} + releaseControlOption(),
         {P::capturing, Reg::pressKeyMessage, std::nullopt}},
        {"supported key with Control only", {flags(keyControl, ctl), down(keyA, ctl)},
         {P::waitingForRelease, Reg::unsupportedComboMessage, std::nullopt}},
        {"supported key with Command too",
         holdControlOption() + std::vector{flags(keyCommand, ctl | opt | cmd), down(keyA, ctl | opt | cmd)},
         {P::waitingForRelease, Reg::unsupportedComboMessage, std::nullopt}},
        {"a letter with no modifiers", {down(keyA, none)},
         {P::waitingForRelease, Reg::unsupportedComboMessage, std::nullopt}},
        {"two keys", holdControlOption() + std::vector{down(keyA, ctl | opt), down(keyS, ctl | opt)},
         {P::waitingForRelease, Reg::singleKeyOnlyMessage, std::nullopt}},
        {"Command added to a custom candidate",
         holdControlOption() + std::vector{down(keyA, ctl | opt), flags(keyCommand, ctl | opt | cmd)},
         {P::waitingForRelease, Reg::unsupportedModifierMessage, std::nullopt}},
        {"Fn added to a custom candidate",
         holdControlOption() + std::vector{down(keyA, ctl | opt), flags(keyFn, ctl | opt | fnMod)},
         {P::waitingForRelease, Reg::unsupportedModifierMessage, std::nullopt}},
        {"Shift added to a candidate without Shift",
         holdControlOption() + std::vector{down(keyA, ctl | opt), flags(keyShift, ctl | opt | sh)},
         {P::waitingForRelease, Reg::unsupportedModifierMessage, std::nullopt}},
        {"Shift released from a candidate with Shift",
         holdControlOption(true) + std::vector{down(keyA, ctl | opt | sh), flags(keyShift, ctl | opt)},
         {P::capturing, Reg::releaseBeforeSaveMessage, C::custom({keyA, true})}},
        {"M5 then all released",
         holdControlOption() + std::vector{down(keyA, ctl | opt), flags(keyCommand, ctl | opt | cmd),
                                           up(keyA, ctl | opt | cmd), flags(keyCommand, ctl | opt)} +
             releaseControlOption(),
         {P::capturing, Reg::pressKeyMessage, std::nullopt}},
        {"Fn pressed alone", {flags(keyFn, fnMod)}, {P::capturing, Reg::pressKeyMessage, C::fnKey()}},
        {"Fn pressed alone and released", {flags(keyFn, fnMod), flags(keyFn, none)},
         {P::ready, Reg::canSaveMessage, C::fnKey()}},
        {"Fn while Control is down", {flags(keyControl, ctl), flags(keyFn, ctl | fnMod)},
         {P::capturing, Reg::pressKeyMessage, std::nullopt}},
        {"Fn candidate cleared by a later modifier", {flags(keyFn, fnMod), flags(keyControl, ctl | fnMod)},
         {P::capturing, Reg::pressKeyMessage, std::nullopt}},
        {"right Option alone and released", {flags(keyRightOption, opt), flags(keyRightOption, none)},
         {P::ready, Reg::canSaveMessage, C::rightOptionKey()}},
        {"right Option, then Control clears it", {flags(keyRightOption, opt), flags(keyControl, ctl | opt)},
         {P::capturing, Reg::pressKeyMessage, std::nullopt}},
        {"right Option reported with Shift", {flags(keyRightOption, opt | sh)},
         {P::capturing, Reg::pressKeyMessage, std::nullopt}},
        {"right Option pressed while left Option is held", {flags(keyOption, opt), flags(keyRightOption, opt)},
         {P::capturing, Reg::pressKeyMessage, std::nullopt}},
        {"Escape clears the candidate, message stays",
         holdControlOption() + std::vector{down(keyA, ctl | opt), up(keyA, ctl | opt), down(keyEscape, ctl | opt)},
         {P::capturing, Reg::releaseBeforeSaveMessage, std::nullopt}},
        {"Tab clears the candidate, message stays",
         holdControlOption() + std::vector{down(keyA, ctl | opt), up(keyA, ctl | opt), down(keyTab, ctl | opt)},
         {P::capturing, Reg::releaseBeforeSaveMessage, std::nullopt}},
        {"Escape cleared candidate: releasing all is not ready",
         holdControlOption() + std::vector{down(keyA, ctl | opt), up(keyA, ctl | opt), down(keyEscape, ctl | opt),
                                           up(keyEscape, ctl | opt)} +
             releaseControlOption(),
         {P::capturing, Reg::releaseBeforeSaveMessage, std::nullopt}},
        {"key repeat changes nothing",
         holdControlOption() + std::vector{down(keyA, ctl | opt), repeat(keyA, ctl | opt), repeat(keyS, ctl | opt)},
         {P::capturing, Reg::releaseBeforeSaveMessage, C::custom({keyA, false})}},
        {"ready ignores later keys",
         std::vector{flags(keyFn, fnMod), flags(keyFn, none)} + holdControlOption() + std::vector{down(keyA, ctl | opt)},
         {P::ready, Reg::canSaveMessage, C::fnKey()}},
        {"stray key-up of a key never pressed", {up(keyA, none)}, {P::capturing, Reg::pressKeyMessage, std::nullopt}},
    };
    for (const auto& c : cases) {
        Reg state;
        for (const auto& in : c.inputs) state.receive(in.event, in.code, in.modifiers, in.repeat);
        EXPECT_EQ(state.phase(), c.expect.phase) << c.name;
        EXPECT_EQ(state.message(), c.expect.message) << c.name;
        EXPECT_EQ(state.candidate(), c.expect.candidate) << c.name;
        // canSave has no column of its own: it must be true exactly for a ready phase with a
        // candidate.
        EXPECT_EQ(state.canSave(), c.expect.phase == P::ready && c.expect.candidate.has_value()) << c.name;
    }
}

TEST(ShortcutRegistrationState, SavedCustomBindingIsLabelled) {
    Reg state;
    for (const auto& in : holdControlOption(true) + std::vector{down(keyM, ctl | opt | sh), up(keyM, ctl | opt | sh)} +
                              releaseControlOption(true))
        state.receive(in.event, in.code, in.modifiers, in.repeat);
    // This check has to be fatal, since the lines below dereference the optional candidate.
    ASSERT_TRUE(state.canSave());
    ASSERT_TRUE(state.allReleased());
    EXPECT_EQ(state.candidate()->binding.label(), "Ctrl + Alt + Shift + M");
    EXPECT_EQ(state.candidate()->binding.keyCode, 46);
}

TEST(ShortcutRegistrationState, ReadyFollowsTheKeyboardOnly) {
    Reg state;
    // selectFn reaches ready without a key event. After that, events still update the held keys
    // and modifiers but leave the phase alone, so canSave stays true while A and Control are down.
    // Code that needs a quiet keyboard has to ask allReleased as well.
    state.selectFn();
    state.receive(Reg::Event::keyDown, keyA, ctl, false);
    EXPECT_EQ(state.phase(), Reg::Phase::ready);
    EXPECT_EQ(state.heldKeys(), std::set<std::uint16_t>{keyA});
    EXPECT_EQ(state.modifiers(), ctl);
    EXPECT_FALSE(state.allReleased());
    EXPECT_TRUE(state.canSave());
}

TEST(ShortcutRegistrationState, InitialKeysAndButtons) {
    using P = Reg::Phase;
    struct Case {
        const char* name;
        Mods initialModifiers;
        std::set<std::uint16_t> initialKeys;
        void (*act)(Reg&);
        Expect expect;
    };
    // A state opened with something held waits for a full release, so keys already down are not
    // taken as a choice. selectFn follows the same rule and picks nothing while a key is down.
    // restart keeps track of what is held and asks for a release with a message of its own,
    // whereas cancel goes straight to capturing. Empty braces at the end of a row mean no
    // candidate.
    const Case cases[] = {
        {"opened with Control down", ctl, {}, [](Reg&) {}, {P::waitingForRelease, Reg::releaseFirstMessage, {}}},
        {"opened with a key down", none, {keyA}, [](Reg&) {}, {P::waitingForRelease, Reg::releaseFirstMessage, {}}},
        {"opened held, then released", ctl, {keyA},
         [](Reg& s) {
             // Letting A go is not enough, as Control is still in the set; the next event empties
             // it and ends the wait.
             s.receive(Reg::Event::keyUp, keyA, ctl, false);
             s.receive(Reg::Event::modifiersChanged, keyControl, none, false);
         },
         {P::capturing, Reg::pressKeyMessage, {}}},
        {"selectFn with nothing held", none, {}, [](Reg& s) { s.selectFn(); },
         {P::ready, Reg::fnSelectedMessage, Reg::Candidate::fnKey()}},
        {"selectFn while a key is down", none, {keyA}, [](Reg& s) { s.selectFn(); },
         {P::waitingForRelease, Reg::releaseFirstMessage, {}}},
        {"restart while held", ctl, {}, [](Reg& s) { s.restart(); },
         {P::waitingForRelease, Reg::releaseAndRetryMessage, {}}},
        {"restart from ready", none, {},
         [](Reg& s) {
             s.selectFn();
             s.restart();
         },
         {P::capturing, Reg::pressKeyMessage, {}}},
        {"cancel while held", ctl | opt, {keyA}, [](Reg& s) { s.cancel(); }, {P::capturing, Reg::pressKeyMessage, {}}},
    };
    for (const auto& c : cases) {
        Reg state(c.initialModifiers, c.initialKeys);
        c.act(state);
        EXPECT_EQ(state.phase(), c.expect.phase) << c.name;
        EXPECT_EQ(state.message(), c.expect.message) << c.name;
        EXPECT_EQ(state.candidate(), c.expect.candidate) << c.name;
    }
    // cancel can skip the waiting phase because it forgets the held keys and modifiers, whatever
    // the keyboard is doing.
    Reg cancelled(ctl | opt, {keyA});
    cancelled.cancel();
    EXPECT_TRUE(cancelled.allReleased());
}

TEST(ShortcutRegistrationState, ModifierSetAlgebra) {
    const Mods co = ctl | opt;
    // Control and Option together fill the two low bits. All five modifiers must make 31, the five
    // low bits, so no flag may lie outside them.
    EXPECT_EQ(co.rawValue, 3);
    EXPECT_EQ((Mods{31}).rawValue, (ctl | opt | sh | cmd | fnMod).rawValue);
    EXPECT_TRUE(co.contains(ctl));
    // contains asks for the whole argument, so one shared modifier is not enough.
    EXPECT_FALSE(co.contains(ctl | sh));
    EXPECT_TRUE(ctl.isSubset(co));
    EXPECT_FALSE(co.isSubset(ctl));
    EXPECT_EQ(co & (opt | sh), opt);
    EXPECT_EQ(co.subtracting(ctl), opt);
    Mods m;
    EXPECT_TRUE(m.isEmpty());
    m.insert(sh);
    m.insert(cmd);
    m.remove(sh);
    EXPECT_EQ(m, cmd);
}

// MARK: - Start policy

TEST(ShortcutStartPolicy, CallSequences) {
    // listen and ax are judged against the values of earlier calls, so the order of the calls in a
    // case matters. attempt is the expected answer.
    struct Call {
        bool tapEnabled, listen, ax, explicitRequest;
        bool attempt;
    };
    struct Case {
        const char* name;
        std::vector<Call> calls;
    };
    // With the tap stopped, an attempt is due on the first check, when listen or ax turns from
    // false to true, or on an explicit request. A running tap blocks all of these and does not use
    // up the first attempt. Losing access gives no attempt but is remembered: when listen goes
    // true, false, true, the first and third calls attempt and the second does not.
    const Case cases[] = {
        {"first check attempts, identical second does not",
         {{false, false, false, false, true}, {false, false, false, false, false}}},
        {"accessibility becomes trusted",
         {{false, false, false, false, true}, {false, false, true, false, true}, {false, false, true, false, false}}},
        {"listen access appears",
         {{false, false, true, false, true}, {false, true, true, false, true}, {false, true, true, false, false}}},
        {"listen access lost and regained",
         {{false, true, false, false, true}, {false, false, false, false, false}, {false, true, false, false, true}}},
        {"explicit request retries", {{false, false, false, false, true}, {false, false, false, true, true}}},
        {"explicit request while trusted", {{false, false, true, false, true}, {false, false, true, true, true}}},
        {"never while the tap runs, even explicitly",
         {{true, false, false, true, false}, {true, true, true, true, false}, {true, false, true, true, false}}},
        {"first attempt after the tap stopped",
         {{true, false, false, false, false}, {false, false, false, false, true}}},
        {"trust seen while the tap ran counts as seen",
         {{true, false, true, false, false}, {false, false, false, false, true}, {false, false, true, false, true}}},
    };
    for (const auto& c : cases) {
        ShortcutStartPolicy policy;
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            const auto& k = c.calls[i];
            EXPECT_EQ(policy.shouldAttempt(k.tapEnabled, k.listen, k.ax, k.explicitRequest), k.attempt)
                << c.name << " call " << i;
        }
        // Whatever the history, a reset policy must equal a new one, so the next check counts as
        // the first again.
        policy.reset();
        EXPECT_EQ(policy, ShortcutStartPolicy());
    }
}

}  // namespace
