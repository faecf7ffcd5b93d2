#include "Hushwright/Input/LocalInputFilter.h"

#include <QCoreApplication>
#include <QEvent>

namespace Hushwright {

LocalInputFilter::LocalInputFilter(std::function<void()> onInput, QObject* parent)
    : QObject(parent), onInput_(std::move(onInput)) {
    if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
}

LocalInputFilter::~LocalInputFilter() {
    if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

bool LocalInputFilter::eventFilter(QObject* watched, QEvent* event) {
    // Input from the desktop reaches the window first, then is handed on to
    // the widget or item inside it: counting at the window counts it once.
    const auto type = event->type();
    if ((type == QEvent::MouseButtonPress || type == QEvent::KeyPress) && event->spontaneous() &&
        watched->isWindowType() && onInput_)
        onInput_();
    return false;
}

} // namespace Hushwright
