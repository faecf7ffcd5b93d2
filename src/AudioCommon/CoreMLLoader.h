#pragma once
// Compiled-model loading: which compute units a model runs on (with the
// SPEECH_COREML_COMPUTE_UNITS override), the load-time log line and the once-per-name
// warning for a Neural Engine load that finished too fast. No compiled-model runtime
// exists on this platform: the loader calls one that the caller hands in.
//
//   auto units = CoreMLComputeUnitsResolver::resolved(MLComputeUnits::cpuAndNeuralEngine);
//   auto model = CoreMLLoader::load(runtime, url, units, "smart_turn");
//
// Callable from any thread; the model loads on the calling thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace AudioCommon {

enum class MLComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
};

// A loaded compiled model; what it computes is the runtime's business.
class CompiledModel {
public:
    virtual ~CompiledModel() = default;
};

class CompiledModelRuntime {
public:
    virtual ~CompiledModelRuntime() = default;
    // Builds the model at `url` for the configuration; throws when it cannot.
    virtual std::shared_ptr<CompiledModel> loadModel(const std::filesystem::path& url,
                                                     const MLModelConfiguration& configuration) = 0;
    // False for a runtime that refuses every load: online loaders ask it before they
    // download a compiled model.
    virtual bool canLoadModels() const { return true; }
};

namespace CoreMLComputeUnitsResolver {

inline constexpr std::string_view envKey = "SPEECH_COREML_COMPUTE_UNITS";

std::optional<MLComputeUnits> parse(std::string_view text);
// The environment's parsed value, else `proposed`; read at every call.
MLComputeUnits resolved(MLComputeUnits proposed);
std::string shortName(MLComputeUnits units);

} // namespace CoreMLComputeUnitsResolver

namespace CoreMLLoader {

// Seconds on a monotonic clock; tests pass their own.
using Clock = std::function<double()>;

std::shared_ptr<CompiledModel> load(CompiledModelRuntime& runtime, const std::filesystem::path& url,
                                    MLComputeUnits computeUnits, const std::optional<std::string>& name = {},
                                    const Clock& clock = {});
// The environment's units win over the configuration's and are stored back into it.
std::shared_ptr<CompiledModel> load(CompiledModelRuntime& runtime, const std::filesystem::path& url,
                                    MLModelConfiguration& configuration, const std::optional<std::string>& name = {},
                                    const Clock& clock = {});
void resetWarningState();

} // namespace CoreMLLoader

} // namespace AudioCommon
