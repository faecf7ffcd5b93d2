/*
 * Builds the downloader's error values and turns a caught exception back into text. Each factory
 * fills the slots its kind uses and leaves the others empty or 0. The private constructor then
 * composes the description once, so what() can return a pointer into the object without building a
 * string or throwing.
 */
#include "AudioCommon/Download/DownloadError.h"

#include <utility>

namespace AudioCommon {

// The switch reads the members, not the parameters, because the strings have been moved out of the
// parameters by then. For example, stalled("org/m", 60) is described as "Download stalled for
// org/m: no progress in 60s".
DownloadError::DownloadError(Kind kind, std::string subject, std::string second, std::string third, int seconds)
    : kind_(kind), subject_(std::move(subject)), second_(std::move(second)), third_(std::move(third)),
      seconds_(seconds) {
    switch (kind_) {
    case Kind::failedToDownload:
        description_ = "Failed to download: " + subject_;
        break;
    case Kind::invalidRemoteFileName:
        description_ = "Refusing to write unsafe remote file name: " + subject_;
        break;
    case Kind::stalled:
        description_ = "Download stalled for " + subject_ + ": no progress in " + std::to_string(seconds_) + "s";
        break;
    case Kind::checksumMismatch:
        description_ = "Checksum mismatch for " + subject_ + ": expected " + second_ + ", got " + third_;
        break;
    case Kind::networkUnavailable:
        description_ = "Network unavailable while fetching " + subject_ + ": " + second_;
        break;
    }
}

DownloadError DownloadError::failedToDownload(std::string message) {
    return {Kind::failedToDownload, std::move(message), {}, {}, 0};
}
DownloadError DownloadError::invalidRemoteFileName(std::string name) {
    return {Kind::invalidRemoteFileName, std::move(name), {}, {}, 0};
}
DownloadError DownloadError::stalled(std::string modelId, int seconds) {
    return {Kind::stalled, std::move(modelId), {}, {}, seconds};
}
DownloadError DownloadError::checksumMismatch(std::string file, std::string expected, std::string actual) {
    return {Kind::checksumMismatch, std::move(file), std::move(expected), std::move(actual), 0};
}
DownloadError DownloadError::networkUnavailable(std::string modelId, std::string detail) {
    return {Kind::networkUnavailable, std::move(modelId), std::move(detail), {}, 0};
}

// An exception_ptr can't be inspected directly, so the error is rethrown and caught by type. A
// null pointer gives an empty string, and a thrown value not derived from std::exception gives the
// fixed text.
std::string localizedDescription(const std::exception_ptr& error) {
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace AudioCommon
