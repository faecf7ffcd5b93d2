#pragma once
// In-memory desktop services for the insertion tests: an accessibility tree,
// the running applications, a clipboard and synthetic input, each with
// switches for the failures the real ones can have. Main thread only.
//
//   TestSupport::FakeDesktop desktop;
//   auto& field = desktop.addTextField(4242, "org.example.Notes");   // front, focused, caret 0
//   field.selection = {5, 0};
//   auto target = Hushwright::InputTarget::capture(desktop.services(), false);

#include "Hushwright/Input/InputTarget.h"
#include "Platform/Accessibility.h"
#include "Platform/Future.h"
#include "Platform/ManualMainQueue.h"
#include "Platform/Pasteboard.h"
#include "Platform/SyntheticInput.h"
#include "Platform/Workspace.h"
#include "VoiceCore/InputDiagnostic.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport {

class FakeAXElement final : public Platform::AXElement, public std::enable_shared_from_this<FakeAXElement> {
public:
    explicit FakeAXElement(std::optional<std::int32_t> pid) : pid(pid) {}

    // Handles with the same identity denote the same element.
    std::shared_ptr<FakeAXElement> handle();

    bool sameAs(const Platform::AXElement& other) const override;
    void setTimeout(double seconds) override { timeout = seconds; }
    Platform::AXAttributeValue attribute(std::string_view name) override;
    Platform::AXSettable isSettable(std::string_view name) override;
    std::int32_t setBool(std::string_view name, bool value) override;
    std::optional<std::int32_t> processID() override { return pid; }
    std::optional<std::vector<std::string>> attributeNames() override { return names; }
    // The focus as the attribute tells it; the hint is only recorded.
    Platform::AXAttributeValue focusedElement(const Platform::AXElementRef& hint) override {
        focusHints.push_back(hint);
        return attribute(Platform::AXAttribute::focusedElement);
    }

    void set(std::string_view name, Platform::AXAttributeValue value) {
        backLinks.erase(std::string(name));
        attributes[std::string(name)] = std::move(value);
    }
    void setElement(std::string_view name, const std::shared_ptr<FakeAXElement>& element);
    // A link up the tree (parent, window): held weakly, so that a tree whose
    // elements point at each other is freed with its last outside owner. Reads
    // as no value once the element is gone.
    void setBackLink(std::string_view name, const std::shared_ptr<FakeAXElement>& element);
    void setString(std::string_view name, std::string value);
    void setRange(std::string_view name, Platform::AXRange range);
    void setError(std::string_view name, std::int32_t error);

    std::optional<std::int32_t> pid;
    std::shared_ptr<int> identity = std::make_shared<int>(0);
    std::map<std::string, Platform::AXAttributeValue, std::less<>> attributes;
    std::map<std::string, std::weak_ptr<FakeAXElement>, std::less<>> backLinks;
    std::map<std::string, Platform::AXSettable, std::less<>> settable;
    std::optional<std::vector<std::string>> names;
    std::int32_t setBoolResult = 0;
    std::vector<std::string> boolWrites;
    double timeout = 0;
    int reads = 0;
    std::map<std::string, int, std::less<>> readsOf; // attribute reads by name
    std::vector<Platform::AXElementRef> focusHints;  // offered to focusedElement, null ones too
};
using FakeElementRef = std::shared_ptr<FakeAXElement>;

class FakeAccessibility final : public Platform::Accessibility {
public:
    bool isProcessTrusted() override { return trusted; }
    bool secureEventInputEnabled() override { return secureInput; }
    Platform::AXElementRef systemWide() override { return system; }
    Platform::AXElementRef application(std::int32_t pid) override;

    bool trusted = true;
    bool secureInput = false;
    FakeElementRef system = std::make_shared<FakeAXElement>(std::nullopt);
    std::map<std::int32_t, FakeElementRef> applications;
};

class FakeWorkspace final : public Platform::Workspace {
public:
    std::optional<Platform::RunningApplication> frontmostApplication() override;
    std::optional<Platform::RunningApplication> runningApplication(std::int32_t pid) override;
    bool isTerminated(const Platform::RunningApplication& application) override;
    std::int32_t ownProcessID() override { return ownPID; }

    std::optional<std::int32_t> frontPID;
    std::map<std::int32_t, Platform::RunningApplication> running;
    std::int32_t ownPID = 100;
    // Called on each frontmost read, to change the desktop in between.
    std::function<void()> onFrontRead;
};

// One running application with a window, the focused text field inside it, and both roots pointing at them.
struct FakeApp {
    FakeElementRef app;
    FakeElementRef window;
    FakeElementRef field;
};

