/*
 * Builds the errors for model loading, configuration and inference, with their texts. The named
 * factories are the way in: each fixes the kind and which values it carries, and the private
 * constructor composes the description from them.
 */
#include "AudioCommon/AudioModelError.h"

#include <utility>

namespace AudioCommon {

// An exception_ptr gives no direct access to its object, so the error is rethrown and caught here
// to read its text. A null pointer gives an empty string.
std::string describeError(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// The text is composed once and stored, because what() is noexcept and returns a pointer that must
// stay valid as long as the error does. The body reads the members, as the parameters have been
// moved from.
AudioModelError::AudioModelError(Kind kind, std::string first, std::string second, std::exception_ptr underlying)
    : kind_(kind), first_(std::move(first)), second_(std::move(second)), underlying_(std::move(underlying)) {
    switch (kind_) {
    case Kind::modelLoadFailed:
        description_ = "Failed to load model '" + first_ + "': " + second_;
        // With a cause this reads, for example: Failed to load model 'tiny-vad': missing weights
        // (file not found).
        if (underlying_) description_ += " (" + describeError(underlying_) + ")";
        break;
    case Kind::weightLoadingFailed:
        description_ = "Failed to load weights from '" + first_ + "'";
        if (underlying_) description_ += ": " + describeError(underlying_);
        break;
    case Kind::inferenceFailed:
        description_ = "Inference failed during " + first_ + ": " + second_;
        break;
    case Kind::invalidConfiguration:
        description_ = "Invalid configuration for '" + first_ + "': " + second_;
        break;
    case Kind::voiceNotFound:
        description_ = "Voice preset '" + first_ + "' not found at '" + second_ + "'";
        break;
    }
}

AudioModelError AudioModelError::modelLoadFailed(std::string modelId, std::string reason,
                                                 std::exception_ptr underlying) {
    return AudioModelError(Kind::modelLoadFailed, std::move(modelId), std::move(reason), std::move(underlying));
}

// There is no separate reason for this kind, so second() stays empty and the detail comes from the
// underlying error alone.
AudioModelError AudioModelError::weightLoadingFailed(std::string path, std::exception_ptr underlying) {
    return AudioModelError(Kind::weightLoadingFailed, std::move(path), {}, std::move(underlying));
}

AudioModelError AudioModelError::inferenceFailed(std::string operation, std::string reason) {
    return AudioModelError(Kind::inferenceFailed, std::move(operation), std::move(reason), nullptr);
}

AudioModelError AudioModelError::invalidConfiguration(std::string model, std::string reason) {
    return AudioModelError(Kind::invalidConfiguration, std::move(model), std::move(reason), nullptr);
}

AudioModelError AudioModelError::voiceNotFound(std::string voice, std::string searchPath) {
    return AudioModelError(Kind::voiceNotFound, std::move(voice), std::move(searchPath), nullptr);
}

} // namespace AudioCommon
