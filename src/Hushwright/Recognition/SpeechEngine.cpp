/*
 * Keeps one local recogniser as the current engine and runs the requests on it one after another.
 * Requests become jobs on the executor, and the engine, its key, the load in flight and the load
 * generation are touched there alone, which is why they need no lock. Loading happens on a
 * separate thread that posts its outcome back, and the executor then decides whether to install or
 * discard the new engine. Cancellation arrives through two shared flags and through the stop token
 * of a request.
 */
#include "Hushwright/Recognition/SpeechEngine.h"

#include <future>
#include <random>

#include "Platform/Cancellation.h"

namespace Hushwright {

using Platform::CancellationError;
using Platform::Promise;
using VoiceCore::EngineID;

namespace {

std::exception_ptr cancellationError() { return std::make_exception_ptr(CancellationError{}); }

}  // namespace

EngineRouter::EngineRouter(Platform::MainQueue& mainQueue, bool whisperGPU, EngineFactory factory)
    : mainQueue_(mainQueue), whisperGPU_(whisperGPU), factory_(std::move(factory)) {}

EngineRouter::~EngineRouter() {
    // Requests queued so far may still start loads; then every load thread
    // posts its outcome, which the executor runs before it is destroyed.
    flushExecutor();
    // The threads are moved out under the lock and joined outside it. A running load is not
    // interrupted, so destruction can take as long as the slowest one.
    std::vector<LoadThread> threads;
    {
        std::lock_guard lock(loadThreadsMutex_);
        threads.swap(loadThreads_);
    }
    for (auto& t : threads) t.thread.join();
    flushExecutor();
}

// Waits until the jobs posted before this call have run, relying on the executor keeping their
// order. Calling it from a job on the executor would deadlock, because the job would wait for
// itself.
void EngineRouter::flushExecutor() {
    std::promise<void> reached;
    executor_.post([&reached] { reached.set_value(); });
    reached.get_future().wait();
}

// `job` must not throw: an exception that leaves a thread's function terminates the program.
void EngineRouter::startLoadThread(std::function<void()> job) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(loadThreadsMutex_);
    // Reap the loads that are over.
    std::erase_if(loadThreads_, [](LoadThread& t) {
        // The flag is set as the thread's last step, so the join below waits for no more than its
        // exit. The join cannot be left out: destroying a std::thread that is still joinable
        // terminates the program.
        if (!t.finished->load()) return false;
        t.thread.join();
        return true;
    });
    loadThreads_.push_back({std::thread([job = std::move(job), finished] {
                                job();
                                finished->store(true);
                            }),
                            finished});
}

// The path is part of the key, so the same engine with another model counts as a different load.
std::string EngineRouter::key(EngineID engine, const std::string& path) {
    return std::string(VoiceCore::rawValue(engine)) + ":" + path;
}

void EngineRouter::cancelPreview() { previewCancellation_->cancel(); }

void EngineRouter::cancel() { cancellation_->cancel(); }

Platform::Future<void> EngineRouter::load(EngineID engine, std::string path, std::stop_token stop) {
    Promise<void> done(mainQueue_);
    executor_.post([this, engine, path = std::move(path), stop = std::move(stop), done] {
        try {
            loadOnExecutor(engine, path, stop, done);
        } catch (...) {
            // What loadOnExecutor() throws, such as missingModel, becomes the caller's rejection.
            // If it returns normally, `done` is already settled or tied to the load's task.
            done.reject(std::current_exception());
        }
    });
    return done.future();
}

void EngineRouter::loadOnExecutor(EngineID engine, const std::string& path, const std::stop_token& stop,
                                  const Promise<void>& done) {
    // This also withdraws a cancel() aimed at a load still under way: a new request for the same
    // key can join that load and let it succeed.
    cancellation_->reset();
    Platform::throwIfStopRequested(stop);
    if (VoiceCore::isCloud(engine)) throw EngineError::missingModel();

    const auto loadKey = key(engine, path);
    if (loadedKey_ == loadKey) {
        done.resolve();
        return;
    }
    if (inflight_ && inflight_->key == loadKey) {
        done.follow(inflight_->task);  // its outcome, unchanged
        return;
    }

    // The installed engine goes before the new one is loaded, so the two models are not held side
    // by side. The price is that a failed load leaves no engine, and transcribe() then fails with
    // missingModel.
    unloadAdapter();
    auto fresh = factory_(engine, whisperGPU_);
    if (!fresh) throw EngineError::loadFailed("no engine for " + std::string(VoiceCore::rawValue(engine)));

    // If A starts as generation 1 and B as 2 while A is still loading, A finds 1 != 2 when it
    // finishes and discards itself; B is installed.
    const auto generation = ++loadGeneration_;
    // Settling on the executor makes the continuation below run there too, where it may touch
    // inflight_.
    Promise<void> task(executor_);  // settles on this executor
    startLoadThread([this, fresh, path, engine, loadKey, generation, task] {
        std::exception_ptr loadError;
        try {
            fresh->load(path, engine);
        } catch (...) {
            // The error is carried as a value because it cannot cross the thread boundary as an
            // exception. Unloading here releases whatever a partly completed load had acquired.
            loadError = std::current_exception();
            fresh->unload();
        }
        executor_.post([this, fresh, loadKey, generation, loadError, task] {
            finishLoad(fresh, loadKey, generation, loadError, task);
        });
    });
    // Setting this after the thread has started is no race: the outcome is posted to this
    // executor, which is still busy with the present job.
    inflight_ = Inflight{loadKey, generation, task.future()};

    // The stop token is weighed per caller: a stopped caller gets a cancellation, while others
    // following the same task still see its success.
    task.future().then([this, done, stop, generation](const Platform::Outcome<void>& outcome) {
        if (outcome.hasValue() && stop.stop_requested()) {
            done.reject(cancellationError());  // the engine stays loaded
        } else {
            done.follow(Platform::Future<void>::fromOutcome(outcome));
        }
        // A superseded load must not clear its successor's entry: when generation 1 settles while
        // 2 is in flight, the entry stays.
        if (inflight_ && inflight_->generation == generation) inflight_.reset();
    });
}

