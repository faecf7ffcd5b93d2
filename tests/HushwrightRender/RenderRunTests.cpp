// The off-screen rendering run as the diagnostic copy runs it, on the real
// views, the real model catalog and the offscreen platform: every group's
// exact file list in order, the default set with its check files, the filter
// values that name no group, the guard of the normal copy and bad input.
// The images stay in the artifact folder (HUSHWRIGHT_ARTIFACT_DIR) so a
// person can look at them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <QImage>

#include "Hushwright/Diagnostics/VisualDiagnostics.h"
#include "Hushwright/Recognition/QwenBundleFixture.h"
#include "support/DesktopSession.h"
#include "support/ModelFixtures.h"

// Last: Xlib's macros (None, Bool, Status) stay out of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#if defined(HUSHWRIGHT_APP) && defined(HUSHWRIGHT_DIAGNOSTIC_APP)

namespace {

namespace fs = std::filesystem;
namespace VD = Hushwright::VisualDiagnostics;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Starts the built application as a child process with "--render-ui", lets it draw its views into
// a folder, and checks the images, the check files, the exit status and the printed text. renderUI
// does the running in a clean environment, and imagesInOrder then lists the files by time so that
// they can be compared with lists built by the ...Images functions. Those lists are the expected
// order of drawing, so a new picture needs its name there and its size in pointsOf. The fixture's
// runGroups ties these steps together for the filter groups. The last test instead opens the main
// window on a private X desktop and reads it through accessibility and a screenshot.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Where the images are kept for a person (CI keeps this folder as an artifact).
fs::path artifacts(const std::string& name) {
    // An empty variable counts as unset. Without it the images go below the current folder, and in
    // both cases "render-ui" and the name are added. The folder is only named here, not created.
    const char* dir = std::getenv("HUSHWRIGHT_ARTIFACT_DIR");
    return (dir && *dir ? fs::path(dir) : fs::current_path() / "ui-artifacts") / "render-ui" / name;
}

// The status stays -1 when the program did not start, was ended by a signal or was still running
// after the wait, so none of these can look like an exit status of 0 or 1.
struct Outcome {
    int status = -1;
    std::string output;
};

// Warnings the QML engine printed about our own files, each "qrc:/Hushwright/UI/FILE.qml:LINE:…".
std::vector<std::string> ownQmlWarnings(const std::string& output) {
    // A line counts when it has our resource prefix and, after it, ".qml:". The text before the
    // prefix is cut off, so "file: qrc:/Hushwright/UI/A.qml:3: x" is kept from "qrc:" on. Warnings
    // about the QML of Qt itself have another path and are left out.
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("qrc:/Hushwright/UI/");
        if (at != std::string::npos && line.find(".qml:", at) != std::string::npos) found.push_back(line.substr(at));
    }
    return found;
}

// The program with "--render-ui" and `out`, in a user of its own, with the filter when given.
Outcome renderUI(const char* program, const fs::path& out, std::optional<std::string> filter,
                 const fs::path& home) {
    // These variables are taken out before new values are added, because a second entry of the
    // same name might lose to the first. It also keeps a filter set in the caller's shell away
    // from a run meant to have none. The "=" in each prefix leaves longer names such as HOMEPAGE
    // alone, and the goto leaves both loops at once.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        for (const char* drop : {"PAMULI_RENDER_FILTER=", "HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=",
                                 "XDG_CACHE_HOME=", "TZ="})
            if (entry.rfind(drop, 0) == 0) goto skip;
        env.emplace_back(entry);
    skip:;
    }
    // The folders lie below the given home, so the program neither reads nor changes the settings
    // and history of the person running the tests.
    for (const char* name : {"config", "data", "cache"}) fs::create_directories(home / name);
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env.push_back("GSETTINGS_BACKEND=memory");
    // A fixed time zone keeps the times shown in the pictures the same on every machine.
    env.push_back("TZ=Asia/Tokyo");
    // Without a filter the variable is absent, which is not the same as present and empty.
    if (filter) env.push_back("PAMULI_RENDER_FILTER=" + *filter);
    // The shell is there only to send the errors into the same pipe as the output. exec then
    // replaces it with the program, so the pid waited for below is the program's and the exit
    // status its own. The paths are passed as $0 and $1, so spaces in them do no harm.
    TestSupport::ChildProcess child({"/bin/sh", "-c", "exec \"$0\" --render-ui \"$1\" 2>&1", program, out.string()},
                                    env);
    Outcome outcome;
    if (!child.running()) return outcome;
    child.closeInput();
    // The longest run settles 73 images of half a second each; a loaded machine may take minutes.
    outcome.output = child.readAll(15min);
    // A fault of our own QML (an undefined name, a bad binding) only ever shows as such a line.
    for (const auto& warning : ownQmlWarnings(outcome.output)) ADD_FAILURE() << "QML warning of our own file: " << warning;
    int status = 0;
    // The output is read to its end first, since a child blocked on a full pipe would never exit.
    // After that the program gets up to 60 s to end, and WNOHANG keeps a hanging one from blocking
    // the test.
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        if (::waitpid(child.pid(), &status, WNOHANG) == child.pid()) {
            outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    return outcome;
}

