#pragma once
// The main queue of the application: jobs run on the Qt event loop of the
// thread that created the queue. post() and postAfter() may be called from
// any thread; now() is the steady clock.
//
//   UI::QtMainQueue queue;                       // on the GUI thread
//   queue.postAfter(std::chrono::milliseconds(1200), [&] { expire(); });

#include <QObject>
#include <QPointer>

#include "Platform/MainQueue.h"

namespace Hushwright::UI {

class QtMainQueue final : public Platform::MainQueue {
public:
    QtMainQueue();
    ~QtMainQueue() override;

    void post(Platform::Job job) override;
    Platform::DelayedJob postAfter(Platform::Duration delay, Platform::Job job) override;
    Platform::TimePoint now() const override { return Platform::Clock::now(); }

private:
    QObject* context_;
};

// The main queue the views' models schedule their timers on. The application
// sets its QtMainQueue at start; tests set a ManualMainQueue. Main thread only.
Platform::MainQueue& viewQueue();
void setViewQueue(Platform::MainQueue* queue);

}  // namespace Hushwright::UI
