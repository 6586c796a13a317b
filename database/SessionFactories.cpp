#include "database/SessionFactories.h"

#include <memory>

#include "database/CPersistentObjectSession.h"
#include "database/CWinDatabaseSession.h"
#include "database/DatabaseExceptions.h"

namespace KorvaneConsole {

CWinDatabaseSession* CWinSessionFactory::Initialise(CWinDatabaseSession* session) {
    std::unique_ptr<CWinDatabaseSession> owner(session);
    owner->Init();
    return owner.release();
}

CWinDatabaseSession* CWinSessionFactory::Create(int32_t type, CWinDatabase& database, const std::string& dsn,
                                                const std::string& user, const std::string& password) {
    if (type != SessionTypeAutoCommit && type != SessionTypeManualCommit)
        throw CDatabaseSessionTypeException("CWinSessionFactory::Create: unknown session type", 0);
    auto* session = new CWinDatabaseSession(database, dsn, user, password, type);
    session->SetStatementMaker(new CWinStatementMaker, true);
    return Initialise(session);
}

CWinDatabaseSession* CPersistentSessionFactory::Create(int32_t type, CWinDatabase& database,
                                                       const std::string& dsn, const std::string& user,
                                                       const std::string& password) {
    if (type != SessionTypePersistentObject)
        return CWinSessionFactory::Create(type, database, dsn, user, password);
    auto* session = new CPersistentObjectSession(database, dsn, user, password);
    session->SetStatementMaker(new CSqlStatementMaker, true);
    return Initialise(session);
}

}  // namespace KorvaneConsole
