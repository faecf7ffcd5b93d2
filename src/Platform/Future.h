#pragma once
// Asynchronous results, written in order with C++20 coroutines.
//
// A Future<T> is the one-time outcome of an asynchronous step: a value or an
// error (an exception held as std::exception_ptr, e.g. CancellationError).
// Its producer holds a Promise<T> bound to the executor the outcome must be
// delivered on; every public asynchronous API delivers on the main queue, so
// awaiting code resumes on the main thread and may touch main-thread state
// right after each co_await. A function returning Future<T> may itself be a
// coroutine: it starts at once and runs until its first wait.
//
//   Platform::Future<std::string> dictate(EngineRouter& router, Samples s, std::stop_token stop) {
//       co_await router.load(EngineID::whisperTurbo, path, stop);   // throws on failure
//       co_return co_await router.transcribe(std::move(s), languages, stop);
//   }
//
// Without coroutines: future.then([](const Outcome<T>& o) { ... }). Keep the
// stale check (session generation, identifiers) right after every wait.
//
// Thread rule: a Promise may be settled from any thread; the first resolve or
// reject wins, later ones are ignored. Continuations run on the executor the
// promise was bound to (inline on the settling thread for an unbound one).
// A promise whose every copy is dropped unsettled rejects with BrokenPromise.
// Continuations must not throw.

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Cancellation.h"
#include "Platform/Executor.h"

namespace Platform {

template <class T>
class Outcome {
public:
    static Outcome success(T value) { return Outcome(std::in_place_index<0>, std::move(value)); }
    static Outcome failure(std::exception_ptr error) { return Outcome(std::in_place_index<1>, std::move(error)); }

    bool hasValue() const { return data_.index() == 0; }
    std::exception_ptr error() const { return hasValue() ? nullptr : std::get<1>(data_); }
    bool isCancellation() const { return Platform::isCancellation(error()); }
    // The value, or the error rethrown.
    const T& value() const& {
        if (!hasValue()) std::rethrow_exception(std::get<1>(data_));
        return std::get<0>(data_);
    }
    T value() && {
        if (!hasValue()) std::rethrow_exception(std::get<1>(data_));
        return std::move(std::get<0>(data_));
    }

private:
    template <std::size_t I, class A>
    Outcome(std::in_place_index_t<I> i, A&& a) : data_(i, std::forward<A>(a)) {}
    std::variant<T, std::exception_ptr> data_;
};

template <>
class Outcome<void> {
public:
    static Outcome success() { return Outcome(nullptr); }
    static Outcome failure(std::exception_ptr error) { return Outcome(std::move(error)); }

    bool hasValue() const { return !error_; }
    std::exception_ptr error() const { return error_; }
    bool isCancellation() const { return Platform::isCancellation(error_); }
    void value() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    explicit Outcome(std::exception_ptr error) : error_(std::move(error)) {}
    std::exception_ptr error_;
};

template <class T>
class Future;
template <class T>
class Promise;

namespace detail {

template <class T>
class FutureState {
public:
    using Continuation = std::function<void(const Outcome<T>&)>;

    // Stores the outcome and runs the waiting continuations; false when it
    // was settled before.
    bool settle(Outcome<T> outcome) {
        std::vector<Continuation> waiting;
        {
            std::lock_guard lock(mutex_);
            if (outcome_) return false;
            outcome_.emplace(std::move(outcome));
            waiting.swap(continuations_);
        }
        // The outcome never changes once set, so it is read without the lock.
        for (auto& continuation : waiting) continuation(*outcome_);
        return true;
    }

    // Registers `c` unless the outcome is already known (then returns false
    // and does not call it).
    bool trySubscribe(Continuation c) {
        std::lock_guard lock(mutex_);
        if (outcome_) return false;
        continuations_.push_back(std::move(c));
        return true;
    }

    void subscribe(Continuation c) {
        if (!trySubscribe(c)) c(*outcome_);
    }

    bool ready() {
        std::lock_guard lock(mutex_);
        return outcome_.has_value();
    }

    const Outcome<T>& outcome() const { return *outcome_; }

private:
    std::mutex mutex_;
    std::optional<Outcome<T>> outcome_;
    std::vector<Continuation> continuations_;
};

template <class T>
class CoroutinePromise;

template <class T>
class CoroutinePromiseBase {
public:
    Future<T> get_return_object();
    std::suspend_never initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
        struct Final {
            bool await_ready() noexcept { return false; }
            void await_suspend(std::coroutine_handle<CoroutinePromise<T>> handle) noexcept {
                // The frame goes first: continuations may run for a long time
                // (they resume the awaiting coroutines inline).
                auto& self = handle.promise();
                auto state = std::move(self.state_);
                auto outcome = std::move(*self.outcome_);
                handle.destroy();
                state->settle(std::move(outcome));
            }
            void await_resume() noexcept {}
        };
        return Final{};
    }
    void unhandled_exception() { outcome_.emplace(Outcome<T>::failure(std::current_exception())); }

protected:
    std::shared_ptr<FutureState<T>> state_ = std::make_shared<FutureState<T>>();
    std::optional<Outcome<T>> outcome_;
};

template <class T>
class CoroutinePromise : public CoroutinePromiseBase<T> {
public:
    template <class V>
    void return_value(V&& value) {
        this->outcome_.emplace(Outcome<T>::success(T(std::forward<V>(value))));
    }
};

template <>
class CoroutinePromise<void> : public CoroutinePromiseBase<void> {
public:
    void return_void() { this->outcome_.emplace(Outcome<void>::success()); }
};

} // namespace detail

