/*
 * Checks the login item that works by writing a desktop entry into an autostart folder. Switching
 * on creates the file, switching off removes it, and enabled() is judged from the file's content,
 * not just its presence. Other tests cover the quoting of the program's path and the error when
 * the folder cannot be made.
 */
#include "Hushwright/App/LoginItem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/ModelFixtures.h"

namespace Hushwright {
namespace {

// A file that cannot be opened reads as an empty string, so the searches in the text then fail.
std::string read(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(XdgLoginItem, SwitchingOnWritesAnAutostartEntryAndOffRemovesIt) {
    ModelFixtures::TemporaryFolder folder;
    XdgLoginItem item(folder.path() / "config", "/opt/Hushwright.app/bin/hushwright");
    EXPECT_FALSE(item.enabled());
    item.setEnabled(true);
    EXPECT_TRUE(item.enabled());
    EXPECT_EQ(item.file(), folder.path() / "config" / "autostart" / "hushwright.desktop");
    const auto text = read(item.file());
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Exec=\"/opt/Hushwright.app/bin/hushwright\"\n"), std::string::npos) << text;
    struct stat st{};
    ASSERT_EQ(::stat(item.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    item.setEnabled(true);  // again: still one entry, still on
    EXPECT_TRUE(item.enabled());
    item.setEnabled(false);
    EXPECT_FALSE(item.enabled());
    EXPECT_FALSE(std::filesystem::exists(item.file()));
    item.setEnabled(false);  // nothing to remove is no failure
}

TEST(XdgLoginItem, AnEntryOfAnotherCopyOrSwitchedOffIsNotOurs) {
    ModelFixtures::TemporaryFolder folder;
    XdgLoginItem item(folder.path(), "/opt/a/hushwright");
    item.setEnabled(true);
    // Same file, different program path: the entry's Exec decides whose it is.
    EXPECT_FALSE(XdgLoginItem(folder.path(), "/opt/b/hushwright").enabled()) << "another copy";
    // The temporary stream closes at the end of this statement, so the line is on disk before
    // enabled() reads it.
    std::ofstream(item.file(), std::ios::app) << "Hidden=true\n";
    EXPECT_FALSE(item.enabled()) << "hidden by the desktop's settings";
}

// Two layers of escaping add up: quoting puts a backslash before $, a backtick, a double quote or
// a backslash, and the entry's string format doubles each backslash. So $ becomes \\$ and one
// backslash becomes four. A percent sign starts a field code in Exec and is therefore doubled.
TEST(XdgLoginItem, ExecPathsAreQuotedAndEscaped) {
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/opt/My Apps/hushwright", R"("/opt/My Apps/hushwright")"},
        {"/opt/$HOME/`x`", R"("/opt/\\$HOME/\\`x\\`")"},
        {"/opt/a\"b\\c", R"("/opt/a\\"b\\\\c")"},
        {"/opt/100%/hushwright", R"("/opt/100%%/hushwright")"},
    };
    for (const auto& c : cases) EXPECT_EQ(XdgLoginItem::execValue(c.path), c.exec) << c.path;
}

TEST(XdgLoginItem, AFolderThatCannotBeMadeIsAnError) {
    ModelFixtures::TemporaryFolder folder;
    // A regular file takes the place of the config folder, so no autostart folder can be made
    // below it.
    std::ofstream(folder.path() / "file") << "x";
    XdgLoginItem item(folder.path() / "file", "/opt/hushwright");
    try {
        item.setEnabled(true);
        // Does not leave the test, so the check after the catch still runs.
        ADD_FAILURE() << "accepted";
    } catch (const LoginItemError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("ログイン項目を変更できません: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(item.enabled());
}

} // namespace
} // namespace Hushwright
