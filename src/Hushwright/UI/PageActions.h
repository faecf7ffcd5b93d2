#pragma once
// The controller's store actions the history and dictionary pages call. The
// main window fills them from the controller; a missing one does nothing
// (and a save reports false).

#include <functional>

#include "VoiceCore/Json.h"
#include "VoiceCore/Models.h"

namespace Hushwright::UI {

struct PageActions {
    std::function<void(const VoiceCore::UUID&)> deleteRecord;
    std::function<bool(const VoiceCore::DictionaryEntry&)> saveEntry;
    std::function<void(const VoiceCore::UUID&)> deleteEntry;
    std::function<void(const VoiceCore::DictionaryEntry&)> acceptCandidate;
    std::function<void(const VoiceCore::DictionaryEntry&)> excludeCandidate;
};

}  // namespace Hushwright::UI
