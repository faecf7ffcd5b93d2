#include "Hushwright/App/RunningInstance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "Hushwright/UI/QmlHarness.h"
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

} // namespace