class FakeDesktop {
public:
    FakeDesktop();

    // Adds an application that is in front, with a focused, writable element
    // of `role` (caret at 0) in its focused window.
    FakeApp& addApplication(std::int32_t pid, std::string bundleID, std::string role = "AXTextField",
                            double launchDate = 1000.0);
    // Makes `pid`'s application frontmost and its field the system-wide focus.
    void bringToFront(std::int32_t pid);
    FakeApp& application(std::int32_t pid) { return apps.at(pid); }

    const Hushwright::InputServices& services() const { return services_; }

    FakeAccessibility accessibility;
    FakeWorkspace workspace;
    std::map<std::int32_t, FakeApp> apps;

private:
    Hushwright::InputServices services_;
};

class FakePasteboard final : public Platform::Pasteboard {
public:
    struct Entry {
        std::string type;
        Platform::PasteboardBytes data;
        std::shared_ptr<Platform::PasteboardDataProvider> provider;
    };
    using Item = std::vector<Entry>;

    std::int64_t changeCount() override { return count; }
    std::optional<std::size_t> itemCount() override;
    std::vector<std::string> types() override;
    std::vector<std::string> itemTypes(std::size_t item) override;
    std::optional<Platform::PasteboardBytes> data(std::size_t item, const std::string& type,
                                                  std::size_t limit) override;
    std::int64_t clearContents() override;
    bool writeItems(const std::vector<Platform::PasteboardItem>& items) override;
    // Records the board as it was handed off; answers `handOffAnswer`.
    Platform::ClipboardHandOff handOffToManager(double timeoutSeconds) override;

    // Someone else copies: new contents, a new change count.
    void copyByOther(std::vector<Item> contents);
    void copyTextByOther(const std::string& text);
    // A reader pastes: asks for the plain text (through the provider when there is one).
    std::optional<std::string> readText();
    // The board as plain (type, data) pairs, providers not asked.
    std::vector<std::vector<std::pair<std::string, std::string>>> contents() const;

    std::vector<Item> items;
    std::int64_t count = 1;
    bool noItemList = false;                          // itemCount() gives none
    std::vector<std::string> listedTypesWithoutItems; // types() when there are no items
    std::set<std::string> unreadableTypes;
    int failWrites = 0; // the next n writes fail
    std::function<void(const std::string& type)> onDataRead;
    int clears = 0;
    int writes = 0;
    Platform::ClipboardHandOff handOffAnswer = Platform::ClipboardHandOff::accepted;
    std::vector<std::vector<std::vector<std::pair<std::string, std::string>>>> handedOff;
};

class FakeSyntheticInput final : public Platform::SyntheticInput {
public:
    bool eventPostingAllowed() override { return postingAllowed; }
    Platform::KeyboardInputSource currentInputSource() override;
    bool postPasteShortcut(std::int32_t pid, std::int64_t marker) override;
    std::unique_ptr<Platform::UnicodeKeystrokes>
    createUnicodeKeystrokes(const std::u16string& units) override;
    bool postUnicodeKeystrokes(const Platform::UnicodeKeystrokes& keystrokes, std::int32_t pid) override;

    bool postingAllowed = true;
    Platform::KeyboardInputSource source{"us", Platform::KeyboardInputSource::Type::keyboardLayout, true};
    // Source identifiers answered by successive reads; `source.identifier` once they run out.
    std::vector<std::optional<std::string>> sourceSequence;
    bool pasteSucceeds = true;
    bool createSucceeds = true;
    bool corruptReadBack = false;
    std::function<void(std::int32_t pid)> onPaste;
    std::vector<std::pair<std::int32_t, std::int64_t>> pastes;
    std::vector<std::pair<std::u16string, std::int32_t>> typed;
    int created = 0;
};

// Moves the virtual clock in 10 ms steps (at most 20 s) until `future` is ready; its value.
template <class T>
T settleOnVirtualClock(Platform::ManualMainQueue& queue, const Platform::Future<T>& future) {
    for (int i = 0; i < 2000 && !future.ready(); ++i)
        queue.advance(std::chrono::milliseconds(10));
    if (!future.ready())
        throw std::runtime_error("future not ready after 20 virtual seconds");
    return future.outcome().value();
}

// The codes of a diagnostic trail without the focus re-checks' focusMatched.
std::vector<VoiceCore::InputDiagnostic::Code>
outcomeCodes(const std::vector<VoiceCore::InputDiagnostic>& trail);

} // namespace TestSupport
