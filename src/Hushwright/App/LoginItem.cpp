/*
 * Switches start at login on and off by writing or removing one desktop entry, and reads the state
 * back from that file instead of keeping a flag. Writing and checking build the Exec line with the
 * same function, so an entry counts as on only when it names this executable in exactly the
 * spelling written here. Either path may stay empty when it cannot be found: the state then reads
 * as off, and switching on throws.
 */
#include "Hushwright/App/LoginItem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Hushwright {

namespace fs = std::filesystem;

namespace {

fs::path defaultConfigHome() {
    // A relative XDG_CONFIG_HOME is passed over, as the base directory rules ask, and HOME
    // decides.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
    return {};
}

fs::path runningExecutable() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

std::string contents(const fs::path& executable) {
    std::ostringstream out;
    out << "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Hushwright\n"
           "Exec="
        << XdgLoginItem::execValue(executable)
        << "\n"
           "X-GNOME-Autostart-enabled=true\n";
    return out.str();
}

[[noreturn]] void fail(const std::string& what, int error) {
    throw LoginItemError("ログイン項目を変更できません: " + what + " (" + std::strerror(error) + ")");
}

} // namespace

XdgLoginItem::XdgLoginItem(fs::path configHome, fs::path executable)
    : executable_(executable.empty() ? runningExecutable() : std::move(executable)) {
    if (configHome.empty()) configHome = defaultConfigHome();
    if (!configHome.empty()) file_ = configHome / "autostart" / "hushwright.desktop";
}

// The order of the passes matters: doubling must also cover the backslashes that quoting added.
// The path /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b"; a backslash in the path ends up as
// four, and 50% as 50%%.
std::string XdgLoginItem::execValue(const fs::path& path) {
    // Quoted, with the characters that stay special inside quotes escaped,
    // then every backslash doubled once more for the string-value level.
    std::string quoted = "\"";
    for (char c : path.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    // A literal percent sign is a field code unless doubled.
    std::string out;
    for (char c : value) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

bool XdgLoginItem::enabled() const {
    if (file_.empty() || executable_.empty()) return false;
    std::ifstream in(file_);
    if (!in) return false;
    std::string line;
    bool ours = false, off = false;
    while (std::getline(in, line)) {
        // Whole lines are compared, so an entry left by a copy at another path reads as off.
        if (line == "Exec=" + execValue(executable_)) ours = true;
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") off = true;
    }
    return ours && !off;
}

void XdgLoginItem::setEnabled(bool on) {
    if (file_.empty()) throw LoginItemError("ログイン項目を変更できません: 設定フォルダが見つかりません");
    if (!on) {
        // An entry that is already gone counts as success, so switching off twice does no harm.
        if (::unlink(file_.c_str()) != 0 && errno != ENOENT) fail(file_.string(), errno);
        return;
    }
    if (executable_.empty()) throw LoginItemError("ログイン項目を変更できません: 実行ファイルが見つかりません");
    std::error_code error;
    fs::create_directories(file_.parent_path(), error);
    if (error) fail(file_.parent_path().string(), error.value());
    // Written beside the entry and renamed over it, so a reader never sees half a file.
    const fs::path temporary = file_.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << contents(executable_);
        out.flush();
        if (!out) {
            // Kept before unlink can overwrite errno. A stream can fail without setting errno, and
            // EIO then stands in for the zero.
            int saved = errno;
            ::unlink(temporary.c_str());
            fail(temporary.string(), saved ? saved : EIO);
        }
    }
    ::chmod(temporary.c_str(), 0644);
    if (::rename(temporary.c_str(), file_.c_str()) != 0) {
        int saved = errno;
        ::unlink(temporary.c_str());
        fail(file_.string(), saved);
    }
}

} // namespace Hushwright
