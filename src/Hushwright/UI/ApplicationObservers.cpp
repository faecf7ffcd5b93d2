/*
 * Forwards activation changes and window close requests from Qt to the controller. The first come
 * through a signal, the second through an event filter on the application object, which sees
 * events for its objects before they do. The destructor removes that filter.
 */
#include "Hushwright/UI/ApplicationObservers.h"

#include <QEvent>
#include <QWindow>

#include "Hushwright/App/AppController.h"

namespace Hushwright::UI {

ApplicationObservers::ApplicationObservers(AppController& controller, QGuiApplication& application)
    : controller_(controller), application_(application), last_(application.applicationState()) {
    connect(&application, &QGuiApplication::applicationStateChanged, this, &ApplicationObservers::stateChanged);
    application.installEventFilter(this);
}

ApplicationObservers::~ApplicationObservers() { application_.removeEventFilter(this); }

void ApplicationObservers::stateChanged(Qt::ApplicationState state) {
    // Only crossing the active state matters: a change from inactive to hidden calls neither
    // method.
    const Qt::ApplicationState previous = std::exchange(last_, state);
    if (state == Qt::ApplicationActive && previous != Qt::ApplicationActive)
        controller_.applicationDidBecomeActive();
    else if (previous == Qt::ApplicationActive && state != Qt::ApplicationActive)
        controller_.applicationDidResignActive();
}

bool ApplicationObservers::eventFilter(QObject* watched, QEvent* event) {
    // Every close request of one of our windows, before the window decides.
    if (event->type() == QEvent::Close && watched->isWindowType())
        controller_.windowWillClose();
    // Returning false lets the event continue, so the window can still accept or refuse the close.
    return false;
}

} // namespace Hushwright::UI
