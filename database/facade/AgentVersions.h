// CAgentVersions: the facade's reads and writes of the version tables: the default
// deployment group's version, the file of a version for a package type, and the purge
// of the files of versions the console deleted. Nothing is cached.
//
// Thread-safety: every operation opens its own session; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "database/facade/FacadeContext.h"

namespace KorvaneConsole {

class CAgentVersions {
public:
    explicit CAgentVersions(CFacadeContext& context) : m_context(context) {}

    // The VersionId of deployment group 1; CDatabaseFetchDataException when it is missing.
    int32_t DefaultVersion();
    // "" when the version has no file for the package type.
    std::string FileName(int32_t versionId, int32_t agentPackageTypeId);
    // Unlinks the files of versions no longer in Version and deletes their rows; failures
    // of the database are logged, of the unlinking ignored.
    void PurgeDeletedFiles();

private:
    CFacadeContext& m_context;
};

}  // namespace KorvaneConsole
