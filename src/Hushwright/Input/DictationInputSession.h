#pragma once
// The insertion context of one dictation: the target captured when the
// recording key went down, the input activity up to then, and the delivery of
// the final text through the guarded inserter into the field focused at
// delivery (the captured one serves as evidence for a retargeting note).
//
//   DictationInputSession session(autoInput, epochOf, {}, snapshotOf, reportOf, diagnose, &services);
//   auto result = co_await session.deliver(text, autoInput, /*retry=*/false, insertion);
//
// Main thread only. Holds no mutable state; delivering installs a forwarder
// as the inserter's onDiagnostic that stays there afterwards.

#include "Hushwright/Input/InputTarget.h"
#include "Hushwright/Input/SafeInsertion.h"
#include "Platform/Future.h"
#include "VoiceCore/InputActivityTrace.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace Hushwright {

struct DictationInputSession {
    using ActivityReportSource =
        std::function<VoiceCore::InputActivityReport(VoiceCore::InputActivitySnapshot)>;

    std::optional<InputTarget> target;
    std::uint64_t activityAtCapture = 0;
    std::function<std::uint64_t()> activityEpoch;
    std::optional<VoiceCore::InputActivitySnapshot> captureActivity;
    ActivityReportSource activityReport; // may be empty
    DiagnosticCallback diagnose;
    // Given the field an earlier capture found, where the focus search starts.
    std::function<InputTarget(const Platform::AXElementRef& focusHint)> captureTarget;

    // `capture`, `activitySnapshot` and `activityReport` may be empty; without
    // `capture` the targets are captured through `services` (and without those
    // there is never a target).
    DictationInputSession(bool automaticInputEnabled, std::function<std::uint64_t()> activityEpoch,
                          std::function<InputTarget()> capture,
                          std::function<VoiceCore::InputActivitySnapshot()> activitySnapshot,
                          ActivityReportSource activityReport, DiagnosticCallback diagnose,
                          const InputServices* services = nullptr);

    Platform::Future<SafeInsertion::Result> deliver(std::string text, bool automaticInputEnabled, bool retry,
                                                    SafeInsertion& insertion,
                                                    std::stop_token stop = {}) const;
};

namespace DictationInputMessages {
inline constexpr std::string_view retryManual = "再試行の結果は、確認してコピーしてください";
inline constexpr std::string_view automaticInputOff =
    "自動入力がオフです。設定の「録音後に自動入力」をオンにしてください";
} // namespace DictationInputMessages

} // namespace Hushwright
