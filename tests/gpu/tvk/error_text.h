#pragma once

#include <exception>
#include <string>

// The message of what `f` throws; empty when it returns.
template <class F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}
