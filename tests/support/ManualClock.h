// ManualClock: a clock a test sets and moves by hand; shared by the threads of the
// object under test, so its reading is atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/Clock.h"

namespace KorvaneTest {

class ManualClock : public KorvaneCommon::AClock {
public:
    explicit ManualClock(int64_t start = 1'700'000'000) : m_now(start) {}
    int64_t Now() override { return m_now.load(); }
    void Set(int64_t now) { m_now.store(now); }
    void Advance(int64_t seconds) { m_now.fetch_add(seconds); }

private:
    std::atomic<int64_t> m_now;
};

}  // namespace KorvaneTest
