#pragma once
// Small decisions behind the popover's quick actions: which history record is
// the recent text, whether the word selected in another application may be
// read to pre-fill a dictionary entry, and the token of the microphone check.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VoiceCore/Json.h"
#include "VoiceCore/Models.h"

namespace VoiceCore {

struct RecentTranscript {
    // The record with the latest finishedAt among those whose final text is
    // not blank; the first in list order wins a tie.
    static std::optional<TranscriptRecord> latest(const std::vector<TranscriptRecord>& in);
};

struct SelectedWordPolicy {
    static constexpr std::int64_t maximumUTF16Length = 120;

    static bool mayRead(bool authorized, bool secure, std::int32_t expectedPID, std::int32_t frontPID,
                        std::int32_t ownerPID, std::int32_t ownPID, bool knownTextRole, bool retainedPopoverFront);
    // Location and length in UTF-16 code units.
    static bool acceptsRange(std::int64_t location, std::int64_t length);
    // The trimmed selection, or nullopt when its UTF-16 length differs from the
    // reported one, it spans lines, or nothing but white space is selected.
    static std::optional<std::string> word(std::string_view text, std::int64_t expectedUTF16Length);
};

// The running 10-second microphone level check: levels measured under an
// older token are refused.
class MicrophoneCheckSession {
public:
    static constexpr float heardThreshold = 0.02f;

    MicrophoneCheckSession() = default;

    UUID begin();
    bool accepts(const UUID& token) const { return token_ && *token_ == token; }
    // false (and nothing changes) for a stale token.
    bool receive(float level, const UUID& token);
    void end() { token_.reset(); }

    const std::optional<UUID>& token() const { return token_; }
    bool heardLevel() const { return heardLevel_; }

private:
    std::optional<UUID> token_;
    bool heardLevel_ = false;
};

}  // namespace VoiceCore
