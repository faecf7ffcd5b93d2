// The status icon's click to the popover's first frame on an X display of
// its own (Xvfb), through the application's real windows on a diagnostic
// controller (target: under 100 ms). Each opening builds a fresh view from
// the compiled component in the window kept for the process; the first
// opening is measured apart.

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QEventLoop>
#include <QQuickWindow>
#include <QTimer>

#include "Hushwright/UI/ApplicationWindows.h"
#include "Hushwright/UI/QtMainQueue.h"
#include "Hushwright/UI/WindowFixture.h"
#include "Hushwright/UI/PamuliDesign.h"
#include "support/VirtualDisplay.h"

namespace {

using namespace Hushwright::UI;

// The one application of the process, on a private X server as the user's desktop has one.
QGuiApplication& xcbApplication() {
    static TestSupport::VirtualDisplay display;
    static int argc = 1;
    static char name[] = "bench";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = [] {
        display.exportToEnvironment();
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("GSETTINGS_BACKEND", "memory");
        auto* made = new QGuiApplication(argc, argv);
        Hushwright::UI::PamuliDesign::registerFonts();
        return made;
    }();
    return *app;
}

// One toggle that opens the popover, until its window has swapped a frame; seconds.
double openToFrame(ApplicationWindows& windows) {
    QElapsedTimer timer;
    QEventLoop loop;
    QMetaObject::Connection done;
    auto watch = [&] {
        done = QObject::connect(windows.popoverWindow()->window(), &QQuickWindow::frameSwapped, &loop,
                                &QEventLoop::quit);
    };
    timer.start();
    const bool made = windows.popoverWindow() != nullptr;
    if (made) watch();
    windows.togglePopover();
    // Made by this click: nothing was drawn yet, the event loop has not run.
    if (!made) watch();
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    QObject::disconnect(done);
    return seconds;
}

void BM_TrayClickToPopoverFrame(benchmark::State& state) {
    xcbApplication();
    windowtest::ControllerHarness harness;
    auto controller = harness.make(true);
    std::vector<VoiceCore::TranscriptRecord> week;
    const auto now = VoiceCore::Date::fromTimePoint(std::chrono::system_clock::now());
    for (int i = 0; i < 200; ++i) week.push_back(windowtest::record("今日の会議の記録です", now.addingSeconds(-i * 1800.0)));
    controller->setRecords(week);
    setViewQueue(&harness.queue);
    {
        ApplicationWindows windows({.controller = *controller,
                                    .queue = harness.queue,
                                    .quit = [] {},
                                    .input = nullptr,
                                    .iconGeometry = [] { return std::optional(QRect(600, 0, 24, 24)); },
                                    .statusItem = state.range(0) == 1});
        // The event loop runs between the start and the user's first click: the warm-up frame is drawn.
        if (state.range(2) == 1 && windows.popoverWindow()) {
            QElapsedTimer waited;
            waited.start();
            while (!windows.popoverWindow()->warm() && waited.elapsed() < 60000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        // Later clicks: one opening first, outside the measurement.
        if (state.range(1) == 0 && state.range(0) == 1) {
            openToFrame(windows);
            windows.togglePopover();
        }
        for (auto _ : state) {
            state.SetIterationTime(openToFrame(windows));
            windows.togglePopover();  // closed again, outside the measurement
            QCoreApplication::processEvents();
        }
    }
    setViewQueue(nullptr);
}
// {window made at start, first click, the loop turned after the start}:
// {1, 1, 1} the process's first click once the start-up has run (the normal
// case of a first click); {1, 1, 0} a click before the event loop ever turned;
// {0, 1, 0} a status area that came late, whose first click makes the window;
// {1, 0, 1} every later click.
BENCHMARK(BM_TrayClickToPopoverFrame)->Args({1, 1, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrayClickToPopoverFrame)->Args({1, 1, 0})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrayClickToPopoverFrame)->Args({0, 1, 0})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrayClickToPopoverFrame)->Args({1, 0, 1})->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
