#pragma once
// Where a model download stands: phase, bytes received, total when known.
//
//   VoiceCore::ModelDownloadProgress progress;
//   progress.phase = VoiceCore::ModelDownloadProgress::Phase::downloading;
//   progress.received(bytes, expected);   // expected <= 0: unknown
//   if (auto f = progress.fraction()) draw(*f);
//
// A plain value; its owner serialises access.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VoiceCore/Json.h"

namespace VoiceCore {

struct ModelDownloadProgress {
    enum class Phase { notDownloaded, downloading, verifying, available, failed, cancelled };

    Phase phase = Phase::notDownloaded;
    std::optional<std::int64_t> total; // bytes expected; nothing while unknown

    // Bytes received so far. (A function, because received(_:total:) shares the name.)
    std::int64_t received() const { return received_; }
    // Writes the count as it is, like assigning the field.
    void setReceived(std::int64_t bytes) { received_ = bytes; }
    // Sets both counts: a negative count becomes 0, a total below 1 means
    // unknown (what the platform reports for an unknown length). The phase stays.
    void received(std::int64_t bytes, std::int64_t expected);
    // received / total, kept within 0...1; nothing while the total is unknown or not above 0.
    std::optional<double> fraction() const;

    friend bool operator==(const ModelDownloadProgress&, const ModelDownloadProgress&) = default;

private:
    std::int64_t received_ = 0;
};

// Raw values are the case names (rawValue / fromRawValue, Json.h), case-sensitive.
template <>
struct EnumRawValues<ModelDownloadProgress::Phase> {
    using Phase = ModelDownloadProgress::Phase;
    static constexpr std::string_view typeName = "ModelDownloadProgress.Phase";
    static constexpr std::array<std::pair<Phase, std::string_view>, 6> cases{{
        {Phase::notDownloaded, "notDownloaded"},
        {Phase::downloading, "downloading"},
        {Phase::verifying, "verifying"},
        {Phase::available, "available"},
        {Phase::failed, "failed"},
        {Phase::cancelled, "cancelled"},
    }};
};

} // namespace VoiceCore
