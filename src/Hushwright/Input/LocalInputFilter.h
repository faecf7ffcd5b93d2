#pragma once
// Sees every mouse-button or key press that the desktop delivers to one of
// this application's windows, and tells `onInput` (for the key monitor's
// activity trace, through X11ActivityObservation::localInputEvent). It only
// watches: every event goes on unchanged.
//
//   Hushwright::LocalInputFilter filter([&] { observation.localInputEvent(); });   // after the QGuiApplication
//
// Main thread. Installed on the application object while it lives.

#include <QObject>

#include <functional>

namespace Hushwright {

class LocalInputFilter final : public QObject {
    Q_OBJECT
public:
    explicit LocalInputFilter(std::function<void()> onInput, QObject* parent = nullptr);
    ~LocalInputFilter() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> onInput_;
};

} // namespace Hushwright
