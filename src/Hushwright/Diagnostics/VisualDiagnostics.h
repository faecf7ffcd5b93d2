#pragma once
// The user-interface test modes: the fixture controller with fixed Japanese
// sample content, the off-screen renderer that turns one real view into a
// PNG file, and the "--render-ui" run that walks the scenario groups.
//
//   auto controller = VisualDiagnostics::makeController({.queue = queue});
//   VisualDiagnostics::render(scene, {960, 600}, /*dark=*/false, out / "履歴-light.png");
//   VisualDiagnostics::run(identity, "out");       // throws VisualDiagnostics::Error
//
// Main thread only. Waits (the 500 ms settle, the catalog refresh) run the
// Qt event loop, so the views' own main-thread work goes on meanwhile.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QSizeF>
#include <QString>
#include <QVariantMap>

#include "Hushwright/App/AppController.h"
#include "VoiceCore/Json.h"

namespace Hushwright::VisualDiagnostics {

// Every failure of the modes: a domain, a code and the text the dispatcher prints.
struct Error : std::exception {
    std::string domain;
    int code = 0;
    std::string description;
    Error(std::string_view domain, int code, std::string description)
        : domain(domain), code(code), description(std::move(description)) {}
    const char* what() const noexcept override { return description.c_str(); }
};

inline constexpr std::string_view errorDomain = "pamuli.VisualDiagnostics";
inline constexpr std::string_view inputStatusDomain = "pamuli.InputStatus";
inline constexpr std::string_view fileDomain = "pamuli.File";
inline constexpr int corruptFileCode = 259;
inline constexpr int writeUnknownCode = 512;
inline constexpr std::string_view guardDescription = "UI診断は.diagnostic IDの隔離コピーから実行してください。";
inline constexpr std::string_view catalogDescription = "欠損モデルを利用可能として扱いました。";

Error guardError();             // domain errorDomain, code 1
Error catalogError();           // domain errorDomain, code 2
Error inputStatusError();       // domain inputStatusDomain, code 1
Error assertionError();         // a bare assertion: corruptFileCode
Error writeUnknownError();      // no image or no PNG data

// --- Fixture controller ------------------------------------------------------------------

struct FixtureEnvironment {
    Platform::MainQueue& queue;
    // The bundle resource "ModelLocations.json"; none or unusable: no model paths.
    std::optional<std::filesystem::path> modelLocations{};
    // The present moment (the history's day starts from it).
    std::function<VoiceCore::Date()> now{};
};

// The resource inside the running copy: <bin>/../share/hushwright/ModelLocations.json.
std::filesystem::path bundledModelLocations();

// Start of the local day (localtime_r / mktime in the current zone) holding `moment`.
VoiceCore::Date startOfDay(VoiceCore::Date moment);

// A diagnostic controller holding the fixture dictionary, history, status
// text and model paths. It reads no settings and opens no store.
std::unique_ptr<AppController> makeController(const FixtureEnvironment& environment);

// --- Off-screen renderer -----------------------------------------------------------------

// One root view, ready to host: `qml` is the view's item (its imports are
// added) placed inside the frame, whose properties m0, m1 … hold `objects`
// and v0, v1 … `values`. `owned` lives until the render has let the view go
// (released last first).
struct Scene {
    QString qml;
    std::vector<QObject*> objects;
    std::vector<QVariant> values;
    std::vector<std::shared_ptr<void>> owned;
    // The views' reduce-motion environment value for this render.
    bool reducedMotion = false;
    // Padding on every edge; with `background` the frame is filled with the design's background.
    double padding = 0;
    bool background = false;
};

// "PAMULI_RENDER_FILTER" as the renderer reads it, afresh at every call; none when unset or empty.
std::optional<std::string> renderFilter();
// The file name passes the filter (a substring, case-sensitive).
bool passesFilter(const std::filesystem::path& destination);

// Hosts the scene in a window that is never shown, at `size` points and the
// device pixel ratio of the application, in the light or dark palette; lets
// it settle 500 ms, grabs it and writes the PNG atomically. Filtered out:
// returns at once. Throws Error (no image) or the write's error.
void render(Scene scene, QSizeF size, bool dark, const std::filesystem::path& destination);

// The settle: runs the event loop for `ms` of real time.
void settle(int ms);

// --- Benchmark file and check files -------------------------------------------------------

// The preview benchmark's entries; a missing, unreadable or malformed file,
// one that is not a regular file (a FIFO, a device) or is larger than
// largestBenchmarkBytes, or a top-level value that is not an array of
// objects, gives none.
inline constexpr std::size_t largestBenchmarkBytes = 4 * 1024 * 1024;
std::vector<VoiceCore::JsonValue> loadBenchmark(const std::filesystem::path& file);
// The text of the last entry of phase "partial" for `fixture`; empty when none or not a string.
std::string partial(const std::vector<VoiceCore::JsonValue>& entries, std::string_view fixture);

// Replaces `folder/name` with "PASS: " + text + line feed, atomically.
void writeCheck(const std::filesystem::path& folder, std::string_view name, std::string_view text);

// --- The rendering run --------------------------------------------------------------------

inline constexpr std::string_view renderChecks = "render-checks.txt";
inline constexpr std::string_view featureChecks = "feature-checks.txt";
inline constexpr std::string_view modelCatalogChecks = "model-catalog-checks.txt";
inline constexpr std::string_view finalCheckLine =
    "isolated rendering completed; no physical key or permission validation performed";

// The group prefixes, in the order the filter is compared with them.
inline constexpr std::string_view groupPrefixes[] = {"interaction-", "menu-",        "input-status-",
                                                     "partial-",     "confirmation-", "sidebar-",
                                                     "permissions-", "features-",     "motion-"};

// The onboarding sheet exists in this build (its scenarios are drawn).
bool setupViewAvailable();

// What a test may put in place of the controller's own rules.
struct RunHooks {
    // The indicator's input-result symbol for the controller (its own rule when empty).
    std::function<std::string(const AppController&)> inputCompletionSymbol{};
};

// Runs the mode for the running copy's `identity` into `folder` (relative:
// from the current directory). Throws Error.
void run(std::string_view identity, const std::string& folder, const RunHooks& hooks = {});

// Process entries of the launch dispatch: "--render-ui" (status 0 or 1, the
// failure on standard error) and "--preview-ui" (the main window on the fixture).
int renderMode(int argc, char** argv, std::string_view identity);
int previewMode(int argc, char** argv);

}  // namespace Hushwright::VisualDiagnostics
