// CTriggerManager: wakes agents with a short UDP datagram so that they call in at once
// instead of at their next heartbeat. The notification poller and the version manager
// queue one request per agent (Trigger); the manager's own thread sends them in order,
// paced in batches of ServerThreads / 2 with a budget of TriggerWaitFactor milliseconds
// per datagram, so that a change for many agents does not bring them all at the same
// moment. A request whose deadline passed, or whose agent called in first
// (AgentAnswered), is dropped unsent.
//
// Datagram: AgentId as unsigned 32-bit big-endian, followed by the kind (0: policies,
// exceptions, rules, agent data; 1: firewall and network protection) in the same form
// for agents of VersionId 1500 and later.
//
// Thread-safety: Trigger and AgentAnswered may be called from any thread. The pending
// map and the queue are guarded by m_lock; the entry's TriggerOutstanding indicator is
// set and cleared only under m_lock. Datagrams are sent outside the lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "common/AThread.h"
#include "common/CUdpSocket.h"
#include "common/Clock.h"
#include "common/ThreadAnnotations.h"

namespace KorvaneConsole {

class CAgentCacheEntry;
class CConfiguration;

class CTriggerManager : public AThread {
public:
    // Agents from this version on understand the kind field.
    static constexpr int32_t kKindFieldVersion = 1500;

    CTriggerManager(CConfiguration& configuration, KorvaneCommon::AClock& clock);
    // Stops the thread (2000 ms).
    ~CTriggerManager() override;

    // Queues a wake-up datagram for the agent (reads IP, UdpPort, AgentId, VersionId from
    // the entry's record; the caller holds the record in a kind that allows reading). An
    // agent with UdpPort 0 does not listen; a port outside 1..65535 or an IP that is no
    // IPv4 address is logged (Debug) and not queued.
    void Trigger(CAgentCacheEntry& entry, int64_t deadline, int32_t kind);
    // The agent called in: true when a trigger was outstanding (its pending datagram is dropped).
    bool AgentAnswered(CAgentCacheEntry& entry, int32_t agentId);

    // Requests queued and not yet taken by the thread.
    size_t PendingCount();

protected:
    // The sending loop ("CTriggerManager::Run").
    int32_t Execute() override;
    void OnStopRequested() override;
    // Waits out the rest of a batch's budget; false when a stop was requested meanwhile.
    virtual bool WaitForBudget(int32_t milliseconds);

private:
    struct Request {
        std::string ip;
        uint16_t udpPort = 0;
        int32_t agentId = 0;
        int64_t deadline = 0;
        int32_t kind = 0;
        int32_t versionId = 0;
    };

    // The next request still due, or false when a stop was requested. idle is set when
    // the queue was empty and the thread had to wait for a request.
    bool Take(Request& request, bool& idle);
    void Send(const Request& request);

    CConfiguration& m_configuration;
    KorvaneCommon::AClock& m_clock;

    KorvaneCommon::Mutex m_lock;
    std::condition_variable m_changed;                        // a request was queued or a stop requested
    std::map<int32_t, Request> m_pending GUARDED_BY(m_lock);  // by AgentId
    std::deque<int32_t> m_queue GUARDED_BY(m_lock);           // AgentIds in queueing order

    std::unique_ptr<KorvaneCommon::CUdpSocket> m_socket;  // the thread's own, made at its first send
};

}  // namespace KorvaneConsole
