// Our display connections when their X server ends while threads are inside
// Xlib on them: every call returns, the loss is known, the process lives on,
// and a connection not ours still reaches the handler installed before ours.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Linux/X11Connection.h"
#include "support/VirtualDisplay.h"

namespace {

using namespace std::chrono_literals;
using Platform::Linux::X11Connection;

// Threads stuck on a dead display never join: the test ends the process instead of hanging ctest.
void joinWithin(std::vector<std::thread>& threads, std::chrono::seconds limit) {
    std::atomic<bool> joined{false};
    std::thread watchdog([&] {
        for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
            if (joined) return;
            std::this_thread::sleep_for(20ms);
        }
        std::fprintf(stderr, "threads still inside Xlib %llds after the server ended\n",
                     static_cast<long long>(limit.count()));
        std::_Exit(3);
    });
    for (auto& thread : threads) thread.join();
    joined = true;
    watchdog.join();
}

int endsTheProcess(Display*) {
    std::fprintf(stderr, "the handler installed after ours ran for our connection\n");
    std::_Exit(4);
}

TEST(X11ServerLoss, EveryConnectionOutlivesItsServerDyingMidCall) {
    struct Case {
        const char* name;
        bool handlerInstalledAfterOurs;  // as a toolkit installs its own when it starts
    };
    for (const Case& c : {Case{"our handlers alone", false}, Case{"behind a handler that ends the process", true}}) {
        SCOPED_TRACE(c.name);
        TestSupport::VirtualDisplay display;
        ASSERT_TRUE(display.running()) << display.error();
        std::vector<std::unique_ptr<X11Connection>> connections;
        for (int i = 0; i < 3; ++i) {
            connections.push_back(X11Connection::open(display.name()));
            ASSERT_TRUE(connections.back());
        }
        if (c.handlerInstalledAfterOurs) {
            XSetIOErrorHandler(endsTheProcess);
            X11Connection::putHandlersFirst();
        }
        std::atomic<int> calls{0};
        std::vector<std::thread> threads;
        for (auto& connection : connections) {
            // Two threads calling with replies, one waiting on the socket as an event loop does.
            for (int t = 0; t < 2; ++t)
                threads.emplace_back([&, raw = connection.get()] {
                    while (raw->use([](Display* d) {
                        Window focus = 0;
                        int revert = 0;
                        XGetInputFocus(d, &focus, &revert);
                        XSync(d, False);
                    }))
                        ++calls;
                });
            threads.emplace_back([raw = connection.get()] {
                while (!raw->lost()) {
                    raw->use([](Display* d) {
                        while (XPending(d) > 0) {
                            XEvent event;
                            XNextEvent(d, &event);
                        }
                    });
                    pollfd p{raw->fd(), POLLIN, 0};
                    if (::poll(&p, 1, 50) > 0) raw->stillThere();
                }
            });
        }
        while (calls < 200) std::this_thread::sleep_for(1ms);
        display.stop();
        joinWithin(threads, 10s);
        for (auto& connection : connections) {
            EXPECT_TRUE(connection->lost());
            EXPECT_FALSE(connection->use([](Display* d) { XSync(d, False); })) << "no call after the loss";
            EXPECT_FALSE(connection->use([](Display* d) { return XPending(d); }).has_value());
        }
        connections.clear();  // a lost connection is left, not closed
        if (c.handlerInstalledAfterOurs) {
            XSetIOErrorHandler(nullptr);  // Xlib's own again, behind ours
            X11Connection::putHandlersFirst();
        }
    }
}

// In a child: Xlib's handler for a connection not ours ends the process.
TEST(X11ServerLoss, TheWatcherHearsEachLossOnceAndAnothersBeforeXlibEnds) {
    TestSupport::VirtualDisplay display;
    ASSERT_TRUE(display.running()) << display.error();
    int ready[2], report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(report[0]);
        auto say = [&](const std::string& line) { (void)!::write(report[1], line.data(), line.size()); };
        auto first = X11Connection::open(display.name());
        auto second = X11Connection::open(display.name());
        Display* other = XOpenDisplay(display.name().c_str());
        if (!first || !second || !other) std::_Exit(10);
        std::atomic<int> heardFirst{0}, heardSecond{0};
        first->onLoss([&] { ++heardFirst; });
        second->onLoss([&] { ++heardSecond; });
        X11Connection::watchOtherLosses([&] { say("other lost\n"); });
        (void)!::write(ready[1], "r", 1);
        ::close(ready[1]);
        while (!X11Connection::socketClosed(other)) std::this_thread::sleep_for(5ms);
        std::vector<std::thread> threads;
        for (auto* connection : {first.get(), second.get()})
            for (int t = 0; t < 3; ++t)
                threads.emplace_back([connection] {
                    for (int i = 0; i < 20; ++i) connection->use([](Display* d) { XSync(d, False); });
                });
        for (auto& thread : threads) thread.join();
        // A watcher set after the loss was heard hears nothing more.
        std::atomic<int> heardLate{0};
        first->onLoss([&] { ++heardLate; });
        say("ours " + std::to_string(heardFirst) + " " + std::to_string(heardSecond) + " " +
            std::to_string(heardLate) + "\n");
        XSync(other, False);  // Xlib's handler ends the process here
        say("Xlib let the process go on\n");
        std::_Exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    display.stop();
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, std::size_t(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(said, "ours 1 1 0\nother lost\n");
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << "Xlib's own end of the process";
}

} // namespace
