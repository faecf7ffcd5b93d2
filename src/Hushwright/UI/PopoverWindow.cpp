#include "Hushwright/UI/PopoverWindow.h"
#include "Hushwright/UI/HiddenWindowFocus.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QRegion>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

#include "Hushwright/UI/KeyEventTable.h"
#include "Hushwright/UI/QmlModule.h"
#include "Hushwright/UI/WindowShape.h"
#include "Platform/KeyEventSource.h"
#include "Platform/Linux/X11WindowPlace.h"

namespace Hushwright::UI {

PopoverWindow::PopoverWindow(std::function<std::optional<QRect>()> iconGeometry, QObject* parent)
    : QObject(parent), iconGeometry_(std::move(iconGeometry)) {
    prepareEngine(engine_);
    component_ = std::make_unique<QQmlComponent>(&engine_, moduleUrl("MenuPopoverView.qml"));
    if (component_->isError()) errors_ = component_->errorString();
    window_ = std::make_unique<QQuickWindow>();
    // Unmanaged and above the others like a popup, but a tool window: Qt leaves
    // popups out of the accessibility tree. Our own grab makes it modal.
    window_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint | Qt::WindowStaysOnTopHint);
    window_->setColor(Qt::transparent);
    window_->setTitle("Hushwright");
    window_->installEventFilter(this);
    dropFocusWhenHidden(*window_);
    connect(window_.get(), &QQuickWindow::activeChanged, this, [this] {
        if (!window_->isActive() && window_->isVisible() && !closing_ && !warming_) closedFromOutside();
    });
}

PopoverWindow::~PopoverWindow() {
    window_->removeEventFilter(this);
    // The views' bindings and animations belong to this engine: gone before it.
    dropViews();
}

void PopoverWindow::dropViews() {
    coordinator_ = nullptr;
    if (window_->isVisible()) close();
    delete item_;
    item_ = nullptr;
    for (auto& old : retired_) delete old.data();
    retired_.clear();
    model_.reset();
    for (auto& old : retiredModels_) delete old.data();
    retiredModels_.clear();
}

void PopoverWindow::attach(MenuPopoverCoordinator& coordinator) {
    coordinator_ = &coordinator;
    // Once the event loop runs, before any click.
    QTimer::singleShot(0, this, &PopoverWindow::warmUp);
}

void PopoverWindow::warmUp() {
    // The first opening would pay for the window's graphics context, its
    // shaders, the glyphs and the view's types: paid at start instead, by one
    // frame of a view drawn while the window shows a single pixel in the
    // primary screen's corner, then hidden. A click meanwhile opens it as usual.
    if (warm_ || !coordinator_ || !component_->isReady() || window_->isVisible()) return;
    warm_ = true;
    if (!makeView()) return;
    window_->resize(QSize(int(std::ceil(item_->width())), int(std::ceil(item_->height()))));
    const QScreen* screen = QGuiApplication::primaryScreen();
    window_->setPosition(screen ? screen->geometry().topLeft() : QPoint());
    window_->setMask(QRegion(0, 0, 1, 1));
    warming_ = true;
    warmUpDone_ = connect(window_.get(), &QQuickWindow::frameSwapped, this, &PopoverWindow::endWarmUp,
                          Qt::QueuedConnection);
    // Without a frame (no graphics at all) the window still goes away.
    QTimer::singleShot(10000, this, &PopoverWindow::endWarmUp);
    window_->show();
}

void PopoverWindow::endWarmUp() {
    disconnect(warmUpDone_);
    if (!warming_) return;
    warming_ = false;
    closing_ = true;
    window_->hide();
    dropView();
    closing_ = false;
}

bool PopoverWindow::isShown() const { return window_->isVisible() && !warming_; }

bool PopoverWindow::isKeyWindow() const { return window_->isActive(); }

QSizeF PopoverWindow::contentSize() const { return contentSize_; }

void PopoverWindow::dropView() {
    if (item_) {
        item_->setParentItem(nullptr);
        item_->setVisible(false);
        // Possibly inside one of its own handlers: deleted on the next turn.
        item_->deleteLater();
        retired_.push_back(item_);
        item_ = nullptr;
    }
    if (model_) {
        retiredModels_.push_back(model_.get());
        model_.release()->deleteLater();
    }
    std::erase_if(retired_, [](const QPointer<QQuickItem>& p) { return p.isNull(); });
    std::erase_if(retiredModels_, [](const QPointer<MenuPopoverModel>& p) { return p.isNull(); });
}

