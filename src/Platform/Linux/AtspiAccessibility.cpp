#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/AtspiWorkspace.h"
#include "Platform/Linux/X11Desktop.h"
#include "Platform/Linux/X11RunningApplications.h"

#include <algorithm>
#include <atspi/atspi.h>
#include <cctype>
#include <cstring>
#include <unistd.h>
#include <unicode/unistr.h>

namespace Platform {

namespace {

constexpr int searchDepth = 40;
constexpr int searchNodes = 4000;

// libatspi's connections live on a context of their own that no loop runs,
// for the life of the process. On the Qt loop's context a GTK application's
// state event was dispatched by the loop, and libatspi's handler blocked inside
// that dispatch on a call whose reply only the same dispatch could read: the
// loop hung for good. Dispatching these sources from our own calls hangs the
// same way, so nothing does; libatspi reads what arrives while its calls wait.
void giveLibatspiItsOwnContext() {
    static const bool given = [] {
        atspi_set_main_context(g_main_context_new());
        return true;
    }();
    (void)given;
}

struct Ref {
    AtspiAccessible* p = nullptr;
    Ref() = default;
    explicit Ref(AtspiAccessible* a) : p(a) {} // takes the reference
    Ref(const Ref& o) : p(o.p) {
        if (p)
            g_object_ref(p);
    }
    Ref& operator=(Ref o) {
        std::swap(p, o.p);
        return *this;
    }
    ~Ref() {
        if (p)
            g_object_unref(p);
    }
    explicit operator bool() const { return p != nullptr; }
};

// Calls run with this element's time-out; an error is a failed read.
struct Call {
    explicit Call(int milliseconds) { atspi_set_timeout(milliseconds, milliseconds); }
    GError* error = nullptr;
    bool failed() const { return error != nullptr; }
    ~Call() {
        if (error)
            g_error_free(error);
    }
};

bool hasState(AtspiAccessible* a, AtspiStateType state) {
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    if (!set)
        return false;
    bool has = atspi_state_set_contains(set, state);
    g_object_unref(set);
    return has;
}

AtspiRole roleOf(AtspiAccessible* a, bool& ok) {
    GError* error = nullptr;
    auto role = atspi_accessible_get_role(a, &error);
    ok = !error;
    if (error)
        g_error_free(error);
    return role;
}

Ref childAt(AtspiAccessible* a, int i) {
    GError* error = nullptr;
    Ref child(atspi_accessible_get_child_at_index(a, i, &error));
    if (error)
        g_error_free(error);
    return child;
}

int childCount(AtspiAccessible* a) {
    GError* error = nullptr;
    int n = atspi_accessible_get_child_count(a, &error);
    if (error) {
        g_error_free(error);
        return 0;
    }
    return n;
}

// The focused descendant of `root` (itself included), depth first, through
// showing elements below the root's children. Each element's states are read
// once: both questions are answered by the same set.
Ref focusedIn(AtspiAccessible* root, int depth, int& budget) {
    if (!root || depth > searchDepth)
        return {};
    bool focused = false, showing = false;
    if (AtspiStateSet* set = atspi_accessible_get_state_set(root)) {
        focused = atspi_state_set_contains(set, ATSPI_STATE_FOCUSED);
        showing = atspi_state_set_contains(set, ATSPI_STATE_SHOWING);
        g_object_unref(set);
    }
    if (depth > 1 && !showing)
        return {};
    if (--budget < 0)
        return {};
    if (focused)
        return Ref(static_cast<AtspiAccessible*>(g_object_ref(root)));
    const int n = std::min(childCount(root), 512);
    for (int i = 0; i < n; ++i) {
        auto child = childAt(root, i);
        if (!child)
            continue;
        if (auto found = focusedIn(child.p, depth + 1, budget))
            return found;
    }
    return {};
}

Ref activeWindowOf(AtspiAccessible* app) {
    const int n = std::min(childCount(app), 256);
    for (int i = 0; i < n; ++i) {
        auto child = childAt(app, i);
        if (child && hasState(child.p, ATSPI_STATE_ACTIVE))
            return child;
    }
    return {};
}

std::int64_t utf16Length(const char* utf8) {
    if (!utf8)
        return 0;
    return icu::UnicodeString::fromUTF8(utf8).length();
}

// A field's AT-SPI text and editable text, in the field's own offsets.
class AtspiField final : public EditableTextField {
public:
    AtspiField(AtspiText* text, AtspiEditableText* editable, int timeoutMs)
        : text_(text), editable_(editable), timeoutMs_(timeoutMs) {}
    ~AtspiField() override {
        g_object_unref(text_);
        g_object_unref(editable_);
    }
    AtspiField(const AtspiField&) = delete;
    AtspiField& operator=(const AtspiField&) = delete;

