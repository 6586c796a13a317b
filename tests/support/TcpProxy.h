// TcpProxy: a loopback TCP relay between a client and a server port, for tests that need a
// database (or any peer) that stops answering or restarts without touching the real one.
// It listens on 127.0.0.1 at a port of its own (port 0 bound) and relays every accepted
// connection to the target port. Pause() stops relaying in both directions (connections
// stay open and new ones are accepted, as with a frozen server); Resume() relays again.
// DropConnections() closes every relayed connection at both ends, as a restarted server
// would; DropConnectionsOnNextRequest() does so when a client next sends something (the
// server restarted just before the request, after the client last looked).
//
// ProxiedDataSource: an ODBC data source of the private cluster reached through such a
// relay, added for the test's process (a copy of $ODBCINI with one more section, which
// $ODBCINI then names); the original file is named again when it goes.
//
// Thread-safety: every operation may be called from any thread; the relay runs on a thread
// of its own, its connection table guarded by m_lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"

namespace KorvaneTest {

class TcpProxy {
public:
    explicit TcpProxy(uint16_t targetPort);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    uint16_t port() const { return m_port; }
    void Pause();
    void Resume();
    // Returns once they are closed.
    void DropConnections();
    void DropConnectionsOnNextRequest();
    // Waits (at most `seconds`) until `count` connections were accepted in all; false
    // when they were not.
    bool WaitForConnections(int count, int seconds);
    // Connections accepted so far.
    int accepted();

private:
    struct Link {
        int client;
        int server;
    };
    void Run();
    void Wake();
    void CloseAll();  // m_lock held

    uint16_t m_targetPort;
    uint16_t m_port = 0;
    int m_listener = -1;
    int m_wake = -1;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Link> m_links;  // guarded by m_lock
    bool m_paused = false;      // guarded by m_lock
    bool m_dropAll = false;     // guarded by m_lock
    bool m_dropOnRequest = false;  // guarded by m_lock
    bool m_stopping = false;    // guarded by m_lock
    int m_accepted = 0;         // guarded by m_lock
    std::thread m_thread;       // last: starts once the rest exists
};

class ProxiedDataSource {
public:
    // The private cluster's TCP port ($PGPORT) behind a new relay; the database named, or
    // $PGDATABASE.
    explicit ProxiedDataSource(const std::string& database = "");
    ~ProxiedDataSource();
    ProxiedDataSource(const ProxiedDataSource&) = delete;
    ProxiedDataSource& operator=(const ProxiedDataSource&) = delete;

    const std::string& name() const { return m_name; }
    TcpProxy& proxy() { return m_proxy; }

private:
    TcpProxy m_proxy;
    TempDir m_dir;
    std::string m_name;
    std::string m_previousIni;
};

}  // namespace KorvaneTest
