/*
 * Walks the fixture controller through fixed states and draws the resulting views into PNG files,
 * or opens the main window on the same fixture. run() checks the identity, prepares the folder and
 * builds the controller; a Run object then either executes one group of scenarios or the default
 * set, depending on the render filter. Scenarios share one mutable controller, so a picture
 * depends on the setters called before it, and loops reset what an earlier turn changed. Pictures
 * go through draw() to render(), whose exceptions end the run. The text check files are written
 * after the checks they report.
 */
#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>

#include <fstream>
#include <iostream>

#include "Hushwright/App/Application.h"
#include "Hushwright/Diagnostics/VisualDiagnostics.h"
#include "Hushwright/Diagnostics/VisualScenes.h"
#include "Hushwright/Recognition/ModelCatalog.h"
#include "Hushwright/UI/ApplicationWindows.h"
#include "Hushwright/UI/MainWindow.h"
#include "Hushwright/UI/QmlModule.h"
#include "Hushwright/UI/QtMainQueue.h"

namespace Hushwright::VisualDiagnostics {

namespace fs = std::filesystem;
using State = AppController::State;
using Page = AppController::Page;
using VoiceCore::EngineID;
using VoiceCore::InsertionResult;
using Outcome = PermissionCheckFeedback::Outcome;
using Modifiers = VoiceCore::ShortcutRegistrationState::Modifiers;

bool setupViewAvailable() { return true; }

namespace {

std::string word(bool dark) { return dark ? "dark" : "light"; }
// Differs from the fixture's dictionary entries in its origin, and leaves category and the enabled
// flag at the type's defaults.
VoiceCore::DictionaryEntry learned(std::string reading, std::string replacement) {
    VoiceCore::DictionaryEntry e;
    e.id = VoiceCore::UUID::random();
    e.reading = std::move(reading);
    e.replacement = std::move(replacement);
    e.origin = VoiceCore::DictionaryOrigin::learned;
    return e;
}
// The indicator's own panel: the pill sits at its bottom centre, the copy-only card at its full width.
constexpr QSize hudSize{400, 220};
std::string number(int value) { return std::to_string(value); }
std::string pageName(Page page) { return std::string(AppController::rawValue(page)); }

// Four plain booleans, easy to swap: evidence(false, true, true, true) means no listen preflight,
// but accessibility trusted, the tap enabled and the recording key seen.
VoiceCore::PermissionEvidence evidence(bool listen, bool trusted, bool tap, bool observed) {
    return {.listenPreflight = listen, .accessibilityTrusted = trusted, .keyboardTapEnabled = tap,
            .recordingKeyObserved = observed};
}

// Copies the settings and replaces the whole path map, so engines left out of `paths` lose their
// path. It does not wait for the model catalogue; callers follow it with refreshCatalog().
void setModelPaths(AppController& controller, std::map<std::string, std::string> paths) {
    AppSettings settings = controller.settings();
    settings.modelPaths = std::move(paths);
    controller.setSettings(std::move(settings));
}

// A file-system failure of the run, as the dispatcher prints it.
Error fileError(const std::string& what, const fs::path& path, std::error_code error) {
    // The system's error number becomes the Error's code, and the path goes into the text printed
    // to the user.
    return Error(fileDomain, error.value(), what + ": " + path.string() + ": " + error.message());
}

// One use, one output folder: runSelected() may leave the controller in the last scenario's state.
// The queue, catalogue and controller are held by reference and must outlive this object.
class Run {
public:
    Run(fs::path out, Platform::MainQueue& queue, ModelCatalog& catalog, AppController& controller, RunHooks hooks)
        : out_(std::move(out)), queue_(queue), catalog_(catalog), scenes_(queue, catalog), c_(controller),
          hooks_(std::move(hooks)) {}

