/*
 * Reads a selected word out of another application's focused field through the accessibility
 * interface, and gives up at the first check that fails. snapshot() remembers the application,
 * field, window and selection while that application is in front. capture() then compares the live
 * state with that memory, reads the range and the text, and repeats the main checks after the
 * read. The order matters: permission and target come before any element is queried, and the text
 * is requested only once the role, secure-field and range checks have passed.
 */
#include "Hushwright/Input/SelectedWordCapture.h"

#include "VoiceCore/QuickActions.h"

#include <algorithm>

namespace Hushwright {

using Platform::AXElementRef;
namespace AXAttribute = Platform::AXAttribute;
namespace Msg = SelectedWordMessages;

namespace {

constexpr double messagingTimeout = 0.25;
// Counts the focused element too: that one and at most seven ancestors are examined. The limit
// also ends the walk if a parent chain loops back on itself.
constexpr int ancestorLimit = 8;

DictionaryDraft refusal(std::string_view message) {
    DictionaryDraft draft;
    draft.message = std::string(message);
    return draft;
}

// A null element gives null, so a failed lookup can be passed on without a test at each step.
AXElementRef elementAttribute(const AXElementRef& element, std::string_view name) {
    return element ? element->attribute(name).element() : nullptr;
}

} // namespace

std::optional<SelectedWordCapture::Snapshot>
SelectedWordCapture::snapshot(const InputServices& services, std::optional<std::int32_t> expectedPID) {
    auto& workspace = services.workspace;
    if (!expectedPID || *expectedPID == workspace.ownProcessID())
        return std::nullopt;
    if (InputTargetRules::frontmostPID(services) != *expectedPID)
        return std::nullopt;
    auto application = workspace.runningApplication(*expectedPID);
    if (!application || workspace.isTerminated(*application))
        return std::nullopt;
    // The target is captured after the front check, so its process ID is compared again: the user
    // may have switched applications in between.
    auto target = InputTarget::capture(services, false);
    if (target.processID != *expectedPID || !target.permitted || !target.element || !target.window)
        return std::nullopt;
    // Only a selection that capture() could later compare is worth keeping: an empty one (length
    // 0) or one above the policy's maximum yields no snapshot.
    if (!target.selection || target.selection->location < 0 || target.selection->length < 1 ||
        target.selection->length > VoiceCore::SelectedWordPolicy::maximumUTF16Length)
        return std::nullopt;
    return Snapshot{std::move(target), std::move(*application)};
}

DictionaryDraft SelectedWordCapture::capture(const InputServices& services,
                                             std::optional<std::int32_t> expectedPID,
                                             const std::optional<Snapshot>& retained, bool popoverOwnsFocus) {
    auto& ax = services.accessibility;
    auto& workspace = services.workspace;
    const auto ownPID = workspace.ownProcessID();

    // 1.-2.
    if (!ax.isProcessTrusted())
        return refusal(Msg::untrusted);
    if (ax.secureEventInputEnabled() || !expectedPID || *expectedPID == ownPID)
        return refusal(Msg::noTarget);
    const std::int32_t pid = *expectedPID;

    // 3.-4. The front application, or our popover over it.
    const auto front = InputTargetRules::frontmostPID(services);
    // Our own process in front is accepted only while the popover has the focus and a snapshot
    // exists; without a snapshot, nothing would tie the popover to the application under it.
    const bool popoverFront = popoverOwnsFocus && retained && front == ownPID;
    if (front == pid || popoverFront) {
        if (retained) {
            // The snapshot must belong to the requested process and still be running. An
            // application without a bundle ID is refused, as its identity cannot be compared.
            const auto& app = retained->application;
            if (workspace.isTerminated(app) || app.pid != pid || !app.bundleID ||
                *app.bundleID != retained->target.bundleID)
                return refusal(Msg::applicationEnded);
        }
    } else {
        return refusal(Msg::noTarget);
    }

    // 5.
    auto application = ax.application(pid);
    if (!application)
        return refusal(Msg::noElement);
    application->setTimeout(messagingTimeout);
    // Toolkits that take another client's keyboard grab for a loss of focus (Qt on X11)
    // report neither their focused field nor their active window while our popover holds
    // the keys, though they stay in front. Nothing can have reached that application since
    // the popover took the keys, so the remembered field and window stand for them, as
    // long as they are still there; a field or window it does report must be the same.
    const bool popoverHoldsKeys = popoverOwnsFocus && retained;
    auto stillThere = [&](const AXElementRef& element) -> AXElementRef {
        if (!popoverHoldsKeys || !element || element->processID() != pid ||
            !element->attribute(AXAttribute::role).string())
            return nullptr;
        return element;
    };
    auto focusedNow = [&] {
        // What the application reports now wins; the remembered field is used only when it reports
        // none.
        auto element = elementAttribute(application, AXAttribute::focusedElement);
        return element ? element : stillThere(retained ? retained->target.element : nullptr);
    };
    auto focused = focusedNow();
    if (!focused)
        return refusal(Msg::noElement);

    // 6.
    if (retained) {
        auto window = elementAttribute(application, AXAttribute::focusedWindow);
        if (!window)
            window = stillThere(retained->target.window);
        if (!Platform::sameElement(retained->target.element, focused) ||
            !Platform::sameElement(retained->target.window, window))
            return refusal(Msg::fieldChanged);
    }

    // 7.
    if (focused->processID() != pid ||
        !InputTargetRules::isTextRole(focused->attribute(AXAttribute::role).string()))
        return refusal(Msg::notTextField);

    // 8. No secure field anywhere up the tree.
    {
        auto current = focused;
        for (int i = 0; i < ancestorLimit && current; ++i) {
            auto subrole = current->attribute(AXAttribute::subrole).string().value_or("");
            if (InputTargetRules::isSecureRole(current->attribute(AXAttribute::role).string(), subrole))
                return refusal(Msg::secureField);
            current = elementAttribute(current, AXAttribute::parent);
        }
    }

    // 9.
    auto mayRead = [&] {
        const auto owner = focused->processID().value_or(0);
        const auto frontNow = InputTargetRules::frontmostPID(services);
        return VoiceCore::SelectedWordPolicy::mayRead(
            ax.isProcessTrusted(), ax.secureEventInputEnabled(), pid, frontNow.value_or(0), owner, ownPID,
            InputTargetRules::isTextRole(focused->attribute(AXAttribute::role).string()),
            retained.has_value() && popoverOwnsFocus && frontNow == ownPID);
    };
    if (!mayRead())
        return refusal(Msg::recheckFailed);

    // 10.-11.
    auto range = focused->attribute(AXAttribute::selectedTextRange).range();
    if (!range || !VoiceCore::SelectedWordPolicy::acceptsRange(range->location, range->length))
        return refusal(Msg::noSelection);
    // The exact range must match, not just the field: a remembered location 10, length 4 refuses a
    // current location 10, length 5.
    if (retained && retained->target.selection && *retained->target.selection != *range)
        return refusal(Msg::rangeChanged);

    // 12. The text, and everything once more around it.
    auto selected = focused->attribute(AXAttribute::selectedText).string();
    std::optional<std::string> word;
    if (selected)
        word = VoiceCore::SelectedWordPolicy::word(*selected, range->length);
    if (!word)
        return refusal(Msg::textUnusable);
    // Range and text come from separate requests, so the selection can move between them. If the
    // second range differs, or cannot be read at all, the text is discarded.
    auto rangeAgain = focused->attribute(AXAttribute::selectedTextRange).range();
    auto focusedAgain = focusedNow();
    if (rangeAgain != range || !Platform::sameElement(focusedAgain, focused) ||
        ax.secureEventInputEnabled() || !mayRead())
        return refusal(Msg::textUnusable);

    DictionaryDraft draft;
    draft.word = *word;
    draft.message = std::string(Msg::accepted);
    return draft;
}

} // namespace Hushwright
