#include "Hushwright/App/RunningInstance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "Hushwright/App/Application.h"
#include "Hushwright/App/LaunchMode.h"
#include "Hushwright/KeySender/InstanceChannel.h"
#include "Hushwright/UI/QmlHarness.h"
#include "support/DesktopSession.h"
#include "support/ModelFixtures.h"

using Hushwright::RunningInstance;

namespace {

// Serves Qt's events until `done` holds or the time passes.
bool spin(const std::function<bool()>& done, int milliseconds = 2000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

class RunningInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        Hushwright::UI::qmltest::ensureApplication();
        ::chmod(folder.path().c_str(), 0700);
        path = (folder.path() / "hushwright-test.socket").string();
    }

    // Sends raw bytes in pieces, as a peer other than RunningInstance would.
    void sendRaw(const std::vector<std::string>& pieces) {
        QLocalSocket socket;
        socket.connectToServer(QString::fromStdString(path));
        ASSERT_TRUE(socket.waitForConnected(1000));
        for (const auto& piece : pieces) {
            socket.write(piece.data(), qint64(piece.size()));
            socket.waitForBytesWritten(1000);
            spin([] { return false; }, 100);  // the server reads each piece on its own
        }
        socket.disconnectFromServer();
    }

    ModelFixtures::TemporaryFolder folder;
    std::string path;
};

TEST_F(RunningInstanceTest, ASecondLaunchReachesTheFirstWhichReopens) {
    RunningInstance first(path);
    EXPECT_FALSE(first.reachedRunning()) << "nobody listens yet";
    int reopened = 0;
    ASSERT_TRUE(first.listen([&] { ++reopened; })) << first.error();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the socket is the owner's alone";

    RunningInstance second(path);
    EXPECT_TRUE(second.reachedRunning());
    EXPECT_TRUE(spin([&] { return reopened == 1; }));
    EXPECT_TRUE(RunningInstance(path).reachedRunning());
    EXPECT_TRUE(spin([&] { return reopened == 2; }));
}

// Asking whether a copy runs tells it nothing: it opens no window.
TEST_F(RunningInstanceTest, AskingWhetherOneRunsDoesNotReopenIt) {
    EXPECT_FALSE(RunningInstance(path).running());
    RunningInstance first(path);
    int reopened = 0;
    ASSERT_TRUE(first.listen([&] { ++reopened; }));
    EXPECT_TRUE(RunningInstance(path).running());
    spin([] { return false; }, 200);
    EXPECT_EQ(reopened, 0);
    EXPECT_FALSE(RunningInstance("").running());
}

TEST_F(RunningInstanceTest, OnlyTheOneMessageReopens) {
    RunningInstance first(path);
    int reopened = 0;
    ASSERT_TRUE(first.listen([&] { ++reopened; }));
    sendRaw({"hello\n"});
    sendRaw({"reopen\nreopen\n"});  // one message per connection at most
    sendRaw({"reop", "en\n"});      // split across writes
    sendRaw({"reopen"});            // cut short
    spin([&] { return reopened >= 2; });
    spin([] { return false; }, 200);
    EXPECT_EQ(reopened, 2);
}

// The recording-key command's messages: each whole fixed message is one
// trigger; anything else, cut short, oversized or unknown, is dropped unheard.
TEST_F(RunningInstanceTest, RecordingKeyMessagesBecomeTriggersAndNothingElseDoes) {
    using Trigger = RunningInstance::Trigger;
    RunningInstance first(path);
    int reopened = 0;
    std::vector<Trigger> heard;
    ASSERT_TRUE(first.listen([&] { ++reopened; }, [&](Trigger t) { heard.push_back(t); }));
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<Trigger> triggers;
    };
    const std::vector<Case> cases = {
        {"press", {"recording-key press\n"}, {Trigger::press}},
        {"release", {"recording-key release\n"}, {Trigger::release}},
        {"toggle", {"recording-key toggle\n"}, {Trigger::toggle}},
        {"split across writes", {"recording-", "key rel", "ease\n"}, {Trigger::release}},
        {"the first whole message only", {"recording-key press\nrecording-key release\n"}, {Trigger::press}},
        {"an unknown action", {"recording-key hold\n"}, {}},
        {"another case", {"recording-key PRESS\n"}, {}},
        {"cut short", {"recording-key press"}, {}},
        {"oversized", {"recording-key press" + std::string(64 * 1024, 'x') + "\n"}, {}},
        {"a NUL inside", {std::string("recording-key\0press\n", 20)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        heard.clear();
        sendRaw(c.pieces);
        spin([&] { return heard.size() >= c.triggers.size() && !c.triggers.empty(); });
        spin([] { return false; }, 100);
        EXPECT_EQ(heard, c.triggers);
    }
    EXPECT_EQ(reopened, 0) << "a recording-key message never opens the window";

    // The sending side, as `hushwright --recording-key` uses it.
    heard.clear();
    EXPECT_TRUE(RunningInstance(path).send(RunningInstance::triggerMessage(Trigger::toggle)));
    EXPECT_TRUE(spin([&] { return heard.size() == 1; }));
    EXPECT_EQ(heard, std::vector<Trigger>{Trigger::toggle});
    EXPECT_FALSE(RunningInstance((folder.path() / "nobody.socket").string()).send(RunningInstance::pressMessage));
}

// Another user reaches the socket only when its folder and mode are opened on
// purpose; even then the peer check drops them.
TEST_F(RunningInstanceTest, AnotherUsersMessageIsDroppedUnheard) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to speak as another user";
    RunningInstance first(path);
    std::vector<RunningInstance::Trigger> heard;
    int reopened = 0;
    ASSERT_TRUE(first.listen([&] { ++reopened; }, [&](RunningInstance::Trigger t) { heard.push_back(t); }));
    ::chmod(folder.path().c_str(), 0755);
    ::chmod(path.c_str(), 0666);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        const bool sent = RunningInstance(path).send(RunningInstance::pressMessage) &&
                          RunningInstance(path).send(RunningInstance::reopenMessage);
        ::_exit(sent ? 0 : 4);
    }
    int status = 0;
    bool ended = false;
    ASSERT_TRUE(spin([&] { return ended = ended || ::waitpid(child, &status, WNOHANG) == child; }, 5000));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user could not even connect: the test shows nothing";
    spin([] { return false; }, 300);
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(reopened, 0);
    ::chmod(folder.path().c_str(), 0700);
}

