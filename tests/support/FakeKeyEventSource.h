#pragma once
// A scripted key-event source for the key monitor's unit tests. Taps it
// creates run their loop for real (on the monitor's tap thread); emit() hands
// an event to that thread and returns once the tap callback has run, so the
// snapshot is already posted to the main queue.
//
//   FakeKeyEventSource source;
//   ... monitor.applyPrepared(monitor.makeStartWork()(cancellation));
//   source.lastTap()->emit(FakeKeyEventSource::flags(63, KeyEvents::secondaryFnFlag));
//   queue.runReady();
//
// Outcomes of tap creation and validation are set through the public fields
// before the preparation runs.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "Platform/KeyEventSource.h"

namespace TestSupport {

class FakeKeyEventTap final : public Platform::KeyEventTap {
public:
    explicit FakeKeyEventTap(Platform::KeyEventSource::Callback callback, bool enableRefused)
        : callback_(std::move(callback)), enableRefused_(enableRefused) {}

    bool isValid() override;
    void invalidate() override;
    bool isEnabled() override;
    void setEnabled(bool enabled) override;
    bool makeLoopSource() override { return loopSourceAvailable; }
    void runLoop() override;
    void stopLoop() override;

    // Delivers `event` on the loop thread; false when no loop served it within 5 s.
    bool emit(const Platform::KeyEvent& event);
    // The desktop drops the tap: it is no longer valid or enabled, and the
    // loop delivers one tap-disabled event before it returns.
    bool loseConnection();
    // The desktop disables the tap and tells the loop (it stays valid).
    bool disableByTimeout();

    bool loopSourceAvailable = true;
    bool runLoopStarted();
    bool runLoopEnded();
    int enableCalls();

private:
    struct Item {
        Platform::KeyEvent event;
        bool lose = false;
    };
    bool push(Item item);

    Platform::KeyEventSource::Callback callback_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> pending_;
    std::uint64_t pushed_ = 0, served_ = 0;
    bool valid_ = true, enabled_ = false, enableRefused_ = false;
    bool stopRequested_ = false, running_ = false, started_ = false, ended_ = false;
    int enableCalls_ = 0;
};

class FakeKeyEventSource final : public Platform::KeyEventSource {
public:
    std::shared_ptr<Platform::KeyEventTap> createListenOnlyTap(std::uint64_t eventMask, Callback callback) override;
    std::optional<std::vector<Platform::TapDescription>> installedTaps() override;
    bool listenPreflight() override { return listenAllowed; }
    bool keyState(std::uint16_t keyCode) override;
    std::uint64_t flagsState() override;
    bool maskHeldModifiers() override;

    // Scripted outcomes.
    bool refuseCreation = false;
    bool noLoopSource = false;
    bool enableRefused = false;
    enum class Listing { normal, unreadable, empty, withoutKeyboard } listing = Listing::normal;
    bool listenAllowed = true;

    // The combined key state the monitor reads.
    void setKeyDown(std::uint16_t keyCode, bool down);
    void setFlags(std::uint64_t flags);

    // Calls of maskHeldModifiers() so far (from any thread).
    int masks();
    std::shared_ptr<FakeKeyEventTap> lastTap();
    std::size_t tapsCreated();

    // Events in the design's vocabulary.
    static Platform::KeyEvent key(std::uint32_t type, std::uint16_t code, std::uint64_t flags = 0,
                                  bool isRepeat = false);
    static Platform::KeyEvent flags(std::uint16_t code, std::uint64_t flags, bool rightOptionDown = false);

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<FakeKeyEventTap>> taps_;
    std::set<std::uint16_t> keysDown_;
    std::uint64_t flags_ = 0;
    int masks_ = 0;
};

} // namespace TestSupport