    std::optional<int> characterCount() override {
        Call call(timeoutMs_);
        const int n = atspi_text_get_character_count(text_, &call.error);
        return call.failed() ? std::nullopt : std::optional<int>(n);
    }
    std::optional<std::string> text(int from, int to) override {
        Call call(timeoutMs_);
        gchar* s = atspi_text_get_text(text_, from, to, &call.error);
        std::optional<std::string> out;
        if (!call.failed())
            out = s ? s : "";
        g_free(s);
        return out;
    }
    std::optional<Span> selectionOrCaret() override {
        Call call(timeoutMs_);
        const int selections = atspi_text_get_n_selections(text_, &call.error);
        if (call.failed())
            return std::nullopt;
        if (selections > 0) {
            AtspiRange* range = atspi_text_get_selection(text_, 0, &call.error);
            if (call.failed() || !range)
                return std::nullopt;
            Span span{std::min(range->start_offset, range->end_offset),
                      std::max(range->start_offset, range->end_offset)};
            g_free(range);
            return span;
        }
        const int caret = atspi_text_get_caret_offset(text_, &call.error);
        return call.failed() ? std::nullopt : std::optional<Span>(Span{caret, caret});
    }
    bool insertText(int position, const std::string& text, int length) override {
        Call call(timeoutMs_);
        const gboolean done = atspi_editable_text_insert_text(editable_, position, text.c_str(), length, &call.error);
        return !call.failed() && done;
    }
    bool deleteText(int from, int to) override {
        Call call(timeoutMs_);
        const gboolean done = atspi_editable_text_delete_text(editable_, from, to, &call.error);
        return !call.failed() && done;
    }
    bool setCaretOffset(int offset) override {
        Call call(timeoutMs_);
        const gboolean done = atspi_text_set_caret_offset(text_, offset, &call.error);
        return !call.failed() && done;
    }

private:
    AtspiText* text_;
    AtspiEditableText* editable_;
    int timeoutMs_;
};

// A handle answers its role and its parent as first read: a target capture
// asks each several times within a few milliseconds (the lookup, the window,
// the secure scan), and every read is a round trip to the application. States,
// text and selection are read afresh every time.
class AtspiElement final : public AXElement, public std::enable_shared_from_this<AtspiElement> {
public:
    explicit AtspiElement(Ref ref, std::optional<AtspiRole> role = std::nullopt)
        : ref_(std::move(ref)), role_(role) {}

    bool sameAs(const AXElement& other) const override {
        auto* o = dynamic_cast<const AtspiElement*>(&other);
        if (!o || !ref_ || !o->ref_)
            return false;
        if (ref_.p == o->ref_.p)
            return true;
        auto* a = ATSPI_OBJECT(ref_.p);
        auto* b = ATSPI_OBJECT(o->ref_.p);
        return a->app && b->app && a->path && b->path && std::strcmp(a->path, b->path) == 0 &&
               a->app->bus_name && b->app->bus_name && std::strcmp(a->app->bus_name, b->app->bus_name) == 0;
    }
    void setTimeout(double seconds) override { timeoutMs_ = std::max(1, static_cast<int>(seconds * 1000)); }

