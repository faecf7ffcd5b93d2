/*
 * Answers the clipboard calls by running each on the thread that owns the display connection, so
 * held_ needs no lock. Calls that start with sync() first take in what the server has already
 * sent, then answer from the entries held here or, when another program owns the clipboard,
 * through the backend's hooks. Writing takes two steps: clearContents claims ownership and
 * writeItems then publishes the entries. A hand-off at exit may wait a little for a clipboard
 * manager to read them.
 */
#include "Platform/Linux/SelectionPasteboard.h"

#include "Platform/Linux/ClipboardTextTypes.h"

#include <algorithm>
#include <chrono>

namespace {
// How long an exit waits for a watching clipboard manager to read contents nobody has read yet.
constexpr double unreadWaitSeconds = 2.0;
} // namespace

namespace Platform::Linux {

// An exact match comes before the alias rule, so an entry stored under an alias answers for
// itself. The pointer refers into `entries` and goes stale when they change.
const PasteboardItem::Entry* HeldClipboard::entryFor(const std::string& type) const {
    for (const auto& e : entries)
        if (e.type == type)
            return &e;
    if (isClipboardTextAlias(type))
        for (const auto& e : entries)
            if (e.type == plainTextPasteboardType)
                return &e;
    return nullptr;
}

namespace {
// With a provider the bytes are made at each request, and the entry's own data is not used.
std::optional<PasteboardBytes> bytesOf(const PasteboardItem::Entry& entry) {
    return entry.provider ? entry.provider->provide(entry.type) : std::optional(entry.data);
}
} // namespace

std::vector<std::string> HeldClipboard::offeredTypes() const {
    // A text made only when asked is not asked for this: it goes without STRING, which only readers
    // that know no UTF-8 ask for.
    const auto* text = entryFor(std::string(plainTextPasteboardType));
    // Also true when there is no plain text, so that an entry put on as STRING itself is still
    // offered.
    const bool latin1 = !text || (!text->provider && latin1FromUtf8(text->data));
    std::vector<std::string> out;
    auto offer = [&](std::string_view type) {
        if (type == latin1TextTarget && !latin1)
            return;
        // The first mention keeps its place; later ones, such as an alias that also has its own
        // entry, are skipped.
        if (std::find(out.begin(), out.end(), type) == out.end())
            out.emplace_back(type);
    };
    for (const auto& e : entries) {
        offer(e.type);
        if (e.type == plainTextPasteboardType)
            for (std::string_view alias : clipboardTextAliases)
                offer(alias);
    }
    return out;
}

std::optional<HeldClipboard::Served> HeldClipboard::serve(const std::string& target) const {
    const auto* text = entryFor(std::string(plainTextPasteboardType));
    // Both targets are handled before the general lookup, which would return the text's UTF-8
    // bytes unconverted under the requested name.
    if (text && (target == latin1TextTarget || target == anyTextTarget)) {
        auto bytes = bytesOf(*text);
        if (!bytes)
            return std::nullopt;
        // TEXT leaves the encoding to the owner, so the reply names the type it really carries.
        if (target == anyTextTarget)
            return Served{std::string(plainTextPasteboardType), std::move(*bytes), text};
        auto latin1 = latin1FromUtf8(*bytes);
        // A provider's text can turn out not to fit Latin-1, and the request is then refused.
        if (!latin1)
            return std::nullopt;
        return Served{target, std::move(*latin1), text};
    }
    const auto* entry = entryFor(target);
    if (!entry)
        return std::nullopt;
    auto bytes = bytesOf(*entry);
    if (!bytes)
        return std::nullopt;
    return Served{target, std::move(*bytes), entry};
}

std::optional<PasteboardBytes> HeldClipboard::read(const std::string& type, std::size_t limit) const {
    auto served = serve(type);
    if (!served)
        return std::nullopt;
    // The one extra byte tells the caller that the data was too long: with a limit of 10, 25 bytes
    // come back as 11, while 10 come back as 10.
    if (served->bytes.size() > limit + 1)
        served->bytes.resize(limit + 1);
    return std::move(served->bytes);
}

// By now the backend's part of the object is gone, and a loop still running would call its hooks.
// Backends therefore stop the worker in their own destructors, which makes this call do nothing.
SelectionPasteboard::~SelectionPasteboard() { stopWorker(); }

void SelectionPasteboard::startWorker(std::function<void(ConnectionJobs&)> loop) {
    worker_ = std::thread([this, loop = std::move(loop)] { loop(jobs_); });
}

void SelectionPasteboard::stopWorker() {
    if (!worker_.joinable())
        return;
    // Stop comes before join, because the loop returns only once the jobs are stopped. Calling
    // this from the worker would make it wait for itself.
    jobs_.stop();
    worker_.join();
}

std::int64_t SelectionPasteboard::changeCount() {
    if (!connected())
        return 0;
    return run([this] {
        sync();
        return held_.count;
    });
}

// The clipboard counts as at most one item. None means the connection cannot tell, which differs
// from 0 for empty.
std::optional<std::size_t> SelectionPasteboard::itemCount() {
    if (!connected())
        return std::nullopt;
    return run([this]() -> std::optional<std::size_t> {
        sync();
        if (!usable())
            return std::nullopt;
        if (held_.owning)
            return held_.entries.empty() ? 0 : 1;
        auto list = foreignTypes();
        // An owner that does not list its types counts as no item here, although types() reports
        // TARGETS for it.
        return list && !list->empty() ? 1 : 0;
    });
}

std::optional<std::vector<std::string>> SelectionPasteboard::listedTypes() {
    if (!connected())
        return std::vector<std::string>{};
    return run([this]() -> std::optional<std::vector<std::string>> {
        sync();
        if (!held_.owning)
            return foreignTypes();
        std::vector<std::string> out;
        // Only the entries' own types are listed, without the aliases offered to other programs.
        for (const auto& e : held_.entries)
            out.push_back(e.type);
        return out;
    });
}

std::vector<std::string> SelectionPasteboard::types() {
    // An owner that does not list its targets still holds something we cannot read.
    return listedTypes().value_or(std::vector<std::string>{"TARGETS"});
}

std::vector<std::string> SelectionPasteboard::itemTypes(std::size_t item) {
    return item == 0 ? listedTypes().value_or(std::vector<std::string>{}) : std::vector<std::string>{};
}

std::optional<PasteboardBytes> SelectionPasteboard::data(std::size_t item, const std::string& type,
                                                         std::size_t limit) {
    if (!connected() || item != 0)
        return std::nullopt;
    // Capturing `type` by reference works because run() waits for the job to finish.
    return run([this, &type, limit]() -> std::optional<PasteboardBytes> {
        if (!usable())
            return std::nullopt;
        if (held_.owning)
            return held_.read(type, limit);
        return readForeign(type, limit);
    });
}

// The returned count marks this clear, and a later changeCount() that differs means someone
// changed the clipboard since. Example: from 7 it returns 8; if the claim failed, the count
// already stands at 9.
std::int64_t SelectionPasteboard::clearContents() {
    if (!connected())
        return 0;
    return run([this] {
        sync();
        if (!usable())
            return held_.count;
        // Emptied before the claim, so that the old contents are not served under the new
        // ownership.
        held_.entries.clear();
        held_.reads = 0;
        claim();
        const auto cleared = ++held_.count;
        // Someone else holds it after all: the count moves past ours.
        if (!held_.owning)
            ++held_.count;
        // Someone else's claim right after ours moves it too.
        sync();
        return cleared;
    });
}

// Works only while this process owns the clipboard, so clearContents has to come first. An empty
// list leaves the clipboard owned but empty.
bool SelectionPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
    if (!connected() || items.size() > 1)
        return false;
    return run([this, &items] {
        sync();
        if (!held_.owning || !usable())
            return false;
        held_.entries = items.empty() ? std::vector<PasteboardItem::Entry>{} : items[0].entries;
        // Restarted for the new contents, because handOffToManager takes 0 to mean that nobody has
        // read them.
        held_.reads = 0;
        publish();
        return held_.owning;
    });
}

// Only noManager and refused lead to the wait below; it comes on top of the time the hand-off
// itself took.
ClipboardHandOff SelectionPasteboard::handOffToManager(double timeoutSeconds) {
    if (!connected())
        return ClipboardHandOff::notOwned;
    const auto answer = run([this, timeoutSeconds] { return handOff(timeoutSeconds); });
    if (answer != ClipboardHandOff::noManager && answer != ClipboardHandOff::refused)
        return answer;
    // A manager that watches the clipboard keeps the last contents it read and puts them back once we
    // are gone: before going, let it read ours (put back just now, say), bounded.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(std::min(timeoutSeconds, unreadWaitSeconds)));
    // Each check is a short job of its own, so the connection's thread is free in between to serve
    // the very read that ends the wait. Losing ownership or holding nothing ends it too.
    while (run([this] {
        sync();
        return held_.owning && !held_.entries.empty() && held_.reads == 0;
    }) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return answer;
}

} // namespace Platform::Linux
