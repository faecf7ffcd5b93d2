/*
 * Answers the design's accessibility questions by reading AT-SPI objects over the accessibility
 * bus. AtspiAccessibility hands out AtspiElement objects, each pairing a Ref with a record of
 * where it was last seen; attribute() turns a named attribute into bus reads and maps the results
 * onto AX roles, ranges and error codes. Reading the window and the selection fills that record,
 * and holdReads() uses it later to send the same questions in one batch before the reads begin.
 * Compositions come from elsewhere: two process-wide input method clients, set by the constructor
 * and guarded by a mutex.
 */
#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/AtspiApplications.h"
#include "Platform/Linux/AtspiBus.h"
#include "Platform/Linux/AtspiFieldText.h"
#include "Platform/Linux/AtspiFocus.h"
#include "Platform/Linux/FcitxCompositions.h"
#include "Platform/Linux/IBusCompositions.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace Platform {

namespace {

using namespace Atspi;

// The input method's word on compositions, which AT-SPI does not carry: the
// session's IBus or Fcitx 5, watched from the making of the accessibility service on.
std::mutex compositionsLock;
// Null until an AtspiAccessibility is made, and either may stay null after that. Making another
// service replaces both for every element in the process.
std::shared_ptr<Linux::IBusCompositions> ibusNow;
std::shared_ptr<Linux::FcitxCompositions> fcitxNow;

// The focused context's preedit, from whichever input method is there; none without one.
std::optional<std::string> focusedPreedit() {
    std::shared_ptr<Linux::IBusCompositions> ibus;
    std::shared_ptr<Linux::FcitxCompositions> fcitx;
    {
        // Only the pointers are copied under the lock. The queries below run without it, and the
        // copies keep both clients alive if a new service replaces them meanwhile.
        std::lock_guard lock(compositionsLock);
        ibus = ibusNow;
        fcitx = fcitxNow;
    }
    // Fcitx 5 may also stand in for IBus, which then knows of no composition: one seen anywhere counts.
    const auto viaIBus = ibus ? ibus->focusedPreedit() : std::nullopt;
    if (viaIBus && !viaIBus->empty())
        return viaIBus;
    const auto viaFcitx = fcitx ? fcitx->focusedPreedit() : std::nullopt;
    // Fcitx's answer wins even when empty; otherwise IBus's is returned, which here is empty or
    // missing. An empty string is still an answer, while nullopt means that neither input method
    // gave one.
    return viaFcitx ? viaFcitx : viaIBus;
}

// Counts lead bytes and skips continuation bytes (10xxxxxx). A lead byte of 0xF0 or more starts a
// four-byte sequence, which needs a surrogate pair in UTF-16: "aé😀" gives 1 + 1 + 2 = 4. The text
// must be valid UTF-8.
std::int64_t utf16Units(const std::string& text) {
    std::int64_t units = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            units += c >= 0xF0 ? 2 : 1;
    return units;
}

// The names AT-SPI gives its roles, by role number: a role the number tells
// needs no call for its name.
constexpr std::string_view roleNames[] = {
    "invalid", "accelerator label", "alert", "animation", "arrow", "calendar", "canvas", "check box",
    "check menu item", "color chooser", "column header", "combo box", "date editor", "desktop icon",
    "desktop frame", "dial", "dialog", "directory pane", "drawing area", "file chooser", "filler",
    "focus traversable", "font chooser", "frame", "glass pane", "html container", "icon", "image",
    "internal frame", "label", "layered pane", "list", "list item", "menu", "menu bar", "menu item",
    "option pane", "page tab", "page tab list", "panel", "password text", "popup menu", "progress bar",
    "push button", "radio button", "radio menu item", "root pane", "row header", "scroll bar", "scroll pane",
    "separator", "slider", "spin button", "split pane", "status bar", "table", "table cell",
    "table column header", "table row header", "tearoff menu item", "terminal", "text", "toggle button",
    "tool bar", "tool tip", "tree", "tree table", "unknown", "viewport", "window", "extended", "header",
    "footer", "paragraph", "ruler", "application", "autocomplete", "editbar", "embedded", "entry", "chart",
    "caption", "document frame", "heading", "page", "section", "redundant object", "form", "link",
    "input method window", "table row", "tree item", "document spreadsheet", "document presentation",
    "document text", "document web", "document email", "comment", "list box", "grouping", "image map",
    "notification", "info bar", "level bar", "title bar", "block quote", "audio", "video", "definition",
    "article", "landmark", "log", "marquee", "math", "rating", "timer", "static", "math fraction",
    "math root", "subscript", "superscript", "description list", "description term", "description value",
    "footnote", "content deletion", "content insertion", "mark", "suggestion", "push button menu"};

// Where an element was seen last: whom a capture that starts at it will ask
// the same questions again.
struct Whereabouts {
    // Written together with `windows` once the window attribute finds a window; a failed or empty
    // lookup leaves the earlier values in place.
    Lineage lineage;
    std::vector<Ref> windows;          // the application's children
    SelectionSeen selection;           // where the selection read last ended
};

// Keeps no attribute values itself: reads go to the bus, or to the answers kept by the calling
// thread's hold while one is open.
class AtspiElement final : public AXElement {
public:
    explicit AtspiElement(Ref ref, Whereabouts seen = {}) : ref_(std::move(ref)), seen_(std::move(seen)) {}

