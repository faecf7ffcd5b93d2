/*
 * Runs the safetensors loaders of three networks through one shared table and checks that a load
 * either throws a telling error and leaves the sampled parameter unchanged, or fills the module as
 * expected. Each row supplies a reference folder, two tensor names, a factory and a load call. The
 * tests write altered copies of the reference file into a temporary folder and load them into a
 * fresh module. A last test passes bad repository ids to the fromPretrained functions and checks
 * that the folder they were given was not created.
 */
#include "SpeechVAD/WeightLoading.h"

#include <gtest/gtest.h>

#include <functional>

#include "AudioCommon/AudioModelError.h"
#include "MLXCommon/Safetensors.h"
#include "SpeechVAD/PyannoteVADModel.h"
#include "SpeechVAD/Segmentation.h"
#include "SpeechVAD/SileroNetwork.h"
#include "SpeechVAD/SileroVADModel.h"
#include "SpeechVAD/SmartTurn.h"
#include "SpeechVAD/FireRedVAD.h"
#include "SpeechVAD/ReDimNet2Speaker.h"
#include "SpeechVAD/WeSpeakerModel.h"
#include "SpeechVAD/VADTestSupport.h"
#include "support/ErrorText.h"
#include "support/ModelFixtures.h"

using namespace SpeechVAD;
using MLXCommon::Array;
using MLXCommon::WeightMap;
namespace fs = std::filesystem;

namespace {

// One row per network. aTensor needs at least three dimensions, because the misshaped case reads
// s[0] to s[2]; if it has exactly three, the last two must differ or swapping them changes
// nothing.
struct LoaderCase {
    const char* name;
    std::function<fs::path()> reference;  // a folder of the reference output
    const char* aTensor;
    const char* anInnerTensor;
    // Picks the expectations for gaps: when true, two extra refusal cases run; when false, the
    // second test removes anInnerTensor and expects the load to succeed.
    bool needsEveryTensor;  // else a file may leave tensors out
    std::function<std::unique_ptr<MLXCommon::Module>()> make;
    // Takes the base type so that all rows share one signature. Each lambda casts down by
    // reference, so a row whose make and load disagree throws std::bad_cast instead of loading
    // into the wrong type.
    std::function<void(MLXCommon::Module&, const fs::path&)> load;
};

// The table is built on the first call and lives until the program ends, so callers may hold the
// returned reference. Folders and modules are reached through functions, so building the table
// reads no file and creates no network.
const std::vector<LoaderCase>& loaders() {
    static const std::vector<LoaderCase> cases{
        {"Silero", [] { return VADTestSupport::referenceFolder() / "silero"; }, "encoder.0.weight", "encoder.2.bias", false, [] { return std::make_unique<SileroVADNetwork>(); },
         [](MLXCommon::Module& m, const fs::path& f) {
             SileroWeightLoader::loadWeights(dynamic_cast<SileroVADNetwork&>(m), f);
         }},
        {"segmentation", [] { return VADTestSupport::referenceFolder() / "segmentation"; }, "sincnet.conv.1.weight", "lstm_bwd.layers.2.bias", true,
         [] { return std::make_unique<SegmentationModel>(SegmentationConfig::defaultConfig()); },
         [](MLXCommon::Module& m, const fs::path& f) {
             SegmentationWeightLoader::loadWeights(dynamic_cast<SegmentationModel&>(m), f);
         }},
        {"WeSpeaker", [] { return VADTestSupport::speakerReferenceFolder() / "wespeaker"; }, "layer3.0.conv1.weight",
         "layer2.3.conv2.bias", true, [] { return std::make_unique<WeSpeakerNetwork>(); },
         [](MLXCommon::Module& m, const fs::path& f) {
             WeSpeakerWeightLoader::loadWeights(dynamic_cast<WeSpeakerNetwork&>(m), f);
         }},
    };
    return cases;
}

// Searches the parameters by name and returns a reference to the array behind the entry. Keep the
// module alive while that reference is in use.
const Array& parameter(const MLXCommon::Module& m, const std::string& name) {
    for (const auto& [n, p] : m.parameters()) {
        if (n == name) return *p;
    }
    // A misspelled tensor name in the table ends the test here instead of letting a check pass on
    // nothing.
    throw std::runtime_error("no parameter " + name);
}

} // namespace

