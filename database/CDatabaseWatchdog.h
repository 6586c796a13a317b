// CDatabaseWatchdog: bounds how long one ODBC call may wait for the database server
// (the setting DatabaseTimeout, seconds; 0 = no bound).
//
// The PostgreSQL driver honours a login time limit (a connect to a silent server fails with
// 08001) and a statement time limit (the server cancels a slow statement, 57014), but a
// call waiting for a server that answers nothing at all (a frozen server, a dead network
// path) waits in the driver's socket read for ever. So the watchdog knows the socket of
// each connection and, when a call on it runs past the limit, shuts that socket down: the
// driver's read ends, the call fails as a lost connection, and the session holding it
// fails in bounded time instead of holding its thread.
//
// The driver does not tell which socket is a connection's: the session compares the
// process's connected sockets before and after its connect (connects are serialised), and
// takes the one new socket whose peer is the data source's server (from odbc.ini; any new
// socket when the server is not named there). When that is not exactly one socket, the
// connection goes without the bound, never with the wrong socket.
//
// Thread-safety: every operation may be called from any thread. The tables and the flags
// are guarded by m_lock; one watchdog thread, started on the first watched connection,
// shuts sockets down under m_lock, so a socket is never shut down after its connection
// was forgotten (and its descriptor possibly reused).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "database/OdbcCalls.h"

namespace KorvaneConsole {

class CDatabaseWatchdog {
public:
    static constexpr int32_t kDefaultLimitSeconds = 15;

    static CDatabaseWatchdog& Instance();

    void SetLimit(int32_t seconds);
    int32_t Limit() const;

    // The server addresses of a data source as socket address texts ("address:port", or a
    // Unix socket's path); empty when odbc.ini names none.
    static std::set<std::string> DataSourcePeers(const std::string& dsn);
    // The identities (inodes) of the process's connected stream sockets.
    static std::set<uint64_t> ConnectedSockets();
    // The one descriptor of a connected stream socket not in `before` whose peer is one of
    // `peers` (any peer when empty), or -1.
    static int NewSocket(const std::set<uint64_t>& before, const std::set<std::string>& peers);

    // A connection and its socket (-1: unknown, the connection goes unwatched).
    void Watch(SQLHDBC connection, int socket);
    // Before the connection is disconnected.
    void Forget(SQLHDBC connection);
    // The socket of a watched connection, or -1.
    int Socket(SQLHDBC connection);
    void AddStatement(SQLHSTMT statement, SQLHDBC connection);
    void RemoveStatement(SQLHSTMT statement);
    // True when the watchdog shut the connection of this handle down.
    bool WasCut(SQLSMALLINT handleType, SQLHANDLE handle);

    // One call that waits for the server, on a connection or a statement handle.
    class Call {
    public:
        Call(SQLSMALLINT handleType, SQLHANDLE handle);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        SQLHDBC m_connection = SQL_NULL_HDBC;  // null when the call is not watched
    };

private:
    struct Watched {
        int socket = -1;
        bool busy = false;  // a call is waiting on it
        bool cut = false;   // the watchdog shut its socket down
        std::chrono::steady_clock::time_point deadline;
    };

    CDatabaseWatchdog() = default;
    SQLHDBC ConnectionOf(SQLSMALLINT handleType, SQLHANDLE handle);  // m_lock held
    SQLHDBC Begin(SQLSMALLINT handleType, SQLHANDLE handle);
    void End(SQLHDBC connection);
    void Run();

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    int32_t m_limitSeconds = kDefaultLimitSeconds;        // guarded by m_lock
    std::unordered_map<SQLHDBC, Watched> m_connections;  // guarded by m_lock
    std::unordered_map<SQLHSTMT, SQLHDBC> m_statements;  // guarded by m_lock
    int m_busy = 0;                                       // guarded by m_lock
    bool m_started = false;                               // guarded by m_lock
};

}  // namespace KorvaneConsole
