/*
 * Picks the compute units for a compiled model, has the caller's runtime load it and reports how
 * long that took. The environment value, when it parses, replaces the requested units before the
 * runtime sees them. Loads that include the Neural Engine and end suspiciously fast lead to an
 * error log, held to one per display name by a process-wide set behind a mutex.
 */
#include "AudioCommon/CoreMLLoader.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>

#include "AudioCommon/AudioLog.h"

namespace AudioCommon {

namespace CoreMLComputeUnitsResolver {

// Ignores case and surrounding blanks but needs the whole word: " ANE\n" gives cpuAndNeuralEngine,
// "ane,gpu" gives none. The spellings returned by shortName and unitsText for the four known units
// all parse back.
std::optional<MLComputeUnits> parse(std::string_view text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    std::string lower(text);
    // std::tolower is undefined for negative values, which a plain char can hold, hence the cast
    // to unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "ane" || lower == "cpuandneuralengine" || lower == "neuralengine") return MLComputeUnits::cpuAndNeuralEngine;
    if (lower == "gpu" || lower == "cpuandgpu") return MLComputeUnits::cpuAndGPU;
    if (lower == "cpu" || lower == "cpuonly") return MLComputeUnits::cpuOnly;
    if (lower == "all") return MLComputeUnits::all;
    return std::nullopt;
}

namespace {
std::optional<MLComputeUnits> fromEnvironment() {
    const char* value = std::getenv(std::string(envKey).c_str());
    return value ? parse(value) : std::nullopt;
}
} // namespace

// A variable that is unset or does not parse leaves the proposal in force, without an error.
MLComputeUnits resolved(MLComputeUnits proposed) { return fromEnvironment().value_or(proposed); }

std::string shortName(MLComputeUnits units) {
    switch (units) {
    case MLComputeUnits::cpuOnly: return "cpu";
    case MLComputeUnits::cpuAndGPU: return "gpu";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "ane";
    }
    // Reached only for a number cast to the enum from outside its four values; 7 gives
    // "unknown(7)".
    return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

} // namespace CoreMLComputeUnitsResolver

namespace CoreMLLoader {

namespace {

std::mutex warnedMutex;  // serialises every read and write of the warned names
std::set<std::string>& warnedNames() {
    static std::set<std::string> names;
    return names;
}

std::string unitsText(MLComputeUnits units) {
    switch (units) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

// The insert both tests and records the name under one lock, so concurrent loads of the same name
// log a single error.
void maybeWarn(const std::string& name, const std::string& message) {
    std::lock_guard lock(warnedMutex);
    if (!warnedNames().insert(name).second) return;
    AudioLog::modelLoading().error(message);
}

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

std::shared_ptr<CompiledModel> load(CompiledModelRuntime& runtime, const std::filesystem::path& url,
                                    MLComputeUnits computeUnits, const std::optional<std::string>& name,
                                    const Clock& clock) {
    // The units are written back into this local copy, so callers of this overload do not learn of
    // an override.
    MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    return load(runtime, url, configuration, name, clock);
}

std::shared_ptr<CompiledModel> load(CompiledModelRuntime& runtime, const std::filesystem::path& url,
                                    MLModelConfiguration& configuration, const std::optional<std::string>& name,
                                    const Clock& clock) {
    const MLComputeUnits units = CoreMLComputeUnitsResolver::resolved(configuration.computeUnits);
    configuration.computeUnits = units;
    // The stem drops the last extension: "smart_turn.mlmodelc" is shown as "smart_turn".
    const std::string displayName = name ? *name : url.stem().string();
    const std::string text = unitsText(units);
    const auto now = clock ? clock : Clock(steadySeconds);

    const double start = now();
    // An exception from the runtime passes straight through, so a failed load logs no time and
    // does not use up the name's warning.
    auto model = runtime.loadModel(url, configuration);
    const double elapsed = now() - start;
    const long milliseconds = std::lround(elapsed * 1000.0);

    AudioLog::modelLoading().info("CoreML loaded " + displayName + " in " + std::to_string(milliseconds) +
                                  "ms (units=" + text + ")");
    // Compares the unrounded time: 0.0146 s still warns, although the message shows it as 15 ms.
    if ((units == MLComputeUnits::cpuAndNeuralEngine || units == MLComputeUnits::all) && elapsed < 0.015) {
        maybeWarn(displayName,
                  "CoreML model '" + displayName + "' loaded in " + std::to_string(milliseconds) +
                      "ms with compute units " + text +
                      ". This is faster than a typical Neural Engine compile (~200–800 ms cold, ~20–50 ms cached). If "
                      "console logs show 'MILCompilerForANE error', the model has fallen back to CPU and inference "
                      "may be 5–20× slower than expected.");
    }
    return model;
}

// After this, a name that has already warned can warn once more.
void resetWarningState() {
    std::lock_guard lock(warnedMutex);
    warnedNames().clear();
}

} // namespace CoreMLLoader

} // namespace AudioCommon
