/*
 * Launches a receiver program as a child process, inserts two test texts into its field through
 * SafeInsertion, and counts a stage as passed only when the receiver's own report file says so.
 * run() is a coroutine that checks the child's identity, then captures, inserts and waits once per
 * stage, turning failures into result texts. Its clean-up closure shares RunState with it and is
 * also published in currentCleanup(), so it can be called while the run is suspended. That closure
 * starts queue-driven steps that recover the clipboard and reap the child, possibly after run()
 * has returned; the queue must outlive them.
 */
#include "Hushwright/App/CrossAppInputProbe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Hushwright/App/ReceiverFiles.h"
#include "Hushwright/Input/DictationInputSession.h"
#include "Hushwright/Update/UpdateFiles.h"
#include "Platform/Sleep.h"
#include "VoiceCore/TranscriptProcessor.h"

extern char** environ;

namespace Hushwright {

namespace {

namespace fs = std::filesystem;
using VoiceCore::InputDiagnostic;
using Stage = VoiceCore::InputDiagnostic::Stage;
using Code = VoiceCore::InputDiagnostic::Code;
using namespace std::chrono_literals;

constexpr std::string_view firstText = "pamuli AX test";
constexpr std::string_view secondText = "pamuli paste test";
// Any failure that ends the run with the generic text.
struct ProbeFailure {};

// The launched receiver, our own child. Its id stays taken until we reap it;
// once reaped, the id may pass to another program, which is then never
// signalled or waited for.
struct ReceiverProcess {
    pid_t pid;
    bool reaped = false;

    // Whether it is still there; an exited child is reaped here, so that it
    // does not linger as a zombie that still answers signals.
    bool running() {
        if (reaped) return false;
        int status = 0;
        // waitpid() gives 0 while the child runs and its id once it has exited. Signal 0 below
        // delivers nothing and only asks whether the process exists; EPERM means it does.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            return false;
        }
        return ::kill(pid, 0) == 0 || errno == EPERM;
    }
};

std::optional<pid_t> launch(const fs::path& executable, const fs::path& folder) {
    // These strings own the memory argv points into, so they must live until posix_spawn()
    // returns. That call returns an error number directly, hence the comparison with 0.
    const std::string program = executable.string(), argument = folder.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return std::nullopt;
    return pid;
}

// The awaited flag is true in a non-empty report only.
bool reportHolds(const fs::path& report, const std::string& key) {
    const auto json = ReceiverFiles::readReport(report);
    return json && !json->empty() && ReceiverFiles::flag(*json, key);
}

// Reads up to 50 times, 100 ms apart, so it gives up after about 5 s with ProbeFailure; a stop
// request ends it sooner. Path, key and token are taken by value because the coroutine still needs
// them after suspending.
Platform::Future<void> awaitReport(Platform::MainQueue& queue, fs::path report, std::string key, std::stop_token stop) {
    for (int reading = 0; reading < 50; ++reading) {
        Platform::throwIfStopRequested(stop);
        if (reportHolds(report, key)) co_return;
        co_await Platform::sleepFor(queue, 100ms, stop);
    }
    throw ProbeFailure{};
}

// A failed read and a value that is not a string both give an empty text.
std::string identifierOf(const Platform::AXElementRef& element) {
    const auto value = element->attribute(Platform::AXAttribute::identifier);
    if (value.error != Platform::AXError::success) return {};
    return value.string().value_or("");
}

// What the clean-up needs, shared with it.
struct RunState {
    fs::path folder;
    // Stays null until the child has passed the identity check, so the clean-up never signals an
    // unverified process.
    std::shared_ptr<ReceiverProcess> receiver;
    std::shared_ptr<SafeInsertion> first, second;
};

// A receiver slow to exit (a loaded machine) is still reaped, for up to a minute.
void reapAfterExit(Platform::MainQueue& queue, std::shared_ptr<ReceiverProcess> receiver, int checksLeft) {
    // running() does the reaping itself; each call here is one attempt, and the next is queued
    // only while the child is still there.
    if (checksLeft > 0 && receiver->running())
        queue.postAfter(500ms, [&queue, receiver, checksLeft] { reapAfterExit(queue, receiver, checksLeft - 1); });
}

// A child that failed the identity check is never signalled, but it is ours
// to reap: it is waited for until it ends, however long it runs.
void reapWhenEnded(Platform::MainQueue& queue, std::shared_ptr<ReceiverProcess> child) {
    if (child->running()) queue.postAfter(500ms, [&queue, child] { reapWhenEnded(queue, child); });
}

// Waits (at most about 2 s) for the receiver to exit, then gives the user's
// clipboard back where a paste into it was still outstanding.
void recoverAfterExit(Platform::MainQueue& queue, std::shared_ptr<ReceiverProcess> receiver,
                      std::shared_ptr<SafeInsertion> first, std::shared_ptr<SafeInsertion> second, int checksLeft) {
    // 40 checks at 50 ms make the 2 s. When the count reaches zero the recovery goes ahead without
    // asking again whether the receiver has exited.
    if (checksLeft > 0 && receiver->running()) {
        queue.postAfter(50ms, [&queue, receiver, first, second, checksLeft] {
            recoverAfterExit(queue, receiver, first, second, checksLeft - 1);
        });
        return;
    }
    // A null inserter means the clean-up already restored its clipboard.
    if (first) first->recoverAfterDedicatedTargetExited(receiver->pid);
    if (second) second->recoverAfterDedicatedTargetExited(receiver->pid);
    // 120 checks at 500 ms make up the minute. The pointer is moved only here, after its last use
    // above.
    reapAfterExit(queue, std::move(receiver), 120);
}

std::function<void()> cleanupAction(Platform::MainQueue& queue, std::shared_ptr<RunState> state) {
    // Holds the state by shared pointer, so it works after the run's frame is gone. It can run
    // twice, once through the published slot and once on exit; ReceiverProcess then remembers
    // whether the child was reaped.
    return [&queue, state] {
        const bool firstRestored = state->first->clipboardTransaction().restore();
        const bool secondRestored = state->second->clipboardTransaction().restore();
        if (const auto& receiver = state->receiver) {
            // running() comes first because it reaps a child that has already exited, which keeps
            // SIGTERM from reaching an id that has passed to another program.
            if (receiver->running()) ::kill(receiver->pid, SIGTERM);
            // Without a clipboard to recover it only reaps the receiver once it has exited.
            recoverAfterExit(queue, receiver, firstRestored ? nullptr : state->first,
                             secondRestored ? nullptr : state->second, 40);
        }
        // The error_code form does not throw on a file system error; this also runs from a
        // destructor, where an escaping exception would end the program.
        std::error_code ignored;
        fs::remove_all(state->folder, ignored);
    };
}

// Runs the clean-up and empties the slot on every way out of the run.
struct CleanupOnExit {
    std::function<void()> action;
    ~CleanupOnExit() {
        action();
        CrossAppInputProbe::currentCleanup() = nullptr;
    }
};

} // namespace

