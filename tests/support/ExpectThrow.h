// ExpectThrow: runs an action and checks that it throws the exception class E with the
// given message and error code. It returns the exception caught, for the checks a test adds
// (category, details), or nothing when the action threw none.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace KorvaneTest {

template <typename E>
std::optional<E> ExpectThrow(const std::function<void()>& action, const std::string& message, int32_t code) {
    try {
        action();
    } catch (const E& e) {
        EXPECT_EQ(e.message(), message);
        EXPECT_EQ(e.errorCode(), code);
        return e;
    }
    ADD_FAILURE() << "no exception, expected: " << message;
    return std::nullopt;
}

}  // namespace KorvaneTest
