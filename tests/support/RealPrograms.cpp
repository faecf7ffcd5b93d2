/*
 * Prepares real desktop programs for a test and reads back what they show as focused.
 * prepareProgram writes the files a program needs under the caller's folder and returns a
 * ProgramLaunch, but starts nothing itself. The caller starts the process with its argv and with
 * environmentFor, which lays the launch's variables over the session's. The launch's application
 * string then goes to focusedObject for a single reading, or to watchFocusedText for a process
 * that waits for a text. Both run the same Python script inside the session, and roleOf and textOf
 * split the line it prints.
 */
#include "support/RealPrograms.h"

#include <cstdlib>
#include <fstream>

namespace TestSupport {
namespace {

// The environment variable wins. Otherwise the path comes from where this source was compiled: two
// parents up from tests/support/RealPrograms.cpp is tests, to which tools/focused_text.py is
// added. Moving this file to another depth breaks that fallback.
std::filesystem::path readerPath() {
    if (const char* source = std::getenv("HUSHWRIGHT_SOURCE_DIR"))
        return std::filesystem::path(source) / "tests/tools/focused_text.py";
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "tools/focused_text.py";
}

std::string writeFieldsPage(const std::filesystem::path& folder) {
    const auto page = folder / "fields.html";
    // The stream is a temporary, so the page is flushed and closed at the end of this statement,
    // before a browser can be given its URL.
    std::ofstream(page) << R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Fields</title>
<style>textarea,input,div{display:block;width:600px;height:60px;margin:8px;font-size:20px}</style></head><body>
<textarea aria-label="area" autofocus></textarea>
<input type="text" aria-label="line">
<div contenteditable="true" aria-label="editable" style="border:1px solid"></div>
<input type="password" aria-label="password">
</body></html>
)";
    return "file://" + page.string();
}

// No welcome pages, no update, telemetry or safe-browsing traffic, no password prompts.
constexpr const char* firefoxPreferences = R"(user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("startup.homepage_welcome_url.additional", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.enabled", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("signon.rememberSignons", false);
)";

// No tip of the day, no first-start pages.
constexpr const char* writerRegistry = R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Setup/Office"><prop oor:name="FirstStartWizardCompleted" oor:op="fuse"><value>true</value></prop></item>
</oor:items>
)";

} // namespace

// Later entries replace earlier ones of the same name: first the session's, then the private home
// and XDG folders, then the program's own. A variable therefore appears once for each name set
// here, and the caller's session is not changed.
std::vector<std::string> ProgramLaunch::environmentFor(const DesktopSession& session) const {
    auto env = session.environment();
    auto set = [&](const std::string& entry) {
        // The name keeps its '=', so setting HOME= removes HOME=/root but leaves HOMEPAGE=x alone.
        // An entry must contain '=': without one, npos + 1 wraps to 0, the name is empty and
        // matches every variable.
        const auto name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env.push_back(entry);
    };
    set("HOME=" + home.string());
    set("XDG_CONFIG_HOME=" + (home / ".config").string());
    set("XDG_DATA_HOME=" + (home / ".local/share").string());
    set("XDG_CACHE_HOME=" + (home / ".cache").string());
    // Applied last, so a program's own variable can override even the home folders above.
    for (const auto& e : environment) set(e);
    return env;
}

