#pragma once
// The Qt application's notifications, handed to the controller: the
// application became active or resigned active, and a window of the process
// will close.
//
//   Hushwright::UI::ApplicationObservers observers(controller, app);   // lives as long as both
//
// Thread rule: main thread (the Qt application's).

#include <QGuiApplication>
#include <QObject>

namespace Hushwright {
class AppController;
}

namespace Hushwright::UI {

class ApplicationObservers final : public QObject {
public:
    ApplicationObservers(AppController& controller, QGuiApplication& application);
    ~ApplicationObservers() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void stateChanged(Qt::ApplicationState state);

    AppController& controller_;
    QGuiApplication& application_;
    Qt::ApplicationState last_;
};

} // namespace Hushwright::UI
