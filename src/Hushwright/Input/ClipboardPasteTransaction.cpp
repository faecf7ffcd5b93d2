/*
 * Lends the clipboard to one paste: it saves what is there, puts the text in its place and later
 * writes the saved items back. prepare() comes first and does the saving and replacing; once the
 * paste is sent, dispatchedAndRestore() polls until the restore policy reaches a decision.
 * Ownership is judged by change count and a random token, and if someone else has written to the
 * board, the state is dropped and their content stays. A snapshot still held marks an unfinished
 * transaction.
 */
#include "Hushwright/Input/ClipboardPasteTransaction.h"

#include "Platform/Sleep.h"
#include "VoiceCore/Json.h"

#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <random>
#include <string_view>
#include <utility>

namespace Hushwright {

using Platform::Pasteboard;
using Platform::PasteboardBytes;
using VoiceCore::PasteReceipt;

// The transient wish in the words Linux clipboard managers honour: a password
// manager's secret (KDE's and several others skip it), an item CopyQ hides.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> transientHints{
    {{"x-kde-passwordManagerHint", "secret"}, {"application/x-copyq-hidden", "1"}}};

// Supplies the text only when a reader asks for the plain-text type.
class ClipboardTextProvider final : public Platform::PasteboardDataProvider {
public:
    explicit ClipboardTextProvider(std::string text) : text_(std::move(text)) {}

    std::optional<PasteboardBytes> provide(const std::string& type) override {
        if (type != Platform::plainTextPasteboardType)
            return std::nullopt;
        return text_;
    }
    // Sets the flag that receiptWait() polls; requests for the marker or the hints do not count as
    // a read of the text. The mutex lets the supplying and the polling side run on different
    // threads.
    void supplied(const std::string& type) override {
        if (type != Platform::plainTextPasteboardType)
            return;
        std::lock_guard lock(mutex_);
        suppliedValue_ = true;
    }
    bool suppliedValue() {
        std::lock_guard lock(mutex_);
        return suppliedValue_;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        suppliedValue_ = false;
    }

private:
    const std::string text_;
    std::mutex mutex_;
    bool suppliedValue_ = false;
};

namespace {
double secondsBetween(Platform::TimePoint from, Platform::TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}
} // namespace

ClipboardPasteTransaction::ClipboardPasteTransaction(Platform::MainQueue& queue) : queue_(queue) {}
ClipboardPasteTransaction::~ClipboardPasteTransaction() = default;

// The change count is compared first, then the token confirms that the item on the board is the
// one written here. Without a token, as between clearing and writing, the count alone decides.
bool ClipboardPasteTransaction::ownsClipboard() {
    if (!board_ || !ownedCount_)
        return false;
    if (board_->changeCount() != *ownedCount_)
        return false;
    if (!token_)
        return true;
    auto count = board_->itemCount();
    if (!count || *count == 0)
        return false;
    auto data = board_->data(0, std::string(marker), token_->size());
    return data && *data == *token_;
}

// Forgets the transaction without touching the clipboard. completion is left as it is, so callers
// that want to record an outcome set it themselves.
void ClipboardPasteTransaction::discard() {
    snapshot.reset();
    board_ = nullptr;
    ownedCount_.reset();
    token_.reset();
    provider_.reset();
    pendingTargetPID.reset();
    dispatchedAt.reset();
    dispatched = false;
    consumed = false;
}

// Reads the whole board or throws; no partial snapshot is returned. The count taken first is
// compared again after each read, so contents from two owners are not mixed. prepare() calls this
// before clearing, so a refusal leaves the user's clipboard as it was.
ClipboardPasteTransaction::Snapshot ClipboardPasteTransaction::capture(Pasteboard& board,
                                                                       std::int64_t& changeCount) {
    changeCount = board.changeCount();
    Snapshot saved;
    auto count = board.itemCount().value_or(0);
    // An unknown item count also lands here; if the board still lists types, it holds something
    // that could not be saved. A board without types gives an empty snapshot.
    if (count == 0) {
        if (!board.types().empty())
            throw Error(Failure::unavailable);
        return saved;
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        auto types = board.itemTypes(i);
        if (types.empty())
            throw Error(Failure::unsupportedFormat);
        std::vector<Entry> item;
        for (const auto& type : types) {
            const auto lower = InputTargetRules::asciiLowered(type);
            // A promise is only a reference to data nobody holds yet.
            if (lower.find("promise") != std::string::npos)
                throw Error(Failure::unsupportedFormat);
            // The comparison keeps the subtraction from wrapping. With 10 bytes left and an entry
            // of 4, the next read is given room for 6.
            const std::size_t room = total < maximumSnapshotBytes ? maximumSnapshotBytes - total : 0;
            auto data = board.data(i, type, room);
            if (!data)
                throw Error(Failure::unsupportedFormat);
            if (board.changeCount() != changeCount)
                throw Error(Failure::changed);
            total += data->size();
            if (total > maximumSnapshotBytes || item.size() >= maximumTypesPerItem ||
                saved.size() >= maximumItems)
                throw Error(Failure::tooLarge);
            item.push_back({type, std::move(*data)});
        }
        saved.push_back(std::move(item));
    }
    if (board.changeCount() != changeCount)
        throw Error(Failure::changed);
    return saved;
}

