#pragma once
// Makes the views' QML module "Hushwright.UI" importable by an engine: the
// compiled-in types, the resource import path and the "pamuli" image provider.
//
//   QQmlEngine engine;
//   UI::prepareEngine(engine);
//   QQmlComponent c(&engine, UI::moduleUrl("HUDView.qml"));

#include <QUrl>

#include <functional>

#include "Platform/MainQueue.h"

class QGuiApplication;
class QQmlEngine;

namespace Hushwright::UI {

void registerQmlModule();
void prepareEngine(QQmlEngine& engine);
QUrl moduleUrl(const QString& file);

// Runs `body` with what every view needs around it: the application's name,
// the fonts, this module and a main queue on the Qt loop as the views' queue.
int runWithViews(QGuiApplication& app, const std::function<int(Platform::MainQueue&)>& body);

}  // namespace Hushwright::UI