    AXAttributeValue attribute(std::string_view name) override {
        Call call(timeoutMs_);
        AtspiAccessible* a = ref_.p;
        const auto role = this->role();
        if (!role)
            return {AXError::cannotComplete, std::monostate{}};
        auto wrap = [&](Ref r) -> AXAttributeValue {
            if (!r)
                return {AXError::noValue, std::monostate{}};
            return {AXError::success, AXElementRef(std::make_shared<AtspiElement>(std::move(r)))};
        };
        if (name == AXAttribute::role) {
            if (auto mapped = mappedRole(a, *role))
                return {AXError::success, *mapped};
            return {AXError::success, std::string("AT-SPI:") + roleName(*role)};
        }
        if (name == AXAttribute::subrole) {
            if (*role == ATSPI_ROLE_PASSWORD_TEXT)
                return {AXError::success, std::string(AXRole::secureTextFieldSubrole)};
            return {AXError::noValue, std::monostate{}};
        }
        if (name == AXAttribute::parent)
            return parent();
        if (name == AXAttribute::window) {
            // The ancestor whose parent is the application.
            auto current = shared_from_this();
            for (int i = 0; i < searchDepth; ++i) {
                auto up = current->parentElement();
                if (!up)
                    return {AXError::noValue, std::monostate{}};
                if (*up == nullptr)
                    return {AXError::cannotComplete, std::monostate{}};
                if ((*up)->role() == ATSPI_ROLE_APPLICATION)
                    return {AXError::success, AXElementRef(current)};
                current = *up;
            }
            return {AXError::noValue, std::monostate{}};
        }
        if (name == AXAttribute::focusedWindow) {
            if (*role != ATSPI_ROLE_APPLICATION)
                return {AXError::attributeUnsupported, std::monostate{}};
            return wrap(activeWindowOf(a));
        }
        if (name == AXAttribute::focusedElement) {
            int budget = searchNodes;
            if (*role == ATSPI_ROLE_DESKTOP_FRAME) {
                const int n = std::min(childCount(a), 256);
                for (int i = 0; i < n; ++i) {
                    auto app = childAt(a, i);
                    if (!app)
                        continue;
                    auto window = activeWindowOf(app.p);
                    if (!window)
                        continue;
                    if (auto found = focusedIn(window.p, 0, budget))
                        return wrap(std::move(found));
                }
                return {AXError::noValue, std::monostate{}};
            }
            AtspiAccessible* root = a;
            Ref window;
            if (*role == ATSPI_ROLE_APPLICATION) {
                window = activeWindowOf(a);
                if (!window)
                    return {AXError::noValue, std::monostate{}};
                root = window.p;
            }
            return wrap(focusedIn(root, 0, budget));
        }
        if (name == AXAttribute::markedTextRange || name == AXAttribute::manualAccessibility)
            return {AXError::attributeUnsupported, std::monostate{}};
        if (name == AXAttribute::identifier)
            return identifier();
        if (name == AXAttribute::selectedTextRange || name == AXAttribute::selectedText ||
            name == AXAttribute::value)
            return textAttribute(name);
        return {AXError::attributeUnsupported, std::monostate{}};
    }

    // The accessible id where the toolkit exports one; Qt 6.4 exports none,
    // so the accessible name its program sets stands in.
    AXAttributeValue identifier() {
        for (auto read : {&atspi_accessible_get_accessible_id, &atspi_accessible_get_name}) {
            GError* error = nullptr;
            gchar* text = read(ref_.p, &error);
            if (error) {
                g_error_free(error);
                g_free(text);
                return {AXError::cannotComplete, std::monostate{}};
            }
            std::string value = text ? text : "";
            g_free(text);
            if (!value.empty()) return {AXError::success, std::move(value)};
        }
        return {AXError::noValue, std::monostate{}};
    }

    AXSettable isSettable(std::string_view name) override {
        if (name != AXAttribute::value && name != AXAttribute::selectedText)
            return {AXError::success, false};
        Call call(timeoutMs_);
        AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(ref_.p);
        if (!editable)
            return {AXError::success, false};
        g_object_unref(editable);
        AtspiStateSet* set = atspi_accessible_get_state_set(ref_.p);
        if (!set)
            return {AXError::cannotComplete, false};
        const bool settable = atspi_state_set_contains(set, ATSPI_STATE_EDITABLE) &&
                              !atspi_state_set_contains(set, ATSPI_STATE_READ_ONLY);
        g_object_unref(set);
        return {AXError::success, settable};
    }

    std::int32_t setBool(std::string_view, bool) override { return AXError::attributeUnsupported; }

    bool offersEditableText() override {
        Call call(timeoutMs_);
        AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(ref_.p);
        AtspiText* text = atspi_accessible_get_text_iface(ref_.p);
        const bool offered = editable && text;
        if (editable)
            g_object_unref(editable);
        if (text)
            g_object_unref(text);
        return offered;
    }