// The PNG files of `folder`, oldest first (every render lasts half a second at least).
Names imagesInOrder(const fs::path& folder) {
    // The time comes first in each pair, so sorting puts the files in the order they were written,
    // and equal times fall back to the name. A missing folder gives an empty list instead of an
    // exception. Files other than PNGs, such as the check files, are left out.
    std::vector<std::pair<fs::file_time_type, std::string>> found;
    if (!fs::exists(folder)) return {};
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".png") found.emplace_back(e.last_write_time(), e.path().filename().string());
    std::sort(found.begin(), found.end());
    Names names;
    for (auto& [time, name] : found) names.push_back(name);
    return names;
}

// Searching backwards from position 0 can only match at the start, so the rest of the text isn't
// scanned.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The size in points of each image, by its name.
QSize pointsOf(const std::string& name) {
    // The first matching prefix wins, so a longer prefix must stand above a shorter one that it
    // begins with: "settings-bottom-" below "settings-" would be given 880x700 instead of 780x610.
    // A default QSize is invalid and marks the entries whose width is in the name.
    static const std::vector<std::pair<std::string, QSize>> prefixes = {
        {"interaction-settings-", {}},  // width from the name, height 640
        {"interaction-save-", {260, 70}},
        {"interaction-copy-", {240, 70}},
        {"interaction-permission-missing-", {576, 640}},
        {"interaction-model-", {460, 120}},
        {"menu-", {320, 400}},
        {"input-status-", {400, 220}},
        {"partial-languages-", {576, 600}},
        {"partial-", {400, 220}},
        {"confirmation-settings-minimum-", {576, 600}},
        {"confirmation-", {576, 500}},
        {"sidebar-permissions-ready-", {576, 600}},
        {"sidebar-", {720, 600}},
        {"permissions-setup-", {840, 610}},
        {"permissions-settings-", {880, 700}},
        {"permissions-bottom-", {780, 610}},
        {"features-recopy-", {960, 610}},
        {"features-selection-", {556, 462}},
        {"features-manual-", {556, 462}},
        {"features-", {640, 300}},
        {"motion-copy-", {220, 70}},
        {"motion-", {400, 220}},
        {"recording-pill", {400, 220}},
        {"list-narrow-", {720, 600}},
        {"list-empty-", {}},  // width from the name, height 600
        {"settings-bottom-", {780, 610}},
        {"settings-minimum-", {960, 610}},
        {"settings-", {880, 700}},
        {"models-missing-minimum-", {780, 610}},
        {"models-bottom-", {780, 610}},
        {"models-", {840, 610}},
        {"setup-", {840, 610}},
        {"shortcut-", {576, 520}},
        {"update-", {780, 520}},
        {"candidates-", {880, 700}},
        {"word-", {500, 406}},
        {"履歴-", {960, 600}},
        {"辞書-", {960, 600}},
        {"設定-", {960, 600}},
    };
    for (const auto& [prefix, size] : prefixes) {
        if (!startsWith(name, prefix)) continue;
        if (size.isValid()) return size;
        // The width is the number after the tab or the page: "...-<tab>-<width>-" / "...-<page>-<width>-".
        const std::string rest = name.substr(prefix.size());
        // For "interaction-settings-2-920-light.png" the rest is "2-920-light.png". The number
        // after its first hyphen is 920, where stoi stops at the next hyphen, so the size is
        // 920x640. "list-empty-履歴-720-dark.png" gives 720x600 in the same way.
        const auto first = rest.find('-');
        const int width = std::stoi(rest.substr(first + 1));
        return {width, prefix == "list-empty-" ? 600 : 640};
    }
    // An invalid size tells expectPictures that the name is unknown, and it fails there instead of
    // skipping the check.
    return {};
}