void ClipboardPasteTransaction::prepare(std::string_view text, Pasteboard& board,
                                        const std::function<bool()>& authorize) {
    // 1. Settle the earlier transaction.
    if (snapshot) {
        if (ownsClipboard()) {
            // Stale means that no wait is running, the last one ended without a receipt, and the
            // policy finds the dispatch old enough. Otherwise the target may still read the
            // earlier text, so a new one must not replace it.
            const bool stale = !worker_ && completion == Completion::awaitingReceipt && dispatchedAt &&
                               VoiceCore::ClipboardRestorePolicy::mayReleaseStalePending(
                                   secondsBetween(*dispatchedAt, queue_.now()), receiptTimeout);
            if (!stale)
                throw Error(Failure::pending);
            consumed = true;
            if (!restore())
                throw Error(Failure::pending);
        } else {
            discard();
            completion = Completion::externalChangePreserved;
        }
    }

    // 2.-4. Snapshot, token, our item.
    std::int64_t capturedCount = 0;
    auto saved = capture(board, capturedCount);
    auto token = VoiceCore::UUID::random().uuidString();
    auto provider = std::make_shared<ClipboardTextProvider>(std::string(text));
    Platform::PasteboardItem item;
    // The token is stored as data for ownsClipboard() to compare; the text goes through the
    // provider so that a read of it is noticed.
    item.entries.push_back({std::string(marker), token, nullptr});
    item.entries.push_back({std::string(Platform::plainTextPasteboardType), {}, provider});
    for (auto type : transientTypes)
        item.entries.push_back({std::string(type), {}, nullptr});
    for (auto [type, value] : transientHints)
        item.entries.push_back({std::string(type), std::string(value), nullptr});

    // 5.
    if (!authorize() || board.changeCount() != capturedCount)
        throw Error(Failure::changed);

    // 6.
    board_ = &board;
    snapshot = std::move(saved);
    provider_ = provider;
    completion.reset();
    lastRestoredChangeCount.reset();
    dispatched = false;
    consumed = false;

    // 7.
    ownedCount_ = board.clearContents();
    if (board.changeCount() != *ownedCount_) {
        discard();
        throw Error(Failure::changed);
    }
    // 8.
    if (!board.writeItems({item})) {
        // No token is set yet, so restore() goes by the change count and puts the saved items back
        // if the board is still ours.
        restore();
        throw Error(Failure::writeFailed);
    }
    // 9.
    ownedCount_ = board.changeCount();
    token_ = token;
    // The count was read after the write and could already belong to another program; comparing
    // the token on the board catches that.
    if (!ownsClipboard()) {
        discard();
        throw Error(Failure::changed);
    }
}

// Returns true only when the snapshot has been put back. A dispatched paste must be marked
// consumed first, or the target could read the old clipboard instead of the text. A lost clipboard
// drops the state, while a failed write with an unchanged count keeps the snapshot for another
// try.
bool ClipboardPasteTransaction::restore() {
    if (!snapshot)
        return false;
    if (board_ && ownsClipboard() && (!dispatched || consumed)) {
        // Built before the second ownership check to keep the time between check and clearing
        // short. The entries are copied, not moved, so the snapshot survives a failed write.
        std::vector<Platform::PasteboardItem> items;
        for (const auto& saved : *snapshot) {
            Platform::PasteboardItem item;
            for (const auto& entry : saved)
                item.entries.push_back({entry.type, entry.data, nullptr});
            items.push_back(std::move(item));
        }
        if (ownsClipboard()) {
            // Clearing removes the marker, so a later attempt has to judge ownership by the count
            // alone.
            token_.reset();
            ownedCount_ = board_->clearContents();
            if (board_->changeCount() == *ownedCount_) {
                if (!items.empty() && !board_->writeItems(items)) {
                    if (board_->changeCount() != *ownedCount_) {
                        discard();
                        completion = Completion::externalChangePreserved;
                    }
                    return false;
                }
                lastRestoredChangeCount = board_->changeCount();
                discard();
                completion = Completion::restored;
                return true;
            }
            // Someone took the board between our clearing and now: theirs stays.
            discard();
            completion = Completion::externalChangePreserved;
            return false;
        }
        discard();
        return false;
    }
    if (snapshot && !ownsClipboard()) {
        discard();
        completion = Completion::externalChangePreserved;
    }
    return false;
}

