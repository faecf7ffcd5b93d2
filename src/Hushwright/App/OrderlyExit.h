#pragma once
// An exit() while the event loop runs (the toolkit's, when its display
// connection breaks) would run the static destructors while our threads still
// use what they destroy. While armed, an exit() on the arming thread says the
// farewell, runs the stop there (a stop that hangs is cut short), and ends the
// process with status 1 before any static destructor. An exit() on another
// thread (a render thread's) asks the arming thread to end the same way and
// waits for it; when it does not answer in time, the farewell is said and the
// process ends at once without the stop. Only static destructors registered
// after arming may run first then. A return from the loop disarms it.
//
//   {
//       OrderlyExit::Armed armed({.stop = [&] { controller.shutdown(); }, .farewell = displayGoneLine,
//                                 .post = [&](std::function<void()> f) { queue.post(std::move(f)); }});
//       status = app.exec();
//   }

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Hushwright::OrderlyExit {

struct Plan {
    std::function<void()> stop;
    // The line for the terminal, if any.
    std::function<std::optional<std::string>()> farewell;
    // Runs a function on the arming thread's event loop, from any thread.
    std::function<void(std::function<void()>)> post;
    std::chrono::milliseconds stopLimit{5000};
    // How long an exit() on another thread waits for the arming thread to take over.
    std::chrono::milliseconds answerLimit{500};
};

// For a thread other than the arming one that is about to end the process (a
// display connection broke under it): asks the arming thread to end in order
// and waits for it, or says the farewell and ends the process itself when no
// answer comes in time; never returns then. Returns at once when not armed or
// on the arming thread.
void endingElsewhere();

class Armed {
public:
    explicit Armed(Plan plan);
    ~Armed();
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

private:
    std::unique_ptr<Plan> plan_;
};

} // namespace Hushwright::OrderlyExit
