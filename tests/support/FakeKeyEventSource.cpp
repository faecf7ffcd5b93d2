/*
 * Implements a key-event tap whose loop serves a queue, and a source that creates such taps and
 * reports scripted key state. A test thread queues an Item through push() and blocks until
 * runLoop(), on the thread under test, has run the callback for it. One mutex and one condition
 * variable per tap carry this handshake as well as the start, stop and end of the loop. The source
 * has its own mutex for its taps, keys and flags.
 */
#include "support/FakeKeyEventSource.h"

#include <unistd.h>

#include <chrono>

namespace TestSupport {

using namespace std::chrono_literals;
namespace KE = Platform::KeyEvents;

bool FakeKeyEventTap::isValid() {
    std::lock_guard guard(mutex_);
    return valid_;
}

// Also stops the loop, which then leaves any events still queued undelivered.
void FakeKeyEventTap::invalidate() {
    std::lock_guard guard(mutex_);
    valid_ = false;
    enabled_ = false;
    stopRequested_ = true;
    changed_.notify_all();
}

bool FakeKeyEventTap::isEnabled() {
    std::lock_guard guard(mutex_);
    return valid_ && enabled_;
}

// Counts refused attempts too. enableRefused_ blocks just switching on; switching off still works,
// and an invalid tap changes in neither direction.
void FakeKeyEventTap::setEnabled(bool enabled) {
    std::lock_guard guard(mutex_);
    ++enableCalls_;
    if (valid_ && !(enabled && enableRefused_)) enabled_ = enabled;
}

int FakeKeyEventTap::enableCalls() {
    std::lock_guard guard(mutex_);
    return enableCalls_;
}

// Blocks the calling thread until stopLoop(), invalidate() or an Item with `lose` ends it.
void FakeKeyEventTap::runLoop() {
    std::unique_lock lock(mutex_);
    started_ = true;
    running_ = true;
    changed_.notify_all();
    while (!stopRequested_) {
        if (pending_.empty()) {
            changed_.wait(lock);
            continue;
        }
        Item item = pending_.front();
        pending_.pop_front();
        // The state changes before the callback runs, so a callback that asks isValid() or
        // isEnabled() sees the loss.
        if (item.lose) {
            valid_ = false;
            enabled_ = false;
        }
        // The callback runs unlocked because it may call back into this tap, for instance
        // setEnabled(), and the mutex is not recursive.
        lock.unlock();
        callback_(item.event);
        lock.lock();
        // Counted before the `lose` break, so the push() that sent the last event still succeeds.
        ++served_;
        changed_.notify_all();
        if (item.lose) break;
    }
    running_ = false;
    ended_ = true;
    changed_.notify_all();
}

void FakeKeyEventTap::stopLoop() {
    std::lock_guard guard(mutex_);
    stopRequested_ = true;
    changed_.notify_all();
}

// Waits up to 5 s for a running loop, then up to another 5 s for its own event. Tickets match the
// serving order: if two events went before, this one gets ticket 3 and returns true once served_
// reaches 3. A loop that ends first gives false.
bool FakeKeyEventTap::push(Item item) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 5s, [&] { return running_ || ended_; }) || !running_) return false;
    pending_.push_back(item);
    std::uint64_t ticket = ++pushed_;
    changed_.notify_all();
    return changed_.wait_for(lock, 5s, [&] { return served_ >= ticket || !running_; }) && served_ >= ticket;
}

bool FakeKeyEventTap::emit(const Platform::KeyEvent& event) { return push({event, false}); }

// Sends the same event type as disableByTimeout(); what differs is the `lose` mark, which
// invalidates the tap and ends the loop.
bool FakeKeyEventTap::loseConnection() {
    Platform::KeyEvent event;
    event.type = KE::tapDisabledByTimeout;
    return push({event, true});
}

bool FakeKeyEventTap::disableByTimeout() {
    {
        std::lock_guard guard(mutex_);
        enabled_ = false;
    }
    Platform::KeyEvent event;
    event.type = KE::tapDisabledByTimeout;
    return push({event, false});
}

// started_ stays true after the loop ends, so this also succeeds for a loop that has already
// finished.
bool FakeKeyEventTap::runLoopStarted() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return started_; });
}

bool FakeKeyEventTap::runLoopEnded() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return ended_; });
}

// Copies enableRefused and noLoopSource into the tap, so changing them later affects new taps
// only. A refused creation is not recorded in taps_.
std::shared_ptr<Platform::KeyEventTap> FakeKeyEventSource::createListenOnlyTap(std::uint64_t, Callback callback) {
    std::lock_guard guard(mutex_);
    if (refuseCreation) return nullptr;
    auto tap = std::make_shared<FakeKeyEventTap>(std::move(callback), enableRefused);
    tap->loopSourceAvailable = !noLoopSource;
    taps_.push_back(tap);
    return tap;
}

// Built from `listing` alone, not from the taps created here; the normal case reports one tap of
// process 1 and one of this process.
std::optional<std::vector<Platform::TapDescription>> FakeKeyEventSource::installedTaps() {
    switch (listing) {
    case Listing::unreadable: return std::nullopt;
    case Listing::empty: return std::vector<Platform::TapDescription>{};
    case Listing::withoutKeyboard: return std::vector<Platform::TapDescription>{{::getpid(), true, 0x2}};
    case Listing::normal: break;
    }
    return std::vector<Platform::TapDescription>{{1, true, KE::tapEventMask}, {::getpid(), true, KE::tapEventMask}};
}

bool FakeKeyEventSource::keyState(std::uint16_t keyCode) {
    std::lock_guard guard(mutex_);
    return keysDown_.contains(keyCode);
}

std::uint64_t FakeKeyEventSource::flagsState() {
    std::lock_guard guard(mutex_);
    return flags_;
}

bool FakeKeyEventSource::maskHeldModifiers() {
    std::lock_guard guard(mutex_);
    ++masks_;
    return true;
}

int FakeKeyEventSource::masks() {
    std::lock_guard guard(mutex_);
    return masks_;
}

// Keys form a set, so repeated downs need a single up. Flags are separate: neither setter changes
// the other's state.
void FakeKeyEventSource::setKeyDown(std::uint16_t keyCode, bool down) {
    std::lock_guard guard(mutex_);
    if (down) keysDown_.insert(keyCode);
    else keysDown_.erase(keyCode);
}

void FakeKeyEventSource::setFlags(std::uint64_t flags) {
    std::lock_guard guard(mutex_);
    flags_ = flags;
}

std::shared_ptr<FakeKeyEventTap> FakeKeyEventSource::lastTap() {
    std::lock_guard guard(mutex_);
    return taps_.empty() ? nullptr : taps_.back();
}

std::size_t FakeKeyEventSource::tapsCreated() {
    std::lock_guard guard(mutex_);
    return taps_.size();
}

Platform::KeyEvent FakeKeyEventSource::key(std::uint32_t type, std::uint16_t code, std::uint64_t flags,
                                           bool isRepeat) {
    Platform::KeyEvent event;
    event.type = type;
    event.keyCode = code;
    event.flags = flags;
    event.isRepeat = isRepeat;
    return event;
}

Platform::KeyEvent FakeKeyEventSource::flags(std::uint16_t code, std::uint64_t flags, bool rightOptionDown) {
    Platform::KeyEvent event = key(KE::flagsChanged, code, flags);
    event.rightOptionDown = rightOptionDown;
    return event;
}

} // namespace TestSupport
