/*
 * Finds the start and end time of each word of a known transcript in audio. The transcript is laid
 * out with timestamp slots, the audio is encoded, and both are joined into one embedding sequence
 * that goes through the text decoder once. A classifier then picks a time class for each slot, and
 * the classes are clamped to the audio, made monotonic and turned into seconds. For long audio
 * this pass is repeated on what remains after the point where timestamps pile up, with audio,
 * transcript and time offset moved forward together. Failures are printed to standard output and
 * give an empty result.
 */
#include "Qwen3ASR/ForcedAligner.h"

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "AudioCommon/AudioFileLoader.h"
#include "Qwen3ASR/TimestampCorrection.h"

namespace Qwen3ASR {

using MLXCommon::Array;
using MLXCommon::DType;
using MLXCommon::Graph;

namespace {

constexpr std::size_t MiB = std::size_t(1) << 20;
constexpr int audioPlaceholder = 151676;
// The chat prompt around the audio placeholders, before the slotted transcript.
const std::vector<int> promptHead{151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669};
// The audio rows go between the two lists, so the prompt adds 9 + 6 = 15 positions to the audio
// tokens and the transcript.
const std::vector<int> promptTail{151670, 151645, 198, 151644, 77091, 198};

// Why the audio cannot be aligned, or nothing.
std::optional<std::string> unusableAudio(std::span<const float> audio, int sampleRate) {
    // The rate is tested before the samples, so a rate of zero or less yields a message whatever
    // the audio holds. alignLong dereferences the result on that ground.
    if (sampleRate <= 0) return "Error: sample rate must be positive, got " + std::to_string(sampleRate) + " Hz";
    // A single NaN or infinity rejects the whole input.
    if (!std::all_of(audio.begin(), audio.end(), [](float v) { return std::isfinite(v); })) {
        return "Error: audio contains samples that are not finite numbers";
    }
    return std::nullopt;
}

// Covers the half-open range [from, to); equal bounds give "[]". The caller keeps `to` within the
// vector.
std::string listText(const std::vector<int>& values, std::size_t from, std::size_t to) {
    std::string out = "[";
    for (std::size_t i = from; i < to; ++i) out += (i > from ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

bool alignDebug() {
    const char* value = std::getenv("ALIGN_DEBUG");
    return value && std::strcmp(value, "1") == 0;
}

} // namespace

// --- Construction ---------------------------------------------------------------

Qwen3ForcedAligner::Qwen3ForcedAligner(const Qwen3AudioEncoderConfig& audioConfig, const TextDecoderConfig& textConfig,
                                       int classifyNum, bool useFloatTextDecoder)
    : audioEncoder(audioConfig), classifyHead(textConfig.hiddenSize, classifyNum, true),
      config(AudioEncoderConfig::small(), textConfig) {
    // The choice is fixed for the lifetime of the aligner; the accessors below return null for the
    // kind that was not built.
    if (useFloatTextDecoder) textDecoder = std::make_unique<FloatTextModel>(textConfig);
    else textDecoder = std::make_unique<QuantizedAlignerDecoder>(textConfig);
    // align uses this count to keep class indices in range.
    config.classifyNum = classifyNum;
}

FloatTextModel* Qwen3ForcedAligner::floatDecoder() const { return dynamic_cast<FloatTextModel*>(textDecoder.get()); }

QuantizedTextModel* Qwen3ForcedAligner::quantizedDecoder() const {
    auto* quantized = dynamic_cast<QuantizedAlignerDecoder*>(textDecoder.get());
    return quantized ? quantized->model.get() : nullptr;
}

// --- One pass -----------------------------------------------------------------

std::vector<int> Qwen3ForcedAligner::rawClasses(std::span<const float> audio16k, const SlottedText& slotted) const {
    // The encoder takes a batch, so the features gain a leading dimension of 1.
    const Array features = featureExtractor.extractFeatures(audio16k);
    const Array audioRows = audioEncoder(
        features.reshaped({1, features.dim(0), features.dim(1)}));  // [N, hidden]
    const std::int64_t n = audioRows.dim(0), hidden = config.textDecoder.hiddenSize;

    // The text around the placeholders is embedded; the placeholder rows are the audio.
    std::vector<int> textIds = promptHead;
    // Head, tail and transcript are embedded in one call, without the audio, and the rows are
    // split again at the end of the head when the sequence is put together.
    textIds.insert(textIds.end(), promptTail.begin(), promptTail.end());
    textIds.insert(textIds.end(), slotted.tokenIds.begin(), slotted.tokenIds.end());
    const auto textLength = static_cast<std::int64_t>(textIds.size());
    const Array textRows = textDecoder->embeddings(Array::fromInts({1, textLength}, textIds));
    const auto head = static_cast<std::int64_t>(promptHead.size());
    const std::int64_t length = textLength + n;
    std::vector<float> sequence(static_cast<std::size_t>(length * hidden));
    const std::vector<float> text = textRows.toFloats();
    const std::vector<float> audio = audioRows.toFloats();
    // With 50 audio rows and 20 transcript tokens, text rows 0 to 8 stay in place, the audio fills
    // rows 9 to 58, and text rows 9 to 34 move to rows 59 to 84.
    std::copy_n(text.begin(), head * hidden, sequence.begin());
    std::copy(audio.begin(), audio.end(), sequence.begin() + head * hidden);
    std::copy(text.begin() + head * hidden, text.end(), sequence.begin() + (head + n) * hidden);

    const Array states = textDecoder->hiddenStates(Array::fromFloats({1, length, hidden}, sequence));

    // The classifier only at the slots: every other position's classes go unread.
    const std::int64_t transcriptStart = length - static_cast<std::int64_t>(slotted.tokenIds.size());
    const auto slots = static_cast<std::int64_t>(slotted.timestampPositions.size());
    const float* rows = states.data<float>();
    std::vector<float> picked(static_cast<std::size_t>(slots * hidden));
    // Slot positions count from the first transcript token, which is the last part of the
    // sequence. In a sequence of 85 rows with 20 transcript tokens the transcript starts at row
    // 65, so slot position 3 reads row 68.
    for (std::int64_t s = 0; s < slots; ++s) {
        const std::int64_t at = transcriptStart + slotted.timestampPositions[static_cast<std::size_t>(s)];
        std::copy_n(rows + at * hidden, hidden, picked.begin() + s * hidden);
    }
    // The number of classes comes from the weight itself, so the row stride below matches the
    // logits.
    const std::int64_t classes = classifyHead.weight.dim(0);
    Graph g(static_cast<std::size_t>(slots * (classes + hidden) * 8) + 16 * MiB);
    const Array logits = g.compute(classifyHead(g, g.input(Array::fromFloats({slots, hidden}, picked))), 2);
    const float* l = logits.data<float>();
    std::vector<int> raw(static_cast<std::size_t>(slots));
    // Takes the index of the largest logit in each row; on a tie the lowest class wins.
    for (std::int64_t s = 0; s < slots; ++s) {
        raw[static_cast<std::size_t>(s)] = static_cast<int>(std::max_element(l + s * classes, l + (s + 1) * classes) -
                                                            (l + s * classes));
    }
    return raw;
}

// Checks run from cheap to costly, and the length limit is tested before the encoder or decoder
// does any work. An empty result stands for an error as well as for a text without words.
std::vector<AlignedWord> Qwen3ForcedAligner::align(std::span<const float> audio, const std::string& text,
                                                   int sampleRate, const std::string& language) const {
    if (!tokenizer) {
        std::cout << "Error: tokenizer not loaded" << std::endl;
        return {};
    }
    if (const auto problem = unusableAudio(audio, sampleRate)) {
        std::cout << *problem << std::endl;
        return {};
    }
    const SlottedText slotted = TextPreprocessor::prepareForAlignment(text, *tokenizer, language);
    if (slotted.words.empty()) {
        std::cout << "Warning: no words found in text" << std::endl;
        return {};
    }

    // Declared outside the branch because audio16k may view it until the pass is done. At the
    // expected rate the span points at the caller's samples and nothing is copied.
    std::vector<float> resampled;
    std::span<const float> audio16k = audio;
    if (sampleRate != sampleRate16k) {
        resampled = AudioCommon::AudioFileLoader::resample(std::vector<float>(audio.begin(), audio.end()), sampleRate,
                                                           sampleRate16k);
        audio16k = resampled;
    }
    // Integer division drops a last partial hop, and the frame count is capped at the extractor's
    // maximum. The token count follows from this number alone, without running the encoder.
    const std::int64_t frames =
        std::min<std::int64_t>(static_cast<std::int64_t>(audio16k.size()) / WhisperFeatureExtractor::hopLength,
                               WhisperFeatureExtractor::maximumFrames);
    const std::int64_t audioTokens = audioEncoder.outputLength(frames);
    const std::int64_t length = static_cast<std::int64_t>(promptHead.size() + promptTail.size()) + audioTokens +
                                static_cast<std::int64_t>(slotted.tokenIds.size());
    if (length > maximumSequenceLength) {
        std::cout << "Error: " << slotted.words.size() << " words over " << audioTokens << " audio tokens make "
                  << length << " positions, more than one pass takes (" << maximumSequenceLength
                  << "); use alignLong or shorter pieces" << std::endl;
        return {};
    }

    const std::vector<int> raw = rawClasses(audio16k, slotted);

    // Times never pass the audio as given, before resampling.
    const float duration = static_cast<float>(audio.size()) / static_cast<float>(sampleRate);
    const float step = config.timestampSegmentTime;
    // The highest class that can still matter: with a step of 0.08 s and 1 s of audio, ceil(12.5)
    // gives 13. That is 1.04 s, so the final times are cut to the duration once more below.
    const int maxClass = std::min(static_cast<int>(config.classifyNum) - 1, static_cast<int>(std::ceil(duration / step)));
    std::vector<int> clamped = raw;
    // Clamping comes before the monotonic correction, so the correction does not work with classes
    // far beyond the end of the audio. `raw` stays as it was for the debug output.
    for (int& c : clamped) c = std::min(c, maxClass);
    const std::vector<int> corrected = TimestampCorrection::enforceMonotonicity(clamped);

    if (alignDebug()) {
        // Both list ranges are limited by the count; without the min, `count - 60` would wrap
        // around for short texts because the type is unsigned.
        const std::size_t count = raw.size();
        std::cout << "[align-debug] indices=" << count << " numAudioTokens=" << audioTokens << "\n"
                  << "[align-debug] first 10 raw:       " << listText(raw, 0, std::min<std::size_t>(10, count)) << "\n"
                  << "[align-debug] first 10 corrected: " << listText(corrected, 0, std::min<std::size_t>(10, count))
                  << "\n"
                  << "[align-debug] last 60 raw:       " << listText(raw, count - std::min<std::size_t>(60, count), count)
                  << "\n"
                  << "[align-debug] last 60 corrected: "
                  << listText(corrected, count - std::min<std::size_t>(60, count), count) << std::endl;
    }

    std::vector<AlignedWord> words;
    words.reserve(slotted.words.size());
    // Each word owns two neighbouring slots, start then end: word 3 reads entries 6 and 7. The
    // outer max keeps the end from falling before the start.
    for (std::size_t k = 0; k < slotted.words.size(); ++k) {
        const float start = std::min(duration, step * static_cast<float>(corrected[2 * k]));
        const float end = std::max(start, std::min(duration, step * static_cast<float>(corrected[2 * k + 1])));
        words.push_back({slotted.words[k], start, end});
    }
    return words;
}

std::vector<AlignedWord> Qwen3ForcedAligner::align(const std::vector<float>& audio, const std::string& text,
                                                   int sampleRate, const std::optional<std::string>& language) {
    return align(std::span<const float>(audio), text, sampleRate, language.value_or("English"));
}

// --- Long audio -----------------------------------------------------------------

std::vector<AlignedWord> Qwen3ForcedAligner::offsetWords(const std::vector<AlignedWord>& words, float offset) {
    // Offset zero is the first pass of alignLong, where times already count from the start of the
    // audio.
    if (offset == 0.0f) return words;
    std::vector<AlignedWord> out = words;
    for (auto& w : out) {
        w.startTime += offset;
        w.endTime += offset;
    }
    return out;
}

std::vector<AlignedWord> Qwen3ForcedAligner::alignLong(std::span<const float> audio, const std::string& text,
                                                       int sampleRate, const std::string& language,
                                                       const LongProgressHandler& progress) const {
    // The loop itself is static and takes the single pass as a function, so it depends on this
    // object only through the lambda and the tokenizer.
    const AlignFunction pass = [this](std::span<const float> a, const std::string& t, int rate, const std::string& l) {
        return align(a, t, rate, l);
    };
    return alignLong(pass, tokenizer.get(), audio, text, sampleRate, language, progress);
}

std::vector<AlignedWord> Qwen3ForcedAligner::alignLong(const AlignFunction& align,
                                                       const AudioCommon::TokenizerProtocol* tokenizer,
                                                       std::span<const float> audio, const std::string& text,
                                                       int sampleRate, const std::string& language,
                                                       const LongProgressHandler& progress) {
    if (audio.empty()) return {};
    if (sampleRate <= 0) {
        std::cout << *unusableAudio(audio, sampleRate) << std::endl;
        return {};
    }
    // These three describe the same point: `remaining` starts `offset` seconds into the audio, and
    // `transcript` starts with the first word not yet placed. They have to move together, or later
    // words get wrong times.
    std::span<const float> remaining = audio;
    std::string transcript = text;
    float offset = 0;
    std::vector<AlignedWord> result;
    for (int pass = 1;; ++pass) {
        if (transcript.empty()) return result;
        const std::vector<AlignedWord> words = align(remaining, transcript, sampleRate, language);
        // A pass that fails or finds no words ends the loop, and the words collected so far are
        // kept.
        if (words.empty()) return result;
        // Times from a pass count from the start of `remaining`, so the offset in force during
        // that pass is added.
        const auto append = [&](std::size_t count) {
            const auto shifted = offsetWords(std::vector<AlignedWord>(words.begin(), words.begin() + count), offset);
            result.insert(result.end(), shifted.begin(), shifted.end());
        };
        const float duration = static_cast<float>(remaining.size()) / static_cast<float>(sampleRate);
        // Up to 20 s, or with fewer than ten words, the pass is taken whole and not searched for
        // saturation.
        if (duration <= 20.0f || words.size() < 10) {
            append(words.size());
            return result;
        }

        // Saturation: five or more words in a row starting within 0.1 s of each other.
        std::optional<std::size_t> cut;
        std::size_t runStart = 0;
        // Each start is compared with the first word of the run, not with its neighbour, so a slow
        // drift ends the run. For starts 1.0, 2.0, 2.0, 2.0, 2.0, 2.0 the run begins at index 1
        // and reaches five words at index 5, so `cut` is 1 and one word is kept.
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (std::abs(words[i].startTime - words[runStart].startTime) < 0.1f) {
                if (i - runStart + 1 >= 5) {
                    cut = runStart;
                    break;
                }
            } else {
                runStart = i;
            }
        }
        if (!cut) {
            append(words.size());
            return result;
        }
        // With the run at the very first word there is no trusted end time to restart from, and
        // another pass would see the same input.
        if (*cut == 0) return result;
        append(*cut);

        const float lastEnd = words[*cut - 1].endTime;
        // The end time is relative to this pass, as is `remaining`: 12.5 s at 16000 Hz is sample
        // 200000. The bound test after it keeps subspan within its range.
        const auto cutSample = static_cast<std::size_t>(std::max(0.0f, lastEnd * static_cast<float>(sampleRate)));
        if (cutSample >= remaining.size()) return result;
        remaining = remaining.subspan(cutSample);
        const float rest = static_cast<float>(remaining.size()) / static_cast<float>(sampleRate);
        // Less than 5 s of audio is not worth another pass; the words still open are left out of
        // the result.
        if (rest < 5.0f) return result;

        // The next pass starts where word `cut` stands in the transcript, however the
        // words were cut (spaces, word breaks or Han characters).
        if (!tokenizer) return result;
        // `cut` is an index into the words of this pass, so the offsets are taken from the current
        // transcript and not from the full text.
        const auto placed = TextPreprocessor::prepareForAlignment(transcript, *tokenizer, language).wordOffsets;
        if (placed.size() <= *cut) return result;
        transcript = transcript.substr(placed[*cut]);

        if (progress) {
            char message[160];
            std::snprintf(message, sizeof message,
                          "Audio %.1fs saturated after word %zu (%.1fs); chunking remaining %.1fs (pass %d)",
                          static_cast<double>(duration), *cut, static_cast<double>(lastEnd),
                          static_cast<double>(rest), pass + 1);
            progress(message);
        }
        // Limits the work to ten passes, even if each of them saturates again.
        if (pass >= 10) return result;
        // Moved only now, since append above needed the old value. Cuts at 12.5 s and then 8 s put
        // the third pass at 20.5 s.
        offset += lastEnd;
    }
}

} // namespace Qwen3ASR
