#pragma once
// The recording key, seen anywhere on the desktop. A listen-only tap runs on
// a thread of its own; each key change crosses to the main queue as a
// snapshot, where it becomes a press or release edge, or a cancel (Escape).
//
//   ShortcutMonitor monitor(mainQueue, keySource);
//   monitor.onDown = [&] { startRecording(); };
//   auto work = monitor.makeStartWork();                 // main thread
//   auto prepared = work(cancellation);                  // permission-check thread
//   monitor.applyPrepared(prepared);                     // main thread
//   ...
//   monitor.stop();
//
// Thread rule: every member is used on the main thread, the one that runs
// `mainQueue`; only the work closure of makeStartWork() runs elsewhere. The
// main queue and the key source must outlive the monitor and every prepared tap.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Hushwright/Input/ShortcutActivityRecorder.h"
#include "Platform/ActivityObservation.h"
#include "Platform/KeyEventSource.h"
#include "Platform/MainQueue.h"
#include "VoiceCore/Json.h"
#include "VoiceCore/RecordingKeyBinding.h"

namespace Hushwright {

// The cancellation flag of one permission check.
class CheckCancellation {
public:
    void cancel() {
        std::lock_guard guard(lock_);
        value_ = true;
    }
    bool isCancelled() const {
        std::lock_guard guard(lock_);
        return value_;
    }

private:
    mutable std::mutex lock_;
    bool value_ = false;
};

class HotkeyPump;

class ShortcutMonitor {
public:
    enum class Key { fn, rightOption, controlOptionSpace, custom };

    // Texts of the tap preparation, the interruption notices and the edges.
    struct Texts {
        static constexpr std::string_view notTried = "タップ作成：未試行（OS事前判定とは別です）";
        static constexpr std::string_view unconfirmed = "タップ作成：未確認";
        static constexpr std::string_view existingEnabled = "タップ作成：作成済み・有効";
        static constexpr std::string_view existingDisabled = "タップ作成：作成済み・無効";
        static constexpr std::string_view invalidBinding = "タップ作成：録音キー設定が無効";
        static constexpr std::string_view refused =
            "タップ作成：OS APIが作成を拒否しました（原因はこの結果だけでは確定できません）";
        static constexpr std::string_view noLoopSource = "タップ作成：成功しましたが監視ループを作成できません";
        static constexpr std::string_view listUnavailable = "タップ作成：作成された監視範囲を確認できません";
        static constexpr std::string_view keyboardScopeUnconfirmed =
            "タップ作成：キーボードの監視範囲を確認できません";
        static constexpr std::string_view validatedEnabled = "タップ作成：成功・キー監視範囲を確認済み";
        static constexpr std::string_view validatedDisabled = "タップ作成：成功したが無効";
        static constexpr std::string_view interruptedResumed = "入力監視が中断されました。監視を再開しました。";
        static constexpr std::string_view interruptedStopped = "入力監視が中断され、再開できませんでした。";
        static constexpr std::string_view unsupportedFnFormat =
            "Fnフラグの変化を受信しましたが、このキーボードのFnイベント形式は未対応です。別の録音キーを選んでください。";
    };

    // The result of one preparation, carried from the check thread to the
    // main thread. Released without being installed, it ends its new tap.
    class PreparedTap {
    public:
        ~PreparedTap();
        std::shared_ptr<Platform::KeyEventTap> tap;
        bool hasSource = false;
        std::shared_ptr<HotkeyPump> pump;
        bool existing = false;
        VoiceCore::UUID generation;
        std::string status{Texts::unconfirmed};
    };

    using StartWork = std::function<std::shared_ptr<PreparedTap>(CheckCancellation&)>;

    ShortcutMonitor(Platform::MainQueue& mainQueue, Platform::KeyEventSource& source,
                    Platform::ActivityObservation* observation = nullptr);
    ~ShortcutMonitor();
    ShortcutMonitor(const ShortcutMonitor&) = delete;
    ShortcutMonitor& operator=(const ShortcutMonitor&) = delete;

    // Plain settings; a running tap keeps the ones it was prepared with.
    Key key = Key::fn;
    std::optional<VoiceCore::RecordingKeyBinding> customBinding;

    bool isConfiguring() const { return isConfiguring_; }
    // Every assignment, also of the same value, drops a press in progress and
    // re-arms by the current key state.
    void setConfiguring(bool configuring);
    bool armed() const { return armed_; }

