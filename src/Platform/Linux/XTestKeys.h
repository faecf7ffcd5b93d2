#pragma once
// Key events faked through XTEST, shared by the insertion code and the test
// sender: spare key codes to map characters onto, and one place that posts a
// key event, noting it in SyntheticInputLedger first when it is this
// process's own, so the key tap can tell our events from other programs'.
//
//   for (unsigned code : XTestKeys::spareKeycodes(display, 64)) ...
//   XTestKeys::fakeKey(display, code, true);
//
// The caller owns the display connection and flushes it.

#include <chrono>
#include <cstddef>
#include <vector>

typedef struct _XDisplay Display;

namespace Platform::Linux::XTestKeys {

// Key codes without any keysym, highest first, at most `limit` of them.
std::vector<unsigned> spareKeycodes(Display* display, std::size_t limit);

// One key press or release. `own` false for events that stand for another
// program's (the tests' sender).
void fakeKey(Display* display, unsigned keycode, bool down, bool own = true);

// Key releases going through the server, seen as raw events on `display`
// itself. Faked events are queued inside the server and may be dispatched
// after later requests: whoever changes the keyboard mapping after typing
// waits here first, so the receiver gets every key under the meaning it was
// typed with.
class ReleaseWatch {
public:
    explicit ReleaseWatch(Display* display);
    ~ReleaseWatch();
    ReleaseWatch(const ReleaseWatch&) = delete;
    ReleaseWatch& operator=(const ReleaseWatch&) = delete;

    // False when `count` releases have not come through within `limit`
    // (or raw events cannot be had; then it has waited the limit).
    bool wait(std::size_t count, std::chrono::milliseconds limit);

private:
    Display* display_;
    int opcode_ = -1;
};

} // namespace Platform::Linux::XTestKeys