// True only while the text is still ours and no wait is running: before the dispatch, once it is
// consumed, or when the wait gave up without a receipt.
bool ClipboardPasteTransaction::canUserRestore() {
    if (!snapshot || worker_ || !ownsClipboard())
        return false;
    return !dispatched || consumed || completion == Completion::awaitingReceipt;
}

bool ClipboardPasteTransaction::userRestore() {
    if (canUserRestore())
        consumed = true;
    return restore();
}

// At exit there is no later chance, so the restore goes ahead without a receipt; ownership is
// still checked.
bool ClipboardPasteTransaction::restoreBeforeExit() {
    if (!snapshot)
        return false;
    consumed = true;
    return restore();
}

void ClipboardPasteTransaction::forgetEarlierReads() {
    if (provider_)
        provider_->forget();
}

Platform::Future<ClipboardPasteTransaction::Completion>
ClipboardPasteTransaction::dispatchedAndRestore(std::function<PasteReceipt()> receipt, double timeout,
                                                std::int32_t targetPID) {
    dispatched = true;
    pendingTargetPID = targetPID;
    dispatchedAt = queue_.now();
    receiptTimeout = timeout;
    // While this is set, prepare() does not treat the transaction as stale and canUserRestore()
    // refuses.
    worker_ = true;
    auto result = co_await receiptWait(std::move(receipt), timeout);
    worker_ = false;
    co_return result;
}

Platform::Future<ClipboardPasteTransaction::Completion>
ClipboardPasteTransaction::receiptWait(std::function<PasteReceipt()> receipt, double timeout) {
    const auto start = queue_.now();
    Completion result = Completion::awaitingReceipt;
    for (;;) {
        if (!ownsClipboard()) {
            discard();
            result = Completion::externalChangePreserved;
            break;
        }
        const bool supplied = provider_ && provider_->suppliedValue();
        // The target is asked for a receipt only once the text has been supplied; until then the
        // policy sees none.
        const auto seen = supplied ? receipt() : PasteReceipt::none;
        auto decision = VoiceCore::ClipboardRestorePolicy::decide(
            supplied, seen, secondsBetween(start, queue_.now()), timeout);
        using Kind = VoiceCore::ClipboardRestorePolicy::Decision::Kind;
        if (decision.kind == Kind::restore) {
            // Marked before the delay, during which other work can run; restore() therefore checks
            // ownership anew.
            consumed = true;
            co_await Platform::sleepFor(queue_, std::chrono::duration_cast<Platform::Duration>(
                                                    std::chrono::duration<double>(decision.afterSeconds)));
            // A snapshot still held after a failed restore means that writing back failed and can
            // be retried; without one there is nothing left to put back.
            if (restore())
                result = Completion::restored;
            else
                result = snapshot ? Completion::restoreFailed : Completion::externalChangePreserved;
            break;
        }
        if (decision.kind == Kind::awaitReceipt) {
            // The text stays on the clipboard and the snapshot is kept, for userRestore() or a
            // later prepare() to settle.
            result = Completion::awaitingReceipt;
            break;
        }
        co_await Platform::sleepFor(queue_, std::chrono::milliseconds(20));
    }
    completion = result;
    co_return result;
}

ClipboardPasteEnvironment ClipboardPasteEnvironment::system(Platform::Pasteboard& board,
                                                            Platform::SyntheticInput& input) {
    ClipboardPasteEnvironment env;
    env.board = [&board]() -> Platform::Pasteboard& { return board; };
    env.composition = [](const InputTarget& target) { return target.compositionState(); };
    env.send = [&input](std::int32_t pid) { return ClipboardPasteTransport::postPaste(input, pid); };
    env.receipt = [](const InputTarget& target, const std::string& text) {
        return target.pasteReceipt(text);
    };
    env.timeout = 8.0;
    return env;
}

// Drawn once per process, on first use, from 1 upwards, so it is never zero.
std::int64_t ClipboardPasteTransport::eventMarker() {
    static const std::int64_t marker = [] {
        std::random_device source;
        std::uniform_int_distribution<std::int64_t> pick(1, std::numeric_limits<std::int64_t>::max());
        return pick(source);
    }();
    return marker;
}

// Refuses 0, which deliver() treats as no target, negative values, and 1, the init process on
// Linux.
bool ClipboardPasteTransport::postPaste(Platform::SyntheticInput& input, std::int32_t pid) {
    if (pid <= 1 || !input.eventPostingAllowed())
        return false;
    return input.postPasteShortcut(pid, eventMarker());
}

} // namespace Hushwright
