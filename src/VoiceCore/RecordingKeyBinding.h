#pragma once
// The custom recording key and the two state machines around it: the hold
// state that turns raw key events of one binding into press/release edges,
// and the registration sheet's capture state.
//
//   RecordingKeyHoldState hold;
//   auto edge = hold.receive(Event::keyDown, code == binding.keyCode,
//                            binding.matches(ctl, opt, sh, cmd, fn), isRepeat);
//
// Key codes are the design's own virtual key codes (ANSI layout); a platform
// key layer translates its native codes into these at its edge.
// Plain values: each owner changes them from one thread at a time.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "VoiceCore/Json.h"

namespace VoiceCore {

struct RecordingKeyBinding {
    std::uint16_t keyCode = 0;
    bool shift = false;

    RecordingKeyBinding() = default;
    RecordingKeyBinding(std::uint16_t keyCode, bool shift) : keyCode(keyCode), shift(shift) {}

    // Key code → display name; a key is supported exactly when it is listed.
    static const std::map<std::uint16_t, std::string>& names();

    bool isSupported() const;
    // "⌃⌥", "⇧" when shift, then the key's name or "未対応".
    std::string label() const;
    // Whether the modifier states of the current event complete this binding;
    // the caller compares the event's key code itself.
    bool matches(bool control, bool option, bool shift, bool command, bool fn) const;

    // Inside the settings record: {"keyCode": n, "shift": b}, both required.
    // Decoding does not check that the key is supported (the label shows it).
    JsonValue toJSON() const;
    static RecordingKeyBinding fromJSON(const JsonValue& value);

    friend bool operator==(const RecordingKeyBinding&, const RecordingKeyBinding&) = default;
};

class RecordingKeyHoldState {
public:
    enum class Event { keyDown, keyUp, modifiersChanged };

    RecordingKeyHoldState() = default;
    void reset();

    // true = press edge (start), false = release edge (stop), nullopt = nothing.
    std::optional<bool> receive(Event event, bool isBindingKey, bool modifiersMatch, bool isRepeat);

    bool pressed() const { return pressed_; }

private:
    bool pressed_ = false;
    bool keyHeld_ = false;
};

class ShortcutRegistrationState {
public:
    enum class Event { keyDown, keyUp, modifiersChanged };
    enum class Phase { capturing, waitingForRelease, ready };

    struct Modifiers {
        std::uint8_t rawValue = 0;

        static constexpr std::uint8_t controlBit = 1, optionBit = 2, shiftBit = 4, commandBit = 8, fnBit = 16;
        static constexpr Modifiers control() { return {controlBit}; }
        static constexpr Modifiers option() { return {optionBit}; }
        static constexpr Modifiers shift() { return {shiftBit}; }
        static constexpr Modifiers command() { return {commandBit}; }
        static constexpr Modifiers fn() { return {fnBit}; }

        constexpr bool isEmpty() const { return rawValue == 0; }
        constexpr bool contains(Modifiers other) const { return (rawValue & other.rawValue) == other.rawValue; }
        constexpr bool isSubset(Modifiers of) const { return (rawValue & of.rawValue) == rawValue; }
        constexpr Modifiers unionWith(Modifiers other) const { return {std::uint8_t(rawValue | other.rawValue)}; }
        constexpr Modifiers intersection(Modifiers other) const { return {std::uint8_t(rawValue & other.rawValue)}; }
        constexpr Modifiers subtracting(Modifiers other) const { return {std::uint8_t(rawValue & ~other.rawValue)}; }
        constexpr void insert(Modifiers other) { rawValue |= other.rawValue; }
        constexpr void remove(Modifiers other) { rawValue &= std::uint8_t(~other.rawValue); }

        friend constexpr Modifiers operator|(Modifiers a, Modifiers b) { return a.unionWith(b); }
        friend constexpr Modifiers operator&(Modifiers a, Modifiers b) { return a.intersection(b); }
        friend constexpr bool operator==(Modifiers, Modifiers) = default;
    };

    struct Candidate {
        enum class Kind { custom, fn, rightOption };
        Kind kind = Kind::fn;
        RecordingKeyBinding binding;  // meaningful only for custom

        static Candidate custom(RecordingKeyBinding b) { return {Kind::custom, b}; }
        static Candidate fnKey() { return {Kind::fn, {}}; }
        static Candidate rightOptionKey() { return {Kind::rightOption, {}}; }

        friend bool operator==(const Candidate& a, const Candidate& b) {
            return a.kind == b.kind && (a.kind != Kind::custom || a.binding == b.binding);
        }
    };

    // Guidance lines shown by the registration sheet.
    static constexpr std::string_view pressKeyMessage = "使いたいキーを押してください。";
    static constexpr std::string_view releaseFirstMessage = "すべてのキーを離してから入力してください。";
    static constexpr std::string_view releaseAndRetryMessage = "すべてのキーを離してからもう一度入力してください。";
    static constexpr std::string_view fnSelectedMessage = "Fnを選択しました。「保存」で確定します。";
    static constexpr std::string_view canSaveMessage = "この録音キーを保存できます。";
    static constexpr std::string_view unsupportedModifierMessage =
        "未対応の修飾キーが追加されました。すべて離してからもう一度入力してください。";
    static constexpr std::string_view releaseBeforeSaveMessage = "キーをすべて離してから「保存」を押してください。";
    static constexpr std::string_view unsupportedComboMessage =
        "この組合せには対応していません。Ctrl + Altと文字・数字・Spaceを使ってください。";
    static constexpr std::string_view singleKeyOnlyMessage =
        "文字・数字・Spaceは1つだけ登録できます。すべてのキーを離してください。";

    static constexpr std::uint16_t fnKeyCode = 63;
    static constexpr std::uint16_t rightOptionKeyCode = 61;
    static constexpr std::uint16_t escapeKeyCode = 53;
    static constexpr std::uint16_t tabKeyCode = 48;

    ShortcutRegistrationState();
    // The modifiers and keys already down when the sheet opens.
    ShortcutRegistrationState(Modifiers initialModifiers, std::set<std::uint16_t> initialHeldKeys);

    // One event of the sheet's window. For a modifier change `code` is the
    // modifier key that changed; `modifiers` is the complete set now down.
    void receive(Event event, std::uint16_t code, Modifiers modifiers, bool isRepeat);
    void restart();
    void selectFn();
    void cancel();

    const std::optional<Candidate>& candidate() const { return candidate_; }
    Phase phase() const { return phase_; }
    const std::set<std::uint16_t>& heldKeys() const { return heldKeys_; }
    Modifiers modifiers() const { return modifiers_; }
    const std::string& message() const { return message_; }
    bool allReleased() const { return heldKeys_.empty() && modifiers_.isEmpty(); }
    bool canSave() const { return phase_ == Phase::ready && candidate_.has_value(); }

private:
    void go(Phase phase, std::string_view message);
    void receiveWhileCapturing(Event event, std::uint16_t code, Modifiers previous, bool isRepeat);

    std::optional<Candidate> candidate_;
    Phase phase_ = Phase::capturing;
    std::set<std::uint16_t> heldKeys_;
    Modifiers modifiers_;
    std::string message_;
};

}  // namespace VoiceCore