    // The filter must equal a group prefix in full to select that group: "menu-" runs menu()
    // alone. Unset, or with another value such as "setup-", the default set runs, and render()
    // then skips pictures whose file name lacks the filter text.
    void runSelected() {
        using Group = void (Run::*)();
        // Parallel to groupPrefixes: the entry at index i runs for the prefix at index i, so a new
        // group needs the same position in both tables.
        static constexpr Group groups[] = {&Run::interaction, &Run::menu,        &Run::inputStatus,
                                           &Run::partialTexts, &Run::confirmation, &Run::sidebar,
                                           &Run::permissions,  &Run::features,     &Run::motion};
        for (std::size_t i = 0; i < std::size(groups); ++i) {
            // Read afresh for every comparison, as the group table is walked.
            const char* filter = std::getenv("PAMULI_RENDER_FILTER");
            // The comparison is by content, since the right side is a string_view. The return
            // keeps the default set from running after a group.
            if (filter && filter == groupPrefixes[i]) return (this->*groups[i])();
        }
        defaultSet();
    }

private:
    void draw(Scene scene, double width, double height, bool dark, const std::string& name) {
        render(std::move(scene), QSizeF(width, height), dark, out_ / name);
    }
    // An empty optional raises no error; the picture's file is simply not written.
    void draw(std::optional<Scene> scene, double width, double height, bool dark, const std::string& name) {
        // The onboarding sheet's pictures wait for the sheet itself.
        if (scene) draw(std::move(*scene), width, height, dark, name);
    }

    // Turns the asynchronous snapshot into a blocking call, so pictures drawn next come after the
    // catalogue has answered for these paths. The callback refers to this function's locals, which
    // works because the function does not return before it has run.
    void refreshCatalog(std::map<std::string, std::string> paths) {
        bool done = false;
        QEventLoop loop;
        catalog_.snapshot(std::move(paths), true).then([&](const auto&) {
            done = true;
            loop.quit();
        });
        // The callback may already have run inside then(). A quit() before exec() has no effect,
        // so without this test the loop would wait for a callback that is already past.
        if (!done) loop.exec();
    }

    // --- Groups of the entry, menu, status, interaction, indicator and confirmation scenarios

    void interaction() {
        // Draws 36 pictures: per palette eight settings tabs (two widths by four tabs), three save
        // labels, three copy labels and one missing permission, then six download phases in light
        // only.
        refreshCatalog(c_.settings().modelPaths);
        c_.setPage(Page::settings);
        c_.setMicrophoneName("内蔵オーディオ アナログステレオ");
        c_.setMicrophoneAllowed(true);
        c_.setAccessibilityAllowed(true);
        c_.setShortcutAvailable(true);
        c_.setPermissionEvidence(evidence(true, true, true, false));
        static constexpr const char* saveNames[] = {"idle", "succeeded", "failed"};
        static constexpr const char* copyNames[] = {"idle", "copied", "failed"};
        for (bool dark : {false, true}) {
            for (int width : {920, 720})
                for (int tab = 0; tab < 4; ++tab) {
                    Scene scene = scenes_.mainView(c_, tab);
                    // The narrow width doubles as the reduced-motion sample, so 720 differs from
                    // 920 in more than layout.
                    scene.reducedMotion = width == 720;
                    draw(std::move(scene), width, 640, dark,
                         "interaction-settings-" + number(tab) + "-" + number(width) + "-" + word(dark) + ".png");
                }
            // The loop index is cast to the enumeration, so the names must stay in the order of
            // its values; the copy labels below depend on the same match.
            for (int phase = 0; phase < 3; ++phase)
                draw(scenes_.saveLabel(VoiceCore::ActionFeedbackPhase(phase)), 260, 70, dark,
                     std::string("interaction-save-") + saveNames[phase] + "-" + word(dark) + ".png");
            for (int phase = 0; phase < 3; ++phase)
                draw(scenes_.copyLabel(VoiceCore::CopyFeedbackPhase(phase)), 240, 70, dark,
                     std::string("interaction-copy-") + copyNames[phase] + "-" + word(dark) + ".png");
            // Takes away only the accessibility part of the evidence for one picture. It is put
            // back afterwards, or the dark turn would draw its settings tabs without it.
            auto missing = c_.permissionEvidence();
            missing.accessibilityTrusted = false;
            c_.setPermissionEvidence(missing);
            draw(scenes_.settingsView(c_, 3, false), 576, 640, dark, "interaction-permission-missing-" + word(dark) + ".png");
            missing.accessibilityTrusted = true;
            c_.setPermissionEvidence(missing);
        }
        using Phase = VoiceCore::ModelDownloadProgress::Phase;
        static constexpr std::pair<Phase, const char*> phases[] = {
            {Phase::notDownloaded, "notDownloaded"}, {Phase::downloading, "downloading"},
            {Phase::verifying, "verifying"},         {Phase::available, "available"},
            {Phase::failed, "failed"},               {Phase::cancelled, "cancelled"}};
        for (const auto& [phase, name] : phases) {
            VoiceCore::ModelDownloadProgress progress;
            progress.phase = phase;
            // The other phases keep the default byte counts. Here 287,020,597 of 574,041,195 bytes
            // are received, which shows the transfer at about 50 %.
            if (phase == Phase::downloading) {
                progress.setReceived(287'020'597);
                progress.total = 574'041'195;
            }
            draw(scenes_.transferStatus(progress), 460, 120, false, std::string("interaction-model-") + name + ".png");
        }
    }

