#pragma once
// The Wayland seat's selection as a Pasteboard, through the data-control
// protocol that wlroots compositors offer (no focused surface needed). Writing
// puts a data source of ours on the selection, served from a thread of its own
// (the one that runs this connection); the change count moves when we clear the
// board and whenever someone else's selection replaces ours or another's.
// Reading asks the selection's owner through a pipe, bounded by a time-out.
// One item at most: the offer's MIME types are its types.
//
//   Platform::Linux::WaylandPasteboard board(session.waylandDisplay);
//   if (!board.connected()) ...   // no compositor, or no data-control: copy only
//
// What this process owns ends with the object: Wayland has no clipboard
// manager to hand it to.

#include "Platform/Pasteboard.h"

#include <memory>
#include <string>

namespace Platform::Linux {

class WaylandPasteboard final : public Pasteboard {
public:
    // `display`: a socket name in XDG_RUNTIME_DIR or an absolute socket path.
    explicit WaylandPasteboard(const std::string& display);
    ~WaylandPasteboard() override;
    WaylandPasteboard(const WaylandPasteboard&) = delete;
    WaylandPasteboard& operator=(const WaylandPasteboard&) = delete;

    // Connected, and the compositor offers data-control.
    bool connected() const;

    std::int64_t changeCount() override;
    std::optional<std::size_t> itemCount() override;
    std::vector<std::string> types() override;
    std::vector<std::string> itemTypes(std::size_t item) override;
    std::optional<PasteboardBytes> data(std::size_t item, const std::string& type, std::size_t limit) override;
    std::int64_t clearContents() override;
    bool writeItems(const std::vector<PasteboardItem>& items) override;
    ClipboardHandOff handOffToManager(double timeoutSeconds) override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace Platform::Linux
