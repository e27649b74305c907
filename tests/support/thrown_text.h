// The message of an expected exception, for tests that compare error texts.
#pragma once

#include <functional>
#include <string>

// Runs f and returns what() of the Error it throws, or no_error when it
// returns normally. Exceptions of other types pass through to the test.
template <typename Error>
std::string thrown_text(const std::function<void()>& f, const char* no_error = "no error")
{
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return no_error;
}
