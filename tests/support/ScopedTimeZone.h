// ScopedTimeZone: the process's local time zone (TZ) set for the lifetime of the object,
// so that tests of local wall-clock times do not depend on the machine's zone.
//
// Thread-safety: changes the process environment; use it while no other thread reads
// local times.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace KorvaneTest {

// Central European time: UTC+1, daylight saving (UTC+2) from the last Sunday of March to
// the last Sunday of October; given as a rule, so no zone database is needed.
inline constexpr const char* kCentralEuropeanTime = "CET-1CEST,M3.5.0,M10.5.0/3";

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* previous = std::getenv("TZ")) m_previous = previous;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (m_previous)
            ::setenv("TZ", m_previous->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> m_previous;
};

}  // namespace KorvaneTest
