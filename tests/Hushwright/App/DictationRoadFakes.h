#pragma once
// The dictation road's surroundings, for its tests and its benchmark: the
// recording key, scripted engines, a fake microphone, an in-memory desktop with
// a notes application in front and the user's own text on the clipboard. The
// caller adds the clock (its queue), the settings, the store and what a paste does.

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "ControllerFakes.h"
#include "Hushwright/App/AppController.h"
#include "Platform/MainQueue.h"
#include "Platform/UserDefaults.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeDesktop.h"
#include "support/FakeKeyEventSource.h"
#include "support/FakeSpeechEngine.h"

namespace ControllerTesting {

// `seconds` of a 440 Hz tone at 16 kHz: loud enough to count as speech.
inline std::vector<float> speech(double seconds = 1.0) {
    std::vector<float> samples(static_cast<std::size_t>(16'000 * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float>(std::sin(2 * 3.14159265 * 440 * double(i) / 16'000));
    return samples;
}

struct RoadFakes {
    static constexpr std::int32_t receiverPID = 4242;

    RoadFakes() {
        desktop.addApplication(receiverPID, "org.example.Notes");
        board.copyTextByOther("user text");
    }
    RoadFakes(const RoadFakes&) = delete;
    RoadFakes& operator=(const RoadFakes&) = delete;

    // The recording key, insertion into the desktop, the microphone (`microphone`
    // once made), the engines, the indicator; the probes, the recorder as shell,
    // the defaults and the desktop's input, for process 100.
    Hushwright::ControllerServices services(Platform::MainQueue& queue) {
        Hushwright::ServiceFactory factory;
        factory.makeShortcutMonitor = [&queue, this] {
            return std::make_unique<Hushwright::ShortcutMonitor>(queue, keys);
        };
        factory.makeInsertion = [&queue, this] {
            return std::make_unique<Hushwright::SafeInsertion>(
                queue, Hushwright::SelectionInsertionEnvironment::system(desktop.services(), board, input));
        };
        factory.makeAudio = [this] {
            auto owned = std::make_unique<TestSupport::FakeAudioEngine>();
            microphone = owned.get();
            return std::make_unique<Hushwright::AudioCapture>(std::move(owned), authorization);
        };
        factory.makeEngines = [&queue, this] {
            return std::make_unique<Hushwright::EngineRouter>(queue, true, engines.factory());
        };
        factory.makeIndicator = [this] { return std::make_unique<IndicatorProxy>(recorder); };
        Hushwright::ControllerServices made{.mainQueue = queue, .factory = std::move(factory)};
        made.probes = &probes;
        made.shell = &recorder;
        made.defaults = &defaults;
        made.dictation.input = &desktop.services();
        made.dictation.processID = 100;
        return made;
    }

    TestSupport::FakeKeyEventSource keys;
    TestSupport::FakeEngineFactory engines;
    TestSupport::FakeMicrophoneAuthorization authorization;
    TestSupport::FakeAudioEngine* microphone = nullptr;
    TestSupport::FakeDesktop desktop;
    TestSupport::FakePasteboard board;
    TestSupport::FakeSyntheticInput input;
    FakeProbes probes;
    Recorder recorder;
    Platform::MemoryUserDefaults defaults;
};

} // namespace ControllerTesting