template <class T>
class Future {
public:
    using promise_type = detail::CoroutinePromise<T>;

    Future() = default;

    static Future fromOutcome(Outcome<T> outcome) {
        auto state = std::make_shared<detail::FutureState<T>>();
        state->settle(std::move(outcome));
        return Future(std::move(state));
    }
    static Future failed(std::exception_ptr error) { return fromOutcome(Outcome<T>::failure(std::move(error))); }

    bool valid() const { return state_ != nullptr; }
    bool ready() const { return state_ && state_->ready(); }
    // The outcome; only once ready().
    const Outcome<T>& outcome() const { return state_->outcome(); }

    // Calls `f` with the outcome: at once when it is known, otherwise where
    // the promise delivers it. Any number of continuations may wait.
    void then(std::function<void(const Outcome<T>&)> f) const { state_->subscribe(std::move(f)); }

    auto operator co_await() const {
        struct Awaiter {
            std::shared_ptr<detail::FutureState<T>> state;
            bool await_ready() const { return state->ready(); }
            bool await_suspend(std::coroutine_handle<> handle) {
                return state->trySubscribe([handle](const Outcome<T>&) { handle.resume(); });
            }
            T await_resume() const {
                if constexpr (std::is_void_v<T>) {
                    state->outcome().value();
                } else {
                    return state->outcome().value();
                }
            }
        };
        return Awaiter{state_};
    }

private:
    friend class Promise<T>;
    friend class detail::CoroutinePromiseBase<T>;
    explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::FutureState<T>> state_;
};

template <class T>
Future<T> detail::CoroutinePromiseBase<T>::get_return_object() {
    return Future<T>(state_);
}

template <class T>
Future<T> makeReadyFuture(T value) {
    return Future<T>::fromOutcome(Outcome<T>::success(std::move(value)));
}
inline Future<void> makeReadyFuture() { return Future<void>::fromOutcome(Outcome<void>::success()); }

template <class T>
class Promise {
public:
    // Delivers the outcome inline, on the thread that settles it.
    Promise() : core_(std::make_shared<Core>(nullptr)) {}
    // Delivers the outcome by posting it to `deliverOn`, which must outlive
    // every copy of this promise.
    explicit Promise(Executor& deliverOn) : core_(std::make_shared<Core>(&deliverOn)) {}

    Future<T> future() const { return Future<T>(core_->state); }

    template <class... V>
    bool resolve(V&&... value) const {
        if constexpr (std::is_void_v<T>) {
            static_assert(sizeof...(V) == 0);
            return core_->deliver(Outcome<T>::success());
        } else {
            return core_->deliver(Outcome<T>::success(T(std::forward<V>(value)...)));
        }
    }
    bool reject(std::exception_ptr error) const { return core_->deliver(Outcome<T>::failure(std::move(error))); }
    template <class E>
    bool rejectWith(E error) const {
        return reject(std::make_exception_ptr(std::move(error)));
    }
    // Resolves with what `f()` returns, or rejects with what it throws.
    template <class F>
    bool settleWith(F&& f) const {
        try {
            if constexpr (std::is_void_v<T>) {
                std::forward<F>(f)();
                return resolve();
            } else {
                return resolve(std::forward<F>(f)());
            }
        } catch (...) {
            return reject(std::current_exception());
        }
    }
    // Forwards the outcome of `source` to this promise.
    void follow(const Future<T>& source) const {
        auto self = *this;
        source.then([self](const Outcome<T>& o) { self.core_->deliver(o); });
    }
    bool settled() const { return core_->claimed.load(); }

private:
    struct Core {
        explicit Core(Executor* e) : executor(e) {}
        ~Core() {
            if (!claimed.load()) deliver(Outcome<T>::failure(std::make_exception_ptr(BrokenPromise{})));
        }
        bool deliver(Outcome<T> outcome) {
            if (claimed.exchange(true)) return false;
            if (!executor) {
                state->settle(std::move(outcome));
            } else {
                executor->post([s = state, o = std::make_shared<Outcome<T>>(std::move(outcome))]() mutable {
                    s->settle(std::move(*o));
                });
            }
            return true;
        }
        std::shared_ptr<detail::FutureState<T>> state = std::make_shared<detail::FutureState<T>>();
        Executor* executor;
        std::atomic<bool> claimed{false};
    };
    std::shared_ptr<Core> core_;
};

// Runs `f` on `worker` and delivers what it returns (or throws) on `deliverOn`.
template <class F>
auto runOn(Executor& worker, Executor& deliverOn, F f) -> Future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    Promise<R> promise(deliverOn);
    auto future = promise.future();
    worker.post([promise, f = std::move(f)]() mutable { promise.settleWith(f); });
    return future;
}

} // namespace Platform