    // An empty reference equals nothing, so an element without an object does not even match
    // itself.
    bool sameAs(const AXElement& other) const override {
        auto* o = dynamic_cast<const AtspiElement*>(&other);
        return o && ref_ && o->ref_ && ref_ == o->ref_;
    }
    // Truncation would turn 0.0004 s into 0, so the floor is 1 ms. It also keeps negative values
    // from GDBus, where -1 selects the default time-out instead of a short one.
    void setTimeout(double seconds) override { timeoutMs_ = std::max(1, static_cast<int>(seconds * 1000)); }

    AXAttributeValue attribute(std::string_view name) override {
        // AT-SPI tells neither; an open composition is the input method's to tell, at the caret.
        if (name == AXAttribute::markedTextRange) {
            // The preedit is that of the focused context, not of ref_, so the range only has
            // meaning on the element that holds the focus.
            const auto preedit = focusedPreedit();
            if (!preedit)
                return {AXError::attributeUnsupported, std::monostate{}};
            // The selection's start stands for the caret, or 0 when it cannot be read. A preedit
            // "abc" with the caret at 12 gives location 12, length 3.
            const auto caret = attribute(AXAttribute::selectedTextRange).range();
            return {AXError::success, AXRange{caret ? caret->location : 0, utf16Units(*preedit)}};
        }
        if (name == AXAttribute::manualAccessibility)
            return {AXError::attributeUnsupported, std::monostate{}};
        // Every attribute below needs the role first, so an object that no longer answers gives
        // cannotComplete, not a misleading noValue or attributeUnsupported.
        const auto role = roleOf(ref_, timeoutMs_);
        if (!role)
            return {AXError::cannotComplete, std::monostate{}};
        // The wrapped element starts with an empty record: what this one has seen does not apply
        // to another object.
        auto wrap = [&](Ref r) -> AXAttributeValue {
            if (!r)
                return {AXError::noValue, std::monostate{}};
            return {AXError::success, AXElementRef(std::make_shared<AtspiElement>(std::move(r)))};
        };
        if (name == AXAttribute::role) {
            if (auto mapped = mappedRole(*role))
                return {AXError::success, *mapped};
            // A role without an AX counterpart keeps its AT-SPI name behind a prefix, such as
            // "AT-SPI:push button", so it cannot be mistaken for a mapped one.
            return {AXError::success, std::string("AT-SPI:") + roleName(*role)};
        }
        if (name == AXAttribute::subrole) {
            if (*role == ATSPI_ROLE_PASSWORD_TEXT)
                return {AXError::success, std::string(AXRole::secureTextFieldSubrole)};
            return {AXError::noValue, std::monostate{}};
        }
        if (name == AXAttribute::parent) {
            if (*role == ATSPI_ROLE_APPLICATION)
                return {AXError::noValue, std::monostate{}};
            // A null parent can mean a failed read or an object without a parent; `ok` tells the
            // two apart.
            bool ok = true;
            Ref parent = parentOf(ref_, ok, timeoutMs_);
            if (!ok)
                return {AXError::cannotComplete, std::monostate{}};
            // The desktop frame is never handed out as a parent, so a walk upwards ends below it.
            if (!parent || roleOf(parent, timeoutMs_) == ATSPI_ROLE_DESKTOP_FRAME)
                return {AXError::noValue, std::monostate{}};
            return wrap(std::move(parent));
        }
        if (name == AXAttribute::window) {
            bool ok = true;
            Lineage lineage;
            Ref window = windowOf(ref_, timeoutMs_, ok, &lineage);
            if (!ok)
                return {AXError::cannotComplete, std::monostate{}};
            if (window) {
                // What the hold knows of the application's windows, without asking.
                auto* app = remembered(lineage.application);
                // remembered() is null outside a hold, and the child list is there only if the
                // hold has read it; otherwise the windows stay empty and askAhead() sends nothing
                // for them. This lookup must come before the lineage is moved away below.
                seen_.windows = app && app->children ? *app->children : std::vector<Ref>{};
                seen_.lineage = std::move(lineage);
            }
            return wrap(std::move(window));
        }
        if (name == AXAttribute::focusedWindow) {
            if (*role != ATSPI_ROLE_APPLICATION)
                return {AXError::attributeUnsupported, std::monostate{}};
            return wrap(activeWindowOf(ref_));
        }
        if (name == AXAttribute::focusedElement) {
            // The walk asks the same objects repeatedly, so it runs inside a hold. If the caller
            // already has one, holdMemo() returns that one and its answers are reused.
            const auto hold = holdMemo();
            int budget = searchNodes;
            if (*role == ATSPI_ROLE_DESKTOP_FRAME) {
                // Applications without an active window are skipped. Having one is not enough to
                // end the search: the loop goes on until an active window yields a focused
                // element.
                for (const auto& app : childrenOf(ref_, 256)) {
                    auto window = activeWindowOf(app);
                    if (!window)
                        continue;
                    if (auto found = focusedIn(window, 0, budget))
                        return wrap(std::move(found));
                }
                return {AXError::noValue, std::monostate{}};
            }
            Ref root = ref_;
            // An application is searched from its active window; any other element is searched
            // from itself.
            if (*role == ATSPI_ROLE_APPLICATION) {
                root = activeWindowOf(ref_);
                if (!root)
                    return {AXError::noValue, std::monostate{}};
            }
            return wrap(focusedIn(root, 0, budget));
        }
        if (name == AXAttribute::identifier)
            return identifier();
        // The selection record is handed along so that a later askAhead() knows where the
        // selection ended and can ask for the text up to there.
        if (name == AXAttribute::selectedTextRange || name == AXAttribute::selectedText ||
            name == AXAttribute::value)
            return textAttribute(ref_, name, timeoutMs_, seen_.selection);
        return {AXError::attributeUnsupported, std::monostate{}};
    }