// Every image decodes at its size in points times two and shows more than one colour.
void expectPictures(const fs::path& folder, const Names& names) {
    // The assertions inside leave the function at the first image that can't be decoded or has no
    // known size, so the later ones are then not looked at.
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const QImage image(QString::fromStdString((folder / name).string()));
        ASSERT_FALSE(image.isNull());
        const QSize points = pointsOf(name);
        ASSERT_TRUE(points.isValid()) << "no size known for this name";
        // The pictures are drawn at twice the scale: a menu of 320x400 points is 640x800 pixels.
        // The size is checked before the idle save label is skipped, so that one must have the
        // right size as well.
        EXPECT_EQ(image.size(), points * 2);
        // The save label draws nothing at all while idle: its picture is the background alone.
        if (startsWith(name, "interaction-save-idle-")) continue;
        // Compares every third pixel of every third row with the top left corner and stops at the
        // first difference. This finds a grab of one flat colour, but says nothing about whether
        // the content is right.
        const QRgb first = image.pixel(0, 0);
        bool varied = false;
        for (int y = 0; y < image.height() && !varied; y += 3)
            for (int x = 0; x < image.width() && !varied; x += 3) varied = image.pixel(x, y) != first;
        EXPECT_TRUE(varied) << "a blank grab";
    }
}

// No two of `names` are the same picture byte for byte: each scenario shows what it names.
void expectEachPictureItsOwn(const fs::path& folder, const Names& names) {
    std::map<std::string, std::string> seen;  // contents -> name
    for (const auto& name : names) {
        // try_emplace leaves an existing entry as it is, so the message can name the earlier file
        // with the same bytes. A file that can't be read counts as empty, and two of those would
        // be reported as the same picture.
        const auto [at, added] = seen.try_emplace(readFile(folder / name), name);
        EXPECT_TRUE(added) << name << " is the same picture as " << at->second;
    }
}

// --- The expected file lists, in order ------------------------------------------------------

const Names appearances = {"light", "dark"};

// For each appearance 4 tabs in 2 widths, 3 save labels, 3 copy labels and 1 permission view, so
// 15 and 30 for both. The 6 model states follow once, without an appearance in their names, which
// makes 36. The order of the loops is the order of drawing and is compared as such.
Names interactionImages() {
    Names names;
    for (const auto& a : appearances) {
        for (int width : {920, 720})
            for (int tab = 0; tab < 4; ++tab)
                names.push_back("interaction-settings-" + std::to_string(tab) + "-" + std::to_string(width) + "-" + a + ".png");
        for (const char* p : {"idle", "succeeded", "failed"}) names.push_back(std::string("interaction-save-") + p + "-" + a + ".png");
        for (const char* p : {"idle", "copied", "failed"}) names.push_back(std::string("interaction-copy-") + p + "-" + a + ".png");
        names.push_back("interaction-permission-missing-" + a + ".png");
    }
    for (const char* p : {"notDownloaded", "downloading", "verifying", "available", "failed", "cancelled"})
        names.push_back(std::string("interaction-model-") + p + ".png");
    return names;
}

Names menuImages() {
    Names names;
    for (const auto& a : appearances)
        for (const char* s : {"ready", "sent-no-status", "unverified", "permission", "selection", "long-english"})
            names.push_back(std::string("menu-") + s + "-" + a + ".png");
    return names;
}

// Here the appearance is the inner loop, unlike in most of the lists. Six labels in two
// appearances give 12 images, and "denied" and "timeout" are each drawn again at the minimum size
// right after their normal picture, which makes 16.
Names confirmationImages() {
    Names names;
    for (const char* label : {"checking", "allowed", "denied", "timeout", "timeout-ended", "cancelled"})
        for (const auto& a : appearances) {
            names.push_back(std::string("confirmation-") + label + "-" + a + ".png");
            if (std::string(label) == "denied" || std::string(label) == "timeout")
                names.push_back(std::string("confirmation-settings-minimum-") + label + "-" + a + ".png");
        }
    return names;
}

