#pragma once
// A scripted stand-in for the Qwen3-ASR recogniser, and a loader that hands it out.

#include "Qwen3ASR/Qwen3ASRModel.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

struct FakeQwen3ASRState {
    bool loaded = true;
    bool hasTextDecoder = true;
    std::string text = "テスト";
    std::vector<std::string> texts;  // when set, the answers of the first calls in order; `text` after them
    std::exception_ptr transcribeError;  // thrown by transcribe when set

    // What the model saw.
    std::vector<Qwen3ASR::Qwen3DecodingOptions> options;
    std::vector<std::size_t> sampleCounts;
    std::vector<int> sampleRates;
    int unloadCalls = 0;
};

class FakeQwen3ASRModel final : public Qwen3ASR::Qwen3ASRModel {
public:
    explicit FakeQwen3ASRModel(std::shared_ptr<FakeQwen3ASRState> state) : state_(std::move(state)) {}

    bool isLoaded() const override { return state_->loaded; }
    const Qwen3ASR::Qwen3TextDecoder* textDecoder() const override {
        return state_->hasTextDecoder ? &decoder_ : nullptr;
    }
    std::string transcribeCheckingCancellation(std::span<const float> audio, int sampleRate,
                                               const Qwen3ASR::Qwen3DecodingOptions& options,
                                               std::stop_token cancellation) override;
    void unload() noexcept override;

private:
    std::shared_ptr<FakeQwen3ASRState> state_;
    Qwen3ASR::Qwen3TextDecoder decoder_;
};

struct FakeQwen3ASRLoaderCall {
    std::string modelId;
    std::filesystem::path cacheDir;
    bool offlineMode = false;
    bool hadProgressHandler = false;
};

// Each call records itself, then throws `error` when set, else returns a model on `model`.
struct FakeQwen3ASRLoader {
    std::shared_ptr<FakeQwen3ASRState> model = std::make_shared<FakeQwen3ASRState>();
    std::exception_ptr error;
    std::shared_ptr<std::vector<FakeQwen3ASRLoaderCall>> calls =
        std::make_shared<std::vector<FakeQwen3ASRLoaderCall>>();

    Qwen3ASR::Qwen3ASRModelLoader loader() const;
};

} // namespace TestSupport
