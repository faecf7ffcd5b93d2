// Bringing the listed files of a repository into a model folder: whole files
// with one GET, large files as parallel byte ranges into a resumable staging file.
#include "AudioCommon/Download/BackgroundTransferCoordinator.h"
#include "AudioCommon/Download/DownloadFiles.h"
#include "AudioCommon/Download/ChunkedFileWriter.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "Platform/Cancellation.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <unistd.h>

namespace AudioCommon::HuggingFaceDownloader {

namespace fs = std::filesystem;

namespace {

using DownloadFiles::removeIgnoringErrors;

// platformRequest uses this as the idle and connect limit, not as a total, so a large file may
// take longer than 120 s while its bytes keep moving.
constexpr auto fileRequestTimeout = std::chrono::seconds(120);

std::string labelOf(const std::string& modelId, const RepoFile& file) {
    return modelId + "/" + file.path;
}

// Clamps at the limits of the type instead of overflowing, which is undefined for signed integers.
// Overflow needs two operands of the same sign, so the sign of b tells which limit was passed.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

// Keeps the fraction within 0 to 1: 150 done of 100 is reported as 1.0 with 100 bytes. A total
// below 1 can't be divided by, so it reports 1.0 and passes the counts on unclamped.
void report(const DownloadProgressHandler& handler, std::int64_t done, std::int64_t total, const std::string& path) {
    if (!handler)
        return;
    if (total < 1) {
        handler(1.0, done, total, path);
        return;
    }
    const std::int64_t c = std::min(std::max<std::int64_t>(done, 0), total);
    handler(static_cast<double>(c) / static_cast<double>(total), c, total, path);
}

HubRequest fileRequest(const std::string& url) {
    HubRequest request{.url = url, .timeout = fileRequestTimeout};
    applyHubAuth(request);
    return request;
}

// Free bytes of the file system that will hold `folder` (its nearest existing ancestor
// while it does not exist yet); none when that cannot be told.
std::optional<std::uintmax_t> freeBytesFor(const fs::path& folder) {
    fs::path probe = folder;
    std::error_code error;
    while (!probe.empty() && !fs::exists(probe, error)) {
        // A root is its own parent, so without this test a root that doesn't exist would keep the
        // loop running forever. A relative path shrinks to empty instead, which stands for the
        // current directory below.
        if (probe == probe.parent_path())
            return std::nullopt;
        probe = probe.parent_path();
    }
    const fs::space_info space = fs::space(probe.empty() ? fs::path(".") : probe, error);
    // The library reports -1 for a figure it can't determine; converted to unsigned, that would
    // read as almost unlimited room.
    if (error || space.available == static_cast<std::uintmax_t>(-1))
        return std::nullopt;
    return space.available;
}

// Before any transfer: a listed size that cannot fit the cache's file system would only
// fill the disk or run until the stall guard ends it.
void refuseFilesBeyondTheFreeSpace(const std::vector<RepoFile>& files, const std::string& modelId,
                                   const fs::path& folder) {
    // Unknown free space refuses nothing; the transfers then go ahead.
    const auto available = freeBytesFor(folder);
    if (!available)
        return;
    for (const auto& file : files) {
        // Each file is compared alone, not the sum of the list. Testing for 0 or less first also
        // keeps a negative size from becoming a huge unsigned number in the cast.
        if (file.size <= 0 || static_cast<std::uintmax_t>(file.size) <= *available)
            continue;
        std::error_code error;
        const fs::path dest = folder / file.path;
        if (fs::is_regular_file(dest, error) && localFileSize(dest) == file.size)
            continue; // already complete: nothing to transfer
        // The refusal type matters: performDownload rethrows it at once, while a plain
        // DownloadError would be retried after each delay.
        throw DownloadRefusal(DownloadError::failedToDownload(
            labelOf(modelId, file) + ": " + std::to_string(file.size) + " bytes listed, more than the " +
            std::to_string(*available) + " bytes free for " + folder.string()));
    }
}

// Creates the file or cuts an existing one to zero length. Its existence is all that's needed, so
// the descriptor is closed at once.
void createEmptyFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw fs::filesystem_error("cannot create file", path, std::error_code(errno, std::generic_category()));
    ::close(fd);
}

void downloadRangeChunk(const std::string& url, const std::string& label, const DownloadChunk& chunk,
                        ChunkedFileWriter& writer, RangedDownloadProgress& state, std::stop_token stop) {
    HubRequest request = fileRequest(url);
    // HTTP ranges include both ends: 10 bytes from offset 20 are requested as bytes=20-29.
    request.setHeader("Range", "bytes=" + std::to_string(chunk.start) + "-" + std::to_string(chunk.end));
    const std::int64_t expected = chunk.length();
    const auto result = hubData(request, stop, static_cast<std::uint64_t>(expected));
    const std::string part = label + " part " + std::to_string(chunk.index);
    // A 200 answer would mean the server ignored the range and sent the file from its beginning.
    // Written at chunk.start, those bytes would corrupt the staging file, so no other success
    // status is accepted.
    if (result.response.status != 206)
        throw DownloadError::failedToDownload(part + ": expected HTTP 206, got " +
                                              std::to_string(result.response.status));
    const auto received = static_cast<std::int64_t>(result.body.size());
    // Catches both a short and an overlong body; the request lets one byte beyond the expected
    // length through, which is enough to make the lengths differ.
    if (received != expected)
        throw DownloadError::failedToDownload(part + ": got " + std::to_string(received) + " bytes, expected " +
                                              std::to_string(expected));
    // Progress is added only after the write has returned, so a chunk whose write throws isn't
    // counted.
    writer.write(result.body, chunk.start, chunk.index);
    state.addCompletedBytes(received);
}

// Up to `concurrency` chunk requests at once, started in plan order; the first
// failure stops the others and is thrown once they have ended.
void fetchChunksInProcess(const std::string& url, const std::string& label, const std::vector<DownloadChunk>& chunks,
                          ChunkedFileWriter& writer, RangedDownloadProgress& progress, int concurrency,
                          std::stop_token stop) {
    // Joins two reasons to stop, the caller's request and the first failed chunk. The workers
    // watch only this source, and a failure here doesn't touch the caller's own token.
    std::stop_source group;
    std::stop_callback forward(stop, [&group] { group.request_stop(); });
    std::atomic<std::size_t> next{0};
    std::mutex errorMutex;
    std::exception_ptr firstError;

    auto worker = [&] {
        for (;;) {
            if (group.stop_requested())
                return;
            // The atomic increment hands each index to one worker, so no chunk is fetched twice.
            // Counts past the end are harmless and just end the worker.
            const std::size_t i = next.fetch_add(1);
            if (i >= chunks.size())
                return;
            try {
                downloadRangeChunk(url, label, chunks[i], writer, progress, group.get_token());
            } catch (...) {
                // The error is stored before the group is stopped. The stop makes the other
                // requests fail too, and their errors must not replace the cause.
                std::lock_guard lock(errorMutex);
                if (!firstError)
                    firstError = std::current_exception();
                group.request_stop();
                return;
            }
        }
    };
    // At least one thread, but no more than there are chunks: concurrency 8 with 3 chunks starts
    // 3, and concurrency 0 starts 1.
    const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(std::max(1, concurrency)), chunks.size());
    {
        // The jthread destructors join at the end of this block. After it no worker is running, so
        // firstError can be read without the lock and the captured references have outlived their
        // users.
        std::vector<std::jthread> pool;
        pool.reserve(threads);
        for (std::size_t t = 0; t < threads; ++t)
            pool.emplace_back(worker);
    }
    if (firstError)
        std::rethrow_exception(firstError);
    // Workers that see a stop between chunks return without an error. Without this check, such a
    // call would look as if every chunk had arrived.
    Platform::throwIfStopRequested(stop);
}

} // namespace

