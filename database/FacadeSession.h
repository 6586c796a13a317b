// Helpers of the facade's operations: CFacadeSession holds the session one operation
// opened (released, and so rolled back unless committed, when the operation ends), and
// CAttachment lends a long-lived record to such a session for the length of a scope.
//
// Thread-safety: both belong to the thread of the operation.
#pragma once

#include "database/ADatabase.h"
#include "database/APersistentObject.h"
#include "database/CPersistentObjectSession.h"
#include "database/CWinDatabaseSession.h"
#include "database/CWinDatabaseStatement.h"
#include "database/CountedPtr.h"

namespace KorvaneConsole {

class CFacadeSession {
public:
    explicit CFacadeSession(CWinDatabaseSession* session) : m_session(session) {}

    CWinDatabaseSession& plain() const { return *m_session; }
    // Only for sessions of type 3.
    CPersistentObjectSession& objects() const { return static_cast<CPersistentObjectSession&>(*m_session); }

private:
    CountedPtr<CWinDatabaseSession> m_session;
};

class CAttachment {
public:
    CAttachment(APersistentObject& object, CPersistentObjectSession& session) : m_object(object) {
        m_object.Attach(&session);
    }
    ~CAttachment() { m_object.Detach(); }
    CAttachment(const CAttachment&) = delete;
    CAttachment& operator=(const CAttachment&) = delete;

private:
    APersistentObject& m_object;
};

}  // namespace KorvaneConsole