    void menu() {
        // Kept because "long-english" overwrites the newest record's text; each turn writes this
        // text back before it applies its own state.
        const std::string held = c_.recentText();
        struct MenuState {
            const char* name;
            bool expanded;
        };
        // The popover offers no expanded rows, so one "ready" picture stands for both forms.
        static constexpr MenuState states[] = {{"ready", false},      {"sent-no-status", true},
                                               {"unverified", true},  {"permission", false},
                                               {"selection", true},   {"long-english", true}};
        for (bool dark : {false, true})
            for (const auto& state : states) {
                const std::string name = state.name;
                // Resets the fields that the named states change. Without this, the microphone
                // refused for "permission" would still be refused in the "selection" picture that
                // follows.
                c_.setState(State::idle);
                c_.setMicrophoneAllowed(true);
                c_.setAccessibilityAllowed(true);
                c_.setShortcutAvailable(true);
                c_.setLastInputRequested(false);
                c_.setHasClipboardBackup(false);
                c_.setLastInsertionResult(InsertionResult::notAttempted);
                setFirstFinalText(held);
                bool selection = false;
                if (name == "sent-no-status") {
                    c_.setState(State::completed);
                    c_.setLastInputRequested(true);
                    c_.setHasClipboardBackup(true);
                    c_.setLastInsertionResult(InsertionResult::keyboardSentUnverified);
                } else if (name == "unverified") {
                    c_.setState(State::completed);
                    c_.setLastInsertionResult(InsertionResult::copyOnly);
                } else if (name == "permission") {
                    c_.setMicrophoneAllowed(false);
                } else if (name == "selection") {
                    selection = true;
                } else if (name == "long-english") {
                    std::string text;
                    // 34 letters, 300 times over: 10,200 characters without a space, so the view
                    // finds no word boundary to wrap at.
                    for (int i = 0; i < 300; ++i) text += "Supercalifragilisticexpialidocious";
                    setFirstFinalText(text);
                }
                draw(scenes_.menuPopover(c_, state.expanded, selection), 320, 400, dark,
                     "menu-" + name + "-" + word(dark) + ".png");
            }
        writeCheck(out_, renderChecks,
                   "12 isolated menu states rendered at 320x400; no private text, keys, clipboard or microphone");
    }

    // Changes the newest record, the one the recent text comes from. The list is copied, edited
    // and set as a whole, so the controller receives the change through its setter; an empty
    // history stays empty.
    void setFirstFinalText(const std::string& text) {
        auto records = c_.records();
        if (records.empty()) return;
        records.front().finalText = text;
        c_.setRecords(std::move(records));
    }

    // Checks a rule as well as drawing it: the success symbol may appear for a verified insertion
    // and for nothing else. The check file is written after the three cases have passed.
    void inputStatus() {
        c_.setState(State::completed);
        c_.setLastText("議事録を共有しました。");
        struct Case {
            const char* label;
            InsertionResult result;
            bool requested;
        };
        static constexpr Case cases[] = {{"copy-only", InsertionResult::copyOnly, false},
                                         {"unverified", InsertionResult::keyboardSentUnverified, true},
                                         {"verified", InsertionResult::inserted, true}};
        for (const auto& item : cases) {
            c_.setLastInsertionResult(item.result);
            c_.setLastInputRequested(item.requested);
            // A hook given by the caller replaces the controller's rule, which lets a test supply
            // a wrong symbol and see the run fail.
            const std::string symbol =
                hooks_.inputCompletionSymbol ? hooks_.inputCompletionSymbol(c_) : c_.inputCompletionSymbol();
            // True when exactly one side holds, so both mistakes are caught: a checkmark for
            // keyboardSentUnverified, and an inserted result without one. It throws before that
            // case's picture is drawn.
            if ((symbol == "checkmark.circle") != (item.result == InsertionResult::inserted))
                throw inputStatusError();
            draw(scenes_.hud(c_, true), hudSize.width(), hudSize.height(), true, std::string("input-status-") + item.label + ".png");
        }
        writeCheck(out_, renderChecks,
                   "copy-only and keyboardSentUnverified have neutral icon; success requires verified receipt");
    }

