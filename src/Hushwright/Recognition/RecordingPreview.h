#pragma once
// The live partial text while the user is still recording: every interval it
// takes the latest audio from its owner, transcribes it with the owner's
// function (on the preview engine router) and publishes the tidied text.
// Never two transcriptions at once (busy ticks are skipped, not queued), and
// never a result of an earlier session.
//
//   preview.onText = [&](const std::string& t) { recordingPartial = t; };
//   preview.start(2'000'000'000, [&] { return capture.previewSnapshot(8); },
//                 [&] { previewEngines.cancelPreview(); }, infer);
//   preview.stop();   // text becomes "" and onText("") is called
//
// Thread rule: main thread only; infer's future must be delivered there too.
// The main queue must outlive the object.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Future.h"
#include "Platform/MainQueue.h"

namespace Hushwright {

class RecordingPreview {
public:
    using Snapshot = std::function<std::optional<std::vector<float>>()>;
    // Transcribes the samples; `stop` is the worker's cancellation.
    using Infer = std::function<Platform::Future<std::optional<std::string>>(std::vector<float>, std::stop_token)>;

    // Characters (user-perceived) of the published text at most.
    static constexpr std::size_t maximumCharacters = 160;

    explicit RecordingPreview(Platform::MainQueue& mainQueue);
    ~RecordingPreview();
    RecordingPreview(const RecordingPreview&) = delete;
    RecordingPreview& operator=(const RecordingPreview&) = delete;

    void start(std::uint64_t intervalNanoseconds, Snapshot snapshot, std::function<void()> cancelInference,
               Infer infer);
    void stop();

    const std::string& text() const;
    // A recognition is running (after stop() until the cancelled one has ended).
    bool hasWorker() const;
    std::function<void(const std::string&)> onText;

    // The published form of a result: line feeds to spaces, trimmed, the last
    // 160 characters; empty means nothing is published.
    static std::string tidy(const std::string& result);

private:
    struct State;
    void tick(std::uint64_t session);
    void finishWorker(std::uint64_t session, std::uint64_t worker, const Platform::Outcome<std::optional<std::string>>& outcome);

    Platform::MainQueue& mainQueue_;
    std::shared_ptr<State> state_;
};

}  // namespace Hushwright
