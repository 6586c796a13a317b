// ExpectThrow: runs an action and checks that it throws the exception class E with the
// given message and error code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace KorvaneTest {

template <typename E>
void ExpectThrow(const std::function<void()>& action, const std::string& message, int32_t code) {
    try {
        action();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(e.message(), message);
        EXPECT_EQ(e.errorCode(), code);
    }
}

}  // namespace KorvaneTest
