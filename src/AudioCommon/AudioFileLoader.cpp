/*
 * Decodes audio files to float samples and converts their rate, either whole or chunk by chunk.
 * The whole-file path reads every channel, mixes the selected ones to mono and then resamples,
 * while 16-bit WAV files can also be parsed directly from their bytes. The chunked path pulls
 * blocks through a reader that keeps the decoder, the converter and one finished chunk between
 * calls, so its calls must come one after another. Both paths share the channel selection rules
 * and the quality setting. Failures surface as typed exceptions, except in whole-buffer
 * resampling, which falls back to its input.
 */
#include "AudioCommon/AudioFileLoader.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "Platform/Cancellation.h"

namespace AudioCommon {

// --- AudioLoadError -------------------------------------------------------------

namespace {

// Gives "[0, 2]" for channels 0 and 2, and "[]" for an empty list.
std::string listText(const std::vector<int>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + std::to_string(list[i]);
    return out + "]";
}

} // namespace

// The description becomes what(), while detail keeps the bare reason without its prefix. Factories
// that pass no channel data leave requested empty and available at 0.
AudioLoadError::AudioLoadError(Kind kind, const std::string& description, std::string detail,
                               std::vector<int> requested, int available)
    : std::runtime_error(description), kind_(kind), detail_(std::move(detail)), requested_(std::move(requested)),
      available_(available) {}

AudioLoadError AudioLoadError::unsupportedFormat(const std::string& detail) {
    return {Kind::unsupportedFormat, "Unsupported audio format: " + detail, detail};
}
AudioLoadError AudioLoadError::invalidChannelSelection(std::vector<int> requested, int available) {
    // The text must be built before the return, which moves the list away.
    const auto text = "Invalid audio channel selection " + listText(requested) + "; file has " +
                      std::to_string(available) + " channel(s)";
    return {Kind::invalidChannelSelection, text, {}, std::move(requested), available};
}
AudioLoadError AudioLoadError::invalidStreamConfiguration(const std::string& detail) {
    return {Kind::invalidStreamConfiguration, "Invalid audio stream configuration: " + detail, detail};
}
AudioLoadError AudioLoadError::conversionFailed(const std::string& detail) {
    return {Kind::conversionFailed, "Audio conversion failed: " + detail, detail};
}
AudioLoadError AudioLoadError::bufferCreationFailed() {
    return {Kind::bufferCreationFailed, "Failed to create audio buffer", {}};
}
AudioLoadError AudioLoadError::noFloatData() { return {Kind::noFloatData, "No float channel data available", {}}; }
AudioLoadError AudioLoadError::invalidWAVFile() { return {Kind::invalidWAVFile, "Invalid WAV file format", {}}; }

// --- Decoding -------------------------------------------------------------------

namespace {

// Owns one libsndfile handle from construction to destruction. Copying is disabled because two
// owners would close the same handle twice.
struct SndFile {
    SNDFILE* handle = nullptr;
    SF_INFO info{};

    explicit SndFile(const std::filesystem::path& url) {
        handle = sf_open(url.c_str(), SFM_READ, &info);
        // No handle exists after a failed open, so the message is asked for with a null handle,
        // which yields the reason of the last failed open.
        if (!handle) throw AudioFileReadError("Cannot open audio file " + url.string() + ": " + sf_strerror(nullptr));
    }
    ~SndFile() {
        if (handle) sf_close(handle);
    }
    SndFile(const SndFile&) = delete;
    SndFile& operator=(const SndFile&) = delete;

    // Up to maxFrames interleaved frames; fewer at the end of the file.
    std::size_t read(std::vector<float>& interleaved, std::size_t maxFrames) {
        // Sized for a full read first, because libsndfile writes straight into the buffer. It is
        // cut afterwards to the frames that really arrived.
        interleaved.resize(maxFrames * static_cast<std::size_t>(info.channels));
        const sf_count_t got = sf_readf_float(handle, interleaved.data(), static_cast<sf_count_t>(maxFrames));
        // The error state is checked as well as the count, so a decoding error is not mistaken for
        // the end of the file, which is a count of 0.
        if (got < 0 || sf_error(handle) != SF_ERR_NO_ERROR) throw AudioFileReadError(sf_strerror(handle));
        interleaved.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels));
        return static_cast<std::size_t>(got);
    }
};

