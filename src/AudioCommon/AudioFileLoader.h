#pragma once
// Audio files to 32-bit float samples, and sample-rate conversion.
//
//   auto samples = AudioFileLoader::load("talk.flac", 16000);             // mono, resampled
//   auto wav = AudioFileLoader::loadWAV("clip.wav");                        // 16-bit PCM, file's rate
//   for (auto it = AudioFileLoader::stream(url, options).makeAsyncIterator(); auto c = it.next(stop);) ...
//
// Files are decoded with libsndfile, rates converted with libsoxr. Every call builds its
// own decoder and converter: calls may run on any thread, in parallel.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "AudioCommon/AudioModels.h"

namespace AudioCommon {

enum class ResampleQuality { standard, mastering };

class AudioLoadError : public std::runtime_error {
public:
    enum class Kind {
        unsupportedFormat,
        invalidChannelSelection,
        invalidStreamConfiguration,
        conversionFailed,
        bufferCreationFailed,
        noFloatData,
        invalidWAVFile,
    };

    static AudioLoadError unsupportedFormat(const std::string& detail);
    static AudioLoadError invalidChannelSelection(std::vector<int> requested, int availableChannelCount);
    static AudioLoadError invalidStreamConfiguration(const std::string& detail);
    static AudioLoadError conversionFailed(const std::string& detail);
    static AudioLoadError bufferCreationFailed();
    static AudioLoadError noFloatData();
    static AudioLoadError invalidWAVFile();

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    const std::vector<int>& requested() const { return requested_; }
    int availableChannelCount() const { return available_; }
    std::string errorDescription() const { return what(); }

private:
    AudioLoadError(Kind kind, const std::string& description, std::string detail, std::vector<int> requested = {},
                   int available = 0);
    Kind kind_;
    std::string detail_;
    std::vector<int> requested_;
    int available_;
};

// The file could not be opened or read; the decoder's own message.
class AudioFileReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Which channels of a file make up the mono signal.
struct AudioChannelSelection {
    enum class Case { select, mixAll, first };
    Case kind = Case::first;
    std::vector<int> channels;  // select only

    static AudioChannelSelection select(std::vector<int> channels) { return {Case::select, std::move(channels)}; }
    static AudioChannelSelection mixAll() { return {Case::mixAll, {}}; }
    static AudioChannelSelection first() { return {Case::first, {}}; }
    friend bool operator==(const AudioChannelSelection&, const AudioChannelSelection&) = default;
};

struct AudioFileStreamOptions {
    int targetSampleRate = 16000;
    double chunkDuration = 0.1;  // seconds per chunk
    AudioChannelSelection channelSelection;
    ResampleQuality resampleQuality = ResampleQuality::standard;

    friend bool operator==(const AudioFileStreamOptions&, const AudioFileStreamOptions&) = default;
};

class AudioFileChunkReader;

// The chunks of a file, mono at the target rate, read block by block (never whole).
// Constructing it opens nothing; each iterator opens the file anew.
class AudioFileStream {
public:
    AudioFileStream(std::filesystem::path url, AudioFileStreamOptions options)
        : url_(std::move(url)), options_(std::move(options)) {}

    class AsyncIterator {
    public:
        // The next chunk, or nullopt at the end. Throws CancellationError when `stop` is
        // requested (before touching the file); a construction error once, then ends.
        std::optional<CapturedAudioChunk> next(std::stop_token stop = {});

    private:
        friend class AudioFileStream;
        std::shared_ptr<AudioFileChunkReader> reader_;
        std::exception_ptr initializationError_;
    };

    AsyncIterator makeAsyncIterator() const;

    const std::filesystem::path& url() const { return url_; }
    const AudioFileStreamOptions& options() const { return options_; }

private:
    std::filesystem::path url_;
    AudioFileStreamOptions options_;
};

class AudioFileChunkReader {
public:
    AudioFileChunkReader(const std::filesystem::path& url, const AudioFileStreamOptions& options);
    ~AudioFileChunkReader();
    AudioFileChunkReader(const AudioFileChunkReader&) = delete;
    AudioFileChunkReader& operator=(const AudioFileChunkReader&) = delete;

    std::optional<CapturedAudioChunk> readChunk();

    // The channel indices to mix: duplicates removed, order kept. Throws
    // invalidChannelSelection with the list as requested for an empty or out-of-range list.
    static std::vector<int> resolveChannels(const AudioChannelSelection& selection, int available);

    std::uint32_t sourceFramesPerRead() const { return sourceFramesPerRead_; }
    std::uint32_t targetFramesPerChunk() const { return targetFramesPerChunk_; }
    bool hasConverter() const { return converter_ != nullptr; }

private:
    std::optional<std::vector<float>> readMixedSource(std::uint32_t maxFrames);
    std::optional<std::vector<float>> produceSamples();

    struct File;
    std::unique_ptr<File> file_;
    int targetSampleRate_;
    std::vector<int> selectedChannels_;
    std::uint32_t sourceFramesPerRead_ = 1;
    std::uint32_t targetFramesPerChunk_ = 1;
    void* converter_ = nullptr;  // soxr_t
    std::vector<float> converterInput_;
    std::size_t converterInputOffset_ = 0;
    bool sourceEnded_ = false;
    bool conversionEnded_ = false;
    std::optional<std::vector<float>> pendingSamples_;
    std::int64_t outputFrameIndex_ = 0;
};

namespace AudioFileLoader {

struct WAVAudio {
    std::vector<float> samples;
    int sampleRate = 0;
};

std::vector<float> load(const std::filesystem::path& url, int targetSampleRate,
                        ResampleQuality quality = ResampleQuality::standard,
                        const AudioChannelSelection& channelSelection = AudioChannelSelection::first());
std::pair<std::vector<float>, std::vector<float>> loadStereo(const std::filesystem::path& url, int targetSampleRate,
                                                             ResampleQuality quality = ResampleQuality::standard);
// 16-bit PCM WAV with the canonical 16-byte format chunk; no resampling.
WAVAudio loadWAV(const std::filesystem::path& url,
                 const AudioChannelSelection& channelSelection = AudioChannelSelection::first());
AudioFileStream stream(const std::filesystem::path& url, const AudioFileStreamOptions& options);

// Never fail: equal rates, no samples or any converter failure return the input
// unchanged (still at the source rate). Otherwise exactly round(n * to / from) samples.
std::vector<float> resample(const std::vector<float>& samples, int from, int to,
                            ResampleQuality quality = ResampleQuality::standard);
std::vector<std::vector<float>> resampleStereo(const std::vector<std::vector<float>>& channels, int from, int to,
                                               ResampleQuality quality = ResampleQuality::standard);

} // namespace AudioFileLoader

} // namespace AudioCommon
