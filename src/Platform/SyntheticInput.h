#pragma once
// Synthetic key events into another application: the paste shortcut, and text
// typed as Unicode keystrokes; plus the keyboard input source they depend on.
//
//   auto keys = input.createUnicodeKeystrokes(u"こんにちは");
//   if (keys && keys->units() == u"こんにちは") input.postUnicodeKeystrokes(*keys, pid);
//
// Main thread only. The Linux backend uses XTest; events go to the window with
// the keyboard focus, which the callers have checked belongs to `pid`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Platform {

struct KeyboardInputSource {
    enum class Type { keyboardLayout, inputMode, inputMethod, other, unreadable };
    std::optional<std::string> identifier;
    Type type = Type::unreadable;
    std::optional<bool> asciiCapable;
};

// Keystrokes prepared for one text; nothing is posted until postUnicodeKeystrokes.
class UnicodeKeystrokes {
public:
    virtual ~UnicodeKeystrokes() = default;
    // The text as the prepared events carry it, read back from them.
    virtual std::u16string units() const = 0;
};

class SyntheticInput {
public:
    virtual ~SyntheticInput() = default;
    // This process may post events at all.
    virtual bool eventPostingAllowed() = 0;
    virtual KeyboardInputSource currentInputSource() = 0;
    // The paste shortcut, carrying `marker` where the platform has a field for it.
    virtual bool postPasteShortcut(std::int32_t pid, std::int64_t marker) = 0;
    // Null when the events cannot be made.
    virtual std::unique_ptr<UnicodeKeystrokes> createUnicodeKeystrokes(const std::u16string& units) = 0;
    virtual bool postUnicodeKeystrokes(const UnicodeKeystrokes& keystrokes, std::int32_t pid) = 0;
};

} // namespace Platform