    void partialTexts() {
        // The benchmark file lies beside the output folder, not in it: for /tmp/work/out it is
        // /tmp/work/model-benchmark.json. A missing file gives no entries and so two empty texts.
        const auto entries = loadBenchmark(out_.parent_path() / "model-benchmark.json");
        std::string ja = partial(entries, "ja");
        std::string en = partial(entries, "en");
        // Without a measurement the pictures still show a partial: the fixture's own sample texts.
        const bool sampled = ja.empty() || en.empty();
        if (ja.empty()) ja = "今日はいい天気ですね。午後の定例では新しい認証の進め方を確認します";
        if (en.empty()) en = "the weather is nice today and the review starts at three";
        const std::pair<const char*, std::string> cases[] = {
            {"empty", ""}, {"japanese", ja}, {"english", en}, {"long", ja + " " + en + " " + ja}};
        c_.setState(State::recording);
        for (const auto& [label, text] : cases) {
            c_.setRecordingPartial(text);
            draw(scenes_.hud(c_, true), hudSize.width(), hudSize.height(), true, std::string("partial-") + label + ".png");
        }
        // The partial is cleared before the state moves on, so the picture of the final
        // recognition holds no leftover preview text.
        c_.setRecordingPartial("");
        c_.setState(State::transcribing);
        draw(scenes_.hud(c_, true), hudSize.width(), hudSize.height(), true, "partial-final-priority.png");
        for (bool dark : {false, true})
            draw(scenes_.settingsView(c_, 1, false), 576, 600, dark, "partial-languages-" + word(dark) + ".png");
        writeCheck(out_, renderChecks,
                   std::string("fixed 320x80 HUD; blank before real partial; latest text truncates at head; partial "
                               "cleared for final; ") +
                       (sampled ? "fixture sample text where no measurement exists" : "measured synthetic model text only"));
    }

    // Six outcomes in two palettes give twelve pictures of the permission rows; "denied" and
    // "timeout" add the settings page at its minimum size, four more.
    void confirmation() {
        c_.setMicrophoneAllowed(true);
        // The first call returns the clock, the second reads the moment from it.
        c_.setPermissionCheckedAt(fixtureClock()());
        struct Entry {
            const char* label;
            Outcome outcome;
            bool reserved;
        };
        // Labels are file names, not outcome names: "timeout" draws the waiting outcome, while
        // "timeout-ended" draws timedOut.
        static constexpr Entry entries[] = {{"checking", Outcome::checking, true},  {"allowed", Outcome::allowed, false},
                                            {"denied", Outcome::denied, false},     {"timeout", Outcome::waiting, true},
                                            {"timeout-ended", Outcome::timedOut, false},
                                            {"cancelled", Outcome::cancelled, true}};
        for (const auto& entry : entries) {
            // Both the controller's flag and its evidence follow this one value, so the two
            // sources agree in a picture; of the six outcomes, only "allowed" sets it.
            const bool allowed = entry.outcome == Outcome::allowed;
            c_.setAccessibilityAllowed(allowed);
            c_.setPermissionEvidence(evidence(false, allowed, false, false));
            c_.previewPermissionCheck(entry.outcome, entry.reserved, 1);
            for (bool dark : {false, true}) {
                const std::string label = entry.label;
                draw(scenes_.permissionRows(c_), 576, 500, dark, "confirmation-" + label + "-" + word(dark) + ".png");
                if (entry.outcome == Outcome::denied || entry.outcome == Outcome::waiting)
                    draw(scenes_.settingsView(c_, 3, false), 576, 600, dark,
                         "confirmation-settings-minimum-" + label + "-" + word(dark) + ".png");
            }
        }
        writeCheck(out_, renderChecks, "twelve synthetic persistent confirmation states; no OS permission/audio/input APIs");
    }

    // --- Groups of the sidebar, permission, feature and motion scenarios

    void sidebar() {
        // A controller of its own, built as run() builds the shared one, so the permission and
        // page changes here leave c_ untouched. It lives until the group ends, past the last draw
        // that uses it.
        auto second = makeController({.queue = queue_, .modelLocations = bundledModelLocations()});
        AppController& c = *second;
        c.setMicrophoneAllowed(true);
        c.setAccessibilityAllowed(true);
        c.setShortcutAvailable(true);
        c.setPermissionEvidence(evidence(false, true, true, true));
        for (bool dark : {false, true}) {
            for (Page page : {Page::history, Page::dictionary, Page::settings}) {
                c.setPage(page);
                draw(scenes_.mainView(c, 0), 720, 600, dark, "sidebar-" + pageName(page) + "-" + word(dark) + ".png");
            }
            draw(scenes_.settingsView(c, 3, false), 576, 600, dark, "sidebar-permissions-ready-" + word(dark) + ".png");
        }
        writeCheck(out_, renderChecks, "minimum width shared sidebar/version and ready permission UI rendered");
    }

