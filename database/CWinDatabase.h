// CWinDatabase: the ODBC database object. It owns the ODBC environment (with connection
// pooling by the driver manager, one pool per environment, so that opening a session per
// operation reuses physical connections) and counts the sessions it created that are
// still alive. When a connect fails while no session is alive, the environment is freed
// and built again, once per failed connect; if that rebuild fails, a Fatal Error record
// is written and every later CreateSession fails until the process restarts.
//
// Thread-safety: CreateSession may be called from any thread. The session count and the
// rebuild are guarded by m_lock; the environment handle is atomic so that sessions being
// opened read either the old or the new handle, never a torn one.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/Sync.h"
#include "database/ADatabase.h"
#include "database/OdbcCalls.h"

namespace KorvaneConsole {

class CWinDatabase : public ADatabase {
public:
    CWinDatabase(ASessionFactory* factory, bool owned);
    ~CWinDatabase() override;

    CWinDatabaseSession* CreateSession(int32_t type, const std::string& dsn, const std::string& user,
                                       const std::string& password) override;

    SQLHENV Environment() const { return m_environment.load(); }
    int32_t SessionCount();

    // Called by each session once it is connected, and by its destructor.
    void SessionOpened();
    void SessionClosed();

private:
    void BuildEnvironment();

    std::atomic<SQLHENV> m_environment{SQL_NULL_HENV};  // rebuilt under m_lock
    int32_t m_sessionCount = 0;                         // guarded by m_lock
    CMutex m_lock;
};

}  // namespace KorvaneConsole
