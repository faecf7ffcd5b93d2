/*
 * Builds the fixture controller, turns QML scenes into PNG files and handles the small text and
 * JSON files around a rendering run. render() wraps a scene's QML in a frame, hosts it in a hidden
 * window, lets the event loop run, grabs the picture and writes it. The palette lives in the
 * process-wide design object, so render() sets it before building the view and returns it to light
 * afterwards, on the failure path too. The QML engine is shared by successive renders. File
 * failures leave render() and writeCheck() as Error values carrying a domain and code.
 */
#include "Hushwright/Diagnostics/VisualDiagnostics.h"

#include <QBuffer>
#include <QEventLoop>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "Hushwright/App/AppSettings.h"
#include "Hushwright/Diagnostics/VisualScenes.h"
#include "Hushwright/Input/ShortcutMonitor.h"
#include "Hushwright/UI/DesktopAppearance.h"
#include "Hushwright/UI/PamuliDesign.h"
#include "Hushwright/UI/QmlModule.h"
#include "Hushwright/Update/UpdateFiles.h"
#include "Platform/BoundedFile.h"
#include "Platform/KeyEventSource.h"

namespace Hushwright::VisualDiagnostics {

namespace fs = std::filesystem;
using VoiceCore::JsonValue;

Error guardError() { return {errorDomain, 1, std::string(guardDescription)}; }
Error catalogError() { return {errorDomain, 2, std::string(catalogDescription)}; }
Error inputStatusError() { return {inputStatusDomain, 1, "入力結果の表示が検証に合いません（pamuli.InputStatus 1）"}; }
Error assertionError() { return {fileDomain, corruptFileCode, "描画の前提が成り立ちません（ファイルの内容が正しくありません）"}; }
Error writeUnknownError() { return {fileDomain, writeUnknownCode, "画像を書き出せませんでした"}; }

namespace {

// A key source that offers nothing: the fixture controller listens to no keyboard.
class NoKeyEvents final : public Platform::KeyEventSource {
public:
    std::shared_ptr<Platform::KeyEventTap> createListenOnlyTap(std::uint64_t, Callback) override { return nullptr; }
    std::optional<std::vector<Platform::TapDescription>> installedTaps() override { return std::nullopt; }
    bool listenPreflight() override { return false; }
    bool keyState(std::uint16_t) override { return false; }
    std::uint64_t flagsState() override { return 0; }
};

// A single function-local instance, so the reference handed to a shortcut monitor stays valid
// after makeController() has returned.
NoKeyEvents& noKeyEvents() {
    static NoKeyEvents source;
    return source;
}


VoiceCore::DictionaryEntry entry(std::string reading, std::string replacement) {
    VoiceCore::DictionaryEntry e;
    e.id = VoiceCore::UUID::random();
    e.reading = std::move(reading);
    e.replacement = std::move(replacement);
    e.category = "General";
    e.enabled = true;
    e.origin = VoiceCore::DictionaryOrigin::manual;
    return e;
}

// The raw, normalised, final and initial texts are identical, and start equals finish, so the row
// shows `text` whichever stage a view reads.
VoiceCore::TranscriptRecord historyRecord(VoiceCore::Date at, const std::string& text) {
    VoiceCore::TranscriptRecord r;
    r.id = VoiceCore::UUID::random();
    r.startedAt = at;
    r.finishedAt = at;
    r.rawText = r.normalizedText = r.finalText = text;
    r.initialFinalText = text;
    r.engine = VoiceCore::EngineID::whisperTurbo;
    r.modelPath = "";
    r.processingMilliseconds = 500;
    r.insertionResult = VoiceCore::InsertionResult::notAttempted;
    return r;
}

}  // namespace

// Goes two levels up from the resolved executable: /opt/app/bin/hushwright gives
// /opt/app/share/hushwright/ModelLocations.json. The error_code overload keeps a failed link read
// from throwing.
fs::path bundledModelLocations() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return self.parent_path().parent_path() / "share" / "hushwright" / "ModelLocations.json";
}

