#include "VoiceCore/ModelDownloadProgress.h"

#include <algorithm>

namespace VoiceCore {

namespace {
constexpr std::string_view kPhaseNames[] = {"notDownloaded", "downloading", "verifying",
                                            "available",     "failed",      "cancelled"};
}

std::string ModelDownloadProgress::rawValue(Phase phase) {
    return std::string(kPhaseNames[static_cast<std::size_t>(phase)]);
}

std::optional<ModelDownloadProgress::Phase> ModelDownloadProgress::phaseFromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < std::size(kPhaseNames); ++i)
        if (kPhaseNames[i] == raw) return static_cast<Phase>(i);
    return std::nullopt;
}

void ModelDownloadProgress::received(std::int64_t bytes, std::int64_t expected) {
    received_ = std::max<std::int64_t>(bytes, 0);
    total = expected >= 1 ? std::optional<std::int64_t>(expected) : std::nullopt;
}

std::optional<double> ModelDownloadProgress::fraction() const {
    if (!total || *total <= 0) return std::nullopt;
    return std::clamp(static_cast<double>(received_) / static_cast<double>(*total), 0.0, 1.0);
}

} // namespace VoiceCore
