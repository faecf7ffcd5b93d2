/*
 * Answers recogniser calls from a shared scripted state instead of running a model, so a test sets
 * the outcome and later inspects what was passed in. The loader's function puts that same state
 * behind a new model on each successful call.
 */
#include "support/FakeQwen3ASRModel.h"

namespace TestSupport {

std::string FakeQwen3ASRModel::transcribeCheckingCancellation(std::span<const float> audio, int sampleRate,
                                                              const Qwen3ASR::Qwen3DecodingOptions& options,
                                                              std::stop_token) {
    state_->options.push_back(options);
    state_->sampleCounts.push_back(audio.size());
    state_->sampleRates.push_back(sampleRate);
    if (state_->transcribeError) std::rethrow_exception(state_->transcribeError);
    // Calls that threw were recorded too, so they use up an index. With two entries in texts,
    // calls 0 and 1 get them and call 2 gets text.
    const std::size_t call = state_->sampleCounts.size() - 1;
    return call < state_->texts.size() ? state_->texts[call] : state_->text;
}

void FakeQwen3ASRModel::unload() noexcept {
    ++state_->unloadCalls;
    state_->loaded = false;
}

Qwen3ASR::Qwen3ASRModelLoader FakeQwen3ASRLoader::loader() const {
    // error is copied when loader() runs, so setting it later doesn't affect this function, while
    // changes to the shared state do.
    return [state = model, error = error, calls = calls](const std::string& modelId,
                                                         const std::filesystem::path& cacheDir, bool offlineMode,
                                                         const Qwen3ASR::ProgressHandler& progress)
               -> std::unique_ptr<Qwen3ASR::Qwen3ASRModel> {
        calls->push_back({modelId, cacheDir, offlineMode, static_cast<bool>(progress)});
        if (error) std::rethrow_exception(error);
        return std::make_unique<FakeQwen3ASRModel>(state);
    };
}

} // namespace TestSupport