// The launched process runs the receiver's own executable from the resource's bundle.
bool CrossAppInputProbe::runsReceiver(std::int32_t pid, const fs::path& bundle) {
    if (pid < 1) return false;
    std::error_code error;
    // The link names the file the process really executes, and cannot be read once the process is
    // gone, which counts as a mismatch. Both the executable path and the bundle identifier must
    // agree.
    const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error) return false;
    const auto standardBundle = UpdateFiles::standardized(bundle);
    return UpdateFiles::standardized(exe) == UpdateFiles::standardized(standardBundle / "bin" / "Receiver") &&
           ReceiverFiles::bundleIdentifier(standardBundle) == std::string(receiverIdentifier);
}

fs::path CrossAppInputProbe::bundledReceiver() {
    std::error_code error;
    const auto exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    // For an executable /opt/x/bin/app this gives /opt/x/share/hushwright/PamuliInputReceiver.app.
    // The fallback is /opt/x/bin/share/hushwright/PamuliInputReceiver.app, returned without an
    // existence test; run() refuses a bundle path that is not a directory.
    const fs::path installed = exe.parent_path().parent_path() / "share" / "hushwright" / "PamuliInputReceiver.app";
    if (fs::exists(installed, error)) return installed;
    return exe.parent_path() / "share" / "hushwright" / "PamuliInputReceiver.app";
}

