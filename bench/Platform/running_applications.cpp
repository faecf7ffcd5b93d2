// The running applications of an X display with 50 top-level windows (a
// private Xvfb, no window manager): target under 20 ms a listing.

#include <benchmark/benchmark.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

#include "Platform/Linux/X11RunningApplications.h"
#include "support/VirtualDisplay.h"

namespace {

void BM_RunningApplications50Windows(benchmark::State& state) {
    TestSupport::VirtualDisplay display;
    // Without a running X server there is nothing to list, so the benchmark reports the error
    // before opening a connection.
    if (!display.running()) {
        state.SkipWithError(display.error().c_str());
        return;
    }
    Display* d = XOpenDisplay(display.name().c_str());
    for (unsigned long i = 0; i < 50; ++i) {
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 40, 40, 0, 0, 0);
        // Classes repeat after 25 windows: windows 3 and 28 are both App3, though their process
        // ids differ.
        std::string name = "client", cls = "App" + std::to_string(i % 25);
        XClassHint hint{name.data(), cls.data()};
        XSetClassHint(d, w, &hint);
        // Xlib reads format 32 properties as an array of longs, even where long has 64 bits, so a
        // 32-bit variable would be read past its end.
        unsigned long pid = 3'000'000 + i;
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        XMapWindow(d, w);
    }
    // Waits until the server has handled the requests, so the windows exist before the listing
    // starts.
    XSync(d, False);
    Platform::Linux::X11RunningApplications apps(display.name());
    for (auto _ : state) benchmark::DoNotOptimize(apps.runningApplications());
    // Closing the connection destroys its windows, so it stays open until the loop ends.
    XCloseDisplay(d);
}
BENCHMARK(BM_RunningApplications50Windows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
