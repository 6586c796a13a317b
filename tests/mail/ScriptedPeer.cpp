/*
 * Runs a test-side peer: it listens on loopback, accepts one connection on a background thread and
 * hands the script a PeerConnection over the accepted socket. PeerConnection reads CRLF-terminated
 * lines, records each one and writes raw text. AwaitConsumed polls the kernel queues of both
 * sockets, so that the next Write reaches the client in a separate read. Finish sets the shared
 * stopping flag and shuts down both sockets to wake a blocked accept or read, then joins the
 * thread. The thread copies the recorded lines and any CException text into the peer before it
 * ends.
 */
#include "tests/mail/ScriptedPeer.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>

#include "common/CException.h"

namespace PostrelTest {

std::string PeerConnection::ReadLine() {
    std::string line;
    char c = 0;
    // Reads a byte at a time so that nothing past the CRLF is taken from the socket; a bare LF
    // stays inside the line.
    while (!(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)) {
        m_socket.Recv(&c, 1);
        line.push_back(c);
    }
    line.resize(line.size() - 2);
    m_received.push_back(line);
    return line;
}

void PeerConnection::Write(const std::string& text) {
    m_socket.Send(text.data(), static_cast<int32_t>(text.size()));
}

bool PeerConnection::AwaitConsumed() {
    while (!m_stopping) {
        int unsent = 0;
        int unread = 0;
        // Nothing left in flight from here, and nothing waiting unread over there.
        if (ioctl(m_socket.descriptor(), SIOCOUTQ, &unsent) == 0 && unsent == 0 &&
            ioctl(m_client, FIONREAD, &unread) == 0 && unread == 0)
            return true;
        // Polls every millisecond and returns false as soon as Finish has set the stopping flag.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool PeerConnection::ClientSpoke() const {
    int unread = 0;
    return ioctl(m_socket.descriptor(), FIONREAD, &unread) == 0 && unread > 0;
}

void PeerConnection::Close() {
    shutdown(m_socket.descriptor(), SHUT_RDWR);
}

ScriptedPeer::ScriptedPeer(int clientDescriptor, std::function<void(PeerConnection&)> script) {
    m_listener.Listen(0);
    m_port = m_listener.LocalPort();
    m_thread = std::thread([this, clientDescriptor, script = std::move(script)] {
        try {
            m_connectionSocket = m_listener.Accept(-1);
            m_connection = m_connectionSocket->descriptor();
            // Finish may have woken the accept; in that case the script is skipped.
            if (m_stopping) return;
            PeerConnection peer(*m_connectionSocket, clientDescriptor, m_stopping);
            try {
                script(peer);
            } catch (...) {
                // Lines read before a throw are kept, and the rethrow lets the outer handler
                // record a CException as the failure.
                m_received = peer.received();
                throw;
            }
            m_received = peer.received();
        } catch (const KorvaneCommon::CException& e) {
            // An error caused by Finish's shutdown is not reported, because the flag is already
            // set.
            if (!m_stopping) m_failure = std::string(e.category()) + ": " + e.message();
        }
    });
}

void ScriptedPeer::Finish() {
    if (!m_thread.joinable()) return;
    m_stopping = true;
    // Wakes a script blocked in accept or in a read.
    shutdown(m_listener.descriptor(), SHUT_RDWR);
    // Reads the atomic once; -1 means accept has not returned yet.
    const int connection = m_connection;
    if (connection >= 0) shutdown(connection, SHUT_RDWR);
    m_thread.join();
    // The socket is released only after join, so the descriptor shut down above cannot be closed
    // and reused while the thread still uses it.
    m_connectionSocket.reset();
}

ScriptedPeer::~ScriptedPeer() {
    Finish();
}

}  // namespace PostrelTest
