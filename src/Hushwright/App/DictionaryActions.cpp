// The controller's dictionary and correction-learning actions: entries saved
// and deleted, a history record deleted with the evidence resting on it, the
// judgement of stored correction candidates, and the selected-word draft.
#include "Hushwright/App/AppController.h"
#include "Hushwright/App/ControllerSupport.h"

#include <QString>

#include <algorithm>

namespace Hushwright {

using ControllerSupport::alive;
using ControllerSupport::Weak;

namespace {

// The platform's case-insensitive comparison of whole readings (no width or diacritic folding).
bool sameReading(const std::string& a, const std::string& b) {
    // Both strings are decoded from UTF-8 first, so the comparison folds characters and not bytes:
    // "ÉCOLE" matches "école".
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

} // namespace

// Searches the list in memory, not the store. Only the reading is compared, so a disabled entry
// counts as present too. acceptCandidate and judgeCandidates ask here before they add an entry, so
// that a reading does not get a second one.
bool AppController::readingInDictionary(const std::string& reading) const {
    return std::any_of(dictionary_.begin(), dictionary_.end(),
                       [&](const VoiceCore::DictionaryEntry& entry) { return sameReading(entry.reading, reading); });
}

// The result is reported three ways: the return value, the accepted flag and the sequence number.
// It is true only when both the write and the reload went through; without a store it is false and
// the status message says why.
bool AppController::saveEntry(const VoiceCore::DictionaryEntry& entry) {
    bool saved = false;
    if (!store_) {
        setStatusMessage("保存先を開けません");
    } else {
        try {
            store_->putEntry(entry);
            reload();
            saved = true;
        } catch (const std::exception& error) {
            setStatusMessage(error.what());
        }
    }
    setDictionarySaveAccepted(saved);
    // Raised on every attempt, failed ones too, so that two equal results in a row still show as
    // two attempts. It comes after the flag, so whoever reacts to the new number already finds the
    // matching result.
    setDictionarySaveSequence(dictionarySaveSequence_ + 1);
    return saved;
}

void AppController::deleteEntry(const VoiceCore::UUID& id) {
    auto found = std::find_if(dictionary_.begin(), dictionary_.end(),
                              [&](const VoiceCore::DictionaryEntry& entry) { return entry.id == id; });
    try {
        // A learned entry is suppressed, and the suppression saved, before the entry goes. If that
        // save fails the entry stays, so the deletion is never stored without the suppression.
        if (found != dictionary_.end() && found->isLearned()) {
            learningState_.learner.suppress(*found);
            if (store_)
                store_->saveLearningState(learningState_);
        }
    } catch (const std::exception& error) {
        setStatusMessage(error.what());
        return;
    }
    try {
        if (store_)
            store_->deleteEntry(id);
        reload();
    } catch (const std::exception& error) {
        setStatusMessage(error.what());
    }
}

// Deletes in the store first; when that throws, nothing in memory has changed yet. The evidence is
// then withdrawn, the entries and candidates resting on it are adjusted, the learning state is
// saved, and the reload comes last so that it also reads the entries reconcileLearningEvidence has
// just rewritten.
void AppController::deleteRecord(const VoiceCore::UUID& id) {
    try {
        if (store_)
            store_->deleteRecord(id);
    } catch (const std::exception& error) {
        setStatusMessage(error.what());
        return;
    }
    // Has to run before reload(): the text of the deleted record is still looked up in records_.
    for (const auto& record : records_)
        if (record.id == id && record.finalText == lastText_) {
            setLastText("");
            break;
        }
    setFeedbackEpoch(VoiceCore::UUID::random());
    // The retraction must precede the reconciliation, which compares the counts as they stand
    // without this record.
    learningState_.learner.retract(id);
    reconcileLearningEvidence();
    persistLearning();
    try {
        reload();
    } catch (const std::exception& error) {
        setStatusMessage(error.what());
    }
}

// Three is the evidence a learned pair needs. If a pair stood at 3 and a deleted record takes one
// away, count gives 2: its learned entry is switched off and its candidate dropped. Entries that
// are not learned are left alone whatever their count.
void AppController::reconcileLearningEvidence() {
    for (const auto& entry : dictionary_) {
        if (!entry.isLearned() || learningState_.learner.count(entry.reading, entry.replacement) >= 3)
            continue;
        // A copy is changed and written, so dictionary_ itself still shows the entry as it was
        // until the caller reloads.
        auto disabled = entry;
        disabled.enabled = false;
        try {
            if (store_)
                store_->putEntry(disabled);
        } catch (const std::exception& error) {
            // One failed write does not end the loop; the remaining entries are still tried.
            setStatusMessage(error.what());
        }
    }
    auto& candidates = learningState_.candidates;
    // This changes the state in memory only; the caller saves it with persistLearning.
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [&](const VoiceCore::DictionaryEntry& candidate) {
                                        return learningState_.learner.count(candidate.reading,
                                                                            candidate.replacement) < 3;
                                    }),
                     candidates.end());
}