Platform::Future<std::string> CrossAppInputProbe::run(Services services, std::function<std::uint64_t()> activityEpoch,
                                                      bool delayedDictation, DiagnosticCallback diagnose,
                                                      std::stop_token stop) {
    auto& accessibility = services.input.accessibility;
    if (!accessibility.isProcessTrusted()) {
        diagnose(InputDiagnostic(Stage::revalidation, Code::axUntrusted, false));
        co_return std::string(untrustedText);
    }
    // AT-SPI has no process-wide messaging timeout: every request of the
    // accessibility backend carries its own.
    std::error_code error;
    // Still ahead of the clean-up guard: nothing has been created yet, and the published slot is
    // left as it was.
    if (services.receiverBundle.empty() || !fs::is_directory(services.receiverBundle, error))
        co_return std::string(missingReceiverText);

    auto state = std::make_shared<RunState>();
    state->folder = services.folderParent / (std::string(folderPrefix) + UpdateFiles::newUUID());
    state->first = std::make_shared<SafeInsertion>(services.queue, services.environment());
    state->second = std::make_shared<SafeInsertion>(services.queue, services.environment());
    // Comes after both inserters, which the closure uses without a null test, and before the
    // folder and the child exist, so every later way out cleans up.
    CleanupOnExit onExit{cleanupAction(services.queue, state)};
    currentCleanup() = onExit.action;

    std::string result;
    try {
        // mkdir() fails when the name is already taken, so a run never works in a folder it did
        // not create; mode 0700 keeps other users out.
        if (services.folderParent.empty() || ::mkdir(state->folder.c_str(), 0700) != 0) throw ProbeFailure{};
        const auto pid = launch(services.receiverBundle / "bin" / "Receiver", state->folder);
        if (!pid) throw ProbeFailure{};
        if (!runsReceiver(*pid, services.receiverBundle)) {
            // The child is not put into the state: the clean-up would terminate it, while this
            // path only waits for its end.
            reapWhenEnded(services.queue, std::make_shared<ReceiverProcess>(ReceiverProcess{*pid}));
            co_return std::string(identityText);
        }
        state->receiver = std::make_shared<ReceiverProcess>(ReceiverProcess{*pid});
        const fs::path report = state->folder / "receiver.json";

        auto capture = [&]() -> InputTarget {
            InputTarget target = InputTarget::capture(services.input, false);
            // Reported before the target is judged, so a rejected capture leaves its evidence too.
            // The element is tested for null before identifierOf() dereferences it.
            diagnose(InputDiagnostic(Stage::capture, Code::captured, accessibility.isProcessTrusted(), std::nullopt,
                                     target.diagnosticEvidence));
            if (target.processID != state->receiver->pid || !target.permitted || !target.element ||
                identifierOf(target.element) != fieldIdentifier)
                throw ProbeFailure{};
            return target;
        };

        co_await awaitReport(services.queue, report, "ready", stop);
        struct Step {
            std::string_view text;
            std::shared_ptr<SafeInsertion> inserter;
            std::string_view blockedText;
            const char* matched;
        };
        const Step steps[] = {{firstText, state->first, firstBlockedText, "firstMatched"},
                                {secondText, state->second, secondBlockedText, "secondMatched"}};
        for (const auto& stage : steps) {
            if (stage.inserter == state->second) {
                // The first stage's clipboard is put back before the second begins. Creating the
                // empty file "next-stage" then marks the change of stage, and the receiver's
                // "secondReady" is awaited before its field is captured again.
                state->first->clipboardTransaction().restore();
                const int fd = ::open((state->folder / "next-stage").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                      0600);
                if (fd < 0) throw ProbeFailure{};
                ::close(fd);
                co_await awaitReport(services.queue, report, "secondReady", stop);
            }
            const InputTarget target = capture();
            stage.inserter->onDiagnostic = diagnose;
            // Taken after the capture and before beforeSend, so activity caused by that hook
            // counts as well. If the epoch is 7 here and reads 8 later, the closure given to
            // paste() returns false.
            const std::uint64_t epoch = activityEpoch();
            if (services.beforeSend) services.beforeSend();
            SafeInsertion::Result sent;
            if (!delayedDictation) {
                sent = co_await stage.inserter->paste(
                    std::string(stage.text), target, [activityEpoch, epoch] { return activityEpoch() == epoch; }, stop);
            } else {
                // The session is created before the one-second pause and delivers after it, so it
                // spans the delay as a dictation would. What it delivers is the processed text,
                // not the raw one.
                DictationInputSession session(true, activityEpoch, [target] { return target; }, {}, {}, diagnose);
                co_await Platform::sleepFor(services.queue, 1s, stop);
                Platform::throwIfStopRequested(stop);
                const std::string finalText = VoiceCore::TranscriptProcessor::process(stage.text, {}, false).finalText;
                diagnose(InputDiagnostic(Stage::recognition, Code::recognized));
                try {
                    // Code::saved is reported only once this write has returned. The file lies in
                    // the run's folder and goes with it at clean-up.
                    UpdateFiles::writeAtomically(state->folder / ("dummy-" + UpdateFiles::newUUID() + ".json"),
                                                 nlohmann::json{{"dummy", finalText}}.dump());
                } catch (...) {
                    throw ProbeFailure{};
                }
                diagnose(InputDiagnostic(Stage::recognition, Code::saved));
                sent = co_await session.deliver(finalText, true, false, *stage.inserter, stop);
            }
            // Only a blocked insertion is decided by the returned kind. Any other kind still has
            // to be confirmed by the receiver's flag, and ends as failedText if that does not
            // appear in time.
            if (sent.kind == SafeInsertion::Result::Kind::blocked) co_return std::string(stage.blockedText);
            co_await awaitReport(services.queue, report, stage.matched, stop);
        }
        result = std::string(successText);
    } catch (const Platform::CancellationError&) {
        // Caught ahead of the catch-all, which would otherwise report a requested stop as a
        // failure.
        result = std::string(cancelledText);
    } catch (...) {
        result = std::string(failedText);
    }
    co_return result;
}

}  // namespace Hushwright
