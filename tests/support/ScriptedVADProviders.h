#pragma once
// Scripted stand-ins for a voice-activity chunk provider and an end-of-turn provider:
// they answer from a list and record what they were given.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <vector>

#include "AudioCommon/AudioModels.h"

namespace TestSupport {

class ScriptedVADProvider : public AudioCommon::StreamingVADProvider {
public:
    // Chunk k answers script(k).
    explicit ScriptedVADProvider(std::function<float(std::size_t)> script, int chunkSize = 512, int sampleRate = 16000)
        : script_(std::move(script)), chunkSize_(chunkSize), sampleRate_(sampleRate) {}
    int inputSampleRate() const override { return sampleRate_; }
    int chunkSize() const override { return chunkSize_; }
    float processChunk(const std::vector<float>& chunk) override {
        chunks.push_back(chunk);
        return script_(chunks.size() - 1);
    }
    void resetState() override { ++resets; }

    std::vector<std::vector<float>> chunks;
    int resets = 0;

private:
    std::function<float(std::size_t)> script_;
    int chunkSize_;
    int sampleRate_;
};

class ScriptedTurnProvider : public AudioCommon::TurnCompletionProvider {
public:
    // Answers in turn, repeating the last; an empty list throws on every call.
    explicit ScriptedTurnProvider(std::vector<float> answers) : answers_(std::move(answers)) {}
    float turnCompleteProbability(const std::vector<float>& audio, int sampleRate) override {
        calls.push_back(audio);
        rates.push_back(sampleRate);
        if (answers_.empty()) throw std::runtime_error("turn model failed");
        return answers_[std::min(calls.size() - 1, answers_.size() - 1)];
    }

    std::vector<std::vector<float>> calls;
    std::vector<int> rates;

private:
    std::vector<float> answers_;
};

} // namespace TestSupport
