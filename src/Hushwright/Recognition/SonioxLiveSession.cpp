/*
 * Streams audio chunks over a WebSocket while a second thread folds the replies into a text.
 * append() fills a queue that the sender thread drains; the receiver thread updates the assembler
 * and shows each display text on the main queue before it reads on. finish() ends the audio and
 * leaves a promise, which is settled by whichever comes first: the finished message, an error, the
 * watchdog or cancel(). If the session has already ended by then, finish() settles the promise
 * itself.
 */
#include "Hushwright/Recognition/SonioxLiveSession.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "Hushwright/Recognition/SonioxWire.h"
#include "Platform/Cancellation.h"
#include "VoiceCore/CloudRecognition.h"

namespace Hushwright {

using Platform::WebSocketMessage;
using VoiceCore::CloudError;

// Shared by the handle, the sender and receiver threads, the watchdog (weakly) and posted onText jobs (weakly).
// `lock` guards the session's result and timing; `audioLock` only the chunk queue, so that append() never
// waits behind a network call or a JSON parse.
struct SonioxLiveSession::State : std::enable_shared_from_this<SonioxLiveSession::State> {
    State(Platform::MainQueue& q, Limits l) : queue(q), limits(l), opened(q.now()) {}

    Platform::MainQueue& queue;
    const Limits limits;
    // Zero point of the times in the timing record, read from the queue's own clock.
    const Platform::TimePoint opened;
    std::string startMessage;
    std::shared_ptr<Platform::WebSocket> socket;

    mutable std::mutex lock;
    std::condition_variable textShown;
    VoiceCore::CloudRecognition::SonioxAssembler assembler;
    std::exception_ptr failure;
    // Set once, by complete() or fail(), under the same lock as `done`. So either the ending finds
    // the promise of finish(), or finish() finds the session ended, and conclude() runs for it in
    // both cases.
    bool ended = false;
    // Set by close(): no further text is shown, and a receiver waiting in show() is released.
    bool closing = false;
    Timing timing;
    std::optional<Platform::Promise<std::string>> done;
    Platform::DelayedJob watchdog;
    std::function<void(const std::string&)> onText;
    // Tickets: show() numbers each posted text and waits until textsShown has reached that number.
    std::uint64_t textsPosted = 0;
    std::uint64_t textsShown = 0;

    std::mutex audioLock;
    std::condition_variable audioReady;
    std::deque<std::vector<float>> audio;
    std::vector<std::vector<float>> spare;  // sent buffers, reused by append()
    static constexpr std::size_t maxSpare = 16;
    // The two flags end the sender differently: after audioFinished it still sends the queued
    // chunks and the end message, after audioClosed it returns at once and leaves the rest unsent.
    bool audioFinished = false;
    bool audioClosed = false;

    std::int64_t elapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(queue.now() - opened).count();
    }

    void finishAudio() {
        {
            std::lock_guard guard(audioLock);
            audioFinished = true;
        }
        audioReady.notify_all();
    }

    void sendLoop() {
        try {
            // The start message goes out before any audio. Chunks appended meanwhile wait in the
            // queue.
            socket->send(WebSocketMessage::text(startMessage));
            const auto connectedAt = elapsedMs();
            {
                std::lock_guard guard(lock);
                timing.connected = connectedAt;
            }
            for (;;) {
                std::vector<float> chunk;
                {
                    std::unique_lock guard(audioLock);
                    audioReady.wait(guard, [&] { return !audio.empty() || audioFinished || audioClosed; });
                    if (audioClosed) return;
                    // Reached with an empty queue only when audioFinished is set, so every queued
                    // chunk has been sent before the end message.
                    if (audio.empty()) break;
                    chunk = std::move(audio.front());
                    audio.pop_front();
                }
                socket->send(WebSocketMessage::binary(VoiceCore::CloudRecognition::pcm16(chunk)));
                {
                    std::lock_guard guard(lock);
                    // At 16 kHz a millisecond is 16 samples. The division drops the remainder of
                    // each chunk: 1600 samples count as 100 ms, 410 as 25 ms.
                    timing.audioSentMs += static_cast<std::int64_t>(chunk.size() / 16);
                    timing.frames += 1;
                }
                std::lock_guard guard(audioLock);
                // The buffer keeps its capacity for append(). Beyond maxSpare buffers it is simply
                // freed, so a burst does not hold its memory for the rest of the session.
                if (spare.size() < maxSpare) spare.push_back(std::move(chunk));
            }
            // Recorded before the send: the service may answer "finished" before send() returns, and the
            // receiver must then find the end already in the timing record.
            {
                std::lock_guard guard(lock);
                timing.endSent = elapsedMs();
            }
            try {
                socket->send(WebSocketMessage::text(""));
            } catch (...) {
                std::lock_guard guard(lock);
                timing.endSent.reset();
                throw;
            }
        } catch (...) {
            // A failed send shows through the receiver or the finish timeout.
        }
    }

