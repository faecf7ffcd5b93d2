#pragma once
// Whether the Fcitx 5 input context that has the keyboard focus holds an open
// composition. Fcitx 5 talks to applications over the session bus: each
// application's context is told its preedit (UpdateFormattedPreedit) and tells
// Fcitx when it gains or loses the focus (FocusIn, FocusOut). We listen in on
// both from our start on.
//
//   auto watch = FcitxCompositions::connect(std::nullopt);   // the session bus
//   if (auto preedit = watch->focusedPreedit(); preedit && !preedit->empty()) refuse();
//
// Thread-safe; the messages are taken on a thread of its own. A context not
// heard of since our start counts as holding none.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Platform::Linux {

class GDBusThread;

class FcitxCompositions {
public:
    // `address`: a bus of the caller's; none: the session bus. Null when it cannot be reached.
    static std::unique_ptr<FcitxCompositions> connect(const std::optional<std::string>& address);
    ~FcitxCompositions();
    FcitxCompositions(const FcitxCompositions&) = delete;
    FcitxCompositions& operator=(const FcitxCompositions&) = delete;

    // The open composition's text in the focused context (empty: none open);
    // none when Fcitx 5 is not on the bus.
    std::optional<std::string> focusedPreedit();

    // For the filter on the bus thread.
    void preedit(const std::string& context, std::string text);
    void focus(const std::string& context, bool in);

private:
    FcitxCompositions() = default;
    std::unique_ptr<GDBusThread> bus_;
    unsigned filter_ = 0;
    std::mutex mutex_;
    std::map<std::string, std::string> preedits_;
    std::string focused_;
};

} // namespace Platform::Linux
