/*
 * Tests how compute units are chosen for a Core ML load and what the loader logs about it. A fake
 * runtime moves a fake clock forward during the load, so the loader measures exact durations
 * without waiting. The environment variable can override the units asked for, and the units
 * finally used decide both the log text and whether a suspiciously fast load draws a warning.
 * Warned names are remembered across loads in shared state, so the tests that expect warnings
 * reset it first.
 */
#include "AudioCommon/CoreMLLoader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "AudioCommon/AudioLog.h"

using namespace AudioCommon;

namespace {

// A runtime whose loads take a scripted time on a fake clock.
class ScriptedRuntime : public CompiledModelRuntime {
public:
    double now = 0.0;
    double loadSeconds = 0.0;
    bool fails = false;
    std::optional<MLComputeUnits> lastUnits;

    // The units are noted and the clock moves before the failure check, so even a failed load
    // takes time and shows what was requested.
    std::shared_ptr<CompiledModel> loadModel(const std::filesystem::path&, const MLModelConfiguration& c) override {
        lastUnits = c.computeUnits;
        now += loadSeconds;
        if (fails) throw std::runtime_error("compile failed");
        return std::make_shared<CompiledModel>();
    }
    CoreMLLoader::Clock clock() {
        // The closure holds a pointer to this runtime, so the runtime has to outlive any loader
        // call using the clock.
        return [this] { return now; };
    }
};

// Sets the variable for one scope. A null value removes it, so a setting from the surrounding
// shell can't leak in. The destructor clears the variable instead of restoring an earlier value,
// so instances should not be nested.
struct Environment {
    explicit Environment(const char* value) {
        if (value) {
            setenv("SPEECH_COREML_COMPUTE_UNITS", value, 1);
        } else {
            unsetenv("SPEECH_COREML_COMPUTE_UNITS");
        }
    }
    ~Environment() { unsetenv("SPEECH_COREML_COMPUTE_UNITS"); }
};

// The text embeds the name, time and units, so it fits just a 12 ms load of smart_turn with all
// units.
const char* const kWarning =
    "CoreML model 'smart_turn' loaded in 12ms with compute units all. This is faster than a typical Neural Engine "
    "compile (~200–800 ms cold, ~20–50 ms cached). If console logs show 'MILCompilerForANE error', the model has "
    "fallen back to CPU and inference may be 5–20× slower than expected.";

} // namespace

