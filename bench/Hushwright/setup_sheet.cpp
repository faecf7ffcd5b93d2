// The setup sheet, offscreen on a diagnostic controller: a page change to its
// first frame (target under 33 ms), the sheet's opening to its first frame
// (under 200 ms), and one typewriter step on a 2,000-character text (under
// 50 µs; boundaries are found once, a step only cuts a prefix).

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QQuickView>
#include <QTimer>

#include "Hushwright/UI/QtMainQueue.h"
#include "Hushwright/UI/SetupView.h"
#include "Hushwright/UI/SettingsFixture.h"
#include "support/OffscreenApplication.h"

namespace {

using namespace Hushwright::UI;

bool waitForFrame(QQuickWindow& window) {
    QEventLoop loop;
    bool swapped = false;
    auto done = QObject::connect(&window, &QQuickWindow::frameSwapped, &loop, [&] {
        swapped = true;
        loop.quit();
    });
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    window.update();
    loop.exec();
    QObject::disconnect(done);
    return swapped;
}

void BM_PageChangeToFrame(benchmark::State& state) {
    offscreenApplication();
    SettingsTesting::ControllerFixture fixture(true);
    setViewQueue(&fixture.queue);
    SetupViewModel model(*fixture.controller, {.mainQueue = fixture.queue});
    auto view = makeSetupView(model);
    view->show();
    model.appear();
    waitForFrame(*view);
    int page = 0;
    for (auto _ : state) {
        page = page % 4 + 1;  // 1 ... 4, then back to 1
        QElapsedTimer timer;
        timer.start();
        model.go(page);
        const bool framed = waitForFrame(*view);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        if (!framed) state.SkipWithError("no frame");
    }
    view.reset();
    setViewQueue(nullptr);
}
BENCHMARK(BM_PageChangeToFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SheetOpenToFrame(benchmark::State& state) {
    offscreenApplication();
    SettingsTesting::ControllerFixture fixture(true);
    setViewQueue(&fixture.queue);
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        SetupViewModel model(*fixture.controller, {.mainQueue = fixture.queue});
        auto view = makeSetupView(model);
        view->show();
        model.appear();
        const bool framed = waitForFrame(*view);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        if (!framed) state.SkipWithError("no frame");
    }
    setViewQueue(nullptr);
}
BENCHMARK(BM_SheetOpenToFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TypewriterStep(benchmark::State& state) {
    // Mixed clusters: kana, a combining mark, a family emoji.
    QString text;
    const QString pieces[] = {QString::fromUtf8("あ"), QString::fromUtf8("e\u0301"),
                              QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467"), QString::fromUtf8("漢")};
    for (int i = 0; i < 2000; ++i) text += pieces[i % 4];
    const TypewriterText typed(text);
    if (typed.count() != 2000) state.SkipWithError("not 2000 characters");
    int i = 0;
    for (auto _ : state) {
        i = i % 2000 + 1;
        benchmark::DoNotOptimize(typed.prefix(i));
    }
}
BENCHMARK(BM_TypewriterStep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
