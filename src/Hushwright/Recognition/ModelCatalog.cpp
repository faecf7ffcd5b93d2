/*
 * Reports for each local engine whether its model files pass the checks, and how large they are.
 * snapshot() moves to the catalog's executor, goes through the engines in selection order and
 * takes each item from the cache or from the inspector. The cache is touched on that serial
 * executor alone, so it needs no lock. inspect() uses no catalog state and turns failed checks
 * into a status line.
 */
#include "Hushwright/Recognition/ModelCatalog.h"

#include "Hushwright/Recognition/LocalModelLimits.h"
#include "Hushwright/Recognition/QwenBundleCheck.h"
#include "VoiceCore/ModelAvailabilityMessage.h"
#include "VoiceCore/ModelValidator.h"

#include <system_error>

namespace fs = std::filesystem;
using VoiceCore::EngineID;

namespace Hushwright {
ModelCatalog::ModelCatalog(Platform::MainQueue& mainQueue, Inspector inspector)
    : main_(mainQueue), inspector_(std::move(inspector)) {}

ModelCatalog& ModelCatalog::shared(Platform::MainQueue& mainQueue) {
    // Built on the first call and bound to that call's queue; a queue passed later is ignored.
    static ModelCatalog catalog(mainQueue);
    return catalog;
}

Platform::Future<std::vector<ModelCatalog::Item>> ModelCatalog::snapshot(std::map<std::string, std::string> paths,
                                                                       bool forceRefresh) {
    return Platform::runOn(executor_, main_, [this, paths = std::move(paths), forceRefresh] {
        std::vector<Item> items;
        for (EngineID engine : VoiceCore::engineSelectionOrder()) {
            const std::string raw(VoiceCore::rawValue(engine));
            auto it = paths.find(raw);
            // An engine missing from `paths` gets an empty path, so it still yields an item,
            // marked as not downloaded.
            const std::string path = it == paths.end() ? std::string() : it->second;
            // The path is part of the key, so choosing another folder misses the cache instead of
            // showing the old folder's answer.
            const std::string key = raw + "\n" + path;

            if (!forceRefresh) {
                // An entry 29 seconds old is reused; at exactly 30 seconds the model is checked
                // again.
                auto cached = cache.find(key);
                // An entry dated in the future also counts as fresh.
                if (cached != cache.end() && main_.now() - cached->second.date < cacheLifetime) {
                    items.push_back(cached->second.item);
                    continue;
                }
            }
            Item item = inspector_(engine, path);
            // Dated after the check has finished, so a slow check does not use up its own
            // lifetime. The cache takes a copy before the item is moved into the result.
            cache.insert_or_assign(key, Cached{main_.now(), item});
            items.push_back(std::move(item));
        }
        return items;
    });
}

ModelCatalog::Item ModelCatalog::inspect(EngineID engine, const std::string& path) {
    Item item{.id = engine, .path = path, .isAvailable = false, .status = {}, .byteCount = std::nullopt};
    if (path.empty()) {
        item.status = "未取得";
        return item;
    }
    const fs::path url(path);
    std::error_code ec;
    // With the error code this does not throw: a path that cannot be examined is reported as not
    // found.
    if (!fs::exists(url, ec)) {
        item.status = "ファイルが見つかりません";
        return item;
    }
    try {
        if (VoiceCore::isQwen(engine)) {
            const auto validated = VoiceCore::ModelValidator::validateQwen(url, localModelLimits);
            // Needs the weight files found by validateQwen(), so the general check has to come
            // first.
            QwenBundleCheck::validate(url, validated.weightFiles, QwenBundleCheck::readConfiguration(url), engine);
        } else {
            VoiceCore::ModelValidator::validateWhisper(url, localModelLimits);
        }
        // Inside the try because measuring can throw as well, for instance when a file vanishes
        // after the checks.
        item.byteCount = localBytes(url, VoiceCore::isQwen(engine));
    } catch (const std::exception& error) {
        item.byteCount.reset();
        item.status = VoiceCore::ModelAvailabilityMessage::describe(error);
        return item;
    }
    item.isAvailable = true;
    item.status = "取得済み · ファイル構成確認済み";
    return item;
}

// Gives the size of a single file (Whisper) or the sum over a folder (Qwen). It throws when an
// entry cannot be read, which inspect() reports as an unavailable model.
std::int64_t ModelCatalog::localBytes(const fs::path& url, bool isDirectory) {
    if (!isDirectory) return static_cast<std::int64_t>(fs::file_size(url));
    std::int64_t total = 0;
    // Hidden entries are visited and sub-folders entered; links are counted as nothing.
    for (fs::recursive_directory_iterator it(url), end; it != end; ++it) {
        const fs::file_status status = it->symlink_status();
        if (fs::is_regular_file(status)) total += static_cast<std::int64_t>(it->file_size());
    }
    return total;
}

} // namespace Hushwright
