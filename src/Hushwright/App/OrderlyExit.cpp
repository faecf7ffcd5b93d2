#include "Hushwright/App/OrderlyExit.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

namespace Hushwright::OrderlyExit {

namespace {

std::atomic<Plan*> armedPlan{nullptr};
std::atomic<bool> ending{false};
std::thread::id armingThread;

[[noreturn]] void waitForTheEnd() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

[[noreturn]] void end(Plan& plan, bool runStop) {
    if (auto line = plan.farewell ? plan.farewell() : std::nullopt) {
        const std::string text = *line + "\n";
        std::cout.flush();
        (void)!::write(STDOUT_FILENO, text.data(), text.size());
    }
    if (runStop && plan.stop) {
        std::thread([limit = plan.stopLimit] {
            std::this_thread::sleep_for(limit);
            std::fflush(nullptr);
            ::_exit(1);
        }).detach();
        plan.stop();
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(1);
}

// exit() on the arming thread runs the thread's own thread_local destructors
// before any function registered with atexit and any static destructor.
struct ArmingThreadEnd {
    ~ArmingThreadEnd() {
        Plan* plan = armedPlan.load();
        if (!plan) return;
        // Another thread ends the process already: no destructor runs meanwhile.
        if (ending.exchange(true)) waitForTheEnd();
        end(*plan, true);
    }
};

// exit() on any other thread, or again on the arming thread while it stops:
// after the static destructors registered since arming, before all earlier ones.
void anyExit() {
    if (!armedPlan.load()) return;
    if (std::this_thread::get_id() == armingThread) {
        // The stop itself met an exit(): it ends here, short.
        if (ending) ::_exit(1);
        return;
    }
    endingElsewhere();
}

} // namespace

void endingElsewhere() {
    Plan* plan = armedPlan.load();
    if (!plan || std::this_thread::get_id() == armingThread) return;
    if (!ending && plan->post) {
        plan->post([] { std::exit(1); });
        for (auto deadline = std::chrono::steady_clock::now() + plan->answerLimit;
             !ending && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The arming thread ends the process once it took over.
    if (ending.exchange(true)) waitForTheEnd();
    end(*plan, false);
}

Armed::Armed(Plan plan) : plan_(std::make_unique<Plan>(std::move(plan))) {
    thread_local ArmingThreadEnd arming;
    (void)&arming;
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(anyExit); });
    armingThread = std::this_thread::get_id();
    armedPlan = plan_.get();
}

Armed::~Armed() { armedPlan = nullptr; }

} // namespace Hushwright::OrderlyExit
