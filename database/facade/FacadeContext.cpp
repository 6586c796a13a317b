/*
 * Builds the state the facade's parts share: the schema catalog, the session factory, and the ODBC
 * database object made from that factory. It opens sessions on the stored data source name, and it
 * resolves the optional configuration and services to the process's configuration or the built-in
 * defaults.
 */
#include "database/facade/FacadeContext.h"

#include "common/CConfiguration.h"
#include "database/CWinDatabase.h"
#include "database/SessionFactories.h"

namespace KorvaneConsole {

CFacadeContext::CFacadeContext(std::string dataSourceName, CConfiguration* configuration,
                               AFacadeServices* services, KorvaneCommon::AClock& clock)
    : m_catalog(std::make_unique<CSchemaCatalog>()),
      m_factory(std::make_unique<CPersistentSessionFactory>()),
      m_database(std::make_unique<CWinDatabase>(m_factory.get(), false)),
      m_dataSourceName(std::move(dataSourceName)),
      m_configuration(configuration),
      m_clock(clock),
      m_services(services) {}

CFacadeContext::~CFacadeContext() = default;

CFacadeSession CFacadeContext::OpenSession(int32_t type) {
    // User and password are passed as empty strings.
    return CFacadeSession(m_database->CreateSession(type, m_dataSourceName, "", ""));
}

AFacadeServices& CFacadeContext::services() {
    // The pointer is loaded once, so a concurrent SetServices cannot change it between the null
    // test and the dereference.
    AFacadeServices* installed = m_services.load();
    return installed ? *installed : m_defaultServices;
}

CConfiguration& CFacadeContext::configuration() {
    return m_configuration ? *m_configuration : CConfiguration::Instance();
}

}  // namespace KorvaneConsole
