/*
 * Stores download counts and derives a fraction from them when a total is known.
 */
#include "VoiceCore/ModelDownloadProgress.h"

#include <algorithm>

namespace VoiceCore {

void ModelDownloadProgress::received(std::int64_t bytes, std::int64_t expected) {
    received_ = std::max<std::int64_t>(bytes, 0);
    total = expected >= 1 ? std::optional<std::int64_t>(expected) : std::nullopt;
}

std::optional<double> ModelDownloadProgress::fraction() const {
    if (!total || *total <= 0) return std::nullopt;
    // Receiving more than announced still gives a full bar: 250 of 200 becomes 1.0.
    return std::clamp(static_cast<double>(received_) / static_cast<double>(*total), 0.0, 1.0);
}

} // namespace VoiceCore