    // The desktop's search starts at the hint: its own fresh reads decide
    // whether it still holds the focus.
    AXAttributeValue focusedElement(const AXElementRef& hint) override {
        auto* given = dynamic_cast<const AtspiElement*>(hint.get());
        if (given && given->ref_) {
            const auto hold = holdMemo();
            // The shortcut serves the desktop only. The element returned is a new one that carries
            // the hint's record over, so the next capture can ask ahead from it as well.
            if (roleOf(ref_, timeoutMs_) == ATSPI_ROLE_DESKTOP_FRAME && stillFocusedHere(given->ref_, ref_))
                return {AXError::success,
                        AXElementRef(std::make_shared<AtspiElement>(given->ref_, given->seen_))};
        }
        return attribute(AXAttribute::focusedElement);
    }

    // Sends ahead, all at once, what a capture that starts at this element asks
    // of it, of the ancestors it sat under when last seen and of their
    // application; every answer is still a read of the hold's own.
    void askAhead() const {
        // A reference found on a replaced bus names connections the current bus does not know, so
        // nothing is sent unless both share the same bus object.
        const auto desktop = desktopOf(currentBus());
        if (!ref_ || !desktop || desktop.bus != ref_.bus)
            return;
        // Repeats are harmless here, for instance when an ancestor is also the application:
        // sendAhead() drops questions already queued or already answered in the hold.
        std::vector<std::pair<Ref, Ask>> asks{{desktop, Ask::children}, {connectionOf(ref_), Ask::process}};
        for (Ask ask : {Ask::states, Ask::parent, Ask::role, Ask::interfaces})
            asks.emplace_back(ref_, ask);
        // The text questions go out only when an earlier selection read left an end, which spares
        // elements without text. GetSelection is added only if something was selected then.
        if (seen_.selection.end) {
            for (Ask ask : {Ask::characterCount, Ask::selections, Ask::caret})
                asks.emplace_back(ref_, ask);
            if (seen_.selection.selected)
                asks.emplace_back(ref_, Ask::selection);
        }
        for (const auto& ancestor : seen_.lineage.ancestors)
            for (Ask ask : {Ask::role, Ask::parent, Ask::states})
                asks.emplace_back(ancestor, ask);
        if (const auto& app = seen_.lineage.application)
            for (Ask ask : {Ask::role, Ask::parent, Ask::states, Ask::children})
                asks.emplace_back(app, ask);
        for (const auto& window : seen_.windows)
            asks.emplace_back(window, Ask::states);
        sendAhead(asks, ref_, seen_.selection.end);
    }

