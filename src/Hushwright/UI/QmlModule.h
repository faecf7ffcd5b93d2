#pragma once
// Makes the views' QML module "Hushwright.UI" importable by an engine: the
// compiled-in types, the resource import path and the "pamuli" image provider.
//
//   QQmlEngine engine;
//   UI::prepareEngine(engine);
//   QQmlComponent c(&engine, UI::moduleUrl("HUDView.qml"));

#include <QUrl>

class QQmlEngine;

namespace Hushwright::UI {

void registerQmlModule();
void prepareEngine(QQmlEngine& engine);
QUrl moduleUrl(const QString& file);

}  // namespace Hushwright::UI
