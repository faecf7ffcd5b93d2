// Streamed reading of real files made by sox, decoded through libsndfile.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "AudioCommon/AudioFileLoader.h"
#include "support/ErrorText.h"
#include "support/ModelFixtures.h"

using namespace AudioCommon;
using ModelFixtures::TemporaryFolder;

namespace {

// A sine of `frames` frames made by sox in the file type its extension names.
std::filesystem::path soxTone(const std::filesystem::path& dir, const std::string& name, int rate, int channels,
                              long frames) {
    const auto path = dir / name;
    // "synth 0s" would run for ever: an empty file is trimmed to nothing instead.
    const std::string effect = frames > 0 ? "synth " + std::to_string(frames) + "s sine 440 vol 0.5" : "trim 0 0";
    // The path is in single quotes so that spaces survive the shell. The "s" after the length
    // means samples, so 25000 frames give "synth 25000s sine 440 vol 0.5" whatever the rate.
    const std::string command = "sox -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -n -b 16 '" +
                                path.string() + "' " + effect + " 2>/dev/null";
    // Without sox the test fails here with the whole command in the message, since its error
    // output is discarded.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("sox failed: " + command);
    return path;
}

// Parallel lists with one entry per chunk, so index i in each describes the same chunk. The
// samples themselves are not kept.
struct Read {
    std::vector<std::size_t> sizes;
    std::vector<std::int64_t> indices;
    std::vector<bool> finals;
    std::size_t total = 0;
};

// Drains the stream to its end and records the shape of each chunk. An exception from next passes
// through to the caller, so this suits only files that are expected to open.
Read readAll(const std::filesystem::path& file, const AudioFileStreamOptions& options) {
    Read r;
    auto it = AudioFileStream(file, options).makeAsyncIterator();
    while (auto chunk = it.next()) {
        r.sizes.push_back(chunk->samples.size());
        r.indices.push_back(chunk->frameIndex);
        r.finals.push_back(chunk->isFinal);
        r.total += chunk->samples.size();
        EXPECT_EQ(chunk->sampleRate, options.targetSampleRate);
    }
    // Asking again after the end must give the end again.
    EXPECT_FALSE(it.next().has_value());
    return r;
}

} // namespace

TEST(AudioFileStream, FilesOfEveryContainerChunkAndEndExactly) {
    TemporaryFolder dir;
    // Ogg is lossy, so the checks cover lengths, indices and flags, which must come out the same
    // for each type, and never sample values.
    for (const std::string ext : {"wav", "flac", "ogg"}) {
        SCOPED_TRACE(ext);
        const auto file = soxTone(dir.path(), "tone." + ext, 16000, 1, 25000);
        const auto r = readAll(file, {16000, 1.0, AudioChannelSelection::first(), ResampleQuality::standard});
        EXPECT_EQ(r.sizes, (std::vector<std::size_t>{16000, 9000}));
        EXPECT_EQ(r.indices, (std::vector<std::int64_t>{0, 16000}));
        EXPECT_EQ(r.finals, (std::vector<bool>{false, true}));

        // A length that is a whole number of chunks flags the last full chunk final.
        const auto whole = soxTone(dir.path(), "whole." + ext, 16000, 2, 32000);
        // 32000 frames make exactly two chunks. The reader must already know that nothing follows
        // when it hands out the second, or the flag would be missed or need an empty third chunk.
        const auto w = readAll(whole, {16000, 1.0, AudioChannelSelection::mixAll(), ResampleQuality::standard});
        EXPECT_EQ(w.sizes, (std::vector<std::size_t>{16000, 16000}));
        EXPECT_EQ(w.finals, (std::vector<bool>{false, true}));

        // 44.1 kHz to 16 kHz through the converter: no gap in the frame indices.
        const auto fast = soxTone(dir.path(), "fast." + ext, 44100, 2, 44100 * 3 + 17);
        // 0.25 s at 16000 Hz caps a chunk at 4000 frames. The 132317 source frames come to about
        // 48006 in total.
        const auto c = readAll(fast, {16000, 0.25, AudioChannelSelection::first(), ResampleQuality::standard});
        std::int64_t next = 0;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(c.indices[i], next);
            EXPECT_LE(c.sizes[i], 4000u);
            EXPECT_EQ(c.finals[i], i + 1 == c.sizes.size());
            next += std::int64_t(c.sizes[i]);
        }
        EXPECT_NEAR(double(c.total), (44100 * 3 + 17) * 16000.0 / 44100, 2.0);
    }
}