    std::optional<TextInsertion> insertTextAtCaret(const std::string& text) override {
        AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(ref_.p);
        AtspiText* readable = atspi_accessible_get_text_iface(ref_.p);
        if (!editable || !readable) {
            if (editable)
                g_object_unref(editable);
            if (readable)
                g_object_unref(readable);
            return std::nullopt;
        }
        AtspiField field(readable, editable, timeoutMs_);
        return insertAtCaret(field, text);
    }

    std::optional<std::int32_t> processID() override {
        Call call(timeoutMs_);
        auto pid = atspi_accessible_get_process_id(ref_.p, &call.error);
        if (call.failed() || pid == 0)
            return std::nullopt;
        return static_cast<std::int32_t>(pid);
    }

    std::optional<std::vector<std::string>> attributeNames() override {
        std::vector<std::string> names{std::string(AXAttribute::role), std::string(AXAttribute::parent),
                                       std::string(AXAttribute::window),
                                       std::string(AXAttribute::focusedElement)};
        Call call(timeoutMs_);
        if (AtspiText* text = atspi_accessible_get_text_iface(ref_.p)) {
            g_object_unref(text);
            for (auto n : {AXAttribute::selectedTextRange, AXAttribute::selectedText, AXAttribute::value})
                names.emplace_back(n);
        }
        return names;
    }

private:
    // The element's role; none when it cannot be read (not remembered then).
    std::optional<AtspiRole> role() {
        if (!role_) {
            Call call(timeoutMs_);
            bool ok = true;
            const auto read = roleOf(ref_.p, ok);
            if (ok)
                role_ = read;
        }
        return role_;
    }

    // The parent handle: none when there is none (an application has none, nor
    // has a window whose parent is the desktop), null when it cannot be read.
    // Remembered once read.
    std::optional<std::shared_ptr<AtspiElement>> parentElement() {
        if (parentRead_)
            return parent_;
        const auto role = this->role();
        if (!role)
            return std::shared_ptr<AtspiElement>();
        if (*role == ATSPI_ROLE_APPLICATION)
            return remember(std::nullopt);
        Call call(timeoutMs_);
        Ref up(atspi_accessible_get_parent(ref_.p, &call.error));
        if (call.failed())
            return std::shared_ptr<AtspiElement>();
        if (!up)
            return remember(std::nullopt);
        auto element = std::make_shared<AtspiElement>(std::move(up));
        element->timeoutMs_ = timeoutMs_;
        const auto upRole = element->role();
        if (upRole == ATSPI_ROLE_DESKTOP_FRAME)
            return remember(std::nullopt);
        return remember(std::move(element));
    }
    std::optional<std::shared_ptr<AtspiElement>> remember(std::optional<std::shared_ptr<AtspiElement>> parent) {
        parentRead_ = true;
        parent_ = std::move(parent);
        return parent_;
    }
    AXAttributeValue parent() {
        auto up = parentElement();
        if (!up)
            return {AXError::noValue, std::monostate{}};
        if (*up == nullptr)
            return {AXError::cannotComplete, std::monostate{}};
        return {AXError::success, AXElementRef(*up)};
    }

    // The role's standard name, known here without asking the application.
    static std::string roleName(AtspiRole role) {
        gchar* name = atspi_role_get_name(role);
        std::string out = name ? name : "unknown";
        g_free(name);
        return out;
    }

