// Online loads of the compiled diarizers without a runtime that can load compiled
// models: they fail before the first request, with one wording, and leave no folder.
#include <gtest/gtest.h>

#include <functional>

#include "AudioCommon/CoreMLModel.h"
#include "AudioCommon/Download/DownloadTestSupport.h"
#include "SpeechVAD/Community1DiarizationPipeline.h"
#include "SpeechVAD/Nemotron3Diarizer.h"
#include "SpeechVAD/SortformerDiarizer.h"
#include "SpeechVAD/SortformerStreamingSession.h"
#include "support/ErrorText.h"

using namespace SpeechVAD;
namespace fs = std::filesystem;
using Runtime = std::shared_ptr<AudioCommon::CompiledModelRuntime>;

// Takes the hub and the temp folder from the shared fixture; the derived class only gives these
// tests a suite name of their own.
class CompiledLoading : public DownloadTest::HubTest {};

// Runs five loaders against three runtime arguments, 15 loads in all, and reads the hub's request
// counters once at the end. A single request from any of the loads is enough to fail the test.
TEST_F(CompiledLoading, WithoutARuntimeNothingIsDownloaded) {
    struct Loader {
        const char* name;
        std::string modelId;
        // The phrase the loader is expected to put in its error, so it has to match the library's
        // wording exactly.
        const char* component;
        std::function<void(const fs::path&, const Runtime&)> load;
    };
    const auto units = AudioCommon::MLComputeUnits::all;
    // The first three entries share one model id and one phrase: preload and the streaming session
    // must fail just as the plain load does. The lambdas capture units by reference, which holds
    // because they run before this test body ends.
    const Loader loaders[] = {
        {"Sortformer", SortformerDiarizer::defaultModelId, "the Sortformer diarizer",
         [&](const fs::path& f, const Runtime& r) {
             SortformerDiarizer::fromPretrained(SortformerDiarizer::defaultModelId, f, false,
                                                SortformerConfig::defaultConfig(), units, {}, r);
         }},
        {"Sortformer preload", SortformerDiarizer::defaultModelId, "the Sortformer diarizer",
         [&](const fs::path& f, const Runtime& r) {
             SortformerDiarizer::preload(SortformerDiarizer::defaultModelId, f, false, SortformerConfig::defaultConfig(),
                                         units, {}, r);
         }},
        {"Sortformer session", SortformerDiarizer::defaultModelId, "the Sortformer diarizer",
         [&](const fs::path& f, const Runtime& r) {
             SortformerStreamingSession::fromPretrained(SortformerDiarizer::defaultModelId, f, false,
                                                        SortformerConfig::streaming(), units, {}, r);
         }},
        {"Community-1", Community1DiarizationPipeline::defaultModelId, "the Community-1 diarization pipeline",
         [&](const fs::path& f, const Runtime& r) {
             Community1DiarizationPipeline::fromPretrained(Community1DiarizationPipeline::defaultModelId, f, false,
                                                           Community1Config::defaultConfig(), units, {}, r);
         }},
        {"Nemotron 3 Core ML", Nemotron3Diarizer::defaultCoreMLModelId, "the Nemotron 3 Core ML diarizer",
         [&](const fs::path& f, const Runtime& r) {
             Nemotron3Diarizer::fromCoreMLPretrained(Nemotron3Diarizer::defaultCoreMLModelId, f, false, units, {}, r);
         }},
    };
    // Registered before the hub starts, so that a request sent too early would find a repository
    // and show up in the counters.
    for (const auto& loader : loaders) hub.addFile(loader.modelId, "config.json", "{}");
    hub.start();
    // Covers a caller who passes no runtime as well as callers who pass on one of the library's
    // own; all three must end in the same error.
    const Runtime unavailable[] = {nullptr, defaultCompiledModelRuntime(), AudioCommon::MLModelLoading::platformRuntime()};
    int n = 0;
    for (const auto& loader : loaders) {
        for (const auto& runtime : unavailable) {
            SCOPED_TRACE(loader.name + std::string(runtime ? " with the stand-in runtime" : " with the default runtime"));
            // A new number for every load, 0 to 14, so a folder left by one loader cannot be
            // blamed on the next.
            const fs::path folder = temp / std::to_string(n++);
            // The whole message is compared, so a failure for some other reason, such as a network
            // error, does not pass.
            EXPECT_EQ(TestSupport::errorText([&] { loader.load(folder, runtime); }),
                      std::string("Compiled Core ML models cannot run on this platform (no runtime for ") +
                          loader.component + ")");
            // The runtime check has to come before the cache folder is created, not just before
            // the first transfer.
            EXPECT_FALSE(fs::exists(folder));
        }
    }
    EXPECT_EQ(hub.listingRequests(), 0);
    for (const auto& loader : loaders) EXPECT_EQ(hub.fileRequests(loader.modelId, "config.json"), 0) << loader.name;
}
