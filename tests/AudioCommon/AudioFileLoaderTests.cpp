/*
 * Checks how WAV bytes become mono float samples, whole or in streamed chunks, and how bad files
 * and bad settings are refused. Helpers assemble WAV files byte by byte, so a case can put one
 * wrong field into an otherwise valid header, and the tests write them to a temporary folder and
 * read them back. Table-driven cases compare either samples or the exact error text. Whole-file
 * loading and streaming are tested apart because they differ at the edges: a header with no data
 * is an error for loadWAV but an ended stream for the iterator.
 */
#include "AudioCommon/AudioFileLoader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Platform/Cancellation.h"
#include "support/ErrorText.h"
#include "support/ModelFixtures.h"

using namespace AudioCommon;
using ModelFixtures::TemporaryFolder;
using ModelFixtures::writeFile;
using TestSupport::errorText;

// Designated initialisers name only the WAV fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Low byte first, as WAV requires, whatever the byte order of the machine. Bits above the lowest
// 16 are dropped, so 0x12345 is written as 45 23.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first to keep the four bytes little-endian: 16 becomes 10 00 00 00 in hex.
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Fields that only describe the payload do not change it: the samples are written as 16-bit values
// even with bits = 24 or formatTag = 3, so such a case tests the header check alone. Designated
// initialisers must follow the declaration order, so moving a field here breaks the cases that set
// several.
struct WavSpec {
    int formatTag = 1;
    int channels = 1;
    std::uint32_t rate = 16000;
    int bits = 16;
    std::string chunksBeforeData;                  // raw bytes placed before the data chunk
    std::optional<std::uint32_t> dataSizeOverride;  // a size that lies about the payload
};

// A canonical 44-byte-header WAV file holding `samples` (interleaved 16-bit values).
std::string wavBytes(const std::vector<std::int16_t>& samples, const WavSpec& spec = {}) {
    std::string out = "RIFF";
    put32(out, 0);  // not read
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, spec.formatTag);
    put16(out, spec.channels);
    put32(out, spec.rate);
    // Bytes per second, then bytes per frame below. Both assume two bytes per sample, whatever
    // `bits` says, and become 0 when a case asks for zero channels.
    put32(out, spec.rate * spec.channels * 2);
    put16(out, spec.channels * 2);
    put16(out, spec.bits);
    out += spec.chunksBeforeData;
    out += "data";
    // The size counts bytes, not samples. An override changes this number only, so 100 over two
    // samples promises 96 bytes that are not there.
    put32(out, spec.dataSizeOverride.value_or(static_cast<std::uint32_t>(samples.size() * 2)));
    // The cast to unsigned keeps the two's complement bits: -16384 becomes 0xC000 and is stored as
    // 00 C0.
    for (const auto s : samples) put16(out, static_cast<std::uint16_t>(s));
    return out;
}

// A mono tone that peaks at 12000 of 32768, about 0.37 once loaded, which leaves headroom for
// overshoot in a resampler. As many frames as the rate make one second.
std::vector<std::int16_t> sine(int frames, int rate, double hz = 440.0) {
    std::vector<std::int16_t> out(frames);
    for (int i = 0; i < frames; ++i) out[i] = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * hz * i / rate));
    return out;
}

} // namespace

// These texts are compared character by character here and again in the loader and stream tests,
// so rewording one means changing several tests. An empty selection must still print its brackets.
TEST(AudioLoadError, Descriptions) {
    EXPECT_STREQ(AudioLoadError::invalidChannelSelection({0, 3}, 2).what(),
                 "Invalid audio channel selection [0, 3]; file has 2 channel(s)");
    EXPECT_STREQ(AudioLoadError::invalidChannelSelection({}, 0).what(),
                 "Invalid audio channel selection []; file has 0 channel(s)");
    EXPECT_STREQ(AudioLoadError::unsupportedFormat("Not 16-bit").what(), "Unsupported audio format: Not 16-bit");
    EXPECT_STREQ(AudioLoadError::invalidStreamConfiguration("x").what(), "Invalid audio stream configuration: x");
    EXPECT_STREQ(AudioLoadError::conversionFailed("y").what(), "Audio conversion failed: y");
    EXPECT_STREQ(AudioLoadError::bufferCreationFailed().what(), "Failed to create audio buffer");
    EXPECT_STREQ(AudioLoadError::noFloatData().what(), "No float channel data available");
    EXPECT_STREQ(AudioLoadError::invalidWAVFile().what(), "Invalid WAV file format");
}

