/*
 * Starts a real clipboard manager as a child process in a throwaway home, waits for a sign that it
 * is up, and reads back the texts it kept. The constructor makes the folders before the child,
 * because environment() points into them; when a step fails it leaves a message in error_, which
 * ready() tests. CopyQ is then questioned through short-lived client processes, while the other
 * two have their history files parsed. Server and clients get the same environment and session
 * name, which is how they find each other.
 */
#include "support/ClipboardManagerPrograms.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "support/SwaySession.h"

// Last: Xlib's macros stay out of the headers above.
#include <X11/Xlib.h>

namespace TestSupport {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string fileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks once more after the deadline, so a condition that came true during the last sleep still
// counts. The limit is checked between calls to done(), so a slow done() can run past it.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        if (done())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// xfce4-clipman's history file is a key file: `texts=` a list split by ';',
// with '\;', '\\', '\n', '\s', '\t' and '\r' escaped.
std::vector<std::string> clipmanTexts(const std::string& file) {
    std::vector<std::string> texts;
    // The newline in the search ties the key to the start of a line; a file without the key gives
    // an empty list.
    const auto key = file.find("\ntexts=");
    if (key == std::string::npos)
        return texts;
    std::string current;
    // 7 is the length of the newline plus `texts=`. A raw newline ends the list, since those
    // inside a text are escaped.
    for (std::size_t i = key + 7; i < file.size() && file[i] != '\n'; ++i) {
        if (file[i] == '\\' && i + 1 < file.size()) {
            const char next = file[++i];
            // An escaped character without a meaning of its own stands for itself, which covers
            // ';' and '\\': `a\;b;c` gives "a;b" and "c".
            current += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next == 's' ? ' ' : next;
        } else if (file[i] == ';') {
            texts.push_back(std::exchange(current, {}));
        } else {
            current += file[i];
        }
    }
    // A last text without a closing ';' counts too, while a list that ends in ';' gains no empty
    // entry.
    if (!current.empty())
        texts.push_back(current);
    return texts;
}

// parcellite's history file: a 32-byte header, then records, newest first, each
// its 32-bit size (0 ends the file), the text's length, its kind, and at its
// end the text.
std::vector<std::string> parcelliteTexts(const std::string& file) {
    std::vector<std::string> texts;
    // Copied out rather than read through a pointer, because texts of any length leave later
    // records at unaligned offsets. The loop's bound keeps both reads inside the file.
    auto word = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, file.data() + at, 4);
        return v;
    };
    for (std::size_t at = 32; at + 28 <= file.size();) {
        const std::uint32_t size = word(at), length = word(at + 4);
        // A size of 0 would also keep `at` from moving. A record that runs past the file's end
        // stops the loop, and the texts read so far are returned.
        if (size == 0 || size < 28 + length || at + size > file.size())
            break;
        // The text is counted back from the record's end: at 32 with size 33 and length 5 it
        // starts at 60, and the next record at 65.
        texts.push_back(file.substr(at + size - length, length));
        at += size;
    }
    return texts;
}

} // namespace

const char* nameOf(ClipboardManagerKind kind) {
    switch (kind) {
    case ClipboardManagerKind::copyq: return "copyq";
    case ClipboardManagerKind::xfce4Clipman: return "xfce4-clipman";
    case ClipboardManagerKind::parcellite: return "parcellite";
    }
    return "?";
}

bool installed(ClipboardManagerKind kind) { return findOnPath(nameOf(kind)).has_value(); }

// Keeps a reference to the session, which must therefore outlive this object.
RunningClipboardManager::RunningClipboardManager(ClipboardManagerKind kind, const DesktopSession& session)
    : kind_(kind), session_(session) {
    const char* sessionHome = std::getenv("HOME");
    std::string pattern = std::string(sessionHome && *sessionHome ? sessionHome : "/tmp") + "/clipboard-manager.XXXXXX";
    // mkdtemp fills in the X's in place, so home_ is set only afterwards; while it is empty the
    // destructor removes nothing.
    if (!::mkdtemp(pattern.data())) {
        error_ = "no folder for the manager's home";
        return;
    }
    home_ = pattern;
    for (const char* sub : {".config", ".local/share", ".cache", "run"})
        std::filesystem::create_directories(home_ / sub);
    // The XDG rules want a runtime directory that its owner alone can enter, whatever the umask
    // left.
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    // A server name of this object's alone: CopyQ's clients find their server by it.
    static std::atomic<int> made{0};
    // The process id separates test processes and the counter separates objects within one: the
    // second object of process 412 gets "hw412n2".
    copyqSession_ = "hw" + std::to_string(::getpid()) + "n" + std::to_string(++made);

    std::vector<std::string> argv{nameOf(kind)};
    if (kind == ClipboardManagerKind::copyq)
        argv = {"copyq", "--session=" + copyqSession_};
    else if (kind == ClipboardManagerKind::parcellite)
        argv = {"parcellite", "--no-icon"};
    child_ = std::make_unique<ChildProcess>(argv, environment());
    if (!child_->running()) {
        error_ = std::string(nameOf(kind)) + " did not start";
        return;
    }
    bool watching = false;
    switch (kind) {
    case ClipboardManagerKind::copyq:
        // A client that exits with 0 shows that the server answers.
        watching = waitFor([&] { return copyq({"count"}).has_value(); }, 30s);
        break;
    case ClipboardManagerKind::xfce4Clipman:
        watching = waitFor([&] { return selectionOwned(session.displayName(), "CLIPBOARD_MANAGER"); }, 30s);
        break;
    case ClipboardManagerKind::parcellite:
        // It says nothing when it is up: ready once it made its history folder and
        // its window exists; its first poll follows within half a second.
        watching = waitFor([&] { return std::filesystem::exists(home_ / ".local/share/parcellite"); }, 30s);
        std::this_thread::sleep_for(1s);
        break;
    }
    if (!watching)
        error_ = std::string(nameOf(kind)) + " never came up";
}

