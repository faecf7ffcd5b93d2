// The recording-key fixture's run through the controller with fakes around it:
// the key monitor on a scripted key source, an in-memory desktop whose front
// application stands for the Fn receiver, and the receiver's verdict written
// (or not) when the paste lands. Time runs on the virtual clock, beside real
// time for the work that runs on threads.
#include "Hushwright/App/FnInputFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "DictationRoadFakes.h"
#include "Platform/ManualMainQueue.h"
#include "support/ModelFixtures.h"

namespace {

namespace fs = std::filesystem;
namespace Fixture = Hushwright::FnInputFixture;
using namespace std::chrono_literals;

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct RunOutcome {
    int status = -1;
    nlohmann::json report;
    std::vector<std::int32_t> terminated;
    // What the indicator showed while the key was held.
    std::string statusWhileRecording, microphoneWhileRecording;
};

class FnFixtureRoad : public ::testing::Test, protected ControllerTesting::RoadFakes {
protected:
    static constexpr std::int32_t fixtureReceiver = 5151;

    void SetUp() override {
        desktop.addApplication(fixtureReceiver, std::string(Fixture::receiverIdentifier));
        input.onPaste = [this](std::int32_t to) {
            if (receiverConfirms && to == fixtureReceiver)
                ModelFixtures::writeFile(folder / "receiver.json", R"({"matched": true, "pasteEvent": true})");
            desktop.application(to).field->setRange(Platform::AXAttribute::selectedTextRange,
                                                    {long(Fixture::fixedText.size()), 0});
        };
    }

    // The run as the process mode makes it, on the fakes.
    RunOutcome run() {
        const Fixture::Identified identified{
            folder, Platform::RunningApplication{.pid = fixtureReceiver,
                                                 .bundleID = std::string(Fixture::receiverIdentifier),
                                                 .localizedName = std::nullopt,
                                                 .launchDate = 1000.0,
                                                 .executablePath = std::nullopt}};
        auto services = Fixture::controllerServices(
            queue, RoadFakes::services(queue).factory, desktop.services(),
            [this] { return std::make_unique<ControllerTesting::IndicatorProxy>(recorder); }, identified);
        services.dictation.processID = 100;
        Hushwright::AppController controller(std::move(services), true);
        RunOutcome outcome;
        const Fixture::Desktop fakeDesktop{
            .activate = [](std::int32_t) {},
            .fnTransition =
                [this](bool down) {
                    keys.lastTap()->emit(TestSupport::FakeKeyEventSource::flags(
                        63, down ? Platform::KeyEvents::secondaryFnFlag : 0));
                },
            .terminate = [&outcome](std::int32_t pid) { outcome.terminated.push_back(pid); },
            .terminated = [](const Platform::RunningApplication&) { return true; },
            // Real time for the threads' work, virtual time for the controller's timers.
            .wait =
                [this, &controller, &outcome](std::chrono::milliseconds delay) {
                    if (controller.state() == Hushwright::AppController::State::recording) {
                        outcome.statusWhileRecording = controller.statusMessage();
                        outcome.microphoneWhileRecording = controller.microphoneName();
                    }
                    queue.runUntil([] { return false; }, delay);
                    queue.advance(delay);
                },
            .keepClipboard = [] { return true; }};
        std::ostringstream out;
        outcome.status = Fixture::run(identified, controller, fakeDesktop, out);
        std::ifstream sender(folder / "sender.json");
        outcome.report = nlohmann::json::parse(sender, nullptr, false);
        return outcome;
    }

    ModelFixtures::TemporaryFolder root;
    fs::path folder = [this] {
        const auto made = root.path() / "pamuli-fn-fixture-road";
        fs::create_directories(made);
        return made;
    }();
    Platform::ManualMainQueue queue;
    bool receiverConfirms = true;
};

// The fixed text reaches the receiver's field by the clipboard paste, the
// record goes to the fixture instead of a store.
TEST_F(FnFixtureRoad, APressAndReleaseDeliverTheFixedTextToTheReceiver) {
    const auto outcome = run();
    EXPECT_EQ(outcome.status, 0) << outcome.report.dump(2);
    for (const char* key : {"fnDownStartedRecording", "fnUpCompletedRecognition", "receiverMatched",
                            "receiverPasteEvent", "realKeyboardMonitorEnabled", "fixedStorageReceipt"})
        EXPECT_EQ(outcome.report.value(key, false), true) << key;
    EXPECT_EQ(outcome.report.value("receiverInputEvent", true), false);
    EXPECT_EQ(readText(folder / "saved.json"), R"({"fixedRecognitionSaved":true})");
    EXPECT_FALSE(outcome.terminated.empty());
    EXPECT_EQ(outcome.terminated.back(), fixtureReceiver);
}

// The fixture's recording is an ordinary one: its key, its capture (a fixed
// input instead of a microphone) and its recogniser come from its services,
// and the road takes no turn of its own for it.
TEST_F(FnFixtureRoad, TheRecordingTakesTheRoadOfEveryRecording) {
    const auto outcome = run();
    EXPECT_EQ(outcome.status, 0) << outcome.report.dump(2);
    EXPECT_EQ(outcome.statusWhileRecording, "聞いています。キーを離すと文字にします");
    EXPECT_EQ(outcome.microphoneWhileRecording, Fixture::inputName);
}

// Without the fixture's services a diagnostic controller never records,
// whatever key, microphone and recogniser it has.
TEST_F(FnFixtureRoad, ADiagnosticControllerOfItsOwnNeverRecords) {
    Hushwright::AppController controller(RoadFakes::services(queue), true);
    controller.configureRecordingKeyHandlers();
    controller.startRecording();
    EXPECT_EQ(controller.state(), Hushwright::AppController::State::idle);
    ASSERT_NE(microphone, nullptr);
    EXPECT_EQ(microphone->startCalls, 0);
}

// Everything else held, but the receiver never said its field got the text: no pass.
TEST_F(FnFixtureRoad, AReceiverThatNeverConfirmsTheTextFailsTheRun) {
    receiverConfirms = false;
    const auto outcome = run();
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.report.value("fnDownStartedRecording", false), true);
    EXPECT_EQ(outcome.report.value("fnUpCompletedRecognition", false), true);
    EXPECT_EQ(outcome.report.value("receiverMatched", true), false);
}

// Only the receiver may take the fixed text: with another application in
// front the press fails the recording and nothing is stored or pasted.
TEST_F(FnFixtureRoad, AnotherApplicationInFrontIsRefusedAsTheTarget) {
    desktop.addApplication(4343, "org.example.Other");
    bool pasted = false;
    input.onPaste = [&](std::int32_t) { pasted = true; };
    const auto outcome = run();
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.report.value("fnDownStartedRecording", true), false);
    EXPECT_EQ(outcome.report.value("fixedStorageReceipt", true), false);
    EXPECT_FALSE(pasted);
}

} // namespace