TEST(AudioFileChunkReader, ResolveChannels) {
    using S = AudioChannelSelection;
    struct Case {
        S selection;
        int available;
        // Empty can stand for "throws" because no successful case resolves to an empty channel
        // list.
        std::vector<int> expected;  // empty: throws
        std::vector<int> reported;
    };
    // Duplicates collapse in order of first appearance, so {1, 1, 0} gives {1, 0}. A refused
    // selection is reported as it was asked for, so {2, 2} is not reduced to {2}. With no channels
    // at all, mixAll reports an empty request while first reports channel 0.
    const Case cases[] = {
        {S::select({1, 1, 0}), 2, {1, 0}, {}},
        {S::select({0, 2}), 2, {}, {0, 2}},
        {S::select({}), 2, {}, {}},
        {S::select({-1}), 2, {}, {-1}},
        {S::select({2, 2}), 2, {}, {2, 2}},
        {S::mixAll(), 3, {0, 1, 2}, {}},
        {S::mixAll(), 0, {}, {}},
        {S::first(), 5, {0}, {}},
        {S::first(), 0, {}, {0}},
    };
    for (const auto& c : cases) {
        if (!c.expected.empty()) {
            EXPECT_EQ(AudioFileChunkReader::resolveChannels(c.selection, c.available), c.expected);
            continue;
        }
        try {
            AudioFileChunkReader::resolveChannels(c.selection, c.available);
            // Reached only if nothing was thrown. The failure is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "resolved";
        } catch (const AudioLoadError& e) {
            EXPECT_EQ(e.kind(), AudioLoadError::Kind::invalidChannelSelection);
            EXPECT_EQ(e.requested(), c.reported);
            EXPECT_EQ(e.availableChannelCount(), c.available);
        }
    }
}

TEST(AudioFileLoader, LoadWAVMixesSelectedChannels) {
    TemporaryFolder dir;
    const auto file = dir.path() / "stereo.wav";
    // Two stereo frames, each with 16384 / 32768 = 0.5 on the left and -0.5 on the right.
    writeFile(file, wavBytes({16384, -16384, 16384, -16384}, {.channels = 2, .rate = 22050}));
    using S = AudioChannelSelection;
    struct Case {
        S selection;
        float expected;
    };
    // Mixing is an average: (0.5 - 0.5) / 2 = 0. Selecting channel 1 twice gives -0.5, where a
    // plain sum would give -1. These values are exact in float, so equality needs no tolerance.
    for (const auto& c : {Case{S::mixAll(), 0.0f}, Case{S::first(), 0.5f}, Case{S::select({1, 1}), -0.5f}}) {
        const auto wav = AudioFileLoader::loadWAV(file, c.selection);
        EXPECT_EQ(wav.sampleRate, 22050);
        EXPECT_EQ(wav.samples, std::vector<float>(2, c.expected));
        // The target rate equals the file's rate, so load must return the very samples of loadWAV,
        // untouched by a resampler.
        EXPECT_EQ(AudioFileLoader::load(file, 22050, ResampleQuality::standard, c.selection), wav.samples);
    }
    EXPECT_EQ(errorText([&] { AudioFileLoader::loadWAV(file, S::select({2})); }),
              "Invalid audio channel selection [2]; file has 2 channel(s)");
    EXPECT_EQ(errorText([&] { AudioFileLoader::load(file, 22050, ResampleQuality::standard, S::select({2})); }),
              "Invalid audio channel selection [2]; file has 2 channel(s)");
}