// Gives 8 images, or 4 where the setup view isn't available. The application is asked through the
// same function, so one list serves both kinds of build.
Names permissionImages() {
    Names names;
    for (const char* ax : {"ax-no", "ax-yes"})
        for (const auto& a : appearances) {
            if (VD::setupViewAvailable()) names.push_back(std::string("permissions-setup-") + ax + "-" + a + ".png");
            names.push_back(std::string("permissions-settings-") + ax + "-" + a + ".png");
        }
    return names;
}

Names featureImages() {
    Names names;
    for (const auto& a : appearances)
        for (const char* f : {"recopy", "selection", "manual", "microphone", "silence"})
            names.push_back(std::string("features-") + f + "-" + a + ".png");
    return names;
}

// The first six depend on normal or reduced motion, the three copy labels do not. None has an
// appearance in its name.
Names motionImages() {
    Names names;
    for (const char* motion : {"normal", "reduced"})
        for (const char* state : {"recording", "transcribing", "completed"})
            names.push_back(std::string("motion-") + state + "-" + motion + ".png");
    for (const char* p : {"idle", "copied", "failed"}) names.push_back(std::string("motion-copy-") + p + ".png");
    return names;
}

// The default set: both passes, then the indicator.
Names defaultImages() {
    // Each appearance has 28 images, and 8 more with the setup view. With the indicator at the end
    // that is 2 x 28 + 1 = 57, or 2 x 36 + 1 = 73. The setup images are spread through the pass
    // and not grouped, so each needs its own condition at its own place to keep the order.
    const bool setup = VD::setupViewAvailable();
    Names names;
    for (const auto& a : appearances) {
        for (const char* p : {"履歴", "辞書", "設定"}) names.push_back(std::string(p) + "-" + a + ".png");
        for (const char* p : {"履歴", "辞書"}) names.push_back(std::string("list-narrow-") + p + "-" + a + ".png");
        for (const char* p : {"履歴", "辞書"})
            for (const char* w : {"960", "720"}) names.push_back(std::string("list-empty-") + p + "-" + w + "-" + a + ".png");
        for (int tab = 0; tab < 5; ++tab) names.push_back("settings-" + std::to_string(tab) + "-" + a + ".png");
        if (setup)
            for (int step = 1; step < 5; ++step) names.push_back("setup-" + std::to_string(step) + "-" + a + ".png");
        names.push_back("settings-bottom-" + a + ".png");
        names.push_back("permissions-bottom-" + a + ".png");
        if (setup) names.push_back("setup-bottom-" + a + ".png");
        names.push_back("models-bottom-" + a + ".png");
        for (const char* s : {"waiting", "ready", "rejected"}) names.push_back(std::string("shortcut-") + s + "-" + a + ".png");
        for (const char* s : {"idle", "preparing", "ready", "failed"}) names.push_back(std::string("update-") + s + "-" + a + ".png");
        if (setup) names.push_back("models-unavailable-" + a + ".png");
        names.push_back("models-missing-minimum-" + a + ".png");
        if (setup) names.push_back("models-busy-" + a + ".png");
        names.push_back("settings-minimum-" + a + ".png");
        names.push_back("candidates-" + a + ".png");
        if (setup) names.push_back("setup-" + a + ".png");
        names.push_back("word-" + a + ".png");
    }
    // Drawn once, after both appearances, so its name has none and its time is the latest.
    names.push_back("recording-pill.png");
    return names;
}

// Finds the part anywhere in the name, with upper and lower case kept apart, and keeps the order
// of the list.
Names containing(const Names& names, const std::string& part) {
    Names out;
    for (const auto& n : names)
        if (n.find(part) != std::string::npos) out.push_back(n);
    return out;
}

const std::string finalCheck =
    "PASS: isolated rendering completed; no physical key or permission validation performed\n";

// One filter value with all it must produce. An empty optional is a check of its own: runGroups
// then demands that the file does not exist.
struct GroupCase {
    std::string filter;
    Names images;
    std::optional<std::string> renderChecks;  // none: not written
    std::optional<std::string> featureChecks;
};

