// The indicator's panel on a real X server with a window manager: it lands on
// the screen under the pointer, neither showing it nor clicking its stop
// button takes the focus from the window being dictated into, and the window
// beneath shows around the pill with and without a compositor.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <sstream>
#include <thread>
#include <sys/wait.h>

#include "support/DesktopSession.h"
#include "support/VirtualDisplay.h"

namespace {

using TestSupport::ChildProcess;
using namespace std::chrono_literals;

#ifdef HUSHWRIGHT_INDICATOR_PANEL

int runAndWait(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    const pid_t pid = TestSupport::spawnProcess(argv, env);
    if (pid <= 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Shown {
    int x = 0, y = 0, width = 0, height = 0, views = 0;
    unsigned long window = 0;
};

std::optional<Shown> readShown(ChildProcess& panel) {
    const auto line = panel.nextLineStartingWith("shown ", 15s);
    if (!line) return std::nullopt;
    std::istringstream in(line->substr(6));
    Shown s;
    in >> s.x >> s.y >> s.width >> s.height >> s.views >> s.window;
    return s;
}

Window focusOf(Display* x) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    return focus;
}

// One wide framebuffer split into two monitors of 1280 × 800 (the left one primary).
struct PanelDesktop : ::testing::Test {
    TestSupport::VirtualDisplay display{{.windowManager = true, .screen = "2560x800x24", .serverArguments = {}}};
    Display* x = nullptr;

    void SetUp() override {
        ASSERT_TRUE(display.running()) << display.error();
        const auto env = display.environment();
        ASSERT_EQ(runAndWait({"xrandr", "--setmonitor", "left", "1280/338x800/211+0+0", "screen"}, env), 0);
        ASSERT_EQ(runAndWait({"xrandr", "--setmonitor", "right", "1280/338x800/211+1280+0", "none"}, env), 0);
        x = XOpenDisplay(display.name().c_str());
        ASSERT_TRUE(x);
    }
    void TearDown() override {
        if (x) XCloseDisplay(x);
    }
    void pointTo(int px, int py) {
        XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, px, py);
        XSync(x, False);
    }
    std::vector<std::string> panelEnvironment() const {
        auto env = display.environment();
        env.push_back("QT_QPA_PLATFORM=xcb");
        return env;
    }
};

TEST_F(PanelDesktop, LandsOnThePointersScreenAndNeverTakesTheFocus) {
    ChildProcess receiver({HUSHWRIGHT_INSERTION_RECEIVER}, display.environment());
    ASSERT_TRUE(receiver.waitForLine("ready"));
    const Window focused = focusOf(x);
    ASSERT_NE(focused, Window(None));
    ASSERT_NE(focused, Window(PointerRoot));

    pointTo(1900, 300);  // on the right monitor
    ChildProcess panel({HUSHWRIGHT_INDICATOR_PANEL}, panelEnvironment());
    ASSERT_TRUE(panel.waitForLine("ready"));
    panel.send("show recording-toggle");
    const auto shown = readShown(panel);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->x, 1280 + 640 - 200);
    EXPECT_EQ(shown->y, 800 - 220 - 28);
    EXPECT_EQ(shown->width, 400);
    EXPECT_EQ(shown->height, 220);
    EXPECT_EQ(shown->views, 1);

    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(x, Window(shown->window), &attributes));
    EXPECT_TRUE(attributes.override_redirect) << "above ordinary windows, never managed or focused";
    EXPECT_EQ(attributes.map_state, IsViewable);
    EXPECT_EQ(focusOf(x), focused) << "showing the panel moved the focus";

    const auto button = panel.nextLineStartingWith("stop-button ", 5s);
    ASSERT_TRUE(button);
    int bx = 0, by = 0;
    std::istringstream(button->substr(12)) >> bx >> by;
    XTestFakeMotionEvent(x, -1, bx, by, CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XSync(x, False);
    EXPECT_TRUE(panel.waitForLine("stop", 10s)) << "the click did not reach the stop button";
    EXPECT_EQ(focusOf(x), focused) << "clicking stop moved the focus";

    panel.send("show recording-toggle");  // still up: the same view
    const auto again = readShown(panel);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->views, 1);
    EXPECT_EQ(again->window, shown->window);

    // Hidden, then shown with the pointer on the primary monitor: a new view there.
    panel.send("hide");
    ASSERT_TRUE(panel.waitForLine("hidden"));
    pointTo(100, 100);
    panel.send("show completed");
    const auto moved = readShown(panel);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->x, 640 - 200);
    EXPECT_EQ(moved->views, 2);
    EXPECT_EQ(moved->window, shown->window) << "one window for the process";
    EXPECT_EQ(focusOf(x), focused);
    panel.send("quit");
    receiver.send("quit");
}

