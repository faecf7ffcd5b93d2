#pragma once
// The limits every check of a local model file uses: at least 64 MiB of Qwen
// weights, at least 64 MiB of Whisper model, at most 16 GiB per weight file.

#include "VoiceCore/ModelValidator.h"

namespace Hushwright {

inline constexpr VoiceCore::ModelValidationLimits localModelLimits{67'108'864, 67'108'864, 17'179'869'184};

} // namespace Hushwright
