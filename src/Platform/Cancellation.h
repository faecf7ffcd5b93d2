#pragma once
// Cancellation of asynchronous work is cooperative: a calling task carries a
// std::stop_token, and work that notices a stop request fails with
// CancellationError. Cancellation is always reported with this type, never
// folded into a domain error.

#include <exception>
#include <stdexcept>
#include <stop_token>

namespace Platform {

class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// The result of an asynchronous step that was abandoned: its producer went
// away without settling it (for example an executor shut down first).
class BrokenPromise : public std::logic_error {
public:
    BrokenPromise() : std::logic_error("asynchronous result abandoned") {}
};

[[noreturn]] inline void throwCancellation() { throw CancellationError{}; }

inline void throwIfStopRequested(const std::stop_token& token) {
    if (token.stop_requested()) throwCancellation();
}

inline bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace Platform
