/*
 * Checks how sway's IPC stream is cut into messages, which of them count as a binding that ran,
 * and how a listener behaves over a real Unix socket. The connection tests start a FakeSway thread
 * that takes one client, stores its request, answers it and plays prepared bytes, while Heard
 * gathers what the listener's callbacks report. Both guard their state with a mutex and a
 * condition variable, so a test waits for a state to be reached instead of guessing at times. The
 * last test needs no fake sway: it offers connect() paths it must turn down, and its final cases
 * run only as root.
 */
#include "Platform/Linux/SwayBindingEvents.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "support/ModelFixtures.h"

using namespace Platform::Linux;
using namespace std::chrono_literals;

namespace {

// The command goes into the JSON as it stands, without escaping, so it must hold no quote or
// backslash.
std::string bindingEvent(std::string_view command) {
    return SwayIpc::frame(SwayIpc::bindingEvent,
                          std::string(R"({"change": "run", "binding": {"command": ")") + std::string(command) +
                              R"(", "event_state_mask": [], "input_code": 0, "symbol": "F12", "input_type": "keyboard"}})");
}

// A failure is recorded against the running test, but the descriptor is returned all the same and
// may be -1. The caller closes it.
int listenAt(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() writes no terminator; the zeroed address supplies it, because the last byte is left
    // alone. Linux has 108 bytes here, so a path of more than 107 characters would be cut.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
        ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
    return fd;
}

// send() may take only part of the bytes, so the rest is offered again until nothing is left.
// MSG_NOSIGNAL turns a peer that has hung up into a false return instead of a SIGPIPE that would
// end the test program.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

// sway's side of one connection: takes the subscription, answers it and then
// plays `script` (raw bytes) to the subscriber; what it was asked is kept.
class FakeSway {
public:
    // The socket already listens when the constructor returns, so a test may connect at once, even
    // before the thread has reached accept4().
    FakeSway(std::string path, std::string reply, std::string script)
        : path_(std::move(path)), listener_(listenAt(path_)) {
        thread_ = std::thread([this, reply = std::move(reply), script = std::move(script)] {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            // Sized for exactly the one request expected: the header and the 11 bytes of
            // ["binding"]. MSG_WAITALL gathers it from several reads if need be; a client that
            // closes early leaves a shorter request, which then fails the comparison in the test.
            std::string request(SwayIpc::headerBytes + std::strlen(R"(["binding"])"), '\0');
            const auto n = ::recv(fd, request.data(), request.size(), MSG_WAITALL);
            request.resize(n > 0 ? std::size_t(n) : 0);
            {
                // Stored before the answer goes out, so a test that has heard a binding can rely
                // on request() being complete.
                std::lock_guard lock(mutex_);
                request_ = request;
            }
            sendAll(fd, SwayIpc::frame(SwayIpc::subscribe, reply));
            // The result is left unread: after a refusal the client may hang up before the script
            // is through.
            sendAll(fd, script);
            // Held open until the test lets sway go.
            std::unique_lock lock(mutex_);
            // The predicate keeps a goAway() that came before this wait from being lost.
            released_.wait(lock, [this] { return leave_; });
            ::close(fd);
        });
    }
    // The order matters. goAway() frees a thread that holds a connection, shutdown() wakes one
    // still in accept4() because no client came, and the listener is closed only after the join,
    // so the thread never works on a closed or reused descriptor.
    ~FakeSway() {
        goAway();
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    // May be called again after a test has done so, as the destructor does.
    void goAway() {
        std::lock_guard lock(mutex_);
        leave_ = true;
        released_.notify_all();
    }
    std::string request() {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    std::string path_;
    int listener_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool leave_ = false;
    std::string request_;
    std::thread thread_;
};

// What the handlers were told, from the listener's thread.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> commands;
    std::vector<std::string> ends;

    // The callbacks keep a pointer to this object, so it must outlive the connection; the tests
    // declare it before `events`, which is therefore destroyed first.
    SwayBindingEvents::Handlers handlers() {
        return {.binding =
                    [this](const std::string& command) {
                        std::lock_guard lock(mutex);
                        commands.push_back(command);
                        changed.notify_all();
                    },
                .ended =
                    [this](const std::string& why) {
                        std::lock_guard lock(mutex);
                        ends.push_back(why);
                        changed.notify_all();
                    }};
    }
    // `done` runs with the mutex held: it may read `commands` and `ends` directly but must not
    // lock again. After 5 s the result is whatever `done` says then.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, done);
    }
};

} // namespace

