#include "Hushwright/Input/InputTarget.h"

#include "VoiceCore/AutomaticInputPolicy.h"
#include "VoiceCore/WordCharacter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace Hushwright {

using InputTargetRules::asciiLowered;
using InputTargetRules::frontmostPID;
using InputTargetRules::isSecureRole;
using InputTargetRules::isTextRole;
using Platform::AXElementRef;
using VoiceCore::FocusedLookupAttempt;
using VoiceCore::InputCompositionState;
using VoiceCore::InputDiagnostic;
namespace AXError = Platform::AXError;
namespace AXAttribute = Platform::AXAttribute;

namespace {

constexpr double messagingTimeout = 0.25;
constexpr double walkTimeout = 0.1;
constexpr int secureScanLimit = 8;
constexpr int ancestorTestLimit = 16;

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

std::optional<std::string> stringAttribute(const AXElementRef& element, std::string_view name) {
    if (!element)
        return std::nullopt;
    return element->attribute(name).string();
}

// An attribute read that counts only when it gives an element.
std::pair<AXElementRef, std::int32_t> elementAttribute(const AXElementRef& element, std::string_view name) {
    if (!element)
        return {nullptr, AXError::noValue};
    auto value = element->attribute(name);
    return {value.element(), value.error};
}

bool supportsAttribute(const AXElementRef& element, std::string_view name) {
    auto names = element->attributeNames();
    if (!names)
        return true;
    return std::find(names->begin(), names->end(), name) != names->end();
}

struct Composition {
    InputCompositionState state;
    std::int32_t error;
};

Composition composition(const AXElementRef& element) {
    auto value = element->attribute(AXAttribute::markedTextRange);
    auto fallback = [&] {
        return supportsAttribute(element, AXAttribute::markedTextRange) ? InputCompositionState::unknown
                                                                        : InputCompositionState::unsupported;
    };
    if (value.error == AXError::attributeUnsupported)
        return {InputCompositionState::unsupported, value.error};
    if (value.error != AXError::success || std::holds_alternative<std::monostate>(value.value))
        return {fallback(), value.error};
    if (auto* range = std::get_if<Platform::AXRange>(&value.value)) {
        if (range->length == 0)
            return {InputCompositionState::clear, value.error};
        if (range->length > 0 && range->location >= 0)
            return {InputCompositionState::marked, value.error};
        return {InputCompositionState::unknown, value.error};
    }
    if (std::holds_alternative<Platform::AXOtherValue>(value.value))
        return {InputCompositionState::unknown, value.error};
    return {fallback(), value.error};
}

std::int64_t utf16Length(std::string_view text) {
    return VoiceCore::WordCharacter::fromUTF8(text).length();
}

} // namespace

std::string InputTargetRules::asciiLowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
}

bool InputTargetRules::isSecureRole(const std::optional<std::string>& role,
                                    const std::optional<std::string>& subrole) {
    if (role && contains(asciiLowered(*role), "secure"))
        return true;
    if (subrole) {
        auto s = asciiLowered(*subrole);
        if (contains(s, "secure") || contains(s, "password"))
            return true;
    }
    return false;
}

bool InputTargetRules::isTextRole(const std::optional<std::string>& role) {
    return role && (*role == Platform::AXRole::textField || *role == Platform::AXRole::textArea ||
                    *role == Platform::AXRole::comboBox);
}

bool InputTargetRules::isNonTextWidget(const std::optional<std::string>& role, bool writable) {
    // As the accessibility layer names roles it has no design name for.
    static constexpr std::string_view prefix = "AT-SPI:";
    static constexpr std::array<std::string_view, 22> widgets{
        "menu bar",     "menu",        "menu item",     "check menu item", "radio menu item", "tearoff menu item",
        "popup menu",   "push button menu", "page tab", "page tab list",   "push button",     "toggle button",
        "check box",    "radio button", "list",         "list box",        "list item",       "tree item",
        "table cell",   "slider",      "scroll bar",    "link"};
    if (!role || !role->starts_with(prefix))
        return false;
    const auto name = std::string_view(*role).substr(prefix.size());
    if (name == "table cell" && writable)
        return false;
    return std::find(widgets.begin(), widgets.end(), name) != widgets.end();
}

