/*
 * Turns one padded chunk of audio into speaker masks and then into one embedding per local
 * speaker. The constructor loads both networks under the names the manifest gives, and segment and
 * embed look up their inputs and outputs by the same manifest. Each call follows one path: check
 * the sample count, wrap the floats as shaped arrays, run predict, then read the result through
 * floatValues, which fixes the expected size before anything is indexed. The masks from segment
 * are meant to be handed to embed together with the same waveform.
 */
#include "SpeechVAD/Community1CoreML.h"

#include <cstring>

#include "SpeechVAD/PowersetDecoder.h"

namespace SpeechVAD {

namespace {

constexpr int kSamples = Community1Config::chunkSamples;
constexpr int kFrames = Community1Config::framesPerChunk;
constexpr int kDimension = Community1Config::embeddingDimension;

// The error_code overload of exists keeps a filesystem error from throwing its own type; such a
// path is reported as missing. A model that loads but is no PredictingModel leaves the cast null,
// and the throw inside the try turns that into the same invalidBundle error as a failed load.
std::shared_ptr<PredictingModel> loadModel(AudioCommon::CompiledModelRuntime& runtime, const std::filesystem::path& url,
                                           const std::string& stage, AudioCommon::MLModelConfiguration configuration) {
    std::error_code ec;
    if (!std::filesystem::exists(url, ec)) {
        throw Community1Error::invalidBundle("missing " + stage + " model at " + url.string());
    }
    try {
        auto model = std::dynamic_pointer_cast<PredictingModel>(
            AudioCommon::CoreMLLoader::load(runtime, url, configuration, "community1_" + stage));
        if (!model) throw std::runtime_error("the runtime's model cannot predict");
        return model;
    } catch (const std::exception& e) {
        throw Community1Error::invalidBundle("could not load " + stage + " model: " + e.what());
    }
}

MLXCommon::Array multiArray(const std::vector<float>& values, MLXCommon::Shape shape) {
    // The shape's product must equal the number of values, since the array is filled from the flat
    // list. For the weights, {1, 3, 589} needs 1767 floats.
    const std::int64_t count = MLXCommon::elementCount(shape);
    if (count != static_cast<std::int64_t>(values.size())) {
        throw Community1Error::invalidBundle("Core ML input shape has " + std::to_string(count) + " values; received " +
                                             std::to_string(values.size()));
    }
    return MLXCommon::Array::fromFloats(std::move(shape), values);
}

// Short audio is not padded here. The caller must do it, as the pipeline's chunkWaveform does with
// zeros.
void requireSamples(const std::vector<float>& waveform, const char* stage) {
    if (waveform.size() != static_cast<std::size_t>(kSamples)) {
        throw Community1Error::inference(stage, "expected " + std::to_string(kSamples) + " samples, got " +
                                                    std::to_string(waveform.size()));
    }
}

} // namespace

Community1CoreMLModels::Community1CoreMLModels(const std::filesystem::path& directory, Community1BundleManifest manifest,
                                               AudioCommon::MLComputeUnits computeUnits,
                                               std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime)
    : manifest_(std::move(manifest)) {
    if (!runtime) runtime = defaultCompiledModelRuntime();
    const AudioCommon::MLModelConfiguration configuration{
        AudioCommon::CoreMLComputeUnitsResolver::resolved(computeUnits)};
    // The paths come from manifest_, not from the parameter, which has already been moved from by
    // this point.
    segmentation_ = loadModel(*runtime, directory / manifest_.segmentation.model, "segmentation", configuration);
    embedding_ = loadModel(*runtime, directory / manifest_.embedding.model, "embedding", configuration);
}

int Community1CoreMLModels::coreMLDataTypeCode(MLXCommon::DType dtype) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when DType gains one. The return after the switch covers values outside the
    // enumeration.
    switch (dtype) {
    case MLXCommon::DType::float16: return 0x10010;
    case MLXCommon::DType::float32: return 0x10020;
    case MLXCommon::DType::int32: return 0x20020;
    case MLXCommon::DType::bfloat16:
    case MLXCommon::DType::uint32: return 0;
    }
    return 0;
}

std::vector<float> Community1CoreMLModels::floatValues(const MLXCommon::Array& array, std::int64_t expectedCount,
                                                       const std::string& stage) {
    // The size is checked before the type, so a wrong count is the error reported when both are
    // wrong. Callers index the returned vector by fixed strides and rely on this check.
    if (array.size() != expectedCount) {
        throw Community1Error::inference(stage, "expected " + std::to_string(expectedCount) + " output values, got " +
                                                    std::to_string(array.size()));
    }
    switch (array.dtype()) {
    case MLXCommon::DType::float16:
    case MLXCommon::DType::float32: return array.toFloats();
    default:
        throw Community1Error::inference(stage,
                                         "unsupported Core ML output type " + std::to_string(coreMLDataTypeCode(array.dtype())));
    }
}