    // Eight pictures: accessibility refused and granted, two palettes, two views. The tap and the
    // observed key stay true throughout, so the "ax-no" and "ax-yes" pictures differ by
    // accessibility alone. No check file is written.
    void permissions() {
        c_.setMicrophoneAllowed(true);
        c_.setMicrophoneName("診断用マイク");
        c_.setShortcutAvailable(true);
        c_.setShortcutDiagnostic("録音キーの押下と解放を検出しました（合成状態）");
        c_.setPermissionCheckedAt(fixtureClock()());
        for (bool allowed : {false, true}) {
            c_.setAccessibilityAllowed(allowed);
            c_.setPermissionEvidence(evidence(false, allowed, true, true));
            for (bool dark : {false, true}) {
                const std::string label = std::string(allowed ? "ax-yes" : "ax-no") + "-" + word(dark);
                draw(scenes_.setupView(c_, 1, false), 840, 610, dark, "permissions-setup-" + label + ".png");
                draw(scenes_.settingsView(c_, 3, false), 880, 700, dark, "permissions-settings-" + label + ".png");
            }
        }
    }

    // Checks the controller's behaviour first and draws afterwards, so a broken rule throws before
    // a picture of this group exists.
    void features() {
        c_.beginMicrophoneCheck();
        // The diagnostic controller has to refuse the request; an active check here would mean
        // that a microphone test had started.
        if (c_.microphoneCheckActive()) throw assertionError();
        const auto held = c_.records();
        c_.setState(State::transcribing);
        // The saved result must stay readable while a new recognition runs. The empty test comes
        // first because front() on an empty list is undefined.
        if (held.empty() || c_.recentText() != held.front().finalText) throw assertionError();
        c_.setRecords({});
        // Thanks to the short circuit, copyRecent() is called only once the recent text is known
        // to be empty, and it must then report false.
        if (!c_.recentText().empty() || c_.copyRecent()) throw assertionError();
        // The history and the idle state come back before drawing, as the first picture shows the
        // rows that were just removed.
        c_.setRecords(held);
        c_.setState(State::idle);
        for (bool dark : {false, true}) {
            c_.setPage(Page::history);
            draw(scenes_.mainView(c_, 0), 960, 610, dark, "features-recopy-" + word(dark) + ".png");
            draw(scenes_.dictionaryEditor("Next.js", "選択した語句です。表記と読み方を確認してから保存してください。"), 556,
                 462, dark, "features-selection-" + word(dark) + ".png");
            draw(scenes_.dictionaryEditor("", "選択を取得できませんでした。読み方と正しい表記を手動で入力してください。"),
                 556, 462, dark, "features-manual-" + word(dark) + ".png");
            // Sets up a running check at level 0.42 by setters alone. The lines after the picture
            // switch it off and zero the level, so the second picture shows the ended check with
            // its silence message.
            c_.setMicrophoneName("診断用マイク（合成表示）");
            c_.setMicrophoneMessage("10秒間の確認中 · 音声は保存しません");
            c_.setMicrophoneCheckActive(true);
            c_.setMicrophoneCheckLevel(0.42f);
            draw(scenes_.microphoneStatus(c_), 640, 300, dark, "features-microphone-" + word(dark) + ".png");
            c_.setMicrophoneCheckActive(false);
            c_.setMicrophoneCheckLevel(0);
            c_.setMicrophoneMessage(
                "音量の変化を確認できませんでした。無音だけでは故障とは判断できません。入力先や距離を確認してください。");
            draw(scenes_.microphoneStatus(c_), 640, 300, dark, "features-silence-" + word(dark) + ".png");
        }
        writeCheck(out_, featureChecks,
                   "diagnostic mic start refused; previous saved result available while recognizing; deleted/empty "
                   "history cannot recopy; synthetic selection and microphone views only");
    }