std::optional<std::int32_t> InputTargetRules::frontmostPID(const InputServices& services) {
    auto front = services.workspace.frontmostApplication();
    if (!front)
        return std::nullopt;
    return front->pid;
}

bool isTerminalApplication(std::string_view bundleID) {
    static constexpr std::array<std::string_view, 22> table{
        "com.apple.Terminal", "com.googlecode.iterm2", "dev.warp.Warp-Stable", "com.mitchellh.ghostty",
        "org.alacritty", "net.kovidgoyal.kitty", "com.apple.Console",
        // The same applications and their kin as this desktop names them.
        "XTerm", "xterm", "UXTerm", "URxvt", "Alacritty", "kitty", "ghostty", "org.wezfurlong.wezterm",
        "com.gexperts.Tilix", "org.kde.konsole", "konsole", "foot", "Warp", "dev.warp.Warp",
        "org.gnome.Console"};
    if (std::find(table.begin(), table.end(), bundleID) != table.end())
        return true;
    return contains(asciiLowered(bundleID), "terminal");
}

bool isEditorApplication(std::string_view bundleID) {
    static constexpr std::array<std::string_view, 10> table{
        "com.microsoft.VSCode", "com.todesktop.230313mzl4w4u92", "com.apple.dt.Xcode",
        // Linux identities of the same editors.
        "code", "Code", "code-oss", "com.visualstudio.code", "Cursor", "cursor", "VSCodium"};
    if (std::find(table.begin(), table.end(), bundleID) != table.end())
        return true;
    return bundleID.starts_with("com.jetbrains.") || bundleID.starts_with("jetbrains-");
}

std::set<std::string>& InputTarget::preparedAccessibilityProcesses() {
    static std::set<std::string> launches;
    return launches;
}

std::string InputTarget::launchKey(std::int32_t pid, std::optional<double> launchDate) {
    double seconds = launchDate.value_or(0);
    if (!std::isfinite(seconds))
        seconds = 0;
    std::array<char, 64> buffer{};
    auto end =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds, std::chars_format::fixed).ptr;
    std::string printed(buffer.data(), end);
    // A floating-point number always shows its fraction.
    if (printed.find('.') == std::string::npos)
        printed += ".0";
    return std::to_string(pid) + ":" + printed;
}

