#pragma once
// A photograph of where dictated text is meant to go: the frontmost
// application, its focused text element and window, the caret or selection,
// and whether automatic insertion there is safe at all. The guarded inserter
// compares it with a fresh photograph before every irreversible step.
//
//   Hushwright::InputServices services{accessibility, workspace};
//   auto target = Hushwright::InputTarget::capture(services, /*prepareElectronAccessibility=*/true);
//   if (!target.permitted) show(target.reason);
//   bool same = target.isStillFocused(diagnose);
//
// Every read of another process is bounded by a messaging time-out (0.25 s,
// 0.1 s in ancestor walks); a failed read becomes a recorded fact. Main
// thread only; the services must outlive every target captured through them.

#include "Platform/Accessibility.h"
#include "Platform/Workspace.h"
#include "VoiceCore/ClipboardRestorePolicy.h"
#include "VoiceCore/InputDiagnostic.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Hushwright {

// The desktop services a capture reads.
struct InputServices {
    Platform::Accessibility& accessibility;
    Platform::Workspace& workspace;
};

using DiagnosticCallback = std::function<void(const VoiceCore::InputDiagnostic&)>;

struct FocusedElementLookup {
    struct Result {
        Platform::AXElementRef element;
        std::int32_t error = 0;
        // "system", "application", "applicationAfterPreparation", "focusedWindow",
        // "ownerMismatch", "focusDisagreement" or "unknownRole".
        std::string source;
        std::vector<VoiceCore::FocusedLookupAttempt> attempts;
        // With "unknownRole": the focused element found, which has no text role.
        Platform::AXElementRef nonText;
    };

    // A route answers an element (or none) and an error number.
    using Route = std::function<std::pair<Platform::AXElementRef, std::int32_t>()>;

    // Decides which element has the keyboard focus. `prepare` and `window` may
    // be empty (absent). Every closure is called synchronously.
    static Result
    resolve(std::int32_t expectedPID, const Route& system, const Route& application,
            const std::function<std::optional<std::int32_t>(const Platform::AXElementRef&)>& owner,
            const std::function<bool()>& prepare, const Route& window,
            const std::function<bool(const Platform::AXElementRef&)>& concrete,
            const std::function<bool(const Platform::AXElementRef&, const Platform::AXElementRef&)>&
                descendsFrom);
};

struct InputTarget {
    std::int32_t processID = 0;
    std::string bundleID;
    std::string appName = "不明";
    Platform::AXElementRef element;
    Platform::AXElementRef window;
    std::optional<Platform::AXRange> selection; // UTF-16 units; a caret has length 0
    bool permitted = false;
    std::string reason;
    std::optional<VoiceCore::InputDiagnostic::Target> diagnosticEvidence;
    bool multiline = false;
    // Permitted without a resolved element: only a paste into the focused window.
    bool blind = false;

    // The services the target was captured through; re-checks capture again through them.
    const InputServices* services = nullptr;
    // Set by the delivery on the target it has just captured, with nothing
    // read or run since: the paste's first focus check takes this capture as
    // its fresh one instead of asking the same questions again.
    bool justCaptured = false;

    // `focusHint`, the element an earlier capture of the same delivery found
    // focused, is where the focus search starts; it is taken only when fresh
    // reads show it still focused.
    static InputTarget capture(const InputServices& services, bool prepareElectronAccessibility,
                               const Platform::AXElementRef& focusHint = nullptr);

    // Captures again (without preparation, this target's element the focus
    // hint); `diagnose`, when given, receives exactly one revalidation diagnostic.
    bool isStillFocused(const DiagnosticCallback& diagnose = {}) const;
    // Whether `fresh` shows the focus still where `captured` says; `diagnose`
    // as above.
    static bool stillFocused(const InputTarget& captured, const InputTarget& fresh,
                             const DiagnosticCallback& diagnose);
    VoiceCore::InputCompositionState compositionState() const;
    // Whether a fresh capture shows that `text` has just been pasted here.
    VoiceCore::PasteReceipt pasteReceipt(std::string_view text) const;

    // Launch keys ("pid:launchSeconds") of every application for which the
    // manual-accessibility switch was attempted in this process.
    static std::set<std::string>& preparedAccessibilityProcesses();
    static std::string launchKey(std::int32_t pid, std::optional<double> launchDate);
};

// Shared with the selected-word capture.
namespace InputTargetRules {
// "AXTextField", "AXTextArea" or "AXComboBox".
bool isTextRole(const std::optional<std::string>& role);
// A focused element without a text role that is an interactive widget (a
// menu, a button, a tab, a list, a link…): a paste key would operate it, not
// fill it, so it is no target. A cell counts only when it does not take text.
// Any other role says nothing about text and leaves a blind paste possible.
bool isNonTextWidget(const std::optional<std::string>& role, bool writable);
// The role contains "secure", or the subrole "secure" or "password", in any letter case.
bool isSecureRole(const std::optional<std::string>& role, const std::optional<std::string>& subrole);
std::optional<std::int32_t> frontmostPID(const InputServices& services);
std::string asciiLowered(std::string_view text);
} // namespace InputTargetRules

// The application tables, the design's identities beside their Linux ones.
bool isTerminalApplication(std::string_view bundleID);
bool isEditorApplication(std::string_view bundleID);

namespace InputTargetMessages {
inline constexpr std::string_view noTarget = "入力先を確認できません";
inline constexpr std::string_view untrusted =
    "この起動中のHushwrightではアクセシビリティの許可を確認できず、自動入力を停止しています";
inline constexpr std::string_view secure = "保護された入力欄には自動入力しません";
inline constexpr std::string_view restricted =
    "ターミナル・IDE・コンソールはコピーして確認後に貼り付けてください";
inline constexpr std::string_view generic =
    "入力欄・カーソル位置を安全に確認できません。結果をコピーできます";
} // namespace InputTargetMessages

} // namespace Hushwright
