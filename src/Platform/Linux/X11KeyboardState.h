#pragma once
// Platform::KeyboardState of an X display: held keys from XQueryKeymap through
// the shared key table, modifiers from the pointer's state mask.
//
//   Platform::Linux::X11KeyboardState keyboard;          // $DISPLAY, or X11KeyboardState(":5")

#include <string>

#include "Platform/KeyboardState.h"

typedef struct _XDisplay Display;

namespace Platform::Linux {

class X11KeyboardState final : public KeyboardState {
public:
    explicit X11KeyboardState(std::string displayName = {});
    ~X11KeyboardState() override;
    X11KeyboardState(const X11KeyboardState&) = delete;
    X11KeyboardState& operator=(const X11KeyboardState&) = delete;

    bool keyDown(std::uint16_t keyCode) override;
    std::uint64_t modifierFlags() override;

private:
    Display* display_ = nullptr;
};

} // namespace Platform::Linux
