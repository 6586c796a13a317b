// CFacadeContext: what every part of the database facade shares and nothing else: the
// schema catalog, the ODBC database object and its data source, session opening, the
// configuration, the server's services and the clock. The parts (agent cache,
// preferences, types, queue, notifications, queries, event writers) each take a context
// and never one another; the facade composes them.
//
// Thread-safety: constant after construction except the installed services, which are
// swapped atomically; every member may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Clock.h"
#include "database/CSchemaCatalog.h"
#include "database/FacadeServices.h"
#include "database/FacadeSession.h"

namespace KorvaneConsole {

class CWinDatabase;
class CPersistentSessionFactory;
class CConfiguration;

class CFacadeContext {
public:
    // configuration and services are not owned; nullptr means the process's
    // configuration and the default services. The clock must outlive the context.
    CFacadeContext(std::string dataSourceName, CConfiguration* configuration, AFacadeServices* services,
                   KorvaneCommon::AClock& clock);
    ~CFacadeContext();
    CFacadeContext(const CFacadeContext&) = delete;
    CFacadeContext& operator=(const CFacadeContext&) = delete;

    // A new session of the given type on the facade's database.
    CFacadeSession OpenSession(int32_t type);
    const RowType& Row(const char* name) const { return m_catalog->Get(name); }
    const ACatalog& catalog() const { return *m_catalog; }
    const std::string& dataSourceName() const { return m_dataSourceName; }

    // nullptr restores the defaults.
    void SetServices(AFacadeServices* services) { m_services.store(services); }
    AFacadeServices& services();
    CConfiguration& configuration();
    int64_t Now() { return m_clock.Now(); }

private:
    const std::unique_ptr<CSchemaCatalog> m_catalog;
    const std::unique_ptr<CPersistentSessionFactory> m_factory;
    const std::unique_ptr<CWinDatabase> m_database;
    const std::string m_dataSourceName;
    CConfiguration* const m_configuration;
    KorvaneCommon::AClock& m_clock;
    CDefaultFacadeServices m_defaultServices;
    std::atomic<AFacadeServices*> m_services;
};

}  // namespace KorvaneConsole
