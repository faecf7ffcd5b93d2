#pragma once
// Whether the IBus input context that has the keyboard focus holds an open
// composition: a preedit the user has not confirmed, which would swallow a
// paste shortcut. IBus tells a preedit only to the client whose context it
// is; as a client of the same user's IBus bus we listen in on those signals
// from our start on, and ask the bus which context has the focus.
//
//   auto watch = IBusCompositions::connect(*IBusCompositions::sessionAddress());
//   if (auto preedit = watch->focusedPreedit(); preedit && !preedit->empty()) refuse();
//
// Thread-safe; the signals are taken on a thread of its own. A context not
// heard of since our start counts as holding none.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Platform::Linux {

class GDBusThread;

class IBusCompositions {
public:
    // This session's IBus bus: IBUS_ADDRESS, else the address IBus writes for
    // this display under the user's configuration folder. None without IBus.
    static std::optional<std::string> sessionAddress();
    // Null when the bus cannot be reached.
    static std::unique_ptr<IBusCompositions> connect(const std::string& address);
    ~IBusCompositions();
    IBusCompositions(const IBusCompositions&) = delete;
    IBusCompositions& operator=(const IBusCompositions&) = delete;

    // The open composition's text in the focused context (empty: none open);
    // none when the bus does not say which context has the focus.
    std::optional<std::string> focusedPreedit();

    // What the signals of one context said last (for the filter on the bus thread).
    struct Preedit {
        std::string text;
        bool visible = false;
    };
    void heard(const std::string& context, const std::optional<std::string>& text, std::optional<bool> visible);

private:
    IBusCompositions() = default;
    std::unique_ptr<GDBusThread> bus_;
    unsigned filter_ = 0;
    std::mutex mutex_;
    std::map<std::string, Preedit> contexts_;
};

} // namespace Platform::Linux