// Saves first and publishes afterwards: when the save throws, the published candidate list keeps
// its former content. Without a store nothing is saved, but the list is still published.
void AppController::persistLearning() {
    try {
        if (store_)
            store_->saveLearningState(learningState_);
    } catch (const std::exception&) {
        setStatusMessage("修正候補を保存できませんでした");
        return;
    }
    setLearningCandidates(learningState_.candidates);
}

// The entry is written before the candidate is taken off the list, so a failed write leaves the
// candidate there to be accepted again. The reload at the end brings the new entry into
// dictionary_.
void AppController::acceptCandidate(const VoiceCore::DictionaryEntry& candidate) {
    if (readingInDictionary(candidate.reading))
        return;
    // Nowhere to write the entry: the candidate stays listed rather than vanish unsaved.
    if (!store_) {
        setStatusMessage("保存先を開けません");
        return;
    }
    // The copy keeps the candidate's id and changes only its origin and category.
    auto entry = candidate;
    entry.origin = VoiceCore::DictionaryOrigin::manual;
    entry.category = "手動登録";
    try {
        store_->putEntry(entry);
    } catch (const std::exception& error) {
        setStatusMessage(error.what());
        return;
    }
    auto& candidates = learningState_.candidates;
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [&](const VoiceCore::DictionaryEntry& c) { return c.id == candidate.id; }),
                     candidates.end());
    persistLearning();
    try {
        reload();
    } catch (const std::exception& error) {
        setStatusMessage(error.what());
    }
}

// The suppression and the shortened list are both part of learningState_, so the one save in
// persistLearning covers them together.
void AppController::excludeCandidate(const VoiceCore::DictionaryEntry& candidate) {
    learningState_.learner.suppress(candidate);
    auto& candidates = learningState_.candidates;
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [&](const VoiceCore::DictionaryEntry& c) { return c.id == candidate.id; }),
                     candidates.end());
    persistLearning();
}

void AppController::beginDictionaryRegistration(const std::optional<SelectedWordCapture::Snapshot>& snapshot,
                                                bool popoverOwnsFocus) {
    if (diagnostic_ || isBusy() || !services_.dictation.input)
        return;
    std::optional<std::int32_t> expected;
    if (snapshot)
        expected = snapshot->target.processID;
    // Captured before our own window opens, since that window could take the focus from the
    // program holding the selection. Without a snapshot no particular process is expected.
    auto draft = SelectedWordCapture::capture(*services_.dictation.input, expected, snapshot, popoverOwnsFocus);
    openWindow(Page::dictionary);
    setDictionaryDraft(std::move(draft));
}

// --- The judgement of stored candidates ---------------------------------------------------

void AppController::processLearningCandidates() {
    // A set learningJob_ means a judgement is under way, so at most one is started at a time; the
    // running one looks for new candidates itself.
    if (!settings_.correctionLearningEnabled || learningJob_)
        return;
    learningJob_ = std::make_shared<std::stop_source>();
    judgeCandidates(learningJob_);
}