    // The accessible id where the toolkit exports one (Qt 6.4 and older
    // bridges have no such property), else the accessible name its program sets.
    AXAttributeValue identifier() {
        // A missing property and an empty id both fall through to the name. Only a failed read of
        // the name counts as cannotComplete; an empty name is noValue.
        if (auto id = stringProperty(ref_, accessibleInterface, "AccessibleId", timeoutMs_); id && !id->empty())
            return {AXError::success, std::move(*id)};
        auto name = stringProperty(ref_, accessibleInterface, "Name", timeoutMs_);
        if (!name)
            return {AXError::cannotComplete, std::monostate{}};
        if (name->empty())
            return {AXError::noValue, std::monostate{}};
        return {AXError::success, std::move(*name)};
    }

    // Unread interfaces or states give cannotComplete, so a caller can tell "could not find out"
    // from a definite no. Attributes other than value and selectedText are refused without any
    // call.
    AXSettable isSettable(std::string_view name) override {
        if (name != AXAttribute::value && name != AXAttribute::selectedText)
            return {AXError::success, false};
        // Text is enough for the paste, whose receipt reads it back (browsers
        // offer no EditableText); writing without the clipboard asks offersEditableText.
        auto offered = textInterfacesOf(ref_, timeoutMs_);
        if (!offered)
            return {AXError::cannotComplete, false};
        if (!offered->text && !offered->editable)
            return {AXError::success, false};
        auto states = statesOf(ref_, timeoutMs_);
        if (!states)
            return {AXError::cannotComplete, false};
        // Each term shifts one state bit down and tests it. Read-only overrides editable: an
        // object that reports both is not settable.
        const bool settable = (*states >> ATSPI_STATE_EDITABLE & 1) && !(*states >> ATSPI_STATE_READ_ONLY & 1);
        return {AXError::success, settable};
    }

    std::int32_t setBool(std::string_view, bool) override { return AXError::attributeUnsupported; }

    // Stricter than isSettable(), which accepts either interface: here both must be present, and
    // an unread interface list counts as not offered.
    bool offersEditableText() override {
        auto offered = textInterfacesOf(ref_, timeoutMs_);
        return offered && offered->text && offered->editable;
    }

    // nullopt at the first return means that nothing was written, so the caller can still insert
    // the text another way.
    std::optional<TextInsertion> insertTextAtCaret(const std::string& text) override {
        if (!offersEditableText())
            return std::nullopt;
        return insertAtCaret(ref_, text, timeoutMs_);
    }

    // A process id of 0 is treated as unknown, the same as a failed read.
    std::optional<std::int32_t> processID() override {
        auto pid = processOf(ref_, timeoutMs_);
        if (!pid || *pid == 0)
            return std::nullopt;
        return pid;
    }

    // A fixed list plus the text attributes, not everything attribute() answers: subrole and
    // identifier, for example, are left out. A failed interface read only drops the text names.
    std::optional<std::vector<std::string>> attributeNames() override {
        std::vector<std::string> names{std::string(AXAttribute::role), std::string(AXAttribute::parent),
                                       std::string(AXAttribute::window),
                                       std::string(AXAttribute::focusedElement)};
        if (auto offered = textInterfacesOf(ref_, timeoutMs_); offered && offered->text)
            for (auto n : {AXAttribute::selectedTextRange, AXAttribute::selectedText, AXAttribute::value})
                names.emplace_back(n);
        return names;
    }

private:
    // The role number is the index, so the table must keep AtspiRole's order without gaps. Numbers
    // past its end, from a newer AT-SPI for instance, cost a call to the object, and "unknown"
    // stands in if that fails.
    std::string roleName(AtspiRole role) {
        if (static_cast<std::size_t>(role) < std::size(roleNames))
            return std::string(roleNames[role]);
        return stringReply(ref_, accessibleInterface, "GetRoleName", nullptr, timeoutMs_).value_or("unknown");
    }

