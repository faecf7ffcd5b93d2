// An exit() while the event loop runs, as the toolkit calls it when its
// display connection breaks: the stop runs on the main thread, the process
// ends with status 1 before any static destructor could meet running threads.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QTimer>

#include "Hushwright/App/OrderlyExit.h"

namespace {

int reportFd = -1;

void say(const std::string& line) { (void)!::write(reportFd, line.data(), line.size()); }

struct StaticMarker {
    const char* line;
    ~StaticMarker() { say(line); }
};

enum class Ending {
    exitOnTheMainThread,
    exitOnAnotherThread,
    exitOnAnotherThreadWhileTheMainOneWaits,
    aThreadAboutToEndTheProcessHandsOver,
    returnFromTheLoop
};

// The child's report and exit status.
std::pair<std::string, int> runChild(Ending ending) {
    int report[2];
    if (::pipe(report) != 0) return {"no pipe", -1};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        reportFd = report[1];
        ::dup2(report[1], STDOUT_FILENO);  // the farewell line goes where a user reads it
        static StaticMarker marker{"static destructor\n"};
        static int argc = 1;
        static char name[] = "OrderlyExitTests";
        static char* argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);
        const auto mainThread = std::this_thread::get_id();
        {
            Hushwright::OrderlyExit::Armed armed(
                {.stop = [&] { say(std::this_thread::get_id() == mainThread ? "stop on the main thread\n"
                                                                            : "stop on another thread\n"); },
                 .farewell = [] { return std::optional<std::string>("farewell"); },
                 .post = [&app](std::function<void()> f) { QTimer::singleShot(0, &app, std::move(f)); }});
            // Made while the loop runs, as a function's static made on first use is.
            static StaticMarker late{"late static destructor\n"};
            QTimer::singleShot(0, [ending] {
                switch (ending) {
                case Ending::exitOnTheMainThread: std::exit(0);
                case Ending::exitOnAnotherThread: std::thread([] { std::exit(0); }).detach(); return;
                case Ending::exitOnAnotherThreadWhileTheMainOneWaits: std::thread([] { std::exit(0); }).join(); return;
                case Ending::aThreadAboutToEndTheProcessHandsOver:
                    std::thread([] {
                        Hushwright::OrderlyExit::endingElsewhere();
                        say("the thread went on to end the process itself\n");
                        std::exit(0);
                    }).detach();
                    return;
                case Ending::returnFromTheLoop: QCoreApplication::quit(); return;
                }
            });
            app.exec();
        }
        say("the loop returned\n");
        std::exit(0);
    }
    ::close(report[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, std::size_t(n));
    ::close(report[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return {said, -1};
    return {said, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

TEST(OrderlyExit, TheEndDuringTheLoopRunsTheStopOnTheMainThreadAndNoStaticDestructor) {
    struct Case {
        const char* name;
        Ending ending;
        std::string said;
        int status;
    };
    const Case cases[] = {
        {"exit() on the main thread", Ending::exitOnTheMainThread, "farewell\nstop on the main thread\n", 1},
        // The main thread takes over from its loop; statics made since arming went first.
        {"exit() on another thread", Ending::exitOnAnotherThread,
         "late static destructor\nfarewell\nstop on the main thread\n", 1},
        // It does not answer: the process ends without the stop.
        {"exit() on another thread while the main one waits for it", Ending::exitOnAnotherThreadWhileTheMainOneWaits,
         "late static destructor\nfarewell\n", 1},
        // As Xlib's handler for a broken display does before its exit(): no static destructor runs first.
        {"a thread about to end the process hands over", Ending::aThreadAboutToEndTheProcessHandsOver,
         "farewell\nstop on the main thread\n", 1},
        {"the loop's own end disarms it", Ending::returnFromTheLoop,
         "the loop returned\nlate static destructor\nstatic destructor\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [said, status] = runChild(c.ending);
        EXPECT_EQ(said, c.said);
        EXPECT_EQ(status, c.status);
    }
}

} // namespace
