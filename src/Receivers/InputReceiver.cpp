// The input receiver that the dedicated input probe launches: one line edit,
// focused in its front window, which accessibility tools find by its name
// "pamuli.synthetic.input" (Qt 6.4 exports no accessible id). Its progress
// goes to "receiver.json" in the probe folder given as the only argument.
//
//   Receiver /run/user/1000/pamuli-crossapp-<UUID>
//
// "ready" once the field is focused and waiting, "firstMatched" once it holds
// the first test text; after the probe creates "next-stage" the field is
// emptied and "secondReady" written, then "secondMatched" for the second text.
// It quits on an ordinary termination request.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QSaveFile>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>


namespace {

constexpr auto firstText = "pamuli AX test";
constexpr auto secondText = "pamuli paste test";

class Receiver : public QWidget {
public:
    explicit Receiver(QString folder) : folder_(std::move(folder)) {
        setWindowTitle("Pamuli Input Receiver");
        auto* layout = new QVBoxLayout(this);
        field_ = new QLineEdit(this);
        field_->setAccessibleName("pamuli.synthetic.input");
        field_->setMinimumWidth(360);
        layout->addWidget(field_);
        connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) { changed(text); });
        connect(&poll_, &QTimer::timeout, this, [this] { tick(); });
        poll_.start(50);
    }

private:
    void tick() {
        if (!report_.contains("ready") && isActiveWindow() && field_->hasFocus()) {
            report_["ready"] = true;
            write();
        }
        if (report_.value("firstMatched").toBool() && !report_.contains("secondReady") &&
            QFileInfo::exists(QDir(folder_).filePath("next-stage"))) {
            field_->clear();
            field_->setFocus();
            report_["secondReady"] = true;
            write();
        }
    }
    void changed(const QString& text) {
        if (!report_.contains("secondReady") && text == firstText && !report_.contains("firstMatched")) {
            report_["firstMatched"] = true;
            write();
        } else if (report_.contains("secondReady") && text == secondText && !report_.contains("secondMatched")) {
            report_["secondMatched"] = true;
            write();
        }
    }
    void write() {
        QSaveFile file(QDir(folder_).filePath("receiver.json"));
        if (!file.open(QIODevice::WriteOnly)) return;
        file.write(QJsonDocument(report_).toJson(QJsonDocument::Compact));
        file.commit();
    }

    QString folder_;
    QLineEdit* field_ = nullptr;
    QJsonObject report_;
    QTimer poll_;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (app.arguments().size() != 2) return 2;
    Receiver receiver(app.arguments().at(1));
    receiver.show();
    receiver.raise();
    receiver.activateWindow();
    return app.exec();
}