FocusedElementLookup::Result FocusedElementLookup::resolve(
    std::int32_t expectedPID, const Route& system, const Route& application,
    const std::function<std::optional<std::int32_t>(const AXElementRef&)>& owner,
    const std::function<bool()>& prepare, const Route& window,
    const std::function<bool(const AXElementRef&)>& concrete,
    const std::function<bool(const AXElementRef&, const AXElementRef&)>& descendsFrom) {
    Result result;
    std::vector<AXElementRef> candidates;
    std::int32_t lastError = 0;
    std::string lastSource;

    struct Attempt {
        AXElementRef element; // as the route returned it
        std::int32_t error = 0;
        bool failed = true;
        bool recoverable = false;
        bool ownerMatches = false;
        bool concrete = false;
    };
    auto run = [&](const Route& route, FocusedLookupAttempt::Source source, std::string name) {
        auto [element, error] = route();
        if (!element && error == AXError::success)
            error = AXError::noValue;
        Attempt a;
        a.element = element;
        a.error = error;
        FocusedLookupAttempt record;
        record.source = source;
        record.error = error;
        record.elementKnown = element != nullptr;
        if (element) {
            auto pid = owner(element);
            a.ownerMatches = pid && *pid == expectedPID;
            record.ownerMatches = a.ownerMatches;
            if (error == AXError::success && a.ownerMatches) {
                a.concrete = concrete(element);
                record.concreteRole = a.concrete;
            }
        }
        a.failed = !element || error != AXError::success;
        a.recoverable = a.failed && (error == AXError::noValue || error == AXError::attributeUnsupported ||
                                     error == AXError::cannotComplete);
        result.attempts.push_back(record);
        lastError = error;
        lastSource = std::move(name);
        return a;
    };
    auto finish = [&](AXElementRef element, std::int32_t error, std::string source) {
        result.element = std::move(element);
        result.error = error;
        result.source = std::move(source);
        return result;
    };
    // The rules of the application-like routes: nullopt means "go on".
    auto decide = [&](const Attempt& a, const char* name) -> std::optional<Result> {
        if (!a.failed) {
            if (!a.ownerMatches)
                return finish(nullptr, AXError::invalidElement, "ownerMismatch");
            for (const auto& candidate : candidates) {
                if (!a.element->sameAs(*candidate) && !descendsFrom(a.element, candidate))
                    return finish(nullptr, AXError::invalidElement, "focusDisagreement");
            }
            if (a.concrete)
                return finish(a.element, AXError::success, name);
            candidates.push_back(a.element);
            return std::nullopt;
        }
        if (!a.recoverable)
            return finish(nullptr, a.error, name);
        return std::nullopt;
    };

    // 1. The system-wide focus.
    auto s = run(system, FocusedLookupAttempt::Source::system, "system");
    if (s.failed) {
        if (!s.recoverable)
            return finish(nullptr, s.error, "system");
    } else {
        if (!s.ownerMatches)
            return finish(nullptr, AXError::invalidElement, "ownerMismatch");
        if (s.concrete)
            return finish(s.element, AXError::success, "system");
        candidates.push_back(s.element);
    }

    // 2. The application's own focus.
    auto a = run(application, FocusedLookupAttempt::Source::application, "application");
    if (auto done = decide(a, "application"))
        return *done;

    // 3. Once more after switching on the application's accessibility.
    if (a.failed && !a.element && (a.error == AXError::noValue || a.error == AXError::attributeUnsupported) &&
        prepare && prepare()) {
        auto p = run(application, FocusedLookupAttempt::Source::applicationAfterPreparation,
                     "applicationAfterPreparation");
        if (auto done = decide(p, "applicationAfterPreparation"))
            return *done;
    }

    // 4. The focus inside the focused window.
    if (window) {
        auto w = run(window, FocusedLookupAttempt::Source::focusedWindow, "focusedWindow");
        if (auto done = decide(w, "focusedWindow"))
            return *done;
    }

    // 5. Nothing concrete.
    if (!candidates.empty()) {
        result.nonText = candidates.back();
        return finish(nullptr, lastError == AXError::success ? AXError::noValue : lastError, "unknownRole");
    }
    return finish(nullptr, lastError, lastSource);
}

