/*
 * Runs each spec's loader and sorts the finished models into a set by role. Every load goes
 * through loadOne, which turns the loader's own progress into a share of the total weight kept in
 * one LoadState. Group-0 threads append to a shared result list under a mutex and are joined
 * before the error is checked; the remaining specs then run on the caller's thread.
 */
#include "AudioCommon/ModelLoader.h"

#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "AudioCommon/AudioLog.h"

namespace AudioCommon {

namespace {

const Logger& log() {
    static const Logger logger("audio.vendaro", "ModelLoader");
    return logger;
}

struct LoadState {
    explicit LoadState(double total) : totalWeight(total) {}
    const double totalWeight;
    double completed = 0;
    std::mutex lock;  // guards completed; never held while a callback or a loader runs

    double finished() {
        std::lock_guard guard(lock);
        return completed;
    }
};

AnyModel loadOne(const ModelSpec& spec, LoadState& state, const LoadProgress& onProgress, std::stop_token stop) {
    log().info("Loading " + spec.name + "...");
    if (onProgress) onProgress(state.finished() / state.totalWeight, spec.name + "...");
    // Adds this model's own share to the weight already finished. With weights 1, 15 and 20 and
    // only the first done, x = 0.5 from the second gives (0.5 * 15 + 1) / 36, about 0.24. It is a
    // local that captures by reference, so a loader may use it only until it returns.
    const LoadProgress forward = [&](double x, const std::string& message) {
        const double done = state.finished();
        if (onProgress) onProgress((x * spec.weight + done) / state.totalWeight, message.empty() ? spec.name : spec.name + ": " + message);
    };
    AnyModel model = spec.loader(forward, std::move(stop));
    {
        // Counted only once the loader has returned; a load that throws adds nothing.
        std::lock_guard guard(state.lock);
        state.completed += spec.weight;
    }
    log().info(spec.name + " loaded");
    return model;
}

} // namespace

ModelSpec ModelSpec::vad(TypedLoader<StreamingVADProvider> load) {
    return {"VAD", 1.0, 0, [load = std::move(load)](const LoadProgress& p, std::stop_token s) { return AnyModel::of(load(p, std::move(s))); }};
}

ModelSpec ModelSpec::stt(TypedLoader<SpeechRecognitionModel> load) {
    return {"ASR", 15.0, 0, [load = std::move(load)](const LoadProgress& p, std::stop_token s) { return AnyModel::of(load(p, std::move(s))); }};
}

ModelSpec ModelSpec::tts(TypedLoader<SpeechGenerationModel> load) {
    return {"TTS", 20.0, 1, [load = std::move(load)](const LoadProgress& p, std::stop_token s) { return AnyModel::of(load(p, std::move(s))); }};
}

ModelSet ModelLoader::load(const std::vector<ModelSpec>& specs, const LoadProgress& onProgress) {
    double total = 0;
    for (const auto& spec : specs) total += spec.weight;
    // The negated test also catches a NaN total. Returning here keeps the later divisions by the
    // total defined; no loader or callback has run.
    if (specs.empty() || !(total > 0)) return {};
    LoadState state(total);

    std::vector<const ModelSpec*> concurrent, sequential;
    for (const auto& spec : specs) (spec.group == 0 ? concurrent : sequential).push_back(&spec);

    std::vector<AnyModel> results;  // in the order the loads finish
    if (!concurrent.empty()) {
        // These three are declared outside the inner block so that they outlive the threads that
        // refer to them.
        std::mutex mutex;
        std::exception_ptr firstError;
        std::stop_source stop;
        {
            std::vector<std::jthread> threads;
            threads.reserve(concurrent.size());
            for (const ModelSpec* spec : concurrent) {
                threads.emplace_back([&, spec] {
                    // An exception leaving a thread's function would end the process through
                    // std::terminate, so it is stored instead.
                    try {
                        AnyModel model = loadOne(*spec, state, onProgress, stop.get_token());
                        // Locked only after the load, so that the loads themselves overlap.
                        std::lock_guard guard(mutex);
                        results.push_back(std::move(model));
                    } catch (...) {
                        std::lock_guard guard(mutex);
                        if (!firstError) firstError = std::current_exception();
                        stop.request_stop();  // the others are asked to stop, then awaited below
                    }
                });
            }
        }  // every thread joined
        if (firstError) std::rethrow_exception(firstError);
    }
    for (const ModelSpec* spec : sequential) results.push_back(loadOne(*spec, state, onProgress, std::stop_token{}));

    if (onProgress) onProgress(1.0, "Ready");
    log().info("All models loaded");
    ModelSet set;
    // One model may fill several roles. If two fill the same role the later result wins, so a
    // sequential model replaces a group-0 one.
    for (const auto& model : results) {
        if (model.vad) set.vad = model.vad;
        if (model.stt) set.stt = model.stt;
        if (model.tts) set.tts = model.tts;
    }
    return set;
}

} // namespace AudioCommon
