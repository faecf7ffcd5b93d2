#pragma once
// Bounds the array layer's buffer cache while recognisers are loaded: each loaded model
// holds a lease with a ceiling; the limit applied is the smallest ceiling or the limit
// in force before the first lease, whichever is lower, and that earlier limit comes
// back when the last lease goes. A limit changed from outside becomes the new baseline.
//
//   auto lease = Qwen3ASRCacheLimitCoordinator::shared().acquire(1 << 30);
//   lease.reset();                               // or lease->release(): ceiling returned
//
// Any thread; one lock guards the state and every limit read and write.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Qwen3ASR {

class Qwen3ASRCacheLimitCoordinator : public std::enable_shared_from_this<Qwen3ASRCacheLimitCoordinator> {
public:
    using UUID = std::array<std::uint64_t, 2>;

    class Lease {
    public:
        Lease(std::shared_ptr<Qwen3ASRCacheLimitCoordinator> coordinator, UUID id);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        // Gives the ceiling back now; later releases (and destruction) change nothing.
        void release();
        const UUID& id() const { return id_; }

    private:
        std::shared_ptr<Qwen3ASRCacheLimitCoordinator> coordinator_;
        UUID id_;
    };

    Qwen3ASRCacheLimitCoordinator(std::function<std::int64_t()> getLimit, std::function<void(std::int64_t)> setLimit);
    // Over the array layer's cache limit.
    static Qwen3ASRCacheLimitCoordinator& shared();
    static std::shared_ptr<Qwen3ASRCacheLimitCoordinator> sharedPointer();

    // None for a ceiling below 1 (nothing read or changed). Needs the coordinator to be
    // owned by a shared_ptr.
    std::unique_ptr<Lease> acquire(std::int64_t ceiling);

    std::size_t leaseCount() const;
    std::optional<std::int64_t> baselineLimit() const;
    std::optional<std::int64_t> appliedLimit() const;

private:
    void release(const UUID& id);
    void updateLimit();

    mutable std::mutex lock_;
    std::function<std::int64_t()> getLimit_;
    std::function<void(std::int64_t)> setLimit_;
    std::map<UUID, std::int64_t> ceilings_;
    std::optional<std::int64_t> baselineLimit_;
    std::optional<std::int64_t> appliedLimit_;
};

namespace Qwen3ASRMemory {

struct Snapshot {
    std::int64_t active = 0, cache = 0, peak = 0;
};
Snapshot snapshot();

// The warning for the 1.7B model below 24 GiB of memory, written to standard error.
std::string largeRAMWarning(std::uint64_t physicalMemoryBytes);
void emitLargeRAMWarning(std::uint64_t physicalMemoryBytes);
// "[Qwen3ASR][mem] <label>: active=412 MB cache=0 MB peak=950 MB"
std::string formatSnapshot(const Snapshot& snapshot, const std::string& label);

} // namespace Qwen3ASRMemory

} // namespace Qwen3ASR
