// A small Qt Widgets window that receives text from the insertion tests (and
// later desktop tests): a line edit, a multi-line edit, a password field and
// a read-only field, exposed over AT-SPI.
//
// Command line:  insertion_receiver [--menu-bar]
//   --menu-bar adds a menu bar that a lone Alt press and release focuses, as
//   in KDE's and the Windows style's programs.
//   Start it with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 (and DISPLAY, and the
//   D-Bus session whose accessibility bus the test reads).
// Standard output, one line each, flushed:
//   "ready"                        once the window is shown with the line edit focused
//   "<field>:<text>"               whenever a field's text changes; <field> is line, multi,
//                                  password or readonly; "\" is written "\\", a line feed "\n"
//   "focused:<field>"              after a focus command
//   "removed:line"                 after the remove command
//   "focused:menu"                 when the menu bar takes the keyboard focus
// Standard input, one command a line:
//   "focus <field>"                gives <field> the keyboard focus
//   "select line <text>"           sets the line edit's text, selected whole, and focuses it;
//                                  answers "selected:line"
//   "remove line"                  deletes the line edit, the multi-line edit focused
//   "quit"                         exits

#include <QApplication>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <map>

#include "StdinCommands.h"

namespace {

QString escaped(QString text) {
    text.replace("\\", "\\\\");
    text.replace("\n", "\\n");
    return text;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const bool menuBar = argc > 1 && QString(argv[1]) == "--menu-bar";
    // This style's menu bar answers a lone Alt.
    if (menuBar) QApplication::setStyle("windows");
    QWidget window;
    window.setWindowTitle("Hushwright receiver");
    auto* layout = new QVBoxLayout(&window);
    if (menuBar) {
        auto* bar = new QMenuBar;
        bar->addMenu("&File")->addAction("&Quit");
        bar->addMenu("&View")->addAction("&Toolbars");
        layout->setMenuBar(bar);
        QObject::connect(&app, &QApplication::focusChanged, [bar](QWidget*, QWidget* now) {
            if (now == bar) say("focused:menu");
        });
    }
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

    StdinCommands commands([&](const QString& command) {
        if (command.startsWith("focus ")) {
            auto it = fields.find(command.mid(6));
            if (it == fields.end())
                return;
            window.activateWindow();
            it->second->setFocus(Qt::OtherFocusReason);
            QTimer::singleShot(100, [name = it->first] { say("focused:" + name); });
        } else if (command == "remove line") {
            auto it = fields.find("line");
            if (it == fields.end())
                return;
            multi->setFocus(Qt::OtherFocusReason);
            delete it->second;
            fields.erase(it);
            line = nullptr;
            QTimer::singleShot(100, [] { say("removed:line"); });
        } else if (command.startsWith("select line ")) {
            if (!line)
                return;
            window.activateWindow();
            line->setFocus(Qt::OtherFocusReason);
            line->setText(command.mid(12));
            line->selectAll();
            QTimer::singleShot(100, [] { say("selected:line"); });
        }
    });

    window.resize(400, 300);
    window.show();
    window.activateWindow();
    line->setFocus(Qt::OtherFocusReason);
    QTimer::singleShot(300, [] { say("ready"); });
    return app.exec();
}
