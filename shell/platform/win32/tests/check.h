/*
 * Registers test cases during static initialisation and runs them from main through run_all().
 * TEST_CASE defines a function and a static Register object that adds it to cases(). CHECK and
 * CHECK_EQ count a failure and go on, while REQUIRE also throws Stop to leave the body. run_all()
 * compares failures() before and after each body to judge the case.
 */
#pragma once

// A small test runner for the Win32 programs: GoogleTest has no mingw build in Debian.
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace zelmo::shell::win32::check {

struct Case {
    // Only the pointer is kept, so the name must outlive the run, as a string literal does.
    const char* name;
    std::function<void()> body;
};

// The static inside the function is built on first use, so Register objects can add cases whatever
// the order of static initialisation.
inline std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

inline int& failures() {
    static int count = 0;
    return count;
}

struct Register {
    Register(const char* name, std::function<void()> body) {
        cases().push_back({name, std::move(body)});
    }
};

// Thrown by REQUIRE to end the case at once.
struct Stop {};

inline void fail(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "%s:%d: failed: %s\n", file, line, what.c_str());
    ++failures();
}

template <typename A, typename B>
std::string both(const A& a, const B& b) {
    std::ostringstream text;
    text << "\n  left:  " << a << "\n  right: " << b;
    return text.str();
}

// Runs the cases whose name contains filter (all without one); 1 when any failed.
inline int run_all(const char* filter) {
    int failed_cases = 0;
    for (const auto& c : cases()) {
        if (filter != nullptr && std::string(c.name).find(filter) == std::string::npos) continue;
        // Several failed checks in one body still count as one failed case.
        const int before = failures();
        try {
            c.body();
        } catch (const Stop&) {
        } catch (const std::exception& error) {
            fail(__FILE__, __LINE__, std::string("exception: ") + error.what());
        }
        const bool ok = failures() == before;
        if (!ok) ++failed_cases;
        std::printf("[%s] %s\n", ok ? "  OK  " : "FAILED", c.name);
        // Flushed after each case, so the results so far are visible even if a later case crashes.
        std::fflush(stdout);
    }
    std::printf("%d case(s) failed\n", failed_cases);
    return failed_cases == 0 ? 0 : 1;
}

}  // namespace zelmo::shell::win32::check

#define ZW_CONCAT2(a, b) a##b
#define ZW_CONCAT(a, b) ZW_CONCAT2(a, b)
#define TEST_CASE(name)                                                                      \
    static void ZW_CONCAT(test_body_, __LINE__)();                                           \
    static const ::zelmo::shell::win32::check::Register ZW_CONCAT(test_register_, __LINE__)( \
        name, ZW_CONCAT(test_body_, __LINE__));                                              \
    static void ZW_CONCAT(test_body_, __LINE__)()
#define CHECK(condition) \
    ((condition) ? (void)0 : ::zelmo::shell::win32::check::fail(__FILE__, __LINE__, #condition))
// On failure both operands are evaluated again for the text, so they must have no side effects.
#define CHECK_EQ(a, b)                                  \
    (((a) == (b)) ? (void)0                             \
                  : ::zelmo::shell::win32::check::fail( \
                        __FILE__, __LINE__,             \
                        std::string(#a " == " #b) + ::zelmo::shell::win32::check::both(a, b)))
// The do-while makes the macro one statement, so it also fits an if without braces.
#define REQUIRE(condition)                                                      \
    do {                                                                        \
        if (!(condition)) {                                                     \
            ::zelmo::shell::win32::check::fail(__FILE__, __LINE__, #condition); \
            throw ::zelmo::shell::win32::check::Stop{};                         \
        }                                                                       \
    } while (false)