TEST(SwayIpc, FramesAreCutWhereverTheReadsFallAndHostileOnesGoNoFurther) {
    // One byte above the limit, the smallest payload that has to be passed over.
    const std::string big(SwayIpc::maxPayloadBytes + 1, 'x');
    // Four frames go in and three come out: the oversized one is counted in skipped(), while the
    // empty payload after it is still a message. That the last binding is read proves the reader
    // found its place again behind the skipped bytes.
    const std::string stream = bindingEvent("nop a") + SwayIpc::frame(0x80000000, big) +
                               SwayIpc::frame(SwayIpc::subscribe, "") + bindingEvent("nop b");
    // Every cut of the stream into two reads, and one byte a read.
    for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(6), std::size_t(13), std::size_t(14),
                            std::size_t(20), stream.size() / 2, stream.size() - 1, std::size_t(-1)}) {
        SCOPED_TRACE(cut);
        SwayIpc::FrameReader reader;
        std::vector<SwayIpc::Message> out;
        // The value -1 stands for one byte a read. The other cuts include an empty first read (0),
        // the end of the "i3-ipc" magic (6), one byte short of the 14-byte header (13), the whole
        // header (14) and a place inside the first payload (20).
        if (cut == std::size_t(-1)) {
            for (char c : stream)
                ASSERT_TRUE(reader.take(std::string_view(&c, 1), out));
        } else {
            ASSERT_TRUE(reader.take(std::string_view(stream).substr(0, cut), out));
            ASSERT_TRUE(reader.take(std::string_view(stream).substr(cut), out));
        }
        ASSERT_EQ(out.size(), 3u) << "the oversized payload is passed over, not kept";
        EXPECT_EQ(reader.skipped(), 1u);
        EXPECT_EQ(out[0].type, SwayIpc::bindingEvent);
        EXPECT_EQ(SwayIpc::ranBindingCommand(out[0].payload), "nop a");
        EXPECT_EQ(out[1].type, SwayIpc::subscribe);
        EXPECT_EQ(out[1].payload, "");
        EXPECT_EQ(SwayIpc::ranBindingCommand(out[2].payload), "nop b");
    }
    // Not sway's framing: nothing from there on is taken.
    SwayIpc::FrameReader reader;
    std::vector<SwayIpc::Message> out;
    // Only the last letter of the magic is wrong; substr(6) keeps the rest of a good frame. The
    // same reader must then refuse a faultless frame too, since after a break it cannot know where
    // a frame starts.
    EXPECT_FALSE(reader.take("i3-ipX" + bindingEvent("nop a").substr(6), out));
    EXPECT_FALSE(reader.take(bindingEvent("nop a"), out));
    EXPECT_TRUE(out.empty());
}

