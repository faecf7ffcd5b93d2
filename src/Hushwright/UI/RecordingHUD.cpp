/*
 * Shows and hides the recording indicator, keeping one QQuickView from the first show on and
 * building a new QML item and HudViewModel after each hide. show() creates what is absent, places
 * the window, shows it and only then shapes it; hide() drops the item and the model but keeps the
 * window. The item reads the model and sits in the window's scene, so it is deleted before either
 * of them. All of this touches Qt windows and so belongs on the GUI thread.
 */
#include "Hushwright/UI/RecordingHUD.h"

#include <QCursor>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>

#include "Hushwright/UI/HudViewModel.h"
#include "Hushwright/UI/PamuliDesign.h"
#include "Hushwright/UI/QmlModule.h"
#include "Hushwright/UI/WindowShape.h"

namespace Hushwright::UI {

std::optional<QPoint> indicatorOrigin(const std::vector<ScreenArea>& screens, QPoint pointer, int primaryIndex) {
    const ScreenArea* chosen = nullptr;
    // The pointer is tested against the whole screen, so a pointer over a panel or dock still
    // selects that screen.
    for (const ScreenArea& screen : screens)
        if (screen.geometry.contains(pointer)) {
            chosen = &screen;
            break;
        }
    if (!chosen && primaryIndex >= 0 && primaryIndex < int(screens.size())) chosen = &screens[std::size_t(primaryIndex)];
    if (!chosen) return std::nullopt;
    const QRect& area = chosen->available;
    const int centre = area.x() + area.width() / 2;
    const int bottom = area.y() + area.height();
    // With an available area of 1920 × 1080 at the origin, centre is 960 and bottom is 1080, which
    // gives (760, 832).
    return QPoint(centre - indicatorPanelWidth / 2, bottom - indicatorPanelHeight - 28);
}

RecordingHUD::RecordingHUD(Platform::MainQueue& queue, HapticFeedback* haptics)
    : queue_(queue), haptics_(haptics ? *haptics : noHaptics_) {}

RecordingHUD::~RecordingHUD() {
    delete item_;
    model_.reset();
    view_.reset();
}

void RecordingHUD::createWindow() {
    view_ = std::make_unique<QQuickView>();
    view_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                    Qt::X11BypassWindowManagerHint);
    view_->setColor(Qt::transparent);
    view_->setResizeMode(QQuickView::SizeViewToRootObject);
    view_->resize(indicatorPanelWidth, indicatorPanelHeight);
    view_->setCursor(Qt::ArrowCursor);
    view_->setTitle(QStringLiteral("Hushwright indicator"));
    prepareEngine(*view_->engine());
}

void RecordingHUD::buildView(IndicatorSource& source) {
    model_ = std::make_unique<HudViewModel>(source, queue_, haptics_);
    auto& design = PamuliDesign::instance();
    model_->setSystemReduceMotion(design.reduceMotion());
    // The model is the connection's context, so the link to the shared design object ends when
    // hide() resets the model.
    QObject::connect(&design, &PamuliDesign::reduceMotionChanged, model_.get(),
                     [model = model_.get(), &design] { model->setSystemReduceMotion(design.reduceMotion()); });

    QQmlComponent component(view_->engine(), moduleUrl(QStringLiteral("HUDView.qml")));
    if (!component.isReady()) {
        qWarning("recording indicator: %s", qPrintable(component.errorString()));
        return;
    }
    // The model goes in as an initial property, so the bindings find it when they are first
    // evaluated.
    QObject* object = component.createWithInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model_.get())}});
    item_ = qobject_cast<QQuickItem*>(object);
    if (!item_) {
        qWarning("recording indicator: %s", qPrintable(component.errorString()));
        delete object;
        return;
    }
    // This sets the visual parent only. The item gets no QObject owner here, which is why hide()
    // and the destructor delete it.
    item_->setParentItem(view_->contentItem());
    if (QQuickItem* pill = item_->findChild<QQuickItem*>(QStringLiteral("pill")))
        for (auto signal : {&QQuickItem::xChanged, &QQuickItem::yChanged, &QQuickItem::widthChanged,
                            &QQuickItem::heightChanged})
            QObject::connect(pill, signal, item_, [this] { shape(); });
    ++viewsBuilt_;
}

void RecordingHUD::shape() {
    // Composited, the transparent area shows what lies beneath (and the pill's
    // edge stays smooth); otherwise the panel takes the pill's outline, or the
    // server would paint the whole panel's transparent area black.
    QQuickItem* pill = item_ ? item_->findChild<QQuickItem*>(QStringLiteral("pill")) : nullptr;
    // An empty region removes the mask, including one set earlier while nothing was compositing.
    if (!pill || desktopComposites()) {
        view_->setMask(QRegion());
        return;
    }
    // Its resting place: the entrance's scale and the shake move it only for a moment.
    const QRectF area = item_->mapRectToScene(QRectF(pill->x(), pill->y(), pill->width(), pill->height()));
    // toAlignedRect rounds outwards, so a pill at fractional coordinates is not cut at its edges.
    view_->setMask(roundedRegion(area.toAlignedRect(), pillCornerRadius));
    view_->update();
}

void RecordingHUD::place() {
    std::vector<ScreenArea> screens;
    int primary = -1;
    const auto all = QGuiApplication::screens();
    for (QScreen* screen : all) {
        if (screen == QGuiApplication::primaryScreen()) primary = int(screens.size());
        screens.push_back({screen->geometry(), screen->availableGeometry()});
    }
    if (auto origin = indicatorOrigin(screens, QCursor::pos(), primary)) view_->setPosition(*origin);
}

void RecordingHUD::show(IndicatorSource& source) {
    if (!view_) createWindow();
    // While an item is up, another source passed in has no effect until after a hide(). A failed
    // build leaves item_ null, so the next show tries again.
    if (!item_) buildView(source);
    place();
    view_->show();
    // Shaped once it is on screen: a shape given before the first show left the
    // first frames unpainted (black) on a desktop without a compositor.
    shape();
    view_->raise();
}

void RecordingHUD::hide() {
    if (!view_) return;
    view_->hide();
    delete item_;
    item_ = nullptr;
    model_.reset();
}

}  // namespace Hushwright::UI
