/*
 * Names and matches the custom recording key, turns its raw events into start and stop edges, and
 * captures a new key for registration. The two state machines are independent of each other.
 * Capture stores the event's keys and modifiers first, then acts by phase: a press proposes a
 * candidate, and only releasing everything makes it ready to save. A rejected combination goes
 * back to waiting until nothing is held.
 */
#include "VoiceCore/RecordingKeyBinding.h"

#include "VoiceCore/PolicyJson.h"

namespace VoiceCore {

const std::map<std::uint16_t, std::string>& RecordingKeyBinding::names() {
    // Built once, on the first call. The table is also the list of supported keys: isSupported and
    // the capture step both look codes up here, so adding an entry makes that key registrable.
    static const std::map<std::uint16_t, std::string> table = {
        {0, "A"},  {1, "S"},  {2, "D"},  {3, "F"},  {4, "H"},  {5, "G"},  {6, "Z"},  {7, "X"},
        {8, "C"},  {9, "V"},  {11, "B"}, {12, "Q"}, {13, "W"}, {14, "E"}, {15, "R"}, {16, "Y"},
        {17, "T"}, {18, "1"}, {19, "2"}, {20, "3"}, {21, "4"}, {22, "6"}, {23, "5"}, {25, "9"},
        {26, "7"}, {28, "8"}, {29, "0"}, {31, "O"}, {32, "U"}, {34, "I"}, {35, "P"}, {37, "L"},
        {38, "J"}, {40, "K"}, {45, "N"}, {46, "M"}, {49, "Space"},
    };
    return table;
}

bool RecordingKeyBinding::isSupported() const { return names().contains(keyCode); }

std::string RecordingKeyBinding::label() const {
    std::string text = "Ctrl + Alt + ";
    if (shift) text += "Shift + ";
    auto it = names().find(keyCode);
    text += it != names().end() ? it->second : std::string("未対応");
    return text;
}

bool RecordingKeyBinding::matches(bool control, bool option, bool shiftDown, bool command, bool fn) const {
    // Shift must equal the stored flag in both directions: a binding without Shift does not match
    // while Shift is down.
    return isSupported() && control && option && shiftDown == shift && !command && !fn;
}

JsonValue RecordingKeyBinding::toJSON() const { return JsonValue{{"keyCode", keyCode}, {"shift", shift}}; }

RecordingKeyBinding RecordingKeyBinding::fromJSON(const JsonValue& value) {
    const auto& o = json::requireObject(value);
    return {json::requireInteger<std::uint16_t>(o, "keyCode"), json::requireBool(o, "shift")};
}

// MARK: - Hold state

void RecordingKeyHoldState::reset() {
    // No release edge is reported here. After a reset during a press, the later key-up returns
    // nothing, so the caller has to stop whatever the press started.
    pressed_ = false;
    keyHeld_ = false;
}

std::optional<bool> RecordingKeyHoldState::receive(Event event, bool isBindingKey, bool modifiersMatch,
                                                   bool isRepeat) {
    switch (event) {
    case Event::keyDown:
        if (!isBindingKey || isRepeat || keyHeld_) return std::nullopt;
        // The key stays marked as held even without a match, so modifiers
        // pressed after the key never start a recording.
        keyHeld_ = true;
        if (!modifiersMatch) return std::nullopt;
        pressed_ = true;
        return true;
    case Event::keyUp:
        // Modifiers are not checked on key-up, so letting go of the key ends a press whatever else
        // is down.
        if (!isBindingKey) return std::nullopt;
        keyHeld_ = false;
        if (!pressed_) return std::nullopt;
        pressed_ = false;
        return false;
    case Event::modifiersChanged:
        // Letting go of Alt while the key is down stops at once. keyHeld_ stays set, so pressing
        // Alt again starts nothing until the key itself has gone up and down.
        if (pressed_ && !modifiersMatch) {
            pressed_ = false;
            return false;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// MARK: - Registration

using Modifiers = ShortcutRegistrationState::Modifiers;

ShortcutRegistrationState::ShortcutRegistrationState() : ShortcutRegistrationState(Modifiers{}, {}) {}

ShortcutRegistrationState::ShortcutRegistrationState(Modifiers initialModifiers,
                                                     std::set<std::uint16_t> initialHeldKeys)
    : heldKeys_(std::move(initialHeldKeys)), modifiers_(initialModifiers) {
    if (allReleased())
        go(Phase::capturing, pressKeyMessage);
    else
        go(Phase::waitingForRelease, releaseFirstMessage);
}

void ShortcutRegistrationState::go(Phase phase, std::string_view message) {
    phase_ = phase;
    message_ = std::string(message);
}

void ShortcutRegistrationState::receive(Event event, std::uint16_t code, Modifiers modifiers, bool isRepeat) {
    // The old set is kept because capture must know whether a modifier was pressed on its own. The
    // held state is updated in every phase, including ready, so that allReleased is right when
    // waiting ends or restart is called.
    const Modifiers previous = modifiers_;
    modifiers_ = modifiers;
    if (event == Event::keyDown) heldKeys_.insert(code);
    if (event == Event::keyUp) heldKeys_.erase(code);

    switch (phase_) {
    case Phase::ready:
        return;
    case Phase::waitingForRelease:
        if (allReleased()) go(Phase::capturing, pressKeyMessage);
        return;
    case Phase::capturing:
        receiveWhileCapturing(event, code, previous, isRepeat);
        return;
    }
}

void ShortcutRegistrationState::receiveWhileCapturing(Event event, std::uint16_t code, Modifiers previous,
                                                      bool isRepeat) {
    // This comes before the key-up return because the last release may itself be a key-up. Ctrl,
    // Alt, A down sets a candidate; once the third of them is up, the phase becomes ready.
    if (allReleased() && candidate_) {
        go(Phase::ready, canSaveMessage);
        return;
    }
    if (isRepeat || event == Event::keyUp) return;

    if (event == Event::modifiersChanged) {
        const bool custom = candidate_ && candidate_->kind == Candidate::Kind::custom;
        if (!custom) {
            // Keys and earlier modifiers must both be absent, so Fn pressed while Shift is down
            // does not become a candidate.
            const bool alone = heldKeys_.empty() && previous.isEmpty();
            if (alone && code == fnKeyCode && modifiers_ == Modifiers::fn()) {
                candidate_ = Candidate::fnKey();
            } else if (alone && code == rightOptionKeyCode) {
                if (modifiers_ == Modifiers::option())
                    candidate_ = Candidate::rightOptionKey();
                else if (!modifiers_.isEmpty())
                    candidate_.reset();
            } else if (!modifiers_.isEmpty()) {
                // Adding a second modifier withdraws a lone Fn or right Option: Fn then Shift
                // leaves no candidate, and releasing both keeps the phase at capturing.
                candidate_.reset();
            }
            return;
        }
        // A custom candidate survives its own modifiers being released one by one. Shift counts as
        // extra only if the binding was captured without it.
        const bool extraShift = modifiers_.contains(Modifiers::shift()) && !candidate_->binding.shift;
        if (modifiers_.contains(Modifiers::command()) || modifiers_.contains(Modifiers::fn()) || extraShift) {
            candidate_.reset();
            go(Phase::waitingForRelease, unsupportedModifierMessage);
        }
        return;
    }

    // keyDown
    if (code == escapeKeyCode || code == tabKeyCode) {
        // The phase stays at capturing, and without a candidate the coming release cannot lead to
        // ready.
        candidate_.reset();
        return;
    }
    // receive has already inserted this code, so a size of 1 means that no other key is down. A
    // then S gives 2 and is rejected below.
    if (heldKeys_.size() == 1) {
        // Shift is set aside because the binding stores it separately: Ctrl + Alt + Shift is 1 + 2
        // + 4 = 7, and removing 4 leaves the required 3. Command or Fn would leave a further bit
        // and fail.
        const Modifiers withoutShift = modifiers_.subtracting(Modifiers::shift());
        if (RecordingKeyBinding::names().contains(code) && withoutShift == (Modifiers::control() | Modifiers::option())) {
            candidate_ = Candidate::custom(RecordingKeyBinding(code, modifiers_.contains(Modifiers::shift())));
            // Only the text changes; the phase must stay at capturing for the release check at the
            // top to complete the registration.
            message_ = std::string(releaseBeforeSaveMessage);
        } else {
            candidate_.reset();
            go(Phase::waitingForRelease, unsupportedComboMessage);
        }
        return;
    }
    candidate_.reset();
    go(Phase::waitingForRelease, singleKeyOnlyMessage);
}

void ShortcutRegistrationState::restart() {
    candidate_.reset();
    if (allReleased())
        go(Phase::capturing, pressKeyMessage);
    else
        go(Phase::waitingForRelease, releaseAndRetryMessage);
}

void ShortcutRegistrationState::selectFn() {
    if (!allReleased()) return;
    candidate_ = Candidate::fnKey();
    go(Phase::ready, fnSelectedMessage);
}

void ShortcutRegistrationState::cancel() {
    candidate_.reset();
    // Held keys are forgotten rather than waited for, so capturing resumes at once; a late key-up
    // then erases nothing.
    heldKeys_.clear();
    modifiers_ = {};
    go(Phase::capturing, pressKeyMessage);
}

}  // namespace VoiceCore
