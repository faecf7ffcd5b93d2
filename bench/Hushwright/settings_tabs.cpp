// The settings page's tab switch to its first frame, offscreen, on a
// diagnostic controller: target under 33 ms for every tab.

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include "Hushwright/UI/QmlModule.h"
#include "Hushwright/UI/QtMainQueue.h"
#include "Hushwright/UI/SettingsFixture.h"
#include "support/OffscreenApplication.h"

namespace {

using namespace Hushwright::UI;

void BM_TabSwitchToFrame(benchmark::State& state) {
    offscreenApplication();
    SettingsTesting::ControllerFixture fixture(true);
    setViewQueue(&fixture.queue);
    SettingsViewModel model(*fixture.controller, fixture.services(), {.initialTab = 0});
    QQmlEngine engine;
    prepareEngine(engine);
    QQuickWindow window;
    window.resize(760, 720);
    QQmlComponent component(&engine, moduleUrl("SettingsView.qml"));
    auto* view = qobject_cast<QQuickItem*>(component.createWithInitialProperties({{"model", QVariant::fromValue(&model)}}));
    if (!view) {
        state.SkipWithError(component.errorString().toUtf8().constData());
        return;
    }
    // A QML item is drawn only once it has a visual parent in a window; this does not hand over
    // ownership, so the view is still deleted by hand below.
    view->setParentItem(window.contentItem());
    view->setSize(window.size());
    window.show();
    int tab = 0;
    for (auto _ : state) {
        // Starts from the model's tab 0, so the switches run 1, 2, 3, 4, 0 and each one really
        // changes the tab.
        tab = (tab + 1) % 5;
        QElapsedTimer timer;
        timer.start();
        QEventLoop loop;
        // Connected before the switch, so that its frame cannot be swapped unheard.
        auto done = QObject::connect(&window, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
        // Bounds the wait at 5 s; with the loop as context, a pending shot dies with it.
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        model.setTab(tab);
        window.update();
        loop.exec();
        QObject::disconnect(done);
        // Manual time is in seconds: 33,000,000 ns gives 0.033.
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    // Goes before the locals it uses: model, engine and window.
    delete view;
    setViewQueue(nullptr);
}
BENCHMARK(BM_TabSwitchToFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
