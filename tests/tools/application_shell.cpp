// The whole application as a user starts it (Application::run with its real
// controller, tray icon, popover and main window), telling a desktop test
// what its windows do. Nothing is replaced: the views are the real ones,
// watched from outside.
//
// Command line:  application_shell     (DISPLAY, XDG folders and the bus set by the test)
// Standard output, one line each, flushed, besides the application's own:
//   "tray X Y W H"                     once the status icon has its place on the screen
//   "popover shown X Y W H grabbed=G selection=S focus=F"   after a click that opened it
//   "popover closed"                   when its window went away
//   "focus F"                          the popover's keyboard focus moved
//   "window shown P" / "window hidden" the main window appeared (on page P) or went away
//   "page P"                           the main window's page changed while shown
//   "draft W|M"                        the controller holds a draft for a selected word W with message M
//   "editor T|R|G"                     the main window's draft editor opened: title T, notation R, guidance G
//   "settings tab T"                   a settings tab was requested
//   "application active|inactive"      one of its windows got or lost the keyboard focus
//   "state S"                          the controller's state changed (idle, recording, …)
//   "stall MS"                         the event loop ran nothing for MS (≥ 500) milliseconds

#include <QGuiApplication>
#include <QQuickView>
#include <QQuickWindow>
#include <QTimer>

#include <QElapsedTimer>
#include <QMetaEnum>

#include <cstdio>

#include "Hushwright/App/Application.h"
#include "Hushwright/UI/ApplicationWindows.h"

namespace {

using namespace Hushwright;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string rect(const QRect& r) {
    return std::to_string(r.x()) + " " + std::to_string(r.y()) + " " + std::to_string(r.width()) + " " +
           std::to_string(r.height());
}

class Watched final : public ApplicationViews {
public:
    explicit Watched(const ViewContext& context)
        : real_(context), controller_(context.controller), icon_(context.iconGeometry) {
        watchIcon();
        QObject::connect(&controller_, &AppController::pageChanged, &controller_, [this] {
            if (QQuickView* window = real_.mainWindow().window(); window && window->isVisible())
                say("page " + std::string(AppController::rawValue(controller_.page())));
        });
        QObject::connect(&controller_, &AppController::dictionaryDraftChanged, &controller_, [this] {
            if (const auto& draft = controller_.dictionaryDraft()) say("draft " + draft->word + "|" + draft->message);
        });
        QObject::connect(&controller_, &AppController::settingsTabRequestChanged, &controller_,
                         [this] { say("settings tab " + std::to_string(controller_.settingsTabRequest())); });
        QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, &controller_, [](Qt::ApplicationState state) {
            say(state == Qt::ApplicationActive ? "application active" : "application inactive");
        });
        QObject::connect(&controller_, &AppController::stateChanged, &controller_, [this] {
            say(std::string("state ") +
                QMetaEnum::fromType<AppController::State>().valueToKey(int(controller_.state())));
        });
        watchLoop();
    }

    void openMainWindow(AppController::Page page) override {
        if (!editorWatched_) {
            editorWatched_ = true;
            auto& model = real_.mainWindow().model();
            QObject::connect(&model, &UI::MainViewModel::draftChanged, &model, [&model] {
                if (auto* editor = model.draftEditor())
                    say("editor " + editor->title().toStdString() + "|" + editor->replacement().toStdString() + "|" +
                        editor->guidance().toStdString());
            });
        }
        real_.openMainWindow(page);
        QQuickView* window = real_.mainWindow().window();
        if (window && !mainWatched_) {
            mainWatched_ = true;
            QObject::connect(window, &QWindow::visibleChanged, window, [this](bool visible) {
                say(visible ? "window shown " + std::string(AppController::rawValue(controller_.page()))
                            : std::string("window hidden"));
            });
            if (window->isVisible()) say("window shown " + std::string(AppController::rawValue(controller_.page())));
        }
    }

    void togglePopover() override {
        real_.togglePopover();
        auto* popover = real_.popoverWindow();
        auto* coordinator = real_.coordinator();
        if (!popover || !coordinator) return;
        if (!popoverWatched_) {
            popoverWatched_ = true;
            QObject::connect(popover->window(), &QWindow::visibleChanged, popover->window(), [](bool visible) {
                if (!visible) say("popover closed");
            });
            QObject::connect(&coordinator->session(), &UI::MenuPopoverSession::changed, popover, [coordinator, this] {
                const auto focus = coordinator->session().focusName().toStdString();
                if (coordinator->session().isOpen() && focus != lastFocus_) say("focus " + focus);
                lastFocus_ = focus;
            });
        }
        if (popover->isShown()) {
            lastFocus_ = coordinator->session().focusName().toStdString();
            say("popover shown " + rect(popover->window()->geometry()) + " grabbed=" +
                (popover->grabbed() ? "1" : "0") + " selection=" + (coordinator->hasSnapshot() ? "1" : "0") +
                " focus=" + lastFocus_);
        }
    }

    void closePopover() override { real_.closePopover(); }

private:
    // A timer due every 50 ms that fires late tells how long the loop was held.
    static void watchLoop() {
        auto* timer = new QTimer(qApp);
        auto* since = new QElapsedTimer;
        since->start();
        QObject::connect(timer, &QTimer::timeout, timer, [since] {
            if (const auto held = since->restart() - 50; held >= 500) say("stall " + std::to_string(held));
        });
        QObject::connect(timer, &QObject::destroyed, [since] { delete since; });
        timer->start(50);
    }

    // The icon finds its place once the status area embedded it.
    void watchIcon() {
        auto* timer = new QTimer(qApp);
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer] {
            if (auto geometry = icon_ ? icon_() : std::nullopt) {
                say("tray " + rect(*geometry));
                timer->deleteLater();
            }
        });
        timer->start(20);
    }

    UI::ApplicationWindows real_;
    AppController& controller_;
    std::function<std::optional<QRect>()> icon_;
    bool mainWatched_ = false;
    bool editorWatched_ = false;
    bool popoverWatched_ = false;
    std::string lastFocus_;
};

}  // namespace

int main(int argc, char** argv) {
    return Application::run(argc, argv, "local.personal.Hushwright",
                            [](const ViewContext& context) { return std::make_unique<Watched>(context); });
}