// The colour on screen at one point, as the server has it (with a compositor
// running: as the compositor drew it on the root window).
unsigned long screenPixel(Display* x, int px, int py) {
    XImage* image = XGetImage(x, DefaultRootWindow(x), px, py, 1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0ul;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

bool compositorRunning(Display* x) {
    const Atom selection = XInternAtom(x, "_NET_WM_CM_S0", False);
    return XGetSelectionOwner(x, selection) != None;
}

// Without a compositor the panel's transparent area used to paint as an
// opaque black box over the window beneath; it must show that window, as it
// does under a compositor (xcompmgr).
TEST_F(PanelDesktop, TheWindowBeneathShowsAroundThePillWithAndWithoutACompositor) {
    constexpr unsigned long beneath = 0x3366CC;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = beneath;
    const Window under = XCreateWindow(x, DefaultRootWindow(x), 0, 0, 2560, 800, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(x, under);
    XSync(x, False);
    pointTo(100, 100);
    for (const bool composited : {false, true}) {
        SCOPED_TRACE(composited ? "with xcompmgr" : "without a compositor");
        pid_t compositor = -1;
        if (composited) {
            compositor = TestSupport::spawnProcess({"xcompmgr"}, display.environment());
            ASSERT_GT(compositor, 0) << "xcompmgr did not start";
            for (int i = 0; i < 200 && !compositorRunning(x); ++i) std::this_thread::sleep_for(25ms);
            ASSERT_TRUE(compositorRunning(x));
        } else {
            ASSERT_FALSE(compositorRunning(x));
        }
        ChildProcess panel({HUSHWRIGHT_INDICATOR_PANEL}, panelEnvironment());
        ASSERT_TRUE(panel.waitForLine("ready"));
        panel.send("show recording-toggle");
        const auto shown = readShown(panel);
        ASSERT_TRUE(shown);
        const auto button = panel.nextLineStartingWith("stop-button ", 5s);
        ASSERT_TRUE(button);
        int bx = 0, by = 0;
        std::istringstream(button->substr(12)) >> bx >> by;
        // The entrance settles and the compositor draws.
        std::this_thread::sleep_for(800ms);
        // Corners and sides of the 400 × 220 panel, far from the pill at its bottom centre.
        for (auto [dx, dy] : {std::pair{4, 4}, {396, 4}, {200, 20}, {4, 150}, {396, 150}})
            EXPECT_EQ(screenPixel(x, shown->x + dx, shown->y + dy), beneath) << dx << "," << dy;
        // Inside the pill, left of its stop button: the pill is drawn there, neither cut away nor left black.
        unsigned long pill = screenPixel(x, bx - 40, by);
        for (int i = 0; i < 50 && (pill == beneath || pill == 0); ++i) {
            std::this_thread::sleep_for(100ms);
            pill = screenPixel(x, bx - 40, by);
        }
        EXPECT_NE(pill, beneath);
        EXPECT_NE(pill, 0ul) << "the pill is black";
        panel.send("quit");
        panel.stop();
        TestSupport::stopProcess(compositor);
    }
    XDestroyWindow(x, under);
}

TEST(IndicatorPanelAccessibility, NamesTheStatusAndTheStopButton) {
    TestSupport::DesktopSession desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    auto env = desktop.environment();
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
    ChildProcess panel({HUSHWRIGHT_INDICATOR_PANEL}, env);
    ASSERT_TRUE(panel.waitForLine("ready"));
    panel.send("show recording-toggle");
    ASSERT_TRUE(readShown(panel));
    const std::string tree = desktop.accessibleTree("indicator_panel", "録音を停止");
    EXPECT_NE(tree.find("push button|録音を停止"), std::string::npos) << tree;
    EXPECT_NE(tree.find("|聞いています"), std::string::npos) << "the indicator is labelled with its status\n" << tree;
    panel.send("quit");
}

#endif

}  // namespace
