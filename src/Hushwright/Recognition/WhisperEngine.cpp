/*
 * Loads a GGML model into a whisper.cpp context and turns samples into text with it. load puts a
 * file through a validator, a bounds-checked walk of its layout, whisper.cpp's own loader and a
 * geometry comparison, and stores the context only when all of them pass. transcribe needs that
 * context: it settles the language first, runs the inference with the cancellation flag as abort
 * hook, then joins, repairs and validates the segment texts. Both detection and inference work on
 * the same context, which is why calls must not overlap.
 */
#include "Hushwright/Recognition/WhisperEngine.h"

#include "Hushwright/Recognition/TextEncoding.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <new>
#include <ggml.h>
#include <whisper.h>

#include "Hushwright/Recognition/WhisperLanguageSelection.h"
#include "Platform/Cancellation.h"
#include "VoiceCore/LanguageConstraintPolicy.h"

namespace Hushwright {

namespace {

// The application keeps no log; whisper.cpp's progress lines would only
// reach the terminal.
void silenceWhisperLog() {
    // The log callback is global to whisper.cpp, so setting it once covers each engine in the
    // process.
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr); });
}

// whisper.cpp's loader trusts every count and length in the file: a damaged
// file can make it allocate gigabytes or loop for billions of entries. This
// walks the same layout with bounds checks first (only the record headers
// are read; tensor data is skipped).
bool fileLayoutIsReadable(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const auto fileSize = static_cast<std::uint64_t>(in.tellg());
    in.seekg(0);
    // Valid only while the stream is good, because tellg returns -1 after a failure. The code
    // below keeps to this by returning as soon as a read or skip fails.
    auto remaining = [&] { return fileSize - static_cast<std::uint64_t>(in.tellg()); };
    auto i32 = [&](std::int32_t& v) { return static_cast<bool>(in.read(reinterpret_cast<char*>(&v), sizeof v)); };
    auto skip = [&](std::uint64_t n) {
        // Seeking past the end of a file does not fail by itself, so the length is compared with
        // what is left before moving.
        if (n > remaining()) return false;
        in.seekg(static_cast<std::streamoff>(n), std::ios::cur);
        return static_cast<bool>(in);
    };

    // These 48 bytes are read just to get past them; their values are not judged here.
    std::int32_t header[12];
    for (auto& v : header)
        if (!i32(v)) return false;

    std::int32_t nMel = 0, nFft = 0;
    if (!i32(nMel) || !i32(nFft) || nMel < 0 || nFft < 0) return false;
    // Both factors are below 2^31, so the product times 4 still fits in 64 bits. For example, 128
    // by 201 floats skip 102,912 bytes.
    if (!skip(static_cast<std::uint64_t>(nMel) * static_cast<std::uint64_t>(nFft) * sizeof(float))) return false;

    std::int32_t vocabulary = 0;
    // Each entry takes at least its 4-byte length, so a count above a quarter of the remaining
    // bytes cannot be true: 1,000 bytes left allow 250 entries at most. This bounds the loop
    // before it starts.
    if (!i32(vocabulary) || vocabulary < 0 || static_cast<std::uint64_t>(vocabulary) * 4 > remaining()) return false;
    for (std::int32_t i = 0; i < vocabulary; ++i) {
        std::int32_t length = 0;
        if (!i32(length) || length < 0 || !skip(static_cast<std::uint32_t>(length))) return false;
    }

    int tensors = 0;
    // The file must end exactly after a tensor. Leftover bytes are taken as the start of another
    // record and fail the checks.
    while (remaining() > 0) {
        std::int32_t dims = 0, nameLength = 0, type = 0;
        if (!i32(dims) || !i32(nameLength) || !i32(type)) return false;
        // The type has to be in range before the ggml calls below, which use it to look up a
        // table.
        if (dims < 1 || dims > 4 || nameLength < 1 || nameLength > 4096 || type < 0 || type >= GGML_TYPE_COUNT)
            return false;
        const auto ggmlType = static_cast<ggml_type>(type);
        const auto blockSize = ggml_blck_size(ggmlType);
        const auto blockBytes = ggml_type_size(ggmlType);
        // Zero sizes would make the remainder and the division below divide by zero.
        if (blockSize <= 0 || blockBytes == 0) return false;
        std::uint64_t elements = 1;
        for (std::int32_t d = 0; d < dims; ++d) {
            std::int32_t n = 0;
            if (!i32(n) || n < 1) return false;
            // Rows are stored in whole blocks, so the first dimension must be a multiple of the
            // block size. That also makes the total element count divisible by it.
            if (d == 0 && n % blockSize != 0) return false;
            elements *= static_cast<std::uint64_t>(n);
            // Checking after each factor keeps the next product from wrapping: a count no larger
            // than the file, times a value below 2^31, fits in 64 bits for files up to 8 GiB.
            if (elements > fileSize) return false;
        }
        if (!skip(static_cast<std::uint32_t>(nameLength))) return false;
        // Elements become blocks, then bytes: 256 elements in blocks of 32 elements and 22 bytes
        // are 8 blocks, or 176 bytes.
        if (!skip(elements / static_cast<std::uint64_t>(blockSize) * blockBytes)) return false;
        ++tensors;
    }
    return tensors > 0;
}

}  // namespace

WhisperEngine::WhisperEngine(bool useGPU, WhisperEngineOptions options) : useGPU_(useGPU), options_(options) {
    silenceWhisperLog();
}

WhisperEngine::~WhisperEngine() { unload(); }

