// The instant agent update's parameters: when the weekly update runs and what the
// instant updater is told.
#include <cstdlib>
#include <ctime>
#include <string>

#include "database/CDBResultSet.h"
#include "database/CDravenorDatabase.h"

namespace KorvaneConsole {

// Returns 0 when the check is disabled. Otherwise it returns the first moment at or after now, in
// epoch seconds, that falls on the configured weekday at the configured H:M:S.
int64_t CDravenorDatabase::GetAgentUpdateScheduleTime(int64_t now) {
    bool enabled = false;
    int32_t dayOfTheWeek = 0;
    std::string upgradeTime;
    {
        // The session lives only inside this block, so it is released before the time text is
        // parsed and before any exception that parsing throws.
        CFacadeSession session = OpenSession(SessionTypeAutoCommit);
        CSqlStatement statement(session.plain().Connection());
        statement.ExecuteStatement(
            "SELECT CheckForUpgradeIndicator,DayOfTheWeek,UpgradeTime FROM InstantUpdateParameters");
        CDBResultSet rows(statement.Handle());
        if (!rows.next())
            throw CDatabaseQueryExecuteException(
                "CDravenorDatabase::GetAgentUpdateScheduleTime: InstantUpdateParameters row missing", 0);
        enabled = rows.getLong(1) != 0;
        dayOfTheWeek = rows.getLong(2);
        CNotificationDatabase::GetTxtData(statement.Handle(), 3, upgradeTime);
    }
    if (!enabled) return 0;

    // The text needs two colons, as in "H:M:S"; with fewer, second stays npos and the call throws.
    // atoi then reads each part up to its colon.
    const size_t first = upgradeTime.find(':');
    const size_t second = first == std::string::npos ? first : upgradeTime.find(':', first + 1);
    if (second == std::string::npos)
        throw CDatabaseException(
            "CDravenorDatabase::GetAgentUpdateScheduleTime: inavlid format for 'UpgradeTime' field", 0);

    // Local wall-clock time through mktime, so that a day across a daylight-saving change
    // still lands on the configured time of day.
    const time_t today = static_cast<time_t>(now);
    struct tm local {};
    localtime_r(&today, &local);
    local.tm_hour = std::atoi(upgradeTime.c_str());
    local.tm_min = std::atoi(upgradeTime.c_str() + first + 1);
    local.tm_sec = std::atoi(upgradeTime.c_str() + second + 1);
    // dayOfTheWeek - 1 is compared with tm_wday, so dayOfTheWeek counts from 1. The double modulo
    // keeps the result in 0..6 even when C++ % gives a negative value. Example: dayOfTheWeek 3
    // (tm_wday 2) on a Thursday (tm_wday 4) gives (3-1-4)%7 = -2, then (-2+7)%7 = 5 days ahead.
    local.tm_mday += ((dayOfTheWeek - 1 - local.tm_wday) % 7 + 7) % 7;
    local.tm_isdst = -1;
    // The copy is taken before mktime normalises local in place. Adding 7 days to the copy and
    // passing tm_isdst -1 lets mktime settle daylight saving again for the following week.
    struct tm nextWeek = local;
    const int64_t next = static_cast<int64_t>(std::mktime(&local));
    // When the target is today and its time has already passed, next is below now and the same
    // time a week later is returned.
    if (next >= now) return next;
    nextWeek.tm_mday += 7;
    return static_cast<int64_t>(std::mktime(&nextWeek));
}

// Without useStoredPath, and also when the query fails, finds no row or reads an empty Path, the
// result is "/Download".
std::string CDravenorDatabase::AgentUpdateArguments(bool useStoredPath) {
    static const char kDefault[] = "/Download";
    if (!useStoredPath) return kDefault;
    try {
        CFacadeSession session = OpenSession(SessionTypeAutoCommit);
        CSqlStatement statement(session.plain().Connection());
        statement.ExecuteStatement("SELECT Path FROM InstantUpdateParameters");
        CDBResultSet rows(statement.Handle());
        std::string path;
        if (rows.next()) CNotificationDatabase::GetTxtData(statement.Handle(), 1, path);
        return path.empty() ? kDefault : path;  // no row, or a NULL Path
    } catch (const CDatabaseException&) {
        return kDefault;  // the updater's own default
    }
}

}  // namespace KorvaneConsole