TEST_F(RunningInstanceTest, ASocketLeftBehindIsReplaced) {
    // A bound socket file whose process is gone: nobody accepts on it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(path));

    RunningInstance first(path);
    EXPECT_FALSE(first.reachedRunning());
    int reopened = 0;
    ASSERT_TRUE(first.listen([&] { ++reopened; })) << first.error();
    EXPECT_TRUE(RunningInstance(path).reachedRunning());
    EXPECT_TRUE(spin([&] { return reopened == 1; }));
}

TEST_F(RunningInstanceTest, TheSocketLivesOnlyInAPrivateRuntimeFolder) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string restore = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
    EXPECT_EQ(RunningInstance::socketPath("local.personal.Hushwright"),
              (folder.path() / "hushwright-local.personal.Hushwright.socket").string());
    ::chmod(folder.path().c_str(), 0755);
    EXPECT_EQ(RunningInstance::socketPath("local.personal.Hushwright"), "");
    RunningInstance nowhere("");
    EXPECT_FALSE(nowhere.reachedRunning());
    EXPECT_FALSE(nowhere.listen([] {}));
    EXPECT_FALSE(nowhere.error().empty());
    ::chmod(folder.path().c_str(), 0700);
    if (saved)
        ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

#if defined(HUSHWRIGHT_KEY_SENDER) && defined(HUSHWRIGHT_APP)

namespace Channel = Hushwright::InstanceChannel;
using Trigger = RunningInstance::Trigger;

// The recording-key command as a compositor binding runs it: the small sender,
// and the application's own switch that older bindings still run.
struct KeyCommand {
    const char* name;
    std::vector<std::string> argv;  // before the words
    std::string_view usage;
};
const std::vector<KeyCommand> keyCommands = {
    {"hushwright-key", {HUSHWRIGHT_KEY_SENDER}, Channel::senderUsage},
    {"hushwright --recording-key", {HUSHWRIGHT_APP, "--recording-key"}, Hushwright::Application::recordingKeyUsage},
};

struct Ran {
    int status = -1;
    std::string output;  // standard output and error
};

// Runs the command to its end while this thread serves the listener's events.
Ran runServing(const KeyCommand& command, const std::vector<std::string>& words, const std::vector<std::string>& env) {
    std::string line = "exec";
    for (const auto& a : command.argv)
        line += " '" + a + "'";
    for (const auto& w : words)
        line += " '" + w + "'";
    TestSupport::ChildProcess child({"/bin/sh", "-c", line + " 2>&1"}, env);
    Ran ran;
    if (!child.running())
        return ran;
    child.closeInput();
    int status = 0;
    bool ended = false;
    if (spin([&] { return ended = ended || ::waitpid(child.pid(), &status, WNOHANG) == child.pid(); }, 10000) &&
        WIFEXITED(status))
        ran.status = WEXITSTATUS(status);
    ran.output = child.readAll(std::chrono::seconds(2));
    return ran;
}

// This process's environment with `changes` applied (an empty value removes the variable).
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const auto& [name, value] : changes) {
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
        if (!value.empty())
            env.push_back(name + "=" + value);
    }
    return env;
}