TEST(SwayIpc, OnlyARunBindingsStringCommandCounts) {
    const struct {
        const char* payload;
        std::optional<std::string> command;
    } cases[] = {
        {R"({"change": "run", "binding": {"command": "nop hushwright-key press"}})", "nop hushwright-key press"},
        {R"({"change": "other", "binding": {"command": "nop x"}})", std::nullopt},
        {R"({"binding": {"command": "nop x"}})", std::nullopt},
        {R"({"change": "run", "binding": {"command": 7}})", std::nullopt},
        {R"({"change": "run", "binding": "nop x"})", std::nullopt},
        {R"({"change": "run"})", std::nullopt},
        {R"(["run"])", std::nullopt},
        {R"({"change": "run", "binding": {"command": "nop x")", std::nullopt},
        {"", std::nullopt},
    };
    // Each payload without a command fails on one point, such as another or missing change, a
    // command that is a number, or JSON cut short, and must give nullopt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(SwayIpc::ranBindingCommand(c.payload), c.command);
    }
    EXPECT_TRUE(SwayIpc::subscribed(R"({"success": true})"));
    EXPECT_FALSE(SwayIpc::subscribed(R"({"success": false})"));
    // The string "true" is not the boolean, so it does not count as success.
    EXPECT_FALSE(SwayIpc::subscribed(R"({"success": "true"})"));
    EXPECT_FALSE(SwayIpc::subscribed("{"));
}

// A whole connection to a sway of the test's own: the subscription asked for,
// each binding's command heard in order, junk in between ignored, and the end
// told once when sway goes away.
TEST(SwayBindingEvents, SubscribesHearsEachBindingAndTellsWhenSwayGoesAway) {
    ModelFixtures::TemporaryFolder folder;
    const auto path = (folder.path() / "sway-ipc.sock").string();
    // Between the first and second real binding lie broken JSON, a good payload under another
    // message type, and a payload 10 bytes over the limit. The "exec" binding is expected too: the
    // listener passes on commands that are not the program's own.
    const std::string script = bindingEvent("nop hushwright-key press") +
                               SwayIpc::frame(SwayIpc::bindingEvent, "{not json") +
                               SwayIpc::frame(0x80000000, R"({"change": "run", "binding": {"command": "nop no"}})") +
                               SwayIpc::frame(SwayIpc::bindingEvent, std::string(SwayIpc::maxPayloadBytes + 10, ' ')) +
                               bindingEvent("exec something else") + bindingEvent("nop hushwright-key release");
    FakeSway sway(path, R"({"success": true})", script);
    Heard heard;
    std::string why;
    auto events = SwayBindingEvents::connect(path, heard.handlers(), &why);
    ASSERT_TRUE(events) << why;
    // Frames arrive in order, so once the third command is in, junk taken by mistake would already
    // stand in the list and fail the comparison below.
    ASSERT_TRUE(heard.waitFor([&] { return heard.commands.size() >= 3; })) << "heard " << heard.commands.size();
    EXPECT_EQ(sway.request(), SwayIpc::frame(SwayIpc::subscribe, R"(["binding"])"));
    EXPECT_EQ(heard.commands, (std::vector<std::string>{"nop hushwright-key press", "exec something else",
                                                        "nop hushwright-key release"}));
    // FakeSway still holds the connection open, so no end may have been told yet.
    EXPECT_TRUE(heard.ends.empty());
    sway.goAway();
    ASSERT_TRUE(heard.waitFor([&] { return !heard.ends.empty(); }));
    EXPECT_EQ(heard.ends.size(), 1u);
}

TEST(SwayBindingEvents, ARefusedSubscriptionEndsAndGoingAwayFirstEndsQuietly) {
    ModelFixtures::TemporaryFolder folder;
    {
        const auto path = (folder.path() / "refusing.sock").string();
        // The binding is sent right behind the refusal, so it is there to be read and must still
        // be ignored.
        FakeSway sway(path, R"({"success": false})", bindingEvent("nop hushwright-key press"));
        Heard heard;
        auto events = SwayBindingEvents::connect(path, heard.handlers());
        // connect() succeeds even here; the refusal is reported afterwards through `ended`.
        ASSERT_TRUE(events);
        ASSERT_TRUE(heard.waitFor([&] { return !heard.ends.empty(); }));
        EXPECT_NE(heard.ends[0].find("refused"), std::string::npos) << heard.ends[0];
        EXPECT_TRUE(heard.commands.empty()) << "nothing after a refusal counts";
    }
    {
        // sway stays and says nothing more: our own end neither waits for it nor reports itself.
        const auto path = (folder.path() / "quiet.sock").string();
        FakeSway sway(path, R"({"success": true})", "");
        Heard heard;
        auto events = SwayBindingEvents::connect(path, heard.handlers());
        ASSERT_TRUE(events);
        // Gives the listener time to read the answer and settle into waiting, so that the reset
        // meets it with nothing left to read.
        std::this_thread::sleep_for(50ms);
        events.reset();
        EXPECT_TRUE(heard.ends.empty());
    }
}

