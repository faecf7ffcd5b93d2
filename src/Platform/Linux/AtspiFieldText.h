#pragma once
// A field's text over AT-SPI: its reads (the value, the selection and its
// text, in UTF-16 units as the design counts them) and its writes at the
// caret. Internal to the Linux accessibility layer.
//
//   Atspi::SelectionSeen seen;
//   const auto range = Atspi::textAttribute(field, AXAttribute::selectedTextRange, 250, seen);

#include "Platform/Accessibility.h"
#include "Platform/Linux/AtspiBus.h"

#include <string_view>

namespace Platform::Atspi {

// Where a field's selection read last ended, and whether it found a selection there.
struct SelectionSeen {
    std::optional<int> end;
    bool selected = false;
};

// The value, the selected text or the selected range of `field`; `seen` learns where its selection stood.
AXAttributeValue textAttribute(const Ref& field, std::string_view name, int timeoutMs, SelectionSeen& seen);

// `text` written at the caret of `field`, which offers Text and EditableText.
TextInsertion insertAtCaret(const Ref& field, const std::string& text, int timeoutMs);

} // namespace Platform::Atspi
