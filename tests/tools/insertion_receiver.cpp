// A small Qt Widgets window that receives text from the insertion tests (and
// later desktop tests): a line edit, a multi-line edit, a password field and
// a read-only field, exposed over AT-SPI.
//
// Command line:  insertion_receiver
//   Start it with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 (and DISPLAY, and the
//   D-Bus session whose accessibility bus the test reads).
// Standard output, one line each, flushed:
//   "ready"                        once the window is shown with the line edit focused
//   "<field>:<text>"               whenever a field's text changes; <field> is line, multi,
//                                  password or readonly; "\" is written "\\", a line feed "\n"
//   "focused:<field>"              after a focus command
// Standard input, one command a line:
//   "focus <field>"                gives <field> the keyboard focus
//   "quit"                         exits

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <map>
#include <unistd.h>

namespace {

void say(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QString escaped(QString text) {
    text.replace("\\", "\\\\");
    text.replace("\n", "\\n");
    return text;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Hushwright receiver");
    auto* layout = new QVBoxLayout(&window);
    auto* line = new QLineEdit;
    auto* multi = new QPlainTextEdit;
    auto* password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    auto* readonly = new QLineEdit("fixed");
    readonly->setReadOnly(true);
    line->setAccessibleName("line");
    multi->setAccessibleName("multi");
    password->setAccessibleName("password");
    readonly->setAccessibleName("readonly");
    for (QWidget* w : {static_cast<QWidget*>(line), static_cast<QWidget*>(multi),
                       static_cast<QWidget*>(password), static_cast<QWidget*>(readonly)})
        layout->addWidget(w);
    std::map<QString, QWidget*> fields{
        {"line", line}, {"multi", multi}, {"password", password}, {"readonly", readonly}};

    QObject::connect(line, &QLineEdit::textChanged, [](const QString& t) { say("line:" + escaped(t)); });
    QObject::connect(password, &QLineEdit::textChanged,
                     [](const QString& t) { say("password:" + escaped(t)); });
    QObject::connect(readonly, &QLineEdit::textChanged,
                     [](const QString& t) { say("readonly:" + escaped(t)); });
    QObject::connect(multi, &QPlainTextEdit::textChanged,
                     [multi] { say("multi:" + escaped(multi->toPlainText())); });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[512];
        auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, static_cast<int>(n));
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            QString command = QString::fromUtf8(pending.left(end)).trimmed();
            pending.remove(0, end + 1);
            if (command == "quit")
                app.quit();
            if (command.startsWith("focus ")) {
                auto it = fields.find(command.mid(6));
                if (it == fields.end())
                    continue;
                window.activateWindow();
                it->second->setFocus(Qt::OtherFocusReason);
                QTimer::singleShot(100, [name = it->first] { say("focused:" + name); });
            }
        }
    });

    window.resize(400, 300);
    window.show();
    window.activateWindow();
    line->setFocus(Qt::OtherFocusReason);
    QTimer::singleShot(300, [] { say("ready"); });
    return app.exec();
}