// Stops the program before its home is deleted, so it cannot write there meanwhile. The error code
// keeps a failed removal from throwing out of the destructor.
RunningClipboardManager::~RunningClipboardManager() {
    stop();
    if (!home_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
}

void RunningClipboardManager::stop() {
    if (child_)
        child_->stop();
}

// Starts from the session's variables to keep its display and bus. The XDG folders are set besides
// HOME because inherited values would take precedence over HOME's defaults.
std::vector<std::string> RunningClipboardManager::environment() const {
    auto env = session_.environment();
    setVariable(env, "HOME", home_.string());
    setVariable(env, "XDG_CONFIG_HOME", (home_ / ".config").string());
    setVariable(env, "XDG_DATA_HOME", (home_ / ".local/share").string());
    setVariable(env, "XDG_CACHE_HOME", (home_ / ".cache").string());
    setVariable(env, "XDG_RUNTIME_DIR", (home_ / "run").string());
    return env;
}

// Runs one client to its end and returns its output; none if it does not start, does not exit in
// time or exits with another status than 0.
std::optional<std::string> RunningClipboardManager::copyq(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"copyq", "--session=" + copyqSession_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess client(argv, environment());
    if (!client.running())
        return std::nullopt;
    client.closeInput();
    std::string output = client.readAll(20s);
    // -1 does not read as a normal exit, so a client still running at the deadline counts as
    // failed.
    int status = -1;
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
        if (::waitpid(client.pid(), &status, WNOHANG) == client.pid())
            break;
        std::this_thread::sleep_for(10ms);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return output;
}

std::optional<std::string> RunningClipboardManager::newest() {
    if (kind_ != ClipboardManagerKind::copyq)
        return std::nullopt;
    return copyq({"read", "0"});
}

std::optional<std::vector<std::string>> RunningClipboardManager::history() {
    switch (kind_) {
    case ClipboardManagerKind::copyq: {
        // Printed as JSON so that texts containing line breaks stay separate entries.
        const auto json = copyq({"eval", "var a = []; for (var i = 0; i < count(); ++i) a.push(str(read(i))); "
                                         "print(JSON.stringify(a))"});
        if (!json)
            return std::nullopt;
        // With exceptions off, bad JSON becomes a discarded value, which is not an array.
        const auto parsed = nlohmann::json::parse(*json, nullptr, false);
        if (!parsed.is_array())
            return std::nullopt;
        return parsed.get<std::vector<std::string>>();
    }
    case ClipboardManagerKind::xfce4Clipman: {
        // SIGTERM: it saves its history as it ends, which takes a while on a busy machine.
        if (child_ && child_->running() && ::kill(child_->pid(), SIGTERM) == 0) {
            int status = 0;
            // The file is read only after the process is gone, or after 20 s.
            for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
                if (::waitpid(child_->pid(), &status, WNOHANG) == child_->pid())
                    break;
                std::this_thread::sleep_for(50ms);
            }
        }
        stop();
        const auto file = home_ / ".cache/xfce4/clipman/textsrc";
        if (!std::filesystem::exists(file))
            return std::nullopt;
        return clipmanTexts(fileBytes(file));
    }
    case ClipboardManagerKind::parcellite: {
        const auto file = home_ / ".local/share/parcellite/history";
        // No file means no texts yet, an empty history; for xfce4-clipman, which should have saved
        // by now, it means the history cannot be read.
        if (!std::filesystem::exists(file))
            return std::vector<std::string>{};
        return parcelliteTexts(fileBytes(file));
    }
    }
    return std::nullopt;
}

} // namespace TestSupport
