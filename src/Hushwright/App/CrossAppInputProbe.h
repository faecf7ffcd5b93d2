#pragma once
// What a running cross-application input probe leaves behind for whoever
// stops it early: a clean-up that restores the clipboard of its pastes, ends
// its receiver application and removes its temporary folder.
//
//   CrossAppInputProbe::currentCleanup() = [=] { ... };    // the probe, while it runs
//   if (auto& cleanup = CrossAppInputProbe::currentCleanup()) cleanup();
//
// Process-wide; main thread only.

#include <functional>

namespace Hushwright {

struct CrossAppInputProbe {
    static std::function<void()>& currentCleanup() {
        static std::function<void()> cleanup;
        return cleanup;
    }
};

}  // namespace Hushwright
