// Helpers shared by the C++ API tests.
#pragma once

#include <gtest/gtest.h>

#include <zel/tracing.hpp>

namespace cxxtest {

// Runs f and returns the zel::error it throws; fails the test otherwise.
template <class F> zel::error thrown_by(F &&f) {
    try {
        f();
    } catch (const zel::error &e) {
        return e;
    }
    ADD_FAILURE() << "no zel::error thrown";
    return zel::error(0, "none");
}

} // namespace cxxtest
