/*
 * Writes WAV files into a temporary folder and examines the bytes on disk, so that header, sample
 * conversion and failure handling are judged by what a reader of the file would get. The helper
 * bytesOf loads a whole file and u32 picks little-endian header fields out of it, while the stereo
 * test also decodes its file through AudioFileLoader. The last test keeps one finished file and
 * compares it byte for byte after the writes that must fail.
 */
#include "AudioCommon/WAVWriter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>

#include <fstream>
#include <iterator>

#include "AudioCommon/AudioFileLoader.h"
#include "support/ModelFixtures.h"

using namespace AudioCommon;
using ModelFixtures::TemporaryFolder;

namespace {

std::vector<std::uint8_t> bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The index is not checked, so callers assert the file size first. The top byte is cast before
    // the shift because, as an int, a value of 0x80 or more would reach the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

} // namespace

TEST(WAVWriter, GoldenHeaderOfAMonoFile) {
    TemporaryFolder dir;
    const auto file = dir.path() / "two.wav";
    WAVWriter::write(std::vector<float>{0.5f, -0.5f}, 16000, file);
    // The RIFF size is 36 + 4 data bytes = 40, and the byte rate 16000 * 2 = 32000 is 0x7D00,
    // stored low byte first. A sample of 0.5 * 32767 = 16383.5 loses its fraction.
    const std::vector<std::uint8_t> golden = {
        'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',  //
        16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0,              // 16000 Hz, 32000 B/s
        2, 0, 16, 0, 'd', 'a', 't', 'a', 4, 0, 0, 0,                              //
        0xFF, 0x3F, 0x01, 0xC0,                                                   // 16383, -16383
    };
    EXPECT_EQ(bytesOf(file), golden);

    WAVWriter::write(std::vector<float>{}, 16000, file);
    const auto empty = bytesOf(file);
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(u32(empty, 4), 36u);
    EXPECT_EQ(u32(empty, 40), 0u);
}

TEST(WAVWriter, SampleConversion) {
    // Input is limited to -1..1, scaled by 32767 and cut towards zero: 0.99999 gives 32766.67 and
    // so 32766. NaN has a fixed result because C++ leaves its conversion to an integer undefined.
    const struct {
        float in;
        std::int16_t out;
    } cases[] = {{1.5f, 32767}, {1.0f, 32767},   {0.99999f, 32766}, {-1.0f, -32767},     {-7.0f, -32767},
                 {0.0f, 0},     {-0.0f, 0},      {0.5f, 16383},     {-0.5f, -16383},     {NAN, 32767},
                 {INFINITY, 32767}, {-INFINITY, -32767}};
    for (const auto& c : cases) EXPECT_EQ(WAVWriter::pcm16(c.in), c.out) << c.in;
}

TEST(WAVWriter, StereoTakesTheShorterLengthAndInterleaves) {
    TemporaryFolder dir;
    const auto file = dir.path() / "stereo.wav";
    WAVWriter::writeStereo(std::vector<float>{0.5f, 0, 1}, std::vector<float>{-0.5f, 0, -1, 0.3f, 0.3f}, 48000, file);
    const auto b = bytesOf(file);
    // Three frames of two 16-bit samples are 12 data bytes, after a 44-byte header.
    ASSERT_EQ(b.size(), 56u);
    EXPECT_EQ(u32(b, 4), 48u);
    EXPECT_EQ(b[22], 2);
    EXPECT_EQ(u32(b, 28), 192000u);
    EXPECT_EQ(b[32], 4);
    EXPECT_EQ(u32(b, 40), 12u);
    // Read back through the decoder: left then right of each frame.
    const auto [left, right] = AudioFileLoader::loadStereo(file, 48000);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_NEAR(left[0], 0.5f, 1e-4);
    EXPECT_NEAR(right[0], -0.5f, 1e-4);
    EXPECT_NEAR(right[2], -1.0f, 1e-4);
}

TEST(WAVWriter, FailuresLeaveTheOldFileAndCreateNothing) {
    TemporaryFolder dir;
    EXPECT_THROW(WAVWriter::write(std::vector<float>{0.1f}, 16000, dir.path() / "missing" / "x.wav"), WAVWriteError);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));

    const auto file = dir.path() / "keep.wav";
    WAVWriter::write(std::vector<float>{0.25f}, 16000, file);
    const auto before = bytesOf(file);
    WAVWriter::write(std::vector<float>{0.5f, 0.5f}, 8000, file);  // a second write replaces the first
    EXPECT_EQ(bytesOf(file).size(), 48u);
    WAVWriter::write(std::vector<float>{0.25f}, 16000, file);
    EXPECT_EQ(bytesOf(file), before);

    // Input the header cannot describe is refused before anything is written.
    const float one = 0;
    // One sample too many: 2147483630 * 2 + 36 = 2^32, which no longer fits the 32-bit RIFF size.
    // The stereo length below reaches the same sum with 4 bytes a frame.
    const std::span<const float> tooLong(&one, std::size_t(2147483630));  // never read
    const std::span<const float> tooLongStereo(&one, std::size_t(1073741815));
    EXPECT_THROW(WAVWriter::write(tooLong, 16000, file), WAVWriteError);
    EXPECT_THROW(WAVWriter::writeStereo(tooLongStereo, tooLongStereo, 16000, file), WAVWriteError);
    EXPECT_THROW(WAVWriter::write(std::vector<float>{0}, -1, file), WAVWriteError);
    // Here the byte rate overflows: 2^31 * 2 = 2^32, and in stereo 2^30 * 4.
    EXPECT_THROW(WAVWriter::write(std::vector<float>{0}, std::int64_t(1) << 31, file), WAVWriteError);
    EXPECT_THROW(WAVWriter::writeStereo(std::vector<float>{0}, std::vector<float>{0}, std::int64_t(1) << 30, file),
                 WAVWriteError);
    EXPECT_EQ(bytesOf(file), before);

    // A write that fails half way (the file-size limit stands in for a full disk).
    {
        // By default SIGXFSZ ends the process; ignored, it lets the write past the limit fail with
        // an error instead.
        const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = 1000;
        ::setrlimit(RLIMIT_FSIZE, &small);
        EXPECT_THROW(WAVWriter::write(std::vector<float>(4000, 0.9f), 16000, file), WAVWriteError);
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldSignal);
        EXPECT_EQ(bytesOf(file), before);
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
}