TEST(CoreMLComputeUnitsResolver, ParseResolveAndShortNames) {
    using U = MLComputeUnits;
    struct Case {
        const char* text;
        std::optional<U> units;
    };
    // Case and surrounding whitespace are ignored, but a name has to match in full: "neural" is no
    // prefix match for "neuralengine" and gives no value, as does an empty string.
    const Case cases[] = {{"ane", U::cpuAndNeuralEngine}, {" NeuralEngine\n", U::cpuAndNeuralEngine},
                          {"cpuandneuralengine", U::cpuAndNeuralEngine}, {"GPU", U::cpuAndGPU},
                          {"cpuAndGPU", U::cpuAndGPU}, {"cpu", U::cpuOnly}, {"CPUONLY", U::cpuOnly},
                          {"all", U::all}, {"neural", std::nullopt}, {"", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(CoreMLComputeUnitsResolver::parse(c.text), c.units) << c.text;
    {
        // A readable variable wins over the units passed in; the block ends the setting before the
        // next case.
        Environment env(" GPU\n");
        EXPECT_EQ(CoreMLComputeUnitsResolver::resolved(U::cpuAndNeuralEngine), U::cpuAndGPU);
    }
    {
        // An unreadable value is treated like an absent one and the caller's choice stands.
        Environment env("neural");
        EXPECT_EQ(CoreMLComputeUnitsResolver::resolved(U::cpuAndNeuralEngine), U::cpuAndNeuralEngine);
    }
    {
        Environment env(nullptr);
        EXPECT_EQ(CoreMLComputeUnitsResolver::resolved(U::all), U::all);
    }
    EXPECT_EQ(CoreMLComputeUnitsResolver::shortName(U::cpuOnly), "cpu");
    EXPECT_EQ(CoreMLComputeUnitsResolver::shortName(U::cpuAndGPU), "gpu");
    EXPECT_EQ(CoreMLComputeUnitsResolver::shortName(U::all), "all");
    EXPECT_EQ(CoreMLComputeUnitsResolver::shortName(U::cpuAndNeuralEngine), "ane");
    // The number is outside the enumerators, which shows that an unexpected value still gets a
    // printable name.
    EXPECT_EQ(CoreMLComputeUnitsResolver::shortName(static_cast<U>(7)), "unknown(7)");
}

TEST(CoreMLLoader, LogsLoadTimeAndWarnsOncePerName) {
    Environment env(nullptr);
    CoreMLLoader::resetWarningState();
    ScriptedRuntime runtime;
    AudioLog::LogCapture capture;

    runtime.loadSeconds = 0.012;
    // No name is passed, so the logged "smart_turn" is derived from the path without its folder
    // and extension.
    CoreMLLoader::load(runtime, "/models/smart_turn.mlmodelc", MLComputeUnits::all, std::nullopt, runtime.clock());
    runtime.loadSeconds = 0.005;
    // At 5 ms this load is faster still, yet it adds just the info line because the name has
    // already been warned about.
    CoreMLLoader::load(runtime, "/models/smart_turn.mlmodelc", MLComputeUnits::all, std::nullopt, runtime.clock());
    EXPECT_EQ(capture.messages("ModelLoading"),
              (std::vector<std::string>{"CoreML loaded smart_turn in 12ms (units=all)", kWarning,
                                        "CoreML loaded smart_turn in 5ms (units=all)"}));
    // The warning is recorded at error level, after the info line of the same load.
    EXPECT_EQ(capture.records()[1].level, LogLevel::error);
    EXPECT_EQ(capture.records()[0].level, LogLevel::info);

    // Forgetting the warned names makes the same load warn again, which shows that the silence
    // came from that memory and not from the timing.
    CoreMLLoader::resetWarningState();
    runtime.loadSeconds = 0.012;
    CoreMLLoader::load(runtime, "/models/smart_turn.mlmodelc", MLComputeUnits::all, std::nullopt, runtime.clock());
    EXPECT_EQ(capture.messages("ModelLoading").back(), kWarning);
}

TEST(CoreMLLoader, ThresholdUnitsAndEnvironment) {
    CoreMLLoader::resetWarningState();
    ScriptedRuntime runtime;
    struct Case {
        const char* env;
        MLComputeUnits asked;
        double seconds;
        const char* info;
        bool warns;
        MLComputeUnits used;
    };
    // 14.6 ms and 15 ms both print as 15ms, yet only the first warns, so rounding for display does
    // not decide. The CPU and GPU rows stay quiet even at 1 ms, and the last row shows that the
    // units after the override count, not those asked for.
    const Case cases[] = {
        {nullptr, MLComputeUnits::cpuAndNeuralEngine, 0.0146, "CoreML loaded m in 15ms (units=cpuAndNeuralEngine)",
         true, MLComputeUnits::cpuAndNeuralEngine},
        {nullptr, MLComputeUnits::cpuOnly, 0.001, "CoreML loaded m in 1ms (units=cpuOnly)", false,
         MLComputeUnits::cpuOnly},
        {nullptr, MLComputeUnits::cpuAndGPU, 0.001, "CoreML loaded m in 1ms (units=cpuAndGPU)", false,
         MLComputeUnits::cpuAndGPU},
        {nullptr, MLComputeUnits::all, 0.015, "CoreML loaded m in 15ms (units=all)", false, MLComputeUnits::all},
        {"cpu", MLComputeUnits::cpuAndNeuralEngine, 0.001, "CoreML loaded m in 1ms (units=cpuOnly)", false,
         MLComputeUnits::cpuOnly},
    };
    for (const auto& c : cases) {
        Environment env(c.env);
        // The rows share the name "m", so without this reset a warning in the first row could mask
        // one in a later row.
        CoreMLLoader::resetWarningState();
        AudioLog::LogCapture capture;
        runtime.now = 0.0;
        runtime.loadSeconds = c.seconds;
        // The loader writes the resolved units back into this object, which is why it is a named
        // variable and is checked after the call. The explicit name "m" also replaces the path's
        // "other" in the log.
        MLModelConfiguration configuration{c.asked};
        CoreMLLoader::load(runtime, "/x/other.mlmodelc", configuration, "m", runtime.clock());
        const auto lines = capture.messages("ModelLoading");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.info);
        EXPECT_EQ(lines.size(), c.warns ? 2u : 1u) << c.info;
        EXPECT_EQ(configuration.computeUnits, c.used);
        EXPECT_EQ(runtime.lastUnits, c.used);
    }
}

TEST(CoreMLLoader, FailedLoadPassesTheErrorAndLogsNothing) {
    Environment env("gpu");
    ScriptedRuntime runtime;
    runtime.fails = true;
    AudioLog::LogCapture capture;
    MLModelConfiguration configuration{MLComputeUnits::all};
    EXPECT_THROW(CoreMLLoader::load(runtime, "/m.mlmodelc", configuration, std::nullopt, runtime.clock()),
                 std::runtime_error);
    // The override is written into the configuration before the runtime is called, so it remains
    // visible after a failed load.
    EXPECT_EQ(configuration.computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(capture.records().empty());
}
