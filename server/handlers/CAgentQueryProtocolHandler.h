// CAgentQueryProtocolHandler: serves the status query (body type 100), the most frequent
// request and the one every agent starts with. It registers a new agent (or one whose
// AgentId the server no longer knows) under a new AgentId, merges a known agent's
// reported status into its record, and answers with the state, mode and version the
// agent should have, its heartbeat and event latency, and the lists that changed for it.
//
// A busy server (more connections being served than three quarters of ServerThreads)
// answers up to two consecutive untriggered queries of an agent without lists or the
// new-rules flag; the third one gets them. The notifications a reply carries are marked
// informed before the reply is built and deleted once it was sent.
//
// When the reply cannot be built or sent, the indicators this request cleared are set
// again (an indicator the poller set meanwhile stays set), an agent added by this request
// is removed again and the failure is logged as a Warning. A failure before any of the
// reply was sent (the database, typically) is answered with an error reply carrying its
// code and message; once the reply is under way the connection is ended instead: the
// agent must not take a reply cut short for a whole one.
//
// Thread-safety: a handler serves one request on one worker thread. It holds the agent's
// record lock (kind 2) for the length of the request and no other lock across calls.
#pragma once

#include "server/handlers/AProtocolHandler.h"
#include "server/handlers/HandlerContext.h"

namespace KorvaneConsole {

class CAgentQueryRequest;
class CAgentHandle;

class CAgentQueryProtocolHandler : public AProtocolHandler {
public:
    explicit CAgentQueryProtocolHandler(const HandlerContext& context) : m_context(context) {}
    void HandleSession(KorvaneCommon::CSocket& socket, KorvaneCommon::CHeader& header) override;

private:
    struct Query;

    void Serve(KorvaneCommon::CSocket& socket, const KorvaneCommon::CHeader& header,
               const CAgentQueryRequest& request);
    // Merges a known agent's reported status into its record; sets the query's trigger
    // answer and deferral.
    void MergeStatus(Query& query);
    // Registers a new agent; false when the agent was refused with an error reply.
    bool Register(Query& query);
    // Builds and sends the reply; undoes what the request changed when that fails.
    void Reply(Query& query);

    const HandlerContext m_context;
    bool m_replyStarted = false;  // some of the reply may be with the agent
};

}  // namespace KorvaneConsole
