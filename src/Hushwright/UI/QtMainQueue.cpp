/*
 * Runs jobs on the Qt event loop through queued calls to a context object. That object's thread
 * decides where they run, and deleting it drops those still pending.
 */
#include "Hushwright/UI/QtMainQueue.h"

#include <QCoreApplication>
#include <QTimer>

namespace Hushwright::UI {

QtMainQueue::QtMainQueue() : context_(new QObject) {}

QtMainQueue::~QtMainQueue() { delete context_; }

void QtMainQueue::post(Platform::Job job) {
    QMetaObject::invokeMethod(context_, [job = std::move(job)]() mutable { job(); }, Qt::QueuedConnection);
}

Platform::DelayedJob QtMainQueue::postAfter(Platform::Duration delay, Platform::Job job) {
    auto slot = std::make_shared<Platform::detail::DelayedSlot>();
    slot->job = std::move(job);
    // Rounds up so that a fraction never shortens the wait: 1.2 ms becomes 2, and a negative delay
    // becomes 0.
    const auto ms = std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(delay).count());
    QObject* context = context_;
    // Timers belong to the queue's thread: start them there.
    QMetaObject::invokeMethod(
        context,
        [context, slot, ms] {
            QTimer::singleShot(std::chrono::milliseconds(ms), Qt::PreciseTimer, context, [slot] {
                if (auto run = slot->take()) run();
            });
        },
        Qt::QueuedConnection);
    return Platform::DelayedJob(slot);
}

namespace {
Platform::MainQueue* currentViewQueue = nullptr;
}

Platform::MainQueue& viewQueue() {
    // With no queue set, the first call creates a fallback bound to the calling thread; setting
    // null later returns to it.
    if (!currentViewQueue) {
        static QtMainQueue fallback;
        currentViewQueue = &fallback;
    }
    return *currentViewQueue;
}

void setViewQueue(Platform::MainQueue* queue) { currentViewQueue = queue; }

}  // namespace Hushwright::UI
