#include "database/CWinDatabase.h"

#include <cerrno>

#include "common/DiagnosticRecord.h"
#include "common/SystemCalls.h"
#include "database/CDatabaseWatchdog.h"
#include "database/CWinDatabaseSession.h"
#include "database/DatabaseExceptions.h"

namespace KorvaneConsole {

namespace {
bool Succeeded(SQLRETURN rc) {
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}
}  // namespace

CWinDatabase::CWinDatabase(ASessionFactory* factory, bool owned) : ADatabase(factory, owned) {
    BuildEnvironment();
}

CWinDatabase::~CWinDatabase() {
    DropIdleConnections();
    SQLHENV env = m_environment.exchange(SQL_NULL_HENV);
    if (env != SQL_NULL_HENV) Odbc().FreeHandle(SQL_HANDLE_ENV, env);
}

void CWinDatabase::BuildEnvironment() {
    if (!Succeeded(Odbc().SetEnvAttr(SQL_NULL_HENV, SQL_ATTR_CONNECTION_POOLING,
                                     reinterpret_cast<SQLPOINTER>(SQL_CP_ONE_PER_HENV), SQL_IS_INTEGER)))
        throw CDatabaseException("CWinDatabase::CWinDatabase: SQLSetEnvAttr failed", 0);
    SQLHANDLE env = SQL_NULL_HANDLE;
    if (!Succeeded(Odbc().AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
        throw CDatabaseException("CWinDatabase::CWinDatabase: SQLAllocHandle failed", 0);
    if (!Succeeded(Odbc().SetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                                     SQL_IS_INTEGER))) {
        Odbc().FreeHandle(SQL_HANDLE_ENV, env);
        throw CDatabaseException("CWinDatabase::CWinDatabase: second SQLSetEnvAttr failed", 0);
    }
    m_environment.store(static_cast<SQLHENV>(env));
}

int32_t CWinDatabase::SessionCount() {
    CScopedLock lock(m_lock);
    return m_sessionCount;
}

void CWinDatabase::SessionOpened() {
    CScopedLock lock(m_lock);
    ++m_sessionCount;
}

void CWinDatabase::SessionClosed() {
    CScopedLock lock(m_lock);
    --m_sessionCount;
}

CWinDatabaseSession* CWinDatabase::CreateSession(int32_t type, const std::string& dsn,
                                                 const std::string& user, const std::string& password) {
    if (m_environment.load() == SQL_NULL_HENV)
        throw CDatabaseException("CWinDatabase::CreateSession: database environment is NULL", 0);
    try {
        // The session counts itself once connected (SessionOpened), so a session that the
        // factory discards after a failed Init leaves the count as it was.
        return m_factory->Create(type, *this, dsn, user, password);
    } catch (const CDatabaseException&) {
        CScopedLock lock(m_lock);
        if (m_sessionCount == 0) {
            // No live session holds a connection of this environment: a fresh environment
            // gives the driver manager a clean start (a server restarted underneath us).
            DropIdleConnections();
            SQLHENV env = m_environment.exchange(SQL_NULL_HENV);
            if (env != SQL_NULL_HENV) Odbc().FreeHandle(SQL_HANDLE_ENV, env);
            try {
                BuildEnvironment();
            } catch (const CDatabaseException& rebuild) {
                try {
                    KorvaneCommon::DiagnosticRecord record(KorvaneCommon::SeverityFatalError, rebuild,
                                                           "CWinDatabase::CreateSession");
                    record.AddDetail(
                        "ODBC",
                        "Creation of ODBC environment failed after all sessions were unable to connect");
                    record.AddDetail("Resolution", "Process will terminate and be restarted");
                    record.Log();
                } catch (const KorvaneCommon::CException&) {
                    // The stop is requested; the caller still gets the connect failure.
                }
            }
        }
        throw;
    }
}

namespace {
void Disconnect(SQLHDBC connection) {
    CDatabaseWatchdog::Instance().Forget(connection);
    Odbc().Disconnect(connection);
    Odbc().FreeHandle(SQL_HANDLE_DBC, connection);
}

// A kept connection is alive when the driver does not call it dead and, where its socket
// is known, the server has sent nothing since the connection was kept: a restarted or
// stopped server closes its end (often after a last error message, 57P01), and only a
// look at the socket shows that before a statement fails on it.
bool Alive(SQLHDBC connection) {
    SQLUINTEGER isDead = SQL_CD_FALSE;
    const SQLRETURN rc = Odbc().GetConnectAttr(connection, SQL_ATTR_CONNECTION_DEAD, &isDead, 0, nullptr);
    if ((rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) || isDead != SQL_CD_FALSE) return false;
    CDatabaseWatchdog& watchdog = CDatabaseWatchdog::Instance();
    if (watchdog.WasCut(SQL_HANDLE_DBC, connection)) return false;
    const int socket = watchdog.Socket(connection);
    if (socket < 0) return true;
    char byte;
    const ssize_t n = KorvaneCommon::Sys().recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}
}  // namespace

void CWinDatabase::DropExpired() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_idle.begin(); it != m_idle.end();) {
        if (now - it->since >= std::chrono::seconds(kIdleSeconds)) {
            Disconnect(it->connection);
            it = m_idle.erase(it);
        } else {
            ++it;
        }
    }
}

SQLHDBC CWinDatabase::TakeConnection(const std::string& key) {
    std::vector<SQLHDBC> dead;
    SQLHDBC found = SQL_NULL_HDBC;
    {
        KorvaneCommon::MutexLock lock(m_poolLock);
        DropExpired();
        // The most recently kept connection first: it is the likeliest to be alive.
        for (size_t i = m_idle.size(); i-- > 0;) {
            if (m_idle[i].key != key) continue;
            SQLHDBC candidate = m_idle[i].connection;
            m_idle.erase(m_idle.begin() + static_cast<std::ptrdiff_t>(i));
            if (Alive(candidate)) {
                found = candidate;
                break;
            }
            dead.push_back(candidate);
        }
    }
    for (SQLHDBC connection : dead) Disconnect(connection);
    return found;
}

bool CWinDatabase::KeepConnection(const std::string& key, SQLHDBC connection) {
    if (!Alive(connection)) return false;
    KorvaneCommon::MutexLock lock(m_poolLock);
    DropExpired();
    if (m_idle.size() >= kMaxIdle) return false;
    m_idle.push_back({key, connection, std::chrono::steady_clock::now()});
    return true;
}

size_t CWinDatabase::IdleConnections() {
    KorvaneCommon::MutexLock lock(m_poolLock);
    return m_idle.size();
}

void CWinDatabase::DropIdleConnections() {
    std::vector<Idle> idle;
    {
        KorvaneCommon::MutexLock lock(m_poolLock);
        idle.swap(m_idle);
    }
    for (const Idle& entry : idle) Disconnect(entry.connection);
}

}  // namespace KorvaneConsole
