// CWinDatabase: the ODBC database object. It owns the ODBC environment (with connection
// pooling by the driver manager switched on, one pool per environment) and counts the
// sessions it created that are still alive.
//
// It also keeps the connections of ended sessions for reuse (at most kMaxIdle, each for at
// most kIdleSeconds): every database operation opens its own session, and a new physical
// connection per session costs a new server backend. The driver manager's own pool does
// the same job but leaks about 8 KB per reused connection in unixODBC 2.3.11, so the
// layer reuses connections itself and hands the driver manager only real connects and
// disconnects. A kept connection is checked before reuse: SQL_ATTR_CONNECTION_DEAD, and a look at its socket
// for a server that closed its end (restarted). When a connect fails
// while no session is alive, the environment is freed and built again, once per failed connect; if that
// rebuild fails, a Fatal Error record is written and every later CreateSession fails until the process
// restarts.
//
// Thread-safety: CreateSession may be called from any thread. The session count and the
// rebuild are guarded by m_lock, the kept connections by m_poolLock; the environment handle is atomic so that sessions being
// opened read either the old or the new handle, never a torn one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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

    static constexpr size_t kMaxIdle = 64;
    static constexpr int kIdleSeconds = 120;

    // Called by each session when it starts to connect (and again, to undo, when that
    // fails), and by its destructor.
    void SessionOpened();
    void SessionClosed();

    // A kept, live connection to the data source, or SQL_NULL_HDBC.
    SQLHDBC TakeConnection(const std::string& key);
    // Keeps the connection for reuse, or disconnects and frees it when the pool is full.
    // False when the caller must disconnect it itself (it is not kept).
    bool KeepConnection(const std::string& key, SQLHDBC connection);
    size_t IdleConnections();

    // Disconnects and frees every kept connection (before the environment goes, and when
    // one of them was found lost: the others most likely are too).
    void DropIdleConnections() EXCLUDES(m_poolLock);

private:
    struct Idle {
        std::string key;
        SQLHDBC connection;
        std::chrono::steady_clock::time_point since;
    };

    void BuildEnvironment();
    void DropExpired() REQUIRES(m_poolLock);

    CMutex m_lock;
    std::atomic<SQLHENV> m_environment{SQL_NULL_HENV};  // rebuilt under m_lock
    int32_t m_sessionCount GUARDED_BY(m_lock) = 0;
    KorvaneCommon::Mutex m_poolLock;
    std::vector<Idle> m_idle GUARDED_BY(m_poolLock);
};

}  // namespace KorvaneConsole
