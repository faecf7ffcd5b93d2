// Online loads of the compiled recogniser parts and the compiled aligner without a
// runtime that can load compiled models: they fail before the first request, with the
// wording every compiled component uses, and leave no folder.
#include <gtest/gtest.h>

#include <functional>

#include "AudioCommon/CoreMLModel.h"
#include "AudioCommon/Download/DownloadTestSupport.h"
#include "Qwen3ASR/CoreMLASRModel.h"
#include "Qwen3ASR/CoreMLEncoder.h"
#include "Qwen3ASR/CoreMLForcedAligner.h"
#include "Qwen3ASR/CoreMLTextDecoder.h"
#include "support/ErrorText.h"

using namespace Qwen3ASR;
namespace fs = std::filesystem;

class CompiledQwenLoading : public DownloadTest::HubTest {};

TEST_F(CompiledQwenLoading, WithoutARuntimeNothingIsDownloaded) {
    const std::string id = "quarnel/Qwen3-ASR-CoreML";
    const auto all = AudioCommon::MLComputeUnits::all;
    // `component` is the part's name as the error message must give it. The recogniser expects the
    // encoder's name, because a load of the whole model is stopped at its encoder.
    struct Loader {
        const char* name;
        const char* component;
        std::function<void(const fs::path&, const CoreMLRuntime&)> load;
    };
    // The lambdas hold `id` and `all` by reference, so both must be declared before this table and
    // outlive the loop that calls it.
    const Loader loaders[] = {
        {"encoder", "the compiled Qwen3-ASR encoder",
         [&](const fs::path& f, const CoreMLRuntime& r) { CoreMLASREncoder::fromPretrained(id, all, f, false, {}, r); }},
        {"decoder", "the compiled Qwen3-ASR decoder",
         [&](const fs::path& f, const CoreMLRuntime& r) { CoreMLTextDecoder::fromPretrained(id, all, f, false, {}, r); }},
        {"recogniser", "the compiled Qwen3-ASR encoder",
         [&](const fs::path& f, const CoreMLRuntime& r) {
             CoreMLASRModel::fromPretrained(id, id, id, all, all, f, false, {}, r);
         }},
        {"aligner", "the compiled forced aligner",
         [&](const fs::path& f, const CoreMLRuntime& r) { CoreMLForcedAligner::fromPretrained(id, all, all, f, false, {}, r); }},
    };
    // The hub really offers a file under this id, so the zero counts at the end mean that no
    // loader asked, not that the hub had nothing to give.
    hub.addFile(id, "config.json", "{}");
    hub.start();
    int n = 0;
    for (const auto& loader : loaders) {
        // An empty runtime and the platform's own must fail alike, so the test holds only where
        // the platform's runtime cannot load compiled models.
        for (const CoreMLRuntime& runtime : {CoreMLRuntime{}, AudioCommon::MLModelLoading::platformRuntime()}) {
            SCOPED_TRACE(loader.name);
            // Each of the 4 x 2 loads gets its own folder name, 0 to 7, so a folder left by one
            // load can't be mistaken for another's.
            const fs::path folder = temp / std::to_string(n++);
            EXPECT_EQ(TestSupport::errorText([&] { loader.load(folder, runtime); }),
                      std::string("Compiled Core ML models cannot run on this platform (no runtime for ") +
                          loader.component + ")");
            EXPECT_FALSE(fs::exists(folder));
        }
    }
    // Checked once after all eight loads, so a single request by any of them fails the test.
    EXPECT_EQ(hub.listingRequests(), 0);
    EXPECT_EQ(hub.fileRequests(id, "config.json"), 0);
}
