#pragma once
// Compiled-model stand-ins computed by our own CPU networks, for proving the glue
// around the compiled models numerically:
// - an encoder that runs a Qwen3AudioEncoder on the first "mel_length" frames of
//   "mel" and pads "audio_embeddings" to 390 rows;
// - the token embedding and the two stateful decoder halves over a QuantizedTextModel,
//   whose state holds S cache positions written at the rows' "positions" and whose
//   attention follows "attention_mask";
// - an aligner "text_decoder": a float decoder and the classify head over all T rows.
//
//   auto half1 = std::make_shared<StandInDecoderHalf>(decoder, 0, 1, false, 1024);
//
// The networks are borrowed: they must outlive the stand-ins. One call at a time.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "AudioCommon/CoreMLModel.h"
#include "MLXCommon/Layers.h"
#include "Qwen3ASR/AudioEncoder.h"
#include "Qwen3ASR/FloatTextDecoder.h"
#include "Qwen3ASR/TextDecoder.h"

namespace TestSupport {

// A call the stand-in cannot honour (rows not in order, a row seeing unwritten positions).
class StandInContractError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class StandInEncoder : public AudioCommon::MLModel {
public:
    StandInEncoder(Qwen3ASR::Qwen3AudioEncoder& encoder,
                   AudioCommon::MLMultiArrayDataType outputType = AudioCommon::MLMultiArrayDataType::float32)
        : encoder_(encoder), outputType_(outputType) {}
    AudioCommon::MLFeatureProvider prediction(const AudioCommon::MLFeatureProvider& inputs) override;
    int calls = 0;

private:
    Qwen3ASR::Qwen3AudioEncoder& encoder_;
    AudioCommon::MLMultiArrayDataType outputType_;
};

class StandInEmbedding : public AudioCommon::MLModel {
public:
    explicit StandInEmbedding(const Qwen3ASR::QuantizedTextModel& decoder) : decoder_(decoder) {}
    AudioCommon::MLFeatureProvider prediction(const AudioCommon::MLFeatureProvider& inputs) override;

private:
    const Qwen3ASR::QuantizedTextModel& decoder_;
};

// The key/value cache of one half: S positions, and which of them real rows wrote.
class StandInCacheState : public AudioCommon::MLState {
public:
    StandInCacheState(const Qwen3ASR::QuantizedTextModel& decoder, std::int64_t positions);
    Qwen3ASR::KVCache cache;
    std::vector<bool> real;         // written by a row that can be attended to
    std::vector<int> scratchWrites;  // per position, writes by fully masked rows
};

class StandInDecoderHalf : public AudioCommon::MLModel {
public:
    // Layers [firstLayer, endLayer); the last half adds the final norm and the head and
    // gives "logits" [1, 1, V] of the chunk's last row, the first gives "hidden_state".
    StandInDecoderHalf(const Qwen3ASR::QuantizedTextModel& decoder, std::int64_t firstLayer, std::int64_t endLayer,
                       bool last, std::int64_t maxSeqLength,
                       AudioCommon::MLMultiArrayDataType logitsType = AudioCommon::MLMultiArrayDataType::float32);
    AudioCommon::MLFeatureProvider prediction(const AudioCommon::MLFeatureProvider& inputs) override;
    AudioCommon::MLFeatureProvider prediction(const AudioCommon::MLFeatureProvider& inputs,
                                              AudioCommon::MLState& state) override;
    std::shared_ptr<AudioCommon::MLState> makeState() override;
    int calls = 0;

private:
    const Qwen3ASR::QuantizedTextModel& decoder_;
    std::int64_t first_, end_;
    bool last_;
    std::int64_t positions_;
    AudioCommon::MLMultiArrayDataType logitsType_;
};

class StandInAlignerDecoder : public AudioCommon::MLModel {
public:
    StandInAlignerDecoder(const Qwen3ASR::ForcedAlignerTextDecoding& decoder, const MLXCommon::Linear& classifyHead,
                          std::int64_t fixedT, std::int64_t hidden,
                          AudioCommon::MLMultiArrayDataType logitsType = AudioCommon::MLMultiArrayDataType::float32);
    AudioCommon::MLFeatureProvider prediction(const AudioCommon::MLFeatureProvider& inputs) override;
    AudioCommon::MLModelDescription modelDescription() const override;

private:
    const Qwen3ASR::ForcedAlignerTextDecoding& decoder_;
    const MLXCommon::Linear& head_;
    std::int64_t fixedT_, hidden_;
    AudioCommon::MLMultiArrayDataType logitsType_;
};

} // namespace TestSupport
