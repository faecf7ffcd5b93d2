// From an X key event to the edge on the main queue: a private Xvfb, XTEST
// presses of Fn from another connection, the real XInput2 tap and the key
// monitor. Target: under 2 ms per edge. Peer: the sender's own round trip
// to the server (press + XSync), which every edge includes.

#include <benchmark/benchmark.h>

#include "Hushwright/Input/ShortcutMonitor.h"
#include "Platform/Linux/XInputKeyEventSource.h"
#include "Platform/ManualMainQueue.h"
#include "support/VirtualDisplay.h"
#include "support/XTestKeySender.h"

namespace {

constexpr unsigned long fnKeysym = 0x100811D0;  // XF86XK_Fn

void BM_KeyEventToEdge(benchmark::State& state) {
    TestSupport::VirtualDisplay display;
    if (!display.running()) {
        state.SkipWithError(display.error().c_str());
        return;
    }
    TestSupport::XTestKeySender keys(display.name());
    keys.keycodeFor(fnKeysym);
    Platform::ManualMainQueue queue;
    Platform::Linux::XInputKeyEventSource source(display.name());
    Hushwright::ShortcutMonitor monitor(queue, source);
    Hushwright::CheckCancellation cancellation;
    monitor.applyPrepared(monitor.makeStartWork()(cancellation));
    bool down = false;
    for (auto _ : state) {
        down = !down;
        if (down) keys.press(fnKeysym);
        else keys.release(fnKeysym);
        if (!queue.runUntil([&] { return monitor.pressed() == down; }, std::chrono::milliseconds(2000))) {
            state.SkipWithError("edge not seen");
            break;
        }
    }
    monitor.stop();
}

void BM_SenderRoundTrip(benchmark::State& state) {
    TestSupport::VirtualDisplay display;
    if (!display.running()) {
        state.SkipWithError(display.error().c_str());
        return;
    }
    TestSupport::XTestKeySender keys(display.name());
    keys.keycodeFor(fnKeysym);
    bool down = false;
    for (auto _ : state) {
        down = !down;
        if (down) keys.press(fnKeysym);
        else keys.release(fnKeysym);
    }
}

BENCHMARK(BM_KeyEventToEdge)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SenderRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