FeatureMap Community1CoreMLModels::predict(PredictingModel& model, FeatureMap inputs, const std::string& outputName,
                                           const std::string& stage) const {
    FeatureMap outputs = model.prediction(inputs);
    const auto it = outputs.find(outputName);
    // Both a missing name and an entry without an array are refused here, which lets segment and
    // embed dereference multiArray without a check of their own.
    if (it == outputs.end() || !it->second.multiArray) {
        throw Community1Error::inference(stage, "missing '" + outputName + "' output");
    }
    return outputs;
}

Community1Masks Community1CoreMLModels::segment(const std::vector<float>& waveform) const {
    requireSamples(waveform, "segmentation");
    const auto& names = manifest_.segmentation;
    FeatureMap inputs{{names.inputName, FeatureValue{multiArray(waveform, {1, 1, kSamples})}}};
    const FeatureMap outputs = predict(*segmentation_, std::move(inputs), names.outputName, "segmentation");
    // Seven class scores per frame are expected, 589 * 7 = 4123 in all, with the scores of one
    // frame side by side.
    const std::vector<float> scores =
        floatValues(*outputs.at(names.outputName).multiArray, kFrames * 7, "segmentation");
    Community1Masks masks(kFrames, {0.0f, 0.0f, 0.0f});
    for (std::size_t j = 0; j < masks.size(); ++j) {
        // Frame j's scores start at 7 * j, so frame 2 reads values 14 to 20. The winning class
        // indexes a table whose row holds the three speakers' activity, which is how one class can
        // stand for two people talking at once.
        masks[j] = PowersetDecoder::kSpeakers[static_cast<std::size_t>(PowersetDecoder::winningClass(&scores[7 * j]))];
    }
    return masks;
}

std::vector<std::vector<float>> Community1CoreMLModels::embed(const std::vector<float>& waveform,
                                                              const std::vector<std::vector<float>>& masks) const {
    requireSamples(waveform, "embedding");
    Community1Masks rows;
    bool shaped = masks.size() == static_cast<std::size_t>(kFrames);
    for (const auto& row : masks) {
        // Once a row has the wrong width, shaped stays false and no later row is read, so row[2]
        // is touched only where it exists.
        shaped = shaped && row.size() == 3;
        if (shaped) rows.push_back({row[0], row[1], row[2]});
    }
    if (!shaped) throw Community1Error::inference("embedding", "expected masks shaped [589, 3]");
    return embed(waveform, rows);
}

std::vector<std::vector<float>> Community1CoreMLModels::embed(const std::vector<float>& waveform,
                                                              const Community1Masks& masks) const {
    requireSamples(waveform, "embedding");
    if (masks.size() != static_cast<std::size_t>(kFrames)) {
        throw Community1Error::inference("embedding", "expected masks shaped [589, 3]");
    }
    // The masks come frame by frame, but the network takes them speaker by speaker: speaker s
    // fills positions s * 589 onwards, so speaker 1 starts at 589.
    std::vector<float> weights(3 * kFrames, 0.0f);
    for (std::size_t s = 0; s < 3; ++s) {
        std::vector<float> clean(kFrames, 0.0f);
        int cleanCount = 0;
        for (std::size_t j = 0; j < masks.size(); ++j) {
            const auto& row = masks[j];
            // With masks of 0 and 1, a row sum below 2 means that speaker s is talking alone in
            // this frame.
            if (row[s] > 0 && row[0] + row[1] + row[2] < 2.0f) {
                clean[j] = row[s];
                ++cleanCount;
            }
        }
        // Overlapped frames are left out when at least 3 solo frames remain. A speaker active in
        // 10 frames, 8 of them overlapped, has only 2 solo frames and so keeps all 10. A speaker
        // with no active frame gets all-zero weights and still has a row in the result.
        for (std::size_t j = 0; j < masks.size(); ++j) weights[s * kFrames + j] = cleanCount >= 3 ? clean[j] : masks[j][s];
    }
    const auto& names = manifest_.embedding;
    FeatureMap inputs{{names.waveformInputName, FeatureValue{multiArray(waveform, {1, 1, kSamples})}},
                      {names.weightsInputName, FeatureValue{multiArray(weights, {1, 3, kFrames})}}};
    const FeatureMap outputs = predict(*embedding_, std::move(inputs), names.outputName, "embedding");
    const std::vector<float> values = floatValues(*outputs.at(names.outputName).multiArray, 3 * kDimension, "embedding");
    std::vector<std::vector<float>> out;
    for (std::size_t s = 0; s < 3; ++s) {
        // The 768 values are cut into three runs of 256, so local speaker 1 takes values 256 to
        // 511.
        out.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(s * kDimension),
                         values.begin() + static_cast<std::ptrdiff_t>((s + 1) * kDimension));
    }
    return out;
}

} // namespace SpeechVAD