// Clearing the pointer makes a repeated call harmless, which load and the destructor rely on.
void WhisperEngine::unload() {
    if (context_) whisper_free(context_);
    context_ = nullptr;
}

void WhisperEngine::load(const std::string& path, VoiceCore::EngineID) {
    // The old model goes first, so two models never occupy memory together and a failure further
    // down leaves nothing loaded.
    unload();
    VoiceCore::ModelValidator::validateWhisper(path, options_.limits);

    if (!fileLayoutIsReadable(path)) throw EngineError::loadFailed("Whisper GGMLモデルを確認してください");

    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = useGPU_;
    whisper_context* context = nullptr;
    try {
        context = whisper_init_from_file_with_params(path.c_str(), params);
    } catch (const std::exception&) {
        // A damaged file can make the loader give up by throwing (e.g. an
        // absurd length); that is the same refusal as a null context.
        context = nullptr;
    }
    if (!context) throw EngineError::loadFailed("Whisper GGMLモデルを確認してください");

    // Layer, state and mel counts must match exactly, while the vocabulary may be larger than the
    // minimum.
    const bool geometryMatches = whisper_model_n_audio_layer(context) == options_.expected.audioLayers &&
                                 whisper_model_n_audio_state(context) == options_.expected.audioState &&
                                 whisper_model_n_text_layer(context) == options_.expected.textLayers &&
                                 whisper_model_n_text_state(context) == options_.expected.textState &&
                                 whisper_model_n_mels(context) == options_.expected.mels &&
                                 whisper_model_n_vocab(context) >= options_.expected.minimumVocabulary;
    if (!geometryMatches) {
        // The context is still local here, so neither unload nor the destructor would free it.
        whisper_free(context);
        throw EngineError::loadFailed("Whisper large-v3-turboの多言語モデルを選択してください");
    }
    context_ = context;
}

int WhisperEngine::activeProcessors() {
    // sysconf returns -1 on failure, which counts as one processor.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

// With 8 processors a full run gets 7 threads and a preview 2; with 16 a full run gets 8; with one
// processor both get 1.
int WhisperEngine::threadCount(int active, bool preview) {
    const int spare = active - 1;
    return spare >= 1 ? std::min(spare, preview ? 2 : 8) : 1;
}

whisper_full_params WhisperEngine::baseParams(bool preview, bool useGPU, int threads) {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    if (preview) {
        params.single_segment = true;
        params.max_tokens = 128;
        // Shortens the encoder's audio window to save time. At Whisper's 50 positions per second,
        // 512 covers about 10 seconds and 256 about 5.
        params.audio_ctx = useGPU ? 512 : 256;
    }
    params.n_threads = threads;
    params.translate = false;
    // The context is reused between calls; this keeps text decoded in an earlier call, such as a
    // preview, from prompting the next one.
    params.no_context = true;
    params.no_timestamps = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    // Setting this would make whisper_full stop after detecting the language, without
    // transcribing.
    params.detect_language = false;
    return params;
}

std::string WhisperEngine::joinedSegments(const std::vector<const char*>& segments) {
    std::string text;
    for (const char* segment : segments) {
        if (segment) text += segment;
    }
    // whisper.cpp cuts segments between tokens, not characters: a character split across two segments joins up
    // again here, and whatever stays ill-formed (a cut at the end, a lone byte) becomes U+FFFD so the text
    // can be stored.
    return repairedUtf8(text);
}

bool WhisperEngine::abortCheck(void* flag) {
    if (!flag) return true;
    // The cast is valid because transcribe stores a CancellationFlag pointer as the user data;
    // both places must keep the same type.
    return static_cast<CancellationFlag*>(flag)->isCancelled();
}

std::string WhisperEngine::transcribe(std::span<const float> samples,
                                      const VoiceCore::RecognitionLanguagePreferences& languages, bool preview,
                                      CancellationFlag& cancellation, std::stop_token) {
    if (!context_) throw EngineError::missingModel();
    const int threads =
        threadCount(options_.activeProcessors > 0 ? options_.activeProcessors : activeProcessors(), preview);

    // Detection has its own cancellation check, because the abort hook below is installed only for
    // whisper_full.
    const auto selection = WhisperLanguageSelection::resolve(context_, samples, languages, threads,
                                                             [&cancellation] { return cancellation.isCancelled(); });

    whisper_full_params params = baseParams(preview, useGPU_, threads);
    params.language = selection.language == VoiceCore::RecognitionLanguage::japanese ? "ja" : "en";
    params.abort_callback = &WhisperEngine::abortCheck;
    params.abort_callback_user_data = &cancellation;

    // Recordings are limited to 120 s, far inside the 32-bit count.
    const int result = whisper_full(context_, params, samples.data(), static_cast<int>(samples.size()));
    // Cancellation is tested before the result, since an aborted run can also return an error code
    // and would otherwise be reported as a failed inference.
    if (cancellation.isCancelled()) Platform::throwCancellation();
    if (result != 0) throw EngineError::inferenceFailed(result);

    std::vector<const char*> segments;
    const int count = whisper_full_n_segments(context_);
    // The pointers belong to the context and last only until its next run or its release, so they
    // are joined into an owned string before returning.
    for (int i = 0; i < count; ++i) segments.push_back(whisper_full_get_segment_text(context_, i));
    std::string text = joinedSegments(segments);
    VoiceCore::LanguageConstraintPolicy::validateOutput(text);
    return text;
}

}  // namespace Hushwright