TEST(AudioFileLoader, LoadWAVRejectsBadFiles) {
    // Exactly 44 bytes with a data size of 0. The first two cases pin the boundary: this is
    // refused, and one more byte makes it load as an empty recording.
    std::string headerOnly = wavBytes({});
    std::string oddChunk;
    oddChunk += "LIST";
    put32(oddChunk, 3);
    oddChunk += "abc";  // no pad byte: the data chunk follows at once
    // A reader that steps over exactly 3 bytes lands on the pad byte and sees the id "\0dat",
    // followed by the size bytes 61 02 00 00. That is 0x261 = 609, far past the end of the file.
    std::string oddChunkPadded = oddChunk + std::string(1, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // empty: loads
        std::vector<float> samples;
    };
    // The oversized LIST chunk claims 0x7FFFFFFF bytes, so adding an offset to it in a signed
    // 32-bit integer would overflow. In the last case three 16-bit values make one and a half
    // stereo frames: the half is dropped, and the 0.5 left over shows that the default selection
    // takes the first channel, as a mix would give about 0.25.
    const Case cases[] = {
        {"header only (44 bytes)", headerOnly, "Invalid WAV file format", {}},
        {"empty data chunk, 45 bytes", headerOnly + std::string(1, '\0'), "", {}},
        {"float format", wavBytes({1}, {.formatTag = 3}), "Unsupported audio format: Not PCM format", {}},
        {"24-bit", wavBytes({1}, {.bits = 24}), "Unsupported audio format: Not 16-bit", {}},
        {"no channels", wavBytes({1}, {.channels = 0}), "Invalid WAV file format", {}},
        {"not RIFF", "RIFX" + wavBytes({1}).substr(4), "Invalid WAV file format", {}},
        {"odd chunk skipped exactly", wavBytes({16384}, {.chunksBeforeData = oddChunk}), "", {0.5f}},
        {"pad byte is not skipped", wavBytes({16384}, {.chunksBeforeData = oddChunkPadded}), "Invalid WAV file format",
         {}},
        {"data runs past the end", wavBytes({1, 2}, {.dataSizeOverride = 100}), "Invalid WAV file format", {}},
        {"chunk size runs past the end", wavBytes({1}, {.chunksBeforeData = "LIST\xff\xff\xff\x7f"}),
         "Invalid WAV file format", {}},
        {"partial frame dropped", wavBytes({16384, 1, 2}, {.channels = 2}), "", {0.5f}},
    };
    TemporaryFolder dir;
    for (const auto& c : cases) {
        // The cases share one path, so each write has to replace the file of the case before.
        const auto file = dir.path() / "case.wav";
        writeFile(file, c.bytes);
        if (c.error.empty()) {
            const auto wav = AudioFileLoader::loadWAV(file);
            EXPECT_EQ(wav.samples, c.samples) << c.name;
            EXPECT_EQ(wav.sampleRate, 16000) << c.name;
        } else {
            EXPECT_EQ(errorText([&] { AudioFileLoader::loadWAV(file); }), c.error) << c.name;
        }
    }
    // A file that is not there is reported by its own exception type, apart from the format errors
    // above.
    EXPECT_THROW(AudioFileLoader::loadWAV(dir.path() / "missing.wav"), AudioFileReadError);
    EXPECT_THROW(AudioFileLoader::load(dir.path() / "missing.wav", 16000), AudioFileReadError);
}

TEST(AudioFileLoader, ResampleLengthsAndUnchangedFallbacks) {
    const std::vector<float> second16k(16000, 0.25f);
    // Equal rates must give back the input bit for bit, so the comparison is exact.
    EXPECT_EQ(AudioFileLoader::resample(second16k, 16000, 16000), second16k);
    EXPECT_TRUE(AudioFileLoader::resample({}, 44100, 16000).empty());
    // 1 * 16000 / 48000 is a third of a frame, which rounds to none; the input comes back
    // unchanged instead of an empty result.
    EXPECT_EQ(AudioFileLoader::resample({0.5f}, 48000, 16000), std::vector<float>{0.5f});  // expects 0 frames

    std::vector<float> tone(44100);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * std::numbers::pi * 440.0 * i / 44100);
    for (const auto quality : {ResampleQuality::standard, ResampleQuality::mastering}) {
        const auto out = AudioFileLoader::resample(tone, 44100, 16000, quality);
        // Fatal on a mismatch, because the loop below indexes up to frame 14999.
        ASSERT_EQ(out.size(), 16000u);
        // A 440 Hz tone stays a 440 Hz tone: compare with the ideal away from the edges.
        double maxError = 0;
        // The first and last 1000 frames are left out, since a resampling filter lacks neighbours
        // there. Comparing frame i with the ideal at time i / 16000 also catches a delay: one
        // frame of shift would give an error of up to about 0.086, far above the 0.001 allowed.
        for (std::size_t i = 1000; i < 15000; ++i) {
            maxError = std::max(maxError, std::abs(out[i] - 0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / 16000)));
        }
        EXPECT_LT(maxError, 1e-3);
    }
    EXPECT_EQ(AudioFileLoader::resample(tone, 44100, 48000).size(), 48000u);
}