// Every channel of the whole file, deinterleaved. The header's length is only a hint:
// a file that claims more than it holds ends where its data ends.
std::vector<std::vector<float>> readAllChannels(SndFile& file) {
    const int channels = file.info.channels;
    if (channels <= 0) throw AudioLoadError::noFloatData();
    std::vector<std::vector<float>> out(static_cast<std::size_t>(channels));
    // Lengths of 2^28 frames or more, and those not above zero, reserve nothing. A header with an
    // absurd length therefore can't force a huge allocation, and the vectors just grow as data
    // arrives.
    const std::size_t hint = file.info.frames > 0 && file.info.frames < (1 << 28) ? file.info.frames : 0;
    for (auto& c : out) c.reserve(hint);
    std::vector<float> block;
    // A read of 0 frames ends the loop; a short block alone doesn't.
    while (const std::size_t frames = file.read(block, 65536)) {
        for (std::size_t i = 0; i < frames; ++i) {
            // In a stereo block, frame 3 of channel 1 sits at 3 * 2 + 1 = 7.
            for (int c = 0; c < channels; ++c) out[c].push_back(block[i * channels + c]);
        }
    }
    return out;
}

// The mean of the selected channels, channel by channel as a multiply-add.
std::vector<float> mixDown(const std::vector<const float*>& channels, std::size_t frames) {
    // A single channel is copied bit for bit, with no arithmetic. Callers pass at least one
    // pointer, each to at least frames samples.
    if (channels.size() == 1) return std::vector<float>(channels[0], channels[0] + frames);
    std::vector<float> out(frames, 0.0f);
    // Scaling each channel by 1/count while adding keeps the mix within the range of its inputs:
    // 0.5 and -0.25 give 0.25 - 0.125 = 0.125.
    const float r = 1.0f / static_cast<float>(channels.size());
    for (const float* channel : channels) {
        for (std::size_t i = 0; i < frames; ++i) out[i] += channel[i] * r;
    }
    return out;
}

// Used by both the whole-buffer and the chunked converter, so a given quality means the same soxr
// recipe in each.
soxr_quality_spec_t qualitySpec(ResampleQuality quality) {
    return soxr_quality_spec(quality == ResampleQuality::mastering ? SOXR_VHQ : SOXR_HQ, 0);
}

// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
long long roundHalfAway(double value) { return static_cast<long long>(std::llround(value)); }

// Converts `channels` lists of n frames and drains the converter. Exactly round(ratio*n)
// frames per channel (cut or zero-padded), or nullopt when the conversion fails.
std::optional<std::vector<std::vector<float>>> convertDrained(const std::vector<const float*>& input, std::size_t n,
                                                              int from, int to, ResampleQuality quality) {
    const auto channels = static_cast<unsigned>(input.size());
    const double ratio = static_cast<double>(to) / static_cast<double>(from);
    // Room for the whole expected result plus 4096 spare frames. 100 frames from 16000 to 48000 Hz
    // give 300 + 4096 = 4396.
    const double estimate = std::ceil(ratio * static_cast<double>(n)) + 4096;
    // Written as a negated comparison so that NaN is refused too. The bound also keeps the cast to
    // an integer in range.
    if (!(estimate < 4294967295.0)) return std::nullopt;
    const auto capacity = static_cast<std::size_t>(estimate);

    soxr_error_t error = nullptr;
    // The _S formats mean split channels: soxr takes an array with one pointer per channel, not
    // interleaved samples.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t q = qualitySpec(quality);
    soxr_t converter = soxr_create(from, to, channels, &error, &io, &q, nullptr);
    if (error || !converter) return std::nullopt;
    std::vector<std::vector<float>> buffer(channels, std::vector<float>(capacity));
    std::vector<std::vector<float>> out(channels);
    for (auto& c : out) c.reserve(capacity);
    std::vector<float*> outPointers(channels);

    bool failed = false;
    std::size_t consumed = 0;
    for (int passes = 0;; ++passes) {
        // Once all n frames are taken, the calls pass null input. That tells soxr the input has
        // ended and makes it hand out the samples its filter still holds back.
        const bool flushing = consumed >= n;
        std::vector<const float*> inPointers(channels);
        for (unsigned c = 0; c < channels; ++c) {
            // soxr may take only part of the input in a call, so the next call resumes after the
            // frames already consumed.
            inPointers[c] = input[c] + consumed;
            outPointers[c] = buffer[c].data();
        }
        std::size_t used = 0;
        std::size_t produced = 0;
        error = soxr_process(converter, flushing ? nullptr : inPointers.data(), flushing ? 0 : n - consumed, &used,
                             outPointers.data(), capacity, &produced);
        if (error) {
            failed = true;
            break;
        }
        consumed += used;
        for (unsigned c = 0; c < channels; ++c) out[c].insert(out[c].end(), buffer[c].begin(), buffer[c].begin() + produced);
        if (flushing && produced == 0) break;  // drained
        // With input left but nothing taken and nothing produced, another pass would do the same
        // forever, so this counts as a failure.
        if (!flushing && used == 0 && produced == 0) {
            failed = true;  // no progress
            break;
        }
    }
    // Freed before the result is judged, so the failure and success returns below both leave no
    // converter behind.
    soxr_delete(converter);
    // The converter's own count may differ slightly from the exact length, hence the cut or
    // padding. One frame from 48000 to 16000 Hz rounds 0.33 to 0, which returns nullopt, and
    // resample then hands back its input.
    const long long expected = roundHalfAway(ratio * static_cast<double>(n));
    if (failed || expected < 1 || out[0].empty()) return std::nullopt;
    for (auto& c : out) c.resize(static_cast<std::size_t>(expected), 0.0f);
    return out;
}

