/*
 * Turns audio into text by running a compiled encoder and a compiled decoder in sequence. Samples
 * are brought to 16 kHz and turned into mel features, the encoder makes embedding rows of them,
 * and `decode` feeds prompt and rows into the decoder's cache before picking tokens greedily. The
 * two `transcribe` paths differ in whether features and embeddings pass through MLX arrays; both
 * share `decode`, which resets the one decoder cache, so calls must not overlap. The overloads
 * without a token limit turn exceptions into text.
 */
#include "Qwen3ASR/CoreMLASRModel.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "Qwen3ASR/Decoding.h"

namespace Qwen3ASR {

using AudioCommon::AudioModelError;

namespace {

// Seconds on a monotonic clock with an arbitrary origin; only differences between two readings
// mean anything.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Only the exact value "1" turns profiling on. The variable is read again on each call, so no
// restart of the model is needed.
bool profileEnabled() {
    const char* value = std::getenv("COREML_ASR_PROFILE");
    return value && std::strcmp(value, "1") == 0;
}

std::vector<float> at16k(std::span<const float> audio, int sampleRate) {
    std::vector<float> samples(audio.begin(), audio.end());
    if (sampleRate == 16000) return samples;
    return AudioCommon::AudioFileLoader::resample(samples, sampleRate, 16000);
}

// Runs before any audio work. `decode` produces its first token unconditionally, so a limit below
// 1 could not be honoured there.
void requireTokens(int maxTokens) {
    if (maxTokens < 1) {
        throw AudioModelError::inferenceFailed("CoreML ASR", "maxTokens must be at least 1, got " + std::to_string(maxTokens));
    }
}

} // namespace

// Clock readings at the stage boundaries: `t2` after encoding, `t3` after the prompt prefix, `t4`
// after the audio rows, `t5` after the suffix.
struct CoreMLASRModel::Timings {
    double t2 = 0, t3 = 0, t4 = 0, t5 = 0;
};

CoreMLASRModel::CoreMLASRModel(std::unique_ptr<CoreMLASREncoder> e, std::unique_ptr<CoreMLTextDecoder> d)
    : encoder(std::move(e)), decoder(std::move(d)) {}

void CoreMLASRModel::warmUp() {
    // The buffer has the full padded length, while the call declares only 100 real frames. The
    // output is discarded; only the model run matters.
    const std::vector<float> zeros(static_cast<std::size_t>(128 * CoreMLASREncoder::paddedMelLength), 0.0f);
    (void)encoder->encodeRaw(zeros, 128, 100);
    decoder->warmUp();
}

std::string CoreMLASRModel::durationText(double seconds) {
    // The shortest form of a double takes at most 24 characters, so 64 always suffice and the
    // error code needs no check.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    std::string text(buffer, result.ptr);
    // Whole numbers come out without a point, so 5 becomes "5.0". Text such as "12.5", "1e+20",
    // "inf" or "nan" contains one of these characters and stays as it is.
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

// The order of the calls is the order of the sequence in the cache: reset, prefix, audio rows,
// suffix. Moving one changes the context that the later tokens see.
std::vector<std::int32_t> CoreMLASRModel::decode(const std::function<std::vector<float>()>& audioRows, std::int64_t count,
                                   const std::optional<std::string>& language, int maxTokens, Timings* timings) {
    decoder->resetCache();
    const PromptTokenIds prompt = buildPromptTokenIds(language, std::nullopt, tokenizer_.get());
    decoder->decoderPrefillTokens(prompt.prefix);
    if (timings) timings->t3 = now();
    // Asked for only now, so the cost of converting the embeddings falls between `t3` and `t4` and
    // is reported as audio prefill.
    const std::vector<float> rows = audioRows();
    const std::int64_t t = decoder->prefillBatchSize();
    for (std::int64_t offset = 0; offset < count;) {
        // The last chunk may be short: 300 rows with a batch of 128 go in as 128, 128 and 44. With
        // a count of 0 the loop does nothing.
        const std::int64_t r = std::min(count - offset, t);
        decoder->decoderPrefill(rows, offset, r);
        offset += r;
    }
    if (timings) timings->t4 = now();
    // The suffix ends the prompt, so its logits predict the first generated token.
    const auto logits = decoder->decoderPrefillTokens(prompt.suffix);
    if (timings) timings->t5 = now();

    constexpr std::int32_t stop = Qwen3ASRTokens::eosTokenId;
    std::int32_t first = decoder->argmax(logits);
    // An immediate stop is not accepted at once: the choice is made again with the stop token
    // passed to `argmax`.
    if (first == stop) first = decoder->argmax(logits, stop);
    std::vector<std::int32_t> tokens{first};
    // The limit counts the first token, so `maxTokens` of 1 returns without a decoder step. A stop
    // token ends the loop but stays in the list, and the last token is never fed back.
    while (tokens.back() != stop && static_cast<int>(tokens.size()) < maxTokens) {
        tokens.push_back(decoder->argmax(decoder->decoderStep(decoder->embed(tokens.back()))));
    }
    return tokens;
}

std::string CoreMLASRModel::transcribe(std::span<const float> audio, int sampleRate,
                                       const std::optional<std::string>& language, int maxTokens) {
    requireTokens(maxTokens);
    const bool profile = profileEnabled();
    const double t0 = now();
    const std::vector<float> samples = at16k(audio, sampleRate);
    const MLXCommon::Array mel = featureExtractor.extractFeatures(samples);
    const double t1 = now();
    const std::vector<float> melValues = mel.toFloats();
    const auto encoded = encoder->encodeRaw(melValues, mel.dim(0), mel.dim(1));
    const MLXCommon::Array embeddings = CoreMLASREncoder::multiArrayToArray(encoded.embeddings);
    Timings timings;
    timings.t2 = now();
    const std::int64_t n = encoded.outputLength;
    // `t2` is taken before this call, so the conversion inside the lambda is not counted as
    // encoder time. The timings are collected even when profiling is off.
    const auto tokens = decode([&] { return embeddings.toFloats(); }, n, language, maxTokens, &timings);
    if (profile) {
        const auto generated = static_cast<int>(tokens.size());
        // Uses the caller's samples and rate, not the resampled copy: 220500 samples at 44100 Hz
        // print as "5.0".
        std::cout << "[COREML-ASR-PROFILE] audio="
                  << durationText(static_cast<double>(audio.size()) / static_cast<double>(sampleRate))
                  << "s gen=" << generated << std::endl;
        const double t6 = now();
        const double audioMs = (timings.t4 - timings.t3) * 1000, genMs = (t6 - timings.t5) * 1000;
        char line[512];
        // The per-token figures divide by at least 1, so audio that yields no rows prints a figure
        // instead of dividing by zero. With 200 ms over 50 rows the audio figure is 4.0.
        std::snprintf(line, sizeof line,
                      "[COREML-ASR-PROFILE] mel=%.0fms encoder=%.0fms prefix=%.0fms audio_prefill=%.0fms(%dtok→%.1fms/tok) "
                      "suffix=%.0fms gen=%.0fms(%dtok→%.1fms/tok) total=%.0fms",
                      (t1 - t0) * 1000, (timings.t2 - t1) * 1000, (timings.t3 - timings.t2) * 1000, audioMs,
                      static_cast<int>(n), audioMs / static_cast<double>(std::max<std::int64_t>(n, 1)),
                      (timings.t5 - timings.t4) * 1000, genMs, generated, genMs / std::max(generated, 1),
                      (t6 - t0) * 1000);
        std::cout << line << std::endl;
    }
    return decodeTranscript(tokens, tokenizer_.get());
}

// Follows the same steps as `transcribe`, but features and embeddings stay in plain float buffers,
// and no timings are taken.
std::string CoreMLASRModel::transcribeWithoutMLX(std::span<const float> audio, int sampleRate,
                                                 const std::optional<std::string>& language, int maxTokens) {
    requireTokens(maxTokens);
    const std::vector<float> samples = at16k(audio, sampleRate);
    const MelFeatures mel = featureExtractor.extractFeaturesRaw(samples);
    const auto encoded = encoder->encodeRaw(mel.data, mel.melBins, mel.timeFrames);
    const std::int64_t n = encoded.outputLength;
    return decodeTranscript(
        decode([&] { return decoder->audioEmbeddingsToFloatArray(encoded.embeddings, n); }, n, language, maxTokens,
               nullptr),
        tokenizer_.get());
}

namespace {
// The work runs inside the `try`, so failures in resampling, encoding or decoding all become text.
// Anything not derived from `std::exception` still propagates.
template <class F>
std::string orErrorText(F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        return std::string("[CoreML error: ") + e.what() + "]";
    }
}
} // namespace

std::string CoreMLASRModel::transcribe(const std::vector<float>& audio, int sampleRate,
                                       const std::optional<std::string>& language) {
    return orErrorText([&] { return transcribe(std::span<const float>(audio), sampleRate, language, 448); });
}

std::string CoreMLASRModel::transcribeBackgroundSafe(const std::vector<float>& audio, int sampleRate,
                                                     const std::optional<std::string>& language) {
    return orErrorText([&] { return transcribeWithoutMLX(audio, sampleRate, language, 448); });
}

std::unique_ptr<CoreMLASRModel> CoreMLASRModel::fromPretrained(
    const std::string& encoderModelId, const std::string& decoderModelId, const std::string& tokenizerModelId,
    AudioCommon::MLComputeUnits encoderUnits, AudioCommon::MLComputeUnits decoderUnits,
    const std::optional<std::filesystem::path>& cacheDir, bool offlineMode, const CoreMLProgressHandler& progress,
    const CoreMLRuntime& runtime) {
    // Maps a part's own 0 to 1 progress into its share of the whole: the decoder at 0.5 reports
    // 0.3 + 0.5 * 0.5 = 0.55. The handler refers to `progress` by reference, so it must not
    // outlive this call.
    const auto scaled = [&](double from, double span) -> CoreMLProgressHandler {
        if (!progress) return {};
        return [&progress, from, span](double p, const std::string& status) { progress(from + span * p, status); };
    };
    reportProgress(progress, 0.0, "Loading CoreML encoder...");
    auto encoder = CoreMLASREncoder::fromPretrained(encoderModelId, encoderUnits, cacheDir, offlineMode, scaled(0.0, 0.3),
                                                    runtime);
    reportProgress(progress, 0.3, "Loading CoreML decoder...");
    auto decoder = CoreMLTextDecoder::fromPretrained(decoderModelId, decoderUnits, cacheDir, offlineMode,
                                                     scaled(0.3, 0.5), runtime);
    reportProgress(progress, 0.8, "Loading tokenizer...");
    const std::filesystem::path folder = coreMLModelFolder(tokenizerModelId, cacheDir);
    AudioCommon::HuggingFaceDownloader::downloadWeights(tokenizerModelId, folder,
                                                        {"vocab.json", "merges.txt", "tokenizer_config.json"},
                                                        offlineMode);
    auto model = std::make_unique<CoreMLASRModel>(std::move(encoder), std::move(decoder));
    // Without a vocabulary file the model is still returned, with a null tokenizer that is handed
    // on as such to the prompt builder and the transcript decoder.
    if (std::filesystem::exists(folder / "vocab.json")) {
        auto tokenizer = std::make_shared<AudioCommon::Qwen3Tokenizer>();
        tokenizer->load(folder / "vocab.json");
        model->tokenizer_ = std::move(tokenizer);
    }
    reportProgress(progress, 1.0, "Ready");
    return model;
}

} // namespace Qwen3ASR
