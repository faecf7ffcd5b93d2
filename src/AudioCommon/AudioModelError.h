#pragma once
// The error model components raise when a model cannot be loaded or configured or
// an inference step fails. what() is the fixed English description.
//
//   throw AudioModelError::modelLoadFailed("tiny-vad", "missing weights");
//   catch (const AudioModelError& e) { if (e.kind() == AudioModelError::Kind::modelLoadFailed) ... }

#include <exception>
#include <optional>
#include <string>

namespace AudioCommon {

// The description of any error value: what() for standard exceptions, a fixed
// text for anything else.
std::string describeError(const std::exception_ptr& error);

class AudioModelError : public std::exception {
public:
    enum class Kind { modelLoadFailed, weightLoadingFailed, inferenceFailed, invalidConfiguration, voiceNotFound };

    static AudioModelError modelLoadFailed(std::string modelId, std::string reason,
                                           std::exception_ptr underlying = nullptr);
    static AudioModelError weightLoadingFailed(std::string path, std::exception_ptr underlying = nullptr);
    static AudioModelError inferenceFailed(std::string operation, std::string reason);
    static AudioModelError invalidConfiguration(std::string model, std::string reason);
    static AudioModelError voiceNotFound(std::string voice, std::string searchPath);

    Kind kind() const { return kind_; }
    // The case's values in declaration order: modelId/path/operation/model/voice ...
    const std::string& first() const { return first_; }
    // ... then reason/reason/reason/searchPath (empty for weightLoadingFailed).
    const std::string& second() const { return second_; }
    // Only modelLoadFailed and weightLoadingFailed carry one.
    const std::exception_ptr& underlying() const { return underlying_; }

    std::string errorDescription() const { return description_; }
    // Not provided for this error.
    std::optional<std::string> failureReason() const { return std::nullopt; }
    std::optional<std::string> recoverySuggestion() const { return std::nullopt; }
    std::optional<std::string> helpAnchor() const { return std::nullopt; }

    const char* what() const noexcept override { return description_.c_str(); }

private:
    AudioModelError(Kind kind, std::string first, std::string second, std::exception_ptr underlying);

    Kind kind_;
    std::string first_;
    std::string second_;
    std::exception_ptr underlying_;
    std::string description_;
};

} // namespace AudioCommon
