#include "MLXCommon/Memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

namespace MLXCommon::Memory {

namespace {

std::atomic<std::int64_t> arrayBytes{0};
std::atomic<std::int64_t> bufferBytesInUse{0};
std::atomic<std::int64_t> peak{0};
std::atomic<std::int64_t> wired{0};

std::mutex cacheMutex;
std::int64_t cachedBytes = 0;
// Set (under cacheMutex) once the kept buffers are gone at exit: buffers released later,
// by objects destroyed after this file's, are freed at once.
bool cacheReleased = false;

// The kept buffers, freed when the process ends: a map destroyed without freeing them
// would report every cached buffer as a leak and hide a real one.
struct KeptBuffers {
    std::multimap<std::size_t, void*> buffers;
    ~KeptBuffers() {
        std::lock_guard lock(cacheMutex);
        for (const auto& [size, data] : buffers) std::free(data);
        buffers.clear();
        cachedBytes = 0;
        cacheReleased = true;
    }
};
KeptBuffers kept;
auto& cached = kept.buffers;
std::int64_t limit = std::int64_t(1) << 30;
std::optional<DeviceInfo> overrideInfo;

void notePeak() {
    const auto now = arrayBytes.load() + bufferBytesInUse.load();
    auto old = peak.load();
    while (now > old && !peak.compare_exchange_weak(old, now)) {
    }
}

void trimTo(std::int64_t bytes) {
    if (cacheReleased) return;
    while (cachedBytes > bytes && !cached.empty()) {
        auto largest = std::prev(cached.end());
        cachedBytes -= static_cast<std::int64_t>(largest->first);
        std::free(largest->second);
        cached.erase(largest);
    }
}

// Large arenas on huge pages where the kernel offers them: a fresh arena is touched by
// every graph thread at once, and faulting it in 4 KiB at a time cost more than the
// products that fill it.
constexpr std::size_t hugePage = std::size_t(2) << 20;

void* allocate(std::size_t bytes) {
    if (bytes < 4 * hugePage) return std::malloc(bytes ? bytes : 1);
    const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
    void* p = nullptr;
    if (posix_memalign(&p, hugePage, rounded) != 0) return nullptr;
    madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without it the arena still works
    return p;
}

} // namespace

void addArrayBytes(std::int64_t delta) {
    arrayBytes += delta;
    if (delta > 0) notePeak();
}

std::int64_t activeMemory() { return arrayBytes.load() + bufferBytesInUse.load(); }

std::int64_t cacheMemory() {
    std::lock_guard lock(cacheMutex);
    return cachedBytes;
}

std::int64_t peakMemory() { return peak.load(); }

std::int64_t setCacheLimit(std::int64_t bytes) {
    std::lock_guard lock(cacheMutex);
    const auto previous = limit;
    limit = std::max<std::int64_t>(0, bytes);
    trimTo(limit);
    return previous;
}

std::int64_t cacheLimit() {
    std::lock_guard lock(cacheMutex);
    return limit;
}

void clearCache() {
    std::lock_guard lock(cacheMutex);
    trimTo(0);
}

std::int64_t setWiredLimit(std::int64_t bytes) { return wired.exchange(bytes); }
std::int64_t wiredLimit() { return wired.load(); }

DeviceInfo deviceInfo() {
    {
        std::lock_guard lock(cacheMutex);
        if (overrideInfo) return *overrideInfo;
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    const std::int64_t total = pages > 0 && pageSize > 0 ? std::int64_t(pages) * pageSize : 0;
    return DeviceInfo{total, total / 4 * 3};
}

void setDeviceInfoOverride(std::optional<DeviceInfo> info) {
    std::lock_guard lock(cacheMutex);
    overrideInfo = info;
}

Buffer::Buffer(std::size_t bytes) : data_(nullptr), size_(bytes) {
    {
        std::lock_guard lock(cacheMutex);
        // The smallest kept buffer that fits and wastes at most half of itself.
        if (!cacheReleased) {
            auto found = cached.lower_bound(bytes);
            if (found != cached.end() && found->first <= 2 * bytes + 4096) {
                data_ = found->second;
                size_ = found->first;
                cachedBytes -= static_cast<std::int64_t>(found->first);
                cached.erase(found);
            }
        }
    }
    if (!data_) {
        data_ = allocate(bytes);
        if (!data_) throw std::bad_alloc();
    }
    bufferBytesInUse += static_cast<std::int64_t>(size_);
    notePeak();
}

Buffer::~Buffer() {
    bufferBytesInUse -= static_cast<std::int64_t>(size_);
    std::lock_guard lock(cacheMutex);
    if (cacheReleased || static_cast<std::int64_t>(size_) > limit) {
        std::free(data_);
        return;
    }
    cached.emplace(size_, data_);
    cachedBytes += static_cast<std::int64_t>(size_);
    trimTo(limit);
}

} // namespace MLXCommon::Memory
