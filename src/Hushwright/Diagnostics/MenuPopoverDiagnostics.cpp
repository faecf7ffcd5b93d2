/*
 * Runs the menu popover through a fixed script and keeps what it saw as a JSON receipt. The
 * controller, tray icon, popover window and coordinator are wired together first; the script then
 * sends keys through the coordinator or changes the controller's state, lets the event loop turn,
 * and reads the effect back from diagnosticState(). Verdicts gather in one object that decides the
 * exit status once the receipt is written. Each step starts from the open or closed popover the
 * previous one left, so adding, moving or removing a toggle changes what the later checks mean.
 */
#include "Hushwright/Diagnostics/MenuPopoverDiagnostics.h"

#include <QApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <vector>

#include "Hushwright/App/Application.h"
#include "Hushwright/App/LaunchMode.h"
#include "Hushwright/UI/DesignTokens.h"
#include "Hushwright/UI/Images.h"
#include "Hushwright/UI/MenuPopover.h"
#include "Hushwright/UI/PopoverWindow.h"
#include "Hushwright/UI/QmlModule.h"
#include "Hushwright/UI/StatusIconPlace.h"
#include "Hushwright/Update/UpdateFiles.h"
#include "Platform/KeyEventSource.h"

namespace Hushwright::MenuPopoverDiagnostics {

namespace {

namespace fs = std::filesystem;

// The script's pause; the popover and the coordinator work meanwhile.
void wait() {
    // The nested loop keeps timers and posted events running, which a plain sleep would hold back.
    // State read before a wait can therefore be stale after it.
    QEventLoop loop;
    QTimer::singleShot(150, &loop, &QEventLoop::quit);
    loop.exec();
}

// A missing key and a value of another type both read as false, so a check that expects false
// cannot rely on this alone.
bool boolean(const QVariantMap& state, const char* key) {
    const auto it = state.find(key);
    return it != state.end() && it->typeId() == QMetaType::Bool && it->toBool();
}

// A size reading that holds a number, else none.
std::optional<double> number(const QVariantMap& state, const char* key) {
    const auto it = state.find(key);
    if (it == state.end()) return std::nullopt;
    const auto type = it->typeId();
    if (type != QMetaType::Double && type != QMetaType::Float && type != QMetaType::Int &&
        type != QMetaType::LongLong && type != QMetaType::UInt && type != QMetaType::ULongLong)
        return std::nullopt;
    return it->toDouble();
}

// None means the key is missing or is no string, which keeps that case apart from an empty text.
std::optional<QString> text(const QVariantMap& state, const char* key) {
    const auto it = state.find(key);
    if (it == state.end() || it->typeId() != QMetaType::QString) return std::nullopt;
    return it->toString();
}

// The running copy's short version, none when the build carries none.
std::optional<QString> bundleShortVersion() {
    const QString version = UI::appShortVersion();
    return version == QStringLiteral("—") ? std::nullopt : std::optional(version);
}

// The width must be exactly 320 and the height at most 400: 320 by 400 passes, 320 by 401 fails,
// and so does a snapshot lacking either number.
bool keepsGeometry(const QVariantMap& snapshot) {
    const auto width = number(snapshot, "width");
    const auto height = number(snapshot, "height");
    return width && height && *width == 320 && *height <= 400;
}

// Every exception, from creating the folder or from writing, becomes false, so run() still prints
// its line and closes the windows.
bool writeReceipt(const fs::path& folder, const QJsonObject& receipt) {
    try {
        fs::create_directories(folder);
        const QByteArray bytes = QJsonDocument(receipt).toJson(QJsonDocument::Indented);
        UpdateFiles::writeAtomically(folder / receiptName, std::string_view(bytes.constData(), bytes.size()));
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

int run(const std::string& folder, std::string_view identity, Platform::MainQueue& queue,
        const ControllerMaker& makeController, std::ostream* out) {
    std::ostream& said = out ? *out : std::cout;
    // Refused before a controller or an icon exists; mode() tests the same, but run() can also be
    // called directly.
    if (identity != LaunchMode::diagnosticIdentity) return 2;

    auto controller = makeController(queue);
    controller->setMicrophoneAllowed(true);
    controller->setAccessibilityAllowed(true);
    controller->setShortcutAvailable(true);

    // Without a tray host the icon has nowhere to live: there is no button.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return 2;
    QSystemTrayIcon tray(UI::statusIcon());
    tray.setToolTip("t");  // the brand word's initial stands in for the button's title
    // Twenty waits of 150 ms give the icon about three seconds. Running out does not end the
    // script; statusItemAnchorReady records the outcome.
    tray.show();
    // The tray host embeds the icon asynchronously; the script starts once it sits there.
    for (int i = 0; i < 20 && !UI::statusIconPlace(tray); ++i) wait();

    // The place is looked up anew at each call. The callback refers to the tray, which is declared
    // earlier and so outlives the popover.
    UI::PopoverWindow popover([&tray] { return UI::statusIconPlace(tray); });
    UI::MenuPopoverCoordinator coordinator(*controller, &popover, [] {}, UI::PopoverSelection{}, queue);
    // Closes the circle: the coordinator already holds the popover's address, and now the popover
    // learns of its coordinator.
    popover.attach(coordinator);

    const bool diagnostic = controller->diagnostic();
    auto key = [&](std::uint16_t code, std::uint64_t flags) {
        // With a controller that is not diagnostic no key reaches the coordinator, and the checks
        // on handled keys fail.
        return diagnostic ? coordinator.handleKey(code, flags) : false;
    };
    auto shown = [&] { return boolean(coordinator.diagnosticState(), "shown"); };

    QJsonObject checks;
    QJsonArray notApplicable;
    // Inserting a name twice would overwrite the first verdict, so each check needs a name of its
    // own.
    auto check = [&checks](const char* name, bool value) { checks.insert(name, value); };
    // A step whose action the popover does not offer has no verdict: null, and named in the receipt.
    auto skip = [&](std::initializer_list<const char*> names) {
        for (const char* name : names) {
            checks.insert(name, QJsonValue::Null);
            notApplicable.append(name);
        }
    };
    QJsonArray geometries;
    std::vector<QVariantMap> snapshots;
    // Each reading is kept twice: as a map for the geometry check, which picks by index, and as
    // JSON for the receipt.
    auto snapshot = [&] {
        snapshots.push_back(coordinator.diagnosticState());
        geometries.append(QJsonObject::fromVariantMap(snapshots.back()));
    };

    wait();
    check("statusItemAnchorReady", UI::statusIconPlace(tray).has_value());
    coordinator.toggle();
    wait();
    check("manualOpen", shown());
    check("transientOutsideClickPolicy", boolean(coordinator.diagnosticState(), "transient"));
    // Both sides are optional, so a state without a version text matches a build that carries
    // none.
    check("actualVersion", text(coordinator.diagnosticState(), "version") == bundleShortVersion());
    snapshot();
    // Without the expand row Shift-Tab would land on another row and Return would run it (quit, say).
    const auto offered = coordinator.availableActions();
    if (std::find(offered.begin(), offered.end(), UI::MenuPopoverAction::expand) == offered.end()) {
        skip({"shiftTabHandled", "expansionFocused", "returnHandled", "expanded", "spaceHandled", "spaceCollapsed"});
    } else {
        // The handled checks only tell that the coordinator took the key; its effect is read from
        // the state separately, here as the focus.
        check("shiftTabHandled", key(48, Platform::KeyEvents::shiftFlag));
        check("expansionFocused", text(coordinator.diagnosticState(), "focus") == QString("expand"));
        check("returnHandled", key(36, 0));
        wait();
        check("expanded", boolean(coordinator.diagnosticState(), "expanded"));
        check("spaceHandled", key(49, 0));
        {
            // Asks for a real false, since negating boolean() would also pass when the key is
            // missing.
            const auto state = coordinator.diagnosticState();
            const auto it = state.find("expanded");
            check("spaceCollapsed", it != state.end() && it->typeId() == QMetaType::Bool && !it->toBool());
        }
        // Presses the same key again before the long-text snapshot; no check records the result.
        key(49, 0);
    }
    if (!controller->records().empty()) {
        // Works on a copy and hands it back through setRecords(). The text becomes 400 times 28,
        // or 11,200 characters.
        auto records = controller->records();
        std::string longText;
        for (int i = 0; i < 400; ++i) longText += "pamuli long synthetic text. ";
        records.front().finalText = std::move(longText);
        controller->setRecords(std::move(records));
    }
    wait();
    snapshot();
    // Both readings must keep the limits, but they are not compared with each other, so the height
    // may differ between them.
    check("longTextKeepsGeometry", keepsGeometry(snapshots[0]) && keepsGeometry(snapshots[1]));
    check("escapeHandled", key(53, 0));
    // No wait comes before this reading: the state must report the closing as soon as the key has
    // been handled.
    check("escapeClosed", !shown());
    controller->setState(AppController::State::completed);
    controller->setLastInputRequested(true);
    wait();
    check("completionDoesNotAutoOpen", !shown());
    // Escape closed the popover, so this toggle opens it again; recordingClosesPopover needs an
    // open one to prove anything.
    coordinator.toggle();
    wait();
    controller->setState(AppController::State::recording);
    wait();
    check("recordingClosesPopover", !shown());
    controller->setState(AppController::State::idle);
    coordinator.toggle();
    wait();
    check("commandCommaHandled", key(43, Platform::KeyEvents::commandFlag));
    wait();
    check("settingsActionClosedPopover", !shown() && controller->page() == AppController::Page::settings);

    // The six false entries are constants describing the script; nothing measures them.
    QJsonObject receipt{{"checks", checks},
                        {"geometries", geometries},
                        {"notApplicable", notApplicable},
                        {"realKeyboardEventsGenerated", false},
                        {"generalClipboardAccessed", false},
                        {"selectedUserTextRead", false},
                        {"microphoneUsed", false},
                        {"outsideClickPhysicallyTested", false},
                        {"VoiceOverAudiblyTested", false}};
    int status;
    if (!writeReceipt(folder, receipt)) {
        said << writeFailLine << "\n" << std::flush;
        status = 1;
    } else {
        bool all = true;
        // Null counts as passed, so a run that skips the six expansion checks and holds all the
        // others still ends with 0.
        for (auto it = checks.begin(); it != checks.end(); ++it) all = all && (it.value().isNull() || it.value().toBool());
        said << (all ? passLine : failLine) << "\n" << std::flush;
        status = all ? 0 : 1;
    }

    coordinator.closePopover();
    coordinator.clear();
    tray.hide();
    // The application does not quit by itself when its last window closes, so leftover windows are
    // closed by hand.
    for (QWindow* window : QGuiApplication::topLevelWindows()) window->close();
    return status;
}

int mode(int argc, char** argv, std::string_view identity, const ControllerMaker& makeController) {
    if (identity != LaunchMode::diagnosticIdentity) return 2;
    // Without a display there is no status area, so no status button.
    if (!Application::hasDisplay()) return 2;
    QApplication app(argc, argv);
    // The script closes the popover several times; by default closing the last window could make
    // the application quit midway.
    app.setQuitOnLastWindowClosed(false);
    return UI::runWithViews(app, [&](Platform::MainQueue& queue) { return run(argv[2], identity, queue, makeController); });
}

} // namespace Hushwright::MenuPopoverDiagnostics