void downloadWhole(const RepoFile& file, const std::string& modelId, const fs::path& destination,
                   std::stop_token stop) {
    const std::string url = resolveURL(modelId, file.path);
    const std::string label = labelOf(modelId, file);
    // With a background transfer installed, the coordinator receives the destination and the stop
    // token, and the in-process steps below are skipped.
    if (const auto background = backgroundTransfer()) {
        BackgroundTransferCoordinator::coordinator(*background)->download(file, url, label, destination, stop);
        return;
    }
    // One byte more than listed is enough to show the file is not the listed one.
    const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0));
    auto result = hubDownload(fileRequest(url), stop, limit);
    const long status = result.response.status;
    // Until the move, result owns the temporary file, so throwing here also deletes the body
    // received.
    if (status < 200 || status > 299)
        throw DownloadError::failedToDownload(label + ": HTTP " + std::to_string(status));
    removeIgnoringErrors(destination);
    moveFile(result.file, destination);
    // The path no longer belongs to result; left set, its destructor would remove whatever bears
    // that name.
    result.file.clear();
}

// Finished chunks stay in the staging file and its sidecar across attempts, so a retry requests
// only what is missing. The destination gets its file only when every chunk is in. The caller must
// still run verifyDownloaded, as the content isn't checked here.
void downloadRanged(const RepoFile& file, const std::string& modelId, const fs::path& destination,
                    const fs::path& stagingRoot, std::int64_t completedBeforeFile, std::int64_t totalBytes,
                    const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    const StagingPaths staging = stagingPaths(stagingRoot, file.path);
    fs::create_directories(staging.folder);
    const std::int64_t chunkBytes = rangedDownloadChunkBytes();
    const auto plan = makeDownloadChunks(file.size, chunkBytes);
    auto writer = std::make_shared<ChunkedFileWriter>(staging.file, staging.sidecar, file.size,
                                                      static_cast<int>(plan.size()), chunkBytes);
    // Must come before completed() is read, so that chunks spliced into a resumed file can count
    // as finished. With a new staging file, chunks held from earlier are discarded instead.
    if (backgroundTransfer()) {
        if (writer->resumedExistingFile()) {
            for (const auto& chunk : plan)
                BackgroundTransferCoordinator::spliceHeldChunk(staging.file, chunk, *writer);
        } else {
            BackgroundTransferCoordinator::discardHeldChunks(staging.file, plan);
        }
    }
    const std::set<int> finished = writer->completed();
    auto progress = std::make_shared<RangedDownloadProgress>(completedBeforeFile, totalBytes, file.path, progressHandler);
    std::vector<DownloadChunk> remaining;
    // Finished chunks are credited at once, so progress resumes where it stood: with 10 chunks and
    // 4 finished, 4 lengths are added and 6 chunks are requested. If none remain, the code goes
    // straight to the move.
    for (const auto& chunk : plan) {
        if (finished.contains(chunk.index))
            progress->addCompletedBytes(chunk.length());
        else
            remaining.push_back(chunk);
    }

    if (!remaining.empty()) {
        try {
            const std::string url = resolveURL(modelId, file.path);
            if (const auto background = backgroundTransfer()) {
                BackgroundTransferCoordinator::coordinator(*background)
                    ->download(remaining, url, labelOf(modelId, file), writer, staging.file, staging.sidecar, file.size,
                               static_cast<int>(plan.size()), progress, stop);
            } else {
                fetchChunksInProcess(url, labelOf(modelId, file), remaining, *writer, *progress,
                                     downloadRangeConcurrency(), stop);
            }
        } catch (...) {
            writer->close(); // the staging file and its sidecar stay for the next attempt
            throw;
        }
    }
    // The sidecar is removed only after the move: if moving throws, the staging file still has its
    // record of finished chunks for the next attempt.
    writer->close();
    removeIgnoringErrors(destination);
    moveFile(staging.file, destination);
    removeIgnoringErrors(staging.sidecar);
    removeIgnoringErrors(ChunkedFileWriter::chunkSizeRecord(staging.sidecar));
    if (backgroundTransfer())
        BackgroundTransferCoordinator::discardHeldChunks(staging.file, plan);
}

