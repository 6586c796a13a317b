#include "database/CServerDebug.h"

#include "database/CSharedDatabase.h"
#include "database/DatabaseExceptions.h"

namespace KorvaneConsole {

int32_t CServerDebug::EventType(int32_t severity) {
    switch (severity) {
        case KorvaneCommon::SeverityFatalError:
            return kEventFatalError;
        case KorvaneCommon::SeverityError:
            return kEventError;
        case KorvaneCommon::SeverityWarning:
            return kEventWarning;
        default:
            return kEventDebug;
    }
}

void CServerDebug::WriteSystemEvent(int32_t severity, const KorvaneCommon::Details& parameters) {
    try {
        CSharedDatabase::WriteSystemEvent(EventType(severity), "Agent Server", 0, parameters);
    } catch (const CDatabaseException& e) {
        KorvaneCommon::DiagnosticRecord record(KorvaneCommon::SeverityError, e, "CDebug::WriteSystemEvent");
        record.AddDetail("Resolution", "failed to write a system-event in the database.");
        record.MarkLogged();
        WriteToFile(KorvaneCommon::SeverityError, "", record.Text());
    }
}

}  // namespace KorvaneConsole
