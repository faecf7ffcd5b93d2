#pragma once
// The recording-key fixture ("--verify-fn-input DIR PID"): an end-to-end check
// from the recording key to the inserted text, against the Fn receiver that an
// outside harness started from DIR/PamuliFnReceiver.app. A diagnostic
// controller in fixture mode takes a real Fn press and release through the
// real key monitor, delivers the fixed text through the guarded insertion and
// hands its record to the fixture; the evidence goes to "trace.json" and
// "sender.json" in DIR and to standard output.
//
//   auto receiver = FnInputFixture::identify(arguments, identity);   // steps before any desktop work
//   if (!receiver) return 2;                                         // nothing printed, receiver left alone
//   return FnInputFixture::mode(argc, argv, identity);
//
// Main thread only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Hushwright/App/ControllerServices.h"
#include "Platform/MainQueue.h"
#include "Platform/Workspace.h"
#include "VoiceCore/Models.h"

namespace Hushwright {
class AppController;
}

namespace Hushwright::FnInputFixture {

inline constexpr std::string_view receiverIdentifier = "local.personal.Hushwright.fnreceiver";
inline constexpr std::string_view receiverBundleName = "PamuliFnReceiver.app";
inline constexpr std::string_view folderPrefix = "pamuli-fn-fixture-";
inline constexpr std::string_view fixedText = "pamuli Fn pipeline test";
// The name of the fixed input that stands in for a microphone.
inline constexpr std::string_view inputName = "Fn検証用の固定入力";
inline constexpr std::string_view unavailableLine = "Fn fixture: keyboard monitor unavailable; no test performed";

// A record that is not the fixture's own.
struct ValidationError : std::runtime_error {
    ValidationError() : std::runtime_error("記録の内容を検証できませんでした") {}
};

class Context {
public:
    Context(std::filesystem::path directory, Platform::RunningApplication receiver)
        : directory_(std::move(directory)), receiver_(std::move(receiver)) {}
    const std::filesystem::path& directory() const { return directory_; }
    const Platform::RunningApplication& receiver() const { return receiver_; }
    // Writes "saved.json" for the fixed text; any other record throws
    // ValidationError and writes nothing. Write failures are passed on.
    void save(const VoiceCore::TranscriptRecord& record) const;

private:
    std::filesystem::path directory_;
    Platform::RunningApplication receiver_;
};

// The receiver the arguments name, after every guard of the command line,
// the folder and the running process; none means status 2 with no output.
struct Identified {
    std::filesystem::path directory;
    Platform::RunningApplication receiver;
};
std::optional<Identified> identify(const std::vector<std::string>& arguments, std::string_view identity);

// "+5", "-5", "2147483647"; nothing for anything else.
std::optional<std::int32_t> parseProcessID(std::string_view text);

// What the run needs of the desktop.
struct Desktop {
    // Brings every window of the process forward.
    std::function<void(std::int32_t pid)> activate;
    // One change of the Fn key, as the keyboard would send it.
    std::function<void(bool down)> fnTransition;
    // Asks the process to quit.
    std::function<void(std::int32_t pid)> terminate;
    // The process has ended.
    std::function<bool(const Platform::RunningApplication&)> terminated;
    // The main-loop wait.
    std::function<void(std::chrono::milliseconds)> wait;
    // Hands what this process holds on the clipboard to the desktop's
    // clipboard manager; true when the manager took it over. Absent: false.
    std::function<bool()> keepClipboard;
};

// How long the fixed-text engine takes to "recognise", standing in for a model.
inline constexpr std::chrono::seconds recognitionPause{1};

// The fixture controller's services: the desktop's recording key and
// insertion out of `desktop`, targets read through `input`, the indicator,
// an engine that answers the fixed text after recognitionPause whatever it
// hears, and the record handed to the fixture's Context::save instead of a store.
ControllerServices controllerServices(Platform::MainQueue& queue, ServiceFactory desktop, const InputServices& input,
                                      std::function<std::unique_ptr<RecordingIndicator>()> makeIndicator,
                                      const Identified& identified);

// Steps from the controller's set-up on; the controller is diagnostic and
// fully built (key monitor, inserter, indicator). The status: 0 passed, 2 not.
int run(const Identified& identified, AppController& controller, const Desktop& desktop, std::ostream& out);

// The process mode on this desktop.
int mode(int argc, char** argv, std::string_view identity);

} // namespace Hushwright::FnInputFixture