    void receiveLoop() {
        for (;;) {
            WebSocketMessage message;
            try {
                message = socket->receive();
            } catch (const Platform::WebSocketError& e) {
                return fail(SonioxWire::receiveFailure(e, *socket));
            } catch (...) {
                return fail(std::current_exception());
            }
            std::string display;
            bool finished = false;
            try {
                std::tie(display, finished) = update(message.data);
            } catch (...) {
                return fail(std::current_exception());
            }
            show(display);
            if (finished) return complete();
        }
    }

    // Folds one message into the assembler and returns the display text and whether the session is
    // finished. An exception from the assembler ends the session through fail().
    std::pair<std::string, bool> update(const std::string& bytes) {
        const auto now = elapsedMs();
        std::lock_guard guard(lock);
        assembler.receive(bytes);
        if (!timing.firstResponse) timing.firstResponse = now;
        // This parse only picks up the progress numbers and does not throw; a message without them
        // leaves the earlier values in place.
        const auto json = nlohmann::json::parse(bytes, nullptr, false);
        if (json.is_object()) {
            if (auto it = json.find("final_audio_proc_ms"); it != json.end() && it->is_number_integer())
                timing.serverFinalMs = it->get<std::int64_t>();
            if (auto it = json.find("total_audio_proc_ms"); it != json.end() && it->is_number_integer())
                timing.serverTotalMs = it->get<std::int64_t>();
        }
        if (assembler.finished && !timing.finished) timing.finished = now;
        return {assembler.display(), assembler.finished};
    }

    // Runs onText on the main queue and waits until it has run, so texts are shown in order.
    void show(const std::string& display) {
        std::function<void(const std::string&)> callback;
        std::uint64_t ticket = 0;
        {
            std::lock_guard guard(lock);
            if (!onText || closing) return;
            // A copy is called without the lock held, so the callback may itself call methods that
            // take the lock, such as cancel().
            callback = onText;
            ticket = ++textsPosted;
        }
        std::weak_ptr<State> weak = weak_from_this();
        queue.post([weak, callback, display, ticket] {
            auto self = weak.lock();
            if (!self) return;
            bool skip;
            {
                std::lock_guard guard(self->lock);
                skip = self->closing;
            }
            if (!skip) callback(display);
            {
                std::lock_guard guard(self->lock);
                self->textsShown = std::max(self->textsShown, ticket);
            }
            self->textShown.notify_all();
        });
        std::unique_lock guard(lock);
        // Waiting for `closing` as well is essential: when the main thread destroys the session it
        // joins this thread and can no longer run the posted job.
        textShown.wait(guard, [&] { return textsShown >= ticket || closing; });
    }

    void complete() {
        std::optional<Platform::Promise<std::string>> waiting;
        {
            std::lock_guard guard(lock);
            if (ended) return;
            ended = true;
            // Empty if finish() has not been called yet; the outcome then stays in the state until
            // finish() concludes it.
            waiting.swap(done);
        }
        if (waiting) conclude(*waiting);
    }

    void fail(std::exception_ptr error) {
        std::optional<Platform::Promise<std::string>> waiting;
        {
            std::lock_guard guard(lock);
            if (ended) return;  // the first of complete() and fail() decides
            if (!failure) failure = std::move(error);
            ended = true;
            waiting.swap(done);
        }
        if (waiting) conclude(*waiting);
    }

    // The end of finish(): records the outcome, closes, settles the waiting promise (delivered on the queue).
    void conclude(const Platform::Promise<std::string>& promise) {
        std::exception_ptr error;
        std::string text;
        Platform::DelayedJob timer;
        {
            std::lock_guard guard(lock);
            error = failure;
            timing.outcome = error ? SonioxWire::describe(error) : "ok";
            text = assembler.text;
            // Copied out so that the timer is cancelled without holding the lock, which the
            // watchdog's own job takes in fail().
            timer = watchdog;
        }
        timer.cancel();
        close();
        if (error)
            promise.reject(error);
        else
            promise.resolve(std::move(text));
    }

