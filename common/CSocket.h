// CSocket: an IPv4 TCP socket that owns its descriptor and turns every failing system
// call into a CSocketException subclass. It carries the listening socket, each accepted
// agent connection and outgoing connections; the secured channel derives from it.
//
// Send and Recv move exactly the requested number of bytes or throw; there is no
// time limit on a plain socket. Sends never raise SIGPIPE.
//
// Thread-safety: a socket object is used by one thread at a time. Initialize and
// Uninitialize touch process-wide state (atomics, no lock) and belong to start-up and
// shutdown; concurrent Initialize calls are harmless, Uninitialize must not race socket use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace KorvaneCommon {

class CSocket {
public:
    // A new stream socket; CSocketInitException when none can be created.
    CSocket();
    // Wraps a descriptor this object then owns.
    explicit CSocket(int descriptor);
    virtual ~CSocket();
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    // Wraps an accepted descriptor in a new object of this object's own class.
    virtual std::unique_ptr<CSocket> CreateAccepted(int descriptor);

    // Binds to the wildcard address and the port (0: any free port) and listens with the
    // given backlog.
    virtual void Listen(uint16_t port, int backlog = 5);
    // A new connection, or none when timeoutSeconds (not -1) passed without a client.
    virtual std::unique_ptr<CSocket> Accept(int32_t timeoutSeconds);
    // host: a dotted-quad address, else a name resolved to its first IPv4 address.
    virtual void Connect(const std::string& host, uint16_t port);
    virtual int32_t Send(const void* buffer, int32_t length);
    virtual int32_t Recv(void* buffer, int32_t length);

    static void Initialize();
    static void Uninitialize();
    static bool IsInitialized();
    // The local host's IPv4 address in network order (calls Initialize).
    static uint32_t LocalHostAddress();
    // An IPv4 address held in network order as dotted-decimal text.
    static std::string DottedAddress(uint32_t networkOrder);
    // A wait in whole seconds as a poll timeout in milliseconds: long waits are capped
    // rather than overflowing, and a negative value waits without limit.
    static int PollTimeout(int32_t seconds);

    int descriptor() const { return m_descriptor; }
    // The peer's IPv4 address in network order; set on sockets produced by Accept.
    uint32_t peerAddress() const { return m_peerAddress; }
    void setPeerAddress(uint32_t address) { m_peerAddress = address; }
    // The locally bound port (host order), 0 when unknown: a listener on port 0 tells
    // its clients where to connect.
    uint16_t LocalPort() const;

private:
    int m_descriptor;
    uint32_t m_peerAddress = 0;
};

}  // namespace KorvaneCommon
