/*
 * Fills a pre-sized staging file through positional writes and keeps two small records beside it,
 * the finished chunk indices and the chunk size they were counted in. The constructor decides from
 * those records and the file's length whether old chunks still count; each write then stores its
 * bytes first and updates the index list second, so the list never runs ahead of the data. The
 * progress class sums finished and in-flight bytes under its own lock and thins out the reports.
 * The helpers at the end cut a file into inclusive byte ranges and derive the staging names that
 * let a later run find the same file.
 */
#include "AudioCommon/Download/ChunkedFileWriter.h"
#include "AudioCommon/Download/DownloadFiles.h"

#include "VoiceCore/Json.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace AudioCommon {

namespace fs = std::filesystem;

namespace {

using DownloadFiles::readWholeFile;

// The set iterates in ascending order, so the text does not depend on the order in which chunks
// finished; an empty set gives [].
std::string encodedIndices(const std::set<int>& indices) {
    std::string out = "[";
    bool first = true;
    for (int i : indices) {
        if (!first)
            out += ',';
        out += std::to_string(i);
        first = false;
    }
    return out + "]";
}

} // namespace

// The temporary file sits in the same folder because rename replaces its target in one step only
// within a file system. A reader sees the old contents or the new, and a failed write leaves the
// old file in place.
bool writeFileAtomically(const fs::path& file, std::string_view contents) {
    std::string pattern = file.string() + ".tmp-XXXXXX";
    // mkstemp fills the X characters in place, so from here on the pattern holds the real
    // temporary name that rename and unlink need.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return false;
    std::size_t written = 0;
    bool ok = true;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // The close comes first in the expression so that the descriptor is released even after a
    // failed write; an error from close also counts as failure.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(pattern.c_str(), file.c_str()) == 0)
        return true;
    ::unlink(pattern.c_str());
    return false;
}

fs::path ChunkedFileWriter::chunkSizeRecord(const fs::path& sidecar) {
    return fs::path(sidecar.string() + ".size");
}