// Everything is written below `folder`, so two programs or tests need different folders to stay
// apart. Only the four plain editors set launch.document; for Writer and the browsers it stays
// empty.
ProgramLaunch prepareProgram(RealProgram program, const std::filesystem::path& folder) {
    ProgramLaunch launch;
    launch.home = folder / "home";
    std::filesystem::create_directories(launch.home);
    // Creates the file empty, truncating one left from an earlier run, and records it in
    // launch.document while the argument list is being built.
    auto document = [&](const char* name) {
        launch.document = folder / name;
        std::ofstream(launch.document).close();
        return launch.document.string();
    };
    switch (program) {
    case RealProgram::gedit:
        // Standalone mode keeps gedit in the process the test started, instead of handing the
        // document to an instance already running. The switches for mousepad and GNOME Text Editor
        // serve the same end.
        launch.argv = {"gedit", "--standalone", document("gedit.txt")};
        launch.application = "gedit";
        break;
    case RealProgram::mousepad:
        launch.argv = {"mousepad", "--disable-server", document("mousepad.txt")};
        launch.application = "mousepad";
        break;
    case RealProgram::kwrite:
        launch.argv = {"kwrite", document("kwrite.txt")};
        launch.application = "kwrite";
        break;
    case RealProgram::gnomeTextEditor:
        launch.argv = {"gnome-text-editor", "--standalone", document("text-editor.txt")};
        launch.application = "text-editor";
        break;
    case RealProgram::writer: {
        const auto profile = folder / "writer-profile";
        std::filesystem::create_directories(profile / "user");
        // LibreOffice reads its user settings from user/registrymodifications.xcu inside the
        // profile, so the file has to be there before the first start.
        std::ofstream(profile / "user/registrymodifications.xcu") << writerRegistry;
        launch.argv = {"soffice", "-env:UserInstallation=file://" + profile.string(), "--norestore", "--nologo",
                       "--writer"};
        // Writer shows its document to AT-SPI through its GTK 3 front end only.
        launch.environment = {"SAL_USE_VCLPLUGIN=gtk3"};
        launch.application = "soffice";
        break;
    }
    case RealProgram::firefox: {
        const auto profile = folder / "firefox-profile";
        std::filesystem::create_directories(profile);
        // Firefox applies user.js from the profile at each start, so these preferences hold from
        // the very first window.
        std::ofstream(profile / "user.js") << firefoxPreferences;
        launch.argv = {"firefox-esr", "--no-remote", "--profile", profile.string(), writeFieldsPage(folder)};
        // The first variable asks Firefox to turn on its accessibility support, without which the
        // reader finds no fields. The second keeps it on X11.
        launch.environment = {"GNOME_ACCESSIBILITY=1", "MOZ_ENABLE_WAYLAND=0"};
        launch.application = "firefox";
        break;
    }
    case RealProgram::chromium: {
        const auto profile = folder / "chromium-profile";
        std::filesystem::create_directories(profile);
        // The test session's user is root, where Chromium starts only without its sandbox.
        launch.argv = {"chromium",
                       "--no-sandbox",
                       "--force-renderer-accessibility",
                       "--no-first-run",
                       "--no-default-browser-check",
                       "--user-data-dir=" + profile.string(),
                       "--disable-background-networking",
                       "--disable-sync",
                       "--disable-component-update",
                       "--password-store=basic",
                       "--disable-gpu",
                       writeFieldsPage(folder)};
        // Together with --force-renderer-accessibility above, this makes Chromium expose the
        // page's own fields and not just its window.
        launch.environment = {"ACCESSIBILITY_ENABLED=1"};
        launch.application = "chrom";
        break;
    }
    }
    return launch;
}

// Blocks until the script has finished. Only trailing newlines are removed, so other white space
// at the end of the text survives. If the script prints nothing the result is empty, and roleOf
// and textOf then give empty strings too.
std::string focusedObject(const DesktopSession& session, const std::string& application) {
    std::string out;
    session.run({"/usr/bin/python3", readerPath().string(), application}, "", &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Without a '|' find gives npos and the whole string is returned.
std::string roleOf(const std::string& focused) { return focused.substr(0, focused.find('|')); }

// Takes all that follows the second '|', so bars in the text itself are kept: "entry|line|a|b"
// gives "a|b". With fewer than two bars the result is empty.
std::string textOf(const std::string& focused) {
    const auto first = focused.find('|');
    const auto second = first == std::string::npos ? first : focused.find('|', first + 1);
    return second == std::string::npos ? std::string() : focused.substr(second + 1);
}

// The extra argument turns the script from a single reading into a watch. The caller owns the
// returned process. It gets the session's plain environment, not the program's, since the script
// only has to reach the same accessibility bus.
std::unique_ptr<ChildProcess> watchFocusedText(const DesktopSession& session, const std::string& application,
                                               const std::string& text) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", readerPath().string(), application, text},
        session.environment());
}

} // namespace TestSupport
