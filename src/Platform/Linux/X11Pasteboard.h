#pragma once
// The X11 CLIPBOARD selection as a Pasteboard. Writing makes this process the
// selection owner, serving its targets on request (INCR for large data) from
// a thread of its own; the change count moves with every ownership change
// (XFixes selection-owner events), ours included. Each write while owning is
// announced as a fresh claim of the same ownership, since XWayland's bridge to
// the Wayland clipboard keeps the targets it read at the last claim. Reading
// converts each of the current owner's targets, bounded by a time-out per
// step. There is one item at most: the owner's targets are its types.
//
//   Platform::X11Pasteboard board;          // $DISPLAY, or X11Pasteboard(":7")
//   if (!board.connected()) ...
//
// What this process owns stays served until someone else takes the selection
// or the object goes away; handOffToManager() lets the desktop's clipboard
// manager keep it beyond that.

#include "Platform/Linux/SelectionPasteboard.h"

#include <memory>
#include <optional>
#include <string>

namespace Platform {

class X11Pasteboard final : public Linux::SelectionPasteboard {
public:
    explicit X11Pasteboard(std::optional<std::string> displayName = std::nullopt);
    ~X11Pasteboard() override;

    bool connected() const override;

    // Seconds one conversion step may take before the owner counts as not answering.
    void setConversionTimeout(double seconds);

    struct State;

private:
    void sync() override;
    std::optional<std::vector<std::string>> foreignTypes() override;
    std::optional<PasteboardBytes> readForeign(const std::string& type, std::size_t limit) override;
    void claim() override;
    void publish() override;
    // The CLIPBOARD_MANAGER / SAVE_TARGETS convention.
    ClipboardHandOff handOff(double timeoutSeconds) override;

    std::unique_ptr<State> state_;
};

} // namespace Platform
