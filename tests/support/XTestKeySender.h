#pragma once
// Sends key and button events into a test's X display through XTEST, in
// exactly the order asked (a tool that orders modifiers itself cannot send
// "right Alt, then left Alt"). It also maps a spare key code to a keysym the
// keyboard lacks (XF86Fn under Xvfb) and can give a window of its own the
// focus, so that events go to another client than the one listening.
//
//   TestSupport::XTestKeySender keys(display.name());
//   keys.focusOwnWindow();
//   keys.press(XK_Alt_R); keys.press(XK_Alt_L); keys.release(XK_Alt_R);
//
// One thread at a time. Every call waits until the server has processed it.

#include <cstdint>
#include <map>
#include <string>

typedef struct _XDisplay Display;

namespace TestSupport {

class XTestKeySender {
public:
    explicit XTestKeySender(const std::string& displayName);
    ~XTestKeySender();
    XTestKeySender(const XTestKeySender&) = delete;
    XTestKeySender& operator=(const XTestKeySender&) = delete;

    bool connected() const { return display_ != nullptr; }
    // The key code that types `keysym`, mapping a spare one when none does; 0 when impossible.
    unsigned keycodeFor(unsigned long keysym);
    void press(unsigned long keysym);
    void release(unsigned long keysym);
    void tap(unsigned long keysym);
    void pressKeycode(unsigned keycode, bool down);
    // The pointer to (x, y) of the screen.
    void moveTo(int x, int y);
    // Gives the keyboard focus to any window of the display.
    void focus(unsigned long window);
    // Mouse button 1-3, or 4-7 for scrolling.
    void click(unsigned button);
    // One button press or release (a drag holds the button between them).
    void button(unsigned button, bool down);
    // Creates, maps and focuses a small window of this connection.
    void focusOwnWindow();
    // Key events then count as this process's own synthetic ones (as the
    // insertion code's do); by default they stand for another program's.
    void setOwnEvents(bool own) { ownEvents_ = own; }
    // Call before the test stops the server: the connection is then left
    // alone (Xlib would end the process on its first use).
    void abandon() { display_ = nullptr; }

private:
    Display* display_ = nullptr;
    unsigned long window_ = 0;
    bool ownEvents_ = false;
    std::map<unsigned long, unsigned> mapped_;
};

} // namespace TestSupport