// The job is taken by value because the coroutine outlives the call. The controller may be
// destroyed during any co_await, so after each one `weak`, a local, is checked before a member is
// touched.
Platform::Future<void> AppController::judgeCandidates(std::shared_ptr<std::stop_source> job) {
    const Weak weak = alive_;
    const std::stop_token stop = job->get_token();
    // A main-thread task: the first step runs after the current one.
    Platform::Promise<void> turn(queue_);
    turn.resolve();
    auto waiting = turn.future();
    co_await waiting;
    while (alive(weak) && !stop.stop_requested() && settings_.correctionLearningEnabled) {
        // Searched afresh each round, since the list can change while an answer is awaited.
        auto next = std::find_if(learningState_.candidates.begin(), learningState_.candidates.end(),
                                 [&](const VoiceCore::DictionaryEntry& c) {
                                     return !attemptedLearningCandidates_.count(c.id.uuidString());
                                 });
        if (next == learningState_.candidates.end())
            break;
        // A copy, because an iterator into the list may no longer be valid after the awaits.
        const VoiceCore::DictionaryEntry candidate = *next;
        // Marked before the question is asked, so a refused or failed candidate is not picked
        // again and each round leaves one fewer to ask.
        attemptedLearningCandidates_.insert(candidate.id.uuidString());
        const VoiceCore::UUID epoch = learningEpoch_;
        bool approved = false;
        if (services_.dictation.assessCorrection) {
            auto asking = ControllerSupport::outcomeOf(
                services_.dictation.assessCorrection(candidate.reading, candidate.replacement, stop));
            auto answer = co_await asking;
            if (!alive(weak))
                co_return;
            // A failed request counts as a refusal.
            approved = answer.hasValue() && answer.value();
        }
        if (services_.correctionAvailability) {
            auto statusing = ControllerSupport::outcomeOf(services_.correctionAvailability());
            auto status = co_await statusing;
            if (!alive(weak))
                co_return;
            if (status.hasValue())
                setCorrectionAIStatus(status.value());
        }
        // An answer that arrives after learning was switched off or the epoch changed is dropped.
        if (!settings_.correctionLearningEnabled || learningEpoch_ != epoch)
            break;
        const bool stillCandidate =
            std::any_of(learningState_.candidates.begin(), learningState_.candidates.end(),
                        [&](const VoiceCore::DictionaryEntry& c) { return c.id == candidate.id; });
        // All is checked again after the wait: the user may have excluded the candidate, added the
        // reading by hand, or deleted a record and so brought the count from 3 to 2.
        if (approved && stillCandidate &&
            learningState_.learner.count(candidate.reading, candidate.replacement) >= 3 &&
            !readingInDictionary(candidate.reading)) {
            bool written = true;
            try {
                if (store_)
                    store_->putEntry(candidate);
            } catch (const std::exception&) {
                setStatusMessage("学習した単語を保存できませんでした");
                written = false;
            }
            if (written) {
                auto& candidates = learningState_.candidates;
                candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                                [&](const VoiceCore::DictionaryEntry& c) {
                                                    return c.id == candidate.id;
                                                }),
                                 candidates.end());
                persistLearning();
                try {
                    reload();
                    setStatusMessage("AI判定で「" + candidate.replacement + "」を辞書に追加しました。辞書から取り消せます");
                } catch (const std::exception&) {
                    setStatusMessage("学習した単語を保存できませんでした");
                }
            }
        }
    }
    if (!alive(weak))
        co_return;
    // Cleared only while it is still this job, so that a successor's is not lost.
    if (learningJob_ == job)
        learningJob_.reset();
    // With A judged and B not yet asked when the epoch changed, `more` is true for B and a new job
    // takes it up under the new epoch. A requested stop prevents that restart.
    const bool more = std::any_of(learningState_.candidates.begin(), learningState_.candidates.end(),
                                  [&](const VoiceCore::DictionaryEntry& c) {
                                      return !attemptedLearningCandidates_.count(c.id.uuidString());
                                  });
    if (!stop.stop_requested() && settings_.correctionLearningEnabled && more)
        processLearningCandidates();
}

} // namespace Hushwright
