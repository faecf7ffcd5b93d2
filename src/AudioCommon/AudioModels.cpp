/*
 * Supplies the shared behaviour behind the model interfaces: a default transcription result, a
 * one-chunk stream around blocking synthesis, and a convenience push for recognition sessions.
 */
#include "AudioCommon/AudioModels.h"

#include <thread>

namespace AudioCommon {

StreamingRecognitionError::StreamingRecognitionError(int expected, int actual)
    : std::runtime_error("Streaming recognizer expects " + std::to_string(expected) + " Hz audio, received " +
                         std::to_string(actual) + " Hz"),
      expected_(expected), actual_(actual) {}

StreamingRecognitionError StreamingRecognitionError::sampleRateMismatch(int expected, int actual) {
    return StreamingRecognitionError(expected, actual);
}

TranscriptionResult SpeechRecognitionModel::transcribeWithLanguage(const std::vector<float>& audio, int sampleRate,
                                                                   const std::optional<std::string>& language) {
    // The language is only passed on to transcribe(); the result leaves it absent even when the
    // caller gave one.
    return TranscriptionResult{transcribe(audio, sampleRate, language), std::nullopt, 0.0f, std::nullopt};
}

AsyncStream<AudioChunk> generateStream(const std::shared_ptr<SpeechGenerationModel>& model, const std::string& text,
                                       const std::optional<std::string>& language) {
    // Read on the caller's thread, so an exception from it reaches the caller directly and not
    // through the stream.
    const int rate = model->sampleRate();
    auto [stream, feed] = AsyncStream<AudioChunk>::make();
    // The detached thread can outlive this call, so it owns copies of the texts and a shared
    // reference that keeps the model alive.
    std::thread([model, text, language, rate, feed = feed] {
        try {
            auto samples = model->generate(text, language);
            feed.yield(AudioChunk{std::move(samples), rate, 0, true, std::nullopt, {}});
            feed.finish();
        } catch (...) {
            feed.finish(std::current_exception());
        }
    }).detach();
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(stream);
}

std::vector<StreamingRecognitionUpdate> StreamingRecognitionSession::push(std::vector<float> samples, int sampleRate,
                                                                          std::int64_t frameIndex, bool isFinal) {
    return push(CapturedAudioChunk{std::move(samples), sampleRate, std::nullopt, frameIndex, isFinal});
}

} // namespace AudioCommon