    // Nine pictures: three states with normal and reduced motion, then three copy labels. The
    // indicator is drawn in the dark palette and the labels in the light one, so there is no loop
    // over palettes.
    void motion() {
        c_.setLastText("診断用の合成結果");
        const std::vector<float> levels = {0.05f, 0.12f, 0.30f, 0.70f, 0.90f, 0.40f, 0.20f};
        static constexpr std::pair<State, const char*> states[] = {
            {State::recording, "recording"}, {State::transcribing, "transcribing"}, {State::completed, "completed"}};
        for (bool reduced : {false, true})
            for (const auto& [state, name] : states) {
                // State and levels are set again for each picture, so the reduced series starts
                // from the same input as the normal one.
                c_.setState(state);
                c_.setLevelHistory(levels);
                draw(scenes_.hud(c_, reduced), hudSize.width(), hudSize.height(), true,
                     std::string("motion-") + name + "-" + (reduced ? "reduced" : "normal") + ".png");
            }
        static constexpr const char* copyNames[] = {"idle", "copied", "failed"};
        for (int phase = 0; phase < 3; ++phase)
            draw(scenes_.copyLabel(VoiceCore::CopyFeedbackPhase(phase)), 220, 70, false,
                 std::string("motion-copy-") + copyNames[phase] + ".png");
    }

    // --- Default scenario set

    void catalogCheck() {
        const auto a = ModelCatalog::inspect(EngineID::qwen17, "");
        const auto b = ModelCatalog::inspect(EngineID::qwen06, (out_ / "absent-model").string());
        const fs::path invalid = out_ / "invalid-model.bin";
        {
            std::ofstream file(invalid, std::ios::binary | std::ios::trunc);
            const std::string zeros(48, '\0');
            file.write(zeros.data(), std::streamsize(zeros.size()));
            // Closed before the test, because buffered bytes may reach the disk only at this point
            // and a full disk would otherwise go unnoticed.
            file.close();
            if (!file) {
                // Streams promise no error number, so EIO stands in when errno is zero; an Error
                // with code 0 would read as success.
                const int error = errno;
                throw fileError("ファイルを書き込めません", invalid, std::error_code(error ? error : EIO, std::generic_category()));
            }
        }
        const auto c = ModelCatalog::inspect(EngineID::whisperTurbo, invalid.string());
        // Only the model without a path is also held to its status text; for the other two, being
        // unavailable is enough.
        if (a.isAvailable || a.status != "未取得" || b.isAvailable || c.isAvailable) throw catalogError();
        writeCheck(out_, modelCatalogChecks, "未取得・欠損・不正ファイルは選択不可");
    }

    // The order matters: catalogCheck() writes the invalid model file that both passes show later.
    // With every setup scene present, a pass draws 36 pictures, so the two passes and the
    // recording pill make 73.
    void defaultSet() {
        refreshCatalog(c_.settings().modelPaths);
        catalogCheck();
        for (bool dark : {false, true}) pass(dark);
        writeCheck(out_, renderChecks, finalCheckLine);
        // Drawn last, after the check file, because it leaves the controller recording. No motion
        // choice is passed here, unlike in the groups.
        c_.setState(State::recording);
        draw(scenes_.hud(c_, std::nullopt), hudSize.width(), hudSize.height(), true, "recording-pill.png");
    }