VoiceCore::Date startOfDay(VoiceCore::Date moment) {
    // floor rather than a plain cast, because a cast truncates towards zero: -0.5 s must become
    // -1, which is still in 1969 UTC, not 0.
    const std::time_t seconds = std::time_t(std::floor(moment.unixSeconds()));
    std::tm local{};
    localtime_r(&seconds, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;  // the zone decides whether midnight was summer time
    return VoiceCore::Date::fromUnixSeconds(double(std::mktime(&local)));
}


std::unique_ptr<AppController> makeController(const FixtureEnvironment& environment) {
    Platform::MainQueue& queue = environment.queue;
    ServiceFactory factory;
    // The lambda refers to the caller's queue, so that queue must outlive the controller and its
    // services.
    factory.makeShortcutMonitor = [&queue] { return std::make_unique<ShortcutMonitor>(queue, noKeyEvents()); };
    ControllerServices services{.mainQueue = queue, .factory = std::move(factory)};
    const auto now = environment.now ? environment.now : fixtureClock();
    services.now = now;
    auto controller = std::make_unique<AppController>(std::move(services), true);

    if (environment.modelLocations) {
        // A location file that yields nothing leaves the controller's settings as they were; there
        // is no error to handle here.
        if (auto paths = AppSettings::readModelLocations(*environment.modelLocations)) {
            AppSettings settings = controller->settings();
            settings.modelPaths = std::move(*paths);
            controller->setSettings(std::move(settings));
        }
    }
    // The key a fresh installation on Linux starts on, not the record's Fn.
    {
        AppSettings settings = controller->settings();
        settings.shortcut = RecordingKey::rightOption;
        controller->setSettings(std::move(settings));
    }
    controller->setDictionary({entry("ネクストジェイエス", "Next.js"), entry("クラウドフレア", "Cloudflare")});
    controller->setCorrectionAIStatus("診断用表示 · 手動で確認");

    static const char* const texts[] = {
        "Next.jsのアップデートを進めています。\n\n認証まわりを整理して、明日の定例までに動作確認を終える予定です。",
        "明日の定例は15時からでお願いします。",
        "Cloudflare Workersで認証処理を追加してください。",
        "確認ありがとうございます。この方向で進めましょう。",
        "議事録を共有しました。気になる点があればコメントをお願いします。",
    };
    // Three rows of today, newest first and all before the moment of rendering
    // (spread since midnight when it is early), and two of the day before.
    const VoiceCore::Date moment = now();
    const VoiceCore::Date dayStart = startOfDay(moment);
    const double sinceMidnight = moment.unixSeconds() - dayStart.unixSeconds();
    // The limit is 8400 s, the distance of the third row from now, so the late formula cannot fall
    // before midnight. At 12:00 the rows land at 11:40, 10:40 and 9:40. At 01:00, 3600 s are split
    // into quarters instead: 00:45, 00:30 and 00:15.
    const bool early = sinceMidnight < 1200 + 3600 * 2;
    std::vector<VoiceCore::TranscriptRecord> records;
    for (int i = 0; i < 5; ++i) {
        // Used by the last two rows: i = 3 gives -21600 s and i = 4 gives -25200 s, that is 18:00
        // and 17:00 of the day before when no clock change lies between.
        double offset = -10800.0 - 3600 * i;
        if (i < 3) offset = early ? sinceMidnight * (3 - i) / 4 : sinceMidnight - 1200 - 3600 * i;
        records.push_back(historyRecord(dayStart.addingSeconds(offset), texts[i]));
    }
    controller->setRecords(std::move(records));
    controller->setLearningCandidates({});
    return controller;
}

// --- Renderer --------------------------------------------------------------------------------

std::optional<std::string> renderFilter() {
    const char* value = std::getenv("PAMULI_RENDER_FILTER");
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// Looks at the file name alone, not its folder. The run compares the same variable with its group
// prefixes, so "menu-" both picks the menu group and lets that group's file names through.
bool passesFilter(const fs::path& destination) {
    const auto filter = renderFilter();
    return !filter || destination.filename().string().find(*filter) != std::string::npos;
}

// A nested event loop, not a sleep: timers, animations and queued calls go on during the wait, so
// state may change before this returns.
void settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

namespace {

QQmlEngine& renderEngine() {
    // Held by a plain pointer and not deleted, so no static destructor touches the engine after
    // the application object has gone.
    static QQmlEngine* engine = [] {
        auto* made = new QQmlEngine;
        UI::prepareEngine(*made);
        return made;
    }();
    return *engine;
}

// The palette the render asks for; the desktop's animation setting is kept.
void useAppearance(bool dark, bool reducedMotion) {
    // Read once per process; a later change of the desktop's setting does not reach subsequent
    // renders.
    static const std::optional<bool> animations = UI::makeGSettingsAppearance()->enableAnimations();
    auto& design = UI::PamuliDesign::instance();
    design.setDesktop(std::make_unique<UI::FixedDesktopAppearance>(dark ? "prefer-dark" : "default", animations));
    design.setDiagnosticReducedMotion(reducedMotion);
}

// Declares the properties that render() fills by the same names, so both loops must number alike:
// two objects and one value give m0, m1 and v0. The texts go in through one multi-argument arg()
// call, which replaces the markers in a single pass, so a "%1" inside the scene's own QML stays
// untouched.
QString frameQml(const Scene& scene) {
    QString properties;
    for (std::size_t i = 0; i < scene.objects.size(); ++i)
        properties += QStringLiteral("    property QtObject m%1\n").arg(i);
    for (std::size_t i = 0; i < scene.values.size(); ++i)
        properties += QStringLiteral("    property var v%1\n").arg(i);
    return QStringLiteral(
               "import QtQuick\nimport QtQuick.Layouts\nimport Hushwright.UI\n"
               "Rectangle {\n    id: frame\n%1"
               "    color: %2\n"
               "    Item {\n        id: inset\n        anchors.fill: parent\n        anchors.margins: %3\n"
               "%4\n    }\n}\n")
        .arg(properties, scene.background ? QStringLiteral("PamuliDesign.background") : QStringLiteral("\"transparent\""),
             QString::number(scene.padding), scene.qml);
}

}  // namespace

void render(Scene scene, QSizeF size, bool dark, const fs::path& destination) {
    if (!passesFilter(destination)) return;

    useAppearance(dark, scene.reducedMotion);
    QQmlEngine& engine = renderEngine();
    QQmlComponent component(&engine);
    component.setData(frameQml(scene).toUtf8(), QUrl(QStringLiteral("qrc:/Hushwright/UI/DiagnosticFrame.qml")));
    QVariantMap initial;
    for (std::size_t i = 0; i < scene.objects.size(); ++i)
        initial.insert(QStringLiteral("m%1").arg(i), QVariant::fromValue(scene.objects[i]));
    for (std::size_t i = 0; i < scene.values.size(); ++i) initial.insert(QStringLiteral("v%1").arg(i), scene.values[i]);
    // Keeps the engine's garbage collector from deleting models that C++ still holds.
    for (QObject* object : scene.objects) QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    std::unique_ptr<QObject> made(component.createWithInitialProperties(initial));
    auto* root = qobject_cast<QQuickItem*>(made.get());
    // Null when the QML does not compile or its root is no QQuickItem. The palette is put back
    // before throwing, as after a successful render.
    if (!root) {
        made.reset();
        useAppearance(false, false);
        throw Error(fileDomain, writeUnknownCode,
                    "画面を組み立てられませんでした: " + component.errorString().toStdString());
    }

    QQuickWindow window;
    window.setFlags(Qt::FramelessWindowHint);
    window.setColor(Qt::transparent);
    window.resize(size.toSize());
    // Sets the visual parent only. `made` still owns the item and must release it while the window
    // exists.
    root->setParentItem(window.contentItem());
    root->setSize(size);
    settle(500);
    window.contentItem()->polish();

    const QImage image = window.grabWindow();
    QByteArray png;
    // A failed grab leaves `png` empty. The throw waits until the view and its models are released
    // and the palette is restored.
    if (!image.isNull()) {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
    }
    // The view goes before its models; the palette returns to light for the next one.
    made.reset();
    while (!scene.owned.empty()) scene.owned.pop_back();
    useAppearance(false, false);
    if (image.isNull() || png.isEmpty()) throw writeUnknownError();
    // system_error is caught first because it also derives from std::exception; its own error
    // number becomes the code, where other failures get writeUnknownCode.
    try {
        UpdateFiles::writeAtomically(destination, std::string_view(png.constData(), std::size_t(png.size())));
    } catch (const std::system_error& e) {
        throw Error(fileDomain, e.code().value(), e.what());
    } catch (const std::exception& e) {
        throw Error(fileDomain, writeUnknownCode, e.what());
    }
}

// --- Benchmark and check files ---------------------------------------------------------------

std::vector<JsonValue> loadBenchmark(const fs::path& file) {
    std::string text;
    try {
        text = Platform::readBoundedFile(file, largestBenchmarkBytes);
    } catch (const fs::filesystem_error&) {
        return {};
    }
    JsonValue value = JsonValue::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_array()) return {};
    std::vector<JsonValue> entries;
    for (auto& element : value) {
        // One element that is not an object rejects the whole file, including entries already
        // collected, so callers see either a full list or none.
        if (!element.is_object()) return {};
        entries.push_back(std::move(element));
    }
    return entries;
}

// Walks backwards, so with two "partial" entries for "ja" the later one wins. That match ends the
// search even if its text is missing or no string: the result is then empty, not the older entry's
// text.
std::string partial(const std::vector<JsonValue>& entries, std::string_view fixture) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const auto phase = it->find("phase");
        const auto name = it->find("fixture");
        if (phase == it->end() || !phase->is_string() || phase->get<std::string>() != "partial") continue;
        if (name == it->end() || !name->is_string() || name->get<std::string>() != fixture) continue;
        const auto text = it->find("text");
        return text != it->end() && text->is_string() ? text->get<std::string>() : std::string();
    }
    return {};
}

// Callers reach this after their drawing and checks have gone through; an earlier failure throws
// first and leaves no new PASS line.
void writeCheck(const fs::path& folder, std::string_view name, std::string_view text) {
    const std::string line = "PASS: " + std::string(text) + "\n";
    try {
        UpdateFiles::writeAtomically(folder / name, line);
    } catch (const std::system_error& e) {
        throw Error(fileDomain, e.code().value(), e.what());
    } catch (const std::exception& e) {
        throw Error(fileDomain, writeUnknownCode, e.what());
    }
}

}  // namespace Hushwright::VisualDiagnostics
