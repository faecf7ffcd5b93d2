#pragma once
// sway's binding events: the text of each binding's command as sway runs it,
// heard over sway's IPC socket ($SWAYSOCK). A `nop` binding makes sway do
// nothing else, so a key reaches us without sway starting a process.
//
//   auto events = SwayBindingEvents::connect(swaysock, {.binding = [](const std::string& command) { ... },
//                                                      .ended = [](const std::string& why) { ... }}, &why);
//   if (!events) log(why);   // not a socket of ours, nobody listening, or its peer is another user
//
// Only a socket this user owns, whose listener runs as this user, is spoken
// to. Every frame is read as hostile: a payload over maxPayloadBytes is
// skipped unread, anything that is not sway's framing ends the connection,
// malformed JSON is ignored. The connection is served on a thread of the
// object's own; the handlers run there. Other members: any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Linux {

namespace SwayIpc {

// i3's framing: "i3-ipc", the payload's length and the message type (both
// 32 bits in the host's order), then the JSON payload.
inline constexpr std::string_view magic = "i3-ipc";
inline constexpr std::size_t headerBytes = 14;
inline constexpr std::uint32_t subscribe = 2;
inline constexpr std::uint32_t bindingEvent = 0x80000005;
// A binding event is a few hundred bytes; nothing we ask for comes near this.
inline constexpr std::size_t maxPayloadBytes = 1 << 20;

std::string frame(std::uint32_t type, std::string_view payload);

struct Message {
    std::uint32_t type = 0;
    std::string payload;
};

// Cuts a byte stream into messages.
class FrameReader {
public:
    // Takes the next bytes read and appends every message they complete to `out`;
    // false once the stream has shown it is not sway's framing (nothing more is taken).
    bool take(std::string_view bytes, std::vector<Message>& out);
    // Messages whose payload was over maxPayloadBytes, skipped without keeping them.
    std::size_t skipped() const { return skipped_; }

private:
    std::string pending_;
    std::size_t skipping_ = 0;  // bytes of an oversized payload still to pass over
    std::size_t skipped_ = 0;
    bool broken_ = false;
};

// The command of a binding event's payload when sway ran the binding
// ({"change": "run", "binding": {"command": ...}}); none for anything else.
std::optional<std::string> ranBindingCommand(std::string_view payload);
// Whether a reply to SUBSCRIBE says {"success": true}.
bool subscribed(std::string_view payload);

} // namespace SwayIpc

class SwayBindingEvents {
public:
    struct Handlers {
        // Each binding sway runs, by its command text.
        std::function<void(const std::string& command)> binding;
        // Once, when the connection ends other than by our own destruction
        // (sway went away, refused the subscription, or broke the framing).
        std::function<void(const std::string& why)> ended;
    };

    // Checks the socket at `path` (a socket owned by this user, its listener
    // this user), connects and subscribes to binding events; null with the
    // reason in `why` when the socket is not ours or does not answer. Never blocks.
    static std::unique_ptr<SwayBindingEvents> connect(const std::string& path, Handlers handlers,
                                                      std::string* why = nullptr);
    ~SwayBindingEvents();
    SwayBindingEvents(const SwayBindingEvents&) = delete;
    SwayBindingEvents& operator=(const SwayBindingEvents&) = delete;

    struct State;

private:
    explicit SwayBindingEvents(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace Platform::Linux