InputTarget InputTarget::capture(const InputServices& services, bool prepareElectronAccessibility,
                                 const AXElementRef& focusHint) {
    auto& ax = services.accessibility;
    auto& workspace = services.workspace;
    InputTarget target;
    target.services = &services;
    // One photograph: each element's role, parent and states are read once in
    // it, those of the hinted field and its window all asked at once.
    const auto reads = ax.holdReads(focusHint);

    // 1. The frontmost application.
    auto front = workspace.frontmostApplication();
    if (!front) {
        target.reason = std::string(InputTargetMessages::noTarget);
        return target;
    }
    const std::int32_t pid = front->pid;
    const std::int32_t ownPID = workspace.ownProcessID();

    // 2. Its identity and the two root elements.
    const std::string bundleID = front->bundleID.value_or("");
    auto systemWide = ax.systemWide();
    auto app = ax.application(pid);
    if (systemWide)
        systemWide->setTimeout(messagingTimeout);
    if (app)
        app->setTimeout(messagingTimeout);

    // 3. What the preparation step found out.
    std::optional<bool> preparationSupported;
    std::optional<std::int32_t> preparationError;

    auto prepare = [&]() -> bool {
        if (!app)
            return false;
        auto settable = app->isSettable(AXAttribute::manualAccessibility);
        const bool supported = settable.error == AXError::success && settable.settable;
        preparationSupported = supported;
        auto key = launchKey(pid, front->launchDate);
        auto& prepared = preparedAccessibilityProcesses();
        if (!prepareElectronAccessibility || !ax.isProcessTrusted() || !supported ||
            ax.secureEventInputEnabled() || pid == ownPID || workspace.isTerminated(*front) ||
            frontmostPID(services) != pid || prepared.contains(key))
            return false;
        // Recorded first: a launch is attempted once, even when the attempt fails.
        prepared.insert(key);
        auto code = app->setBool(AXAttribute::manualAccessibility, true);
        preparationError = code;
        return code == AXError::success;
    };
    auto windowRoute = [&]() -> std::pair<AXElementRef, std::int32_t> {
        auto [win, error] = elementAttribute(app, AXAttribute::focusedWindow);
        if (!win || error != AXError::success)
            return {nullptr, AXError::noValue};
        win->setTimeout(messagingTimeout);
        return elementAttribute(win, AXAttribute::focusedElement);
    };
    auto descendsFrom = [&](const AXElementRef& element, const AXElementRef& ancestor) {
        auto current = element;
        for (int i = 0; i < ancestorTestLimit && current; ++i) {
            current->setTimeout(walkTimeout);
            auto owner = current->processID();
            if (!owner || *owner != pid)
                return false;
            if (current->sameAs(*ancestor))
                return true;
            current = elementAttribute(current, AXAttribute::parent).first;
        }
        return false;
    };

    // 4. The focused element. Each question is put to an element once per
    // capture: every AT-SPI read is a round trip to the application.
    std::optional<std::pair<AXElementRef, std::optional<std::string>>> roleRead;
    auto roleOf = [&](const AXElementRef& e) {
        if (roleRead && roleRead->first == e)
            return roleRead->second;
        roleRead.emplace(e, stringAttribute(e, AXAttribute::role));
        return roleRead->second;
    };
    auto lookup = FocusedElementLookup::resolve(
        pid,
        [&]() -> std::pair<AXElementRef, std::int32_t> {
            if (!systemWide)
                return {nullptr, AXError::noValue};
            auto value = systemWide->focusedElement(focusHint);
            return {value.element(), value.error};
        },
        [&] { return elementAttribute(app, AXAttribute::focusedElement); },
        [](const AXElementRef& e) { return e->processID(); }, prepare, windowRoute,
        [&](const AXElementRef& e) { return isTextRole(roleOf(e)); }, descendsFrom);
    auto element = lookup.element;

    // 5.
    if (element)
        element->setTimeout(messagingTimeout);

    // 6. The window, kept only when it is the element's own.
    auto [appWindow, windowError] = elementAttribute(app, AXAttribute::focusedWindow);
    AXElementRef keptWindow;
    if (element && appWindow) {
        auto own = elementAttribute(element, AXAttribute::window).first;
        if (own && own->sameAs(*appWindow))
            keptWindow = appWindow;
    }

    // 7.-8. Secure fields, also when an enclosing element says so; a focus
    // without a text role is looked at the same way.
    const auto focus = element ? element : lookup.nonText;
    auto role = focus ? roleOf(focus) : std::nullopt;
    auto subrole = stringAttribute(focus, AXAttribute::subrole);
    bool secureField = isSecureRole(role, subrole);
    {
        auto current = focus;
        for (int i = 0; i < secureScanLimit && current; ++i) {
            current->setTimeout(walkTimeout);
            // The element itself was asked just above.
            if (!secureField && i > 0)
                secureField = isSecureRole(stringAttribute(current, AXAttribute::role),
                                           stringAttribute(current, AXAttribute::subrole));
            current = elementAttribute(current, AXAttribute::parent).first;
        }
    }

    // 9.-10.
    const bool textRole = isTextRole(role);
    bool writable = false;
    if (focus) {
        auto settable = [&](std::string_view name) {
            auto answer = focus->isSettable(name);
            return answer.error == AXError::success && answer.settable;
        };
        writable = settable(AXAttribute::value) || settable(AXAttribute::selectedText);
    }
    const bool terminal = isTerminalApplication(bundleID);
    const bool ide = isEditorApplication(bundleID);
    const bool restricted = terminal || ide;

    // 11. Caret or selection.
    std::optional<Platform::AXRange> selection;
    std::int32_t rangeError = AXError::noValue;
    if (element) {
        auto value = element->attribute(AXAttribute::selectedTextRange);
        selection = value.range();
        rangeError = value.error;
    }

    // 12. Asked only now, after the reads.
    const bool trusted = ax.isProcessTrusted();
    const bool secureInput = ax.secureEventInputEnabled();
    const bool changed = frontmostPID(services) != pid;
    const bool ownProcess = pid == ownPID;

    // 13.
    const bool selectionUsable = selection && selection->location >= 0 && selection->length >= 0;
    const bool permittedByAX =
        !changed && VoiceCore::AutomaticInputPolicy::isSafe(trusted, secureField || secureInput, textRole,
                                                            writable, selectionUsable, keptWindow != nullptr,
                                                            ownProcess, restricted);

    // 14.-15. Blind: no element, but a focused window to paste into (asked only
    // when a blind paste is still possible). A focused widget that is not text
    // would take the paste key as its own command: never blind.
    const bool widget = !element && InputTargetRules::isNonTextWidget(role, writable);
    AXElementRef freshWindow;
    if (!permittedByAX && !changed && !widget)
        freshWindow = elementAttribute(app, AXAttribute::focusedWindow).first;
    const bool blind =
        !permittedByAX && !changed && !widget &&
        VoiceCore::AutomaticInputPolicy::isSafeBlind(trusted, secureField, secureInput, ownProcess,
                                                     restricted, freshWindow != nullptr, element == nullptr);

    // 16.
    const bool permitted = permittedByAX || blind;
    std::string reason;
    if (!permitted) {
        if (!trusted)
            reason = InputTargetMessages::untrusted;
        else if (secureField)
            reason = InputTargetMessages::secure;
        else if (restricted)
            reason = InputTargetMessages::restricted;
        else
            reason = InputTargetMessages::generic;
    }

    // 17.
    target.processID = pid;
    target.bundleID = bundleID;
    target.appName = front->localizedName.value_or("不明");
    target.element = element;
    target.window = blind ? freshWindow : keptWindow;
    target.selection = selection;
    target.permitted = permitted;
    target.reason = reason;
    target.multiline = role && *role == Platform::AXRole::textArea;
    target.blind = blind;

    // 18. The facts, for diagnostics.
    InputDiagnostic::Target evidence;
    evidence.pid = pid;
    evidence.trusted = trusted;
    evidence.textRole = textRole;
    evidence.writable = writable;
    evidence.elementKnown = element != nullptr;
    evidence.windowKnown = keptWindow != nullptr;
    evidence.selectionKnown = selection.has_value();
    evidence.secure = secureField || secureInput;
    evidence.ownProcess = ownProcess;
    evidence.restrictedApp = restricted;
    evidence.permitted = permitted;
    evidence.focusedError = lookup.error;
    evidence.windowError = windowError;
    evidence.rangeError = rangeError;
    if (selection) {
        evidence.selectionLocation = selection->location;
        evidence.selectionLength = selection->length;
    }
    if (element) {
        auto marked = composition(element);
        evidence.compositionState = marked.state;
        evidence.markedRangeError = marked.error;
    }
    evidence.focusedLookupSource = lookup.source;
    evidence.focusedLookupAttempts = lookup.attempts;
    evidence.blindPaste = blind;
    evidence.accessibilityPreparationSupported = preparationSupported;
    evidence.accessibilityPreparationError = preparationError;
    target.diagnosticEvidence = evidence;
    return target;
}