// An unreadable file, bad JSON, a non-array or one non-integer entry yields an empty set, which
// only costs fetching chunks again. Integers outside the range are dropped one by one: [0,7,2]
// with a chunkCount of 4 gives {0,2}.
std::set<int> ChunkedFileWriter::readSidecar(const fs::path& sidecar, int chunkCount) {
    const auto text = readWholeFile(sidecar);
    if (!text)
        return {};
    try {
        const auto json = VoiceCore::json::parse(*text);
        if (!json.is_array())
            return {};
        std::set<int> out;
        for (const auto& v : json) {
            if (!v.is_number_integer())
                return {};
            const auto i = v.get<std::int64_t>();
            // An unsigned value above INT64_MAX does not fit the signed i, so it is skipped before
            // i is range-checked.
            if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                continue;
            if (i >= 0 && i < chunkCount)
                out.insert(static_cast<int>(i));
        }
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

ChunkedFileWriter::ChunkedFileWriter(const fs::path& destination, const fs::path& sidecar, std::int64_t totalSize,
                                     int chunkCount, std::int64_t chunkBytes)
    : destination_(destination), sidecar_(sidecar), chunkCount_(chunkCount) {
    std::error_code error;
    const fs::path sizeRecord = chunkSizeRecord(sidecar);
    // The sidecar's indices only mean byte ranges under the chunk size that wrote them.
    const auto recorded = readWholeFile(sizeRecord);
    // A missing record counts as a different size. Index 1 starts at byte 4 with chunks of 4 but
    // at byte 8 with chunks of 8, so old indices cannot be carried over.
    const bool sameChunkSize = recorded && *recorded == std::to_string(chunkBytes);
    if (fs::is_regular_file(destination, error) && HuggingFaceDownloader::localFileSize(destination) == totalSize &&
        sameChunkSize) {
        resumedExistingFile_ = true;
        completed_ = readSidecar(sidecar, chunkCount);
    } else {
        // The old sidecar goes together with the data, or its indices would vouch for bytes the
        // new empty file does not have. O_EXCL then makes the open fail if the old file is still
        // there.
        fs::remove(destination, error);
        fs::remove(sidecar, error);
        const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            throw DownloadError::failedToDownload("could not create staging file at " + destination.string());
        ::close(fd);
        writeFileAtomically(sizeRecord, std::to_string(chunkBytes));
    }
    // Opened without O_TRUNC, so the chunks of a resumed file survive.
    handle_ = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC);
    if (handle_ < 0)
        throw DownloadError::failedToDownload("could not open staging file at " + destination.string());
    // Gives a fresh file its full length at once. An interrupted file then still passes the size
    // comparison above on the next run, even if its last chunk never arrived.
    if (::ftruncate(handle_, static_cast<off_t>(totalSize)) != 0) {
        // A staging file that cannot take its length still takes chunk writes.
    }
}

ChunkedFileWriter::~ChunkedFileWriter() {
    close();
}

// Chunks may arrive in any order, since each goes to its own offset. When a write throws, the
// index is not recorded and the chunk still counts as missing; writing the same chunk again
// overwrites the same range.
void ChunkedFileWriter::write(std::string_view data, std::int64_t offset, int chunkIndex) {
    std::lock_guard guard(lock_);
    if (closed_)
        throw DownloadError::failedToDownload("write after close on chunk " + std::to_string(chunkIndex));
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::pwrite(handle_, data.data() + written, data.size() - written,
                                   static_cast<off_t>(offset + static_cast<std::int64_t>(written)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::filesystem::filesystem_error("cannot write staging file", destination_,
                                                    std::error_code(errno, std::generic_category()));
        // A zero return sets no errno and would keep the loop spinning, so it is reported as a
        // full device.
        if (n == 0)
            throw std::filesystem::filesystem_error("cannot write staging file", destination_,
                                                    std::make_error_code(std::errc::no_space_on_device));
        written += static_cast<std::size_t>(n);
    }
    // Reached only after every byte of the chunk has been written; recording earlier could make a
    // resumed run skip a range that was never filled.
    completed_.insert(chunkIndex);
    writeFileAtomically(sidecar_, encodedIndices(completed_)); // at worst the chunk is fetched again
}

// Safe to repeat: the destructor calls it too, and the flag makes the second call return early.
// After it, write throws instead of using the closed descriptor.
void ChunkedFileWriter::close() {
    std::lock_guard guard(lock_);
    if (closed_)
        return;
    closed_ = true;
    if (handle_ >= 0) {
        ::fsync(handle_);
        ::close(handle_);
        handle_ = -1;
    }
}

RangedDownloadProgress::RangedDownloadProgress(std::int64_t completedBeforeFile, std::int64_t totalBytes,
                                               std::string fileName, DownloadProgressHandler progressHandler)
    : completedBeforeFile_(completedBeforeFile), totalBytes_(totalBytes), fileName_(std::move(fileName)),
      progressHandler_(std::move(progressHandler)) {}

void RangedDownloadProgress::addCompletedBytes(std::int64_t bytes) {
    std::lock_guard guard(lock_);
    fileCompletedBytes_ += bytes;
    reportIfNeeded();
}

// The value is clamped to 0..expectedBytes and never falls for a slot, so a restarted chunk does
// not move progress backwards. With 100 expected, reports of 40, 10 and 130 count as 40, 40 and
// 100.
void RangedDownloadProgress::updateInFlightBytes(std::int64_t bytes, int slot, std::int64_t expectedBytes) {
    std::lock_guard guard(lock_);
    // A late report for a finished slot would count its bytes a second time.
    if (completedSlots_.contains(slot))
        return;
    const std::int64_t v = std::min(std::max<std::int64_t>(bytes, 0), std::max<std::int64_t>(expectedBytes, 0));
    auto& entry = inFlightBytesBySlot_[slot];
    entry = std::max(entry, v);
    reportIfNeeded();
}

// Moves a slot from in flight to finished under one lock, so its bytes are counted once. A second
// completion of the same slot is ignored.
void RangedDownloadProgress::addCompletedBytes(std::int64_t bytes, int slot) {
    std::lock_guard guard(lock_);
    if (!completedSlots_.insert(slot).second)
        return;
    inFlightBytesBySlot_.erase(slot);
    fileCompletedBytes_ += bytes;
    reportIfNeeded();
}

// Callers hold lock_, and the handler runs under it, so a handler must not call back into this
// object. Below the total, a report goes out only when the rounded megabyte changes: 1,400,000 and
// 1,499,999 bytes both round to 1, 1,500,000 rounds to 2. Once the total is reached, each update
// is reported.
void RangedDownloadProgress::reportIfNeeded() {
    std::int64_t current = completedBeforeFile_ + fileCompletedBytes_;
    for (const auto& [slot, bytes] : inFlightBytesBySlot_)
        current += bytes;
    const auto mb = static_cast<std::int64_t>(std::llround(static_cast<double>(current) / 1'000'000.0));
    if (current < totalBytes_ && mb == lastReportedMegabytes_)
        return;
    lastReportedMegabytes_ = mb;
    if (!progressHandler_)
        return;
    // Without a positive total there is nothing to divide by, so the fraction is given as
    // complete.
    if (totalBytes_ < 1) {
        progressHandler_(1.0, current, totalBytes_, fileName_);
    } else {
        const std::int64_t c = std::min(std::max<std::int64_t>(current, 0), totalBytes_);
        progressHandler_(static_cast<double>(c) / static_cast<double>(totalBytes_), c, totalBytes_, fileName_);
    }
}

namespace HuggingFaceDownloader {

// A 32-bit xor-and-multiply hash printed as eight hex digits. It depends on the path bytes alone,
// so a later process derives the same staging name, which std::hash does not promise.
std::string stableDiscriminator(std::string_view path) {
    std::uint32_t h = 0x84222325u;
    for (unsigned char byte : path)
        h = (h ^ byte) * 0x1B3u;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", h);
    return text;
}

// Both ends are inclusive: size 10 with chunks of 4 gives 0-3, 4-7 and 8-9. A size or chunk length
// of zero or less gives no chunks.
std::vector<DownloadChunk> makeDownloadChunks(std::int64_t fileSize, std::int64_t chunkBytes) {
    std::vector<DownloadChunk> chunks;
    if (fileSize <= 0 || chunkBytes <= 0)
        return chunks;
    int index = 0;
    for (std::int64_t start = 0; start < fileSize; ++index) {
        // Comparing with the remaining length avoids start + chunkBytes, which could overflow for
        // a huge chunk size.
        const std::int64_t end = chunkBytes > fileSize - start ? fileSize - 1 : start + chunkBytes - 1;
        chunks.push_back({index, start, end});
        if (end >= fileSize - 1)
            break;
        start = end + 1;
    }
    return chunks;
}

// A missing or unreadable file reports 0, so callers cannot tell it from an empty one.
std::int64_t localFileSize(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || size > static_cast<std::uintmax_t>(INT64_MAX))
        return 0;
    return static_cast<std::int64_t>(size);
}

// Flattening keeps every staging file directly in one folder, but a/b.bin and a_b.bin both become
// a_b.bin; the hash of the unflattened path keeps them apart.
StagingPaths stagingPaths(const fs::path& stagingRoot, const std::string& repositoryPath) {
    std::string flat = repositoryPath;
    std::replace(flat.begin(), flat.end(), '/', '_');
    StagingPaths paths;
    paths.folder = stagingRoot / stagingFolderName;
    paths.file = paths.folder / (stableDiscriminator(repositoryPath) + "-" + flat);
    paths.sidecar = fs::path(paths.file.string() + ".chunks");
    return paths;
}

} // namespace HuggingFaceDownloader

} // namespace AudioCommon
