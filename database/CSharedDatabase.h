// CSharedDatabase: the system-event writer. A system event is one SystemEvent row with
// its SystemEventParameter rows, written in one SQL batch on a session of a database
// object of its own (created once, on first use, for the data source of the setting
// "korvane4"), so that event writing never competes with the facade's environment.
//
// Thread-safety: every operation may be called from any thread. The database object is
// created once under a once-flag; each call opens its own session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/CException.h"

namespace KorvaneConsole {

class CWinDatabase;

class CSharedDatabase {
public:
    // Writes the event; a database failure is logged as an Error record and swallowed.
    static void WriteSystemEventNoExceptions(int32_t eventType, const std::string& source, int32_t agentId,
                                             const KorvaneCommon::Details& parameters);
    // Writes the event; database failures propagate as CDatabaseException. A connection
    // found lost (SQLSTATE class 08 or 57P01) drops the kept connections and the event is
    // written once more on a fresh one.
    static void WriteSystemEvent(int32_t eventType, const std::string& source, int32_t agentId,
                                 const KorvaneCommon::Details& parameters);
    // The batch: the SystemEvent row (from the agent's row when agentId is not 0, the
    // source then being the agent's name) and one parameter row per parameter, chained
    // through scope_identity().
    static std::string SystemEventBatch(int32_t eventType, const std::string& source, int32_t agentId,
                                        const KorvaneCommon::Details& parameters);

    // The data source the writer connects to: set before the first event (tests), or else
    // the configuration's "korvane4" setting at the first event.
    static void SetDataSourceName(const std::string& dsn);

private:
    static CWinDatabase& Database();
    static std::string DataSourceName();
};

}  // namespace KorvaneConsole
