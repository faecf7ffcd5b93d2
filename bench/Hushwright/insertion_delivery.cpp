// Clipboard delivery into a real Qt receiver under a private X display:
// the time from paste() to the text in the receiver, and to the user's
// clipboard restored; 50 deliveries, with the success rate (the text arrived
// exactly and the user's clipboard is back). Target: the text within 100 ms,
// 50 of 50.
//
//   bench_insertion_delivery   (finds insertion_receiver next to itself)

#include "Hushwright/Input/SafeInsertion.h"
#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/X11Desktop.h"
#include "Platform/Linux/X11Pasteboard.h"
#include "Platform/MainQueue.h"
#include "support/DesktopSession.h"
#include "support/Percentile.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Looks beside the running executable, so the benchmark can be started from any directory.
std::string receiverPath() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "insertion_receiver").string();
}

using BenchSupport::percentile;

void BM_ClipboardDelivery(benchmark::State& state) {
    TestSupport::DesktopSession session;
    if (!session.ready()) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    // Comes before the accessibility, workspace and pasteboard objects are made, so that they meet
    // the private desktop and not the user's.
    session.useInThisProcess();
    // Stands for what the user had copied. The same words are compared after each delivery to tell
    // whether the clipboard came back.
    if (!session.setClipboard("user text")) {
        state.SkipWithError("xclip failed");
        return;
    }
    auto receiver = session.startReceiver(receiverPath());
    if (!receiver->waitForLine("ready")) {
        state.SkipWithError("receiver did not start");
        return;
    }
    Platform::AtspiAccessibility accessibility;
    Platform::X11Workspace workspace;
    Platform::X11Pasteboard board;
    Platform::X11SyntheticInput input;
    Hushwright::InputServices services{accessibility, workspace};
    Platform::RunLoopMainQueue queue;
    Hushwright::SafeInsertion insertion(
        queue, Hushwright::SelectionInsertionEnvironment::system(services, board, input));
    // Wait for the focused line edit.
    for (int i = 0; i < 300; ++i) {
        // The process must match too, since a permitted target could belong to another window. 300
        // tries with 50 ms between them give the receiver about 15 s to take the focus.
        auto t = Hushwright::InputTarget::capture(services, false);
        if (t.permitted && t.processID == receiver->pid())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // The receiver's lines, time-stamped on their own thread.
    std::mutex mutex;
    // Shared by the reader thread and the loop, so both hold the mutex when touching it. Stamping
    // each line as it is read keeps the arrival time true even when paste() finishes later.
    std::vector<std::pair<Clock::time_point, std::string>> lines;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            // The 100 ms limit lets the thread notice done soon after it is set. The wait happens
            // without the lock, so the loop can search the lines meanwhile.
            if (auto line = receiver->nextLine(std::chrono::milliseconds(100))) {
                std::lock_guard lock(mutex);
                lines.emplace_back(Clock::now(), *line);
            }
        }
    });

    std::vector<double> arrive, restored;
    int successes = 0, attempts = 0;
    std::string expected;
    for (auto _ : state) {
        const std::string text = "配信" + std::to_string(attempts) + "😀";
        // The field is never cleared, so the receiver's line must hold all texts so far: after the
        // second delivery "line:配信0😀配信1😀". One lost or damaged text therefore makes the later ones
        // fail as well.
        expected += text;
        ++attempts;
        // Taken before the target is captured, so the capture counts towards both times.
        const auto start = Clock::now();
        auto future =
            insertion.paste(text, Hushwright::InputTarget::capture(services, false), [] { return true; });
        queue.runUntil([&] { return future.ready(); }, std::chrono::seconds(20));
        const auto finished = Clock::now();
        bool arrived = false;
        // The 3 s begin only when paste() has finished or its 20 s wait has run out. A text that
        // came earlier is already in the list and is found on the first pass, with its own time
        // stamp.
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (!arrived && Clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                for (const auto& [at, line] : lines)
                    if (line == "line:" + expected) {
                        arrived = true;
                        arrive.push_back(std::chrono::duration<double, std::milli>(at - start).count());
                    }
            }
            if (!arrived)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const bool dispatched = future.ready() && future.outcome().value().isDispatched();
        // Added for each attempt, while arrive gets a value only when the text was seen, so the
        // two sets of percentiles may cover different numbers of deliveries.
        restored.push_back(std::chrono::duration<double, std::milli>(finished - start).count());
        state.PauseTiming();
        // Read with the clock stopped, because the check is not part of a delivery.
        const bool back = session.readClipboard() == "user text";
        state.ResumeTiming();
        if (arrived && dispatched && back)
            ++successes;
    }
    // Must be reached once the reader has started: destroying a thread that was not joined ends
    // the process, so an early return may not be added above.
    done = true;
    reader.join();
    state.counters["arrive_p50_ms"] = percentile(arrive, 0.5);
    state.counters["arrive_p95_ms"] = percentile(arrive, 0.95);
    state.counters["arrive_max_ms"] = percentile(arrive, 1.0);
    state.counters["restored_p50_ms"] = percentile(restored, 0.5);
    state.counters["restored_p95_ms"] = percentile(restored, 0.95);
    state.counters["restored_max_ms"] = percentile(restored, 1.0);
    state.counters["successes"] = successes;
    state.counters["deliveries"] = attempts;
}
// Real time, because the delivery is mostly waiting on other processes, which this process's CPU
// time would not show.
BENCHMARK(BM_ClipboardDelivery)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
