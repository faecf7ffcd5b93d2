// Dictation into fields of the real IBus and Fcitx 5, each with Mozc, a GTK 3
// entry and a Qt 6 line edit, through the guarded insertion and the X11 backends: with a composition
// open the paste is refused before the clipboard is touched and the preedit
// stays; with none the text lands and the user's clipboard is back. Mozc refuses
// to run as root and IBus lets in only its own user, so the case runs in a
// process of its own as the tests' unprivileged user, with a desktop of its own.

#include "Hushwright/Input/SafeInsertion.h"
#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/X11Desktop.h"
#include "Platform/Linux/X11Pasteboard.h"
#include "Platform/MainQueue.h"
#include "support/DesktopSession.h"
#include "support/VirtualDisplay.h"
#include "support/XTestKeySender.h"

#include <X11/keysym.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iostream>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if defined(HUSHWRIGHT_GTK3_RECEIVER) && defined(HUSHWRIGHT_INSERTION_RECEIVER)

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* user = "hushwright-sway";

bool installed() {
    return fs::exists("/usr/bin/ibus-daemon") && fs::exists("/usr/lib/ibus-mozc/ibus-engine-mozc") &&
           fs::exists("/usr/bin/fcitx5") && fs::exists("/usr/lib/x86_64-linux-gnu/fcitx5/fcitx5-mozc.so") &&
           fs::exists("/usr/lib/mozc/mozc_server");
}

// Runs argv to its end with `env`; its exit status, or -1.
int runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    const pid_t pid = TestSupport::spawnProcess(argv, env);
    if (pid <= 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every process of this uid whose environment names `home`: the input method's
// own helpers (Mozc's server outlives its engine), ended by process id.
void endProcessesOf(const std::string& home) {
    const std::string wanted = "HOME=" + home;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        struct stat info{};
        if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != ::getuid())
            continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        std::string variable;
        while (std::getline(in, variable, '\0'))
            if (variable == wanted) {
                const pid_t pid = std::stoi(name);
                if (pid != ::getpid())
                    ::kill(pid, SIGTERM);
                break;
            }
    }
}

struct Failures {
    std::vector<std::string> seen;
    void check(bool ok, const std::string& what) {
        if (!ok)
            seen.push_back(what);
    }
};

// The focused field's marked range through AT-SPI: (caret, UTF-16 length), or none.
std::optional<Platform::AXRange> marked(Platform::AtspiAccessibility& ax) {
    auto system = ax.systemWide();
    if (!system)
        return std::nullopt;
    auto focused = system->attribute(Platform::AXAttribute::focusedElement);
    auto* element = std::get_if<Platform::AXElementRef>(&focused.value);
    if (!element || !*element)
        return std::nullopt;
    return (*element)->attribute(Platform::AXAttribute::markedTextRange).range();
}

bool becomes(Platform::AtspiAccessibility& ax, std::int64_t length) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
        if (auto range = marked(ax); range && range->length == length)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The input methods tried, each with Mozc.
enum class Method { ibus, fcitx };

