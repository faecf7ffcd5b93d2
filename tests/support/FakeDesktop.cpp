/*
 * Answers accessibility, workspace, clipboard and input calls from plain maps, vectors and
 * switches that a test sets directly, and records what was asked or written. addApplication() ties
 * the parts together: it builds a small element tree, registers it under one pid with the
 * accessibility and workspace fakes, then brings it to the front. Hooks such as onFrontRead and
 * onDataRead run before the answer is worked out, so a change they make shows in that same read.
 * The clipboard keeps a change count beside its items, and the two are updated by separate calls.
 */
#include "support/FakeDesktop.h"

#include <algorithm>

namespace TestSupport {

using Platform::AXAttributeValue;
namespace AXError = Platform::AXError;
namespace AXAttribute = Platform::AXAttribute;

// The element must already be owned by a shared_ptr, since shared_from_this() throws otherwise.
std::shared_ptr<FakeAXElement> FakeAXElement::handle() {
    return shared_from_this();
}

bool FakeAXElement::sameAs(const Platform::AXElement& other) const {
    auto* fake = dynamic_cast<const FakeAXElement*>(&other);
    // Compares the shared `identity` pointer, not the object's address, so two separate objects
    // given the same pointer count as one element.
    return fake && fake->identity == identity;
}

AXAttributeValue FakeAXElement::attribute(std::string_view name) {
    ++reads;
    ++readsOf[std::string(name)];
    // A name lives either here or in `attributes`, because each setter erases it from the other
    // map. An expired link reads as noValue, the same answer as for a name that was never set.
    if (auto link = backLinks.find(name); link != backLinks.end()) {
        if (auto element = link->second.lock())
            return {AXError::success, Platform::AXElementRef(std::move(element))};
        return {AXError::noValue, std::monostate{}};
    }
    auto it = attributes.find(name);
    if (it == attributes.end())
        return {AXError::noValue, std::monostate{}};
    return it->second;
}

Platform::AXSettable FakeAXElement::isSettable(std::string_view name) {
    auto it = settable.find(name);
    // An unlisted attribute is a successful "not settable", not an error; a test that wants an
    // error has to store one.
    if (it == settable.end())
        return {AXError::success, false};
    return it->second;
}

// Records the name only; the value is dropped and `attributes` stays as it was, so a later read
// does not show the write.
std::int32_t FakeAXElement::setBool(std::string_view name, bool) {
    boolWrites.emplace_back(name);
    return setBoolResult;
}

void FakeAXElement::setElement(std::string_view name, const std::shared_ptr<FakeAXElement>& element) {
    // Null clears the attribute whichever way it was held, strong or weak, and it then reads as
    // noValue.
    if (!element) {
        attributes.erase(std::string(name));
        backLinks.erase(std::string(name));
        return;
    }
    set(name, {AXError::success, Platform::AXElementRef(element)});
}
void FakeAXElement::setBackLink(std::string_view name, const std::shared_ptr<FakeAXElement>& element) {
    attributes.erase(std::string(name));
    backLinks[std::string(name)] = element;
}
void FakeAXElement::setString(std::string_view name, std::string value) {
    set(name, {AXError::success, std::move(value)});
}
void FakeAXElement::setRange(std::string_view name, Platform::AXRange range) {
    set(name, {AXError::success, range});
}
void FakeAXElement::setError(std::string_view name, std::int32_t error) {
    set(name, {error, std::monostate{}});
}

Platform::AXElementRef FakeAccessibility::application(std::int32_t pid) {
    auto it = applications.find(pid);
    // An unknown pid gets a fresh, empty element on each call. It is not stored, so two such calls
    // give elements that are not sameAs() each other.
    if (it == applications.end())
        return std::make_shared<FakeAXElement>(pid);
    return it->second;
}

std::optional<Platform::RunningApplication> FakeWorkspace::frontmostApplication() {
    // Runs before frontPID is looked at, so a hook that switches applications changes the answer
    // to this very read.
    if (onFrontRead)
        onFrontRead();
    if (!frontPID)
        return std::nullopt;
    auto it = running.find(*frontPID);
    // A front pid missing from `running` still yields an application, with the pid as its one
    // filled field.
    if (it == running.end())
        return Platform::RunningApplication{*frontPID, {}, {}, {}, {}};
    return it->second;
}

std::optional<Platform::RunningApplication> FakeWorkspace::runningApplication(std::int32_t pid) {
    auto it = running.find(pid);
    if (it == running.end())
        return std::nullopt;
    return it->second;
}

bool FakeWorkspace::isTerminated(const Platform::RunningApplication& application) {
    auto it = running.find(application.pid);
    // The launch date tells a reused pid from the original process: if 4242 was captured with date
    // 1000 and now runs with date 2000, the captured one counts as terminated.
    return it == running.end() || it->second.launchDate != application.launchDate;
}

// `services_` is declared after both members it is built from, so they are already constructed
// here.
FakeDesktop::FakeDesktop() : services_{accessibility, workspace} {}

// Links down the tree (application to window and field, window to field) own their targets, while
// parent and window links are weak, so the elements form no ownership cycle. The returned
// reference stays valid as more applications are added, since std::map does not move its entries;
// adding the same pid again overwrites the entry behind it.
FakeApp& FakeDesktop::addApplication(std::int32_t pid, std::string bundleID, std::string role,
                                     double launchDate) {
    FakeApp fake{std::make_shared<FakeAXElement>(pid), std::make_shared<FakeAXElement>(pid),
                 std::make_shared<FakeAXElement>(pid)};
    fake.app->setString(AXAttribute::role, "AXApplication");
    fake.window->setString(AXAttribute::role, "AXWindow");
    fake.window->setBackLink(AXAttribute::parent, fake.app);
    fake.window->setElement(AXAttribute::focusedElement, fake.field);
    fake.field->setString(AXAttribute::role, role);
    fake.field->setBackLink(AXAttribute::parent, fake.window);
    fake.field->setBackLink(AXAttribute::window, fake.window);
    fake.field->setRange(AXAttribute::selectedTextRange, {0, 0});
    fake.field->setRange(AXAttribute::markedTextRange, {0, 0});
    fake.field->settable[std::string(AXAttribute::value)] = {AXError::success, true};
    fake.field->settable[std::string(AXAttribute::selectedText)] = {AXError::success, true};
    fake.app->setElement(AXAttribute::focusedElement, fake.field);
    fake.app->setElement(AXAttribute::focusedWindow, fake.window);
    accessibility.applications[pid] = fake.app;
    workspace.running[pid] = Platform::RunningApplication{pid, bundleID, "App " + std::to_string(pid),
                                                          launchDate, "/usr/bin/app" + std::to_string(pid)};
    // Must come before bringToFront(), which finds the field through `apps` and would otherwise
    // clear the system-wide focus.
    auto& stored = apps[pid] = fake;
    bringToFront(pid);
    return stored;
}

void FakeDesktop::bringToFront(std::int32_t pid) {
    workspace.frontPID = pid;
    auto it = apps.find(pid);
    // For a pid without an entry the system-wide focus is cleared, though frontPID still names
    // that pid.
    accessibility.system->setElement(AXAttribute::focusedElement,
                                     it == apps.end() ? nullptr : it->second.field);
}

std::optional<std::size_t> FakePasteboard::itemCount() {
    if (noItemList)
        return std::nullopt;
    return items.size();
}

std::vector<std::string> FakePasteboard::types() {
    if (items.empty())
        return listedTypesWithoutItems;
    // Types are gathered item by item and repeats are kept: two items that both hold plain text
    // list it twice.
    std::vector<std::string> all;
    for (const auto& item : items)
        for (const auto& entry : item)
            all.push_back(entry.type);
    return all;
}

std::vector<std::string> FakePasteboard::itemTypes(std::size_t item) {
    std::vector<std::string> out;
    if (item >= items.size())
        return out;
    for (const auto& entry : items[item])
        out.push_back(entry.type);
    return out;
}

std::optional<Platform::PasteboardBytes> FakePasteboard::data(std::size_t item, const std::string& type,
                                                              std::size_t limit) {
    // Called for every request, even one that then fails, and ahead of the bounds check, so the
    // hook may replace the items first.
    if (onDataRead)
        onDataRead(type);
    if (item >= items.size() || unreadableTypes.contains(type))
        return std::nullopt;
    for (const auto& entry : items[item]) {
        if (entry.type != type)
            continue;
        std::optional<Platform::PasteboardBytes> bytes;
        if (entry.provider) {
            bytes = entry.provider->provide(type);
            // The provider hears supplied() only when it produced bytes, and before they are cut
            // to the limit.
            if (bytes)
                entry.provider->supplied(type);
        } else {
            bytes = entry.data;
        }
        // Keeps one byte beyond the limit so that the caller can tell too long from exactly full:
        // with a limit of 4, ten bytes come back as 5 and four as 4.
        if (bytes && bytes->size() > limit + 1)
            bytes->resize(limit + 1);
        return bytes;
    }
    return std::nullopt;
}

std::int64_t FakePasteboard::clearContents() {
    ++clears;
    items.clear();
    // Clearing is what moves the change count; writeItems() leaves it alone, so a clear followed
    // by a write raises it by one.
    return ++count;
}

Platform::ClipboardHandOff FakePasteboard::handOffToManager(double) {
    handedOff.push_back(contents());
    return handOffAnswer;
}

bool FakePasteboard::writeItems(const std::vector<Platform::PasteboardItem>& written) {
    ++writes;
    // A failed write still counts in `writes` but leaves the items untouched. A successful one
    // appends, so old items stay unless clearContents() ran first.
    if (failWrites > 0) {
        --failWrites;
        return false;
    }
    for (const auto& item : written) {
        Item copy;
        for (const auto& entry : item.entries)
            copy.push_back({entry.type, entry.data, entry.provider});
        items.push_back(std::move(copy));
    }
    return true;
}

// Bumps the count without touching `clears` or `writes`, which keeps those two for calls made
// through the pasteboard interface.
void FakePasteboard::copyByOther(std::vector<Item> contents) {
    items = std::move(contents);
    ++count;
}

void FakePasteboard::copyTextByOther(const std::string& text) {
    copyByOther({{{std::string(Platform::plainTextPasteboardType), text, nullptr}}});
}

std::optional<std::string> FakePasteboard::readText() {
    if (items.empty())
        return std::nullopt;
    // One below npos, because data() adds 1 to the limit; npos itself would wrap to 0 and cut the
    // text to nothing.
    return data(0, std::string(Platform::plainTextPasteboardType), std::string::npos - 1);
}

std::vector<std::vector<std::pair<std::string, std::string>>> FakePasteboard::contents() const {
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    for (const auto& item : items) {
        std::vector<std::pair<std::string, std::string>> entries;
        for (const auto& entry : item)
            entries.emplace_back(entry.type, entry.provider ? "<lazy>" : entry.data);
        out.push_back(std::move(entries));
    }
    return out;
}

Platform::KeyboardInputSource FakeSyntheticInput::currentInputSource() {
    auto answer = source;
    // Each read uses up one identifier, and the other fields still come from `source`. With "us"
    // then "de" queued, the third read falls back to source.identifier.
    if (!sourceSequence.empty()) {
        answer.identifier = sourceSequence.front();
        sourceSequence.erase(sourceSequence.begin());
    }
    return answer;
}

bool FakeSyntheticInput::postPasteShortcut(std::int32_t pid, std::int64_t marker) {
    if (!pasteSucceeds)
        return false;
    // Recorded before the hook runs, so onPaste already finds this paste in the list; a refused
    // paste leaves no record and calls no hook.
    pastes.emplace_back(pid, marker);
    if (onPaste)
        onPaste(pid);
    return true;
}

namespace {
class FakeKeystrokes final : public Platform::UnicodeKeystrokes {
public:
    explicit FakeKeystrokes(std::u16string units) : units_(std::move(units)) {}
    std::u16string units() const override { return units_; }

private:
    std::u16string units_;
};
} // namespace

std::unique_ptr<Platform::UnicodeKeystrokes>
FakeSyntheticInput::createUnicodeKeystrokes(const std::u16string& units) {
    // Counts attempts, including those that return null.
    ++created;
    if (!createSucceeds)
        return nullptr;
    auto carried = units;
    // Drops the last UTF-16 unit so that units() differs from what was requested: "abc" reads back
    // as "ab". Empty input has nothing to drop and stays intact.
    if (corruptReadBack && !carried.empty())
        carried.pop_back();
    return std::make_unique<FakeKeystrokes>(carried);
}

bool FakeSyntheticInput::postUnicodeKeystrokes(const Platform::UnicodeKeystrokes& keystrokes,
                                               std::int32_t pid) {
    // Stores what the keystrokes object carries, so a shortened one is logged in its shortened
    // form.
    typed.emplace_back(keystrokes.units(), pid);
    return true;
}

std::vector<VoiceCore::InputDiagnostic::Code>
outcomeCodes(const std::vector<VoiceCore::InputDiagnostic>& trail) {
    std::vector<VoiceCore::InputDiagnostic::Code> out;
    for (const auto& d : trail)
        if (d.code != VoiceCore::InputDiagnostic::Code::focusMatched)
            out.push_back(d.code);
    return out;
}

} // namespace TestSupport
