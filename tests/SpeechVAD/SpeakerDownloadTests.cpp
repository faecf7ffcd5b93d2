// The speaker and FireRedVAD loaders fetch their files from a loopback model hub: each
// asks for its own extra patterns and nothing else.
#include <gtest/gtest.h>

#include "AudioCommon/Download/DownloadTestSupport.h"
#include "SpeechVAD/FireRedVAD.h"
#include "SpeechVAD/ReDimNet2Speaker.h"
#include "SpeechVAD/SpeakerTestSupport.h"
#include "SpeechVAD/VADTestSupport.h"
#include "SpeechVAD/WeSpeakerModel.h"

using namespace SpeechVAD;
namespace fs = std::filesystem;

namespace {

// Passes the file's content on as a string, so it can be handed to the hub unchanged.
std::string readAll(const fs::path& path) { return DownloadTest::readFile(path); }

// The value of compiled_model matches the folder that the ReDimNet2 case puts on the hub, so
// renaming one means renaming the other. 96000 input samples at 16000 Hz are 6 seconds.
const char* kReDimNetConfig = R"({"model_type": "redimnet2-b6-speaker-coreml", "sample_rate": 16000,
  "input_samples": 96000, "embedding_dimension": 192, "input_name": "audio", "output_name": "embedding",
  "compiled_model": "ReDimNet2B6.mlmodelc"})";

class SpeakerDownloads : public DownloadTest::HubTest {};

} // namespace

// Every case publishes wanted and unwanted files under its model id, loads into an empty folder of
// its own, then looks at what arrived on disk.
TEST_F(SpeakerDownloads, EachLoaderFetchesItsOwnFiles) {
    // Shared by the three cases that load a compiled model. The script answers with an empty map,
    // which is enough because no audio is run here.
    auto runtime = std::make_shared<SpeakerTestSupport::ScriptedRuntime>(std::make_shared<SpeakerTestSupport::ScriptedModel>(
        [](const FeatureMap&, std::size_t) { return FeatureMap{}; }));
    // files is what the hub offers; fetched must exist after loading and left must not. An entry
    // of left may be a folder, which then stands for everything below it.
    struct Case {
        const char* name;
        std::string id;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> fetched, left;
        std::function<void(const fs::path&)> load;
    };
    // The mlx case passes no runtime, so it gets a real weight file. The compiled cases manage
    // with one-letter contents, since the scripted runtime only records the path and never opens
    // it.
    const std::string weights = readAll(VADTestSupport::speakerReferenceFolder() / "wespeaker" / "model.safetensors");
    const Case cases[] = {
        {"WeSpeaker", WeSpeakerModel::defaultModelId,
         {{"config.json", "{}"}, {"model.safetensors", weights}, {"wespeaker.mlmodelc/model.mil", "m"}, {"README.md", "r"}},
         {"config.json", "model.safetensors"},
         {"wespeaker.mlmodelc", "README.md"},
         [&](const fs::path& f) { WeSpeakerModel::fromPretrained({}, WeSpeakerEngine::mlx, f, false); }},
        {"WeSpeaker compiled", WeSpeakerModel::defaultCoreMLModelId,
         {{"config.json", "{}"}, {"wespeaker.mlmodelc/model.mil", "m"}, {"wespeaker.mlmodelc/weights/weight.bin", "w"},
          {"other.mlmodelc/model.mil", "o"}, {"README.md", "r"}},
         {"config.json", "wespeaker.mlmodelc/model.mil", "wespeaker.mlmodelc/weights/weight.bin"},
         {"other.mlmodelc", "README.md"},
         [&](const fs::path& f) { WeSpeakerModel::fromPretrained({}, WeSpeakerEngine::coreml, f, false, {}, runtime); }},
        {"ReDimNet2", ReDimNet2SpeakerModel::defaultModelId,
         {{"config.json", kReDimNetConfig}, {"ReDimNet2B6.mlmodelc/model.mil", "m"}, {"notes.txt", "n"}},
         {"config.json", "ReDimNet2B6.mlmodelc/model.mil"},
         {"notes.txt"},
         [&](const fs::path& f) { ReDimNet2SpeakerModel::fromPretrained(ReDimNet2SpeakerModel::defaultModelId, f, false, {}, runtime); }},
        {"FireRedVAD", FireRedVADModel::defaultModelId,
         {{"config.json", "{}"}, {"cmvn.json", "{}"}, {"fireredvad.mlmodelc/model.mil", "m"}, {"notes.txt", "n"}},
         {"config.json", "cmvn.json", "fireredvad.mlmodelc/model.mil"},
         {"notes.txt"},
         [&](const fs::path& f) { FireRedVADModel::fromPretrained(FireRedVADModel::defaultModelId, f, false, {}, runtime); }},
    };
    // The files of all cases are registered before the hub starts, each under its case's model id.
    for (const auto& c : cases) {
        for (const auto& [path, content] : c.files) hub.addFile(c.id, path, content);
    }
    hub.start();
    for (const auto& c : cases) {
        // A separate folder per case keeps a file fetched by one loader from satisfying, or
        // breaking, the checks of the next.
        const fs::path folder = temp / c.name;
        c.load(folder);
        for (const auto& f : c.fetched) EXPECT_TRUE(fs::exists(folder / f)) << c.name << ": " << f;
        for (const auto& f : c.left) EXPECT_FALSE(fs::exists(folder / f)) << c.name << ": " << f;
    }
}
