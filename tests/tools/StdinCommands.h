#pragma once
// Commands on standard input, one a line, for the helper programs of the
// desktop tests. "quit" and the end of the input quit the application; every
// other line goes, trimmed, to the handler. Their answers go out with say().
//
//   StdinCommands commands([&](const QString& command) { if (command == "hide") hide(); });

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <functional>
#include <unistd.h>

// One line on standard output, flushed, so the test reads it at once.
inline void say(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class StdinCommands {
public:
    explicit StdinCommands(std::function<void(const QString&)> handle) : input_(STDIN_FILENO, QSocketNotifier::Read) {
        QObject::connect(&input_, &QSocketNotifier::activated, [this, handle = std::move(handle)] {
            char buffer[512];
            const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                QCoreApplication::quit();
                return;
            }
            pending_.append(buffer, static_cast<int>(n));
            qsizetype end;
            while ((end = pending_.indexOf('\n')) >= 0) {
                const QString command = QString::fromUtf8(pending_.left(end)).trimmed();
                pending_.remove(0, end + 1);
                if (command == "quit") QCoreApplication::quit();
                else handle(command);
            }
        });
    }

private:
    QSocketNotifier input_;
    QByteArray pending_;
};