    static std::optional<std::string> mappedRole(AtspiAccessible* a, AtspiRole role) {
        switch (role) {
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_PASSWORD_TEXT:
            return std::string(AXRole::textField);
        case ATSPI_ROLE_TEXT:
            return std::string(hasState(a, ATSPI_STATE_MULTI_LINE) ? AXRole::textArea : AXRole::textField);
        case ATSPI_ROLE_COMBO_BOX:
            if (hasState(a, ATSPI_STATE_EDITABLE))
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

    AXAttributeValue textAttribute(std::string_view name) {
        AtspiText* text = atspi_accessible_get_text_iface(ref_.p);
        if (!text)
            return {AXError::attributeUnsupported, std::monostate{}};
        struct Unref {
            AtspiText* t;
            ~Unref() { g_object_unref(t); }
        } unref{text};
        GError* error = nullptr;
        auto fail = [&]() -> AXAttributeValue {
            if (error)
                g_error_free(error);
            return {AXError::cannotComplete, std::monostate{}};
        };
        const int count = atspi_text_get_character_count(text, &error);
        if (error)
            return fail();
        auto textBetween = [&](int from, int to) -> std::optional<std::string> {
            gchar* s = atspi_text_get_text(text, from, to, &error);
            if (error)
                return std::nullopt;
            std::string out = s ? s : "";
            g_free(s);
            return out;
        };
        if (name == AXAttribute::value) {
            auto all = textBetween(0, count);
            if (!all)
                return fail();
            return {AXError::success, *all};
        }
        // Offsets are in characters; the range is told in UTF-16 units.
        int start = 0, end = 0;
        const int selections = atspi_text_get_n_selections(text, &error);
        if (error)
            return fail();
        if (selections > 0) {
            AtspiRange* range = atspi_text_get_selection(text, 0, &error);
            if (error || !range)
                return fail();
            start = std::min(range->start_offset, range->end_offset);
            end = std::max(range->start_offset, range->end_offset);
            g_free(range);
        } else {
            start = end = atspi_text_get_caret_offset(text, &error);
            if (error)
                return fail();
        }
        start = std::clamp(start, 0, count);
        end = std::clamp(end, start, count);
        // One read up to the selection's end, cut where the selection starts:
        // offsets count characters, which are code points here.
        auto upToEnd = textBetween(0, end);
        if (!upToEnd)
            return fail();
        std::size_t cut = 0;
        for (int characters = 0; cut < upToEnd->size(); ++cut) {
            const bool lead = (static_cast<unsigned char>((*upToEnd)[cut]) & 0xC0) != 0x80;
            if (lead && characters++ == start)
                break;
        }
        const std::string before = upToEnd->substr(0, cut);
        const std::string selected = upToEnd->substr(cut);
        if (name == AXAttribute::selectedText)
            return {AXError::success, selected};
        return {AXError::success, AXRange{utf16Length(before.c_str()), utf16Length(selected.c_str())}};
    }

    Ref ref_;
    int timeoutMs_ = 250;
    std::optional<AtspiRole> role_;
    bool parentRead_ = false;
    std::optional<std::shared_ptr<AtspiElement>> parent_;
};

// The AT-SPI application of a process, null when none is registered.
Ref applicationOf(std::int32_t pid) {
    if (pid <= 0)
        return {};
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop)
        return {};
    Ref root(desktop);
    Call call(250);
    const int n = std::min(childCount(desktop), 256);
    for (int i = 0; i < n; ++i) {
        auto app = childAt(desktop, i);
        if (!app)
            continue;
        GError* error = nullptr;
        auto owner = atspi_accessible_get_process_id(app.p, &error);
        if (error) {
            g_error_free(error);
            continue;
        }
        if (static_cast<std::int32_t>(owner) == pid)
            return app;
    }
    return {};
}

} // namespace

AtspiAccessibility::AtspiAccessibility() {
    const int status = atspi_init();
    initialised_ = status == 0 || status == 1;
    if (!initialised_)
        return;
    giveLibatspiItsOwnContext();
    if (AtspiAccessible* desktop = atspi_get_desktop(0)) {
        // Every read goes to the application: no stale cached states.
        atspi_accessible_set_cache_mask(desktop, ATSPI_CACHE_NONE);
        g_object_unref(desktop);
    }
}

AtspiAccessibility::~AtspiAccessibility() = default;

bool AtspiAccessibility::isProcessTrusted() {
    if (!initialised_)
        return false;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop)
        return false;
    Call call(250);
    atspi_accessible_get_child_count(desktop, &call.error);
    g_object_unref(desktop);
    return !call.failed();
}

AXElementRef AtspiAccessibility::systemWide() {
    if (!initialised_)
        return nullptr;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop)
        return nullptr;
    return std::make_shared<AtspiElement>(Ref(desktop), ATSPI_ROLE_DESKTOP_FRAME);
}

AXElementRef AtspiAccessibility::application(std::int32_t pid) {
    if (!initialised_)
        return nullptr;
    auto app = applicationOf(pid);
    // The desktop's children are the applications.
    return app ? std::make_shared<AtspiElement>(std::move(app), ATSPI_ROLE_APPLICATION) : nullptr;
}

} // namespace Platform