// The whole case, as the unprivileged user in `home`; the failures it saw.
std::vector<std::string> composeAsTheUser(const std::string& home, Method method) {
    const char* module = method == Method::ibus ? "ibus" : "fcitx";
    Failures f;
    ::setenv("HOME", home.c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
        ::unsetenv(name);
    const std::string runtime = home + "/run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("GTK_IM_MODULE", module, 1);
    ::setenv("QT_IM_MODULE", module, 1);
    ::setenv("XMODIFIERS", (std::string("@im=") + module).c_str(), 1);
    ::unsetenv("IBUS_ADDRESS");
    // Mozc's engine list, and composing from the first key on.
    fs::create_directories(home + "/.config/mozc");
    std::ofstream(home + "/.config/mozc/ibus_config.textproto")
        << "engines {\n  name : \"mozc-jp\"\n  longname : \"Mozc\"\n  layout : \"default\"\n  rank : 80\n}\n"
        << "active_on_launch: True\n";
    // Fcitx 5's one group: the keyboard, then Mozc.
    fs::create_directories(home + "/.config/fcitx5");
    std::ofstream(home + "/.config/fcitx5/profile")
        << "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=mozc\n\n[Groups/0/Items/0]\nName=keyboard-us\n"
        << "Layout=\n\n[Groups/0/Items/1]\nName=mozc\nLayout=\n\n[GroupOrder]\n0=Default\n";

    TestSupport::DesktopSession session;
    if (!session.ready())
        return {"no desktop session: " + session.error()};
    session.useInThisProcess();
    const auto env = session.environment();
    std::unique_ptr<TestSupport::ChildProcess> daemon;
    if (method == Method::ibus)
        daemon = std::make_unique<TestSupport::ChildProcess>(
            std::vector<std::string>{"ibus-daemon", "--replace", "--panel=disable", "--cache=refresh"}, env);
    else
        daemon = std::make_unique<TestSupport::ChildProcess>(std::vector<std::string>{"fcitx5", "--replace"}, env);
    // `ibus engine NAME` ends with 1 even when it set the engine: ask which one is set. Fcitx 5 names the
    // input method of the focused application only: asked once a receiver has the focus.
    auto choose = [&] {
        const char* command = method == Method::ibus ? "ibus engine mozc-jp; ibus engine"
                                                     : "fcitx5-remote -o 2>&1; fcitx5-remote -n 2>&1";
        std::string said;
        for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(300ms);
            TestSupport::ChildProcess set({"sh", "-c", command}, env);
            said = set.readAll(10s);
            if (said.find("mozc") != std::string::npos)
                return std::string();
        }
        return std::string(module) + " never took Mozc as its input method: " + said + "; it said: " +
               daemon->readAll(2s);
    };
    std::string refusal = method == Method::ibus ? choose() : std::string();
    const bool engine = refusal.empty();
    f.check(engine, refusal);

    struct Receiver {
        const char* name;
        const char* program;
    };
    const Receiver receivers[] = {{"GTK 3", HUSHWRIGHT_GTK3_RECEIVER}, {"Qt 6", HUSHWRIGHT_INSERTION_RECEIVER}};
    for (const auto& r : receivers) {
        if (!engine)
            break;
        const std::string in = std::string(r.name) + ": ";
        // Watching before the receiver starts: Fcitx 5 is told of a context's focus only when it changes.
        Platform::AtspiAccessibility accessibility;
        auto receiver = session.startReceiver(r.program);
        if (!receiver->waitForLine("ready")) {
            f.check(false, in + "the receiver did not start");
            continue;
        }
        if (method == Method::fcitx) {
            if (const auto failed = choose(); !failed.empty()) {
                f.check(false, in + failed);
                continue;
            }
        }
        TestSupport::XTestKeySender keys(session.displayName());
        Platform::X11Workspace workspace;
        Platform::X11Pasteboard board;
        Platform::X11SyntheticInput input;
        const Hushwright::InputServices services{accessibility, workspace};
        Platform::RunLoopMainQueue queue;
        Hushwright::SafeInsertion insertion(
            queue, Hushwright::SelectionInsertionEnvironment::system(services, board, input));
        auto paste = [&](const std::string& text) {
            auto future = insertion.paste(text, Hushwright::InputTarget::capture(services, false), [] { return true; });
            const bool ended = queue.runUntil([&] { return future.ready(); }, 30s);
            return ended ? std::optional(future.outcome().value()) : std::nullopt;
        };
        f.check(session.setClipboard("user text"), in + "the user's clipboard could not be set");
        f.check(becomes(accessibility, 0), in + "no clear composition state before typing");

        for (unsigned long key : {XK_n, XK_i, XK_h, XK_o, XK_n})
            keys.tap(key);
        // にほｎ: three UTF-16 units, open at the caret.
        f.check(becomes(accessibility, 3), in + "the open composition にほｎ was not seen");
        const auto refused = paste("世界");
        f.check(refused == Hushwright::SafeInsertion::Result::blocked(
                               std::string(Hushwright::SafeInsertionMessages::markedText)),
                in + "a paste into the open composition was not refused as one");
        f.check(!receiver->nextLineStartingWith("line:", 1s), in + "the field changed during the composition");
        f.check(session.readClipboard() == "user text", in + "the clipboard was touched for a refused paste");
        f.check(becomes(accessibility, 3), in + "the composition did not survive the refusal");
        // Return confirms it as it stands (the last n not yet ん).
        keys.tap(XK_Return);
        f.check(receiver->waitForLine("line:にほｎ", 10s), in + "the composition was not confirmed as にほｎ");
        f.check(becomes(accessibility, 0), in + "the composition was still seen after it was confirmed");

        const auto pasted = paste("世界");
        f.check(pasted == Hushwright::SafeInsertion::Result::dispatched(
                              Hushwright::SafeInsertion::Result::Receipt::confirmed),
                in + "the paste with no composition was not confirmed" +
                    (pasted ? " (" + pasted->message + ")" : " (never ended)"));
        f.check(receiver->waitForLine("line:にほｎ世界", 10s), in + "the field does not hold にほｎ世界");
        f.check(session.readClipboard() == "user text", in + "the user's clipboard is not back");
        receiver->send("quit");
        receiver->stop();
    }
    if (method == Method::ibus)
        runToEnd({"ibus", "exit"}, env);
    daemon->stop();
    endProcessesOf(home);
    return f.seen;
}

} // namespace

TEST(CompositionOnTheDesktop, AnOpenMozcCompositionRefusesThePasteAndNoneLetsItLand) {
    if (!installed())
        GTEST_SKIP() << "IBus and Fcitx 5 with Mozc are not installed";
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (uid == 0) {
        passwd* account = ::getpwnam(user);
        if (!account) {
            runToEnd({"useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                      "/usr/sbin/nologin", user},
                     {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
            account = ::getpwnam(user);
        }
        ASSERT_TRUE(account) << "no unprivileged user to run the input method as";
        uid = account->pw_uid;
        gid = account->pw_gid;
    }
    // A process of its own, run afresh (no bus connections or threads carried over), as the user,
    // in a home of its own that it removes again.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto method : {Method::ibus, Method::fcitx}) {
        SCOPED_TRACE(method == Method::ibus ? "IBus" : "Fcitx 5");
        EXPECT_EXIT(
            {
                char folder[] = "/tmp/hushwright-im-desktop.XXXXXX";
                if (!::mkdtemp(folder) || ::chown(folder, uid, gid) != 0 || ::chmod(folder, 0700) != 0)
                    std::_Exit(3);
                if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
                    std::_Exit(3);
                const auto failures = composeAsTheUser(folder, method);
                std::error_code ignored;
                fs::remove_all(folder, ignored);
                for (const auto& failure : failures)
                    std::cerr << "failure: " << failure << "\n";
                std::cerr.flush();
                std::_Exit(failures.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

#endif
