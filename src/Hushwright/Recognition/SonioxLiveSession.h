#pragma once
// A live Soniox session: streams the audio of one recording while it is captured and returns the final text.

#include "Hushwright/Recognition/SonioxTiming.h"

namespace Hushwright::Recognition {

class SonioxLiveSession {
public:
    using Timing = SonioxTiming;
};

}  // namespace Hushwright::Recognition
