/*
 * Loads a speech recogniser and turns audio samples into text. The model id alone picks the size
 * and bit width, from which the configurations and the cache limit follow; fromPretrained then
 * fetches the files, fills the networks and takes a lease on the cache limit. A transcription
 * passes through feature extraction, the audio encoder and the text decoder's generation loop,
 * with a cancellation check handed along the way. The public entry points test the loaded flag and
 * the audio before they reach the shared transcribe, which does not test them again. After unload
 * the object remains but refuses to work.
 */
#include "Qwen3ASR/Recogniser.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioLog.h"
#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "MLXCommon/CommonWeightLoader.h"
#include "MLXCommon/Memory.h"
#include "MLXCommon/MetalBudget.h"
#include "Platform/Cancellation.h"
#include "Qwen3ASR/WeightLoader.h"

namespace Qwen3ASR {

using AudioCommon::AudioModelError;
using MLXCommon::Array;

namespace ASRModelSizes {

// Any id without "1.7B" or "1.7b" counts as small, including one that names no size at all.
ASRModelSize detect(const std::string& id) {
    return id.find("1.7B") != std::string::npos || id.find("1.7b") != std::string::npos ? ASRModelSize::large
                                                                                          : ASRModelSize::small;
}

// Searches a lower-cased copy, so "8Bit" and "8-BIT" count too. When no width is named, the size
// decides: 8 for large and 4 for small, the same widths the default ids carry.
int detectBits(const std::string& id) {
    std::string lower = id;
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, which plain char could yield for non-ASCII bytes.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto has = [&](const char* a, const char* b) {
        return lower.find(a) != std::string::npos || lower.find(b) != std::string::npos;
    };
    if (has("8bit", "8-bit")) return 8;
    if (has("5bit", "5-bit")) return 5;
    if (has("4bit", "4-bit")) return 4;
    return detect(id) == ASRModelSize::large ? 8 : 4;
}

std::string defaultModelId(ASRModelSize size) {
    return size == ASRModelSize::large ? "quarnel/Qwen3-ASR-1.7B-MLX-8bit" : "quarnel/Qwen3-ASR-0.6B-MLX-4bit";
}

const Qwen3AudioEncoderConfig& audioConfig(ASRModelSize size) {
    return size == ASRModelSize::large ? Qwen3AudioEncoderConfig::large() : Qwen3AudioEncoderConfig::small();
}

// A width other than 8 or 5 gets the plain configuration of that size.
const TextDecoderConfig& textConfig(ASRModelSize size, int bits) {
    const bool large = size == ASRModelSize::large;
    if (bits == 8) return large ? TextDecoderConfig::large8bit() : TextDecoderConfig::small8bit();
    if (bits == 5) return large ? TextDecoderConfig::large5bit() : TextDecoderConfig::small5bit();
    return large ? TextDecoderConfig::large() : TextDecoderConfig::small();
}

// Large models get a quarter of the memory, counting at most 16 GiB, so never over 4 GiB; small
// ones an eighth of at most 8 GiB, so never over 1 GiB. With 8 GiB of memory that makes 2 GiB and
// 1 GiB.
std::int64_t cacheCeiling(ASRModelSize size, std::uint64_t physical) {
    constexpr std::uint64_t GiB = 1ull << 30;
    return size == ASRModelSize::large ? static_cast<std::int64_t>(std::min(physical, 16 * GiB) / 4)
                                       : static_cast<std::int64_t>(std::min(physical, 8 * GiB) / 8);
}

} // namespace ASRModelSizes

namespace MLX {

// Switches on the n-gram ban for long input, unless the caller has chosen a size already. The
// comparison is strict: exactly 15 s stays as it is, while 256000 samples at 16000 Hz are 16 s and
// get the size 3 under the default options. A rate below 1 counts as no duration, which avoids
// dividing by zero.
Qwen3DecodingOptions effectiveOptions(const Qwen3DecodingOptions& options, std::size_t samples, int rate) {
    const double duration = rate < 1 ? 0.0 : static_cast<double>(samples) / rate;
    Qwen3DecodingOptions out = options;
    if (options.longInputThresholdSeconds < duration && options.noRepeatNgramSize == 0 &&
        options.longInputNoRepeatNgramSize > 0) {
        out.noRepeatNgramSize = options.longInputNoRepeatNgramSize;
    }
    return out;
}

std::string missingDecoderText(const MLXCommon::Shape& shape) {
    return "[Audio encoded: " + MLXCommon::shapeText(shape) + "] - Text decoder not loaded";
}

// Only builds the error; the caller throws it. The exception pointer has to be captured inside the
// catch block, where the mismatch is still the current exception.
AudioModelError bitWidthMismatch(const std::string& modelId, const std::filesystem::path& folder,
                                 std::exception_ptr mismatch) {
    const bool large = ASRModelSizes::detect(modelId) == ASRModelSize::large;
    // The mismatch is the underlying error, which the description appends once.
    return AudioModelError::modelLoadFailed(modelId,
                                            "the weights in " + folder.string() + " are not " +
                                                std::to_string(ASRModelSizes::detectBits(modelId)) + "-bit " +
                                                (large ? "1.7B" : "0.6B") + " weights",
                                            std::move(mismatch));
}

// Builds the encoder but no text decoder, which loadComponents adds later. Until then the shared
// transcribe answers with missingDecoderText.
Qwen3ASRModel::Qwen3ASRModel(const Qwen3AudioEncoderConfig& audioConfig, const TextDecoderConfig& textConfig)
    : audioEncoder_(audioConfig), textConfig_(textConfig) {}

std::unique_ptr<Qwen3ASRModel> Qwen3ASRModel::fromPretrained(const std::string& modelId,
                                                             const std::optional<std::filesystem::path>& cacheDir,
                                                             bool offlineMode, const LoadProgressHandler& progress) {
    const auto report = [&](double fraction, const std::string& status) {
        if (progress) progress(fraction, status);
    };
    report(0.0, "Downloading model...");
    const ASRModelSize size = ASRModelSizes::detect(modelId);
    const int bits = ASRModelSizes::detectBits(modelId);
    const auto physical = static_cast<std::uint64_t>(MLXCommon::Memory::deviceInfo().memorySize);
    // The division drops the fraction, so a machine reporting 23.9 GiB counts as 23 and is warned.
    if (size == ASRModelSize::large && physical / (1ull << 30) < 24) Qwen3ASRMemory::emitLargeRAMWarning(physical);
    // Taken before anything is loaded, as the baseline for the difference logged at the end.
    const auto before = Qwen3ASRMemory::snapshot();

    const std::filesystem::path folder =
        cacheDir ? *cacheDir : AudioCommon::HuggingFaceDownloader::getCacheDirectory(modelId, std::nullopt, "sorvelin");
    AudioCommon::HuggingFaceDownloader::DownloadOptions download;
    download.retryDelaysSeconds = std::vector<int>{};
    AudioCommon::HuggingFaceDownloader::downloadWeights(
        modelId, folder, {"vocab.json", "merges.txt", "tokenizer_config.json"}, offlineMode, download,
        [&](double f) { report(0.8 * f, "Downloading weights..."); });

    auto model = std::make_unique<Qwen3ASRModel>(ASRModelSizes::audioConfig(size), ASRModelSizes::textConfig(size, bits));
    // Only a packing mismatch is translated here; other loading errors pass through unchanged.
    try {
        model->loadComponents(folder, progress);
    } catch (const MLXCommon::QuantizedWeightMismatch&) {
        // The identifier names the bit width; weights packed otherwise would decode garbage.
        throw bitWidthMismatch(modelId, folder, std::current_exception());
    }

    // Comes after the weights are in place, so a load that failed above has not acquired a lease.
    MLXCommon::MetalBudget::pinMemory(0.9);
    model->lease_ = Qwen3ASRCacheLimitCoordinator::shared().acquire(ASRModelSizes::cacheCeiling(size, physical));
    const auto after = Qwen3ASRMemory::snapshot();
    const auto& log = AudioCommon::AudioLog::modelLoading();
    log.info(Qwen3ASRMemory::formatSnapshot(before, "pre-load"));
    log.info(Qwen3ASRMemory::formatSnapshot(after, "post-load"));
    char delta[64];
    // Memory in use may also have shrunk between the snapshots; the difference is then shown as 0
    // rather than as a negative number. The divisor is 1024 times 1024 bytes.
    std::snprintf(delta, sizeof delta, "%.0f MB", static_cast<double>(std::max<std::int64_t>(0, after.active - before.active)) / 1048576.0);
    log.info(std::string("[Qwen3ASR][mem] load delta (active): ") + delta);
    report(1.0, "Ready");
    return model;
}

// Continues the progress at 0.8, where the download ended, and leaves the final 1.0 to the caller.
// A missing vocabulary is tolerated: generateText is then handed a null tokenizer.
void Qwen3ASRModel::loadComponents(const std::filesystem::path& folder, const LoadProgressHandler& progress) {
    const auto report = [&](double fraction, const std::string& status) {
        if (progress) progress(fraction, status);
    };
    report(0.8, "Loading tokenizer...");
    if (std::filesystem::exists(folder / "vocab.json")) {
        auto tokenizer = std::make_shared<AudioCommon::Qwen3Tokenizer>();
        tokenizer->load(folder / "vocab.json");
        tokenizer_ = std::move(tokenizer);
    }
    report(0.85, "Loading audio encoder weights...");
    WeightLoader::loadWeights(audioEncoder_, folder);
    report(0.92, "Loading text decoder weights...");
    textDecoder_ = std::make_unique<QuantizedTextModel>(textConfig_);
    WeightLoader::loadTextDecoderWeights(*textDecoder_, folder);
    // Must follow the weights, since it works on the decoder as loaded.
    textDecoder_->prepare();
}

// The encoder takes a batch, so the two-dimensional features gain a leading 1, and the rows it
// returns gain one again for the decoder. The check in between lets a stop take effect before the
// encoder starts.
Array Qwen3ASRModel::encode(std::span<const float> audio, int rate, const CancellationCheck& check) {
    const Array features = featureExtractor_.process(audio, rate);
    check();
    const Array rows = audioEncoder_(features.reshaped({1, features.dim(0), features.dim(1)}));
    return rows.reshaped({1, rows.dim(0), rows.dim(1)});
}

// Expects a loaded model and audio that unusableAudio accepts; both callers make sure of that. The
// first check comes before any work is done.
std::string Qwen3ASRModel::transcribe(std::span<const float> audio, int rate, const Qwen3DecodingOptions& options,
                                      const CancellationCheck& check) {
    check();
    // Uses the sample count and rate as given, so the duration does not depend on the later
    // conversion to another rate.
    const Qwen3DecodingOptions effective = effectiveOptions(options, audio.size(), rate);
    const Array embeds = encode(audio, rate, check);
    if (!textDecoder_) return missingDecoderText(embeds.shape());
    // The cache is cleared on success and on failure alike. Rethrowing keeps the original
    // exception, so a cancellation still reaches the caller as one.
    try {
        std::string text = generateText(embeds, *textDecoder_, tokenizer_.get(), options.language, options.maxTokens,
                                        options.context, effective, check);
        MLXCommon::Memory::clearCache();
        return text;
    } catch (...) {
        MLXCommon::Memory::clearCache();
        throw;
    }
}

// Returns the reason for a refusal, or nothing when the audio can be used. The rate is tested
// first because the last test divides by it. Empty audio passes the finiteness test, which has
// nothing to look at, and is refused as too short. At 48000 Hz the shortest accepted clip has 480
// samples, which make 160 at 16 kHz.
std::optional<std::string> unusableAudio(std::span<const float> audio, int rate) {
    if (rate < 1) return "the sample rate " + std::to_string(rate) + " Hz is not positive";
    // Checked on the count as given, before any resampling: a low declared rate would
    // otherwise turn a short clip into hours at 16 kHz.
    if (static_cast<std::uint64_t>(audio.size()) > maximumAudioSeconds * static_cast<std::uint64_t>(rate)) {
        return "the audio is longer than " + std::to_string(maximumAudioSeconds / 60) + " minutes";
    }
    if (!std::all_of(audio.begin(), audio.end(), [](float v) { return std::isfinite(v); })) {
        return "the audio holds samples that are not finite numbers";
    }
    // Less than one feature frame after conversion to 16 kHz.
    if (static_cast<double>(audio.size()) * 16000.0 / rate < 160.0) return "the audio is shorter than 10 ms";
    return std::nullopt;
}

std::string Qwen3ASRModel::transcribeCheckingCancellation(std::span<const float> audio, int rate,
                                                          const Qwen3DecodingOptions& options, std::stop_token stop) {
    // Holds the token by reference, which is valid because the check is used only during this
    // call. Being called first, it lets a cancellation win over the errors for an unloaded model
    // or unusable audio.
    const CancellationCheck check = [&stop] { Platform::throwIfStopRequested(stop); };
    check();
    if (!isLoaded_) throw AudioModelError::inferenceFailed("transcription", "the model has been unloaded");
    if (const auto reason = unusableAudio(audio, rate)) throw AudioModelError::inferenceFailed("transcription", *reason);
    return transcribe(audio, rate, options, check);
}

// An unloaded model or unusable audio gives an empty string here instead of an exception. Errors
// raised during the transcription itself still propagate.
std::string Qwen3ASRModel::transcribe(std::span<const float> audio, int rate, const Qwen3DecodingOptions& options) {
    if (!isLoaded_ || unusableAudio(audio, rate)) return {};
    return transcribe(audio, rate, options, CancellationCheck([] {}));
}

// Options not passed keep their defaults, so the n-gram ban for long input applies here too.
std::string Qwen3ASRModel::transcribe(std::span<const float> audio, int rate, const std::optional<std::string>& language,
                                      int maxTokens, const std::optional<std::string>& context) {
    Qwen3DecodingOptions options;
    options.language = language;
    options.maxTokens = maxTokens;
    options.context = context;
    return transcribe(audio, rate, options);
}

std::string Qwen3ASRModel::transcribe(const std::vector<float>& audio, int rate,
                                      const std::optional<std::string>& language) {
    // 448 repeats the default of maxTokens in Qwen3DecodingOptions; the two should change
    // together.
    return transcribe(std::span<const float>(audio), rate, language, 448, std::nullopt);
}

// A second call returns at once, so the lease is released only once. The catch is needed because
// an exception leaving a noexcept function ends the program, and the lease and the flag must be
// dealt with even when clearing fails.
void Qwen3ASRModel::unload() noexcept {
    if (!isLoaded_) return;
    try {
        audioEncoder_.clearParameters();
        // The decoder object stays, only its parameters go. After unloading, isLoaded_ and not the
        // pointer tells whether the model can be used.
        if (textDecoder_) textDecoder_->clearParameters();
    } catch (...) {
        // clearing only drops arrays; a failure leaves nothing worth reporting
    }
    if (lease_) {
        lease_->release();
        lease_.reset();
    }
    isLoaded_ = false;
}

// Counts the parameters of the encoder and decoder only; the tokenizer and cached buffers are not
// included.
std::int64_t Qwen3ASRModel::memoryFootprint() const {
    if (!isLoaded_) return 0;
    std::int64_t bytes = audioEncoder_.parameterMemoryBytes();
    if (textDecoder_) bytes += textDecoder_->parameterMemoryBytes();
    return bytes;
}

} // namespace MLX

} // namespace Qwen3ASR
