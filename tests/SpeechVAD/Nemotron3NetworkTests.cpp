// The Nemotron 3 network at full size on random INT8 weights against the Python
// reference, the compiled-graph backend on a stand-in computed by the same network, and
// streaming against offline diarization on it. One test: the ~100 MB bundle is written
// once into a temporary folder and removed at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "MLXCommon/Safetensors.h"
#include "SpeechVAD/EndToEndDiarizationSupport.h"
#include "SpeechVAD/Nemotron3CoreMLModel.h"
#include "SpeechVAD/Nemotron3MLXModel.h"
#include "SpeechVAD/Nemotron3StreamingSession.h"
#include "support/ErrorText.h"
#include "support/ModelFixtures.h"

using namespace SpeechVAD;
using MLXCommon::Array;

namespace {

float worstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float worst = a.size() == b.size() ? 0.0f : INFINITY;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

float largest(const std::vector<float>& a) {
    float m = 0;
    for (float v : a) m = std::max(m, std::abs(v));
    return m;
}

// Passes every call on and keeps what went in and came out.
class RecordingBackend : public Nemotron3InferenceBackend {
public:
    explicit RecordingBackend(std::shared_ptr<Nemotron3InferenceBackend> inner) : inner_(std::move(inner)) {}
    const std::vector<float>& learnedSilenceEmbedding() const override { return inner_->learnedSilenceEmbedding(); }
    std::vector<float> preencode(std::span<const float> chunk) override { return inner_->preencode(chunk); }
    Nemotron3HeadOutput predictHead(std::span<const float> packed, std::int64_t validLength) override {
        validLengths.push_back(validLength);
        packedInputs.emplace_back(packed.begin(), packed.end());
        outputs.push_back(inner_->predictHead(packed, validLength));
        return outputs.back();
    }
    std::vector<std::int64_t> validLengths;
    std::vector<std::vector<float>> packedInputs;
    std::vector<Nemotron3HeadOutput> outputs;

private:
    std::shared_ptr<Nemotron3InferenceBackend> inner_;
};

// A compiled graph stood in for by the array network; outputs as float16, as compiled
// graphs commonly give them.
class StandInGraph : public PredictingModel {
public:
    StandInGraph(std::shared_ptr<Nemotron3InferenceBackend> network, bool head) : network_(std::move(network)), head_(head) {}
    FeatureMap prediction(const FeatureMap& in) override {
        const auto half = [](MLXCommon::Shape shape, const std::vector<float>& v) {
            return FeatureValue{Array::fromFloatsAs(std::move(shape), v, MLXCommon::DType::float16)};
        };
        if (!head_) return {{"chunk_embeddings", half({1, 380, 512}, network_->preencode(in.at("chunk").multiArray->toFloats()))}};
        const auto length = static_cast<std::int64_t>(in.at("packed_length").multiArray->toFloats().front());
        const auto out = network_->predictHead(in.at("packed_embeddings").multiArray->toFloats(), length);
        return {{"speaker_probabilities_10ms", half({1, 5472, 8}, out.speakerProbabilities10ms)},
                {"speaker_probabilities_80ms", half({1, 684, 8}, out.speakerProbabilities80ms)}};
    }

private:
    std::shared_ptr<Nemotron3InferenceBackend> network_;
    bool head_;
};

} // namespace