    // Runs twice on the same controller, so whatever a step changes for its pictures is put back
    // before the pass ends: history, dictionary, model paths, state and candidates. A new step has
    // to do the same, or the dark pictures would differ from the light ones in content.
    void pass(bool dark) {
        const std::string w = word(dark);
        // Both passes start from the same state: the model status the light pass leaves behind is set first.
        c_.setModelStatus("診断用表示 · ファイル構成のみ確認");
        for (Page page : {Page::history, Page::dictionary, Page::settings}) {
            c_.setPage(page);
            draw(scenes_.mainView(c_, 0), 960, 600, dark, pageName(page) + "-" + w + ".png");
        }
        for (Page page : {Page::history, Page::dictionary}) {
            c_.setPage(page);
            draw(scenes_.mainView(c_, 0), 720, 600, dark, "list-narrow-" + pageName(page) + "-" + w + ".png");
        }
        {
            // Copies, not references: they must survive the two setters that empty the
            // controller's lists, and they go back once the empty pages are drawn.
            const auto records = c_.records();
            const auto dictionary = c_.dictionary();
            c_.setRecords({});
            c_.setDictionary({});
            for (Page page : {Page::history, Page::dictionary}) {
                c_.setPage(page);
                for (int width : {960, 720})
                    draw(scenes_.mainView(c_, 0), width, 600, dark,
                         "list-empty-" + pageName(page) + "-" + number(width) + "-" + w + ".png");
            }
            c_.setRecords(records);
            c_.setDictionary(dictionary);
        }
        for (int tab = 0; tab < 5; ++tab)
            draw(scenes_.settingsView(c_, tab, false), 880, 700, dark, "settings-" + number(tab) + "-" + w + ".png");
        for (int step = 1; step < 5; ++step)
            draw(scenes_.setupView(c_, step, false), 840, 610, dark, "setup-" + number(step) + "-" + w + ".png");
        draw(scenes_.settingsView(c_, 0, true), 780, 610, dark, "settings-bottom-" + w + ".png");
        draw(scenes_.settingsView(c_, 3, true), 780, 610, dark, "permissions-bottom-" + w + ".png");
        draw(scenes_.setupView(c_, 0, true), 840, 610, dark, "setup-bottom-" + w + ".png");
        draw(scenes_.settingsView(c_, 2, true), 780, 610, dark, "models-bottom-" + w + ".png");
        // Uses shortcut states of its own and leaves the controller's shortcut setting alone.
        recordingKeySheets(dark);
        using Preview = UpdateSettingsView::PreviewState;
        static constexpr std::pair<Preview, const char*> previews[] = {
            {Preview::idle, "idle"}, {Preview::preparing, "preparing"}, {Preview::ready, "ready"}, {Preview::failed, "failed"}};
        for (const auto& [state, name] : previews)
            draw(scenes_.updateSection(c_, state), 780, 520, dark, std::string("update-") + name + "-" + w + ".png");

        // Without model paths, then with a missing and an invalid model, then with the fixture's again.
        const auto held = c_.settings().modelPaths;
        // Each change of paths below is followed by a refresh that waits, so a picture is taken
        // after the catalogue has answered for the paths it is meant to show.
        setModelPaths(c_, {});
        refreshCatalog({});
        draw(scenes_.setupView(c_, 2, false), 840, 610, dark, "models-unavailable-" + w + ".png");
        // Nothing in the run creates "absent-model", while "invalid-model.bin" was written by
        // catalogCheck(); one engine thus shows a missing file and the other an unusable one.
        setModelPaths(c_, {{"qwen06", (out_ / "absent-model").string()},
                           {"whisperTurbo", (out_ / "invalid-model.bin").string()}});
        refreshCatalog(c_.settings().modelPaths);
        draw(scenes_.settingsView(c_, 2, false), 780, 610, dark, "models-missing-minimum-" + w + ".png");
        setModelPaths(c_, held);
        refreshCatalog(held);
        // The paths are valid again at this point, so the busy picture differs by state and status
        // text. Both are reset right after it, before the remaining views are drawn.
        c_.setState(State::loading);
        c_.setModelStatus("モデルファイルを確認しています");
        draw(scenes_.setupView(c_, 2, false), 840, 610, dark, "models-busy-" + w + ".png");
        c_.setState(State::idle);
        c_.setModelStatus("診断用表示 · ファイル構成のみ確認");
        c_.setPage(Page::settings);
        draw(scenes_.mainView(c_, 0), 960, 610, dark, "settings-minimum-" + w + ".png");
        // The sheet with two learned candidates, so that a row shows its 除外 and 登録.
        c_.setLearningCandidates({learned("ネクスト", "Next"), learned("パムリ", "Pamuli")});
        draw(scenes_.dictionaryView(c_, 1), 880, 700, dark, "candidates-" + w + ".png");
        c_.setLearningCandidates({});
        draw(scenes_.setupView(c_, 0, false), 840, 610, dark, "setup-" + w + ".png");
        draw(scenes_.dictionaryEditor("", "よく使う言葉を、いつもの表記に。"), 500, 406, dark, "word-" + w + ".png");
    }

    // Feeds invented key events into the registration state machine, so the sheet can be drawn in
    // three phases without a keyboard.
    void recordingKeySheets(bool dark) {
        using Event = VoiceCore::ShortcutRegistrationState::Event;
        VoiceCore::ShortcutRegistrationState ready;
        // The combination becomes ready in three steps: key pressed with two modifiers, key
        // released, then the modifiers released. The last event carries an empty modifier set.
        ready.receive(Event::keyDown, 49, Modifiers::control() | Modifiers::option(), false);
        ready.receive(Event::keyUp, 49, Modifiers::control() | Modifiers::option(), false);
        ready.receive(Event::modifiersChanged, 58, {}, false);
        // Without this check, a change in the state machine could put a half-finished sheet under
        // the name "ready".
        if (ready.phase() != VoiceCore::ShortcutRegistrationState::Phase::ready || !ready.candidate())
            throw assertionError();
        VoiceCore::ShortcutRegistrationState rejected;
        // A single press with command alone, and no release after it; the sheet shows whatever the
        // state machine holds at that moment.
        rejected.receive(Event::keyDown, 0, Modifiers::command(), false);
        const VoiceCore::ShortcutRegistrationState waiting;
        // Pointers to the three locals above, valid because the sheets are drawn before this
        // function returns.
        const std::pair<const char*, const VoiceCore::ShortcutRegistrationState*> sheets[] = {
            {"waiting", &waiting}, {"ready", &ready}, {"rejected", &rejected}};
        for (const auto& [name, state] : sheets)
            draw(scenes_.shortcutSheet(c_, *state), 576, 520, dark,
                 std::string("shortcut-") + name + "-" + word(dark) + ".png");
    }

