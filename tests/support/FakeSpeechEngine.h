/*
 * Gives tests a speech engine whose results, errors and timing come from a script, and records the
 * arguments it receives. The factory builds each engine from a queued script or the default, keeps
 * a reference to it and wakes waitForEngines. An engine opens its started latch before waiting on
 * the release latch, so a test waits for the first, looks at the recorded state, then opens the
 * second. Latches don't close again, so once released, later calls on the same engine pass
 * straight through.
 */
#pragma once
// A scripted local engine for router and preview tests, and a factory that
// hands them out in order. Loads and recognitions can be held on a latch so
// that tests decide exactly when each one finishes.
//
//   TestSupport::FakeEngineFactory engines;
//   engines.script({.holdLoad = true});                 // the first engine made
//   EngineRouter router(queue, true, engines.factory());
//   auto loading = router.load(EngineID::qwen06, "/m");
//   engines.waitForEngines(1); engines.engine(0)->loadRelease.open();
//
// Header-only: the including test links the Hushwright module.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Hushwright/Recognition/SpeechEngine.h"
#include "Platform/Cancellation.h"

namespace TestSupport {

// Opens once; wait() blocks until then.
class Latch {
public:
    void open() {
        {
            // The flag changes under the mutex so that a waiter can't miss it between testing
            // open_ and going to sleep.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool isOpen() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    // Returns false when the limit passes first, and true at once when the latch is already open.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return open_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool open_ = false;
};

// In both load() and transcribe() the hold comes before the error, so a held call can still fail
// after its release.
struct FakeEngineScript {
    bool holdLoad = false;            // load() waits for loadRelease
    std::exception_ptr loadError = nullptr;        // thrown by load()
    bool holdTranscribe = false;      // transcribe() waits for transcribeRelease
    bool runUntilCancelled = false;   // transcribe() polls the flag/stop token and fails when set
    std::string text = "fake text";
    std::exception_ptr transcribeError = nullptr;
};

class FakeSpeechEngine final : public Hushwright::SpeechRecognitionEngine {
public:
    struct Call {
        std::size_t sampleCount;
        float minSample, maxSample;
        VoiceCore::RecognitionLanguagePreferences languages;
        bool preview;
    };

    FakeSpeechEngine(VoiceCore::EngineID id, bool useGPU, FakeEngineScript script)
        : createdFor(id), useGPU(useGPU), script_(std::move(script)) {}

    void load(const std::string& path, VoiceCore::EngineID id) override {
        {
            std::lock_guard lock(mutex_);
            loadedPath = path;
            loadedId = id;
        }
        // The path and the count are set before the latch opens, so a test woken by loadStarted
        // finds both.
        loads.fetch_add(1);
        loadStarted.open();
        if (script_.holdLoad) loadRelease.wait();
        if (script_.loadError) std::rethrow_exception(script_.loadError);
        // Reached only when nothing was thrown; a failed load leaves the flag as it was.
        loaded = true;
    }

    std::string transcribe(std::span<const float> samples, const VoiceCore::RecognitionLanguagePreferences& languages,
                           bool preview, Hushwright::CancellationFlag& cancellation, std::stop_token stop) override {
        // fetch_add returns the count before this call, so 0 means no other call is inside. With
        // one running it returns 1, and overlapped then stays set for good.
        if (active.fetch_add(1) != 0) overlapped = true;
        // Lowers the count on a throw as well as on return; otherwise the next call would look
        // overlapped.
        struct Leave {
            std::atomic<int>& n;
            ~Leave() { n.fetch_sub(1); }
        } leave{active};
        {
            std::lock_guard lock(mutex_);
            Call call{samples.size(), 0, 0, languages, preview};
            // With no samples minmax_element returns end iterators, which can't be dereferenced,
            // so both values stay 0. Samples {-0.5, 0.25} give -0.5 and 0.25.
            if (!samples.empty()) {
                auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
                call.minSample = *lo;
                call.maxSample = *hi;
            }
            calls_.push_back(call);
        }
        transcribeStarted.open();
        if (script_.holdTranscribe) transcribeRelease.wait();
        if (script_.runUntilCancelled) {
            // Bounds the loop when neither signal comes; it then ends the same way, through
            // throwCancellation.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!cancellation.isCancelled() && !stop.stop_requested() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Platform::throwCancellation();
        }
        if (script_.transcribeError) std::rethrow_exception(script_.transcribeError);
        return script_.text;
    }

    void unload() override {
        unloads.fetch_add(1);
        loaded = false;
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::string path() const {
        std::lock_guard lock(mutex_);
        return loadedPath;
    }

    const VoiceCore::EngineID createdFor;
    const bool useGPU;
    std::atomic<int> loads{0}, unloads{0};
    std::atomic<bool> loaded{false}, overlapped{false};
    Latch loadStarted, loadRelease, transcribeStarted, transcribeRelease;

private:
    FakeEngineScript script_;
    std::atomic<int> active{0};
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::string loadedPath;
    VoiceCore::EngineID loadedId{};
};

class FakeEngineFactory {
public:
    // The script of the next engine made (later ones use the default script).
    void script(FakeEngineScript s) {
        std::lock_guard lock(state_->mutex);
        state_->scripts.push_back(std::move(s));
    }
    void setDefault(FakeEngineScript s) {
        // Engines already made keep the script they were given.
        std::lock_guard lock(state_->mutex);
        state_->fallback = std::move(s);
    }

    Hushwright::EngineFactory factory() const {
        // The function shares the state rather than pointing at the factory object, so it may
        // outlive that object.
        return [state = state_](VoiceCore::EngineID id, bool useGPU) {
            std::shared_ptr<FakeSpeechEngine> engine;
            {
                std::lock_guard lock(state->mutex);
                // Queued scripts go first in, first out: with two queued before any engine is
                // made, engines 0 and 1 get them and engine 2 gets the fallback.
                FakeEngineScript s = state->fallback;
                if (!state->scripts.empty()) {
                    s = std::move(state->scripts.front());
                    state->scripts.pop_front();
                }
                engine = std::make_shared<FakeSpeechEngine>(id, useGPU, std::move(s));
                state->made.push_back(engine);
            }
            state->changed.notify_all();
            return engine;
        };
    }

    std::size_t count() const {
        std::lock_guard lock(state_->mutex);
        return state_->made.size();
    }
    std::shared_ptr<FakeSpeechEngine> engine(std::size_t i) const {
        std::lock_guard lock(state_->mutex);
        // An index past the end gives null, so call waitForEngines(i + 1) first when another
        // thread makes the engine.
        return i < state_->made.size() ? state_->made[i] : nullptr;
    }
    bool waitForEngines(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, limit, [&] { return state_->made.size() >= n; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<FakeEngineScript> scripts;
        FakeEngineScript fallback;
        // These references keep engines open to inspection after the code under test drops them.
        std::vector<std::shared_ptr<FakeSpeechEngine>> made;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace TestSupport