// Tests the cheap size first and hashes only a file of the right length, and only when the listing
// gives a digest.
void verifyDownloaded(const RepoFile& file, const fs::path& location, const std::string& modelId) {
    const std::int64_t size = localFileSize(location);
    if (size != file.size) {
        removeIgnoringErrors(location);
        throw DownloadError::failedToDownload(labelOf(modelId, file) + ": wrote " + std::to_string(size) +
                                              " bytes, expected " + std::to_string(file.size));
    }
    if (file.sha256) {
        const auto actual = fileSHA256(location);
        if (actual && *actual != *file.sha256) {
            // downloadManifestFiles takes a present file of the listed size as complete, so a file
            // with a wrong digest left here would be skipped by the next attempt.
            removeIgnoringErrors(location);
            throw DownloadError::checksumMismatch(labelOf(modelId, file), *file.sha256, *actual);
        }
    }
}

void removeStagingDirectoryIfEmpty(const fs::path& folder) {
    std::error_code error;
    const fs::path staging = folder / stagingFolderName;
    fs::directory_iterator it(staging, error);
    // A missing staging folder sets the error; an iterator that isn't at the end means there is
    // still data for a later attempt. Both leave the disk as it is.
    if (error || it != fs::directory_iterator())
        return;
    fs::remove(staging, error);
}

