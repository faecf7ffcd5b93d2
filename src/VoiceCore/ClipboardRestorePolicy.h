#pragma once
// When to put the user's clipboard back after a paste: the strength of the
// evidence that the target read the pasted text fixes the grace period; with
// no evidence the caller polls until the receipt timeout and then leaves the
// transaction pending. Pure; callable from any thread.


namespace VoiceCore {

enum class PasteReceipt { none, exact, relaxed, dataOnly };

namespace ClipboardRestorePolicy {

inline constexpr double exactGraceSeconds = 0.08;
inline constexpr double relaxedGraceSeconds = 0.3;
inline constexpr double dataOnlyGraceSeconds = 1.0;

struct Decision {
    enum class Kind { restore, wait, awaitReceipt };
    Kind kind = Kind::wait;
    double afterSeconds = 0;  // meaningful only for restore

    static Decision restore(double afterSeconds) { return {Kind::restore, afterSeconds}; }
    static Decision wait() { return {Kind::wait, 0}; }
    static Decision awaitReceipt() { return {Kind::awaitReceipt, 0}; }

    friend bool operator==(const Decision& a, const Decision& b) {
        return a.kind == b.kind && (a.kind != Kind::restore || a.afterSeconds == b.afterSeconds);
    }
};

Decision decide(bool supplied, PasteReceipt receipt, double elapsed, double timeout);
bool mayReleaseStalePending(double elapsedSinceDispatch, double timeout);

}  // namespace ClipboardRestorePolicy
}  // namespace VoiceCore
