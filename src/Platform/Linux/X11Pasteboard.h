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

#include "Platform/Pasteboard.h"

#include <memory>
#include <optional>
#include <string>

namespace Platform {

class X11Pasteboard final : public Pasteboard {
public:
    explicit X11Pasteboard(std::optional<std::string> displayName = std::nullopt);
    ~X11Pasteboard() override;
    X11Pasteboard(const X11Pasteboard&) = delete;
    X11Pasteboard& operator=(const X11Pasteboard&) = delete;

    bool connected() const;

    std::int64_t changeCount() override;
    std::optional<std::size_t> itemCount() override;
    std::vector<std::string> types() override;
    std::vector<std::string> itemTypes(std::size_t item) override;
    std::optional<PasteboardBytes> data(std::size_t item, const std::string& type,
                                        std::size_t limit) override;
    std::int64_t clearContents() override;
    bool writeItems(const std::vector<PasteboardItem>& items) override;
    // The CLIPBOARD_MANAGER / SAVE_TARGETS convention.
    ClipboardHandOff handOffToManager(double timeoutSeconds) override;

    // Seconds one conversion step may take before the owner counts as not answering.
    void setConversionTimeout(double seconds);

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace Platform
