// The application's insertion road in a process of its own, on a Qt event
// loop as the application runs it: the target captured through AT-SPI when
// "recording" starts, the text delivered through the dictation session and the
// guarded inserter, then the field read back. Should the loop hang, it hangs
// here, where the desktop test can end it.
//
// Command line:  guarded_insertion <pid> <text>   (with DISPLAY and the test's session bus)
// Standard output, one line each, flushed:
//   "captured"                       the process's focused field became a permitted target
//   "dispatched" | "blocked <text>"  the inserter's result
//   "value:<text>"                   the field's text, read back once the result is in
// Exit status 0 after the read-back (the text, or what the field held after a
// minute), 1 when no permitted target showed within a minute.

#include <QApplication>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "Hushwright/Input/DictationInputSession.h"
#include "Hushwright/UI/QtMainQueue.h"
#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/X11Desktop.h"
#include "Platform/Linux/X11Pasteboard.h"
#include "StdinCommands.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const auto pid = static_cast<std::int32_t>(std::atoi(argv[1]));
    const std::string text = argv[2];
    QApplication app(argc, argv);
    Hushwright::UI::QtMainQueue queue;
    Platform::AtspiAccessibility accessibility;
    Platform::X11Workspace workspace;
    Platform::X11Pasteboard board;
    Platform::X11SyntheticInput input;
    const Hushwright::InputServices services{accessibility, workspace};
    Hushwright::SafeInsertion insertion(
        queue, Hushwright::SelectionInsertionEnvironment::system(services, board, input));
    std::unique_ptr<Hushwright::DictationInputSession> session;
    Platform::Future<Hushwright::SafeInsertion::Result> delivered;

    // Until the field shows the text (the receiver pastes when it gets to it), or a minute.
    QTimer readBack;
    QObject::connect(&readBack, &QTimer::timeout, [&, giveUp = std::chrono::steady_clock::time_point{}]() mutable {
        if (giveUp == std::chrono::steady_clock::time_point{})
            giveUp = std::chrono::steady_clock::now() + 1min;
        const auto target = Hushwright::InputTarget::capture(services, false);
        const auto value = target.element ? target.element->attribute(Platform::AXAttribute::value).string()
                                          : std::nullopt;
        if (value != text && std::chrono::steady_clock::now() < giveUp)
            return;
        readBack.stop();
        say(QString::fromStdString("value:" + value.value_or("")));
        QCoreApplication::exit(0);
    });
    // Polled on the loop, as a key press would come, so the loop runs between reads.
    QTimer poll;
    const auto giveUp = std::chrono::steady_clock::now() + 1min;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const auto target = Hushwright::InputTarget::capture(services, false);
        if (target.processID != pid || !target.permitted) {
            if (std::chrono::steady_clock::now() > giveUp)
                QCoreApplication::exit(1);
            return;
        }
        poll.stop();
        say("captured");
        session = std::make_unique<Hushwright::DictationInputSession>(
            true, [] { return std::uint64_t{0}; }, nullptr, nullptr, nullptr, nullptr, &services);
        delivered = session->deliver(text, true, false, insertion);
        delivered.then([&](const auto& outcome) {
            const auto& result = outcome.value();
            say(result.isDispatched() ? QString("dispatched")
                                      : QString::fromStdString("blocked " + result.message));
            readBack.start(50);
        });
    });
    poll.start(50);
    return app.exec();
}