// Little-endian: bytes 0x34 0x12 give 0x1234. The casts to unsigned char stop bytes above 0x7F
// from being sign-extended into the upper bits. The caller must ensure that at + 1 is inside the
// data.
std::uint32_t readU16(const std::string& data, std::size_t at) {
    return static_cast<unsigned char>(data[at]) | (static_cast<unsigned char>(data[at + 1]) << 8);
}
std::uint32_t readU32(const std::string& data, std::size_t at) {
    return readU16(data, at) | (readU16(data, at + 2) << 16);
}

} // namespace

// --- AudioFileLoader ------------------------------------------------------------

namespace AudioFileLoader {

std::vector<float> load(const std::filesystem::path& url, int targetSampleRate, ResampleQuality quality,
                        const AudioChannelSelection& channelSelection) {
    SndFile file(url);
    const auto channels = readAllChannels(file);
    // The selection is checked against the file's real channel count before it is used as an
    // index, so a channel the file lacks throws here.
    const auto selected = AudioFileChunkReader::resolveChannels(channelSelection, file.info.channels);
    std::vector<const float*> pointers;
    for (const int c : selected) pointers.push_back(channels[c].data());
    // Mixing comes before resampling, so only one channel has to be converted. The pointers refer
    // into channels, which must stay alive and unchanged until the mix is done.
    auto mono = mixDown(pointers, channels[0].size());
    if (file.info.samplerate != targetSampleRate) mono = resample(mono, file.info.samplerate, targetSampleRate, quality);
    return mono;
}

std::pair<std::vector<float>, std::vector<float>> loadStereo(const std::filesystem::path& url, int targetSampleRate,
                                                             ResampleQuality quality) {
    SndFile file(url);
    auto channels = readAllChannels(file);
    // A mono file supplies both sides with the same samples. Channels after the second are
    // ignored.
    std::vector<std::vector<float>> pair{channels[0], channels.size() > 1 ? channels[1] : channels[0]};
    if (file.info.samplerate != targetSampleRate) {
        pair = resampleStereo(pair, file.info.samplerate, targetSampleRate, quality);
    }
    return {std::move(pair[0]), std::move(pair[1])};
}

WAVAudio loadWAV(const std::filesystem::path& url, const AudioChannelSelection& channelSelection) {
    std::ifstream in(url, std::ios::binary);
    if (!in) throw AudioFileReadError("Cannot read " + url.string());
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw AudioFileReadError("Cannot read " + url.string());
    // The RIFF header takes 12 bytes, a 16-byte format chunk 24 with its own header, and the data
    // chunk's header 8, together 44. Requiring more keeps the fixed-offset reads below in range
    // and rejects files without any samples.
    if (data.size() <= 44) throw AudioLoadError::invalidWAVFile();
    if (data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) throw AudioLoadError::invalidWAVFile();
    const auto formatTag = readU16(data, 20);
    const int channelCount = static_cast<int>(readU16(data, 22));
    const auto sampleRate = readU32(data, 24);
    const auto bitsPerSample = readU16(data, 34);
    if (formatTag != 1) throw AudioLoadError::unsupportedFormat("Not PCM format");
    if (channelCount == 0) throw AudioLoadError::invalidWAVFile();
    if (bitsPerSample != 16) throw AudioLoadError::unsupportedFormat("Not 16-bit");

    const std::uint64_t size = data.size();
    // The first chunk after the format chunk: 12 + 8 + 16 = 36.
    std::uint64_t offset = 36;
    std::optional<std::uint64_t> payloadSize;
    // The condition guarantees that the 8-byte chunk header can be read. Offsets are 64-bit, so
    // adding a 32-bit chunk size can't wrap.
    while (offset + 8 < size) {
        const std::uint64_t chunkSize = readU32(data, offset + 4);
        if (data.compare(offset, 4, "data") == 0) {
            payloadSize = chunkSize;
            break;
        }
        // Skips a chunk that isn't the data chunk: one of 26 bytes at offset 36 leads on to 36 + 8
        // + 26 = 70.
        offset += 8 + chunkSize;
        if (offset > size) throw AudioLoadError::invalidWAVFile();
    }
    // The data chunk must exist and lie wholly inside the file; a truncated payload is refused,
    // not shortened. The sample loop relies on this for its unchecked reads.
    if (!payloadSize || offset + 8 + *payloadSize > size) throw AudioLoadError::invalidWAVFile();

    const auto selected = AudioFileChunkReader::resolveChannels(channelSelection, channelCount);
    // The division drops an incomplete last frame: 10 payload bytes in stereo make 10 / 4 = 2
    // frames.
    const std::uint64_t frames = *payloadSize / (2 * static_cast<std::uint64_t>(channelCount));
    const float r = 1.0f / static_cast<float>(selected.size());
    const std::size_t payload = offset + 8;
    WAVAudio out{std::vector<float>(frames, 0.0f), static_cast<int>(sampleRate)};
    for (std::uint64_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (const int j : selected) {
            const auto at = payload + 2 * (i * static_cast<std::uint64_t>(channelCount) + static_cast<std::uint64_t>(j));
            // The cast to a signed 16-bit value restores the sign, so 0x8000 is -32768 and maps to
            // -1.0, while 32767 maps to just under 1.0.
            const auto s = static_cast<std::int16_t>(readU16(data, at));
            sum += r * (static_cast<float>(s) / 32768.0f);
        }
        out.samples[i] = sum;
    }
    return out;
}

AudioFileStream stream(const std::filesystem::path& url, const AudioFileStreamOptions& options) {
    return AudioFileStream(url, options);
}

std::vector<float> resample(const std::vector<float>& samples, int from, int to, ResampleQuality quality) {
    if (from == to || samples.empty() || from <= 0 || to <= 0) return samples;
    auto result = convertDrained({samples.data()}, samples.size(), from, to, quality);
    if (!result) return samples;
    return std::move((*result)[0]);
}

std::vector<std::vector<float>> resampleStereo(const std::vector<std::vector<float>>& channels, int from, int to,
                                               ResampleQuality quality) {
    if (channels.empty()) return {};
    if (channels.size() == 2) {
        // One converter reads both channels with a single frame count, so the pair must be equally
        // long. Two channels of different lengths are returned as they are.
        if (from == to || channels[0].empty() || channels[0].size() != channels[1].size()) return channels;
        if (from > 0 && to > 0) {
            // Converting both sides together keeps them aligned. If it fails, control falls
            // through to converting each channel alone, where resample has its own fallback.
            if (auto result = convertDrained({channels[0].data(), channels[1].data()}, channels[0].size(), from, to,
                                             quality)) {
                return std::move(*result);
            }
        }
    }
    std::vector<std::vector<float>> out;
    for (const auto& channel : channels) out.push_back(resample(channel, from, to, quality));
    return out;
}

} // namespace AudioFileLoader

