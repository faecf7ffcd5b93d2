// The recording key's edge, from the key to our process, on X11 and in a
// headless sway session side by side (goal: sway within 50 ms of X11):
// - X11: an XTEST press of right Alt on a private Xvfb, to the key monitor's
//   edge through XInput2 (the X11 road as it is);
// - XWayland: a press through our virtual keyboard in sway with an XWayland
//   window focused, to the same key monitor on XWayland's display;
// - sway binding: a press through the virtual keyboard with a native GTK 3
//   window focused, through a `bindsym --no-repeat`/`--release` pair, to the
//   edge in our process: the compositor's share of the binding route, before
//   the recording-key command reaches the running copy.
// Press and release alternate; each iteration is one edge.
//
//   bench_wayland_key_path   (finds gtk3_receiver next to itself)

#include <benchmark/benchmark.h>

#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "Hushwright/Input/ShortcutMonitor.h"
#include "Platform/Linux/XInputKeyEventSource.h"
#include "Platform/ManualMainQueue.h"
#include "support/SwaySession.h"
#include "support/VirtualDisplay.h"
#include "support/XTestKeySender.h"

namespace {

using namespace std::chrono_literals;

std::string besideMe(const char* program) {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / program).string();
}

// Edges through the key monitor on `display`, each sent by `send(down)`.
void monitorEdges(benchmark::State& state, const std::string& display, const std::function<bool(bool)>& send) {
    Platform::ManualMainQueue queue;
    Platform::Linux::XInputKeyEventSource source(display);
    Hushwright::ShortcutMonitor monitor(queue, source);
    monitor.key = Hushwright::ShortcutMonitor::Key::rightOption;
    Hushwright::CheckCancellation cancellation;
    monitor.applyPrepared(monitor.makeStartWork()(cancellation));
    bool down = false;
    for (auto _ : state) {
        down = !down;
        if (!send(down)) {
            state.SkipWithError("the key could not be sent");
            break;
        }
        if (!queue.runUntil([&] { return monitor.pressed() == down; }, 2000ms)) {
            state.SkipWithError("edge not seen");
            break;
        }
    }
    if (down) send(false);
    monitor.stop();
}

void BM_X11KeyToEdge(benchmark::State& state) {
    TestSupport::VirtualDisplay display;
    if (!display.running()) {
        state.SkipWithError(display.error().c_str());
        return;
    }
    TestSupport::XTestKeySender keys(display.name());
    monitorEdges(state, display.name(), [&](bool down) {
        if (down) keys.press(XK_Alt_R);
        else keys.release(XK_Alt_R);
        return true;
    });
}

// A session with a GTK 3 receiver focused, natively or on XWayland; none when it cannot run.
std::unique_ptr<TestSupport::SwaySession> swayWithReceiver(benchmark::State& state, bool onXWayland,
                                                           std::unique_ptr<TestSupport::ChildProcess>& receiver) {
    if (auto why = TestSupport::SwaySession::unavailableReason()) {
        state.SkipWithError(why->c_str());
        return nullptr;
    }
    auto sway = std::make_unique<TestSupport::SwaySession>();
    if (!sway->running()) {
        state.SkipWithError(sway->error().c_str());
        return nullptr;
    }
    receiver = sway->start({besideMe("gtk3_receiver")}, onXWayland);
    if (!receiver->waitForLine("ready") || !sway->focusWindowOf(receiver->pid())) {
        state.SkipWithError("the receiver did not get the focus");
        return nullptr;
    }
    return sway;
}

void BM_XWaylandKeyToEdge(benchmark::State& state) {
    std::unique_ptr<TestSupport::ChildProcess> receiver;
    auto sway = swayWithReceiver(state, true, receiver);
    if (!sway) return;
    monitorEdges(state, sway->x11Display(), [&](bool down) {
        return down ? sway->keyboard().press(KEY_RIGHTALT) : sway->keyboard().release(KEY_RIGHTALT);
    });
}

void BM_SwayBindingToEdge(benchmark::State& state) {
    std::unique_ptr<TestSupport::ChildProcess> receiver;
    auto sway = swayWithReceiver(state, false, receiver);
    if (!sway) return;
    std::atomic<int> edges{0};
    if (!sway->bindToCaller("F12", [&](bool) { ++edges; })) {
        state.SkipWithError("the binding was refused");
        return;
    }
    bool down = false;
    int seen = 0;
    for (auto _ : state) {
        down = !down;
        if (!(down ? sway->keyboard().press(KEY_F12) : sway->keyboard().release(KEY_F12))) {
            state.SkipWithError("the key could not be sent");
            break;
        }
        ++seen;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (edges < seen && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (edges < seen) {
            state.SkipWithError("edge not seen");
            break;
        }
    }
    if (down) sway->keyboard().release(KEY_F12);
}

BENCHMARK(BM_X11KeyToEdge)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XWaylandKeyToEdge)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SwayBindingToEdge)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
