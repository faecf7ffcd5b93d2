#pragma once
// A live Soniox session: streams the audio of one recording while it is captured and returns the final text.
//
//   auto live = std::make_unique<SonioxLiveSession>(key, model, languages, terms, mainQueue);
//   live->setOnText([&](const std::string& text) { partial = text; });   // on the main queue
//   capture.onChunk = [&](std::span<const float> chunk) { live->append(chunk); };
//   std::string text = co_await live->finish();   // after key release; at most 20 s
//
// Thread rule: append() may be called from the audio thread and never blocks on the network; the other calls
// come from the main thread. finish() delivers on the main queue. Destroying the session cancels it.

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Hushwright/Recognition/SonioxTiming.h"
#include "Hushwright/Recognition/SonioxTranscriber.h"
#include "Platform/Future.h"
#include "Platform/MainQueue.h"
#include "VoiceCore/RecognitionLanguage.h"

namespace Hushwright {

struct SonioxLiveLimits {
    // How long finish() waits for the service's finished message.
    Platform::Duration finishTimeout = std::chrono::seconds(20);
};

class SonioxLiveSession {
public:
    using Timing = SonioxTiming;

    using Limits = SonioxLiveLimits;

    // Connects and starts streaming at once. An empty model (not trimmed) means "stt-rt-v5". Throws the JSON
    // writer's error when the start message cannot be built, Platform::WebSocketError for a bad endpoint.
    SonioxLiveSession(const std::string& key, const std::string& model,
                      const VoiceCore::RecognitionLanguagePreferences& languages,
                      const std::vector<std::string>& terms, Platform::MainQueue& mainQueue,
                      SonioxConnection connection = {}, Limits limits = {});
    ~SonioxLiveSession();
    SonioxLiveSession(const SonioxLiveSession&) = delete;
    SonioxLiveSession& operator=(const SonioxLiveSession&) = delete;

    // Receives the display text (final and provisional tokens) after every folded message, on the main queue.
    // Set it right after construction, before audio flows.
    void setOnText(std::function<void(const std::string&)> onText);

    // Queues a copy of one captured chunk of 16 kHz mono samples, sent exactly as captured. The copy goes into
    // a buffer the sender has finished with, so a steady stream of chunks needs no fresh memory.
    void append(std::span<const float> chunk);

    // Ends the audio and waits for the final text (final tokens only). Fails with the first error that ended
    // the session, CloudError::timedOut after the finish timeout, or Platform::CancellationError after cancel().
    Platform::Future<std::string> finish();

    // Ends the session early; a waiting finish() fails with Platform::CancellationError.
    void cancel();

    // A copy of the measurements so far.
    Timing timingSnapshot() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::jthread sender_;
    std::jthread receiver_;
};

}  // namespace Hushwright
