/*
 * Builds a complete WAV image in memory and then puts it on disk in one step. write and
 * writeStereo both have encode check the sizes and lay out header and samples, then hand the bytes
 * to replaceFile. An input that encode rejects therefore never reaches the file system.
 */
#include "AudioCommon/WAVWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace AudioCommon::WAVWriter {

namespace {

// Low byte first, since RIFF fields are little-endian whatever the host is; put32 builds on this
// with the low half first.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v & 0xFF));
    out.push_back(std::uint8_t((v >> 8) & 0xFF));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void putTag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

std::string systemError(const std::string& what, const std::filesystem::path& url, int error) {
    return what + " " + url.string() + ": " + std::strerror(error);
}

// Writes `bytes` to a temporary file in the target's folder and renames it over the target.
void replaceFile(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& url) {
    const auto folder = url.has_parent_path() ? url.parent_path() : std::filesystem::path(".");
    // In the target's own folder, because rename works only within one file system. mkstemp
    // overwrites the six X characters in place, so pattern holds the real name afterwards.
    std::string pattern = (folder / ("." + url.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw WAVWriteError(systemError("Cannot write", url, errno));
    const std::filesystem::path temporary = pattern;
    // Takes the error number as an argument, because close and unlink may change errno before the
    // message is built.
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw WAVWriteError(systemError("Cannot write", url, error));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        // write may accept fewer bytes than it was offered; the next round goes on from there.
        done += std::size_t(n);
    }
    ::fchmod(fd, 0644);
    // The data has to reach the disk before the rename, or a crash could leave the target's name
    // on an incomplete file.
    if (::fsync(fd) != 0) fail(errno);
    // Does not go through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw WAVWriteError(systemError("Cannot write", url, error));
    }
    if (::rename(temporary.c_str(), url.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw WAVWriteError(systemError("Cannot replace", url, error));
    }
}

} // namespace

std::int16_t pcm16(float sample) {
    // The comparison is false for NaN, so NaN takes the upper branch and never reaches std::max.
    // -1.0 gives -32767, so -32768 is not produced; 0.5 gives 16383.5, stored as 16383.
    const float scaled = sample < 1.0f ? std::max(sample, -1.0f) * 32767.0f : 32767.0f;
    return static_cast<std::int16_t>(scaled);
}

// channels is 1 or 2; with 1, right is not read.
std::vector<std::uint8_t> encode(std::span<const float> left, std::span<const float> right, int channels,
                                 std::int64_t sampleRate) {
    const std::uint64_t frames = channels == 1 ? left.size() : std::min(left.size(), right.size());
    const std::uint64_t blockSize = channels == 1 ? 2 : 4;
    const std::uint64_t dataSize = frames * blockSize;
    // The byte rate is at least twice the sample rate, so this one test covers both header fields.
    if (sampleRate < 0 || std::uint64_t(sampleRate) * blockSize > 0xFFFFFFFFull) {
        throw WAVWriteError("Sample rate " + std::to_string(sampleRate) + " does not fit a WAV header");
    }
    // The RIFF size counts everything after its own field: the 44 header bytes less the first 8,
    // which is 36, plus the data.
    if (dataSize + 36 > 0xFFFFFFFFull) {
        throw WAVWriteError(std::to_string(frames) + " frames do not fit a WAV file");
    }
    std::vector<std::uint8_t> out;
    out.reserve(std::size_t(dataSize) + 44);
    putTag(out, "RIFF");
    put32(out, std::uint32_t(dataSize + 36));
    putTag(out, "WAVE");
    putTag(out, "fmt ");
    put32(out, 16);
    put16(out, 1);
    put16(out, std::uint32_t(channels));
    put32(out, std::uint32_t(sampleRate));
    put32(out, std::uint32_t(std::uint64_t(sampleRate) * blockSize));
    put16(out, std::uint32_t(blockSize));
    put16(out, 16);
    putTag(out, "data");
    put32(out, std::uint32_t(dataSize));
    for (std::uint64_t i = 0; i < frames; ++i) {
        put16(out, std::uint16_t(pcm16(left[i])));
        if (channels == 2) put16(out, std::uint16_t(pcm16(right[i])));
    }
    return out;
}

void write(std::span<const float> samples, std::int64_t sampleRate, const std::filesystem::path& url) {
    replaceFile(encode(samples, {}, 1, sampleRate), url);
}

void writeStereo(std::span<const float> left, std::span<const float> right, std::int64_t sampleRate,
                 const std::filesystem::path& url) {
    replaceFile(encode(left, right, 2, sampleRate), url);
}

} // namespace AudioCommon::WAVWriter