class RenderRun : public ::testing::Test {
protected:
    ModelFixtures::TemporaryFolder folder;
    // Lies in the temporary folder of the test, so the runs within one test share a home and
    // different tests don't.
    fs::path home() const { return folder.path() / "home"; }

    // Runs each case into its own artifact folder and checks the list, the pictures and the check files.
    void runGroups(const std::vector<GroupCase>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE("PAMULI_RENDER_FILTER=" + c.filter);
            const fs::path out = artifacts("filter-" + (c.filter.empty() ? std::string("none") : c.filter));
            // The artifact folder outlives the test run, so images of an earlier run would
            // otherwise be listed among the new ones.
            fs::remove_all(out);
            const Outcome outcome = renderUI(HUSHWRIGHT_DIAGNOSTIC_APP, out, c.filter, home());
            // A failed run ends the whole function, so the remaining cases of the list aren't run.
            // The list of images is only compared afterwards, since a run that broke off would
            // give a misleading one.
            ASSERT_EQ(outcome.status, 0) << outcome.output;
            const Names images = imagesInOrder(out);
            EXPECT_EQ(images, c.images);
            expectPictures(out, images);
            // The menu states share one size and layout, so a state that was never applied would
            // still give a picture of the right size with several colours. Only comparing the
            // files with each other shows it.
            if (c.filter == "menu-") expectEachPictureItsOwn(out, images);
            if (c.renderChecks) {
                EXPECT_EQ(readFile(out / "render-checks.txt"), *c.renderChecks);
            } else {
                EXPECT_FALSE(fs::exists(out / "render-checks.txt"));
            }
            if (c.featureChecks) {
                EXPECT_EQ(readFile(out / "feature-checks.txt"), *c.featureChecks);
            } else {
                EXPECT_FALSE(fs::exists(out / "feature-checks.txt"));
            }
        }
    }
};

TEST_F(RenderRun, TheNormalCopyRefusesAndCreatesNothing) {
    // Two levels are missing, so the last check also finds a program that creates the parent
    // before it refuses.
    const fs::path out = folder.path() / "missing" / "out";
    const Outcome outcome = renderUI(HUSHWRIGHT_APP, out, std::nullopt, home());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.output.find("UI rendering failed: UI診断は.diagnostic IDの隔離コピーから実行してください。\n"),
              std::string::npos)
        << outcome.output;
    EXPECT_FALSE(fs::exists(folder.path() / "missing"));
}

TEST_F(RenderRun, EntryMenuStatusInteractionIndicatorAndConfirmationGroups) {
    runGroups({
        {"interaction-", interactionImages(), std::nullopt, std::nullopt},
        {"menu-", menuImages(),
         "PASS: 12 isolated menu states rendered at 320x400; no private text, keys, clipboard or microphone\n",
         std::nullopt},
        {"input-status-", {"input-status-copy-only.png", "input-status-unverified.png", "input-status-verified.png"},
         "PASS: copy-only and keyboardSentUnverified have neutral icon; success requires verified receipt\n",
         std::nullopt},
        {"partial-",
         {"partial-empty.png", "partial-japanese.png", "partial-english.png", "partial-long.png",
          "partial-final-priority.png", "partial-languages-light.png", "partial-languages-dark.png"},
         "PASS: fixed 320x80 HUD; blank before real partial; latest text truncates at head; partial cleared for "
         "final; fixture sample text where no measurement exists\n",
         std::nullopt},
        {"confirmation-", confirmationImages(),
         "PASS: twelve synthetic persistent confirmation states; no OS permission/audio/input APIs\n", std::nullopt},
    });
}

TEST_F(RenderRun, SidebarPermissionFeatureAndMotionGroups) {
    runGroups({
        {"sidebar-",
         {"sidebar-履歴-light.png", "sidebar-辞書-light.png", "sidebar-設定-light.png",
          "sidebar-permissions-ready-light.png", "sidebar-履歴-dark.png", "sidebar-辞書-dark.png",
          "sidebar-設定-dark.png", "sidebar-permissions-ready-dark.png"},
         "PASS: minimum width shared sidebar/version and ready permission UI rendered\n", std::nullopt},
        {"permissions-", permissionImages(), std::nullopt, std::nullopt},
        {"features-", featureImages(), std::nullopt,
         "PASS: diagnostic mic start refused; previous saved result available while recognizing; deleted/empty "
         "history cannot recopy; synthetic selection and microphone views only\n"},
        {"motion-", motionImages(), std::nullopt, std::nullopt},
    });
}