TEST(Nemotron3Network, FullSizeBundleAgainstTheReference) {
    ModelFixtures::TemporaryFolder dir;
    EndToEndSupport::writeNetworkReference(dir.path());
    const auto expected = MLXCommon::Safetensors::read(dir.path() / "expected.safetensors");
    const auto bundle = dir.path() / "bundle";
    // Layer 0 stores its feed-forward as ffn.net.0 / ffn.net.3; strict loading takes it.
    auto mlx = std::make_shared<Nemotron3MLXBackend>(bundle);
    const auto& layer0 = *mlx->network().encoder.layers[0];
    const auto* q = dynamic_cast<const MLXCommon::QuantizedLinear*>(layer0.feedForward.linear1.get());
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->matrix().exact());  // Q8_0 blocks plus the group bias, no float fallback
    EXPECT_NE(dynamic_cast<const MLXCommon::Linear*>(mlx->network().head.hiddenProjection.get()), nullptr);

    // Pre-encoder: 8-bit activations in the products give about 1% of the largest value.
    const auto preIn = expected.at("preencode.input").toFloats();
    const auto pre = mlx->preencode(preIn);
    const auto preRef = expected.at("preencode.output").toFloats();
    EXPECT_LE(worstDifference(pre, preRef) / largest(preRef), 2e-2f);
    EXPECT_EQ(mlx->preencode(preIn), pre);  // deterministic

    // Head with 0, 375 and 684 valid frames: probabilities within 0.03, masked frames exactly 0.
    const auto packedAll = expected.at("head.input").toFloats();
    std::vector<float> head684High;
    for (int valid : {0, 375, 684}) {
        SCOPED_TRACE(valid);
        auto packed = packedAll;
        std::fill(packed.begin() + valid * 512, packed.end(), 0.0f);
        const auto out = mlx->predictHead(packed, valid);
        const auto high = expected.at("head.high." + std::to_string(valid)).toFloats();
        const auto low = expected.at("head.low." + std::to_string(valid)).toFloats();
        const float highError = worstDifference(out.speakerProbabilities10ms, high);
        EXPECT_LE(highError, 3e-2f);
        EXPECT_LE(worstDifference(out.speakerProbabilities80ms, low), 3e-2f);
        std::printf("[nemotron3] validLength %d: largest 10 ms difference %.5f\n", valid, highError);
        for (std::size_t i = static_cast<std::size_t>(valid) * 64; i < out.speakerProbabilities10ms.size(); ++i) {
            ASSERT_EQ(out.speakerProbabilities10ms[i], 0.0f) << i;
        }
        for (std::size_t i = static_cast<std::size_t>(valid) * 8; i < out.speakerProbabilities80ms.size(); ++i) {
            ASSERT_EQ(out.speakerProbabilities80ms[i], 0.0f) << i;
        }
        if (valid == 684) head684High = out.speakerProbabilities10ms;
    }
    EXPECT_EQ(TestSupport::errorText([&] { mlx->predictHead(packedAll, 685); }),
              "Nemotron 3 inference failed: MLX head received invalid packed embeddings");
    EXPECT_EQ(TestSupport::errorText([&] { mlx->preencode(std::vector<float>(389121)); }),
              "Nemotron 3 inference failed: MLX pre-encoder expects 3040 × 128 values");

    // The compiled-graph backend on the stand-in: float16 outputs, so within half a float16
    // step of the array backend (2.5e-4 for probabilities, 1e-3 relative for embeddings).
    {
        ModelFixtures::TemporaryFolder graphs;
        std::filesystem::copy_file(bundle / "config.json", graphs.path() / "config.json");
        std::filesystem::create_directories(graphs.path() / "Nemotron3PreEncoder.mlmodelc");
        std::filesystem::create_directories(graphs.path() / "Nemotron3Head.mlmodelc");
        std::string silence(2048, '\0');
        std::memcpy(silence.data(), mlx->learnedSilenceEmbedding().data(), 2048);
        ModelFixtures::writeFile(graphs.path() / "learnable_silence.f32", silence);
        auto runtime = std::make_shared<EndToEndSupport::FolderRuntime>();
        runtime->models = {{"Nemotron3PreEncoder.mlmodelc", std::make_shared<StandInGraph>(mlx, false)},
                           {"Nemotron3Head.mlmodelc", std::make_shared<StandInGraph>(mlx, true)}};
        Nemotron3CoreMLBackend coreml(graphs.path(), AudioCommon::MLComputeUnits::all, runtime);
        EXPECT_EQ(coreml.learnedSilenceEmbedding(), mlx->learnedSilenceEmbedding());
        EXPECT_LE(worstDifference(coreml.preencode(preIn), pre) / largest(pre), 1e-3f);
        const auto out = coreml.predictHead(packedAll, 684);
        EXPECT_LE(worstDifference(out.speakerProbabilities10ms, head684High), 2.5e-4f);
    }

    // Streaming at 340 / 40 confirms exactly the probabilities offline diarization computes.
    {
        auto recorded = std::make_shared<RecordingBackend>(mlx);
        Nemotron3Diarizer diarizer(recorded);
        const auto audio = EndToEndSupport::turnsAudio(35.0);
        const auto offline = diarizer.diarize(audio, 16000);
        EXPECT_EQ(recorded->validLengths, (std::vector<std::int64_t>{380, 402}));
        std::vector<float> offlineProbs;
        const std::int64_t cores[] = {2720, 781}, starts[] = {0, 8 * (264 + 40)};
        for (int c = 0; c < 2; ++c) {
            const auto& high = recorded->outputs[c].speakerProbabilities10ms;
            offlineProbs.insert(offlineProbs.end(), high.begin() + starts[c] * 8, high.begin() + (starts[c] + cores[c]) * 8);
        }
        const auto offlinePacked = recorded->packedInputs;
        recorded->packedInputs.clear();
        auto session = diarizer.makeStreamingSession(340, 40);
        for (std::size_t at = 0; at < audio.size(); at += 48000) {
            session->push(std::span<const float>(audio).subspan(at, std::min<std::size_t>(48000, audio.size() - at)));
        }
        const auto streamed = session->finish();
        ASSERT_EQ(recorded->packedInputs.size(), 2u);
        EXPECT_EQ(recorded->packedInputs, offlinePacked);
        EXPECT_EQ(session->confirmedProbabilities(), offlineProbs);
        ASSERT_EQ(streamed.segments.size(), offline.segments.size());
        for (std::size_t i = 0; i < offline.segments.size(); ++i) {
            EXPECT_EQ(streamed.segments[i].startTime, offline.segments[i].startTime);
            EXPECT_EQ(streamed.segments[i].endTime, offline.segments[i].endTime);
        }
    }

    // A tensor under "encoder." that names no parameter is left over; one under another
    // prefix is ignored (it sorts first, so it would be the one named).
    {
        auto weights = MLXCommon::Safetensors::read(bundle / "model.safetensors");
        weights.emplace("decoder.unused", Array::zeros({4}));
        weights.emplace("encoder.layers.0.attn.extra", Array::zeros({4}));
        const auto edited = dir.path() / "edited";
        std::filesystem::create_directories(edited);
        std::filesystem::copy_file(bundle / "config.json", edited / "config.json");
        VADTestSupport::writeSafetensors(edited / "model.safetensors", weights);
        weights.clear();
        EXPECT_EQ(TestSupport::errorText([&] { Nemotron3MLXBackend b(edited); }),
                  "Incompatible Nemotron 3 weights: unused tensor encoder.layers.0.attn.extra");
    }
}
