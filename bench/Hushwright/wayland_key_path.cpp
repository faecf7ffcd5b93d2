// The recording key's edge, from the key to our process, on X11 and in a
// headless sway session side by side (goal: sway within 50 ms of X11):
// - X11: an XTEST press of right Alt on a private Xvfb, to the key monitor's
//   edge through XInput2 (the X11 road as it is);
// - XWayland: a press through our virtual keyboard in sway with an XWayland
//   window focused, to the same key monitor on XWayland's display;
// - sway binding event: a press through the virtual keyboard with a native
//   GTK 3 window focused, through the settings' `nop` pair, to sway's binding
//   event in our process (over sway's IPC);
// - sway exec binding: the same through a `bindsym --no-repeat`/`--release`
//   exec pair, to the edge in our process: the compositor's share of the
//   exec route, before the recording-key command reaches the running copy.
// Press and release alternate; each iteration is one edge.
//
// Then whole dictations by the application's controller and desktop services
// in this process, with an instant recogniser (a loopback OpenAI-compatible
// service that answers at once), on the same roads:
//   - press_to_recording: from the key press to the controller recording;
//   - release_to_text: from the key release to the text in the GTK 3 field
//     (the receiver's own report), the iteration's time;
// each the median of the iterations, with "_p95" beside it; on the sway exec
// binding also press_to_edge and release_to_edge, the compositor's share
// before the command starts (medians). On X11 and XWayland the right Alt key
// reaches the key tap and the text is pasted through the clipboard; in sway
// F12 is bound with the `nop` pair the controller hears from sway's IPC
// (BM_SwayDictation), or runs `hushwright-key press|release` into the
// running-instance socket (BM_SwayExecDictation), and the text goes through
// the field's editable text. sway runs as another user here, so its IPC
// reaches us through a socket of ours that copies it both ways (one thread
// hop). One dictation desktop per process (the accessibility bus is the
// process's; see bench/wayland_key_path.sh):
//
//   bench_wayland_key_path --benchmark_filter='KeyToEdge|ToEdge'
//   bench_wayland_key_path --benchmark_filter=BM_X11Dictation      (and BM_XWaylandDictation, BM_SwayDictation, BM_SwayExecDictation)
// (finds gtk3_receiver and hushwright-key next to itself)

#include <benchmark/benchmark.h>

#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "Hushwright/App/InProcessDictation.h"
#include "Hushwright/App/SessionRoutes.h"
#include "Hushwright/Input/ShortcutMonitor.h"
#include "Platform/Linux/SwayBindingEvents.h"
#include "Platform/Linux/XInputKeyEventSource.h"
#include "Platform/ManualMainQueue.h"
#include "support/DesktopSession.h"
#include "support/LoopbackHttpsServer.h"
#include "support/ModelFixtures.h"
#include "support/OffscreenApplication.h"
#include "support/Percentile.h"
#include "support/PulseServer.h"
#include "support/Speech.h"
#include "support/SwaySession.h"
#include "support/VirtualDisplay.h"
#include "support/XTestKeySender.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using InProcess = DesktopTesting::InProcessDictation;
using State = InProcess::State;

