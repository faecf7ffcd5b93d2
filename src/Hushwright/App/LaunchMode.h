#pragma once
// Which launch mode a process runs, decided from the application's identity
// and its command line before anything else starts. Only the first argument
// selects a mode; "count 3" means exactly the program, the switch and one value.
//
//   auto launch = Hushwright::LaunchMode::decide(isDiagnosticCopy, arguments);
//   if (launch.mode == LaunchMode::Mode::refused) return 2;
//
// Pure; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace Hushwright::LaunchMode {

inline constexpr std::string_view normalIdentity = "local.personal.Hushwright";
inline constexpr std::string_view diagnosticIdentity = "local.personal.Hushwright.diagnostic";

enum class Mode {
    refused,            // exit status 2 at once
    verifyMenuPopover,  // diagnostic copy only, with the output folder
    previewUI,          // diagnostic copy only
    applyLocalUpdate,   // with the ticket path
    diagnose,
    diagnosePreview,
    updateSelfTest,
    verifyFnInput,
    renderUI,  // with the output folder
    recordingKey,  // with press, release or toggle: told to the running copy
    normal,
};

struct Decision {
    Mode mode = Mode::normal;
    // The interface font is registered first (modes 2, 3, 8, 10 and the normal start).
    bool registersFont = false;
    friend bool operator==(const Decision&, const Decision&) = default;
};

// The identity counts as the diagnostic copy only when it equals diagnosticIdentity exactly.
bool isDiagnosticCopy(std::string_view identity);

Decision decide(bool diagnosticCopy, const std::vector<std::string>& arguments);

} // namespace Hushwright::LaunchMode
