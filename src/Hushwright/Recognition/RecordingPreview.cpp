/*
 * Runs a timed loop on the main queue that turns the latest recorded samples into a short preview
 * text. start() ends any running session and posts the first tick; a tick begins a transcription
 * if none is running and samples are there, then posts the next tick. The outcome returns through
 * the main queue to finishWorker(), which publishes it through onText if its session is still
 * current. All steps share one State, whose session and worker numbers decide whether a late job
 * still counts.
 */
#include "Hushwright/Recognition/RecordingPreview.h"

#include <algorithm>

#include "VoiceCore/Graphemes.h"
#include "VoiceCore/TextTrimming.h"

namespace Hushwright {

// Jobs and continuations hold this weakly: once the preview is gone they do
// nothing.
struct RecordingPreview::State {
    RecordingPreview* owner;
    std::optional<std::uint64_t> session;
    Platform::DelayedJob loop;
    Platform::Duration interval{};
    Snapshot snapshot;
    Infer infer;
    // The running transcription: its cancellation and token.
    std::optional<std::stop_source> worker;
    std::optional<std::uint64_t> workerID;
    std::function<void()> cancelInference;
    std::string text;
    // Sessions and workers draw from this one counter, which is never reset, so a late job cannot
    // match a newer session or worker: the first start() takes 1, its transcriptions 2 and 3, the
    // next start() 4.
    std::uint64_t lastToken = 0;
};

RecordingPreview::RecordingPreview(Platform::MainQueue& mainQueue)
    : mainQueue_(mainQueue), state_(std::make_shared<State>()) {
    state_->owner = this;
}

RecordingPreview::~RecordingPreview() {
    // The owner is going away too, so its cancelInference hook is not called.
    state_->loop.cancel();
    if (state_->worker) state_->worker->request_stop();
}

const std::string& RecordingPreview::text() const { return state_->text; }

bool RecordingPreview::hasWorker() const { return state_->worker.has_value(); }

void RecordingPreview::start(std::uint64_t intervalNanoseconds, Snapshot snapshot,
                             std::function<void()> cancelInference, Infer infer) {
    stop();
    auto& s = *state_;
    const auto session = ++s.lastToken;
    s.session = session;
    s.cancelInference = std::move(cancelInference);
    s.snapshot = std::move(snapshot);
    s.infer = std::move(infer);
    // An interval too large for Duration is held at its maximum, because the plain cast could turn
    // it into a different, even negative, delay.
    s.interval = Platform::Duration(static_cast<Platform::Duration::rep>(
        std::min<std::uint64_t>(intervalNanoseconds, static_cast<std::uint64_t>(Platform::Duration::max().count()))));
    std::weak_ptr<State> weak = state_;
    s.loop = mainQueue_.postAfter(s.interval, [weak, session] {
        if (auto state = weak.lock()) state->owner->tick(session);
    });
}

void RecordingPreview::tick(std::uint64_t session) {
    auto& s = *state_;
    if (s.session != session) return;
    if (!s.worker) {
        // Every failure of a run is silent, a thrown one too: the loop must keep going.
        std::optional<std::vector<float>> samples;
        try {
            if (s.snapshot) samples = s.snapshot();
        } catch (...) {
            samples.reset();
        }
        // The session is compared again because the snapshot function belongs to the owner and may
        // have called stop() or start().
        if (samples && !samples->empty() && s.infer && s.session == session) {
            const auto workerID = ++s.lastToken;
            s.workerID = workerID;
            s.worker.emplace();
            std::optional<Platform::Future<std::optional<std::string>>> future;
            try {
                future.emplace(s.infer(std::move(*samples), s.worker->get_token()));
            } catch (...) {
                if (s.workerID == workerID) {
                    s.worker.reset();
                    s.workerID.reset();
                }
            }
            if (future) {
                std::weak_ptr<State> weak = state_;
                // The queue is captured on its own, not through the preview, which may be gone
                // when the future completes.
                auto* queue = &mainQueue_;
                future->then([weak, queue, session, workerID](const Platform::Outcome<std::optional<std::string>>& o) {
                    // Back on the main thread, whichever thread delivered it.
                    queue->post([weak, session, workerID, o] {
                        if (auto state = weak.lock()) state->owner->finishWorker(session, workerID, o);
                    });
                });
            }
        }
    }
    if (s.session != session) return;  // the snapshot or infer call may have stopped us
    std::weak_ptr<State> weak = state_;
    s.loop = mainQueue_.postAfter(s.interval, [weak, session] {
        if (auto state = weak.lock()) state->owner->tick(session);
    });
}

void RecordingPreview::finishWorker(std::uint64_t session, std::uint64_t workerID,
                                    const Platform::Outcome<std::optional<std::string>>& outcome) {
    auto& s = *state_;
    const bool cancelled = s.workerID == workerID && s.worker && s.worker->stop_requested();
    // Failures are silent: the preview simply shows nothing new.
    if (!cancelled && s.session == session && outcome.hasValue() && outcome.value()) {
        auto tidied = tidy(*outcome.value());
        if (!tidied.empty()) {
            s.text = std::move(tidied);
            if (onText) onText(s.text);
        }
    }
    // The slot is freed for a cancelled or outdated result too; otherwise hasWorker() would stay
    // true and no later tick would transcribe again.
    if (s.workerID == workerID) {
        s.worker.reset();
        s.workerID.reset();
    }
}

void RecordingPreview::stop() {
    auto& s = *state_;
    s.session.reset();
    s.loop.cancel();
    s.loop = {};
    // The stopped worker keeps its slot until finishWorker() frees it, so after a quick restart
    // the new session's ticks wait for the old transcription to end.
    if (s.worker) {
        s.worker->request_stop();
        if (s.cancelInference) s.cancelInference();
    }
    s.cancelInference = nullptr;
    s.snapshot = nullptr;
    s.infer = nullptr;
    s.text.clear();
    if (onText) onText(s.text);
}

std::string RecordingPreview::tidy(const std::string& result) {
    std::string flat = result;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    auto trimmed = VoiceCore::TextTrimming::trimmed(flat);
    if (trimmed.empty()) return trimmed;
    const auto characters = VoiceCore::Graphemes::split(trimmed);
    if (characters.size() <= maximumCharacters) return trimmed;
    std::string last;
    // Counting from the end keeps the newest words: of 200 characters, those at index 40 to 199
    // remain. Joining whole graphemes avoids cutting a character apart.
    for (auto it = characters.end() - static_cast<std::ptrdiff_t>(maximumCharacters); it != characters.end(); ++it)
        last += *it;
    return last;
}

}  // namespace Hushwright
