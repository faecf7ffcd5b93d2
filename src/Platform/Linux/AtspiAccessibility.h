#pragma once
// Accessibility over AT-SPI. Roles are reported in the design's vocabulary:
// an entry (or single-line text) is "AXTextField", multi-line text
// "AXTextArea", an editable combo box "AXComboBox", password text
// "AXTextField" with subrole "AXSecureTextField". Settable means editable and
// not read-only; selections and carets are counted in UTF-16 units. AT-SPI
// shows no input-method composition (the marked range is unsupported) and has
// no manual-accessibility switch. The focused element is found by walking the
// active window of each application, or, given a hint, at the hint when fresh
// reads show the walk would find it there: focused, in its application's
// active window, shown, with no ancestor holding the focus itself.
//
//   Platform::AtspiAccessibility accessibility;
//   auto app = accessibility.application(pid);
//
// Main thread only. Calls go over a connection of our own to the session's
// accessibility bus and wait for their own reply only: no event is
// dispatched, with or without an event loop. A bus that went away (the
// desktop's accessibility service restarted) or belongs to a session the
// environment no longer names is replaced by the current one on the next
// lookup; elements found on the old bus then fail their reads.

#include "Platform/Accessibility.h"

namespace Platform {

class AtspiAccessibility final : public Accessibility {
public:
    AtspiAccessibility();
    ~AtspiAccessibility() override;

    bool isProcessTrusted() override;
    // X11 has no query for another client's exclusive keyboard hold that does not disturb it: false.
    bool secureEventInputEnabled() override { return false; }
    AXElementRef systemWide() override;
    AXElementRef application(std::int32_t pid) override;
    // Held on the calling thread. Whether the bus answers (isProcessTrusted)
    // and which application is in front are read afresh even inside a hold.
    // Given a hint, the questions about it, the ancestors it sat under when
    // last read and their application go out together when the hold starts,
    // and the hold's first read that needs an answer waits for them all.
    std::shared_ptr<void> holdReads(const AXElementRef& focusHint) override;

    // The calls made to the accessibility bus so far by this process, each a
    // round trip to another program (for measurement).
    static std::uint64_t roundTrips();
    // The waits for replies so far: one a call, or one for a batch of calls sent together.
    static std::uint64_t waits();
    // The waits so far that ran into a call's time-out.
    static std::uint64_t timeouts();
};

} // namespace Platform
