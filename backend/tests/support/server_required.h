#pragma once

// Tests that need a server (PostgreSQL, a display, a browser) skip themselves on a
// developer's machine without it. Under CI (CI=true) a missing server fails the test
// instead, so a server that did not start can never turn a run green.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace zelmo::testing {

inline bool running_under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace zelmo::testing

// Use in place of GTEST_SKIP() where the reason is a missing server.
#define ZELMO_SERVER_MISSING(reason)                                        \
    do {                                                                    \
        if (::zelmo::testing::running_under_ci()) {                         \
            GTEST_FAIL() << reason << " (a missing server fails under CI)"; \
        } else {                                                            \
            GTEST_SKIP() << reason;                                         \
        }                                                                   \
    } while (false)