// Only a socket of this user's, served by this user, is spoken to.
TEST(SwayBindingEvents, ASocketThatIsNotOursIsRefused) {
    ModelFixtures::TemporaryFolder folder;
    const auto own = (folder.path() / "own.sock").string();
    const int listener = listenAt(own);
    Heard heard;
    std::string why;

    const auto file = (folder.path() / "plain").string();
    { std::ofstream(file) << "x"; }
    EXPECT_FALSE(SwayBindingEvents::connect(file, heard.handlers(), &why));
    EXPECT_NE(why.find("not a socket of this user's"), std::string::npos) << why;

    const auto link = (folder.path() / "link.sock").string();
    // The link leads to a socket that really listens and is ours, which leaves the link itself as
    // the reason to refuse.
    std::filesystem::create_symlink(own, link);
    EXPECT_FALSE(SwayBindingEvents::connect(link, heard.handlers(), &why)) << "a link is not the socket itself";

    EXPECT_FALSE(SwayBindingEvents::connect((folder.path() / "none.sock").string(), heard.handlers(), &why));
    EXPECT_FALSE(SwayBindingEvents::connect("", heard.handlers(), &why));
    // At 201 characters this does not fit a socket address; it has to be refused, not cut to some
    // other path.
    EXPECT_FALSE(SwayBindingEvents::connect("/" + std::string(200, 'x'), heard.handlers(), &why));

    if (::getuid() != 0) {
        ::close(listener);
        GTEST_SKIP() << "sockets of another user need root to make";
    }
    constexpr uid_t nobody = 65534;
    // Lets the child, once it is the other user, pass through this folder to its own; execute
    // permission alone does not let it list the contents.
    std::filesystem::permissions(folder.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    // Another user's socket file, though our own process listens at it.
    ASSERT_EQ(::chown(own.c_str(), nobody, nobody), 0);
    EXPECT_FALSE(SwayBindingEvents::connect(own, heard.handlers(), &why));
    EXPECT_NE(why.find("not a socket of this user's"), std::string::npos) << why;
    ::close(listener);

    // Our own socket file, but another user's process listens at it.
    const auto theirs = (folder.path() / "theirs").string();
    std::filesystem::create_directory(theirs);
    // The child needs to own this folder to create its socket file there.
    ASSERT_EQ(::chown(theirs.c_str(), nobody, nobody), 0);
    const auto path = theirs + "/sway-ipc.sock";
    // The child writes a byte only once it listens. The parent closes its own writing end before
    // reading, so a child that fails makes read() return 0 instead of blocking for good.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    // The child leaves through _exit() on each path, so the destructors it inherited by fork, the
    // temporary folder's among them, do not run a second time.
    if (child == 0) {
        // The group goes first: after setuid() the process no longer has the right to change it.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            ::_exit(1);
        [[maybe_unused]] auto w = ::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's listener did not start";
    ::close(ready[0]);
    // With the file handed to our user, its owner no longer gives a reason to refuse; what remains
    // is who listens behind it, and `why` must say so.
    ASSERT_EQ(::chown(path.c_str(), ::getuid(), ::getgid()), 0);
    EXPECT_FALSE(SwayBindingEvents::connect(path, heard.handlers(), &why));
    EXPECT_NE(why.find("served by another user"), std::string::npos) << why;
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
}
