/*
 * Builds database sessions by type and hands them out initialised. The base factory accepts the
 * autocommit and manual-commit types and pairs each with a new CWinStatementMaker. The derived
 * factory builds the persistent-object session itself with a CSqlStatementMaker and forwards every
 * other type to the base factory. Both paths end in Initialise, which gives the maker to the
 * session, runs Init, and only then releases ownership to the caller.
 */
#include "database/SessionFactories.h"

#include <memory>

#include "database/CPersistentObjectSession.h"
#include "database/CWinDatabaseSession.h"
#include "database/DatabaseExceptions.h"

namespace KorvaneConsole {

// The session is owned here until Init succeeded: a failure in between ends it, and with it
// its connection.
CWinDatabaseSession* CWinSessionFactory::Initialise(std::unique_ptr<CWinDatabaseSession> session,
                                                    AStatementMaker* maker) {
    session->SetStatementMaker(maker, true);
    session->Init();
    return session.release();
}

CWinDatabaseSession* CWinSessionFactory::Create(int32_t type, CWinDatabase& database, const std::string& dsn,
                                                const std::string& user, const std::string& password) {
    // Checked before anything is allocated, so an unknown type constructs neither a session nor a
    // statement maker.
    if (type != SessionTypeAutoCommit && type != SessionTypeManualCommit)
        throw CDatabaseSessionTypeException("CWinSessionFactory::Create: unknown session type", 0);
    auto session = std::make_unique<CWinDatabaseSession>(database, dsn, user, password, type);
    return Initialise(std::move(session), new CWinStatementMaker);
}

CWinDatabaseSession* CPersistentSessionFactory::Create(int32_t type, CWinDatabase& database,
                                                       const std::string& dsn, const std::string& user,
                                                       const std::string& password) {
    // Types other than the persistent-object type go to the base factory, which throws for any
    // type it does not know either.
    if (type != SessionTypePersistentObject)
        return CWinSessionFactory::Create(type, database, dsn, user, password);
    auto session = std::make_unique<CPersistentObjectSession>(database, dsn, user, password);
    return Initialise(std::move(session), new CSqlStatementMaker);
}

}  // namespace KorvaneConsole