TEST_F(RenderRun, TheDefaultSetDrawsBothPassesAndWritesItsChecks) {
    const fs::path out = artifacts("default");
    fs::remove_all(out);
    // No filter at all here, unlike the cases of runGroups, which always set the variable.
    const Outcome outcome = renderUI(HUSHWRIGHT_DIAGNOSTIC_APP, out, std::nullopt, home());
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(outcome.output.find("UI rendering failed"), std::string::npos) << outcome.output;
    const Names images = imagesInOrder(out);
    EXPECT_EQ(images, defaultImages());
    EXPECT_EQ(images.size(), VD::setupViewAvailable() ? 73u : 57u) << "16 of them are the onboarding sheet's";
    expectPictures(out, images);
    // The model page as set up, while the controller works on the model, and without one.
    for (const char* a : {"light", "dark"}) {
        SCOPED_TRACE(a);
        // Both pictures exist only with the setup view, and the list above has already made sure
        // that they are there.
        const Names modelPage = {std::string("models-busy-") + a + ".png", std::string("models-unavailable-") + a + ".png"};
        if (VD::setupViewAvailable()) expectEachPictureItsOwn(out, modelPage);
    }

    EXPECT_EQ(readFile(out / "render-checks.txt"), finalCheck);
    // The length includes the newline at the end. It guards the expected text itself against a
    // change made in both places at once.
    EXPECT_EQ(readFile(out / "render-checks.txt").size(), 87u);
    EXPECT_EQ(readFile(out / "model-catalog-checks.txt"), "PASS: 未取得・欠損・不正ファイルは選択不可\n");
    EXPECT_FALSE(fs::exists(out / "feature-checks.txt"));
    // The run writes this file of 48 zero bytes for its catalog check and leaves it behind, while
    // "absent-model" must stay missing, as it stands for a model that isn't there.
    EXPECT_EQ(readFile(out / "invalid-model.bin"), std::string(48, '\0'));
    EXPECT_FALSE(fs::exists(out / "absent-model"));
    // The catalog check comes before any image; the final check line before the indicator.
    ASSERT_FALSE(images.empty());
    // Less or equal, because two files written close together can have the same time where the
    // file system's clock is coarse. The list must not be empty for front(), hence the assertion
    // before.
    EXPECT_LE(fs::last_write_time(out / "model-catalog-checks.txt"), fs::last_write_time(out / images.front()));
    EXPECT_LE(fs::last_write_time(out / "render-checks.txt"), fs::last_write_time(out / "recording-pill.png"));
}

TEST_F(RenderRun, FilterValuesThatNameNoGroupRunTheDefaultSetWithNamesFiltered) {
    const Names all = defaultImages();
    std::vector<GroupCase> cases;
    // "Menu-" differs from the group "menu-" in its capital and "menu" in the missing hyphen, so
    // neither starts the group. No default image has either in its name, so these two runs must
    // succeed with no image at all and still write the final check. "list-" keeps 12 images and
    // "履歴" keeps 8, among them the narrow and empty lists of that page.
    for (const std::string filter : {"list-", "Menu-", "menu", "履歴", "dark"})
        cases.push_back({filter, containing(all, filter), finalCheck, std::nullopt});
    runGroups(cases);
}

