#pragma once
// The error of every failure the model downloader raises itself. Errors of the
// HTTP client, the file system and cancellation pass through unchanged.
//
//   throw DownloadError::failedToDownload(modelId + ": tree listing HTTP 404");
//   catch (const DownloadError& e) { if (e.kind() == DownloadError::Kind::stalled) ...; e.what(); }
//
// Plain value; any thread.

#include <exception>
#include <string>
#include <utility>

namespace AudioCommon {

class DownloadError : public std::exception {
public:
    enum class Kind { failedToDownload, invalidRemoteFileName, stalled, checksumMismatch, networkUnavailable };

    static DownloadError failedToDownload(std::string message);
    static DownloadError invalidRemoteFileName(std::string name);
    static DownloadError stalled(std::string modelId, int seconds);
    static DownloadError checksumMismatch(std::string file, std::string expected, std::string actual);
    static DownloadError networkUnavailable(std::string modelId, std::string detail);

    Kind kind() const noexcept { return kind_; }
    // failedToDownload: the message; invalidRemoteFileName: the name; stalled and
    // networkUnavailable: the model identifier; checksumMismatch: the file label.
    const std::string& subject() const noexcept { return subject_; }
    // checksumMismatch: the listed digest; networkUnavailable: the detail.
    const std::string& second() const noexcept { return second_; }
    // checksumMismatch: the computed digest.
    const std::string& third() const noexcept { return third_; }
    int seconds() const noexcept { return seconds_; }

    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const DownloadError& a, const DownloadError& b) {
        return a.kind_ == b.kind_ && a.subject_ == b.subject_ && a.second_ == b.second_ && a.third_ == b.third_ &&
               a.seconds_ == b.seconds_;
    }

private:
    DownloadError(Kind kind, std::string subject, std::string second, std::string third, int seconds);

    Kind kind_;
    std::string subject_;
    std::string second_;
    std::string third_;
    int seconds_ = 0;
    std::string description_;
};

// A failure that no later attempt can change, such as a listing the disk cannot hold:
// the retry loop passes it on at once instead of waiting to ask again.
class DownloadRefusal : public DownloadError {
public:
    explicit DownloadRefusal(DownloadError error) : DownloadError(std::move(error)) {}
};

// The user-facing text of any error the downloader lets through: a
// DownloadError's description, an exception's what(), or a fixed text.
std::string localizedDescription(const std::exception_ptr& error);

} // namespace AudioCommon