    // Absolute and without a trailing slash, as outputFolder() returns it; partialTexts() relies
    // on this when it takes the parent.
    fs::path out_;
    Platform::MainQueue& queue_;
    ModelCatalog& catalog_;
    Scenes scenes_;
    AppController& c_;
    RunHooks hooks_;
};

// Makes the folder absolute, so a later change of the working directory cannot move the output.
// From /home/me, "a/../out/" becomes /home/me/out/ and then, with the trailing slash removed,
// /home/me/out. The root itself is left as it is.
fs::path outputFolder(const std::string& argument) {
    fs::path folder = fs::path(argument);
    if (folder.is_relative()) folder = fs::current_path() / folder;
    // Works on the text alone: the folder need not exist yet, and symbolic links are not followed.
    folder = folder.lexically_normal();
    // "out/" names the folder "out": its parent holds the benchmark file.
    if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path())
        folder = folder.parent_path();
    return folder;
}

}  // namespace

// The identity is tested before anything touches the disk, so a refused copy leaves no folder
// behind.
void run(std::string_view identity, const std::string& folder, const RunHooks& hooks) {
    if (!identity.ends_with(".diagnostic")) throw guardError();
    const fs::path out = outputFolder(folder);
    std::error_code error;
    fs::create_directories(out, error);
    if (error) throw fileError("出力フォルダを作成できません", out, error);
    // Creating directories that already exist is no error, so this second test makes sure that the
    // path really is a folder.
    if (!fs::is_directory(out, error))
        throw fileError("出力フォルダを作成できません", out, std::make_error_code(std::errc::not_a_directory));

    Platform::MainQueue& queue = UI::viewQueue();
    // Declared before the Run object, which only refers to it and is destroyed at the end of the
    // next statement.
    auto controller = makeController({.queue = queue, .modelLocations = bundledModelLocations()});
    Run(out, queue, ModelCatalog::shared(queue), *controller, hooks).runSelected();
}

// The caller must have made sure that argv[2], the output folder, is present. Failures become
// status 1 inside the lambda, so exceptions derived from std::exception do not pass through the
// view setup around it.
int renderMode(int argc, char** argv, std::string_view identity) {
    // Pictures only: nothing is ever shown, pixels come from the software
    // scene graph, and every point is two pixels.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    qputenv("QT_SCALE_FACTOR", "2");
    // Constructed after the variables are set, because Qt reads the platform and scale factor
    // while the application starts. With a factor of 2, a 960 by 600 view gives a PNG of 1920 by
    // 1200 pixels.
    QGuiApplication app(argc, argv);
    return UI::runWithViews(app, [&](Platform::MainQueue&) {
        try {
            run(identity, argv[2]);
            return 0;
        } catch (const std::exception& e) {
            std::cerr << "UI rendering failed: " << e.what() << "\n" << std::flush;
            return 1;
        }
    });
}

int previewMode(int argc, char** argv) {
    // Tested before the application object exists, since Qt ends the process itself when it cannot
    // reach a display; this way the caller gets a message and status 2.
    if (!Application::hasDisplay()) {
        std::cerr << Application::noDisplayMessage << "\n";
        return 2;
    }
    QApplication app(argc, argv);
    return UI::runWithViews(app, [&](Platform::MainQueue& queue) {
        auto controller = makeController({.queue = queue, .modelLocations = bundledModelLocations()});
        controller->setPage(Page::history);
        // The window refers to the controller declared before it, so it is destroyed first when
        // the event loop has ended.
        UI::MainWindow window(*controller, UI::pageActionsOf(*controller));
        window.open();
        std::cout << "Hushwright: 診断用の表示を開きました\n" << std::flush;
        return QApplication::exec();
    });
}

}  // namespace Hushwright::VisualDiagnostics
