#pragma once
// The what() of whatever f throws, or "no error": one line per case in error tables.

#include <exception>
#include <string>

namespace TestSupport {

template <class F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

} // namespace TestSupport
