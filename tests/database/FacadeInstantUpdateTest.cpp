// The instant-update parameters: the next weekly update time in local wall-clock time
// (read in a fixed zone with daylight saving), the updater's arguments, and a malformed
// UpgradeTime.
#include <string>

#include "tests/database/FacadeFixture.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/ScopedTimeZone.h"

using namespace KorvaneConsole;
using KorvaneTest::FacadeTest;

namespace {

class FacadeInstantUpdate : public FacadeTest {
protected:
    // The UPDATE has no WHERE clause, so it rewrites every InstantUpdateParameters row.
    // upgradeTime is pasted between quotes; none of the values used here contain a quote.
    void Parameters(int32_t enabled, int32_t dayOfTheWeek, const std::string& upgradeTime) {
        Exec("UPDATE InstantUpdateParameters SET CheckForUpgradeIndicator=" + std::to_string(enabled) +
             ", DayOfTheWeek=" + std::to_string(dayOfTheWeek) + ", UpgradeTime='" + upgradeTime + "'");
    }

    // Local wall-clock time is read in a fixed zone with daylight saving for the fixture's whole
    // lifetime, so the results do not depend on the machine's zone.
    KorvaneTest::ScopedTimeZone m_zone{KorvaneTest::kCentralEuropeanTime};
};

// Times as seconds since 1970 (UTC).
constexpr int64_t kWednesday17JanNoon = 1705489200;      // 2024-01-17 12:00 CET
constexpr int64_t kSunday21Jan0230 = 1705800600;         // 2024-01-21 02:30 CET
constexpr int64_t kSunday21Jan0300 = 1705802400;         // 2024-01-21 03:00 CET
constexpr int64_t kSunday28Jan0230 = 1706405400;         // 2024-01-28 02:30 CET
constexpr int64_t kWednesday17Jan1300 = 1705492800;      // 2024-01-17 13:00 CET
constexpr int64_t kWednesday24Jan1100 = 1706090400;      // 2024-01-24 11:00 CET
constexpr int64_t kWednesday27MarNoon = 1711537200;      // 2024-03-27 12:00 CET
// From Wednesday noon to Sunday 04:00 is 88 hours on the wall clock, but 1711850400 − 1711537200 =
// 313,200 s is 87 hours, because the clock jumps forward an hour.
constexpr int64_t kSunday31Mar0400 = 1711850400;         // 2024-03-31 04:00 CEST, after the change

// As the cases pair them, DayOfTheWeek 1 is Sunday and 4 is Wednesday. A time equal to now returns
// now; a time already past this week moves on by 604,800 s, one week.
TEST_F(FacadeInstantUpdate, NextUpdateIsTheComingConfiguredWeekdayAndTime) {
    const struct {
        const char* name;
        int64_t now;
        int32_t dayOfTheWeek;
        const char* upgradeTime;
        int64_t next;
    } cases[] = {
        {"Wednesday to Sunday", kWednesday17JanNoon, 1, "02:30:00", kSunday21Jan0230},
        {"Sunday after the time: a week later", kSunday21Jan0300, 1, "02:30:00", kSunday28Jan0230},
        {"Sunday at the time itself", kSunday21Jan0230, 1, "02:30:00", kSunday21Jan0230},
        {"today, later", kWednesday17JanNoon, 4, "13:00:00", kWednesday17Jan1300},
        {"today, earlier: next week", kWednesday17JanNoon, 4, "11:00:00", kWednesday24Jan1100},
        {"across the change to summer time", kWednesday27MarNoon, 1, "04:00:00", kSunday31Mar0400},
    };
    for (const auto& c : cases) {
        Parameters(1, c.dayOfTheWeek, c.upgradeTime);
        // Parameters runs again on each pass, so every case sees only its own weekday and time.
        EXPECT_EQ(Facade().GetAgentUpdateScheduleTime(c.now), c.next) << c.name;
    }
}

TEST_F(FacadeInstantUpdate, NoUpdateWhenSwitchedOffAndAnErrorForATimeWithoutColons) {
    Parameters(0, 1, "02:30:00");
    // With CheckForUpgradeIndicator 0, no time is worked out and 0 comes back.
    EXPECT_EQ(Facade().GetAgentUpdateScheduleTime(kWednesday17JanNoon), 0);
    // A single colon fails just as no colon or an empty string does, each with the same
    // CDatabaseException message.
    for (const char* malformed : {"0230", "02:30", ""}) {
        Parameters(1, 1, malformed);
        KorvaneTest::ExpectThrow<CDatabaseException>(
            [&] { Facade().GetAgentUpdateScheduleTime(kWednesday17JanNoon); },
            "CDravenorDatabase::GetAgentUpdateScheduleTime: inavlid format for 'UpgradeTime' field", 0);
    }
    // With no parameter row at all, the query itself fails, which is a different exception from
    // the format error.
    Exec("DELETE FROM InstantUpdateParameters");
    EXPECT_THROW(Facade().GetAgentUpdateScheduleTime(kWednesday17JanNoon), CDatabaseQueryExecuteException);
}

TEST_F(FacadeInstantUpdate, UpdaterArgumentsComeFromTheStoredPathOnlyWhenAsked) {
    // The stored Path holds the updater's whole argument string, quotes included.
    Exec("UPDATE InstantUpdateParameters SET Path='/Download /Group \"Lab PCs\"'");
    EXPECT_EQ(Facade().AgentUpdateArguments(true), "/Download /Group \"Lab PCs\"");
    // When not asked for the stored path, and below when Path is NULL even if asked, the arguments
    // fall back to "/Download".
    EXPECT_EQ(Facade().AgentUpdateArguments(false), "/Download");
    Exec("UPDATE InstantUpdateParameters SET Path=NULL");
    EXPECT_EQ(Facade().AgentUpdateArguments(true), "/Download");
}

}  // namespace
