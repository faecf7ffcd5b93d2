#pragma once
// A pre-sized staging file filled chunk by chunk, with a sidecar that lists the
// finished chunks as a JSON array ([0,1,5]) so that an interrupted transfer
// resumes with the missing chunks only; and the progress object of one ranged file.
//
//   auto writer = std::make_shared<ChunkedFileWriter>(staging.file, staging.sidecar, size, chunks, chunkBytes);
//   writer->write(body, chunk.start, chunk.index);      // positional write, then sidecar update
//   writer->close();
//
// Thread rule: a writer and a progress object are shared by the chunk tasks of
// one file; every operation takes the object's lock. Lock order: a coordinator's
// lock may be held while a writer's lock is taken, never the reverse.

#include "AudioCommon/Download/HuggingFaceDownloader.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

namespace AudioCommon {

class ChunkedFileWriter {
public:
    // Keeps an existing staging file of `totalSize` bytes written under the same
    // chunk size (recorded beside the sidecar) with the chunks its sidecar lists;
    // otherwise starts a fresh file of that size. Throws DownloadError.
    ChunkedFileWriter(const std::filesystem::path& destination, const std::filesystem::path& sidecar,
                      std::int64_t totalSize, int chunkCount, std::int64_t chunkBytes);
    ~ChunkedFileWriter();
    ChunkedFileWriter(const ChunkedFileWriter&) = delete;
    ChunkedFileWriter& operator=(const ChunkedFileWriter&) = delete;

    bool resumedExistingFile() const { return resumedExistingFile_; }

    void write(std::string_view data, std::int64_t offset, int chunkIndex);
    void close();

    // The finished chunks; the lock is held while `read` runs.
    template <class Read>
    auto withCompleted(Read&& read) {
        std::lock_guard guard(lock_);
        return read(static_cast<const std::set<int>&>(completed_));
    }
    std::set<int> completed() {
        return withCompleted([](const std::set<int>& c) { return c; });
    }

    // Where the chunk size of a staging file is recorded.
    static std::filesystem::path chunkSizeRecord(const std::filesystem::path& sidecar);
    static std::set<int> readSidecar(const std::filesystem::path& sidecar, int chunkCount);

private:
    bool resumedExistingFile_ = false;
    std::mutex lock_;
    int handle_ = -1;
    std::filesystem::path destination_;
    std::filesystem::path sidecar_;
    int chunkCount_ = 0;
    std::set<int> completed_;
    bool closed_ = false;
};

// Replaces `file` with `contents` through a temporary file beside it (mode 0600).
// Returns false on any failure.
bool writeFileAtomically(const std::filesystem::path& file, std::string_view contents);

class RangedDownloadProgress {
public:
    RangedDownloadProgress(std::int64_t completedBeforeFile, std::int64_t totalBytes, std::string fileName,
                           DownloadProgressHandler progressHandler);

    void addCompletedBytes(std::int64_t bytes);
    void updateInFlightBytes(std::int64_t bytes, int slot, std::int64_t expectedBytes);
    void addCompletedBytes(std::int64_t bytes, int slot);

private:
    void reportIfNeeded();

    std::mutex lock_;
    std::int64_t completedBeforeFile_;
    std::int64_t totalBytes_;
    std::string fileName_;
    DownloadProgressHandler progressHandler_;
    std::int64_t fileCompletedBytes_ = 0;
    std::map<int, std::int64_t> inFlightBytesBySlot_;
    std::set<int> completedSlots_;
    std::int64_t lastReportedMegabytes_ = -1;
};

} // namespace AudioCommon