// --- Streamed reading -------------------------------------------------------------

struct AudioFileChunkReader::File {
    // Opening happens here, so a file that can't be opened throws out of the reader's constructor.
    // The interleaved buffer is a member so that its memory is reused from read to read.
    explicit File(const std::filesystem::path& url) : sndfile(url) {}
    SndFile sndfile;
    std::vector<float> interleaved;
    sf_count_t position = 0;  // frames read so far
};

std::vector<int> AudioFileChunkReader::resolveChannels(const AudioChannelSelection& selection, int available) {
    std::vector<int> candidates;
    switch (selection.kind) {
    case AudioChannelSelection::Case::mixAll:
        for (int c = 0; c < available; ++c) candidates.push_back(c);
        break;
    case AudioChannelSelection::Case::first: candidates = {0}; break;
    case AudioChannelSelection::Case::select: candidates = selection.channels; break;
    }
    // Also reached by mixAll when the file reports no channels.
    if (candidates.empty()) throw AudioLoadError::invalidChannelSelection(candidates, available);
    std::vector<int> unique;
    for (const int c : candidates) {
        // Selecting 1, 0, 1 gives 1, 0. Without this step a repeated channel would weigh double in
        // the mix.
        if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(c);
    }
    for (const int c : unique) {
        if (c < 0 || c >= available) throw AudioLoadError::invalidChannelSelection(candidates, available);
    }
    return unique;
}

