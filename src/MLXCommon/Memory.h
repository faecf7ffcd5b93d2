#pragma once
// Memory figures and controls of the array layer: bytes held by live arrays, a cache of
// compute buffers kept for reuse up to a limit, and a recorded wired-memory limit.
//
//   Memory::setCacheLimit(256 << 20);
//   Memory::clearCache();                      // returns the kept buffers at once
//   std::int64_t held = Memory::activeMemory();
//
// Process-wide; every function may be called from any thread (the last setter wins).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace MLXCommon::Memory {

// Bytes of live arrays and of compute buffers in use.
std::int64_t activeMemory();
// Bytes of compute buffers kept for reuse.
std::int64_t cacheMemory();
std::int64_t peakMemory();

// Returns the previous limit. Buffers beyond the limit are freed when released.
std::int64_t setCacheLimit(std::int64_t bytes);
std::int64_t cacheLimit();
void clearCache();

// No memory can be pinned for a device here; the limit is recorded and handed back.
std::int64_t setWiredLimit(std::int64_t bytes);
std::int64_t wiredLimit();

struct DeviceInfo {
    std::int64_t memorySize = 0;
    std::int64_t maxRecommendedWorkingSetSize = 0;
};
// The machine's physical memory and three quarters of it as the working set, unless a
// test has set its own figures.
DeviceInfo deviceInfo();
void setDeviceInfoOverride(std::optional<DeviceInfo> info);

// A compute buffer of at least `bytes`, from the cache when one fits.
class Buffer {
public:
    explicit Buffer(std::size_t bytes);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    void* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void* data_;
    std::size_t size_;
};

// Bookkeeping for array storage.
void addArrayBytes(std::int64_t delta);

} // namespace MLXCommon::Memory
