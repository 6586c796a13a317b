#include "database/CSharedDatabase.h"

#include <cstdio>

#include "common/CConfiguration.h"
#include "common/DiagnosticRecord.h"
#include "common/ThreadAnnotations.h"
#include "database/CPersistentObjectSession.h"
#include "database/CWinDatabase.h"
#include "database/CWinDatabaseSession.h"
#include "database/CWinDatabaseStatement.h"
#include "database/CountedPtr.h"
#include "database/DatabaseExceptions.h"
#include "database/DiagnosticText.h"
#include "database/FieldValues.h"
#include "database/SessionFactories.h"

namespace KorvaneConsole {

namespace {
std::once_flag g_databaseOnce;
CWinDatabase* g_database = nullptr;  // created once under g_databaseOnce, kept to process end
KorvaneCommon::Mutex g_dsnLock;
std::string g_dsn GUARDED_BY(g_dsnLock);

// printf into a buffer of limit+1 bytes: a longer text is cut at the limit.
std::string FormatCut(size_t limit, const char* format, int32_t a, const char* text, int32_t b)
    __attribute__((format(printf, 2, 0)));
std::string FormatCut(size_t limit, const char* format, int32_t a, const char* text, int32_t b) {
    std::string out(limit + 1, '\0');
    const int n = text ? std::snprintf(out.data(), out.size(), format, a, text)
                       : std::snprintf(out.data(), out.size(), format, a, b);
    out.resize(n < 0 ? 0 : std::min(static_cast<size_t>(n), limit));
    return out;
}
}  // namespace

void CSharedDatabase::SetDataSourceName(const std::string& dsn) {
    KorvaneCommon::MutexLock lock(g_dsnLock);
    g_dsn = dsn;
}

std::string CSharedDatabase::DataSourceName() {
    KorvaneCommon::MutexLock lock(g_dsnLock);
    if (g_dsn.empty()) g_dsn = CConfiguration::Instance().DataSourceName();
    return g_dsn;
}

CWinDatabase& CSharedDatabase::Database() {
    // A failed creation throws out of call_once, so the next event tries again.
    std::call_once(g_databaseOnce,
                   [] { g_database = new CWinDatabase(new CPersistentSessionFactory, true); });
    return *g_database;
}

std::string CSharedDatabase::SystemEventBatch(int32_t eventType, const std::string& source, int32_t agentId,
                                              const KorvaneCommon::Details& parameters) {
    std::string batch;
    if (agentId == 0) {
        // The source is quoted like every other text, so that a source holding an
        // apostrophe cannot break the batch.
        batch = FormatCut(120, "Insert Into SystemEvent (SystemEventTypeID,EventSource) Values (%d,'%s');",
                          eventType, SqlEscape(source).c_str(), 0);
    } else {
        batch = FormatCut(
            200,
            "Insert Into SystemEvent (SystemEventTypeID,EventSource,AgentId) Select %d,AgentName,AgentId "
            "From Agent Where AgentId=%d;",
            eventType, nullptr, agentId);
    }
    bool first = true;
    for (const auto& [name, value] : parameters) {
        batch += "Insert Into SystemEventParameter (EventId,EventParameterName,EventParameterValue) ";
        if (first) {
            batch += "Values (Scope_Identity(),'" + SqlEscape(name) + "','" + SqlEscape(value) + "');";
        } else {
            batch += "Select EventId,'" + SqlEscape(name) + "','" + SqlEscape(value) +
                     "' From SystemEventParameter Where EventParameterId=Scope_Identity();";
        }
        first = false;
    }
    return batch;
}

namespace {
void ExecuteBatch(CWinDatabase& database, const std::string& dsn, const std::string& batch) {
    CountedPtr<CWinDatabaseSession> session(database.CreateSession(SessionTypePersistentObject, dsn, "", ""));
    {
        std::unique_ptr<CSqlStatement> statement(
            static_cast<CPersistentObjectSession*>(session.get())->CreateSqlStatement(CursorForwardOnly));
        statement->ExecuteStatement(batch);
    }
    session->Commit();
}
}  // namespace

void CSharedDatabase::WriteSystemEvent(int32_t eventType, const std::string& source, int32_t agentId,
                                       const KorvaneCommon::Details& parameters) {
    const std::string batch = SystemEventBatch(eventType, source, agentId, parameters);
    CWinDatabase& database = Database();
    const std::string dsn = DataSourceName();
    try {
        ExecuteBatch(database, dsn, batch);
    } catch (const CDatabaseConnectException&) {
        throw;  // no connection was lost: none could be made
    } catch (const CDatabaseException& e) {
        // A kept connection lost (the database restarted since it was used): the batch was
        // rolled back with it, so it is written once more on a fresh connection.
        if (!IsConnectionFailure(e.message())) throw;
        database.DropIdleConnections();
        ExecuteBatch(database, dsn, batch);
    }
}

void CSharedDatabase::WriteSystemEventNoExceptions(int32_t eventType, const std::string& source,
                                                   int32_t agentId,
                                                   const KorvaneCommon::Details& parameters) {
    try {
        WriteSystemEvent(eventType, source, agentId, parameters);
    } catch (const CDatabaseException& e) {
        KorvaneCommon::DiagnosticRecord(KorvaneCommon::SeverityError, e,
                                        "CSharedDatabase::WriteSystemEventNoExceptions");
    }
}

}  // namespace KorvaneConsole