namespace {

std::uint32_t framesFor(double seconds, double rate) {
    // At least one frame, however short the duration, since a read of zero frames would look like
    // the end of the file. 0.1 s at 16000 Hz gives 1600.
    const double frames = std::max(1.0, std::round(seconds * rate));
    if (!(frames <= 4294967295.0)) throw AudioLoadError::invalidStreamConfiguration("Chunk duration is too large");
    return static_cast<std::uint32_t>(frames);
}

} // namespace

AudioFileChunkReader::AudioFileChunkReader(const std::filesystem::path& url, const AudioFileStreamOptions& options)
    : targetSampleRate_(options.targetSampleRate) {
    // The options are checked before the file is opened, so bad settings are reported even when
    // the path is wrong as well.
    if (options.targetSampleRate < 1) {
        throw AudioLoadError::invalidStreamConfiguration("Target sample rate must be positive");
    }
    // The negated comparison also catches NaN, which is not greater than 0.
    if (!(options.chunkDuration > 0) || !std::isfinite(options.chunkDuration)) {
        throw AudioLoadError::invalidStreamConfiguration("Chunk duration must be positive and finite");
    }
    file_ = std::make_unique<File>(url);
    const auto& info = file_->sndfile.info;
    if (info.channels <= 0) throw AudioLoadError::unsupportedFormat("Audio file has no channels");
    if (info.frames < 0) throw AudioLoadError::unsupportedFormat("Expected non-interleaved Float32 processing audio");
    selectedChannels_ = resolveChannels(options.channelSelection, info.channels);
    sourceFramesPerRead_ = framesFor(options.chunkDuration, info.samplerate);
    targetFramesPerChunk_ = framesFor(options.chunkDuration, options.targetSampleRate);
    // With equal rates converter_ stays null, and produceSamples then passes the mixed blocks
    // straight through.
    if (info.samplerate != options.targetSampleRate) {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = qualitySpec(options.resampleQuality);
        // One channel is enough because readMixedSource mixes to mono before conversion.
        soxr_t converter = soxr_create(info.samplerate, options.targetSampleRate, 1, &error, &io, &q, nullptr);
        if (error || !converter) throw AudioLoadError::unsupportedFormat("Cannot create sample-rate converter");
        converter_ = converter;
    }
}

AudioFileChunkReader::~AudioFileChunkReader() {
    // The header holds the converter as void*, so it needs the cast back to be freed.
    if (converter_) soxr_delete(static_cast<soxr_t>(converter_));
}

std::optional<std::vector<float>> AudioFileChunkReader::readMixedSource(std::uint32_t maxFrames) {
    if (sourceEnded_) return std::nullopt;
    auto& file = file_->sndfile;
    const std::size_t frames = file.read(file_->interleaved, maxFrames);
    if (frames == 0) {
        sourceEnded_ = true;
        return std::nullopt;
    }
    // The end is known without another read, so the last chunk can be flagged final at once.
    // A short read ends the source too: a header that claims more frames than the file holds.
    file_->position += sf_count_t(frames);
    // With 1600 frames per read, a 3200-frame file ends at its second block by position, and a
    // 4000-frame file at its third, which is both short and at the end.
    if (frames < maxFrames || file_->position >= file.info.frames) sourceEnded_ = true;
    const int channels = file.info.channels;
    std::vector<float> out(frames, 0.0f);
    const float r = 1.0f / static_cast<float>(selectedChannels_.size());
    for (const int c : selectedChannels_) {
        for (std::size_t i = 0; i < frames; ++i) {
            const float v = file_->interleaved[i * channels + c];
            // A lone channel is stored unchanged; several are summed with weight 1/count, as in
            // mixDown.
            out[i] = selectedChannels_.size() == 1 ? v : out[i] + r * v;
        }
    }
    return out;
}

