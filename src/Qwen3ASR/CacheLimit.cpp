/*
 * Keeps the buffer cache limit at the lowest ceiling among the live leases, and never above the
 * baseline. acquire() and release() change the table of ceilings under one lock and then call
 * updateLimit(), which works out the limit afresh from the baseline and that table. A lease shares
 * ownership of its coordinator and returns its ceiling when destroyed. The rest reads memory
 * figures and formats them, along with a warning about large models, as text.
 */
#include "Qwen3ASR/CacheLimit.h"

#include <cstdio>
#include <random>

#include "MLXCommon/Memory.h"

namespace Qwen3ASR {

Qwen3ASRCacheLimitCoordinator::Lease::Lease(std::shared_ptr<Qwen3ASRCacheLimitCoordinator> coordinator, UUID id)
    : coordinator_(std::move(coordinator)), id_(id) {}

Qwen3ASRCacheLimitCoordinator::Lease::~Lease() { release(); }

void Qwen3ASRCacheLimitCoordinator::Lease::release() {
    // The pointer is kept after a release; a repeated call is harmless because the id is no longer
    // in the table.
    if (coordinator_) coordinator_->release(id_);
}

Qwen3ASRCacheLimitCoordinator::Qwen3ASRCacheLimitCoordinator(std::function<std::int64_t()> getLimit,
                                                             std::function<void(std::int64_t)> setLimit)
    : getLimit_(std::move(getLimit)), setLimit_(std::move(setLimit)) {}

std::shared_ptr<Qwen3ASRCacheLimitCoordinator> Qwen3ASRCacheLimitCoordinator::sharedPointer() {
    // Has to be owned by a shared_ptr, since acquire() calls shared_from_this().
    static const auto instance = std::make_shared<Qwen3ASRCacheLimitCoordinator>(
        [] { return MLXCommon::Memory::cacheLimit(); },
        [](std::int64_t bytes) { MLXCommon::Memory::setCacheLimit(bytes); });
    return instance;
}

Qwen3ASRCacheLimitCoordinator& Qwen3ASRCacheLimitCoordinator::shared() { return *sharedPointer(); }

std::unique_ptr<Qwen3ASRCacheLimitCoordinator::Lease> Qwen3ASRCacheLimitCoordinator::acquire(std::int64_t ceiling) {
    if (ceiling < 1) return nullptr;
    // One generator per thread, so ids can be drawn before the lock is taken.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const UUID id{random(), random()};
    {
        const std::lock_guard guard(lock_);
        if (ceilings_.empty()) {
            const std::int64_t current = getLimit_();
            baselineLimit_ = current;
            appliedLimit_ = current;
        }
        ceilings_[id] = ceiling;
        updateLimit();
    }
    return std::make_unique<Lease>(shared_from_this(), id);
}

void Qwen3ASRCacheLimitCoordinator::release(const UUID& id) {
    const std::lock_guard guard(lock_);
    if (ceilings_.erase(id) == 0) return;
    // Must run before the resets: with no ceilings left the target is the baseline, which restores
    // the earlier limit. With the fields already cleared, the lowered limit would be taken for the
    // baseline and stay.
    updateLimit();
    if (ceilings_.empty()) {
        baselineLimit_.reset();
        appliedLimit_.reset();
    }
}

// The caller must hold lock_. Example: at a limit of 4000, ceilings 1000 and 500 give 500;
// dropping the 500 gives 1000. If other code then sets 3000, the next acquire or release sees that
// it differs from the applied 1000 and makes 3000 the baseline.
void Qwen3ASRCacheLimitCoordinator::updateLimit() {
    const std::int64_t current = getLimit_();
    std::int64_t base;
    if (!appliedLimit_ || *appliedLimit_ != current) {
        baselineLimit_ = current;  // changed from outside since we last set it
        base = current;
    } else {
        base = baselineLimit_.value_or(current);
    }
    std::int64_t target = base;
    for (const auto& [key, ceiling] : ceilings_) target = std::min(target, ceiling);
    if (target != current) setLimit_(target);
    // Recorded even when nothing was set, or the next call would mistake an unchanged limit for an
    // outside change.
    appliedLimit_ = target;
}

std::size_t Qwen3ASRCacheLimitCoordinator::leaseCount() const {
    const std::lock_guard guard(lock_);
    return ceilings_.size();
}
std::optional<std::int64_t> Qwen3ASRCacheLimitCoordinator::baselineLimit() const {
    const std::lock_guard guard(lock_);
    return baselineLimit_;
}
std::optional<std::int64_t> Qwen3ASRCacheLimitCoordinator::appliedLimit() const {
    const std::lock_guard guard(lock_);
    return appliedLimit_;
}

namespace Qwen3ASRMemory {

Snapshot snapshot() {
    // The values must follow the field order active, cache, peak.
    return {MLXCommon::Memory::activeMemory(), MLXCommon::Memory::cacheMemory(), MLXCommon::Memory::peakMemory()};
}

std::string largeRAMWarning(std::uint64_t bytes) {
    char size[64];
    // Divides by 2^30, so 17179869184 bytes print as 16.0.
    std::snprintf(size, sizeof size, "%.1f", static_cast<double>(bytes) / 1073741824.0);
    return std::string("[Qwen3ASR] Warning: loading 1.7B variant on ") + size +
           " GB Mac.\n[Qwen3ASR]   The 1.7B model has been observed to swap and stall on <" + std::to_string(24) +
           " GB systems\n[Qwen3ASR]   when other apps are running. If you see a hang, consider:\n"
           "[Qwen3ASR]     quarnel/Qwen3-ASR-0.6B-MLX-8bit   (recommended for 8-16 GB)\n"
           "[Qwen3ASR]     quarnel/Qwen3-ASR-1.7B-MLX-4bit   (smaller, similar quality)\n";
}

void emitLargeRAMWarning(std::uint64_t bytes) {
    const std::string text = largeRAMWarning(bytes);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string formatSnapshot(const Snapshot& s, const std::string& label) {
    const auto mb = [](std::int64_t bytes) {
        char text[64];
        // Units of 2^20 bytes rounded to whole numbers: 432013312 gives "412 MB", and a few
        // kilobytes give "0 MB".
        std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / 1048576.0);
        return std::string(text);
    };
    return "[Qwen3ASR][mem] " + label + ": active=" + mb(s.active) + " cache=" + mb(s.cache) + " peak=" + mb(s.peak);
}

} // namespace Qwen3ASRMemory

} // namespace Qwen3ASR
