/*
 * Finds start and end times for the words of a known text in a recording. The audio is encoded
 * into embedding rows, which replace placeholder rows in an embedded prompt that also holds the
 * text with timestamp slots; the decoder then scores time classes at each position. The best class
 * at each slot is read, the sequence is made monotonic, and pairs of classes become seconds. The
 * number of audio rows sets the prompt's layout, so encoding has to come before the prompt is
 * built. A tokenizer must be in place before align() is called, while loading and warming up work
 * without one.
 */
#include "Qwen3ASR/CoreMLForcedAligner.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/Qwen3Tokenizer.h"
#include "Qwen3ASR/CoreMLArrays.h"
#include "Qwen3ASR/TextPreprocessing.h"
#include "Qwen3ASR/TimestampCorrection.h"

namespace Qwen3ASR {

using AudioCommon::AlignedWord;
using AudioCommon::AudioModelError;
using AudioCommon::MLMultiArray;
using AudioCommon::MLMultiArrayDataType;
using AudioCommon::shapeDescription;

namespace {

constexpr const char* alignerOperation = "CoreML forced aligner";
// Index of the first audio position in the prompt. It must equal the number of ids in promptHead,
// now 9, or the audio rows would overwrite the wrong positions.
constexpr std::int64_t audioStart = 9;
const std::vector<int> promptHead{151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669};
const std::vector<int> promptTail{151670, 151645, 198, 151644, 77091, 198};
// Only reserves one position per audio row: the splice overwrites the embedding looked up for it
// before the decoder runs.
constexpr int audioPlaceholder = 151676;

// Only the exact value "1" switches a flag on; an unset variable, "true" or "01" leaves it off.
bool switchedOn(const char* name) {
    const char* value = std::getenv(name);
    return value && std::strcmp(value, "1") == 0;
}

// Seconds on a steady clock, which changes to the system time do not disturb. Only differences
// between two readings mean anything.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Formats numbers for the debug output: 3, 5, 8 gives "[3, 5, 8]" and an empty list gives "[]".
template <class T>
std::string listText(const std::vector<T>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

} // namespace

// Starts from the defaults and replaces each key on its own, so one unusable key does not discard
// the other.
CoreMLForcedAligner::Configuration CoreMLForcedAligner::readConfiguration(const std::filesystem::path& file) {
    Configuration c;
    const auto object = readConfigurationObject(file);
    if (!object) return c;
    const nlohmann::json& json = *object;
    const auto classes = json.find("classify_num");
    // A negative count is as unusable as a key of the wrong type.
    if (classes != json.end() && classes->is_number_integer() && *classes >= 0 && *classes <= INT_MAX) {
        // The range test comes first so that the conversion cannot overflow: 3000000000 keeps the
        // default of 5000. A count of 0 is accepted, and argmaxAtPositions then gives class 0 for
        // each slot.
        c.classifyNum = classes->get<int>();
    }
    const auto step = json.find("timestamp_segment_time");
    // A whole number is accepted too, so 1 means one second per class.
    if (step != json.end() && step->is_number()) c.segmentTime = static_cast<float>(step->get<double>());
    return c;
}

// Takes ownership of the three parts but leaves tokenizer empty; code that builds an aligner
// directly has to set it before calling align().
CoreMLForcedAligner::CoreMLForcedAligner(std::unique_ptr<CoreMLForcedAlignerEncoder> e,
                                         std::unique_ptr<CoreMLForcedAlignerEmbedding> m,
                                         std::unique_ptr<CoreMLForcedAlignerDecoder> d, int classes, float step)
    : audioEncoder(std::move(e)), embedding(std::move(m)), textDecoder(std::move(d)), classifyNum(classes),
      segmentTime(step) {}

std::unique_ptr<CoreMLForcedAligner> CoreMLForcedAligner::fromDirectory(const std::filesystem::path& folder,
                                                                        AudioCommon::MLComputeUnits encoderUnits,
                                                                        AudioCommon::MLComputeUnits decoderUnits,
                                                                        const CoreMLRuntime& runtime) {
    auto encoder = CoreMLForcedAlignerEncoder::load(folder, encoderUnits, runtime);
    // The table's dimensions are fixed constants, not read from the configuration. The file must
    // therefore hold exactly 152064 x 1024 x 2 = 311427072 bytes.
    auto table = CoreMLForcedAlignerEmbedding::load(folder, tableVocabSize, tableHiddenSize);
    auto decoder = CoreMLForcedAlignerDecoder::load(folder, decoderUnits, runtime);
    const Configuration c = readConfiguration(folder / "config.json");
    auto aligner = std::make_unique<CoreMLForcedAligner>(std::move(encoder), std::move(table), std::move(decoder),
                                                         c.classifyNum, c.segmentTime);
    // The vocabulary is optional: without it the aligner is still built and can warm up, but
    // align() throws.
    if (std::filesystem::exists(folder / "vocab.json")) {
        // Loaded through a local non-const pointer, because the member points to a const tokenizer
        // and could not be loaded once assigned.
        auto tokenizer = std::make_shared<AudioCommon::Qwen3Tokenizer>();
        tokenizer->load(folder / "vocab.json");
        aligner->tokenizer = std::move(tokenizer);
    }
    return aligner;
}

std::unique_ptr<CoreMLForcedAligner> CoreMLForcedAligner::fromPretrained(
    const std::string& modelId, AudioCommon::MLComputeUnits encoderUnits, AudioCommon::MLComputeUnits decoderUnits,
    const std::optional<std::filesystem::path>& cacheDir, bool offlineMode, const CoreMLProgressHandler& progress,
    const CoreMLRuntime& runtime) {
    // Both the compiled and the package form of each model are requested, since the loader accepts
    // either and prefers the compiled one.
    const auto folder = fetchCoreMLModelFolder(
        modelId, cacheDir,
        {"audio_encoder.mlpackage/**", "text_decoder.mlpackage/**", "audio_encoder.mlmodelc/**", "text_decoder.mlmodelc/**",
         "embed_tokens.fp16.bin", "config.json", "vocab.json", "merges.txt", "tokenizer_config.json"},
        offlineMode, progress, "Downloading CoreML aligner...", runtime, "the compiled forced aligner");
    // 0.8 is where the scaled download fraction ends, so progress carries on from there to 1.
    return loadReporting(progress, 0.8, "Loading CoreML models...",
                         [&] { return fromDirectory(folder, encoderUnits, decoderUnits, runtime); });
}

void CoreMLForcedAligner::warmUp() {
    audioEncoder->warmUp();
    embedding->warmUp();
    textDecoder->warmUp();
}

// Overwrites count rows of the token embeddings, from tokenStart on, with the first count audio
// rows. Every check comes before the first write, so a throw leaves the target unchanged. Only the
// first batch entry is read and written.
void CoreMLForcedAligner::spliceAudioEmbeddings(MLMultiArray& into, const MLMultiArray& audio, std::int64_t tokenStart,
                                                std::int64_t count, std::int64_t hidden) {
    // With no audio rows there is nothing to replace, and the shapes are not even compared.
    if (count < 1) return;
    const auto& ts = into.shape();
    const auto& as = audio.shape();
    if (ts.size() != 3 || as.size() != 3 || ts[2] != hidden || as[2] != hidden) {
        throw AudioModelError::inferenceFailed(alignerOperation, "Embedding shape mismatch: token=" + shapeDescription(ts) +
                                                                     " audio=" + shapeDescription(as) +
                                                                     " hidden=" + std::to_string(hidden));
    }
    // The encoder's count is not limited by its own rows, so this is where an excess is caught: a
    // count of 391 with 390 audio rows throws instead of reading past the array.
    if (tokenStart < 0 || ts[1] < tokenStart + count || as[1] < count) {
        throw AudioModelError::inferenceFailed(alignerOperation,
                                               "Audio splice out of bounds: tokenStart=" + std::to_string(tokenStart) +
                                                   " audioTokenCount=" + std::to_string(count) +
                                                   " tokenT=" + std::to_string(ts[1]) + " audioT=" + std::to_string(as[1]));
    }
    const bool half = audio.dataType() == MLMultiArrayDataType::float16;
    if (!half && audio.dataType() != MLMultiArrayDataType::float32) {
        throw AudioModelError::inferenceFailed(alignerOperation, "Unsupported audio embeddings dtype " +
                                                                     std::to_string(static_cast<int>(audio.dataType())));
    }
    // The rows are written through a float pointer below, so any other element type would be
    // corrupted.
    if (into.dataType() != MLMultiArrayDataType::float32) {
        throw AudioModelError::inferenceFailed(alignerOperation, "Token embeddings are not Float32");
    }
    // Strides count elements, not bytes, as they are added to typed pointers. They may exceed the
    // row width when an array is padded, so offsets must not be worked out from the shape.
    const std::int64_t tokenStride = into.strides()[1], tokenStep = into.strides()[2];
    const std::int64_t audioStride = audio.strides()[1], audioStep = audio.strides()[2];
    float* dst = into.data<float>();
    for (std::int64_t i = 0; i < count; ++i) {
        float* row = dst + (tokenStart + i) * tokenStride;
        const std::int64_t from = i * audioStride;
        // Packed half floats are widened a row at a time, which needs consecutive elements on both
        // sides.
        if (tokenStep == 1 && audioStep == 1 && half) {
            CoreMLArrays::widenHalfRow(audio.data<std::uint16_t>() + from, row, hidden);
        } else if (tokenStep == 1 && audioStep == 1) {
            // Both sides are packed float32 here, so a row is copied as bytes: 1024 values are
            // 4096 bytes.
            std::memcpy(row, audio.data<float>() + from, static_cast<std::size_t>(hidden) * 4);
        } else {
            // Elements spaced out in either array: read and write at their own strides.
            for (std::int64_t e = 0; e < hidden; ++e) row[e * tokenStep] = CoreMLArrays::floatAt(audio, from + e * audioStep);
        }
    }
}

std::vector<int> CoreMLForcedAligner::argmaxAtPositions(const MLMultiArray& logits,
                                                        const std::vector<std::int64_t>& positions, int classes) {
    // A result of the wrong rank gives an empty list, whereas an unsupported element type gives
    // one class 0 per position; callers can tell only the first case by the size.
    if (logits.shape().size() != 3) return {};
    const auto type = logits.dataType();
    std::vector<int> out(positions.size(), 0);
    if (type != MLMultiArrayDataType::float16 && type != MLMultiArrayDataType::float32) return out;
    // The configuration may ask for more classes than the decoder gives.
    const std::int64_t scanned = std::min<std::int64_t>(std::max(classes, 0), logits.shape()[2]);
    const std::int64_t rows = logits.shape()[1];
    const std::int64_t s1 = logits.strides()[1], s2 = logits.strides()[2];
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const std::int64_t p = positions[k];
        if (p < 0 || p >= rows) continue;  // no such row: no class read
        // Any finite score above the lowest float replaces this start value. The strict comparison
        // keeps the earlier class on a tie, so 0.2, 0.9, 0.9 gives class 1. A NaN never wins, and
        // a row without a winner stays at class 0.
        float best = -std::numeric_limits<float>::max();
        int index = 0;
        for (std::int64_t c = 0; c < scanned; ++c) {
            // The offset follows the array's strides: position 20 and class 37 with strides 5000
            // and 1 read element 100037.
            const float v = CoreMLArrays::floatAt(logits, p * s1 + c * s2);
            if (v > best) best = v, index = static_cast<int>(c);
        }
        out[k] = index;
    }
    return out;
}

// Runs the whole pass for one recording and its text. Rates other than 16000 are resampled first,
// and the times returned count from the start of the audio.
std::vector<AlignedWord> CoreMLForcedAligner::align(std::span<const float> audio, const std::string& text,
                                                    int sampleRate, const std::string& language) {
    if (!tokenizer) throw AudioModelError::inferenceFailed(alignerOperation, "Tokenizer not loaded");
    // Read on each call, so profiling can be switched without loading the aligner again; the clock
    // is not read when it is off.
    const bool profile = switchedOn("COREML_ALIGN_PROFILE");
    const double t0 = profile ? now() : 0;
    std::vector<float> samples(audio.begin(), audio.end());
    if (sampleRate != 16000) samples = AudioCommon::AudioFileLoader::resample(samples, sampleRate, 16000);
    const MelFeatures mel = featureExtractor.extractFeaturesRaw(samples);
    const double t1 = profile ? now() : 0;
    const auto encoded = audioEncoder->encode(mel.data, mel.melBins, mel.timeFrames);
    const double t2 = profile ? now() : 0;
    const std::int64_t n = encoded.outputLength;
    const SlottedText slotted = TextPreprocessor::prepareForAlignment(text, *tokenizer, language);
    // Text that yields no words returns an empty result, though the encoder has already run by
    // this point.
    if (slotted.words.empty()) return {};

    // Prompt order is head, n placeholders, tail, then the slotted text. With n = 100 the text
    // starts at 9 + 100 + 6 = 115.
    std::vector<int> ids = promptHead;
    ids.insert(ids.end(), static_cast<std::size_t>(n), audioPlaceholder);
    ids.insert(ids.end(), promptTail.begin(), promptTail.end());
    const auto slottedStart = static_cast<std::int64_t>(ids.size());
    ids.insert(ids.end(), slotted.tokenIds.begin(), slotted.tokenIds.end());
    const auto length = static_cast<std::int64_t>(ids.size());
    const std::int64_t t = textDecoder->fixedT;
    // The decoder's length is fixed, so a longer prompt cannot run. At T = 768, a full 390 audio
    // rows leave 768 - 405 = 363 positions for the slotted text.
    if (length > t) {
        throw AudioModelError::inferenceFailed(
            alignerOperation, "Prompt length " + std::to_string(length) + " exceeds the exported fixed T=" +
                                  std::to_string(t) +
                                  ". Trim text or chunk the audio (the 30 s audio encoder takes care of audio-side "
                                  "chunking, but a single align() pass still has to fit T tokens).");
    }
    // Padded to the full T positions, as the decoder expects. The splice must follow this call,
    // since it writes into the array made here.
    MLMultiArray embeds = embedding->embed(ids, t, audioEncoder->hiddenSize);
    const double t3 = profile ? now() : 0;
    spliceAudioEmbeddings(embeds, encoded.embeddings, audioStart, n, audioEncoder->hiddenSize);
    const double t4 = profile ? now() : 0;
    const MLMultiArray logits = textDecoder->run(embeds);
    const double t5 = profile ? now() : 0;
    std::vector<std::int64_t> slots;
    slots.reserve(slotted.timestampPositions.size());
    // Slot positions count from the start of the slotted text and are moved to prompt positions
    // here: slot 3 with n = 100 becomes 118.
    for (const int position : slotted.timestampPositions) slots.push_back(position + slottedStart);
    const std::vector<int> raw = argmaxAtPositions(logits, slots, classifyNum);
    const double t6 = profile ? now() : 0;
    // Each slot's class was picked on its own, so a later slot can hold an earlier time. The order
    // is repaired before the classes are paired into words.
    const std::vector<int> corrected = TimestampCorrection::enforceMonotonicity(raw);
    const double t7 = profile ? now() : 0;

    // The embedding figure also covers text preparation and building the prompt, as both lie
    // between t2 and t3. The audio length uses the caller's samples and rate, not the resampled
    // ones: 32000 samples at 16000 are 2.0 s.
    if (profile) {
        char line[512];
        std::snprintf(line, sizeof line,
                      "[COREML-ALIGN-PROFILE] mel=%.1fms encoder=%.1fms embedding=%.1fms splice=%.1fms decoder=%.1fms "
                      "argmax=%.1fms lis=%.1fms total=%.1fms (audio=%.1fs, %d audioTokens, T=%d)",
                      (t1 - t0) * 1000, (t2 - t1) * 1000, (t3 - t2) * 1000, (t4 - t3) * 1000, (t5 - t4) * 1000,
                      (t6 - t5) * 1000, (t7 - t6) * 1000, (t7 - t0) * 1000,
                      static_cast<double>(audio.size()) / static_cast<double>(sampleRate), static_cast<int>(n),
                      static_cast<int>(t));
        std::cout << line << std::endl;
    }
    if (switchedOn("ALIGN_DEBUG")) {
        std::cout << "[coreml-align-debug] seqLen=" << length << " fixedT=" << t << " numAudioTokens=" << n
                  << " audioStart=" << audioStart << " slottedStart=" << slottedStart << " timestamps=" << slots.size()
                  << " words=" << slotted.words.size() << "\n"
                  << "[coreml-align-debug] raw:       " << listText(raw) << "\n"
                  << "[coreml-align-debug] corrected: " << listText(corrected) << std::endl;
    }

    std::vector<AlignedWord> words;
    // Each word owns two consecutive classes, start at 2i and end at 2i + 1. The loop stops when
    // either list runs out, so five classes give at most two words.
    for (std::size_t i = 0; i < slotted.words.size() && 2 * i + 1 < corrected.size(); ++i) {
        // A class is a count of time steps: at 0.08 s per step, classes 25 and 31 give 2.0 s and
        // 2.48 s.
        const float start = static_cast<float>(corrected[2 * i]) * segmentTime;
        // Keeps a word from ending before it starts; the shortest result has zero length.
        const float end = std::max(start, static_cast<float>(corrected[2 * i + 1]) * segmentTime);
        words.push_back({slotted.words[i], start, end});
    }
    return words;
}

std::vector<AlignedWord> CoreMLForcedAligner::align(const std::vector<float>& audio, const std::string& text,
                                                    int sampleRate, const std::optional<std::string>& language) {
    // The explicit span selects the other overload. Passing the vector itself would make the call
    // ambiguous, because a string also converts to the optional language of this one.
    return align(std::span<const float>(audio), text, sampleRate, language.value_or("English"));
}

} // namespace Qwen3ASR