void EngineRouter::finishLoad(const std::shared_ptr<SpeechRecognitionEngine>& engine, const std::string& loadKey,
                              std::uint64_t generation, std::exception_ptr loadError, const Promise<void>& task) {
    // The load thread has already unloaded the engine in this case.
    if (loadError) {
        task.reject(loadError);
        return;
    }
    // A load of another key started since this one: installing this engine
    // would drop that one's result (or an engine loaded meanwhile) without
    // unloading it.
    if (cancellation_->isCancelled() || generation != loadGeneration_) {
        engine->unload();
        task.reject(cancellationError());
        return;
    }
    adapter_ = engine;
    loadedKey_ = loadKey;
    task.resolve();
}

void EngineRouter::unloadAdapter() {
    if (adapter_) adapter_->unload();
    adapter_.reset();
    loadedKey_.reset();
}

Platform::Future<void> EngineRouter::warmUp() {
    return Platform::runOn(executor_, mainQueue_, [this] {
        // Without a loaded engine the warm-up succeeds and does nothing.
        if (!adapter_) return;
        std::random_device seed;
        std::mt19937 random(seed());
        std::uniform_real_distribution<float> faint(-0.02f, 0.02f);
        std::vector<float> noise(16'000);
        for (auto& sample : noise) sample = faint(random);
        // A private flag and an empty stop token keep cancel() from reaching the warm-up, so
        // requests queued behind it wait until it ends.
        CancellationFlag throwAway;
        try {
            adapter_->transcribe(noise, VoiceCore::RecognitionLanguagePreferences(VoiceCore::RecognitionLanguage::japanese),
                                 false, throwAway, {});
        } catch (...) {
            // A warm-up only pays the first-run cost; its outcome does not matter.
        }
    });
}

Platform::Future<std::string> EngineRouter::transcribe(std::vector<float> samples,
                                                       VoiceCore::RecognitionLanguagePreferences languages,
                                                       std::stop_token stop) {
    return Platform::runOn(executor_, mainQueue_,
                           [this, samples = std::move(samples), languages, stop = std::move(stop)] {
                               // Checked before the engine, so a cancelled request reports
                               // cancellation even when no model is loaded.
                               if (stop.stop_requested() || cancellation_->isCancelled()) Platform::throwCancellation();
                               if (!adapter_) throw EngineError::missingModel();
                               auto text = adapter_->transcribe(samples, languages, false, *cancellation_, stop);
                               // The flag stays set: only the next load clears it.
                               if (stop.stop_requested() || cancellation_->isCancelled()) Platform::throwCancellation();
                               return text;
                           });
}

Platform::Future<std::optional<std::string>> EngineRouter::preview(std::vector<float> samples, EngineID engine,
                                                                   std::string path,
                                                                   VoiceCore::RecognitionLanguagePreferences languages,
                                                                   std::stop_token stop) {
    return Platform::runOn(
        executor_, mainQueue_,
        [this, samples = std::move(samples), engine, path = std::move(path), languages,
         stop = std::move(stop)]() -> std::optional<std::string> {
            Platform::throwIfStopRequested(stop);
            // loadedKey_ is empty while another model loads, so previews return nothing during
            // that time instead of waiting.
            if (!adapter_ || loadedKey_ != key(engine, path)) return std::nullopt;
            // Unlike the final recognition's flag, this one is cleared as each preview begins, so
            // a cancelPreview() meant for an earlier preview does not stop this one.
            previewCancellation_->reset();
            auto text = adapter_->transcribe(samples, languages, true, *previewCancellation_, stop);
            // Text that was completed despite a cancellation is dropped.
            if (stop.stop_requested() || previewCancellation_->isCancelled()) Platform::throwCancellation();
            return text;
        });
}

Platform::Future<void> EngineRouter::unload() {
    return Platform::runOn(executor_, mainQueue_, [this] { unloadAdapter(); });
}

}  // namespace Hushwright