// Returns the next non-empty run of mono samples at the target rate, or nullopt at the end. With a
// converter, the run may be shorter than targetFramesPerChunk_, because the first output that
// appears is returned.
std::optional<std::vector<float>> AudioFileChunkReader::produceSamples() {
    if (!converter_) return readMixedSource(sourceFramesPerRead_);
    auto* converter = static_cast<soxr_t>(converter_);
    std::vector<float> output(targetFramesPerChunk_);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (conversionEnded_) return std::nullopt;
        std::size_t produced = 0;
        // One converter call pulls input blocks until it has output or the source ends.
        while (produced == 0 && !conversionEnded_) {
            // Input is refilled only when the previous block is used up. What soxr left untaken
            // stays in converterInput_ for the next round, even across calls.
            if (converterInputOffset_ >= converterInput_.size() && !sourceEnded_) {
                auto block = readMixedSource(sourceFramesPerRead_);
                converterInput_ = block ? std::move(*block) : std::vector<float>{};
                converterInputOffset_ = 0;
            }
            // Must be worked out after the refill, which may just have set sourceEnded_. Flushing
            // any earlier would end the converter's input while samples are still waiting.
            const bool flushing = converterInputOffset_ >= converterInput_.size() && sourceEnded_;
            std::size_t used = 0;
            const soxr_error_t error =
                soxr_process(converter, flushing ? nullptr : converterInput_.data() + converterInputOffset_,
                             flushing ? 0 : converterInput_.size() - converterInputOffset_, &used, output.data(),
                             output.size(), &produced);
            if (error) throw AudioLoadError::conversionFailed(error);
            converterInputOffset_ += used;
            // Only an empty result while flushing ends the conversion. Until then the converter
            // may still hold the tail of the signal.
            if (flushing && produced == 0) conversionEnded_ = true;
            // Leaves the inner loop and uses up one of the three attempts, so a stuck converter
            // ends in the exception below instead of an endless loop.
            if (!flushing && used == 0 && produced == 0) break;
        }
        if (produced > 0) return std::vector<float>(output.begin(), output.begin() + produced);
        if (conversionEnded_) return std::nullopt;
    }
    throw AudioLoadError::conversionFailed("Sample-rate converter made no progress");
}

std::optional<CapturedAudioChunk> AudioFileChunkReader::readChunk() {
    // Empty on the first call, and again after the last chunk, when produceSamples reports the end
    // once more.
    if (!pendingSamples_) pendingSamples_ = produceSamples();
    if (!pendingSamples_) return std::nullopt;
    // Reading one chunk ahead shows whether the current one is last: with blocks A and B, the
    // first call returns A as not final, the second B as final. It runs before the pending samples
    // are moved out, so they survive if it throws.
    auto lookahead = produceSamples();
    auto current = std::move(*pendingSamples_);
    pendingSamples_ = std::move(lookahead);
    CapturedAudioChunk chunk{std::move(current), targetSampleRate_, std::nullopt, outputFrameIndex_,
                             !pendingSamples_.has_value()};
    // Advanced after the chunk has taken its start position. After a first chunk of 1600 samples
    // at index 0, the second starts at 1600.
    outputFrameIndex_ += static_cast<std::int64_t>(chunk.samples.size());
    return chunk;
}

AudioFileStream::AsyncIterator AudioFileStream::makeAsyncIterator() const {
    AsyncIterator iterator;
    try {
        iterator.reader_ = std::make_shared<AudioFileChunkReader>(url_, options_);
    } catch (...) {
        // A failed open is kept and raised by the first next(), so making an iterator doesn't
        // report file errors itself. Copies of an iterator share one reader and thus one position
        // in the file.
        iterator.initializationError_ = std::current_exception();
    }
    return iterator;
}

std::optional<CapturedAudioChunk> AudioFileStream::AsyncIterator::next(std::stop_token stop) {
    Platform::throwIfStopRequested(stop);
    // The exchange clears the stored error before it is thrown. As reader_ was never set in that
    // case, later calls return nullopt.
    if (initializationError_) std::rethrow_exception(std::exchange(initializationError_, nullptr));
    if (!reader_) return std::nullopt;
    return reader_->readChunk();
}

} // namespace AudioCommon
