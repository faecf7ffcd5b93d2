/*
 * Checks how the folder functions derive their results from HOME, XDG_DATA_HOME and
 * XDG_CONFIG_HOME, and how the diagnostic switch renames the folders. Each test sets all three
 * variables through scoped guards, so the machine's real settings cannot influence the result. The
 * functions are called while the guards are alive, and the old environment returns when they go
 * out of scope.
 */
#include "Platform/Paths.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    // Copies the old value before changing it, since the pointer from getenv may not survive a
    // setenv. A nullopt value unsets the variable, which is a different case from setting it to an
    // empty string.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept for the destructor, so the name must outlive the guard; string
    // literals do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Paths, FollowTheXdgRules) {
    struct Case {
        std::optional<std::string> home, dataHome, configHome;
        std::optional<std::string> expectedData, expectedConfig;
    };
    // An empty XDG value counts as unset and falls back to HOME. With no XDG value and no absolute
    // HOME, the result is nullopt rather than a guessed folder.
    const std::vector<Case> cases{
        {"/home/u", std::nullopt, std::nullopt, "/home/u/.local/share", "/home/u/.config"},
        {"/home/u", "/xdg/data", "/xdg/config", "/xdg/data", "/xdg/config"},
        {"/home/u", "", "", "/home/u/.local/share", "/home/u/.config"},
        // Relative values are not valid XDG folders.
        {"/home/u", "rel/data", "rel/config", "/home/u/.local/share", "/home/u/.config"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"relative-home", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv home("HOME", c.home), data("XDG_DATA_HOME", c.dataHome),
            config("XDG_CONFIG_HOME", c.configHome);
        SCOPED_TRACE(c.home.value_or("(no HOME)") + " " + c.dataHome.value_or("-"));
        EXPECT_EQ(Platform::Paths::dataHome(), c.expectedData);
        EXPECT_EQ(Platform::Paths::configHome(), c.expectedConfig);
        EXPECT_EQ(Platform::Paths::applicationSupport(), c.expectedData);
        if (c.expectedData) {
            EXPECT_EQ(Platform::Paths::applicationFolder(),
                      std::filesystem::path(*c.expectedData) / "Hushwright");
            EXPECT_EQ(Platform::Paths::modelsFolder(),
                      std::filesystem::path(*c.expectedData) / "pamuli/Models");
        } else {
            EXPECT_FALSE(Platform::Paths::applicationFolder());
            EXPECT_FALSE(Platform::Paths::modelsFolder());
        }
        if (c.expectedConfig)
            EXPECT_EQ(Platform::Paths::configFolder(), std::filesystem::path(*c.expectedConfig) / "Hushwright");
        else
            EXPECT_FALSE(Platform::Paths::configFolder());
    }
}

// The diagnostic copy's folders lie beside the normal copy's, never inside them.
TEST(Paths, TheDiagnosticCopyKeepsFoldersOfItsOwn) {
    ScopedEnv home("HOME", "/home/u"), data("XDG_DATA_HOME", std::nullopt), config("XDG_CONFIG_HOME", std::nullopt);
    // The switch stays on for later calls in the process, so the results are gathered first and it
    // is turned off again before they are checked.
    Platform::Paths::useDiagnosticFolders(true);
    const auto diagnostic = std::vector{Platform::Paths::configFolder(), Platform::Paths::applicationFolder(),
                                        Platform::Paths::modelsFolder()};
    const auto name = Platform::Paths::ownFolderName();
    Platform::Paths::useDiagnosticFolders(false);
    EXPECT_EQ(name, "Hushwright.diagnostic");
    // The suffix goes on the product's folder, not on the last path component: models move to
    // pamuli.diagnostic/Models.
    EXPECT_EQ(diagnostic, (std::vector<std::optional<std::filesystem::path>>{
                              "/home/u/.config/Hushwright.diagnostic", "/home/u/.local/share/Hushwright.diagnostic",
                              "/home/u/.local/share/pamuli.diagnostic/Models"}));
    EXPECT_EQ(Platform::Paths::ownFolderName(), "Hushwright");
}

} // namespace