bool PopoverWindow::makeView() {
    model_ = std::make_unique<MenuPopoverModel>(*coordinator_);
    QQmlEngine::setObjectOwnership(model_.get(), QQmlEngine::CppOwnership);
    QObject* made = component_->createWithInitialProperties({{"model", QVariant::fromValue(model_.get())}});
    item_ = qobject_cast<QQuickItem*>(made);
    if (!item_) {
        delete made;
        errors_ = component_->errorString();
        return false;
    }
    item_->setParentItem(window_->contentItem());
    return true;
}

void PopoverWindow::present() {
    if (!coordinator_ || !component_->isReady()) return;
    warming_ = false;
    disconnect(warmUpDone_);
    dropView();
    if (!makeView()) {
        window_->hide();  // the warm-up's pixel
        return;
    }
    contentSize_ = QSizeF(item_->width(), item_->height());
    const QSize size(int(std::ceil(item_->width())), int(std::ceil(item_->height())));
    window_->resize(size);
    connect(item_, &QQuickItem::heightChanged, window_.get(), [this] {
        if (!item_) return;
        contentSize_ = QSizeF(item_->width(), item_->height());
        const QSize now(int(std::ceil(item_->width())), int(std::ceil(item_->height())));
        window_->resize(now);
        window_->setMask(roundedRegion(QRect(QPoint(), now), 14));
    });
    std::vector<QRect> screens;
    int primary = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen == QGuiApplication::primaryScreen()) primary = int(screens.size());
        screens.push_back(screen->availableGeometry());
    }
    window_->setPosition(popoverOrigin(iconGeometry_ ? iconGeometry_() : std::nullopt, screens, primary, size));
    // Without a compositor the transparent corners would show black: the window takes the card's shape.
    window_->setMask(roundedRegion(QRect(QPoint(), size), 14));
    closing_ = false;
    grabbed_ = false;
    window_->show();
    // Over another application the focus stays there, as under a menu: that
    // application stays in front with its focused field and selection, which
    // the rows act on; keys reach the popover through its keyboard grab. Over
    // our own windows the popover takes the focus from them.
    if (QGuiApplication::focusWindow()) window_->requestActivate();
    item_->forceActiveFocus();
    grabInput();
}

void PopoverWindow::grabInput() {
    // Keys and clicks come here while it is open, wherever the pointer is: a
    // click outside closes it, as a menu does. A window not yet viewable cannot
    // be grabbed; its first exposure tries again.
    if (grabbed_ || !window_->isVisible()) return;
    const bool keyboard = window_->setKeyboardGrabEnabled(true);
    const bool pointer = window_->setMouseGrabEnabled(true);
    grabbed_ = keyboard && pointer;
    if (!grabbed_) {
        window_->setKeyboardGrabEnabled(false);
        window_->setMouseGrabEnabled(false);
    }
}

void PopoverWindow::close() {
    closing_ = true;
    if (grabbed_) {
        window_->setKeyboardGrabEnabled(false);
        window_->setMouseGrabEnabled(false);
        grabbed_ = false;
    }
    window_->hide();
    // The release of the grab and the unmapping reach the server now, not at
    // the next turn of the event loop: a click that follows goes where it points.
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) Platform::Linux::X11WindowPlace::sync(x11->display());
    dropView();
    closing_ = false;
}

void PopoverWindow::closedFromOutside() {
    close();
    if (coordinator_) coordinator_->popoverWillClose();
}

bool PopoverWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_.get() || !coordinator_ || warming_) return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::KeyPress && coordinator_->keyboardMonitorInstalled()) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (auto design = designKeyEvent(*key); design && design->type == Platform::KeyEvents::keyDown) {
            // Shift+Tab may come as Backtab without the Shift state.
            const std::uint64_t flags =
                design->flags | (key->key() == Qt::Key_Backtab ? Platform::KeyEvents::shiftFlag : 0);
            if (coordinator_->handleKey(design->keyCode, flags)) return true;
        }
    }
    if (event->type() == QEvent::Expose && window_->isExposed()) grabInput();
    if (event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (!QRectF(QPointF(0, 0), window_->size()).contains(mouse->position())) {
            closedFromOutside();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace Hushwright::UI