constexpr const char* recognised = "今日はいい天気です";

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
// `application`: with the accessibility bus, and this process the session's application.
std::unique_ptr<TestSupport::SwaySession> swayWithReceiver(benchmark::State& state, bool onXWayland,
                                                           std::unique_ptr<TestSupport::ChildProcess>& receiver,
                                                           bool application = false) {
    if (auto why = TestSupport::SwaySession::unavailableReason()) {
        state.SkipWithError(why->c_str());
        return nullptr;
    }
    auto sway = std::make_unique<TestSupport::SwaySession>(TestSupport::SwaySessionOptions{.accessibility = application});
    if (!sway->running()) {
        state.SkipWithError(sway->error().c_str());
        return nullptr;
    }
    if (application)
        sway->exportToEnvironment();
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

// Edges of F12 through the virtual keyboard, each counted once `edges` has moved on.
void swayEdges(benchmark::State& state, TestSupport::SwaySession& sway, const std::atomic<int>& edges) {
    bool down = false;
    int seen = 0;
    for (auto _ : state) {
        down = !down;
        if (!(down ? sway.keyboard().press(KEY_F12) : sway.keyboard().release(KEY_F12))) {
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
    if (down) sway.keyboard().release(KEY_F12);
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
    swayEdges(state, *sway, edges);
}

// The `nop` pair the settings show, whose binding events reach this process
// over sway's IPC (through the socket of ours that carries it): no process per edge.
bool bindNopLines(TestSupport::SwaySession& sway) {
    return sway.command("bindsym --no-repeat F12 " + std::string(Hushwright::swayPressCommand)) &&
           sway.command("bindsym --release F12 " + std::string(Hushwright::swayReleaseCommand));
}

void BM_SwayBindingEventToEdge(benchmark::State& state) {
    std::unique_ptr<TestSupport::ChildProcess> receiver;
    auto sway = swayWithReceiver(state, false, receiver);
    if (!sway) return;
    std::atomic<int> edges{0};
    std::string why;
    auto events = Platform::Linux::SwayBindingEvents::connect(
        sway->callerSwaySocket(),
        {.binding = [&](const std::string& command) { if (Hushwright::swayBindingEdge(command)) ++edges; }, .ended = {}},
        &why);
    if (!events || !bindNopLines(*sway)) {
        state.SkipWithError(("no binding events: " + why).c_str());
        return;
    }
    swayEdges(state, *sway, edges);
}

double ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The microphone, the recogniser and the speech of every dictation; set up after the desktop's variables.
struct Dictations {
    ModelFixtures::TemporaryFolder folder;
    TestSupport::Speech speech = TestSupport::speak(folder.path(), "今日はいい天気です");
    TestSupport::PulseServer pulse{{.rate = speech.rate, .channels = 1, .format = "s16le"}};
    TestSupport::LoopbackHttpsServer server;
    std::unique_ptr<InProcess> dictation;
    // When each dictation's key was pressed and released.
    std::vector<Clock::time_point> pressedAt, releasedAt;

    std::string start() {
        if (speech.samples.empty())
            return "espeak-ng made no speech";
        if (!pulse.running())
            return pulse.error();
        server.routes().Post("/v1/audio/transcriptions", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(R"({"text":")") + recognised + "\"}", "application/json");
        });
        server.start();
        offscreenApplication();
        dictation = std::make_unique<InProcess>(DesktopTesting::InProcessDictationOptions{
            .pulseServer = pulse.address(), .baseURL = server.url("/v1"), .caBundle = server.caBundle(),
            .folder = folder.path()});
        return dictation->start() ? std::string() : dictation->error();
    }

    // Dictations into `receiver`, each key edge sent by `key(down)`.
    void run(benchmark::State& state, TestSupport::ChildProcess& receiver, const std::function<bool(bool)>& key) {
        std::vector<double> pressed, released;
        std::string field;
        for (auto _ : state) {
            const auto press = Clock::now();
            pressedAt.push_back(press);
            if (!key(true)) {
                state.SkipWithError("the key could not be pressed");
                break;
            }
            if (!InProcess::spin([&] { return dictation->controller().state() == State::recording; }, 10s)) {
                state.SkipWithError(("no recording: " + dictation->controller().statusMessage()).c_str());
                break;
            }
            pressed.push_back(ms(press, Clock::now()));
            InProcess::play(pulse, speech);
            const auto release = Clock::now();
            releasedAt.push_back(release);
            if (!key(false)) {
                state.SkipWithError("the key could not be released");
                break;
            }
            // The field keeps every dictation's text; GTK 3 may show one in two steps.
            field += recognised;
            if (!InProcess::spin([&] { return receiver.nextLineStartingWith("line:", 3ms) == "line:" + field; }, 10s)) {
                auto rows = dictation->storedRecords();
                state.SkipWithError(("no text: " + dictation->controller().statusMessage() + " / " +
                                     (rows.empty() ? std::string() : rows[0].errorMessage.value_or("")) + " / last " +
                                     receiver.lastLineStartingWith("line:", 0ms).value_or(""))
                                        .c_str());
                break;
            }
            const auto arrived = Clock::now();
            state.SetIterationTime(std::chrono::duration<double>(arrived - release).count());
            released.push_back(ms(release, arrived));
            dictation->waitForEnd();
        }
        state.counters["press_to_recording_ms"] = BenchSupport::percentile(pressed, 0.5);
        state.counters["press_to_recording_p95_ms"] = BenchSupport::percentile(pressed, 0.95);
        state.counters["release_to_text_ms"] = BenchSupport::percentile(released, 0.5);
        state.counters["release_to_text_p95_ms"] = BenchSupport::percentile(released, 0.95);
    }
};

void BM_X11Dictation(benchmark::State& state) {
    TestSupport::DesktopSession session;
    if (!session.ready()) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    session.useInThisProcess();
    auto receiver = session.startReceiver(besideMe("gtk3_receiver"));
    if (!receiver->waitForLine("ready")) {
        state.SkipWithError("the receiver did not start");
        return;
    }
    Dictations dictations;
    if (auto why = dictations.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    TestSupport::XTestKeySender keys(session.displayName());
    dictations.run(state, *receiver, [&](bool down) {
        if (down) keys.press(XK_Alt_R);
        else keys.release(XK_Alt_R);
        return true;
    });
}

void BM_XWaylandDictation(benchmark::State& state) {
    std::unique_ptr<TestSupport::ChildProcess> receiver;
    auto sway = swayWithReceiver(state, true, receiver, true);
    if (!sway) return;
    Dictations dictations;
    if (auto why = dictations.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    dictations.run(state, *receiver, [&](bool down) {
        return down ? sway->keyboard().press(KEY_RIGHTALT) : sway->keyboard().release(KEY_RIGHTALT);
    });
}

void BM_SwayDictation(benchmark::State& state) {
    std::unique_ptr<TestSupport::ChildProcess> receiver;
    auto sway = swayWithReceiver(state, false, receiver, true);
    if (!sway) return;
    // sway runs as another user here; the application hears it through a socket of this user's.
    ::setenv("SWAYSOCK", sway->callerSwaySocket().c_str(), 1);
    Dictations dictations;
    if (auto why = dictations.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    if (!dictations.dictation->hearsSwayBindings() || !bindNopLines(*sway)) {
        state.SkipWithError("no binding events from sway");
        return;
    }
    dictations.run(state, *receiver, [&](bool down) {
        return down ? sway->keyboard().press(KEY_F12) : sway->keyboard().release(KEY_F12);
    });
}

void BM_SwayExecDictation(benchmark::State& state) {
    std::unique_ptr<TestSupport::ChildProcess> receiver;
    auto sway = swayWithReceiver(state, false, receiver, true);
    if (!sway) return;
    Dictations dictations;
    if (auto why = dictations.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    // The binding's command runs as this user, as a user's own compositor runs it.
    const auto env = sway->environment();
    std::mutex mutex;
    std::vector<std::unique_ptr<TestSupport::ChildProcess>> commands;
    std::vector<Clock::time_point> pressEdges, releaseEdges;
    if (!sway->bindToCaller("F12", [&](bool pressed) {
            std::lock_guard lock(mutex);
            (pressed ? pressEdges : releaseEdges).push_back(Clock::now());
            commands.push_back(std::make_unique<TestSupport::ChildProcess>(
                std::vector<std::string>{besideMe("hushwright-key"), pressed ? "press" : "release"},
                env));
        })) {
        state.SkipWithError("the binding was refused");
        return;
    }
    dictations.run(state, *receiver, [&](bool down) {
        return down ? sway->keyboard().press(KEY_F12) : sway->keyboard().release(KEY_F12);
    });
    // The controller goes while XWayland is still there: its key tap waited on a display that
    // had gone with sway and its stop never returned. Then no edge arrives once the commands' list is gone.
    dictations.dictation.reset();
    sway->stop();
    // sway's share of each edge: from the key to the binding's edge in this process, before the command starts.
    std::vector<double> toPressEdge, toReleaseEdge;
    for (std::size_t i = 0; i < std::min(pressEdges.size(), dictations.pressedAt.size()); ++i)
        toPressEdge.push_back(ms(dictations.pressedAt[i], pressEdges[i]));
    for (std::size_t i = 0; i < std::min(releaseEdges.size(), dictations.releasedAt.size()); ++i)
        toReleaseEdge.push_back(ms(dictations.releasedAt[i], releaseEdges[i]));
    state.counters["press_to_edge_ms"] = BenchSupport::percentile(toPressEdge, 0.5);
    state.counters["release_to_edge_ms"] = BenchSupport::percentile(toReleaseEdge, 0.5);
}

BENCHMARK(BM_X11KeyToEdge)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XWaylandKeyToEdge)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SwayBindingToEdge)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SwayBindingEventToEdge)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_X11Dictation)->Iterations(10)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_XWaylandDictation)->Iterations(10)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SwayDictation)->Iterations(10)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SwayExecDictation)->Iterations(10)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
