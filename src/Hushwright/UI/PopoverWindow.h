#pragma once
// The popover's window: one frameless, unmanaged window kept for the process. Each
// opening builds a fresh MenuPopoverView from the component compiled at
// start, sizes the window to it and places it beside the tray icon. While it
// is open it holds the keyboard and the pointer; keys go to the coordinator
// while its key filter is installed; a click outside or a loss of activation
// closes it. It takes the focus only from our own windows: another
// application in front keeps it.
//
//   PopoverWindow window([&tray] { return std::optional(tray.geometry()); });
//   MenuPopoverCoordinator coordinator(controller, &window, quit, selection, queue);
//   window.attach(coordinator);

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRect>

#include "Hushwright/UI/MenuPopover.h"

class QQuickItem;
class QQuickWindow;

namespace Hushwright::UI {

class PopoverWindow final : public QObject, public PopoverPresenter {
    Q_OBJECT

public:
    explicit PopoverWindow(std::function<std::optional<QRect>()> iconGeometry, QObject* parent = nullptr);
    ~PopoverWindow() override;

    void attach(MenuPopoverCoordinator& coordinator);

    bool isShown() const override;
    void present() override;
    void close() override;
    bool isKeyWindow() const override;
    // Also forgets the coordinator: a later opening needs attach() again.
    void dropViews() override;
    // The last opening's size, also once closed: it is the popover's, not only the open view's.
    QSizeF contentSize() const override;

    QQuickWindow* window() const { return window_.get(); }
    QQuickItem* view() const { return item_; }
    MenuPopoverModel* model() const { return model_.get(); }
    QString errors() const { return errors_; }
    // Keyboard and pointer are ours while it is open.
    bool grabbed() const { return grabbed_; }
    // The start's warm-up frame is behind (it starts once the event loop turns after attach()).
    bool warm() const { return warm_ && !warming_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void dropView();
    // A fresh view with its model in the window; false (the errors kept) when none was made.
    bool makeView();
    void closedFromOutside();
    void grabInput();
    void warmUp();
    void endWarmUp();

    std::function<std::optional<QRect>()> iconGeometry_;
    QQmlEngine engine_;
    std::unique_ptr<QQmlComponent> component_;
    std::unique_ptr<QQuickWindow> window_;
    MenuPopoverCoordinator* coordinator_ = nullptr;
    std::unique_ptr<MenuPopoverModel> model_;
    QQuickItem* item_ = nullptr;
    QSizeF contentSize_{0, 0};
    std::vector<QPointer<QQuickItem>> retired_;
    std::vector<QPointer<MenuPopoverModel>> retiredModels_;
    bool closing_ = false;
    bool grabbed_ = false;
    bool warm_ = false;
    bool warming_ = false;
    QMetaObject::Connection warmUpDone_;
    QString errors_;
};

}  // namespace Hushwright::UI
