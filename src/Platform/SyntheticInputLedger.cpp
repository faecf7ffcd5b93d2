#include "Platform/SyntheticInputLedger.h"

#include <array>
#include <chrono>
#include <mutex>

namespace Platform::SyntheticInputLedger {

namespace {
struct Entry {
    std::uint32_t code = 0;
    bool down = false;
    bool used = true;
    std::chrono::steady_clock::time_point at;
};
std::mutex mutex;
// Typing a long text notes two events per character before the server has
// seen the first of them; room for a few thousand keeps them all.
std::array<Entry, 4096> entries;
std::size_t next = 0;
constexpr auto lifetime = std::chrono::seconds(2);
} // namespace

void note(std::uint32_t nativeKeyCode, bool down) {
    std::lock_guard guard(mutex);
    entries[next] = {nativeKeyCode, down, false, std::chrono::steady_clock::now()};
    next = (next + 1) % entries.size();
}

bool claim(std::uint32_t nativeKeyCode, bool down) {
    std::lock_guard guard(mutex);
    auto now = std::chrono::steady_clock::now();
    // Oldest first, so repeated presses of one key are claimed in order.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto& e = entries[(next + i) % entries.size()];
        if (e.used || now - e.at > lifetime) continue;
        if (e.code == nativeKeyCode && e.down == down) {
            e.used = true;
            return true;
        }
    }
    return false;
}

} // namespace Platform::SyntheticInputLedger
