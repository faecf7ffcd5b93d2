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

#include "Platform/Linux/SelectionPasteboard.h"

#include <memory>
#include <string>

namespace Platform::Linux {

class WaylandPasteboard final : public SelectionPasteboard {
public:
    // `display`: a socket name in XDG_RUNTIME_DIR or an absolute socket path.
    explicit WaylandPasteboard(const std::string& display);
    ~WaylandPasteboard() override;

    // Connected, and the compositor offers data-control.
    bool connected() const override;

    struct State;

private:
    void sync() override;
    bool usable() override;
    std::optional<std::vector<std::string>> foreignTypes() override;
    std::optional<PasteboardBytes> readForeign(const std::string& type, std::size_t limit) override;
    void claim() override;
    void publish() override;
    // Wayland has no clipboard manager to hand the contents to.
    ClipboardHandOff handOff(double timeoutSeconds) override;

    std::unique_ptr<State> state_;
};

} // namespace Platform::Linux
