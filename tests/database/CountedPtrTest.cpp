// CountedPtr: shared ownership with a plain count; the last holder deletes through the
// virtual destructor.
#include <gtest/gtest.h>

#include "database/CountedPtr.h"

using KorvaneConsole::CountedPtr;

namespace {

// The virtual destructor lets a CountedPtr<Base> delete a Tracked through its base.
struct Base {
    virtual ~Base() = default;
};
// Raises the shared counter while alive and lowers it when destroyed, so the test sees exactly
// when deletion happens.
struct Tracked : Base {
    explicit Tracked(int& alive) : m_alive(alive) { ++m_alive; }
    ~Tracked() override { --m_alive; }
    int& m_alive;
};

// Copies and assignment share one count, 3 here. A move leaves the source empty without changing
// the count. Replacing the held pointer releases the old object at once, and a CountedPtr<Base>
// made from a CountedPtr<Tracked> shares its count.
TEST(CountedPtrTest, LastHolderDeletesThroughTheBase) {
    int alive = 0;
    {
        CountedPtr<Base> first(new Tracked(alive));
        EXPECT_EQ(first.count(), 1);
        {
            CountedPtr<Base> second = first;
            CountedPtr<Base> third;
            third = second;
            EXPECT_EQ(first.count(), 3);
            EXPECT_EQ(third.get(), first.get());
        }
        EXPECT_EQ(first.count(), 1);
        EXPECT_EQ(alive, 1);
        CountedPtr<Base> moved(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(moved.count(), 1);
        moved = CountedPtr<Base>(new Tracked(alive));  // the old object goes at once
        EXPECT_EQ(alive, 1);
    }
    EXPECT_EQ(alive, 0);
    CountedPtr<Tracked> derived(new Tracked(alive));
    CountedPtr<Base> shared(derived);
    EXPECT_EQ(derived.count(), 2);
    derived.reset();
    EXPECT_EQ(alive, 1);
    shared.reset();
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(CountedPtr<Base>().count(), 0);
}

}  // namespace