TEST_F(RenderRun, MissingParentsAreCreatedAndImagesOfTheSameNameReplaced) {
    // Neither "a" nor "b" exists, so the run has to create the whole path.
    const fs::path out = folder.path() / "a" / "b" / "out";
    Outcome outcome = renderUI(HUSHWRIGHT_DIAGNOSTIC_APP, out, "input-status-", home());
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(imagesInOrder(out).size(), 3u);

    // Text in place of an image doesn't decode, so expectPictures passes afterwards only if the
    // second run really replaced the file. The old check file has two lines to show that the new
    // text takes the place of all of it and isn't appended.
    ModelFixtures::writeFile(out / "input-status-verified.png", "not a picture");
    ModelFixtures::writeFile(out / "render-checks.txt", "PASS: an older run\nPASS: another line\n");
    outcome = renderUI(HUSHWRIGHT_DIAGNOSTIC_APP, out, "input-status-", home());
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    expectPictures(out, imagesInOrder(out));
    EXPECT_EQ(readFile(out / "render-checks.txt"),
              "PASS: copy-only and keyboardSentUnverified have neutral icon; success requires verified receipt\n");
    // No temporary file of the atomic writes is left behind.
    for (const auto& e : fs::directory_iterator(out)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// In the first case the output path itself is a file, in the second a folder would have to be
// created below a file. Only the start of the message is compared, since the rest depends on the
// failing call.
TEST_F(RenderRun, BadOutputFoldersEndWithTheErrorAndWriteNothing) {
    ModelFixtures::writeFile(folder.path() / "plain-file", "x");
    const struct {
        const char* name;
        fs::path out;
    } cases[] = {
        {"a file where the folder should be", folder.path() / "plain-file"},
        {"a file where a parent should be", folder.path() / "plain-file" / "out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = renderUI(HUSHWRIGHT_DIAGNOSTIC_APP, c.out, "input-status-", home());
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.output.find("UI rendering failed: "), std::string::npos) << outcome.output;
    }
    EXPECT_EQ(readFile(folder.path() / "plain-file"), "x");
}

TEST_F(RenderRun, AReadOnlyOutputFolderEndsWithTheErrorAndKeepsItsFiles) {
    // The permission bits don't bind root, so the run would succeed there and the test would fail
    // for no good reason.
    if (::geteuid() == 0) GTEST_SKIP() << "a read-only folder does not stop the superuser";
    const fs::path locked = folder.path() / "locked";
    fs::create_directories(locked);
    ModelFixtures::writeFile(locked / "render-checks.txt", "PASS: kept\n");
    ::chmod(locked.c_str(), 0500);
    // The folder is opened for writing again straight after this run and before any check, so that
    // a failing check can't leave a folder that the clean-up is unable to empty.
    const Outcome outcome = renderUI(HUSHWRIGHT_DIAGNOSTIC_APP, locked, "input-status-", home());
    ::chmod(locked.c_str(), 0700);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.output.find("UI rendering failed: "), std::string::npos) << outcome.output;
    EXPECT_TRUE(imagesInOrder(locked).empty());
    EXPECT_EQ(readFile(locked / "render-checks.txt"), "PASS: kept\n");
}

TEST_F(RenderRun, AMalformedBenchmarkLeavesThePartialTextsEmpty) {
    const fs::path parent = folder.path() / "bench";
    // The benchmark file lies beside the output folder, not in it. The text breaks off in the
    // middle of an entry, so it can't be parsed. That must not fail the run: it ends with 0 and
    // draws all seven images of the group.
    ModelFixtures::writeFile(parent / "model-benchmark.json", R"([{"phase": "partial", "fixture": "ja", "text": )");
    const Outcome outcome = renderUI(HUSHWRIGHT_DIAGNOSTIC_APP, parent / "out", "partial-", home());
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(imagesInOrder(parent / "out").size(), 7u);
}

TEST_F(RenderRun, AnAbsentModelTheCatalogAcceptsFailsTheCatalogCheck) {
    const fs::path out = folder.path() / "out";
    // The default run expects nothing under this name. A complete bundle placed there makes the
    // catalog accept it, which the run must treat as an error.
    QwenBundleFixture::write(out / "absent-model", VoiceCore::EngineID::qwen06);
    ModelFixtures::writeFile(out / "render-checks.txt", "PASS: an older run\n");
    const Outcome outcome = renderUI(HUSHWRIGHT_DIAGNOSTIC_APP, out, std::nullopt, home());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.output.find("UI rendering failed: 欠損モデルを利用可能として扱いました。\n"), std::string::npos)
        << outcome.output;
    // The check comes before the drawing, so there is no image and no catalog check file. The file
    // for the invalid model is already written by then, and the older render-checks.txt is left as
    // it was.
    EXPECT_TRUE(imagesInOrder(out).empty());
    EXPECT_FALSE(fs::exists(out / "model-catalog-checks.txt"));
    EXPECT_EQ(readFile(out / "invalid-model.bin"), std::string(48, '\0'));
    EXPECT_EQ(readFile(out / "render-checks.txt"), "PASS: an older run\n");
}

