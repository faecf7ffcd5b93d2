#pragma once
// Runs f and returns the error of type E it throws; a test failure (and a
// default-constructed `fallback`) when it throws nothing or something else.

#include <gtest/gtest.h>

#include <exception>
#include <string>

template <typename E, typename F>
E thrownError(F&& f, E fallback) {
    try {
        f();
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected error: " << e.what();
        return fallback;
    }
    ADD_FAILURE() << "nothing was thrown";
    return fallback;
}