    // nullopt means the role has no AX counterpart and attribute() falls back to the prefixed
    // name. Some roles need a state read too, and hasState() takes unread states as not set: a
    // text whose states cannot be read is reported as a single-line field.
    std::optional<std::string> mappedRole(AtspiRole role) {
        switch (role) {
        case ATSPI_ROLE_PASSWORD_TEXT:
            return std::string(AXRole::textField);
        // A browser's textarea is an entry that takes several lines.
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_TEXT:
            return std::string(hasState(ref_, ATSPI_STATE_MULTI_LINE, timeoutMs_) ? AXRole::textArea
                                                                                   : AXRole::textField);
        // A word processor's paragraph or an editable document: text when it can be edited.
        case ATSPI_ROLE_PARAGRAPH:
        case ATSPI_ROLE_DOCUMENT_TEXT:
            if (hasState(ref_, ATSPI_STATE_EDITABLE, timeoutMs_))
                return std::string(AXRole::textArea);
            return std::nullopt;
        // A combo box that only offers a choice takes no typed text, so it stays "AT-SPI:combo
        // box".
        case ATSPI_ROLE_COMBO_BOX:
            if (hasState(ref_, ATSPI_STATE_EDITABLE, timeoutMs_))
                return std::string(AXRole::comboBox);
            return std::nullopt;
        case ATSPI_ROLE_FRAME:
        case ATSPI_ROLE_WINDOW:
        case ATSPI_ROLE_DIALOG:
            return std::string("AXWindow");
        case ATSPI_ROLE_APPLICATION:
            return std::string("AXApplication");
        default:
            return std::nullopt;
        }
    }

    Ref ref_;
    Whereabouts seen_;
    // Per element: setTimeout() does not reach elements handed out from this one, which start at
    // lookupTimeoutMs again.
    int timeoutMs_ = lookupTimeoutMs;
};

} // namespace

// Fcitx is tried whether or not IBus was reached, since the session may run either. Without an
// IBus address no connection to it is attempted.
AtspiAccessibility::AtspiAccessibility() {
    auto address = Linux::IBusCompositions::sessionAddress();
    std::shared_ptr<Linux::IBusCompositions> ibus = address ? Linux::IBusCompositions::connect(*address) : nullptr;
    std::shared_ptr<Linux::FcitxCompositions> fcitx = Linux::FcitxCompositions::connect(std::nullopt);
    // Taken only after both connections are made, so a slow connect does not block
    // focusedPreedit() on another thread.
    std::lock_guard lock(compositionsLock);
    ibusNow = std::move(ibus);
    fcitxNow = std::move(fcitx);
}

// The input method clients are globals and outlive the service, so elements still in use can go on
// asking for compositions.
AtspiAccessibility::~AtspiAccessibility() = default;

// intProperty() calls the bus directly and bypasses the hold's answers. A count of 0 still proves
// that the bus answers; without a bus the reference is empty and the result is false.
bool AtspiAccessibility::isProcessTrusted() {
    return intProperty(desktopOf(currentBus()), accessibleInterface, "ChildCount", lookupTimeoutMs).has_value();
}

AXElementRef AtspiAccessibility::systemWide() {
    auto desktop = desktopOf(currentBus());
    return desktop ? std::make_shared<AtspiElement>(std::move(desktop)) : nullptr;
}

// The hold must exist before askAhead(), because sendAhead() does nothing without one. The thread
// keeps only a weak reference to it, so answers are shared just as long as someone keeps the
// returned pointer.
std::shared_ptr<void> AtspiAccessibility::holdReads(const AXElementRef& focusHint) {
    auto hold = holdMemo();
    if (auto* given = dynamic_cast<const AtspiElement*>(focusHint.get()))
        given->askAhead();
    return hold;
}

// Relaxed order is enough for these three counters, as no other data is published through them.
std::uint64_t AtspiAccessibility::roundTrips() { return roundTripCount.load(std::memory_order_relaxed); }

std::uint64_t AtspiAccessibility::waits() { return waitCount.load(std::memory_order_relaxed); }

std::uint64_t AtspiAccessibility::timeouts() { return timeoutCount.load(std::memory_order_relaxed); }

// Null when there is no bus, when the pid is not positive, or when no registered application is
// found for that process.
AXElementRef AtspiAccessibility::application(std::int32_t pid) {
    auto app = applicationOf(desktopOf(currentBus()), pid);
    return app ? std::make_shared<AtspiElement>(std::move(app)) : nullptr;
}

} // namespace Platform