TEST(AudioFileStream, EmptyTruncatedAndFalseFiles) {
    TemporaryFolder dir;
    // A valid file with no frames ends at once without an error, unlike the zero-byte file below,
    // which cannot be opened as audio.
    const auto empty = soxTone(dir.path(), "empty.flac", 16000, 1, 0);
    EXPECT_TRUE(readAll(empty, {16000, 0.1, {}, {}}).sizes.empty());

    // A WAV cut short: its header promises 25000 frames, the data holds about 10000.
    const auto full = soxTone(dir.path(), "full.wav", 16000, 1, 25000);
    // 44 header bytes, 10000 two-byte samples and one odd byte, so the cut also splits a sample in
    // half.
    std::filesystem::resize_file(full, 44 + 2 * 10000 + 1);
    // The first rate reads without a converter and the second with one. Both must mark a last
    // chunk although the promised frames never arrive; at 22050 Hz about 13781 frames are
    // expected.
    for (const int rate : {16000, 22050}) {
        const auto r = readAll(full, {rate, 1.0, {}, {}});
        // Fatal when there are no chunks, since back() on an empty list is undefined.
        ASSERT_FALSE(r.finals.empty());
        EXPECT_TRUE(r.finals.back());
        EXPECT_NEAR(double(r.total), 10000.0 * rate / 16000, 2.0);
    }

    const auto garbage = dir.path() / "noise.wav";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // file is opened below.
    std::ofstream(garbage) << "this is not audio at all, not even close";
    const auto zero = dir.path() / "zero.ogg";
    // The braces matter: with parentheses this line would declare a new variable called zero
    // instead of creating the file.
    std::ofstream{zero};
    for (const auto& bad : {garbage, zero, dir.path() / "missing.flac"}) {
        auto it = AudioFileStream(bad, {16000, 0.1, {}, {}}).makeAsyncIterator();
        EXPECT_THROW(it.next(), AudioFileReadError) << bad;
        EXPECT_FALSE(it.next().has_value());
    }
}

TEST(AudioFileStream, MixesTheSelectedChannelsOfARealFile) {
    TemporaryFolder dir;
    const auto path = dir.path() / "lr.flac";
    // Left a full-scale-ish square at 0.5, right silent.
    const std::string command = "sox -r 16000 -c 2 -n -b 16 '" + path.string() +
                                "' synth 1000s square 100 vol 0.5 remix 1 0 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Peaks are relative to the 0.5 of the left channel. Mixing it with silence gives 0.25, a
    // scale of 0.5. {1, 0, 1} must give the same, because duplicates count once; averaging three
    // entries would give about 0.17.
    const struct {
        AudioChannelSelection selection;
        float scale;
    } cases[] = {{AudioChannelSelection::first(), 1.0f},
                 {AudioChannelSelection::mixAll(), 0.5f},
                 {AudioChannelSelection::select({1}), 0.0f},
                 {AudioChannelSelection::select({1, 0, 1}), 0.5f}};
    for (const auto& c : cases) {
        auto it = AudioFileStream(path, {16000, 1.0, c.selection, {}}).makeAsyncIterator();
        const auto chunk = it.next();
        ASSERT_TRUE(chunk);
        // A chunk of one second has room for 16000 frames, so the whole 1000-frame file arrives in
        // the first one.
        ASSERT_EQ(chunk->samples.size(), 1000u);
        float peak = 0;
        for (const float v : chunk->samples) peak = std::max(peak, std::fabs(v));
        EXPECT_NEAR(peak, 0.5f * c.scale, 0.01f);
    }
    // One bad index refuses the whole selection, and the message repeats the valid 0 along with
    // the 2.
    auto bad = AudioFileStream(path, {16000, 1.0, AudioChannelSelection::select({0, 2}), {}}).makeAsyncIterator();
    EXPECT_EQ(TestSupport::errorText([&] { bad.next(); }), "Invalid audio channel selection [0, 2]; file has 2 channel(s)");
}