namespace Platform {

namespace {

// The name an application gives AT-SPI, as other clients' data: checked text only.
std::optional<std::string> applicationName(AtspiAccessible* app) {
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_name(app, &error);
    std::optional<std::string> out;
    if (!error && name)
        out = Linux::X11RunningApplications::checkedText(name);
    if (error)
        g_error_free(error);
    g_free(name);
    if (out && out->empty())
        out.reset();
    return out;
}

std::optional<RunningApplication> describe(std::int32_t pid, AtspiAccessible* app) {
    auto described = processFromProc(pid);
    if (!described)
        return std::nullopt;
    described->bundleID = applicationName(app);
    if (described->bundleID)
        described->localizedName = described->bundleID;
    return described;
}

} // namespace

std::optional<RunningApplication> AtspiWorkspace::frontmostApplication() {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop)
        return std::nullopt;
    Ref root(desktop);
    Call call(250);
    std::optional<std::int32_t> front;
    Ref frontApp;
    const int n = std::min(childCount(desktop), 256);
    for (int i = 0; i < n; ++i) {
        auto app = childAt(desktop, i);
        if (!app || !activeWindowOf(app.p))
            continue;
        GError* error = nullptr;
        const auto pid = static_cast<std::int32_t>(atspi_accessible_get_process_id(app.p, &error));
        if (error) {
            g_error_free(error);
            return std::nullopt;
        }
        if (pid <= 0 || (front && *front != pid))
            return std::nullopt;
        front = pid;
        frontApp = app;
    }
    if (!front)
        return std::nullopt;
    return describe(*front, frontApp.p);
}

std::optional<RunningApplication> AtspiWorkspace::runningApplication(std::int32_t pid) {
    if (pid <= 0)
        return std::nullopt;
    if (auto app = applicationOf(pid))
        return describe(pid, app.p);
    return processFromProc(pid);
}

bool AtspiWorkspace::isTerminated(const RunningApplication& application) {
    auto now = processFromProc(application.pid);
    return !now || now->launchDate != application.launchDate;
}

std::int32_t AtspiWorkspace::ownProcessID() { return static_cast<std::int32_t>(::getpid()); }

std::vector<AtspiWorkspace::Application> AtspiWorkspace::applicationsWithWindows() {
    std::vector<Application> out;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop)
        return out;
    Ref root(desktop);
    Call call(250);
    const int n = std::min(childCount(desktop), 256);
    for (int i = 0; i < n; ++i) {
        auto app = childAt(desktop, i);
        if (!app)
            continue;
        bool showing = false;
        const int windows = std::min(childCount(app.p), 64);
        for (int w = 0; w < windows && !showing; ++w) {
            auto window = childAt(app.p, w);
            showing = window && hasState(window.p, ATSPI_STATE_SHOWING);
        }
        if (!showing)
            continue;
        GError* error = nullptr;
        const auto pid = static_cast<std::int32_t>(atspi_accessible_get_process_id(app.p, &error));
        if (error) {
            g_error_free(error);
            continue;
        }
        if (pid > 0)
            out.push_back({pid, applicationName(app.p)});
    }
    return out;
}

std::optional<AtspiWorkspace::Toolkit> AtspiWorkspace::toolkitOf(std::int32_t pid) {
    auto app = applicationOf(pid);
    if (!app)
        return std::nullopt;
    Call call(250);
    auto read = [&](gchar* (*get)(AtspiAccessible*, GError**)) -> std::optional<std::string> {
        GError* error = nullptr;
        gchar* value = get(app.p, &error);
        std::optional<std::string> out;
        if (!error && value)
            out = Linux::X11RunningApplications::checkedText(value);
        if (error)
            g_error_free(error);
        g_free(value);
        return out;
    };
    auto name = read(&atspi_accessible_get_toolkit_name);
    auto version = read(&atspi_accessible_get_toolkit_version);
    if (!name)
        return std::nullopt;
    return Toolkit{*name, version.value_or("")};
}

bool isGtk3(const AtspiWorkspace::Toolkit& toolkit) {
    std::string name;
    for (char c : toolkit.name)
        name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // GTK 3's accessibility layer has answered as "gtk" and, in older releases, as "GAIL".
    const bool gtk = name.starts_with("gtk") || name == "gail";
    return gtk && (toolkit.version == "3" || toolkit.version.starts_with("3."));
}

} // namespace Platform