InputCompositionState InputTarget::compositionState() const {
    if (!services)
        return InputCompositionState::unknown;
    if (blind)
        return frontmostPID(*services) == processID ? InputCompositionState::unsupported
                                                    : InputCompositionState::unknown;
    if (!element)
        return InputCompositionState::unknown;
    if (services->accessibility.isProcessTrusted() && frontmostPID(*services) == processID)
        return composition(element).state;
    return InputCompositionState::unknown;
}

bool InputTarget::isStillFocused(const DiagnosticCallback& diagnose) const {
    if (!services)
        return false;
    return stillFocused(*this, capture(*services, false, element), diagnose);
}

bool InputTarget::stillFocused(const InputTarget& was, const InputTarget& fresh,
                               const DiagnosticCallback& diagnose) {
    using Code = InputDiagnostic::Code;
    auto decide = [&]() -> std::pair<Code, bool> {
        if (!was.permitted || !fresh.permitted)
            return {Code::focusTargetUnsafe, false};
        if (fresh.processID != was.processID || fresh.bundleID != was.bundleID)
            return {Code::focusIdentityMismatch, false};
        if (was.blind) {
            if (fresh.blind && Platform::sameElement(was.window, fresh.window))
                return {Code::focusMatched, true};
            return {Code::focusWindowChanged, false};
        }
        if (!was.element || !fresh.element || !was.window || !fresh.window)
            return {Code::focusTargetUnsafe, false};
        if (!was.selection || !fresh.selection || *was.selection != *fresh.selection)
            return {Code::focusSelectionChanged, false};
        if (!was.element->sameAs(*fresh.element))
            return {Code::focusElementChanged, false};
        if (!was.window->sameAs(*fresh.window))
            return {Code::focusWindowChanged, false};
        return {Code::focusMatched, true};
    };
    auto [code, answer] = decide();
    if (diagnose) {
        std::optional<bool> trusted;
        if (fresh.diagnosticEvidence)
            trusted = fresh.diagnosticEvidence->trusted;
        diagnose(InputDiagnostic(InputDiagnostic::Stage::revalidation, code, trusted, std::nullopt,
                                 fresh.diagnosticEvidence));
    }
    return answer;
}

VoiceCore::PasteReceipt InputTarget::pasteReceipt(std::string_view text) const {
    using VoiceCore::PasteReceipt;
    if (!services)
        return PasteReceipt::none;
    if (blind)
        return frontmostPID(*services) == processID ? PasteReceipt::dataOnly : PasteReceipt::none;
    auto fresh = capture(*services, false, element);
    if (!permitted || !fresh.permitted || fresh.processID != processID || fresh.bundleID != bundleID)
        return PasteReceipt::none;
    if (!element || !fresh.element || !window || !fresh.window || !window->sameAs(*fresh.window))
        return PasteReceipt::none;
    if (!selection || !fresh.selection || fresh.selection->length != 0)
        return PasteReceipt::none;
    if (!VoiceCore::AutomaticInputPolicy::compositionAllowsPaste(fresh.compositionState()))
        return PasteReceipt::none;
    if (!element->sameAs(*fresh.element))
        return PasteReceipt::relaxed;
    const auto n = utf16Length(text);
    if (selection->location + n == fresh.selection->location)
        return PasteReceipt::exact;
    if (selection->location < fresh.selection->location)
        return PasteReceipt::relaxed;
    return PasteReceipt::none;
}

} // namespace Hushwright
