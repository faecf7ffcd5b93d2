#pragma once
// Small helpers shared by the controller's source files.

#include <memory>

#include "Platform/Future.h"

namespace Hushwright {

class AppController;

namespace ControllerSupport {

// Callbacks and tasks hold the controller through this; it is cleared by the
// destructor on the main thread, the only thread they run on.
using Weak = std::weak_ptr<AppController*>;

inline AppController* alive(const Weak& weak) {
    auto strong = weak.lock();
    return strong ? *strong : nullptr;
}

// Waits for `future` without throwing: its outcome, delivered where it settles.
template <class T>
Platform::Future<Platform::Outcome<T>> outcomeOf(const Platform::Future<T>& future) {
    Platform::Promise<Platform::Outcome<T>> promise;
    future.then([promise](const Platform::Outcome<T>& outcome) { promise.resolve(outcome); });
    return promise.future();
}

} // namespace ControllerSupport
} // namespace Hushwright
