#include "Platform/Linux/SelectionPasteboard.h"

#include "Platform/Linux/ClipboardTextTypes.h"

#include <algorithm>

namespace Platform::Linux {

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

std::vector<std::string> HeldClipboard::offeredTypes() const {
    std::vector<std::string> out;
    auto offer = [&](std::string_view type) {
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

std::optional<PasteboardBytes> HeldClipboard::read(const std::string& type, std::size_t limit) const {
    const auto* entry = entryFor(type);
    if (!entry)
        return std::nullopt;
    auto bytes = entry->provider ? entry->provider->provide(entry->type) : std::optional(entry->data);
    if (bytes && bytes->size() > limit + 1)
        bytes->resize(limit + 1);
    return bytes;
}

SelectionPasteboard::~SelectionPasteboard() { stopWorker(); }

void SelectionPasteboard::startWorker(std::function<void(ConnectionJobs&)> loop) {
    worker_ = std::thread([this, loop = std::move(loop)] { loop(jobs_); });
}

void SelectionPasteboard::stopWorker() {
    if (!worker_.joinable())
        return;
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
    return run([this, &type, limit]() -> std::optional<PasteboardBytes> {
        if (!usable())
            return std::nullopt;
        if (held_.owning)
            return held_.read(type, limit);
        return readForeign(type, limit);
    });
}

std::int64_t SelectionPasteboard::clearContents() {
    if (!connected())
        return 0;
    return run([this] {
        sync();
        if (!usable())
            return held_.count;
        held_.entries.clear();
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

bool SelectionPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
    if (!connected() || items.size() > 1)
        return false;
    return run([this, &items] {
        sync();
        if (!held_.owning || !usable())
            return false;
        held_.entries = items.empty() ? std::vector<PasteboardItem::Entry>{} : items[0].entries;
        publish();
        return held_.owning;
    });
}

ClipboardHandOff SelectionPasteboard::handOffToManager(double timeoutSeconds) {
    if (!connected())
        return ClipboardHandOff::notOwned;
    return run([this, timeoutSeconds] { return handOff(timeoutSeconds); });
}

} // namespace Platform::Linux
