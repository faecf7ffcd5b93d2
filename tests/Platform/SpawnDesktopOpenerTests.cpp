// The desktop opener starts fixed programs with the URL or panel as one
// argument, never through a shell, and a missing program is a failed open.
#include "Platform/Linux/SpawnDesktopOpener.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Platform::Linux::SpawnDesktopOpener;
using namespace std::chrono_literals;

struct Opener : ::testing::Test {
    // The process id keeps test processes that run at the same time out of each other's folders.
    fs::path bin = fs::temp_directory_path() / ("opener-" + std::to_string(::getpid()));
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";

    void SetUp() override {
        fs::create_directories(bin);
        // PATH is replaced, not extended, so a real xdg-open or settings program on the machine
        // cannot be started by name.
        setenv("PATH", bin.c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", oldPath.c_str(), 1);
        fs::remove_all(bin);
    }
    // A stand-in program that writes its arguments, one a line, to <name>.args.
    void install(const std::string& name) {
        const fs::path script = bin / name;
        // $0 is the script's own path, so the file lands beside it. The redirection creates the
        // file even when there are no arguments, which leaves a trace of a bare start.
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n";
        ::chmod(script.c_str(), 0755);
    }
    std::string argsOf(const std::string& name) {
        const fs::path file = bin / (name + ".args");
        for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
        // The shell creates the file before it writes the lines, so existence alone does not mean
        // the text is complete.
        std::this_thread::sleep_for(20ms);
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(Opener, PassesTheURLAsOneArgumentWithoutAShell) {
    install("xdg-open");
    // A shell would split this at the space and the semicolon and run the substitution. Passed as
    // one argument, it comes back as a single unchanged line.
    const std::string url = "https://example.org/a b?q=$(touch pwned);x";
    EXPECT_TRUE(SpawnDesktopOpener().openURL(url));
    EXPECT_EQ(argsOf("xdg-open"), url + "\n");
    EXPECT_FALSE(fs::exists(bin / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(Opener, OpensTheKeyboardPanelAndRefusesOddPanelsAndSchemes) {
    install("gnome-control-center");
    EXPECT_TRUE(SpawnDesktopOpener().openKeyboardSettings());
    EXPECT_EQ(argsOf("gnome-control-center"), "keyboard\n");
    SpawnDesktopOpener opener;
    // The program is installed at this point, so a refusal comes from the panel name itself:
    // empty, a path, a space or a leading dash.
    for (const char* panel : {"", "../x", "a b", "--help"}) EXPECT_FALSE(opener.openSettingsPanel(panel)) << panel;
    // Installed before the bad URLs are tried, so that a missing xdg-open cannot be the reason
    // they fail.
    install("xdg-open");
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-x", "https://a\nb"})
        EXPECT_FALSE(opener.openURL(url)) << url;
}

TEST_F(Opener, AMissingProgramIsAFailedOpen) {
    EXPECT_FALSE(SpawnDesktopOpener().openURL("https://example.org/"));
    EXPECT_FALSE(SpawnDesktopOpener().openKeyboardSettings());
}

}  // namespace

// Each desktop's own settings program, by XDG_CURRENT_DESKTOP; the next
// candidate when the first is not installed.
TEST_F(Opener, OpensThePanelOfTheDesktopInUse) {
    // Each row gives the desktop, the panel asked for, the programs on PATH, and the one that must
    // start with its arguments. The order within installed does not matter, since all go into one
    // folder. With pavucontrol and gnome-control-center both present, XFCE gets the first and
    // openbox the second, so the preference depends on the desktop. In ubuntu:GNOME, one entry of
    // a colon-separated list decides.
    const struct {
        const char* desktop;
        const char* panel;
        std::vector<const char*> installed;
        const char* started;
        const char* args;
    } cases[] = {
        {"GNOME", "sound", {"gnome-control-center", "pavucontrol"}, "gnome-control-center", "sound\n"},
        {"ubuntu:GNOME", "universal-access", {"gnome-control-center"}, "gnome-control-center", "universal-access\n"},
        {"KDE", "sound", {"systemsettings", "gnome-control-center"}, "systemsettings", "kcm_pulseaudio\n"},
        {"KDE", "universal-access", {"systemsettings5"}, "systemsettings5", "kcm_access\n"},
        {"XFCE", "sound", {"pavucontrol", "gnome-control-center"}, "pavucontrol", ""},
        {"XFCE", "universal-access", {"xfce4-accessibility-settings"}, "xfce4-accessibility-settings", ""},
        {"MATE", "sound", {"mate-volume-control"}, "mate-volume-control", ""},
        {"X-Cinnamon", "sound", {"cinnamon-settings"}, "cinnamon-settings", "sound\n"},
        {"LXQt", "sound", {"pavucontrol-qt"}, "pavucontrol-qt", ""},
        {"", "sound", {"pavucontrol"}, "pavucontrol", ""},
        {"openbox", "sound", {"gnome-control-center", "pavucontrol"}, "gnome-control-center", "sound\n"},
    };
    const std::string oldDesktop = std::getenv("XDG_CURRENT_DESKTOP") ? std::getenv("XDG_CURRENT_DESKTOP") : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.desktop) + " " + c.panel);
        // Starts each row from an empty folder, or programs and .args files of the previous row
        // could satisfy this one.
        fs::remove_all(bin);
        fs::create_directories(bin);
        for (const char* program : c.installed) install(program);
        setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
        EXPECT_TRUE(SpawnDesktopOpener().openSettingsPanel(c.panel));
        EXPECT_EQ(argsOf(c.started), c.args);
        // argsOf has already waited for the right program, so one started by mistake has had some
        // time to leave its file.
        for (const char* program : c.installed) {
            if (std::string(program) != c.started) {
                EXPECT_FALSE(fs::exists(bin / (std::string(program) + ".args"))) << program;
            }
        }
    }
    // With no candidate installed the search runs out, and the open must report failure.
    setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    fs::remove_all(bin);
    fs::create_directories(bin);
    EXPECT_FALSE(SpawnDesktopOpener().openSettingsPanel("sound"));
    setenv("XDG_CURRENT_DESKTOP", oldDesktop.c_str(), 1);
}
