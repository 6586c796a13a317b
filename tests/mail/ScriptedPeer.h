// ScriptedPeer: a loopback SMTP peer that plays a fixed script, for what a real server
// cannot be made to do on purpose: a reply cut between two reads at a chosen byte, a
// reply that never shows its final line, a greeting that arrives after the client spoke.
//
// The script runs on its own thread once the client connects. It can wait until the
// client has taken every byte sent so far out of its socket (AwaitConsumed), so that the
// next bytes reach the client in a read of their own.
//
// Thread-safety: the script thread owns the connection; the test thread only constructs,
// reads the results after Finish, and destroys.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/CSocket.h"

namespace PostrelTest {

class PeerConnection {
public:
    PeerConnection(KorvaneCommon::CSocket& socket, int clientDescriptor, const std::atomic<bool>& stopping)
        : m_socket(socket), m_client(clientDescriptor), m_stopping(stopping) {}

    // One line sent by the client, without its "\r\n"; it is also kept in received().
    std::string ReadLine();
    void Write(const std::string& text);
    // Returns when the client's socket holds no unread byte of what was written; false
    // when the test stopped the peer first.
    bool AwaitConsumed();
    // Whether the client has sent bytes that the script has not read yet.
    bool ClientSpoke() const;
    // Ends the connection: the client's next read sees its end.
    void Close();
    const std::vector<std::string>& received() const { return m_received; }

private:
    KorvaneCommon::CSocket& m_socket;
    int m_client;
    const std::atomic<bool>& m_stopping;
    std::vector<std::string> m_received;
};

class ScriptedPeer {
public:
    // clientDescriptor: the socket of the client under test, watched by AwaitConsumed.
    ScriptedPeer(int clientDescriptor, std::function<void(PeerConnection&)> script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    uint16_t port() const { return m_port; }
    // Stops the script if it still waits, closes the connection and joins the thread.
    void Finish();
    // Every line the client sent, and what went wrong in the script (empty when nothing).
    const std::vector<std::string>& received() const { return m_received; }
    const std::string& failure() const { return m_failure; }

private:
    KorvaneCommon::CSocket m_listener;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    // The accepted connection: kept open until Finish, so that its descriptor stays ours.
    std::unique_ptr<KorvaneCommon::CSocket> m_connectionSocket;
    std::atomic<int> m_connection{-1};
    std::vector<std::string> m_received;
    std::string m_failure;
    std::thread m_thread;
};

}  // namespace PostrelTest