// Sets or removes (nullopt) a variable of this process for one scope.
class ScopedVariable {
public:
    ScopedVariable(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str()))
            saved_ = old;
        value ? ::setenv(name_.c_str(), value->c_str(), 1) : ::unsetenv(name_.c_str());
    }
    ~ScopedVariable() { saved_ ? ::setenv(name_.c_str(), saved_->c_str(), 1) : ::unsetenv(name_.c_str()); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

class KeyCommandTest : public RunningInstanceTest {
protected:
    void SetUp() override {
        RunningInstanceTest::SetUp();
        // Where the normal copy listens with this runtime folder.
        path = (folder.path() / ("hushwright-" + std::string(Hushwright::LaunchMode::normalIdentity) + ".socket")).string();
        env = environmentWith({{"XDG_RUNTIME_DIR", folder.path().string()}});
    }

    // A running copy listening at `at`, in place of the one before.
    bool listen(const std::string& at) {
        instance.reset();
        instance = std::make_unique<RunningInstance>(at);
        return instance->listen([&] { ++reopened; }, [&](Trigger t) { heard.push_back(t); });
    }

    std::vector<std::string> env;
    std::unique_ptr<RunningInstance> instance;
    int reopened = 0;
    std::vector<Trigger> heard;
};

// Exactly one of the three words is told to the running copy (status 0);
// anything else is the usage (status 2); with no copy listening, status 1 and
// the message. Both commands behave alike.
TEST_F(KeyCommandTest, EachWordReachesTheRunningCopyAndAnythingElseIsTheUsage) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        bool listening;
        int status;
        std::string_view saying;  // the one line said (status 2: the command's usage); empty: nothing
        std::vector<Trigger> heard;
    };
    const std::vector<Case> cases = {
        {"no copy runs", {"press"}, false, 1, Channel::notRunningMessage, {}},
        {"press", {"press"}, true, 0, "", {Trigger::press}},
        {"release", {"release"}, true, 0, "", {Trigger::release}},
        {"toggle", {"toggle"}, true, 0, "", {Trigger::toggle}},
        {"no word", {}, true, 2, "", {}},
        {"an unknown word", {"hold"}, true, 2, "", {}},
        {"another case", {"PRESS"}, true, 2, "", {}},
        {"two words", {"press", "release"}, true, 2, "", {}},
    };
    for (const auto& command : keyCommands) {
        SCOPED_TRACE(command.name);
        instance.reset();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.listening && !instance) {
                ASSERT_TRUE(listen(path)) << instance->error();
            }
            heard.clear();
            const Ran ran = runServing(command, c.words, env);
            EXPECT_EQ(ran.status, c.status) << ran.output;
            const std::string saying(c.status == 2 ? command.usage : c.saying);
            EXPECT_EQ(ran.output, saying.empty() ? std::string() : saying + "\n");
            if (!c.heard.empty())
                spin([&] { return heard.size() >= c.heard.size(); });
            EXPECT_EQ(heard, c.heard);
        }
        EXPECT_EQ(reopened, 0) << "a key edge never opens the window";
    }
}

// A runtime folder others can enter could hold anybody's socket: nothing is
// sent there, and the command says why.
TEST_F(KeyCommandTest, ARuntimeFolderOthersCanEnterIsRefused) {
    ASSERT_TRUE(listen(path)) << instance->error();
    for (const auto& command : keyCommands) {
        SCOPED_TRACE(command.name);
        for (const ::mode_t mode : {0750, 0705, 0770}) {
            SCOPED_TRACE(mode);
            ::chmod(folder.path().c_str(), mode);
            const Ran ran = runServing(command, {"press"}, env);
            ::chmod(folder.path().c_str(), 0700);
            EXPECT_EQ(ran.status, 1);
            EXPECT_NE(ran.output.find("自分だけのフォルダではない"), std::string::npos) << ran.output;
            spin([] { return false; }, 100);
            EXPECT_TRUE(heard.empty());
        }
    }
    // The same folder made private again is spoken to.
    EXPECT_EQ(runServing(keyCommands[0], {"press"}, env).status, 0);
    EXPECT_TRUE(spin([&] { return heard.size() == 1; }));
}

// Without XDG_RUNTIME_DIR the running copy listens in Qt's fallback folder;
// the sender, which has no Qt, finds the same socket there.
TEST_F(KeyCommandTest, WithoutXdgRuntimeDirTheSenderFindsQtsFallbackFolder) {
    const auto temporary = folder.path() / "t";
    std::filesystem::create_directories(temporary);
    for (const std::string& spelling : {temporary.string(), temporary.string() + "/"}) {
        SCOPED_TRACE(spelling);
        ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
        ScopedVariable tmp("TMPDIR", spelling);
        const std::string qtPath = RunningInstance::socketPath(Hushwright::LaunchMode::normalIdentity);
        ASSERT_NE(qtPath, "") << "Qt made no private fallback folder";
        EXPECT_EQ(Channel::socketPath(Hushwright::LaunchMode::normalIdentity), qtPath);
        ASSERT_TRUE(listen(qtPath)) << instance->error();
        heard.clear();
        const Ran ran = runServing(keyCommands[0], {"release"}, environmentWith({{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", spelling}}));
        EXPECT_EQ(ran.status, 0) << ran.output;
        EXPECT_TRUE(spin([&] { return heard.size() == 1; }));
        EXPECT_EQ(heard, std::vector<Trigger>{Trigger::release});
        instance.reset();
    }
}

#endif

} // namespace
