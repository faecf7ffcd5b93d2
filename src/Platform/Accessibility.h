#pragma once
// Reading other applications' user interface: the focused element, its role,
// window, text and selection. Elements are shared handles; two handles denote
// the same element when `sameAs` says so (never compare the pointers).
//
//   auto app = accessibility.application(pid);
//   app->setTimeout(0.25);
//   auto focused = app->attribute(Platform::AXAttribute::focusedElement);
//   if (focused.error == 0 && focused.element()) ...
//
// Every read of another process is bounded by the element's messaging
// time-out; a failed read is a value (an error number), never an exception.
// Main thread only. The Linux backend speaks AT-SPI.

#include "Platform/EditableTextInsertion.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Platform {

// Error numbers of accessibility reads, in the design's vocabulary.
namespace AXError {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t failure = -25200;
inline constexpr std::int32_t invalidElement = -25202;
inline constexpr std::int32_t cannotComplete = -25204;
inline constexpr std::int32_t attributeUnsupported = -25205;
inline constexpr std::int32_t noValue = -25212;
} // namespace AXError

// Attribute names, as the design names them.
namespace AXAttribute {
inline constexpr std::string_view focusedElement = "AXFocusedUIElement";
inline constexpr std::string_view focusedWindow = "AXFocusedWindow";
inline constexpr std::string_view window = "AXWindow";
inline constexpr std::string_view role = "AXRole";
inline constexpr std::string_view subrole = "AXSubrole";
inline constexpr std::string_view parent = "AXParent";
inline constexpr std::string_view selectedTextRange = "AXSelectedTextRange";
inline constexpr std::string_view selectedText = "AXSelectedText";
inline constexpr std::string_view markedTextRange = "AXTextInputMarkedRange";
inline constexpr std::string_view value = "AXValue";
inline constexpr std::string_view manualAccessibility = "AXManualAccessibility";
// The element's own identifier, set by its program for tools to find it.
inline constexpr std::string_view identifier = "AXIdentifier";
} // namespace AXAttribute

// Roles the backends report for text elements.
namespace AXRole {
inline constexpr std::string_view textField = "AXTextField";
inline constexpr std::string_view textArea = "AXTextArea";
inline constexpr std::string_view comboBox = "AXComboBox";
inline constexpr std::string_view secureTextFieldSubrole = "AXSecureTextField";
} // namespace AXRole

// A text range in UTF-16 units.
struct AXRange {
    std::int64_t location = 0;
    std::int64_t length = 0;
    friend bool operator==(const AXRange&, const AXRange&) = default;
};

class AXElement;
using AXElementRef = std::shared_ptr<AXElement>;

// An accessibility value of a type other than a range (a point, a size ...).
struct AXOtherValue {};
// A value that is no accessibility value at all (a number, a list ...).
struct AXForeignValue {};

struct AXAttributeValue {
    std::int32_t error = AXError::noValue;
    std::variant<std::monostate, AXElementRef, std::string, AXRange, bool, AXOtherValue, AXForeignValue>
        value;

    // The element, when the read succeeded and gave one.
    AXElementRef element() const {
        auto* e = std::get_if<AXElementRef>(&value);
        return error == AXError::success && e ? *e : nullptr;
    }
    std::optional<std::string> string() const {
        auto* s = std::get_if<std::string>(&value);
        if (error != AXError::success || !s)
            return std::nullopt;
        return *s;
    }
    std::optional<AXRange> range() const {
        auto* r = std::get_if<AXRange>(&value);
        if (error != AXError::success || !r)
            return std::nullopt;
        return *r;
    }
};

struct AXSettable {
    std::int32_t error = AXError::success;
    bool settable = false;
};

class AXElement {
public:
    virtual ~AXElement() = default;
    virtual bool sameAs(const AXElement& other) const = 0;
    // Seconds; stays in force for later reads through this handle.
    virtual void setTimeout(double seconds) = 0;
    virtual AXAttributeValue attribute(std::string_view name) = 0;
    virtual AXSettable isSettable(std::string_view name) = 0;
    // Returns the error number of the write.
    virtual std::int32_t setBool(std::string_view name, bool value) = 0;
    virtual std::optional<std::int32_t> processID() = 0;
    // None when the list cannot be read.
    virtual std::optional<std::vector<std::string>> attributeNames() = 0;
    // The element takes text through an editable-text interface of its own.
    virtual bool offersEditableText() { return false; }
    // Puts `text` at the caret (over the selection) through that interface and
    // reads the field back; none where the element offers no such interface.
    virtual std::optional<TextInsertion> insertTextAtCaret(const std::string& text) {
        (void)text;
        return std::nullopt;
    }
    // The focused element, as the focusedElement attribute reads it. `hint`, an
    // element an earlier read found focused, may be answered again when fresh
    // reads show it still focused in the active window of the same application;
    // otherwise the full search runs. A backend without a search ignores it.
    virtual AXAttributeValue focusedElement(const AXElementRef& hint) {
        (void)hint;
        return attribute(AXAttribute::focusedElement);
    }
};

inline bool sameElement(const AXElementRef& a, const AXElementRef& b) {
    return a && b && a->sameAs(*b);
}

class Accessibility {
public:
    virtual ~Accessibility() = default;
    // This process may read other applications' interfaces.
    virtual bool isProcessTrusted() = 0;
    // Another program has taken exclusive hold of the keyboard (a password prompt).
    virtual bool secureEventInputEnabled() = 0;
    virtual AXElementRef systemWide() = 0;
    virtual AXElementRef application(std::int32_t pid) = 0;
    // Marks one photograph of the desktop: until the returned hold is dropped,
    // questions whose answer cannot change within it (an element's role,
    // parent, interfaces, states, children; the process behind an application;
    // a field's length, selection, caret and its text up to them) may be
    // answered from their first read. `focusHint`, when given, is the element
    // an earlier photograph found focused: what a photograph asks of it, of
    // where it sat and of its application may all be asked at once when the
    // hold starts. Nothing is kept past the hold; reads outside any hold are
    // always fresh.
    virtual std::shared_ptr<void> holdReads(const AXElementRef& focusHint) {
        (void)focusHint;
        return nullptr;
    }
};

} // namespace Platform