// Handles the files one after another: check the path, skip what is complete, transfer, verify,
// then count. The first failure throws and leaves the files already completed, which the next
// attempt skips by their size.
void downloadManifestFiles(const std::vector<RepoFile>& files, const std::string& modelId, const fs::path& folder,
                           const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    std::int64_t total = 0;
    for (const auto& f : files)
        total = saturatingAdd(total, f.size);
    refuseFilesBeyondTheFreeSpace(files, modelId, folder);
    std::int64_t done = 0;
    // Landed background transfers may write here.
    BackgroundTransferCoordinator::allowTransferRoot(folder);
    for (const auto& file : files) {
        Platform::throwIfStopRequested(stop);
        // Checked before any directory is created, so that a name leading out of the folder leaves
        // nothing behind there.
        const fs::path dest = validatedLocalPath(folder, file.path);
        fs::create_directories(dest.parent_path());
        // The folders now exist: check again that no link among them leads out.
        validatedLocalPath(folder, file.path);
        std::error_code error;
        const bool present = fs::is_regular_file(dest, error);
        if (file.size == 0 && !present)
            createEmptyFile(dest); // a missing file also reads as size 0
        if ((present || file.size == 0) && localFileSize(dest) == file.size) {
            done = saturatingAdd(done, file.size);
            report(progressHandler, done, total, file.path);
            continue;
        }
        // Names the file before its transfer starts; done doesn't include it yet.
        report(progressHandler, done, total, file.path);
        // A size equal to the threshold is already fetched in ranges.
        if (file.size < rangedDownloadThresholdBytes())
            downloadWhole(file, modelId, dest, stop);
        else
            downloadRanged(file, modelId, dest, folder, done, total, progressHandler, stop);
        verifyDownloaded(file, dest, modelId);
        done = saturatingAdd(done, file.size);
        report(progressHandler, done, total, file.path);
    }
    removeStagingDirectoryIfEmpty(folder);
    // An empty list gets no report from the loop, so this call is what brings its handler to 1.0.
    if (total == 0 && progressHandler)
        progressHandler(1.0, 0, 0, "");
}

} // namespace AudioCommon::HuggingFaceDownloader