TEST(VADWeightLoading, RefusedFilesLeaveTheModuleAsItWas) {
    for (const auto& loader : loaders()) {
        const fs::path reference = loader.reference();
        // One temporary folder per loader, so the numbered subfolders can start from 0 again for
        // the next row.
        ModelFixtures::TemporaryFolder dir;
        struct Case {
            const char* name;
            std::function<void(const fs::path&)> prepare;
            // A fragment looked for anywhere in the message, which lets a case leave out parts
            // such as the folder path that change from run to run.
            std::string error;
        };
        const std::string a = loader.aTensor;
        // The position in this list is also the folder name used below: 0 is "no file", whose
        // folder is not even created, and 4 is "a misshaped tensor". The check after the loop
        // opens folder "4", so inserting a case before it means changing that number too.
        const Case cases[] = {
            {"no file", [](const fs::path&) {}, "No safetensors files found in: "},
            {"another safetensors file only",
             [&](const fs::path& f) { fs::create_directories(f); fs::copy_file(reference / "model.safetensors", f / "other.safetensors"); },
             "No safetensors files found in: "},
            {"truncated",
             [&](const fs::path& f) {
                 VADTestSupport::copyModelFolder(reference, f);
                 // Safetensors keeps its header at the start and the tensor data after it. Cutting
                 // 100 bytes off the end therefore leaves the header in place while the data is
                 // shorter than the header declares.
                 fs::resize_file(f / "model.safetensors", fs::file_size(f / "model.safetensors") - 100);
             },
             "model.safetensors"},
            {"an extra tensor",
             [&](const fs::path& f) {
                 // emplace leaves an existing key alone, so this case relies on the reference
                 // files not holding a tensor of this name.
                 VADTestSupport::copyModelFolder(reference, f, [](WeightMap& w) { w.emplace("stft.bias", Array::zeros({258})); });
             },
             "Incompatible weights: tensor 'stft.bias' is not a parameter of the model"},
            {"a misshaped tensor",
             [&](const fs::path& f) {
                 VADTestSupport::copyModelFolder(reference, f, [&](WeightMap& w) {
                     const auto& s = w.at(a).shape();
                     // The new array is complete before insert_or_assign replaces the entry, so s
                     // is not read after its tensor is gone. With three dimensions the swap keeps
                     // the element count, so a loader that compared only sizes would miss it.
                     w.insert_or_assign(a, Array::zeros({s[0], s[2], s[1]}));
                 });
             },
             "Incompatible weights: tensor '" + a + "' has shape "},
            {"an integer tensor",
             [&](const fs::path& f) {
                 VADTestSupport::copyModelFolder(reference, f, [&](WeightMap& w) {
                     // The shape stays right, so the element type is the one thing left to refuse.
                     w.insert_or_assign(a, Array::zeros(w.at(a).shape(), MLXCommon::DType::int32));
                 });
             },
             "Incompatible weights: tensor '" + a + "' is int32"},
        };
        // Copied into a vector because the next two cases are added only for loaders that need
        // every tensor.
        std::vector<Case> all(std::begin(cases), std::end(cases));
        const std::string inner = loader.anInnerTensor;
        // Counted on a fresh module, so the expected text follows the network when its layers
        // change.
        const std::string tensorCount = std::to_string(loader.make()->parameters().size());
        if (loader.needsEveryTensor) {
            // The expected shape comes from a temporary module, which lives until the end of this
            // whole statement and so outlasts the reference that parameter returns.
            all.push_back({"a missing tensor",
                           [&](const fs::path& f) {
                               VADTestSupport::copyModelFolder(reference, f, [&](WeightMap& w) { w.erase(inner); });
                           },
                           "Missing required weight: " + inner + " (shape " +
                               MLXCommon::shapeText(parameter(*loader.make(), inner).shape())});
            all.push_back({"one tensor alone",
                           [&](const fs::path& f) {
                               VADTestSupport::copyModelFolder(reference, f, [&](WeightMap& w) {
                                   // The kept tensor goes into a new map before w is overwritten,
                                   // since it is looked up in w itself.
                                   WeightMap one;
                                   one.emplace(a, w.at(a));
                                   w = one;
                               });
                           },
                           "; 1 of the model's " + tensorCount + " tensors in the file)"});
        }
        int n = 0;
        for (const auto& c : all) {
            const fs::path folder = dir.path() / std::to_string(n++);
            c.prepare(folder);
            // A new module for each case, so one failed load cannot hide or cause a change seen in
            // the next.
            auto module = loader.make();
            // Values are taken before the load because the module is compared with its own earlier
            // state, not with a second instance.
            const auto before = parameter(*module, a).toFloats();
            const std::string text = TestSupport::errorText([&] { loader.load(*module, folder); });
            EXPECT_NE(text.find(c.error), std::string::npos) << loader.name << ", " << c.name << ": " << text;
            EXPECT_EQ(parameter(*module, a).toFloats(), before) << loader.name << ", " << c.name;
        }
        // The shape message names both shapes.
        auto module = loader.make();
        // Loads folder 4, the misshaped case, once more; it is still on disk because dir lives to
        // the end of the loop body. The loop matched only the words up to the file's shape, so
        // this adds that the model's own shape is named as well.
        const std::string misshaped =
            TestSupport::errorText([&] { loader.load(*module, dir.path() / "4"); });
        EXPECT_NE(misshaped.find(MLXCommon::shapeText(parameter(*module, a).shape())), std::string::npos) << misshaped;
    }
}