// The whole screen of an X display.
QImage screenshot(const std::string& displayName) {
    Display* x = XOpenDisplay(displayName.c_str());
    // A null image stands for failure, both here and when the grab below gives nothing, and the
    // caller asserts on it.
    if (!x) return {};
    const Window root = DefaultRootWindow(x);
    XWindowAttributes attributes{};
    XGetWindowAttributes(x, root, &attributes);
    QImage image;
    // Fetches the screen in one request and then reads it pixel by pixel. XGetPixel takes care of
    // the byte order, and its value is used directly as red, green and blue, which suits a
    // true-colour screen with 8 bits for each. The XImage is released inside the block because it
    // exists only there, the display on every path after opening.
    if (XImage* shot = XGetImage(x, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap)) {
        image = QImage(attributes.width, attributes.height, QImage::Format_RGB32);
        for (int y = 0; y < attributes.height; ++y)
            for (int px = 0; px < attributes.width; ++px) image.setPixel(px, y, QRgb(XGetPixel(shot, px, y)));
        XDestroyImage(shot);
    }
    XCloseDisplay(x);
    return image;
}

// The main window on the fixture under a private desktop: the history page
// with the five records; the user's folders stay empty.
TEST(PreviewUI, OpensTheMainWindowOnTheFixtureHistory) {
    TestSupport::DesktopSession session;
    ASSERT_TRUE(session.ready()) << session.error();
    ModelFixtures::TemporaryFolder user;
    std::vector<std::string> env = session.environment();
    // The user folders are dropped to be set anew below. QT_QPA_PLATFORM goes as well, because a
    // value such as "offscreen" from the caller would keep the window off the private display, and
    // the screenshot would show an empty desktop.
    std::erase_if(env, [](const std::string& e) {
        for (const char* drop : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "QT_QPA_PLATFORM="})
            if (e.rfind(drop, 0) == 0) return true;
        return false;
    });
    for (const char* name : {"home", "config", "data", "cache"}) fs::create_directories(user.path() / name);
    env.push_back("HOME=" + (user.path() / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (user.path() / "config").string());
    env.push_back("XDG_DATA_HOME=" + (user.path() / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (user.path() / "cache").string());
    // Has Qt offer its accessibility tree, which the test reads to find the search field and the
    // buttons.
    env.push_back("QT_ACCESSIBILITY=1");
    env.push_back("GSETTINGS_BACKEND=memory");
    {
        // The output and the errors share one pipe, so the line awaited below is found whichever
        // of the two it is written to.
        TestSupport::ChildProcess app({"/bin/sh", "-c", "exec \"$0\" --preview-ui 2>&1", HUSHWRIGHT_DIAGNOSTIC_APP}, env);
        ASSERT_TRUE(app.running());
        ASSERT_TRUE(app.waitForLine("Hushwright: 診断用の表示を開きました", 3min));
        // The history page (its search field) with one copy button per record.
        const std::string tree = session.accessibleTree("Hushwright", "履歴を検索");
        EXPECT_NE(tree.find("text|履歴を検索"), std::string::npos) << tree;
        std::size_t copies = 0;
        // Counts the matches by searching again one byte after each. At least five are asked for
        // and not exactly five, so further copy buttons in the window don't break the test.
        for (auto at = tree.find("push button|コピー"); at != std::string::npos; at = tree.find("push button|コピー", at + 1))
            ++copies;
        EXPECT_GE(copies, 5u) << tree;
        const QImage screen = screenshot(session.displayName());
        ASSERT_FALSE(screen.isNull());
        // Saved among the artifacts and not in the temporary folder, so it can still be looked at
        // after the test. The picture is only kept, its content isn't compared.
        const fs::path picture = artifacts("preview-ui.png");
        fs::create_directories(picture.parent_path());
        screen.save(QString::fromStdString(picture.string()));
        app.stop();
    }
    // Checked after the program has been stopped, so that anything it writes on its way out counts
    // too. The home and cache folders are left out of the check.
    for (const char* name : {"config", "data"})
        EXPECT_TRUE(fs::is_empty(user.path() / name)) << name << " was written to";
}

}  // namespace

#endif