    // May run more than once, for example from conclude() and again from cancel(). Each flag is
    // set under its own lock before the notification, so a waiting thread cannot miss it.
    void close() {
        {
            std::lock_guard guard(lock);
            closing = true;
        }
        textShown.notify_all();
        {
            std::lock_guard guard(audioLock);
            audioClosed = true;
        }
        audioReady.notify_all();
        socket->close(SonioxWire::goingAway);
    }
};

SonioxLiveSession::SonioxLiveSession(const std::string& key, const std::string& model,
                                     const VoiceCore::RecognitionLanguagePreferences& languages,
                                     const std::vector<std::string>& terms, Platform::MainQueue& mainQueue,
                                     SonioxConnection connection, Limits limits)
    : state_(std::make_shared<State>(mainQueue, limits)) {
    state_->startMessage = VoiceCore::CloudRecognition::sonioxStartRequest(
        model.empty() ? VoiceCore::defaultModel(VoiceCore::CloudProvider::soniox) : std::string_view(model),
        languages, terms);
    state_->socket = SonioxWire::open(key, connection);
    // The threads start last because both use the socket without a lock; if building the message
    // or opening the connection throws, none is running. Each holds its own reference to the
    // state.
    sender_ = std::jthread([state = state_] { state->sendLoop(); });
    receiver_ = std::jthread([state = state_] { state->receiveLoop(); });
}

// The threads are joined when the members are destroyed, after this body. Their loops take no stop
// token, so cancel() and the socket's cancel() are what make them return.
SonioxLiveSession::~SonioxLiveSession() {
    cancel();
    // Nothing may stay blocked on the network while the threads are joined.
    state_->socket->cancel();
}

void SonioxLiveSession::setOnText(std::function<void(const std::string&)> onText) {
    std::lock_guard guard(state_->lock);
    state_->onText = std::move(onText);
}

void SonioxLiveSession::append(std::span<const float> chunk) {
    auto& s = *state_;
    std::unique_lock guard(s.audioLock);
    if (s.audioFinished || s.audioClosed) return;
    std::vector<float> buffer;
    if (!s.spare.empty()) {
        buffer = std::move(s.spare.back());
        s.spare.pop_back();
    }
    // The samples are copied without the lock so that the sender is not held up. The flags are
    // checked again afterwards, since the audio may have ended in between.
    guard.unlock();
    buffer.assign(chunk.begin(), chunk.end());
    guard.lock();
    if (s.audioFinished || s.audioClosed) return;
    s.audio.push_back(std::move(buffer));
    guard.unlock();
    s.audioReady.notify_one();
}

// Meant to be called once, as the state has room for one waiting promise.
Platform::Future<std::string> SonioxLiveSession::finish() {
    auto state = state_;
    const auto releasedAt = state->elapsedMs();
    {
        std::lock_guard guard(state->lock);
        state->timing.released = releasedAt;
        // Keeps the service's progress at key release, since later messages go on changing the
        // running values.
        state->timing.serverFinalAtRelease = state->timing.serverFinalMs;
        state->timing.serverTotalAtRelease = state->timing.serverTotalMs;
    }
    state->finishAudio();

    std::weak_ptr<State> weak = state;
    // Started before the promise is stored. If it or another ending comes first, `ended` is
    // already set below and the promise is concluded here.
    auto watchdog = state->queue.postAfter(state->limits.finishTimeout, [weak] {
        if (auto alive = weak.lock()) alive->fail(std::make_exception_ptr(CloudError::timedOut()));
    });
    Platform::Promise<std::string> promise(state->queue);
    bool endedAlready;
    {
        std::lock_guard guard(state->lock);
        state->watchdog = watchdog;
        endedAlready = state->ended;
        if (!endedAlready) state->done = promise;
    }
    if (endedAlready) state->conclude(promise);
    return promise.future();
}

void SonioxLiveSession::cancel() {
    state_->finishAudio();
    // Comes before close(), so that the cancellation is recorded as the reason before the closing
    // socket can make the receiver report an error of its own. If the session has already ended,
    // the earlier outcome stands.
    state_->fail(std::make_exception_ptr(Platform::CancellationError{}));
    state_->close();
}

SonioxLiveSession::Timing SonioxLiveSession::timingSnapshot() const {
    std::lock_guard guard(state_->lock);
    return state_->timing;
}

}  // namespace Hushwright
