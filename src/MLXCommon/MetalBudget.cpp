/*
 * Weighs a model's size against the working set reported by Memory, less the bytes in use and a
 * fixed headroom, and records pin requests as Memory's wired limit.
 */
#include "MLXCommon/MetalBudget.h"

#include <algorithm>

#include "MLXCommon/Memory.h"

namespace MLXCommon::MetalBudget {

std::optional<std::int64_t> availableBytes() {
    const auto workingSet = maxRecommendedWorkingSet();
    if (workingSet == 0) return std::nullopt;
    return std::max<std::int64_t>(0, workingSet - activeMemory() - headroomBytes);
}

std::int64_t totalMemory() { return Memory::deviceInfo().memorySize; }
std::int64_t maxRecommendedWorkingSet() { return Memory::deviceInfo().maxRecommendedWorkingSetSize; }
std::int64_t activeMemory() { return Memory::activeMemory(); }

std::int64_t pinMemory(double fraction) {
    return Memory::setWiredLimit(static_cast<std::int64_t>(fraction * static_cast<double>(maxRecommendedWorkingSet())));
}

std::int64_t unpinMemory() { return Memory::setWiredLimit(0); }

bool canFit(std::int64_t modelBytes) {
    const auto available = availableBytes();
    // Without an estimate the answer is yes: a working set reported as 0 refuses no model.
    return !available || *available >= modelBytes;
}

} // namespace MLXCommon::MetalBudget
