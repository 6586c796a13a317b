// CPreferenceCache: the facade's copy of the preference row (AgentPreference) and the
// automatic heartbeat and event latency it last wrote there. A writing refresh recomputes
// those two from the number of cached agents (read through the callback it was given, so
// that this part needs no agent cache) and the configured factors, and writes them
// unless the console set them by hand; every refresh reads the row again and passes its
// directory-synchronisation period on to the services.
//
// Locks: the refresh lock serialises the writing refreshes, so that the row and the
// remembered values come from the same agent count even when an addition and a removal
// refresh at once; it is held across the database work and taken before the short-lived
// mutex of the cached values.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/ThreadAnnotations.h"
#include "database/facade/FacadeContext.h"
#include "database/facade/FacadeTypes.h"

namespace KorvaneConsole {

class CPreferenceCache {
public:
    CPreferenceCache(CFacadeContext& context, std::function<size_t()> agentCount);

    Facade::Preferences Get();
    // On a session of its own; the row is read even when the recomputed values did not
    // change, so that the console's own changes take effect.
    void Refresh(bool readOnly);
    // On the caller's session, which it commits (or rolls back when readOnly). With force
    // clear, nothing happens when the recomputed values equal those written last (the
    // agent count moved too little to matter).
    void Refresh(bool readOnly, const CFacadeSession& session, bool force = false);

private:
    void Read(const CFacadeSession& session) EXCLUDES(m_preferencesLock);
    void Write(const CFacadeSession& session, bool force) EXCLUDES(m_refreshLock, m_preferencesLock);

    CFacadeContext& m_context;
    const std::function<size_t()> m_agentCount;

    KorvaneCommon::Mutex m_refreshLock;

    KorvaneCommon::Mutex m_preferencesLock;
    Facade::Preferences m_preferences GUARDED_BY(m_preferencesLock);
    uint32_t m_writtenHeartbeat GUARDED_BY(m_preferencesLock) = 0;
    uint32_t m_writtenLatency GUARDED_BY(m_preferencesLock) = 0;
};

}  // namespace KorvaneConsole
