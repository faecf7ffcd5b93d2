#pragma once
// Shared pieces of the compiled-model tests: scripted encoder outputs, a scripted
// decoder trio that answers a list of next tokens, and the environment switches.
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Qwen3ASR/CoreMLTextDecoder.h"
#include "support/ScriptedCoreML.h"

namespace CoreMLTest {

using AudioCommon::MLFeatureProvider;
using AudioCommon::MLFeatureValue;
using AudioCommon::MLMultiArray;
using AudioCommon::MLMultiArrayDataType;
using TestSupport::multiArray;

// "audio_embeddings" [1, rows, hidden] holding row r, column c = r + c / 100, and "output_length".
inline MLFeatureProvider encoderOutputs(std::int64_t rows, std::int64_t hidden, std::optional<float> outputLength,
                                        MLMultiArrayDataType type = MLMultiArrayDataType::float32,
                                        std::int64_t rowPadding = 0) {
    std::vector<float> values;
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < hidden; ++c) values.push_back(static_cast<float>(r) + static_cast<float>(c) / 100);
    }
    MLFeatureProvider out{{"audio_embeddings", MLFeatureValue(multiArray({1, rows, hidden}, values, type, rowPadding))}};
    if (outputLength) out["output_length"] = MLFeatureValue(multiArray({1}, {*outputLength}, MLMultiArrayDataType::int32));
    return out;
}

// A one-hot logits vector [1, 1, vocab] for `token`, second best at `second`.
inline MLMultiArray oneHot(std::int64_t vocab, std::int32_t token, std::int32_t second = 0) {
    std::vector<float> v(static_cast<std::size_t>(vocab), 0.0f);
    v[static_cast<std::size_t>(second)] = 1.0f;
    v[static_cast<std::size_t>(token)] = 2.0f;
    return multiArray({1, 1, vocab}, v);
}

// Embedding, part 1 (echoes its rows) and part 2 (answers the scripted tokens in
// order, then the stop token), registered on a runtime.
struct ScriptedDecoder {
    static constexpr std::int64_t vocab = 152000;
    explicit ScriptedDecoder(std::int64_t hidden = 4) : hidden(hidden) {
        embedding = runtime->add("embedding", [this](const MLFeatureProvider& in, TestSupport::ScriptedState*) {
            const auto id = static_cast<float>(in.at("token_id").multiArrayValue->data<std::int32_t>()[0]);
            return MLFeatureProvider{
                {"embedding", MLFeatureValue(multiArray({1, 1, this->hidden}, std::vector<float>(this->hidden, id)))}};
        });
        part1 = runtime->add("decoder_part1", [](const MLFeatureProvider& in, TestSupport::ScriptedState*) {
            return MLFeatureProvider{{"hidden_state", in.at("input_embeds")}};
        });
        part2 = runtime->add("decoder_part2", [this](const MLFeatureProvider& in, TestSupport::ScriptedState*) {
            const auto& rows = *in.at("input_embeds").multiArrayValue;
            const float last = rows.data<float>()[(rows.shape()[1] - 1) * this->hidden];
            return MLFeatureProvider{{"logits", MLFeatureValue(oneHot(vocab, answer(part2Calls++, last), secondBest))}};
        });
    }
    // By default: token 0 until "<asr_text>" has been fed, then the scripted tokens
    // in order, then the stop token.
    std::int32_t generation(float lastRow) {
        if (lastRow == 151704.0f) generating = true;
        if (!generating) return 0;
        if (next.empty()) return 151645;
        const std::int32_t token = next.front();
        next.pop_front();
        return token;
    }
    // The models' answers refer to this object.
    ScriptedDecoder(const ScriptedDecoder&) = delete;
    ScriptedDecoder& operator=(const ScriptedDecoder&) = delete;

    std::unique_ptr<Qwen3ASR::CoreMLTextDecoder> make(std::int64_t s = 1024, std::int64_t t = 128) {
        return std::make_unique<Qwen3ASR::CoreMLTextDecoder>(embedding, part1, part2, s, vocab, hidden, t);
    }
    // Real rows of part 1's calls (rows not fully masked).
    std::vector<std::int64_t> realRowsPerCall() const {
        std::vector<std::int64_t> out;
        for (const auto& call : part1->calls) {
            const auto& mask = *call.inputs.at("attention_mask").multiArrayValue;
            const std::int64_t t = mask.shape()[2], s = mask.shape()[3];
            std::int64_t real = 0;
            for (std::int64_t i = 0; i < t; ++i) real += mask.data<float>()[i * s] == 0.0f;
            out.push_back(real);
        }
        return out;
    }

    std::int64_t hidden;
    std::shared_ptr<TestSupport::ScriptedMLRuntime> runtime = std::make_shared<TestSupport::ScriptedMLRuntime>();
    std::shared_ptr<TestSupport::ScriptedMLModel> embedding, part1, part2;
    std::deque<std::int32_t> next;
    std::int32_t secondBest = 0;
    bool generating = false;
    int part2Calls = 0;
    // The token part 2 answers for its call number and the value of the chunk's last row.
    std::function<std::int32_t(int call, float lastRow)> answer = [this](int, float lastRow) { return generation(lastRow); };
};

class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace CoreMLTest
