#include "Hushwright/UI/PopoverWindow.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include "Hushwright/UI/QmlModule.h"

namespace Hushwright::UI {

PopoverWindow::PopoverWindow(std::function<std::optional<QRect>()> iconGeometry, QObject* parent)
    : QObject(parent), iconGeometry_(std::move(iconGeometry)) {
    prepareEngine(engine_);
    component_ = std::make_unique<QQmlComponent>(&engine_, moduleUrl("MenuPopoverView.qml"));
    if (component_->isError()) errors_ = component_->errorString();
    window_ = std::make_unique<QQuickWindow>();
    window_->setFlags(Qt::Popup | Qt::FramelessWindowHint);
    window_->setColor(Qt::transparent);
    window_->setTitle("tallimor");
    window_->installEventFilter(this);
    connect(window_.get(), &QQuickWindow::activeChanged, this, [this] {
        if (!window_->isActive() && window_->isVisible() && !closing_) closedFromOutside();
    });
}

PopoverWindow::~PopoverWindow() {
    window_->removeEventFilter(this);
    // The views' bindings and animations belong to this engine: gone before it.
    delete item_;
    item_ = nullptr;
    for (auto& old : retired_) delete old.data();
    model_.reset();
    for (auto& old : retiredModels_) delete old.data();
}

void PopoverWindow::attach(MenuPopoverCoordinator& coordinator) { coordinator_ = &coordinator; }

bool PopoverWindow::isShown() const { return window_->isVisible(); }

bool PopoverWindow::isKeyWindow() const { return window_->isActive(); }

QSizeF PopoverWindow::contentSize() const { return item_ ? QSizeF(item_->width(), item_->height()) : QSizeF(); }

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

void PopoverWindow::present() {
    if (!coordinator_ || !component_->isReady()) return;
    dropView();
    model_ = std::make_unique<MenuPopoverModel>(*coordinator_);
    QQmlEngine::setObjectOwnership(model_.get(), QQmlEngine::CppOwnership);
    QObject* made = component_->createWithInitialProperties({{"model", QVariant::fromValue(model_.get())}});
    item_ = qobject_cast<QQuickItem*>(made);
    if (!item_) {
        delete made;
        errors_ = component_->errorString();
        return;
    }
    item_->setParentItem(window_->contentItem());
    const QSize size(int(std::ceil(item_->width())), int(std::ceil(item_->height())));
    window_->resize(size);
    connect(item_, &QQuickItem::heightChanged, window_.get(),
            [this] { if (item_) window_->resize(int(std::ceil(item_->width())), int(std::ceil(item_->height()))); });
    std::vector<QRect> screens;
    int primary = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen == QGuiApplication::primaryScreen()) primary = int(screens.size());
        screens.push_back(screen->availableGeometry());
    }
    window_->setPosition(popoverOrigin(iconGeometry_ ? iconGeometry_() : std::nullopt, screens, primary, size));
    closing_ = false;
    window_->show();
    window_->requestActivate();
    item_->forceActiveFocus();
}

void PopoverWindow::close() {
    closing_ = true;
    window_->hide();
    dropView();
    closing_ = false;
}

void PopoverWindow::closedFromOutside() {
    close();
    if (coordinator_) coordinator_->popoverWillClose();
}

bool PopoverWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_.get() || !coordinator_) return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::KeyPress && coordinator_->keyboardMonitorInstalled()) {
        auto* key = static_cast<QKeyEvent*>(event);
        const DesignKey design = designKey(key->key(), key->modifiers());
        if (coordinator_->handleKey(design.code, design.flags)) return true;
    }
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
