// From the recording key's release to the text in a real program's field:
// gedit's view, Firefox ESR's and Chromium's text areas and LibreOffice
// Writer's paragraph, each started on a fresh profile in a private X11 desktop
// (Xvfb, openbox, its own accessibility bus), the application's controller and
// desktop services in this process (InProcessDictation), right Alt pressed and
// released through XTEST, recognition by a loopback service. A reader of its
// own (tests/tools/focused_text.py) polls the field through AT-SPI every 2 ms
// and stamps the moment it sees the text on the same monotonic clock. Ten
// dictations per program, the field emptied before each: "whole_p50_ms",
// "whole_p95_ms" and the first dictation's "whole_first_ms" (goal: p50 <= 200 ms
// on an idle machine). A program that is not installed, or whose field never
// shows the text, is skipped with the reason. One program per process (a
// process reaches only its first private desktop's accessibility bus):
//
//   bench/program_release_to_text.sh [BUILD_DIR]
// (an XWayland window in sway: bench/wayland_key_path.sh, BM_XWaylandDictation)

#include <X11/keysym.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "Hushwright/App/InProcessDictation.h"
#include "support/DesktopSession.h"
#include "support/LoopbackHttpsServer.h"
#include "support/ModelFixtures.h"
#include "support/OffscreenApplication.h"
#include "support/Percentile.h"
#include "support/PulseServer.h"
#include "support/RealPrograms.h"
#include "support/Speech.h"
#include "support/SwaySession.h"
#include "support/XTestKeySender.h"

namespace {

using namespace std::chrono_literals;
using InProcess = DesktopTesting::InProcessDictation;
using TestSupport::RealProgram;

constexpr const char* recognised = "はい、そうです";

const struct {
    const char* name;
    RealProgram program;
    const char* field;  // a part of the focused line that marks the field ready
} programs[] = {
    {"gedit", RealProgram::gedit, "text|"},
    {"firefox", RealProgram::firefox, "|area|"},
    {"chromium", RealProgram::chromium, "|area|"},
    {"writer", RealProgram::writer, "paragraph|"},
};

void BM_ProgramReleaseToText(benchmark::State& state) {
    const auto& which = programs[state.range(0)];
    state.SetLabel(which.name);
    ModelFixtures::TemporaryFolder folder;
    const auto launch = TestSupport::prepareProgram(which.program, folder.path());
    if (!TestSupport::findOnPath(launch.argv[0])) {
        state.SkipWithError((launch.argv[0] + " is not installed").c_str());
        return;
    }
    TestSupport::DesktopSession session;
    if (!session.ready()) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    session.useInThisProcess();
    offscreenApplication();
    const auto speech = TestSupport::speak(folder.path(), recognised);
    TestSupport::PulseServer pulse({.rate = speech.rate, .channels = 1, .format = "s16le"});
    TestSupport::LoopbackHttpsServer server;
    server.routes().Post("/v1/audio/transcriptions", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(R"({"text":")") + recognised + "\"}", "application/json");
    });
    // As a production endpoint answers: no delayed acknowledgement, one connection kept.
    server.routes().set_tcp_nodelay(true).set_keep_alive_max_count(1000);
    server.start();
    InProcess dictation({.pulseServer = pulse.address(),
                         .baseURL = server.url("/v1"),
                         .caBundle = server.caBundle(),
                         .folder = folder.path() / "controller"});
    TestSupport::XTestKeySender keys(session.displayName());
    if (speech.samples.empty() || !pulse.running() || !keys.connected() || !dictation.start()) {
        state.SkipWithError("the desktop did not come up");
        return;
    }
    TestSupport::ChildProcess program(launch.argv, launch.environmentFor(session));
    auto focusedLine = [&] { return TestSupport::focusedObject(session, launch.application); };
    auto waitFor = [&](const std::function<bool(const std::string&)>& wanted, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto seen = focusedLine();
        while (!wanted(seen) && std::chrono::steady_clock::now() < deadline) {
            InProcess::spin([] { return false; }, 200ms);
            seen = focusedLine();
        }
        return wanted(seen);
    };
    if (!waitFor([&](const std::string& l) { return l.find(which.field) != std::string::npos; }, 120s)) {
        state.SkipWithError("the program's field never took the focus");
        return;
    }

    std::vector<double> whole;
    for (auto _ : state) {
        keys.press(XK_Control_L);
        keys.tap(XK_a);
        keys.release(XK_Control_L);
        keys.tap(XK_Delete);
        if (!waitFor([](const std::string& l) { return TestSupport::textOf(l).empty(); }, 10s)) {
            state.SkipWithError("the field could not be emptied");
            return;
        }
        keys.press(XK_Alt_R);
        InProcess::spin([&] { return dictation.controller().state() == InProcess::State::recording; }, 10s);
        InProcess::play(pulse, speech);
        auto watcher = TestSupport::watchFocusedText(session, launch.application, recognised);
        // A large tree takes the reader a while to walk on a loaded machine.
        if (!watcher->waitForLine("ready", 60s)) {
            state.SkipWithError(("the reader found no focused field at dictation " +
                                 std::to_string(whole.size() + 1) + ": " + focusedLine())
                                    .c_str());
            return;
        }
        keys.release(XK_Alt_R);
        const auto released = std::chrono::steady_clock::now();
        std::optional<std::string> seen;
        InProcess::spin(
            [&] {
                seen = watcher->nextLineStartingWith("seen ", 5ms);
                return seen.has_value();
            },
            30s);
        dictation.waitForEnd();
        if (!seen) {
            state.SkipWithError(("the field never showed the text: " + dictation.controller().statusMessage()).c_str());
            return;
        }
        const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(std::stoll(seen->substr(5))));
        whole.push_back(std::chrono::duration<double, std::milli>(at - released).count());
        state.SetIterationTime(whole.back() / 1000.0);
        // The controller takes the next press only once it is idle again.
        InProcess::spin([&] { return !dictation.controller().isBusy(); }, 10s);
    }
    state.counters["whole_first_ms"] = whole.front();
    state.counters["whole_p50_ms"] = BenchSupport::percentile(whole, 0.5);
    state.counters["whole_p95_ms"] = BenchSupport::percentile(whole, 0.95);
}

} // namespace

BENCHMARK(BM_ProgramReleaseToText)
    ->DenseRange(0, int(std::size(programs)) - 1)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

BENCHMARK_MAIN();
