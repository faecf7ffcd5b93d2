#pragma once
// The device's memory figures, an estimate of what is still free, and the wired-memory
// limit (recorded here: no memory is pinned for a device on this platform).
//
//   if (!MetalBudget::canFit(modelBytes)) warn();
//   MetalBudget::pinMemory(0.9);
//
// Figures are read afresh at every call. Process-wide; the last call wins.

#include <cstdint>
#include <optional>

namespace MLXCommon::MetalBudget {

inline constexpr std::int64_t headroomBytes = 268435456;  // kept back in every estimate

// None when the working set is reported as 0; else max(0, working set - active - headroom).
std::optional<std::int64_t> availableBytes();
std::int64_t totalMemory();
std::int64_t maxRecommendedWorkingSet();
std::int64_t activeMemory();
// Sets the wired limit to fraction x working set (truncated); returns the previous limit.
std::int64_t pinMemory(double fraction);
// Sets the wired limit to 0; returns the previous limit.
std::int64_t unpinMemory();
bool canFit(std::int64_t modelBytes);

} // namespace MLXCommon::MetalBudget
