// What the key monitor sees besides keys, on a real X server: applications
// coming to the front (the window manager's active window and its owner),
// and presses in this application's own Qt windows.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QWindow>

#include <chrono>
#include <thread>

#include "Hushwright/Input/LocalInputFilter.h"
#include "Hushwright/Input/ShortcutMonitor.h"
#include "Platform/Linux/X11ActivityObservation.h"
#include "Platform/Linux/XInputKeyEventSource.h"
#include "Platform/ManualMainQueue.h"
#include "support/VirtualDisplay.h"
#include "support/XTestKeySender.h"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace Hushwright {
namespace {

using namespace std::chrono_literals;
using Kind = VoiceCore::InputActivityObservation::Kind;
using Origin = VoiceCore::InputActivityObservation::Origin;

// Top-level windows of a client of the test, each claiming a process id (or none).
class Client {
public:
    // XOpenDisplay returns null when it cannot connect, and the other methods hand `display_` to
    // Xlib unchecked, so connected() has to be true before they are used.
    explicit Client(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    // Closing the connection also destroys the windows created through it, so a Client must live
    // as long as a test uses its windows.
    ~Client() {
        if (display_) XCloseDisplay(display_);
    }
    bool connected() const { return display_ != nullptr; }

    // The process id is a long because Xlib reads format 32 property data as an array of long,
    // even where long has 64 bits; a pid_t would be read past its end. The window is never mapped:
    // only its id and properties matter.
    Window window(std::optional<long> pid) {
        Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 20, 20, 120, 80, 0, 0, 0);
        if (pid)
            XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<unsigned char*>(&*pid), 1);
        // The observation listens on a connection of its own. The sync makes sure the server holds
        // the window and its process id before anything can announce it as active.
        XSync(display_, False);
        return w;
    }

    // Publishes `w` as the active window, as a window manager does when it
    // brings a window to the front.
    void activate(Window w) {
        // The active window is a property of the root window. A Window is an unsigned long, so its
        // address can be passed as format 32 data directly.
        XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_ACTIVE_WINDOW", False),
                        XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
        XSync(display_, False);
    }

private:
    Display* display_;
};

TEST(ActivityObservationDesktop, EachApplicationComingToTheFrontIsReportedOnce) {
    TestSupport::VirtualDisplay display;
    ASSERT_TRUE(display.running()) << display.error();
    Client client(display.name());
    ASSERT_TRUE(client.connected());
    Platform::ManualMainQueue queue;
    Platform::Linux::X11ActivityObservation observation(queue, display.name());
    ASSERT_TRUE(observation.watching());

    std::vector<std::optional<std::int64_t>> seen;
    auto token = observation.addActivationObserver([&](std::optional<std::int64_t> pid) { seen.push_back(pid); });
    const long other = 4242, own = ::getpid();
    // Two windows of one foreign process, one of this process and one that claims no process id.
    Window first = client.window(other), second = client.window(other), mine = client.window(own),
           anonymous = client.window(std::nullopt);
    // Waits for at least `count` reports, so a surplus one does not fail here but shows up in the
    // comparison of the whole list.
    auto bringUp = [&](Window w, std::size_t count) {
        client.activate(w);
        EXPECT_TRUE(queue.runUntil([&] { return seen.size() >= count; }, 10s)) << "window " << w;
    };
    bringUp(first, 1);
    // There is no report to wait for. A wrong one would put a second 4242 in the list, right after
    // the first.
    client.activate(second);  // the same application again: nothing
    bringUp(mine, 2);
    bringUp(anonymous, 3);
    client.activate(None);  // nothing in front: no application came to it
    // Process 4242 was reported before, but others have been in front since, so it counts as
    // coming to the front again. Only a repeat in direct succession is dropped.
    bringUp(first, 4);
    EXPECT_EQ(seen, (std::vector<std::optional<std::int64_t>>{other, own, std::nullopt, other}));

    observation.removeActivationObserver(token);
    client.activate(mine);
    // The absence of a report gives no signal to wait for, so the observer gets a fixed time, and
    // then whatever was queued is run.
    std::this_thread::sleep_for(300ms);
    queue.runReady();
    EXPECT_EQ(seen.size(), 4u) << "a removed observer is told nothing";
}

