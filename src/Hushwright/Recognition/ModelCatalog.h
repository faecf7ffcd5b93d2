#pragma once
// Tells, for each local recogniser, whether its model is present and usable at the
// path the settings give, with a Japanese status line and the size on disk. Runs the
// same file checks as loading (nothing is loaded or hashed) and keeps each answer
// for 30 seconds.
//
//   auto items = co_await ModelCatalog::shared(mainQueue).snapshot(paths, /*forceRefresh=*/false);
//   auto item = ModelCatalog::inspect(EngineID::qwen06, pickedFolder);   // uncached, any thread
//
// Thread rule: snapshot() is called on the main thread and answers there; the
// checks and the cache live on the catalog's own executor.

#include "Platform/Future.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialExecutor.h"
#include "VoiceCore/Models.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Hushwright {

class ModelCatalog {
public:
    struct Item {
        VoiceCore::EngineID id;
        std::string path;  // as given, possibly empty
        bool isAvailable = false;
        std::string status;
        std::optional<std::int64_t> byteCount;  // only when available

        friend bool operator==(const Item&, const Item&) = default;
    };

    static constexpr std::chrono::seconds cacheLifetime{30};

    using Inspector = std::function<Item(VoiceCore::EngineID, const std::string&)>;

    // The clock is the main queue's; `inspector` replaces inspect() in tests.
    explicit ModelCatalog(Platform::MainQueue& mainQueue, Inspector inspector = &ModelCatalog::inspect);
    ModelCatalog(const ModelCatalog&) = delete;
    ModelCatalog& operator=(const ModelCatalog&) = delete;

    static ModelCatalog& shared(Platform::MainQueue& mainQueue);

    // One item per local engine (whisperTurbo, qwen06, qwen17), whatever `paths`
    // (engine raw value → path) holds. Never fails.
    Platform::Future<std::vector<Item>> snapshot(std::map<std::string, std::string> paths, bool forceRefresh);

    // The uncached check of one model; never throws.
    static Item inspect(VoiceCore::EngineID engine, const std::string& path);

private:
    struct Cached {
        Platform::TimePoint date;
        Item item;
    };

    static std::int64_t localBytes(const std::filesystem::path& url, bool isDirectory);

    Platform::MainQueue& main_;
    Inspector inspector_;
    std::map<std::string, Cached> cache;  // executor only
    Platform::SerialExecutor executor_{"pamuli.catalog"};  // last: joined first
};

} // namespace Hushwright