TEST(AudioFileLoader, ResampleStereo) {
    // Channels of unequal length, 100 and 90 frames, are handed back as they are, although the
    // rates differ.
    const std::vector<std::vector<float>> uneven{std::vector<float>(100, 0.1f), std::vector<float>(90, 0.2f)};
    EXPECT_EQ(AudioFileLoader::resampleStereo(uneven, 48000, 16000), uneven);
    EXPECT_TRUE(AudioFileLoader::resampleStereo({}, 48000, 16000).empty());
    // 4800 * 16000 / 48000 = 1600 frames per channel. The levels differ so that swapped or merged
    // channels show up at frame 800, well away from the edges.
    const std::vector<std::vector<float>> pair{std::vector<float>(4800, 0.1f), std::vector<float>(4800, -0.2f)};
    const auto out = AudioFileLoader::resampleStereo(pair, 48000, 16000);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].size(), 1600u);
    EXPECT_EQ(out[1].size(), 1600u);
    EXPECT_NEAR(out[0][800], 0.1f, 1e-3);
    EXPECT_NEAR(out[1][800], -0.2f, 1e-3);
    // An empty channel among full ones does not count as the uneven case above: the first is still
    // resampled and the empty one stays empty.
    const auto three = AudioFileLoader::resampleStereo({pair[0], {}, pair[1]}, 48000, 16000);
    EXPECT_EQ(three[0].size(), 1600u);
    EXPECT_TRUE(three[1].empty());
}

TEST(AudioFileLoader, LoadResamplesAndLoadStereoCopiesMono) {
    TemporaryFolder dir;
    const auto file = dir.path() / "tone.wav";
    writeFile(file, wavBytes(sine(44100, 44100), {.rate = 44100}));
    EXPECT_EQ(AudioFileLoader::load(file, 16000).size(), 16000u);
    // A mono file fills both sides with equal samples, checked once at the file's own rate and
    // once through the resampler.
    const auto [left, right] = AudioFileLoader::loadStereo(file, 44100);
    EXPECT_EQ(left.size(), 44100u);
    EXPECT_EQ(left, right);
    const auto [l16, r16] = AudioFileLoader::loadStereo(file, 16000);
    EXPECT_EQ(l16.size(), 16000u);
    EXPECT_EQ(l16, r16);
}

TEST(AudioFileStream, ChunksWithoutConverter) {
    TemporaryFolder dir;
    const auto file = dir.path() / "mono.wav";
    writeFile(file, wavBytes(std::vector<std::int16_t>(25000, 8192)));
    // The options are target rate, chunk length in seconds, channel selection and quality. One
    // second at 16000 Hz makes 16000-frame chunks, so 25000 frames split into 16000 and 9000.
    auto it = AudioFileLoader::stream(file, {16000, 1.0, AudioChannelSelection::first(), ResampleQuality::standard})
                  .makeAsyncIterator();
    auto first = it.next();
    auto second = it.next();
    // Stops the test before either empty optional is dereferenced.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->samples.size(), 16000u);
    EXPECT_EQ(second->samples.size(), 9000u);
    EXPECT_EQ(first->frameIndex, 0);
    EXPECT_EQ(second->frameIndex, 16000);
    EXPECT_FALSE(first->isFinal);
    EXPECT_TRUE(second->isFinal);
    EXPECT_EQ(second->sampleRate, 16000);
    EXPECT_FALSE(second->hostTime.has_value());
    EXPECT_FLOAT_EQ(first->samples[0], 0.25f);
    // After the chunk marked final, the iterator reports the end and not an empty chunk.
    EXPECT_FALSE(it.next().has_value());

    const auto stereo = dir.path() / "stereo.wav";
    writeFile(stereo, wavBytes({16384, 8192, 16384, 8192}, {.channels = 2}));
    // A 0.1 s chunk has room for 1600 frames, so this two-frame file fits into one chunk that is
    // first and final at once. Each mixed frame is (0.5 + 0.25) / 2 = 0.375.
    auto mixed = AudioFileLoader::stream(stereo, {16000, 0.1, AudioChannelSelection::mixAll(), {}}).makeAsyncIterator();
    const auto chunk = mixed.next();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->samples, (std::vector<float>{0.375f, 0.375f}));
    EXPECT_TRUE(chunk->isFinal);

    const auto empty = dir.path() / "empty.wav";
    writeFile(empty, wavBytes({}));
    // The same header-only bytes that loadWAV refuses give a stream with no chunks and no error.
    EXPECT_FALSE(AudioFileLoader::stream(empty, {16000, 0.1, {}, {}}).makeAsyncIterator().next().has_value());
}

