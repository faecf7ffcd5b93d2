// The least main window and popover: plain Qt Widgets that follow the
// controller's published state, until the real views replace them.
#include "Hushwright/App/ApplicationViews.h"

#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace Hushwright {

namespace {

QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

class LeastViews final : public QObject, public ApplicationViews {
public:
    LeastViews(AppController& controller, std::function<void()> quit)
        : controller_(controller), quit_(std::move(quit)) {
        // The signals can arrive before either widget is built, so refresh() tests each label
        // first. Passing this as the context ends the connections together with this object.
        for (auto signal : {&AppController::hudTextChanged, &AppController::statusMessageChanged,
                            &AppController::pageChanged, &AppController::recordsChanged})
            connect(&controller_, signal, this, [this] { refresh(); });
    }

    void openMainWindow(AppController::Page page) override {
        // Built on the first call and kept, so later calls reuse the same window with the size and
        // place the user gave it.
        if (!window_) {
            window_ = std::make_unique<QWidget>();
            window_->setWindowTitle("tallimor");
            window_->setObjectName("mainWindow");
            window_->resize(960, 600);
            window_->setMinimumSize(720, 600);
            auto* layout = new QVBoxLayout(window_.get());
            windowText_ = new QLabel(window_.get());
            windowText_->setWordWrap(true);
            windowText_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
            windowText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
            layout->addWidget(windowText_);
        }
        // Set before refresh(), which prints the page's name as the first line.
        page_ = page;
        refresh();
        window_->show();
        window_->raise();
        window_->activateWindow();
    }

    void togglePopover(const QRect& anchor) override {
        if (popover_ && popover_->isVisible()) {
            popover_->hide();
            return;
        }
        if (!popover_)
            buildPopover();
        // New text comes first, then the size that fits it, because the placement below uses the
        // popover's width and height.
        refresh();
        popover_->adjustSize();
        // Centred under the icon with a 4 pixel gap. An anchor at (100, 0) of 24 by 24 has its
        // bottom at 23, so the point is (112, 27); a popover 340 wide would start at x = -58 and
        // is moved to 0 on a screen whose left edge is 0.
        const QPoint at = anchor.isValid() ? anchor.bottomLeft() + QPoint(anchor.width() / 2, 4) : QCursor::pos();
        QPoint origin = at - QPoint(popover_->width() / 2, 0);
        if (QScreen* screen = QGuiApplication::screenAt(at)) {
            // Keep it on the screen when the icon sits at an edge or the bottom.
            const QRect area = screen->availableGeometry();
            // The inner max keeps clamp's upper bound from falling below its lower one when the
            // popover is wider than the screen area.
            origin.setX(std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() - popover_->width())));
            // With no room below, it goes 4 pixels above the icon: an anchor top of 1050 and a
            // height of 200 give y = 846.
            if (origin.y() + popover_->height() > area.bottom())
                origin.setY(std::max(area.top(), anchor.top() - 4 - popover_->height()));
        }
        popover_->move(origin);
        popover_->show();
    }

    void closePopover() override {
        if (popover_)
            popover_->hide();
    }

private:
    void buildPopover() {
        // Runs once per object, so each button is connected once.
        popover_ = std::make_unique<QWidget>();
        popover_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
        auto* layout = new QVBoxLayout(popover_.get());
        popoverText_ = new QLabel(popover_.get());
        popoverText_->setWordWrap(true);
        popoverText_->setMinimumWidth(320);
        layout->addWidget(popoverText_);
        // Created without a parent; addLayout below hands it to the outer layout, which then owns
        // it.
        auto* buttons = new QHBoxLayout;
        auto* history = new QPushButton("履歴を開く", popover_.get());
        auto* cancel = new QPushButton("キャンセル", popover_.get());
        auto* leave = new QPushButton("終了", popover_.get());
        buttons->addWidget(history);
        buttons->addWidget(cancel);
        buttons->addWidget(leave);
        layout->addLayout(buttons);
        connect(history, &QPushButton::clicked, this, [this] {
            // A Qt popup takes the mouse and keyboard input, so it is put away before the window
            // is asked for.
            popover_->hide();
            controller_.openWindow(AppController::Page::history);
        });
        connect(cancel, &QPushButton::clicked, this, [this] { controller_.cancel(); });
        connect(leave, &QPushButton::clicked, this, [this] { quit_(); });
    }

    void refresh() {
        if (popoverText_)
            popoverText_->setText(q(controller_.hudText()) + "\n" + q(controller_.statusMessage()) + "\n" +
                                  q(controller_.recordingReadiness()));
        // The whole text is rebuilt on each signal, with one line per record in the order the
        // controller gives.
        if (windowText_) {
            QString text = q(AppController::rawValue(page_)) + "\n\n" + q(controller_.statusMessage()) + "\n\n";
            for (const auto& record : controller_.records())
                text += q(record.finalText) + "\n";
            windowText_->setText(text);
        }
    }

    // Held by reference, so the controller must outlive these views.
    AppController& controller_;
    // Called without a test, so it must hold a function: an empty one throws when the quit button
    // is clicked.
    std::function<void()> quit_;
    AppController::Page page_ = AppController::Page::history;
    std::unique_ptr<QWidget> window_;
    // Owned by its parent widget, like popoverText_; null means that the widget has not been built
    // yet.
    QLabel* windowText_ = nullptr;
    std::unique_ptr<QWidget> popover_;
    QLabel* popoverText_ = nullptr;
};

} // namespace

std::unique_ptr<ApplicationViews> makeLeastViews(AppController& controller, std::function<void()> quit) {
    return std::make_unique<LeastViews>(controller, std::move(quit));
}

} // namespace Hushwright