TEST(ActivityObservationDesktop, TheKeyMonitorTracesTheFrontApplicationAndStopsWithIt) {
    TestSupport::VirtualDisplay display;
    ASSERT_TRUE(display.running()) << display.error();
    Client client(display.name());
    Platform::ManualMainQueue queue;
    Platform::Linux::X11ActivityObservation observation(queue, display.name());
    Platform::Linux::XInputKeyEventSource source(display.name());
    ShortcutMonitor monitor(queue, source, &observation);
    monitor.key = ShortcutMonitor::Key::rightOption;
    CheckCancellation cancellation;
    // Starting has two halves, work that prepares and a step that applies its result; here both
    // run one after the other on the test's thread.
    monitor.applyPrepared(monitor.makeStartWork()(cancellation));
    ASSERT_TRUE(monitor.tapEnabled());

    // Reads the recorder afresh on each call and keeps only changes of the front application, in
    // the order they were recorded.
    auto front = [&] {
        std::vector<Origin> origins;
        for (const auto& o : monitor.activityRecorder().report({}).observations)
            if (o.kind == Kind::foregroundChanged) origins.push_back(o.origin);
        return origins;
    };
    Window other = client.window(4242), mine = client.window(::getpid());
    client.activate(other);
    // Each activation replaces the same root property, so the first must be traced before the
    // second is written, or it could be overwritten unread.
    ASSERT_TRUE(queue.runUntil([&] { return front().size() == 1; }, 10s));
    client.activate(mine);
    ASSERT_TRUE(queue.runUntil([&] { return front().size() == 2; }, 10s));
    EXPECT_EQ(front(), (std::vector<Origin>{Origin::otherProcess, Origin::ownUI}));
    observation.localInputEvent();
    monitor.stop();
    observation.localInputEvent();  // after stop: not traced
    client.activate(other);
    std::this_thread::sleep_for(300ms);
    queue.runReady();
    // Still two: the activation after stop() added nothing, and stopping did not discard what had
    // been traced before.
    EXPECT_EQ(front().size(), 2u);
    int ownInteractions = 0;
    for (const auto& o : monitor.activityRecorder().report({}).observations)
        ownInteractions += o.kind == Kind::ownUIInteraction && o.origin == Origin::ownUI;
    EXPECT_EQ(ownInteractions, 1);
}

TEST(ActivityObservationDesktop, AVanishingDisplayEndsTheWatchingQuietly) {
    TestSupport::VirtualDisplay display;
    ASSERT_TRUE(display.running()) << display.error();
    Platform::ManualMainQueue queue;
    Platform::Linux::X11ActivityObservation observation(queue, display.name());
    ASSERT_TRUE(observation.watching());
    // The server goes away under an open connection. Xlib's default answer to that is to end the
    // process, so reaching the check below already shows that the loss was handled.
    display.stop();
    auto until = std::chrono::steady_clock::now() + 10s;
    while (observation.watching() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(observation.watching());
}

TEST(ActivityObservationDesktop, WithoutADisplayNothingIsWatched) {
    Platform::ManualMainQueue queue;
    Platform::Linux::X11ActivityObservation observation(queue, std::string(":9999"));
    EXPECT_FALSE(observation.watching());
    int calls = 0;
    // Local events work without a display: the monitor is called directly by localInputEvent(),
    // even though watching() is false.
    observation.addLocalEventMonitor([&] { ++calls; });
    observation.localInputEvent();
    EXPECT_EQ(calls, 1) << "own-window input comes from the toolkit, not the display";
}

// Presses that the desktop delivers to this application's own Qt window count,
// once each; releases, scrolling and input to another client's window do not.
TEST(LocalInputFilterDesktop, CountsPressesInOwnWindowsOnly) {
    TestSupport::VirtualDisplay display;
    ASSERT_TRUE(display.running()) << display.error();
    TestSupport::XTestKeySender keys(display.name());
    ASSERT_TRUE(keys.connected());
    keys.focusOwnWindow();  // another client's window at (10, 10), 200 x 100

    // The display name must be in the environment before the application object exists, as Qt
    // connects while constructing it. QGuiApplication refers to argc and argv for its whole life,
    // so they are locals of the test, and "-platform xcb" selects X11 whatever the environment
    // would suggest.
    std::string name = display.name();
    int argc = 3;
    char arg0[] = "test", arg1[] = "-platform", arg2[] = "xcb";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    ::setenv("DISPLAY", name.c_str(), 1);
    QGuiApplication app(argc, argv);
    QWindow window;
    window.setGeometry(300, 300, 200, 200);
    window.show();
    // Qt delivers input only while events are processed, so waiting means running its loop in
    // slices of up to 20 ms and checking after each.
    auto pump = [&](const std::function<bool()>& done) {
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (done()) return true;
        }
        return false;
    };
    // Before the window is exposed a click could miss it, so no input is sent until then.
    ASSERT_TRUE(pump([&] { return window.isExposed(); }));

    int presses = 0;
    LocalInputFilter filter([&] { ++presses; });
    // The point (50, 50) lies in the other client's window, which covers x from 10 to 209 and y
    // from 10 to 109. The point (400, 400) used below lies in ours, which covers 300 to 499 both
    // ways.
    keys.moveTo(50, 50);
    keys.click(1);
    keys.tap(XK_a);  // to the other client's focused window
    keys.moveTo(400, 400);
    keys.click(4);  // scrolling in ours
    keys.click(1);
    ASSERT_TRUE(pump([&] { return presses >= 1; }));
    EXPECT_EQ(presses, 1) << "only the click in our window";

    // Keys go to the focused window, not to the one under the pointer, so the focus has to move
    // before the taps can count.
    keys.focus(window.winId());
    keys.tap(XK_a);
    keys.tap(XK_b);
    ASSERT_TRUE(pump([&] { return presses >= 3; }));
    // The wait ends at the third press. This further round gives releases and repeats time to
    // arrive, so that counting them would show: one click and two keys make three.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(presses, 3) << "one count per key down";
}

} // namespace
} // namespace Hushwright
