/*
 * Ties a dictated text to the place and moment its recording began. The constructor picks a way to
 * capture targets, then records the input activity and the target and reports them. deliver()
 * compares that evidence with the present, captures a target again and passes the text to the
 * inserter. Switched-off input, a missing target or a doubtful protected field ends in a blocked
 * result, whereas a user who has moved on is only noted and the paste goes to the new target.
 */
#include "Hushwright/Input/DictationInputSession.h"

namespace Hushwright {

using VoiceCore::InputDiagnostic;
using Code = VoiceCore::InputDiagnostic::Code;
using Stage = VoiceCore::InputDiagnostic::Stage;

DictationInputSession::DictationInputSession(
    bool automaticInputEnabled, std::function<std::uint64_t()> epoch, std::function<InputTarget()> capture,
    std::function<VoiceCore::InputActivitySnapshot()> activitySnapshot, ActivityReportSource report,
    DiagnosticCallback diagnoseWith, const InputServices* services)
    : activityEpoch(std::move(epoch)), activityReport(std::move(report)), diagnose(std::move(diagnoseWith)) {
    // A given capture function wins over services; it takes no argument, so the focus hint is
    // dropped.
    if (capture) {
        captureTarget = [capture = std::move(capture)](const Platform::AXElementRef&) { return capture(); };
    } else if (services) {
        // The one-time accessibility switch only while automatic input is on.
        captureTarget = [services, automaticInputEnabled](const Platform::AXElementRef& focusHint) {
            // The lambda keeps the services pointer for later deliveries, so the services must
            // outlive the session. The flag is the constructor's, not the one deliver() is given.
            return InputTarget::capture(*services, automaticInputEnabled, focusHint);
        };
    } else {
        captureTarget = [](const Platform::AXElementRef&) {
            InputTarget none;
            none.reason = std::string(InputTargetMessages::noTarget);
            return none;
        };
    }
    if (activitySnapshot)
        captureActivity = activitySnapshot();
    // Read before the target, so input that arrives during the capture counts as later activity. A
    // snapshot supplies its own epoch, which keeps the number and the snapshot in step.
    activityAtCapture = captureActivity ? captureActivity->epoch : activityEpoch();
    target = captureTarget(nullptr);

    std::optional<bool> trusted;
    if (target->diagnosticEvidence)
        trusted = target->diagnosticEvidence->trusted;
    InputDiagnostic captured(Stage::capture, Code::captured, trusted, std::nullopt,
                             target->diagnosticEvidence, std::nullopt, automaticInputEnabled,
                             activityAtCapture);
    if (diagnose)
        diagnose(captured);
}

Platform::Future<SafeInsertion::Result> DictationInputSession::deliver(std::string text,
                                                                       bool automaticInputEnabled, bool retry,
                                                                       SafeInsertion& insertion,
                                                                       std::stop_token stop) const {
    // Copies: the session may be replaced while the paste waits.
    const auto sessionDiagnose = diagnose;
    const auto reportSource = activityReport;
    const auto capturedActivity = captureActivity;
    const auto epochSource = activityEpoch;
    const auto capturedEpoch = activityAtCapture;
    const auto captured = target;
    // Refers to locals of this coroutine and must not outlive it; the inserter therefore gets a
    // separate callback below.
    auto say = [&](const InputDiagnostic& d) {
        if (sessionDiagnose)
            sessionDiagnose(d);
    };

    // 1. Activity now.
    std::optional<VoiceCore::InputActivityReport> report;
    std::uint64_t currentEpoch = 0;
    if (capturedActivity && reportSource) {
        // The epoch is taken from the report, so both describe the same moment.
        report = reportSource(*capturedActivity);
        currentEpoch = report->current.epoch;
    } else {
        currentEpoch = epochSource();
    }

    // 2.
    std::optional<InputDiagnostic::Target> capturedEvidence;
    if (captured)
        capturedEvidence = captured->diagnosticEvidence;
    std::optional<bool> capturedTrusted;
    if (capturedEvidence)
        capturedTrusted = capturedEvidence->trusted;
    InputDiagnostic handoff(Stage::revalidation, Code::handoffReady, capturedTrusted, std::nullopt,
                            capturedEvidence, std::nullopt, automaticInputEnabled, capturedEpoch,
                            currentEpoch);
    handoff.activityReport = report;
    say(handoff);

    // 3.
    if (!automaticInputEnabled) {
        // A retry only changes the code and wording here; with automatic input on it is delivered
        // like a first attempt.
        say(InputDiagnostic(Stage::revalidation,
                            retry ? Code::retryRequiresManualInput : Code::automaticInputOff));
        co_return SafeInsertion::Result::blocked(std::string(
            retry ? DictationInputMessages::retryManual : DictationInputMessages::automaticInputOff));
    }

    // 4. The target in its state now, the search starting where the recording started.
    auto fresh = captureTarget(captured ? captured->element : nullptr);
    if (fresh.processID == 0) {
        say(InputDiagnostic(Stage::revalidation, Code::targetMissing));
        co_return SafeInsertion::Result::blocked(std::string(InputTargetMessages::noTarget));
    }

    // A recording begun in a protected field is never pasted blind: the focus
    // may have left the field only for a menu or a container that tells nothing.
    if (fresh.blind && capturedEvidence && capturedEvidence->secure) {
        say(InputDiagnostic(Stage::revalidation, Code::targetUnsafe, std::nullopt, std::nullopt,
                            fresh.diagnosticEvidence));
        co_return SafeInsertion::Result::blocked(std::string(InputTargetMessages::secure));
    }

    // 5. Evidence that the user moved on; delivery continues.
    if (currentEpoch != capturedEpoch || !captured || fresh.processID != captured->processID) {
        // One sign is enough. With epoch 41 at the capture and 43 now, the note is sent even if
        // the process is the same, and it carries both numbers.
        InputDiagnostic moved(Stage::revalidation, Code::retargetedAtDelivery, std::nullopt, std::nullopt,
                              fresh.diagnosticEvidence, std::nullopt, std::nullopt, capturedEpoch,
                              currentEpoch);
        moved.activityReport = report;
        say(moved);
    }

    // 6.-7.
    const auto epoch = epochSource();
    // Captures copies rather than the session or say, because it remains on the inserter after
    // this coroutine has ended.
    insertion.onDiagnostic = [sessionDiagnose, reportSource, capturedActivity](const InputDiagnostic& d) {
        if (!sessionDiagnose)
            return;
        if (d.code == Code::activityChanged || d.code == Code::focusChanged ||
            d.code == Code::authorizationChanged) {
            auto refreshed = d;
            // For these three codes the report that came with the diagnostic is replaced by one
            // made now, or removed when there is no source for it.
            refreshed.activityReport.reset();
            if (reportSource && capturedActivity)
                refreshed.activityReport = reportSource(*capturedActivity);
            sessionDiagnose(refreshed);
            return;
        }
        sessionDiagnose(d);
    };

    // 8. Nothing has been read since the capture of step 4.
    fresh.justCaptured = true;
    // Named, not a temporary of the co_await expression: GCC destroys such
    // temporaries twice when they own heap storage.
    std::function<bool()> stillAuthorized = [epochSource, epoch] { return epochSource() == epoch; };
    // stillAuthorized compares with the epoch read after the fresh capture, not the one from the
    // recording. Activity while speaking thus does not block the paste, but if the epoch was 43
    // there and is 44 when the inserter asks, the answer is false.
    auto pasting = insertion.paste(std::move(text), std::move(fresh), std::move(stillAuthorized), stop);
    co_return co_await pasting;
}

} // namespace Hushwright