TEST(AudioFileStream, ChunksThroughTheConverterRunOnWithoutGaps) {
    TemporaryFolder dir;
    const auto file = dir.path() / "tone.wav";
    writeFile(file, wavBytes(sine(44100 * 2 + 123, 44100), {.rate = 44100}));
    // 0.1 s is 1600 target frames and 0.013 s is 208. The second equals 573.3 source frames, so
    // chunk borders do not fall on whole frames at both rates, and rounding must not add up to a
    // drift.
    for (const double seconds : {0.1, 0.013}) {
        auto it = AudioFileLoader::stream(file, {16000, seconds, {}, ResampleQuality::mastering}).makeAsyncIterator();
        std::int64_t next = 0;
        bool final = false;
        const auto limit = static_cast<std::size_t>(std::llround(seconds * 16000));
        while (auto chunk = it.next()) {
            // Fails if anything follows a chunk that was marked final. Together with the check
            // after the loop it proves that the flag sits on the last chunk alone.
            ASSERT_FALSE(final);
            EXPECT_EQ(chunk->frameIndex, next);
            // Only an upper bound, because a converter may hold frames back and deliver a shorter
            // chunk.
            EXPECT_LE(chunk->samples.size(), limit);
            EXPECT_EQ(chunk->sampleRate, 16000);
            next += static_cast<std::int64_t>(chunk->samples.size());
            final = chunk->isFinal;
        }
        EXPECT_TRUE(final);
        // 88323 source frames come to about 32044.6 at 16 kHz; two frames are allowed for rounding
        // at the ends.
        EXPECT_NEAR(static_cast<double>(next), (44100 * 2 + 123) * 16000.0 / 44100, 2.0);
    }
}

TEST(AudioFileStream, ConfigurationErrorsAreThrownOnceByTheFirstNext) {
    TemporaryFolder dir;
    const auto file = dir.path() / "mono.wav";
    writeFile(file, wavBytes(std::vector<std::int16_t>(100, 1), {.rate = 48000}));
    struct Case {
        AudioFileStreamOptions options;
        std::filesystem::path url;
        std::string error;
    };
    // NAN needs its own case because it compares false with everything, so a test for "zero or
    // less" would let it pass. 1e6 seconds at 16000 Hz would be 1.6e10 frames in a chunk, more
    // than a 32-bit count can hold.
    const Case cases[] = {
        {{0, 0.1, {}, {}}, file, "Invalid audio stream configuration: Target sample rate must be positive"},
        {{16000, 0, {}, {}}, file, "Invalid audio stream configuration: Chunk duration must be positive and finite"},
        {{16000, -1, {}, {}}, file, "Invalid audio stream configuration: Chunk duration must be positive and finite"},
        {{16000, INFINITY, {}, {}}, file,
         "Invalid audio stream configuration: Chunk duration must be positive and finite"},
        {{16000, NAN, {}, {}}, file, "Invalid audio stream configuration: Chunk duration must be positive and finite"},
        {{16000, 1e6, {}, {}}, file, "Invalid audio stream configuration: Chunk duration is too large"},
        {{16000, 0.1, AudioChannelSelection::select({0, 2}), {}}, file,
         "Invalid audio channel selection [0, 2]; file has 1 channel(s)"},
    };
    for (const auto& c : cases) {
        // Building the stream and its iterator stays outside errorText: neither may throw, even
        // with invalid options. Once the error has been delivered by next, the stream counts as
        // ended.
        auto it = AudioFileStream(c.url, c.options).makeAsyncIterator();
        EXPECT_EQ(errorText([&] { it.next(); }), c.error);
        EXPECT_FALSE(it.next().has_value());
    }
    auto missing = AudioFileStream(dir.path() / "missing.wav", {16000, 0.1, {}, {}}).makeAsyncIterator();
    EXPECT_THROW(missing.next(), AudioFileReadError);

    // 1e-9 s is far less than one frame at either rate, so both counts are raised to 1; a read of
    // 0 frames would never advance.
    AudioFileChunkReader tiny(file, {16000, 1e-9, {}, {}});
    EXPECT_EQ(tiny.sourceFramesPerRead(), 1u);
    EXPECT_EQ(tiny.targetFramesPerChunk(), 1u);
    EXPECT_TRUE(tiny.hasConverter());
    // The converter depends on the rates alone: at 48000 to 48000 there is none, even when
    // mastering quality is requested.
    EXPECT_FALSE(AudioFileChunkReader(file, {48000, 0.1, {}, ResampleQuality::mastering}).hasConverter());

    std::stop_source stop;
    // The stop is requested before the first read of a valid file, so the token is the only
    // possible cause of the exception.
    stop.request_stop();
    auto cancelled = AudioFileStream(file, {16000, 0.1, {}, {}}).makeAsyncIterator();
    EXPECT_THROW(cancelled.next(stop.get_token()), Platform::CancellationError);
}