    std::function<void(const std::string&)> onDiagnostic;
    std::function<void()> onCapabilityChange;
    std::function<void()> onDown, onUp, onCancel;

    ShortcutActivityRecorder& activityRecorder() { return *activityRecorder_; }
    std::shared_ptr<ShortcutActivityRecorder> sharedActivityRecorder() const { return activityRecorder_; }
    bool recordingKeyObserved() const { return recordingKeyObserved_; }
    const std::string& tapCreationStatus() const { return tapCreationStatus_; }
    const std::shared_ptr<Platform::KeyEventTap>& tap() const { return tap_; }
    // A tap is installed and the desktop reports it enabled.
    bool tapEnabled() const { return tap_ && tap_->isEnabled(); }
    bool pressed() const { return pressed_; }
    const VoiceCore::UUID& generation() const { return generation_; }

    StartWork makeStartWork();
    void applyPrepared(const std::shared_ptr<PreparedTap>& prepared);
    void stop();
    // Test entry: one Fn change through the installed tap's normal road.
    void fixtureFnTransition(bool down);

    static std::string keyLabel(Key key, const std::optional<VoiceCore::RecordingKeyBinding>& binding);

    // Where an edge of the recording key came from: the listen-only tap (keys
    // of X windows), a compositor binding (its `hushwright-key` command, or
    // sway's report of a `nop` binding), or the desktop's global-shortcuts portal.
    enum class Route { keyTap, command, portal };
    // A press or release seen outside the tap. It follows the tap's rules
    // (nothing while configuring, one key state, the same edge texts and
    // callbacks) except arming, which reads modifier state only the tap sees.
    void routeEdge(Route route, bool down);
    // Within this time another route's copy of an edge is the same press: one
    // press seen by two routes (an XWayland window's keys and a binding) counts once.
    static constexpr std::chrono::milliseconds sameEdgeWindow{300};
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };

    // What crosses from the tap thread to the main thread.
    struct KeySnapshot {
        std::uint32_t type = 0;
        std::uint64_t code = 0;
        std::uint64_t flags = 0;
        bool isRepeat = false;
        bool rightOptionDown = false;
    };

private:
    struct Anchor {
        ShortcutMonitor* monitor;
    };

    void receive(const KeySnapshot& snapshot);
    void applyEdge(Route route, bool down);
    std::optional<std::uint16_t> armingKeyCode() const;
    bool armingSatisfied(std::uint64_t flags) const;
    void installActivityObservers();
    void removeActivityObservers();
    void stopPump();
    void emitDiagnostic(std::string_view text);
    void emitCapabilityChange();

    Platform::MainQueue& mainQueue_;
    Platform::KeyEventSource& source_;
    Platform::ActivityObservation* observation_;
    std::shared_ptr<Anchor> anchor_;

    bool isConfiguring_ = false;
    // The same, for the tap thread.
    std::shared_ptr<std::atomic<bool>> configuringShared_ = std::make_shared<std::atomic<bool>>(false);
    bool armed_ = true;
    std::shared_ptr<ShortcutActivityRecorder> activityRecorder_;
    std::optional<Platform::ActivityObservation::Token> localActivityMonitor_;
    std::optional<Platform::ActivityObservation::Token> foregroundObserver_;
    bool recordingKeyObserved_ = false;
    std::string tapCreationStatus_{Texts::notTried};
    std::shared_ptr<Platform::KeyEventTap> tap_;
    std::shared_ptr<HotkeyPump> pump_;
    std::thread pumpThread_;
    VoiceCore::UUID generation_ = VoiceCore::UUID::random();
    bool pressed_ = false;
    VoiceCore::RecordingKeyHoldState customHold_;
    bool lastFnFlag_ = false;
    // Edges taken recently, each waiting for its copy from another route.
    struct TakenEdge {
        Route route;
        bool down;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<TakenEdge> takenEdges_;
    std::shared_ptr<PreparedTap> preparedOwner_;
};

} // namespace Hushwright

template <>
struct VoiceCore::EnumRawValues<Hushwright::ShortcutMonitor::Key> {
    using K = Hushwright::ShortcutMonitor::Key;
    static constexpr std::string_view typeName = "ShortcutMonitor.Key";
    static constexpr std::array<std::pair<K, std::string_view>, 4> cases{{
        {K::fn, "fn"},
        {K::rightOption, "rightOption"},
        {K::controlOptionSpace, "controlOptionSpace"},
        {K::custom, "custom"},
    }};
};
