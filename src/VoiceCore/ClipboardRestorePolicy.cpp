#include "VoiceCore/ClipboardRestorePolicy.h"

namespace VoiceCore::ClipboardRestorePolicy {

Decision decide(bool supplied, PasteReceipt receipt, double elapsed, double timeout) {
    if (supplied) {
        switch (receipt) {
        case PasteReceipt::exact: return Decision::restore(exactGraceSeconds);
        case PasteReceipt::relaxed: return Decision::restore(relaxedGraceSeconds);
        case PasteReceipt::dataOnly: return Decision::restore(dataOnlyGraceSeconds);
        case PasteReceipt::none: break;
        }
    }
    // Written as "not yet below the timeout" so that a NaN from a broken clock
    // ends the polling instead of keeping the worker waiting forever.
    return !(elapsed < timeout) ? Decision::awaitReceipt() : Decision::wait();
}

bool mayReleaseStalePending(double elapsedSinceDispatch, double timeout) {
    // Same reading: a pending transaction that cannot be aged is released
    // (its owner restores the user's clipboard first) rather than blocking
    // every later paste.
    return !(elapsedSinceDispatch < timeout);
}

}  // namespace VoiceCore::ClipboardRestorePolicy