// The counterpart of the refusals: files that differ from the reference in ways the loader must
// accept. aTensor is stored as float16, and where gaps are allowed anInnerTensor is left out.
TEST(VADWeightLoading, MissingTensorsKeepTheirValuesAndHalfFloatsWiden) {
    for (const auto& loader : loaders()) {
        const fs::path reference = loader.reference();
        // Read straight from the reference, so the expected values do not depend on the altered
        // copy.
        const WeightMap full = MLXCommon::Safetensors::read(reference / "model.safetensors");
        ModelFixtures::TemporaryFolder dir;
        VADTestSupport::copyModelFolder(reference, dir.path(), [&](WeightMap& w) {
            if (!loader.needsEveryTensor) w.erase(loader.anInnerTensor);
            w.insert_or_assign(loader.aTensor, w.at(loader.aTensor).astype(MLXCommon::DType::float16));
        });
        auto module = loader.make();
        // Must be taken before the load, as it is what a tensor absent from the file has to keep.
        const auto initial = parameter(*module, loader.anInnerTensor).toFloats();
        loader.load(*module, dir.path());
        if (!loader.needsEveryTensor) {
            EXPECT_EQ(parameter(*module, loader.anInnerTensor).toFloats(), initial) << loader.name;
        }
        const Array& widened = parameter(*module, loader.aTensor);
        EXPECT_EQ(widened.dtype(), MLXCommon::DType::float32) << loader.name;
        // The expected values pass through float16 as well, since narrowing loses bits: 0.1
        // becomes about 0.09998. Widening back to float32 is exact, so the two can be compared for
        // equality without a tolerance.
        EXPECT_EQ(widened.toFloats(), full.at(loader.aTensor).astype(MLXCommon::DType::float16).toFloats()) << loader.name;
    }
}

TEST(VADWeightLoading, EveryLoaderRefusesAnUnsafeRepositoryIdBeforeTouchingFiles) {
    ModelFixtures::TemporaryFolder dir;
    // Only a path, not a folder. If it exists at the end, some loader created it before it checked
    // the id.
    const fs::path untouched = dir.path() / "not-created";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> load;
    };
    // The "Silero default folder" row passes no folder, so for that row the throw alone is tested
    // and the final existence check says nothing about it.
    const Case cases[] = {
        {"Silero", [&](const std::string& id) { SileroVADModel::fromPretrained(id, SileroVADEngine::mlx, untouched, true); }},
        {"Silero compiled",
         [&](const std::string& id) { SileroVADModel::fromPretrained(id, SileroVADEngine::coreml, untouched, true); }},
        {"Silero default folder", [&](const std::string& id) { SileroVADModel::fromPretrained(id); }},
        {"pyannote", [&](const std::string& id) { PyannoteVADModel::fromPretrained(id, VADConfig::defaultConfig(), untouched, true); }},
        {"Smart Turn", [&](const std::string& id) { SmartTurnModel::fromPretrained(id, untouched, true); }},
        {"WeSpeaker", [&](const std::string& id) { WeSpeakerModel::fromPretrained(id, WeSpeakerEngine::mlx, untouched, true); }},
        {"WeSpeaker compiled",
         [&](const std::string& id) { WeSpeakerModel::fromPretrained(id, WeSpeakerEngine::coreml, untouched, true); }},
        {"ReDimNet2", [&](const std::string& id) { ReDimNet2SpeakerModel::fromPretrained(id, untouched, true); }},
        {"FireRedVAD", [&](const std::string& id) { FireRedVADModel::fromPretrained(id, untouched, true); }},
    };
    for (const auto& c : cases) {
        // The ids cover a path that climbs upwards, one that ends in a parent segment, an absolute
        // path and an empty id.
        for (const std::string id : {"../../x", "quarnel/..", "/etc/passwd", ""}) {
            EXPECT_ANY_THROW(c.load(id)) << c.name << " " << id;
        }
    }
    // Checked once after all loaders, so a failure here does not tell which of them created the
    // folder.
    EXPECT_FALSE(fs::exists(untouched));
}
